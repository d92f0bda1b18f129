// The five-shot construction reel: the cross-section sweeps round into a tyre, the lugs grow, the
// tread knobs settle to their defaults, the lettering stamps in, and the tyre turns for the hero.
#include "tire/tire.hpp"

#include <cmath>

#include "util/check.hpp"

namespace tire {
namespace {

// std::fmax and std::fmin return the non-NaN argument, so a NaN time clamps to 0 here rather than
// passing through.
float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

constexpr float FOV_30 = 0.5235988f;

// Step 2 of every shot but the hero: the studio in portrait with the reel's grade.
gem::GemScene reel_studio() {
  gem::GemScene s = scene();
  s.render.width = 1080;
  s.render.height = 1920;
  s.grade_grain = 6.0f;
  s.grade_warm = 0.25f;
  s.grade_ca = 1.2f;
  s.grade_glow = 0.045f;
  return s;
}

void lathe_shot(FramePlan& plan, float t, float c) {
  // The sweep runs from t = 0.16 to t = 0.88; at t = 0.52 the ratio is 0.5, smootherstep gives 0.5
  // and the lathe shows half a turn. The 0.0001 floor keeps arc above zero before the sweep
  // starts.
  plan.arc = std::fmax(smootherstep(clamp01((t - 0.16f) / 0.72f)), 0.0001f);
  plan.reveal = 0.0f;
  gem::GemScene& s = plan.scene;
  s.decal_ink = 0.0f;
  s.camera.distance = 7.6f - 1.0999999f * smootherstep(c);
  s.camera.pitch = 0.1f;
  s.camera.target = {0.25f, 0.55f, 0.0f};
  s.aperture = 0.06f;
  s.focus = s.camera.distance;
}

void array_shot(FramePlan& plan, float t, float c) {
  // Lugs grow between t = 0.02 and t = 0.96 and stop at 0.58 of the row; at t = 0.49 the ratio is
  // 0.5, so reveal is 0.29.
  plan.reveal = 0.58f * smootherstep(clamp01((t - 0.02f) / 0.94f));
  gem::GemScene& s = plan.scene;
  s.decal_ink = 0.0f;
  s.camera.yaw = 1.1f + 0.24000001f * t;  // t not clamped: the camera keeps drifting past the shot
  s.camera.pitch = 0.42f;
  s.camera.fov_y = FOV_30;
  s.camera.target = {0.55f, 0.75f, 0.0f};
  s.camera.distance = 5.4f - 0.5f * smootherstep(c);
  s.aperture = 0.1f;
  s.focus = s.camera.distance - 0.6f;
}

void knobs_shot(FramePlan& plan, float c) {
  const float m = smootherstep(c);
  // std::round rounds halves away from zero: m = 0.5 gives 8 + 4 = 12 lugs, and m = 1 gives 15.
  plan.params.tire_lugs = 8 + static_cast<std::uint32_t>(std::round(7.0f * m));
  plan.params.tire_block_w = 0.6f + 0.13999999f * m;
  plan.params.tire_chamfer = 0.46f - 0.22000001f * m;
  plan.taper = 0.3f * m;
  gem::GemScene& s = plan.scene;
  s.decal_ink = 0.0f;
  s.camera.distance = 4.9f + 1.6999998f * m;
  s.camera.yaw = 1.34f + 0.23079991f * m;
  s.camera.pitch = 0.42f - 0.35999998f * m;
  s.camera.fov_y = FOV_30;
  s.camera.target = {0.55f - 0.55f * m, 0.75f - 0.75f * m, 0.0f};
  s.focus = s.camera.distance;
  s.aperture = 0.1f - 0.05f * m;
}

void material_shot(FramePlan& plan, float t, float c) {
  gem::GemScene& s = plan.scene;
  // Ink fades in over t = 0.25 to 0.75; at t = 0.5 the input is 0.5 and ink is 0.5.
  s.decal_ink = smootherstep(clamp01(2.0f * (t - 0.25f)));
  const float e = smootherstep(c);
  s.camera.distance = 3.15f - 0.20000005f * e;
  s.camera.yaw = 1.62f;
  s.camera.pitch = 0.2f;
  s.camera.fov_y = 0.41887903f;  // 24°
  s.camera.target = {-0.28f, 0.98f, 0.35f};
  s.aperture = 0.16f;
  // Focus sits 0.55 in front of the camera distance at e = 0 and 0.15 beyond it at e = 1.
  s.focus = 0.70000005f * e - 0.55f + s.camera.distance;
}

void hero_shot(FramePlan& plan, float c) {
  const float rest = 1.0f - c;
  // An ease-out cubic to 0.3 of a turn: c = 0.5 leaves rest 0.5, so a = 0.875 × 1.885 ≈ 1.649 rad.
  const float a = (1.0f - rest * rest * rest) * 6.2831855f * 0.3f;
  plan.turn = a;
  // A fresh studio: the reel's grade does not apply to the hero.
  gem::GemScene& s = plan.scene = scene();
  s.render.width = 1080;
  s.render.height = 1920;
  // The lettering frame turns with the tyre.
  const float ca = std::cos(a), sa = std::sin(a);
  // These are the spun X and Y axes put through tilt, as pose does; at a = 0, tilt({1, 0, 0}) is
  // (COS_TURN, 0, SIN_TURN), which is scene()'s card_u.
  s.card_u[0] = glm::vec4(tilt({ca, sa, 0.0f}), 0.0f);
  s.card_v[0] = glm::vec4(tilt({-sa, ca, 0.0f}), 0.0f);
  const float e = smootherstep(c);
  s.camera.distance = 7.0f - 0.6500001f * e;
  s.camera.target = {0.0f, 0.12f, 0.0f};
  s.focus = s.camera.distance;
  const float f = 0.8f * e - 0.55f;
  const float cf = std::cos(f), sf = std::sin(f);
  glm::vec3& key = s.lights[0].pos;
  // Swings the key light about world Y by f, which runs from −0.55 rad to 0.25 rad as e goes from
  // 0 to 1.
  key = {key.x * cf + key.z * sf, key.y, key.z * cf - key.x * sf};
}

}  // namespace

// Horner form; smootherstep(0.5) = (−6 + 10) × 0.125 = 0.5.
float smootherstep(float x) { return ((6.0f * x - 15.0f) * x + 10.0f) * (x * x * x); }

FramePlan frame_plan(std::uint32_t shot, float t) {
  FramePlan plan{.params = gem::Params{}, .scene = reel_studio()};
  // The clamped c drives the eases; the lathe, array and material shots also take the raw t and
  // set their own windows.
  const float c = clamp01(t);
  switch (shot) {
    case 1: lathe_shot(plan, t, c); break;
    case 3: knobs_shot(plan, c); break;
    case 4: material_shot(plan, t, c); break;
    case 5: hero_shot(plan, c); break;
    default: array_shot(plan, t, c); break;
  }
  return plan;
}

std::pair<gem::GemScene, gem::GemMesh> build_frame(std::uint32_t shot, float t) {
  FramePlan plan = frame_plan(shot, t);
  auto mesh = ops::eval(tire_ops_anim(plan.params, plan.arc, plan.reveal, plan.taper));
  KV_CHECK(mesh.has_value(), "reel shot {} op list: {}", shot, mesh.error());
  // The turn is non-zero only when the hero shot set it.
  auto packed = build_rotated(*mesh, plan.turn);
  KV_CHECK(packed.has_value(), "reel shot {} mesh: {}", shot, packed.error());
  return {std::move(plan.scene), std::move(*packed)};
}

}  // namespace tire
