#pragma once
// The spectral prism tracer's uniform record "tracer-uniforms" and the pure packer that fills it
// from a harness scene. The record is a wire format shared with shaders/shared/tracer_uniforms.glsl.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include <glm/glm.hpp>

#include "harness/harness.hpp"

namespace tracer {

// std140 uniform block, 416 bytes: a vec3 starts a 16-byte row and the scalar after it fills its
// fourth lane. Pad words are written as 0.
struct TracerUniforms {
  glm::vec3 cam_pos{0.0f};
  float _p0 = 0.0f;
  glm::vec3 cam_fwd{0.0f};
  float _p1 = 0.0f;
  glm::vec3 cam_right{0.0f};
  float _p2 = 0.0f;
  glm::vec3 cam_up{0.0f};
  float tan_half_fov = 0.0f;
  glm::vec3 sellmeier_b{0.0f};
  float prism_radius = 0.0f;
  glm::vec3 sellmeier_c{0.0f};  // µm²
  float prism_half_len = 0.0f;
  std::uint32_t prism_sides = 3;
  float prism_roll = 0.0f;
  std::uint32_t frame_index = 0;
  std::uint32_t seed = 0;
  glm::vec3 beam_origin{0.0f};
  float beam_radius = 0.0f;
  glm::vec3 beam_dir{0.0f};  // unit or zero
  float beam_lo_nm = 0.0f;
  float beam_hi_nm = 0.0f;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t shape = 0;
  glm::vec3 wall_point{0.0f};
  float wall_half_u = 0.0f;
  glm::vec3 wall_normal{0.0f};  // unit or zero (no screen, no floor)
  float wall_half_v = 0.0f;
  std::uint32_t wall_res_u = 0;
  std::uint32_t wall_res_v = 0;
  float caustic_scale = 0.0f;
  std::uint32_t mode = 0;  // 1: dark studio (only when a fan exists)
  glm::vec3 prism_center{0.0f};
  float beam_glow = 0.0f;
  glm::vec3 fan_origin{0.0f};
  float fan_glow = 0.0f;
  glm::vec3 fan_dir_red{1.0f, 0.0f, 0.0f};
  float glow_sigma = 0.0f;
  glm::vec3 fan_dir_violet{1.0f, 0.0f, 0.0f};
  float prism_bevel = 0.0f;
  glm::vec3 fan_entry{0.0f};
  float prism_yaw = 0.0f;
  glm::vec3 light_pos{0.0f};
  float fan_lam_lo = 0.0f;
  glm::vec3 light_u{0.0f};  // unit width axis × half_w
  float _p9 = 0.0f;
  glm::vec3 light_v{0.0f};  // unit height axis × half_h
  float _p10 = 0.0f;
  glm::vec3 light_emit{0.0f};
  float _p11 = 0.0f;
  glm::vec3 fan2_origin{0.0f};
  float fan_w1 = 0.0f;
  glm::vec3 fan2_dir_red{1.0f, 0.0f, 0.0f};
  float fan2_lam_lo = 0.0f;
  glm::vec3 fan2_dir_violet{1.0f, 0.0f, 0.0f};
  float fan_w2 = 0.0f;
  glm::vec3 fan2_entry{0.0f};
  float _p12 = 0.0f;
};
static_assert(sizeof(TracerUniforms) == 416 && std::is_trivially_copyable_v<TracerUniforms>);
static_assert(offsetof(TracerUniforms, cam_pos) == 0);
static_assert(offsetof(TracerUniforms, _p0) == 12);
static_assert(offsetof(TracerUniforms, cam_fwd) == 16);
static_assert(offsetof(TracerUniforms, _p1) == 28);
static_assert(offsetof(TracerUniforms, cam_right) == 32);
static_assert(offsetof(TracerUniforms, _p2) == 44);
static_assert(offsetof(TracerUniforms, cam_up) == 48);
static_assert(offsetof(TracerUniforms, tan_half_fov) == 60);
static_assert(offsetof(TracerUniforms, sellmeier_b) == 64);
static_assert(offsetof(TracerUniforms, prism_radius) == 76);
static_assert(offsetof(TracerUniforms, sellmeier_c) == 80);
static_assert(offsetof(TracerUniforms, prism_half_len) == 92);
static_assert(offsetof(TracerUniforms, prism_sides) == 96);
static_assert(offsetof(TracerUniforms, prism_roll) == 100);
static_assert(offsetof(TracerUniforms, frame_index) == 104);
static_assert(offsetof(TracerUniforms, seed) == 108);
static_assert(offsetof(TracerUniforms, beam_origin) == 112);
static_assert(offsetof(TracerUniforms, beam_radius) == 124);
static_assert(offsetof(TracerUniforms, beam_dir) == 128);
static_assert(offsetof(TracerUniforms, beam_lo_nm) == 140);
static_assert(offsetof(TracerUniforms, beam_hi_nm) == 144);
static_assert(offsetof(TracerUniforms, width) == 148);
static_assert(offsetof(TracerUniforms, height) == 152);
static_assert(offsetof(TracerUniforms, shape) == 156);
static_assert(offsetof(TracerUniforms, wall_point) == 160);
static_assert(offsetof(TracerUniforms, wall_half_u) == 172);
static_assert(offsetof(TracerUniforms, wall_normal) == 176);
static_assert(offsetof(TracerUniforms, wall_half_v) == 188);
static_assert(offsetof(TracerUniforms, wall_res_u) == 192);
static_assert(offsetof(TracerUniforms, wall_res_v) == 196);
static_assert(offsetof(TracerUniforms, caustic_scale) == 200);
static_assert(offsetof(TracerUniforms, mode) == 204);
static_assert(offsetof(TracerUniforms, prism_center) == 208);
static_assert(offsetof(TracerUniforms, beam_glow) == 220);
static_assert(offsetof(TracerUniforms, fan_origin) == 224);
static_assert(offsetof(TracerUniforms, fan_glow) == 236);
static_assert(offsetof(TracerUniforms, fan_dir_red) == 240);
static_assert(offsetof(TracerUniforms, glow_sigma) == 252);
static_assert(offsetof(TracerUniforms, fan_dir_violet) == 256);
static_assert(offsetof(TracerUniforms, prism_bevel) == 268);
static_assert(offsetof(TracerUniforms, fan_entry) == 272);
static_assert(offsetof(TracerUniforms, prism_yaw) == 284);
static_assert(offsetof(TracerUniforms, light_pos) == 288);
static_assert(offsetof(TracerUniforms, fan_lam_lo) == 300);
static_assert(offsetof(TracerUniforms, light_u) == 304);
static_assert(offsetof(TracerUniforms, _p9) == 316);
static_assert(offsetof(TracerUniforms, light_v) == 320);
static_assert(offsetof(TracerUniforms, _p10) == 332);
static_assert(offsetof(TracerUniforms, light_emit) == 336);
static_assert(offsetof(TracerUniforms, _p11) == 348);
static_assert(offsetof(TracerUniforms, fan2_origin) == 352);
static_assert(offsetof(TracerUniforms, fan_w1) == 364);
static_assert(offsetof(TracerUniforms, fan2_dir_red) == 368);
static_assert(offsetof(TracerUniforms, fan2_lam_lo) == 380);
static_assert(offsetof(TracerUniforms, fan2_dir_violet) == 384);
static_assert(offsetof(TracerUniforms, fan_w2) == 396);
static_assert(offsetof(TracerUniforms, fan2_entry) == 400);
static_assert(offsetof(TracerUniforms, _p12) == 412);

// The tracer state one render packs beside the scene.
struct RenderState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t mode = 0;  // what the caller asked for: 1 = dark studio
  std::uint32_t wall_res_u = 0;
  std::uint32_t wall_res_v = 0;
};

// The seed of the sample after `frame_index` earlier ones: frame_index × 0x9E3779B1, wrapping.
[[nodiscard]] constexpr std::uint32_t frame_seed(std::uint32_t frame_index) { return frame_index * 0x9E3779B1u; }

// The whole record for one render (runs harness::Scene::fan_pair). A camera looking straight up
// or down takes (1, 0, 0) as its right axis instead of NaN.
[[nodiscard]] TracerUniforms pack_uniforms(const harness::Scene& scene, const RenderState& state);

}  // namespace tracer
