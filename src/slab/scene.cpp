// The slab world's starting scene: a low side view of the stone on the concrete block in the
// petrol-dark studio, with the sun and concrete values in the set-world fields.
#include "slab/slab.hpp"

#include <cmath>

#include "gem/vecmath.hpp"

namespace slab {
namespace {

constexpr float DEG = 0.017453292f;

// Unit direction toward the sun at azimuth `az` and elevation `el`, both in radians.
glm::vec3 sun_direction(float az, float el) {
  return {std::cos(az) * std::cos(el), std::sin(el), std::sin(az) * std::cos(el)};
}

}  // namespace

gem::GemScene scene() {
  gem::GemScene s{};
  // Read in this order; CONCRETE_TILE, SLAB_STONE_X and SLAB_STONE_Z are shared with `generate`.
  const float sun_az = envf("SUN_AZ", 208.0f);
  const float sun_el = envf("SUN_EL", 32.0f);
  const glm::vec3 sun_color{envf("SUN_R", 1.25f), envf("SUN_G", 1.24f), envf("SUN_B", 1.2f)};
  const float sun_soft = envf("SUN_SOFT", 0.06f);
  const float sun_amb = envf("SUN_AMB", 0.14f);
  const glm::vec3 concrete{envf("CONCRETE_R", 0.8f), envf("CONCRETE_G", 0.82f), envf("CONCRETE_B", 0.82f)};
  const float tile = envf("CONCRETE_TILE", 0.15f);
  const float bump = envf("CONCRETE_BUMP", 0.35f);
  const float bump_scale = envf("CONCRETE_SCALE", 3.0f);
  const float x = envf("SLAB_STONE_X", -0.5f);
  const float z = envf("SLAB_STONE_Z", 0.7f);
  const float key = envf("KEY", 3.6f);
  const float rim = envf("RIM", 4.4f);
  const float top = envf("TOP", 2.6f);
  const float tent = envf("TENT", 0.12f);
  const float bg = envf("BG", 1.0f);
  const glm::vec3 target{envf("SET_TX", x), envf("SET_TY", 1.5f), envf("SET_TZ", z)};
  const float distance = envf("SET_DIST", 18.5f);
  const float yaw = envf("SET_YAW", 90.0f);
  const float pitch = envf("SET_PITCH", 16.0f);
  const float fov = envf("SET_FOV", 24.0f);
  const float aperture = envf("APERTURE", 0.065f);
  const float exposure = envf("EXPOSURE", 1.4f);
  const float sat = envf("SAT", 0.78f);
  const float black = envf("BLACK", 0.03f);
  const float vignette = envf("VIGNETTE", 0.28f);
  const float grain = envf("GRAIN", 1.0f);
  const float bloom = envf("BLOOM", 0.07f);

  s.params.seed = 31;
  s.params.striation = 0.1f;

  // Key, rim and top panels keep their studio placement relative to the stone and face it.
  const glm::vec3 subject{x, 1.05f, z};
  s.lights[0] = {{x - 3.4f, 4.8f, z + 4.6f}, subject, 2.8f, 2.0f, glm::vec3(key)};
  s.lights[1] = {{x + 4.4f, 2.1f, z + 2.2f}, subject, 2.2f, 1.6f, glm::vec3(rim)};
  s.lights[2] = {{x + 0.7f, 5.4f, z - 1.8f}, subject, 1.5f, 1.1f, glm::vec3(top)};

  s.render.width = 1080;
  s.render.height = 1350;
  s.render.bloom = bloom;

  s.camera.target = target;
  s.camera.distance = distance;
  s.camera.yaw = yaw * DEG;
  s.camera.pitch = pitch * DEG;
  s.camera.fov_y = fov * DEG;
  s.aperture = aperture;
  // Focus on the stone, not on the camera target: the stone's height knobs never move it.
  const float cp = std::cos(s.camera.pitch);
  const glm::vec3 eye = s.camera.target + s.camera.distance * glm::vec3(cp * std::cos(s.camera.yaw), std::sin(s.camera.pitch),
                                                                        cp * std::sin(s.camera.yaw));
  const glm::vec3 to_subject = subject - eye;
  s.focus = std::sqrt(gem::detail::dot3(to_subject, to_subject));

  s.floor_y = -20.0f;
  s.floor_albedo = 0.0f;
  s.exposure = exposure;
  s.env_tint = glm::vec3(tent);
  s.back_lo = {0.002f, 0.006f, 0.007f};
  s.back_hi = {0.011f * bg, 0.032f * bg, 0.036f * bg};
  s.back_pow = 0.7f;
  s.grade_wb.x = 0.94f;
  s.grade_wb.z = 1.09f;
  s.grade_sat = sat;
  s.grade_black = black;
  s.grade_vignette = vignette;
  s.grade_grain = grain;

  s.set.sun_dir = sun_direction(sun_az * DEG, sun_el * DEG);
  s.set.sun_color = sun_color;
  s.set.sun_softness = sun_soft;
  s.set.sun_ambient = sun_amb;
  s.set.floor_tint = concrete;
  s.set.floor_rough = tile;
  s.set.tooth = bump;
  s.set.tooth_scale = bump_scale;
  s.set.gobo_depth = 0.0f;
  s.set.gobo.center.x = 1.0f;
  s.set.gobo.blur = 0.3f;
  s.set.gobo.pool_near = -1000000.0f;
  s.set.gobo.pool_far = 1000000.0f;
  return s;
}

}  // namespace slab
