// The hero studio scene and the arc spin's camera yaw.
#include "hero/hero.hpp"

#include <cmath>
#include <optional>

#include "presets/presets.hpp"
#include "util/env.hpp"
#include "util/num.hpp"

namespace hero {
namespace {

// Degrees to radians (π/180), so a 30° yaw becomes about 0.5236 radians.
constexpr float DEG = 0.017453292f;
const glm::vec3 ORIGIN{0.0f};

// HERO_TARGET when it holds exactly three numbers.
std::optional<glm::vec3> target_knob() {
  auto text = util::env("HERO_TARGET");
  if (!text) return std::nullopt;
  const auto v = presets::parse_float_list(*text, ',');
  // A list of any other length, such as "1,2", counts as unset, so the camera aims at the origin
  // and the target fill light is not placed.
  if (v.size() != 3) return std::nullopt;
  return glm::vec3(v[0], v[1], v[2]);
}

// Fills all four light slots. Slot 3's colour is zero, so it adds nothing unless scene replaces it
// with the target fill.
void studio_lights(gem::GemScene& s) {
  s.lights[0] = {{-3.52f, 2.56f, 4.16f}, ORIGIN, 2.0f, 2.0f, {19.0f, 18.2f, 17.1f}};
  s.lights[1] = {{3.84f, 0.32f, 2.24f}, ORIGIN, 1.9f, 1.9f, {4.2f, 4.8f, 5.7f}};
  s.lights[2] = {{1.92f, 2.24f, -4.16f}, ORIGIN, 1.4f, 1.4f, {8.4f, 11.9f, 14.5f}};
  s.lights[3] = {{0.0f, 9.0f, 0.0f}, ORIGIN, 0.1f, 0.1f, glm::vec3(0.0f)};
}

// The hangar: a glossy dark floor, a key panel and two tall strips behind the subject.
void hangar(gem::GemScene& s) {
  // This runs after studio_lights and the target fill, so it overwrites all four lights, including
  // the fill. It also turns on the floor, which scene leaves off.
  const float k = util::envf("HERO_HANGAR_KEY_SCALE", 1.0f);
  const float size = 1.6f * util::envf("HERO_HANGAR_KEY_SIZE", 1.0f);
  s.floor_on = true;
  s.floor_gloss = 900.0f;
  s.floor_albedo = 0.012f;
  s.floor_y = util::envf("HERO_FLOOR_Y", -1.75f);
  s.back_lo = {0.001f, 0.001f, 0.0012f};
  s.back_hi = {0.004f, 0.0045f, 0.006f};
  s.env_tint = glm::vec3(0.04f);
  s.exposure = 1.0f;
  s.grade_black = 0.004f;
  s.grade_vignette = 0.3f;
  s.lights[0] = {{-2.6f, 3.0f, 2.2f}, ORIGIN, size, size, {6.5f * k, 6.8f * k, 7.4f * k}};
  s.lights[1] = {{-3.2f, 1.2f, -3.4f}, ORIGIN, 0.18f, 2.6f, {42.0f, 43.0f, 45.0f}};
  s.lights[2] = {{3.4f, 1.4f, -3.0f}, ORIGIN, 0.18f, 2.6f, {34.0f, 35.0f, 37.0f}};
  s.lights[3] = {{0.0f, 4.5f, 0.0f}, ORIGIN, 0.9f, 0.9f, {1.2f, 1.3f, 1.5f}};
}

}  // namespace

gem::GemScene scene(float yaw_deg, float pitch_deg, float distance) {
  gem::GemScene s{};
  const std::optional<glm::vec3> target = target_knob();
  // The same optional also picks the default aperture and whether the fill is placed below.
  s.camera.target = target.value_or(ORIGIN);
  s.camera.distance = distance;
  s.camera.yaw = yaw_deg * DEG;
  s.camera.pitch = pitch_deg * DEG;
  s.camera.fov_y = 0.41887903f;  // 24°
  // The focus distance equals the orbit distance, so the plane of sharp focus passes through the
  // target.
  s.focus = distance;
  // A set target means a close detail shot: less depth-of-field blur by default.
  s.aperture = util::envf("HERO_APERTURE", target ? 0.006f : 0.02f);

  s.floor_on = false;
  s.bg_vertical = 1.0f;
  s.env_tint = glm::vec3(0.12f);
  s.back_lo = {0.006f, 0.008f, 0.013f};
  s.back_hi = {0.03f, 0.038f, 0.055f};
  s.exposure = 1.05f;
  s.grade_black = 0.018f;
  s.grade_vignette = 0.22f;
  studio_lights(s);
  if (target) {
    const glm::vec3 t = *target;
    // Placed 1.2 below the target and 0.35 toward +z, aimed up at it, to lift a close detail from
    // underneath.
    s.lights[3] = {{t.x, t.y - 1.2f, t.z + 0.35f}, t, 1.2f, 1.2f, {3.5f, 3.6f, 3.8f}};
  }
  // Applied last so that its lights, floor and grade win over everything set above.
  if (util::env_on("HERO_HANGAR")) hangar(s);

  s.render.width = 1280;
  s.render.height = 720;
  s.render.samples = 600;
  return s;
}

float spin_yaw(float t, float base_deg) {
  const float arc = util::envf("HERO_ARC_DEG", 34.0f);
  const float c = std::fmin(std::fmax(t, 0.0f), 1.0f);  // fmax first: NaN becomes 0
  // Smootherstep 6c⁵ − 15c⁴ + 10c³ has zero slope at both ends. At t = 0.5 it gives 0.5, so with
  // the default arc the yaw is base + 17°.
  return base_deg + c * c * c * (c * (6.0f * c - 15.0f) + 10.0f) * arc;
}

}  // namespace hero
