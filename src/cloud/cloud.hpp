#pragma once
// The cloud deck still: one fixed scene (a cumulus slab seen from below, a warm sun, a blue sky)
// through two transports over the same density field, so differences come from the transport
// alone: mode 0 "march" (jittered ray march, multiple-scattering octaves) and any other mode
// "path" (delta tracking, Henyey-Greenstein scattering, ratio-tracked sun). Samples accumulate in
// batches whose size never changes the pixels.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <glm/vec3.hpp>

#include "util/png.hpp"

namespace cloud {

// The shader's uniform record (std140, 128 bytes).
struct Uniforms {
  glm::vec3 cam_pos{0.0f, -13.0f, 1.3f};
  float tan_half_fov = 0.5205671f;
  glm::vec3 cam_fwd{0.0f, 0.9465588f, 0.32253116f};
  float exposure = 1.6f;
  glm::vec3 cam_right{1.0f, 0.0f, 0.0f};
  float sigma = 0.7f;
  glm::vec3 cam_up{0.0f, -0.3225312f, 0.9465588f};
  float g = 0.7f;
  glm::vec3 sun_dir{0.3122122f, 0.6452385f, 0.6972739f};
  float albedo = 0.985f;
  glm::vec3 sun_rad{5.0f, 4.8f, 4.5f};
  std::uint32_t mode = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t seed = 0;
  std::uint32_t batch = 0;
  std::uint32_t _b0 = 0, _b1 = 0, _b2 = 0;
};
static_assert(sizeof(Uniforms) == 128 && std::is_trivially_copyable_v<Uniforms>);
static_assert(offsetof(Uniforms, tan_half_fov) == 12 && offsetof(Uniforms, exposure) == 28);
static_assert(offsetof(Uniforms, sigma) == 44 && offsetof(Uniforms, g) == 60 && offsetof(Uniforms, albedo) == 76);
static_assert(offsetof(Uniforms, mode) == 92 && offsetof(Uniforms, width) == 96 && offsetof(Uniforms, frame_index) == 104);
static_assert(offsetof(Uniforms, seed) == 108 && offsetof(Uniforms, batch) == 112 && offsetof(Uniforms, _b2) == 124);

// An environment knob as a number (knob syntax; "nan" unparsable); unset or unparsable: fallback.
[[nodiscard]] float envf(std::string_view name, float fallback);

// The CPU tone map: each channel / max(count, 1) × exposure through the ACES fit, 1/2.2, bytes.
[[nodiscard]] util::Image8 tone_map(std::span<const float> accum, std::uint32_t width, std::uint32_t height,
                                    float exposure);

// What a render will do after the draft switch: transport, samples and size.
struct Plan {
  std::uint32_t mode = 0;
  std::uint32_t spp = 0;
  std::uint32_t width = 0, height = 0;
};
// Applies the draft rules (path → march, the sample and size clamp) with their warnings.
[[nodiscard]] Plan plan(std::uint32_t mode, std::uint32_t spp, std::uint32_t width, std::uint32_t height);

// Renders and writes the still into an existing folder. Errors: "invalid frame size {w}x{h}",
// "write cloud png: {reason}" (checked before the device opens, and again at the write), the
// device's, the GPU layer's.
[[nodiscard]] std::expected<void, std::string> render_cloud_to_png(std::uint32_t mode, const std::string& out,
                                                                   std::uint32_t spp, std::uint32_t width,
                                                                   std::uint32_t height);

}  // namespace cloud
