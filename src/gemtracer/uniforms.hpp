#pragma once
// The gem tracer's uniform record "gem-uniforms" and the packer that fills it from a scene.
// The record is a wire format shared with shaders/shared/gem_uniforms.glsl.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include <glm/glm.hpp>

#include "gem/gem.hpp"

namespace gemtracer {

// One softbox as the shader reads it (std140, four 16-byte rows). The panel emits from the face
// whose normal is normalize(cross(u, v)), towards the light's aim.
struct GpuLight {
  glm::vec3 pos{0.0f};
  float _p0 = 0.0f;
  glm::vec3 u{0.0f};  // unit width direction × half_w
  float _p1 = 0.0f;
  glm::vec3 v{0.0f};  // unit height direction × half_h
  float _p2 = 0.0f;
  glm::vec3 emit{0.0f};
  float _p3 = 0.0f;
};
static_assert(sizeof(GpuLight) == 64 && std::is_trivially_copyable_v<GpuLight>);

// std140 uniform block, 1056 bytes: a vec3 is 16-byte aligned and the scalar after it fills its
// fourth lane. Pad words are written as 0.
struct GemUniforms {
  glm::vec3 cam_pos{0.0f};
  float tan_half_fov = 0.0f;
  glm::vec3 cam_fwd{0.0f};
  float _f0 = 0.0f;
  glm::vec3 cam_right{0.0f};
  float _f1 = 0.0f;
  glm::vec3 cam_up{0.0f};
  float _f2 = 0.0f;
  glm::vec3 sell_b{0.0f};
  float floor_y = 0.0f;
  glm::vec3 sell_c{0.0f};  // square micrometres
  float floor_gloss = 0.0f;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t seed = 0;
  float lambda_lo = 0.0f;  // nanometres
  float lambda_hi = 0.0f;
  std::uint32_t light_count = 0;
  float floor_albedo = 0.0f;
  float clamp_radiance = 0.0f;
  float aperture = 0.0f;
  float focus = 0.0f;
  float floor_on = 0.0f;
  glm::vec4 decal_rect{0.0f};
  glm::vec3 env_tint{0.0f};
  float back_pow = 0.0f;
  glm::vec3 back_lo{0.0f};
  float decal_ink = 0.0f;
  glm::vec3 back_hi{0.0f};
  float _e1 = 0.0f;
  GpuLight lights[4]{};
  std::uint32_t set_mode = 0;
  float sun_softness = 0.0f;
  float sun_ambient = 0.0f;
  float floor_rough = 0.0f;
  glm::vec3 sun_dir{0.0f};
  float sky_mix = 0.0f;
  glm::vec3 sun_col{0.0f};
  float _s1 = 0.0f;
  glm::vec3 floor_tint{0.0f};
  float _s2 = 0.0f;
  glm::vec4 gobo{0.0f};
  glm::vec4 gobo_c{0.0f};
  glm::vec4 paper{0.0f};
  glm::vec3 gem_absorb{0.0f};
  float shade_clay = 0.0f;
  glm::vec4 card_o[gem::CARD_COUNT]{};
  glm::vec4 card_u[gem::CARD_COUNT]{};
  glm::vec4 card_v[gem::CARD_COUNT]{};
  glm::vec3 metal_f0{0.0f};
  float metal_gloss = 0.0f;
  float bg_vertical = 0.0f;
  std::uint32_t batch = 0;
  std::uint32_t salt = 0;
  float smoke_t = 0.0f;
  glm::vec3 gem_absorb_hi{0.0f};
  float gem_grad = 0.0f;
  float gem_grad_y0 = 0.0f;
  float gem_grad_y1 = 0.0f;
  float glass_rough = 0.0f;
  float glass_milk = 0.0f;
  float bg_backlit = 0.0f;
  float _d0 = 0.0f;
  float _d1 = 0.0f;
  float _d2 = 0.0f;
  glm::vec4 expl{0.0f};
  glm::vec4 expl2{0.0f};
  glm::vec4 haze{0.0f};
};
static_assert(sizeof(GemUniforms) == 1056 && std::is_trivially_copyable_v<GemUniforms>);
static_assert(offsetof(GemUniforms, tan_half_fov) == 12 && offsetof(GemUniforms, cam_fwd) == 16 &&
              offsetof(GemUniforms, cam_right) == 32 && offsetof(GemUniforms, cam_up) == 48 &&
              offsetof(GemUniforms, sell_b) == 64 && offsetof(GemUniforms, floor_y) == 76 &&
              offsetof(GemUniforms, sell_c) == 80 && offsetof(GemUniforms, floor_gloss) == 92);
static_assert(offsetof(GemUniforms, width) == 96 && offsetof(GemUniforms, height) == 100 &&
              offsetof(GemUniforms, frame_index) == 104 && offsetof(GemUniforms, seed) == 108 &&
              offsetof(GemUniforms, lambda_lo) == 112 && offsetof(GemUniforms, lambda_hi) == 116 &&
              offsetof(GemUniforms, light_count) == 120 && offsetof(GemUniforms, floor_albedo) == 124 &&
              offsetof(GemUniforms, clamp_radiance) == 128 && offsetof(GemUniforms, aperture) == 132 &&
              offsetof(GemUniforms, focus) == 136 && offsetof(GemUniforms, floor_on) == 140);
static_assert(offsetof(GemUniforms, decal_rect) == 144 && offsetof(GemUniforms, env_tint) == 160 &&
              offsetof(GemUniforms, back_pow) == 172 && offsetof(GemUniforms, back_lo) == 176 &&
              offsetof(GemUniforms, decal_ink) == 188 && offsetof(GemUniforms, back_hi) == 192 &&
              offsetof(GemUniforms, _e1) == 204 && offsetof(GemUniforms, lights) == 208);
static_assert(offsetof(GemUniforms, set_mode) == 464 && offsetof(GemUniforms, sun_softness) == 468 &&
              offsetof(GemUniforms, sun_ambient) == 472 && offsetof(GemUniforms, floor_rough) == 476 &&
              offsetof(GemUniforms, sun_dir) == 480 && offsetof(GemUniforms, sky_mix) == 492 &&
              offsetof(GemUniforms, sun_col) == 496 && offsetof(GemUniforms, floor_tint) == 512 &&
              offsetof(GemUniforms, gobo) == 528 && offsetof(GemUniforms, gobo_c) == 544 &&
              offsetof(GemUniforms, paper) == 560 && offsetof(GemUniforms, gem_absorb) == 576 &&
              offsetof(GemUniforms, shade_clay) == 588);
static_assert(offsetof(GemUniforms, card_o) == 592 && offsetof(GemUniforms, card_u) == 704 &&
              offsetof(GemUniforms, card_v) == 816 && offsetof(GemUniforms, metal_f0) == 928 &&
              offsetof(GemUniforms, metal_gloss) == 940 && offsetof(GemUniforms, bg_vertical) == 944 &&
              offsetof(GemUniforms, batch) == 948 && offsetof(GemUniforms, salt) == 952 &&
              offsetof(GemUniforms, smoke_t) == 956 && offsetof(GemUniforms, gem_absorb_hi) == 960 &&
              offsetof(GemUniforms, gem_grad) == 972 && offsetof(GemUniforms, gem_grad_y0) == 976 &&
              offsetof(GemUniforms, gem_grad_y1) == 980 && offsetof(GemUniforms, glass_rough) == 984 &&
              offsetof(GemUniforms, glass_milk) == 988 && offsetof(GemUniforms, bg_backlit) == 992 &&
              offsetof(GemUniforms, _d0) == 996 && offsetof(GemUniforms, expl) == 1008 &&
              offsetof(GemUniforms, expl2) == 1024 && offsetof(GemUniforms, haze) == 1040);

// The tracer state a batch packs beside the scene.
struct BatchState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_index = 0;  // samples accumulated before this batch
  std::uint32_t salt = 0;
  std::uint32_t batch = 1;        // samples in this dispatch (0 is sent as 1)
};

// The orbit camera's frame. A view straight up or down (or a zero distance) has no regular
// basis; it takes the limit of the basis of nearby pitches instead of NaN.
struct CameraFrame {
  glm::vec3 pos{0.0f};
  glm::vec3 fwd{0.0f};
  glm::vec3 right{0.0f};
  glm::vec3 up{0.0f};
};
[[nodiscard]] CameraFrame camera_frame(const gem::OrbitCamera& camera);

// Packs one softbox, or nothing when it is off (zero radiance) or has no defined panel: aim equal
// to its position, zero width or height, or a non-finite value (any of these would turn every
// pixel NaN).
[[nodiscard]] std::optional<GpuLight> pack_light(const gem::Light& light);

// The whole record for one dispatch.
[[nodiscard]] GemUniforms pack_uniforms(const gem::GemScene& scene, const BatchState& state);

}  // namespace gemtracer
