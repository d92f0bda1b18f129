#pragma once
// The photon caustic pass. An eye-path tracer almost never finds the thin spectrum a prism throws
// on a screen, so light is traced forward instead: photons leave the harness beam, refract at
// their own wavelengths through the glass and add their colour to the screen cell they land on.
//
// The caustic buffer "caustic" holds res_u × res_v cells of three u32 words (red, green, blue
// energy × 4096, truncated) at word (iv × res_u + iu) × 3 + channel, cell (0, 0) at −wall_half_u,
// −wall_half_v from the screen's centre. Sums only grow, by atomic adds (saturating at
// 0xFFFFFFFF instead of wrapping), until clear. The spectral tracer binds the same buffer
// read-only; the handle keeps it alive while either holds it.
//
// Reproducibility: each dispatch seeds its photons from the number of dispatches since creation
// or the last clear, so the same sequence of batch sizes after a clear gives the same words.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include <glm/glm.hpp>

#include "gpu/gpu.hpp"
#include "harness/harness.hpp"

namespace photon {

// std140 uniform record "photon-uniforms", 160 bytes; twin of shaders/shared/photon_uniforms.glsl.
struct PhotonUniforms {
  glm::vec3 sellmeier_b{0.0f};
  float prism_radius = 0.0f;
  glm::vec3 sellmeier_c{0.0f};  // µm²
  float prism_half_len = 0.0f;
  std::uint32_t prism_sides = 3;
  float prism_roll = 0.0f;
  std::uint32_t photons_per_dispatch = 0;
  std::uint32_t seed = 0;
  glm::vec3 beam_origin{0.0f};
  float beam_radius = 0.0f;
  glm::vec3 beam_dir{0.0f};  // unit or zero
  float beam_lo_nm = 0.0f;
  float beam_hi_nm = 0.0f;
  float divergence = 0.0f;
  std::uint32_t _pad0a = 0;  // the gap before the next vec3
  std::uint32_t _pad0b = 0;
  glm::vec3 wall_point{0.0f};
  float wall_half_u = 0.0f;
  glm::vec3 wall_normal{0.0f};  // unit or zero
  float wall_half_v = 0.0f;
  std::uint32_t wall_res_u = 0;
  std::uint32_t wall_res_v = 0;
  std::uint32_t shape = 0;
  std::uint32_t _pad1 = 0;
  glm::vec3 prism_center{0.0f};
  float prism_bevel = 0.0f;
};
static_assert(sizeof(PhotonUniforms) == 160 && std::is_trivially_copyable_v<PhotonUniforms>);
static_assert(offsetof(PhotonUniforms, sellmeier_b) == 0);
static_assert(offsetof(PhotonUniforms, prism_radius) == 12);
static_assert(offsetof(PhotonUniforms, sellmeier_c) == 16);
static_assert(offsetof(PhotonUniforms, prism_half_len) == 28);
static_assert(offsetof(PhotonUniforms, prism_sides) == 32);
static_assert(offsetof(PhotonUniforms, prism_roll) == 36);
static_assert(offsetof(PhotonUniforms, photons_per_dispatch) == 40);
static_assert(offsetof(PhotonUniforms, seed) == 44);
static_assert(offsetof(PhotonUniforms, beam_origin) == 48);
static_assert(offsetof(PhotonUniforms, beam_radius) == 60);
static_assert(offsetof(PhotonUniforms, beam_dir) == 64);
static_assert(offsetof(PhotonUniforms, beam_lo_nm) == 76);
static_assert(offsetof(PhotonUniforms, beam_hi_nm) == 80);
static_assert(offsetof(PhotonUniforms, divergence) == 84);
static_assert(offsetof(PhotonUniforms, _pad0a) == 88);
static_assert(offsetof(PhotonUniforms, wall_point) == 96);
static_assert(offsetof(PhotonUniforms, wall_half_u) == 108);
static_assert(offsetof(PhotonUniforms, wall_normal) == 112);
static_assert(offsetof(PhotonUniforms, wall_half_v) == 124);
static_assert(offsetof(PhotonUniforms, wall_res_u) == 128);
static_assert(offsetof(PhotonUniforms, wall_res_v) == 132);
static_assert(offsetof(PhotonUniforms, shape) == 136);
static_assert(offsetof(PhotonUniforms, _pad1) == 140);
static_assert(offsetof(PhotonUniforms, prism_center) == 144);
static_assert(offsetof(PhotonUniforms, prism_bevel) == 156);

// The seed of the dispatch that follows `dispatch_count` earlier ones: (count + 1) × 0x85EBCA77.
[[nodiscard]] constexpr std::uint32_t dispatch_seed(std::uint32_t dispatch_count) {
  return (dispatch_count + 1u) * 0x85EBCA77u;
}

// The record of one dispatch of `photons` photons.
[[nodiscard]] PhotonUniforms pack_uniforms(const harness::Scene& scene, std::uint32_t res_u, std::uint32_t res_v,
                                           std::uint32_t dispatch_count, std::uint32_t photons);

// Workgroups of 64 for `photons`: one row while they fit in 65,535 groups, else a 2D grid.
struct Grid {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
[[nodiscard]] Grid workgroup_grid(std::uint32_t photons);

class PhotonTracer {
 public:
  // A map of res_u × res_v cells (each side at least 1, 12 × res_u × res_v bytes within the
  // device's storage binding limit). The new buffer reads as zero.
  [[nodiscard]] static std::expected<PhotonTracer, std::string> create(gpu::Device& device, std::uint32_t res_u,
                                                                       std::uint32_t res_v);

  // Zeroes the map (ordered before later submissions) and restarts the dispatch count.
  [[nodiscard]] std::expected<void, std::string> clear(gpu::Device& device, gpu::Queue& queue);

  // Adds `photons` photons of the scene's beam. Does nothing (no upload, no submission, the
  // count unchanged) when scene.caustic_scale <= 0. Returns without waiting.
  [[nodiscard]] std::expected<void, std::string> dispatch(gpu::Device& device, gpu::Queue& queue,
                                                          const harness::Scene& scene, std::uint32_t photons);

  // Waits for all submitted work; the raw words, res_u × res_v × 3 in buffer order.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> readback_words(gpu::Device& device,
                                                                                     gpu::Queue& queue);
  // The same as energies: each word / 4096.
  [[nodiscard]] std::expected<std::vector<float>, std::string> readback(gpu::Device& device, gpu::Queue& queue);

  // The shared handle the spectral tracer binds.
  [[nodiscard]] const gpu::Buffer& caustic() const { return caustic_; }
  [[nodiscard]] std::uint32_t res_u() const { return res_u_; }
  [[nodiscard]] std::uint32_t res_v() const { return res_v_; }
  // Dispatches since creation or the last clear.
  [[nodiscard]] std::uint32_t dispatch_count() const { return dispatch_count_; }

 private:
  PhotonTracer() = default;

  gpu::Buffer uniforms_;           // "photon-uniforms"
  gpu::Buffer caustic_;            // "caustic"
  gpu::ComputePipeline pipeline_;  // "photon"
  gpu::BindGroup bind_group_;      // "photon-bg"
  std::uint32_t res_u_ = 0;
  std::uint32_t res_v_ = 0;
  std::uint32_t dispatch_count_ = 0;
};

}  // namespace photon
