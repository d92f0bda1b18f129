// The battleground: a fixed warm, dusty outdoor set for imported subjects, lit by a low sun
// through distance haze. Reads no environment.
#include "hero/hero.hpp"

namespace hero {

gem::GemScene battleground(float floor_y) {
  gem::GemScene s{};
  const glm::vec3 origin(0.0f);
  s.lights[0] = {{24.0f, 20.0f, 34.0f}, origin, 16.0f, 16.0f, {8.6f, 6.8f, 4.6f}};
  s.lights[1] = {{-26.0f, 14.0f, 10.0f}, origin, 18.0f, 18.0f, {2.8f, 2.5f, 2.0f}};
  s.lights[2] = {{0.0f, 34.0f, -6.0f}, origin, 12.0f, 12.0f, {3.3f, 3.0f, 2.5f}};
  s.lights[3] = {{0.0f, 60.0f, 0.0f}, origin, 0.1f, 0.1f, glm::vec3(0.0f)};
  s.haze = {0.38f, 0.3f, 0.21f, 0.009f};  // warm dust colour, density
  s.camera.fov_y = 0.5235988f;            // 30°
  s.floor_y = floor_y;
  s.floor_gloss = 0.0f;
  s.floor_albedo = 0.2f;
  s.floor_on = true;
  s.exposure = 1.45f;
  s.env_tint = {0.14f, 0.115f, 0.085f};
  s.back_lo = {0.4f, 0.31f, 0.21f};
  s.back_hi = {0.3f, 0.25f, 0.19f};
  s.bg_vertical = 1.0f;

  gem::SetWorld& w = s.set;
  w.sun_dir = {0.6615412f, 0.56231004f, 0.49615595f};
  w.sun_color = {6.2f, 4.2f, 2.4f};
  w.sun_softness = 0.06f;
  w.sun_ambient = 0.85f;
  w.floor_tint = {0.2f, 0.155f, 0.11f};
  w.floor_rough = 0.45f;
  w.tooth = 0.16f;
  w.tooth_scale = 2.4f;
  w.mottle = 0.22f;
  w.sky_mix = 1.0f;
  w.gobo_depth = 1.0f;
  w.gobo = gem::Gobo{{0.0f, 0.0f}, 0.0f, 0.5f, 0.1f, 0.0f, 0.0f, 1000000000.0f};
  w.on = true;
  return s;
}

}  // namespace hero
