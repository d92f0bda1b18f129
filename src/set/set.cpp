/*
 * Builds the outdoor set variant of a gem scene with the set world switched on: a sun, a textured
 * floor, a gobo light pattern, three studio panels, a camera with depth of field and a colour
 * grade. Each tunable number is passed through envf with a name and a default, so the defaults
 * shown here apply unless envf supplies another value.
 */
#include "set/set.hpp"

#include <cmath>

#include "gem/vecmath.hpp"

namespace set {
namespace {

// Degrees-to-radians factor, about π / 180, used on every angle read here.
constexpr float DEG = 0.017453292f;

}  // namespace

gem::GemScene scene() {
  gem::GemScene s{};
  s.params.striation = 0.3f;
  s.params.spin = envf("SET_STONE_YAW", 42.0f) * DEG;

  gem::SetWorld& w = s.set;
  const float az = envf("SUN_AZ", 204.0f) * DEG;
  const float el = envf("SUN_EL", 40.0f) * DEG;
  // Y is up: elevation 90 gives (0, 1, 0). The vector is unit length for any azimuth and
  // elevation.
  w.sun_dir = {std::cos(az) * std::cos(el), std::sin(el), std::sin(az) * std::cos(el)};
  w.sun_color = {envf("SUN_R", 1.3f), envf("SUN_G", 1.22f), envf("SUN_B", 1.05f)};
  w.sun_softness = envf("SUN_SOFT", 0.07f);
  w.sun_ambient = envf("SUN_AMB", 0.14f);
  w.floor_tint = {envf("FLOOR_R", 0.052f), envf("FLOOR_G", 0.086f), envf("FLOOR_B", 0.06f)};
  w.floor_rough = envf("FLOOR_ROUGH", 0.22f);
  w.tooth = envf("TOOTH", 0.4f);
  w.tooth_scale = envf("TOOTH_SCALE", 8.5f);
  w.mottle = envf("MOTTLE", 0.12f);
  w.gobo_depth = envf("GOBO_DEPTH", 0.62f);
  w.gobo.freq = envf("GOBO_FREQ", 0.2f);
  w.gobo.duty = envf("GOBO_DUTY", 0.52f);
  w.gobo.blur = envf("GOBO_BLUR", 0.36f);
  w.gobo.warp = envf("GOBO_WARP", 1.3f);
  w.gobo.center.x = envf("GOBO_DX", 1.0f);
  w.gobo.center.y = envf("GOBO_DZ", 0.72f);
  w.gobo.pool_near = envf("GOBO_NEAR", -12.0f);
  w.gobo.pool_far = envf("GOBO_FAR", 9.0f);
  w.sky_mix = 1.0f;
  w.on = true;

  // The panels keep their studio places and sizes but face the stone's middle.
  const float radiance[3] = {envf("KEY", 3.6f), envf("RIM", 4.4f), envf("TOP", 2.6f)};
  // Panels 0 to 2 aim at (0, 1, 0) with their own radiance, and panel 3 is switched off.
  for (int i = 0; i < 3; ++i) {
    s.lights[i].aim = {0.0f, 1.0f, 0.0f};
    s.lights[i].radiance = glm::vec3(radiance[i]);
  }
  s.lights[3].radiance = glm::vec3(0.0f);

  s.camera.target = {envf("SET_TX", -0.15f), envf("SET_TY", 0.9f), 0.0f};
  s.camera.distance = envf("SET_DIST", 22.0f);
  s.camera.yaw = envf("SET_YAW", 90.0f) * DEG;
  s.camera.pitch = envf("SET_PITCH", 19.0f) * DEG;
  s.camera.fov_y = envf("SET_FOV", 22.0f) * DEG;
  s.aperture = envf("SET_APERTURE", 0.06f);
  // Focus at the target: the length of the eye's offset from it.
  const float cp = std::cos(s.camera.pitch);
  const glm::vec3 offset = s.camera.distance * glm::vec3(cp * std::cos(s.camera.yaw), std::sin(s.camera.pitch),
                                                         cp * std::sin(s.camera.yaw));
  // The direction vector has unit length, so focus equals the absolute camera distance: 22 with
  // the defaults.
  s.focus = std::sqrt(gem::detail::dot3(offset, offset));

  s.env_tint = glm::vec3(envf("TENT", 0.12f));
  s.exposure = envf("EXPOSURE", 1.45f);
  s.grade_wb = {0.95f, 1.0f, 1.07f};
  s.grade_sat = envf("SAT", 0.84f);
  s.grade_black = envf("BLACK", 0.028f);
  s.grade_vignette = envf("VIGNETTE", 0.22f);
  s.grade_warm = envf("WARM", 0.0f);
  s.grade_grain = envf("GRAIN", 1.0f);
  s.render.bloom = envf("BLOOM", 0.1f);

  // The portrait size and sample count are fixed and not read through envf.
  s.render.width = 1000;
  s.render.height = 1414;
  s.render.samples = 1024;
  return s;
}

}  // namespace set
