/*
 * Turns a gem scene and batch state into the GPU uniform record. camera_frame builds the orbit
 * camera's orthonormal basis, and pack_light turns each softbox into a centre and two half-extent
 * edge vectors, or drops it. pack_uniforms copies the scene's fields into their slots, fills the
 * derived ones (seed, wavelength range, radiance clamp) and packs the lights in order.
 */
#include "gemtracer/uniforms.hpp"

#include <cmath>

namespace gemtracer {
namespace {

// v normalised, or nothing when its reciprocal length is not a positive finite number.
std::optional<glm::vec3> normalized(glm::vec3 v) {
  // A zero vector gives 1/0 = infinity and a NaN component gives NaN, so both fail the check
  // below.
  const float inv = 1.0f / std::sqrt(glm::dot(v, v));
  if (!(std::isfinite(inv) && inv > 0.0f)) return std::nullopt;
  return v * inv;
}

bool finite(glm::vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

}  // namespace

CameraFrame camera_frame(const gem::OrbitCamera& camera) {
  const float cp = std::cos(camera.pitch);
  // Unit direction from target to camera: yaw 0, pitch 0 puts the camera on +x of the target.
  const glm::vec3 orbit{cp * std::cos(camera.yaw), std::sin(camera.pitch), cp * std::sin(camera.yaw)};
  CameraFrame f;
  f.pos = camera.target + camera.distance * orbit;
  // A zero distance looks back along the orbit direction, the limit of small distances.
  f.fwd = normalized(camera.target - f.pos).value_or(-orbit);
  // Straight up or down: the right vector of every pitch just short of vertical.
  f.right = normalized(glm::cross(f.fwd, glm::vec3(0.0f, 1.0f, 0.0f)))
                .value_or(glm::vec3(std::sin(camera.yaw), 0.0f, -std::cos(camera.yaw)));
  // right is a unit vector perpendicular to fwd, so their cross product is already unit length.
  f.up = glm::cross(f.right, f.fwd);
  return f;
}

std::optional<GpuLight> pack_light(const gem::Light& light) {
  const float power = glm::dot(light.radiance, light.radiance);
  // Written as !(power > 0) so a NaN radiance is refused as well as zero.
  if (!(power > 0.0f)) return std::nullopt;
  if (!finite(light.pos) || !finite(light.aim) || !finite(light.radiance) || !std::isfinite(light.half_w) ||
      !std::isfinite(light.half_h) || light.half_w == 0.0f || light.half_h == 0.0f) {
    return std::nullopt;
  }
  const auto f = normalized(light.aim - light.pos);
  if (!f) return std::nullopt;
  // w is the horizontal perpendicular of f: f = (0,0,1) gives w = (1,0,0). A vertical f makes it
  // zero, normalized fails, and the zero fallback is caught on the next line.
  glm::vec3 w = normalized(glm::vec3(f->z, 0.0f, -f->x)).value_or(glm::vec3(0.0f));
  if (glm::dot(w, w) < 0.5f) w = glm::vec3(1.0f, 0.0f, 0.0f);  // aimed straight up or down
  // Since w is unit and perpendicular to f, cross(w, h) equals f, so the panel emits towards the
  // aim.
  const glm::vec3 h = glm::cross(*f, w);
  GpuLight out;
  out.pos = light.pos;
  out.u = w * light.half_w;
  out.v = h * light.half_h;
  out.emit = light.radiance;
  return out;
}

GemUniforms pack_uniforms(const gem::GemScene& s, const BatchState& state) {
  // Value-initialised, so every pad word and unused light slot goes out as 0.
  GemUniforms g{};
  const CameraFrame cam = camera_frame(s.camera);
  g.cam_pos = cam.pos;
  g.tan_half_fov = std::tan(s.camera.fov_y * 0.5f);
  g.cam_fwd = cam.fwd;
  g.cam_right = cam.right;
  g.cam_up = cam.up;
  g.sell_b = s.glass.b;
  g.floor_y = s.floor_y;
  g.sell_c = s.glass.c;
  g.floor_gloss = s.floor_gloss;
  g.width = state.width;
  g.height = state.height;
  g.frame_index = state.frame_index;
  // Multiplication binds before XOR, so this is (frame_index × constant) ^ salt, wrapping modulo
  // 2^32.
  g.seed = state.frame_index * 0x9E3779B1u ^ state.salt;
  g.lambda_lo = 390.0f;
  g.lambda_hi = 720.0f;
  for (const gem::Light& light : s.lights) {
    // light_count advances only for packed lights, so dropped ones leave no gap in the array.
    if (auto packed = pack_light(light)) g.lights[g.light_count++] = *packed;
  }
  g.floor_albedo = s.floor_albedo;
  g.clamp_radiance = 12.0f;
  g.aperture = s.aperture;
  g.focus = s.focus;
  g.floor_on = s.floor_on ? 1.0f : 0.0f;
  g.decal_rect = s.decal_rect;
  g.env_tint = s.env_tint;
  g.back_pow = s.back_pow;
  g.back_lo = s.back_lo;
  g.decal_ink = s.decal_ink;
  g.back_hi = s.back_hi;
  g.set_mode = s.set.on ? 1u : 0u;
  g.sun_softness = s.set.sun_softness;
  g.sun_ambient = s.set.sun_ambient;
  g.floor_rough = s.set.floor_rough;
  // A zero or non-finite sun direction is sent as the zero vector.
  g.sun_dir = normalized(s.set.sun_dir).value_or(glm::vec3(0.0f));
  g.sky_mix = s.set.sky_mix;
  g.sun_col = s.set.sun_color;
  g.floor_tint = s.set.floor_tint;
  g.gobo = {s.set.gobo.freq, s.set.gobo.duty, s.set.gobo.blur, s.set.gobo.warp};
  g.gobo_c = {s.set.gobo.center.x, s.set.gobo.center.y, s.set.gobo.pool_near, s.set.gobo.pool_far};
  g.paper = {s.set.tooth, s.set.tooth_scale, s.set.mottle, s.set.gobo_depth};
  g.gem_absorb = s.gem_absorb;
  g.shade_clay = s.shade_clay ? 1.0f : 0.0f;
  for (std::size_t i = 0; i < gem::CARD_COUNT; ++i) {
    g.card_o[i] = s.card_o[i];
    g.card_u[i] = s.card_u[i];
    g.card_v[i] = s.card_v[i];
  }
  g.metal_f0 = s.metal_f0;
  g.metal_gloss = s.metal_gloss;
  g.bg_vertical = s.bg_vertical;
  g.batch = state.batch == 0 ? 1u : state.batch;
  g.salt = state.salt;
  g.smoke_t = s.smoke_t;
  g.gem_absorb_hi = s.gem_absorb_hi;
  g.gem_grad = s.gem_grad;
  g.gem_grad_y0 = s.gem_grad_y0;
  g.gem_grad_y1 = s.gem_grad_y1;
  g.glass_rough = s.glass_rough;
  g.glass_milk = s.glass_milk;
  g.bg_backlit = s.bg_backlit;
  g.expl = s.expl;
  g.expl2 = s.expl2;
  g.haze = s.haze;
  return g;
}

}  // namespace gemtracer
