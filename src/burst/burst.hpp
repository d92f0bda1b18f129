#pragma once
// The particle burst: a radial explosion of glowing filaments, integrated on the GPU through a
// curl-noise field and splatted additively into a fixed-point film, then graded on the CPU by its
// own look. A particle is a pure function of its index, the seed and t, so the same arguments
// give the same bits and a sequence only extends the same paths frame by frame.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "gpu/gpu.hpp"
#include "util/png.hpp"

namespace burst {

// The shader's uniform record (std140, 80 bytes).
struct Uniforms {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t count = 0;
  std::uint32_t seed = 0;
  float t = 0.0f;
  std::uint32_t substeps = 0;
  float v0 = 0.5f;
  float drag = 0.12f;
  float curl_scale = 3.5f;
  float curl_strength = 0.5f;
  float field_time = 0.0f;
  float cam_dist = 8.5f;
  float fov = 0.5f;
  float focus = 8.5f;
  float dof = 1.6f;
  float energy = 0.0f;
  float gravity = 0.0f;
  float flatten = 0.0f;
  std::uint32_t base = 0;  // first particle of a dispatch (counts past 65,535 workgroups split)
  std::uint32_t _pad1 = 0;
};
static_assert(sizeof(Uniforms) == 80 && std::is_trivially_copyable_v<Uniforms>);
static_assert(offsetof(Uniforms, t) == 16 && offsetof(Uniforms, substeps) == 20 && offsetof(Uniforms, v0) == 24);
static_assert(offsetof(Uniforms, field_time) == 40 && offsetof(Uniforms, energy) == 60);
static_assert(offsetof(Uniforms, base) == 72 && offsetof(Uniforms, _pad1) == 76);

// min(26 t + 40, 180) steps, taken in float first: t below −40/26 (or NaN) gives 0, which the
// shader raises to one step.
[[nodiscard]] std::uint32_t substeps(float t);
// Deposit per splat: 600000 / max(count, 1) × 0.02.
[[nodiscard]] float energy(std::uint32_t count);
// The uniform record for a still (frame < 0 is no sequence frame) or sequence frame `frame`.
[[nodiscard]] Uniforms pack(std::uint32_t width, std::uint32_t height, std::uint32_t count, std::uint32_t seed,
                            float t, int frame = -1);
// Frame i of F eases from t 0.12 to 4.0; fewer than two frames render 4.0.
[[nodiscard]] float anim_time(std::uint32_t i, std::uint32_t frames);

// One dispatch of the plan: the first particle and the workgroups of 256.
struct Dispatch {
  std::uint32_t base = 0;
  std::uint32_t groups = 0;
  friend bool operator==(const Dispatch&, const Dispatch&) = default;
};
// ⌈count / 256⌉ workgroups in dispatches of at most 65,535; none for count 0.
[[nodiscard]] std::vector<Dispatch> plan(std::uint32_t count);

// The film's words back as reals (word / 4096).
[[nodiscard]] std::expected<std::vector<float>, std::string> readback(gpu::Device& device, gpu::Queue& queue,
                                                                      const gpu::Buffer& film, std::size_t words);
// The burst's own grade: exposure, two bloom blurs, saturation, highlight roll-off, split
// toning, the ACES fit, a static grain; w × h 8-bit RGB.
[[nodiscard]] util::Image8 grade(std::span<const float> film, std::uint32_t width, std::uint32_t height);

// Renders one still into an existing folder. Errors: "failed to write PNG: {reason}" (checked
// before the device opens, and again at the write), "invalid frame size {w}x{h}" (zero or past
// the device's storage limit), the device's.
[[nodiscard]] std::expected<void, std::string> render_burst_to_png(const std::string& out, std::uint32_t count,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint32_t seed, float t);
// Renders `frames` frames "{dir}/frame_{:04}.png", making `dir` with its parents first. Errors as
// the still, "failed to write frame: {reason}" ("failed to write frame: create {dir}: {reason}"
// before any work when the folder cannot be made).
[[nodiscard]] std::expected<void, std::string> render_burst_anim(const std::string& dir, std::uint32_t frames,
                                                                 std::uint32_t count, std::uint32_t width,
                                                                 std::uint32_t height, std::uint32_t seed);

}  // namespace burst
