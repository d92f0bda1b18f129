// The two change keys: FNV-1a over whole 32-bit values with its own start value. Floats are fed
// as raw bits, so 0 and -0 differ and every single-bit change shows. Both keys are part of what
// the viewport compares frame to frame; their value order is fixed.
#include "scene/scene.hpp"

#include <bit>

namespace scene {
namespace {

class KeyHash {
 public:
  void u64(std::uint64_t v) { h_ = (h_ ^ v) * 0x100000001b3ull; }
  void u32(std::uint32_t v) { u64(v); }
  void f32(float v) { u64(std::bit_cast<std::uint32_t>(v)); }
  void flag(bool v) { u64(v ? 1u : 0u); }
  template <glm::length_t N, glm::qualifier Q>
  void vec(const glm::vec<N, float, Q>& v) {
    for (int i = 0; i < N; ++i) f32(v[i]);
  }
  [[nodiscard]] std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0x14650fb0739d0383ull;
};

}  // namespace

std::uint64_t geo_key(Recipe recipe, const gem::GemScene& scene, float chip_t, std::uint32_t cube_mat) {
  KeyHash h;
  h.u32(recipe.index());
  h.f32(chip_t);
  h.u32(cube_mat);
  for (std::uint32_t word : scene.params.words()) h.u32(word);
  return h.value();
}

std::uint64_t trace_key(const gem::GemScene& s) {
  KeyHash h;
  h.vec(s.camera.target);
  h.f32(s.camera.distance);
  h.f32(s.camera.yaw);
  h.f32(s.camera.pitch);
  h.f32(s.camera.fov_y);
  h.f32(s.aperture);
  h.f32(s.focus);
  for (int i = 0; i < 3; ++i) {
    h.f32(s.glass.b[i]);
    h.f32(s.glass.c[i]);
  }
  h.vec(s.gem_absorb);
  for (const gem::Light& light : s.lights) {
    h.vec(light.pos);
    h.vec(light.aim);
    h.f32(light.half_w);
    h.f32(light.half_h);
    h.vec(light.radiance);
  }
  h.f32(s.smoke_t);
  h.f32(s.floor_y);
  h.f32(s.floor_gloss);
  h.f32(s.floor_albedo);
  h.flag(s.floor_on);
  h.flag(s.shade_clay);
  h.vec(s.env_tint);
  h.vec(s.back_lo);
  h.vec(s.back_hi);
  h.f32(s.back_pow);
  h.vec(s.decal_rect);
  h.flag(s.set.on);
  h.vec(s.set.sun_dir);
  h.vec(s.set.sun_color);
  h.f32(s.set.sun_softness);
  h.f32(s.set.sun_ambient);
  h.vec(s.set.floor_tint);
  h.f32(s.set.floor_rough);
  h.f32(s.set.tooth);
  h.f32(s.set.tooth_scale);
  h.f32(s.set.mottle);
  h.f32(s.set.gobo_depth);
  h.f32(s.set.gobo.freq);
  h.f32(s.set.gobo.duty);
  h.f32(s.set.gobo.blur);
  h.f32(s.set.gobo.warp);
  h.vec(s.set.gobo.center);
  h.f32(s.set.gobo.pool_near);
  h.f32(s.set.gobo.pool_far);

  // Every other field the tracer reads, in record order, so an edit to any of them restarts the
  // accumulation instead of mixing old and new samples. `set.sky_mix` is not read by the tracer.
  for (const auto* cards : {&s.card_o, &s.card_u, &s.card_v})
    for (const glm::vec4& card : *cards) h.vec(card);
  h.vec(s.expl);
  h.vec(s.expl2);
  h.vec(s.haze);
  h.f32(s.decal_ink);
  h.vec(s.gem_absorb_hi);
  h.f32(s.gem_grad);
  h.f32(s.gem_grad_y0);
  h.f32(s.gem_grad_y1);
  h.f32(s.glass_rough);
  h.f32(s.glass_milk);
  h.f32(s.bg_backlit);
  h.f32(s.bg_vertical);
  h.vec(s.metal_f0);
  h.f32(s.metal_gloss);
  return h.value();
}

}  // namespace scene
