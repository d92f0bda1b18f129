// The tyre's op list, its studio and the recipe meshes.
#include "tire/tire.hpp"

#include <algorithm>
#include <array>

#include "logging/logging.hpp"
#include "util/check.hpp"

namespace tire {
namespace {

// Points 0 to 21 of the cross-section: the upper sidewall from the tread shoulder down to the
// bead. Material 21 is the rubber, 22 and 4 the rim.
constexpr std::array<ops::ProfPt, 22> UPPER{{
    {1.15f, 0.66f, 21},
    {1.09f, 0.69f, 21},
    {1.01f, 0.702f, 21},
    {0.94f, 0.688f, 21},
    {0.885f, 0.66400003f, 21},
    {0.872f, 0.67800003f, 21},
    {0.858f, 0.65500003f, 21},
    {0.78f, 0.61600006f, 21},
    {0.7f, 0.58500004f, 21},
    {0.64500004f, 0.55200005f, 21},
    {0.6f, 0.4536f, 21},
    {0.582f, 0.36960003f, 22},
    {0.52f, 0.3136f, 22},
    {0.52f, 0.2464f, 4},
    {0.47f, 0.2072f, 4},
    {0.492f, 0.1708f, 4},
    {0.448f, 0.1372f, 4},
    {0.468f, 0.1036f, 4},
    {0.424f, 0.072799996f, 4},
    {0.442f, 0.0448f, 4},
    {0.4f, 0.0196f, 4},
    {0.408f, 0.0f, 4},
}};

// The tread crown, from the lower shoulder back up to the upper one.
constexpr std::array<ops::ProfPt, 5> CROWN{{
    {1.17f, -0.66f, 21},
    {1.2075f, -0.33f, 21},
    {1.2199999f, 0.0f, 21},
    {1.2075f, 0.33f, 21},
    {1.17f, 0.66f, 21},
}};

}  // namespace

std::vector<ops::ProfPt> profile() {
  std::vector<ops::ProfPt> points(UPPER.begin(), UPPER.end());
  // The lower half mirrors points 20 down to 0 across z = 0. A profile point carries the material
  // of the edge that starts there, so a mirrored point takes the material of its predecessor:
  // each mirrored edge keeps the material of the edge it mirrors.
  for (int k = 20; k >= 0; --k)
    points.push_back({UPPER[k].s, -UPPER[k].z, UPPER[k == 0 ? 0 : k - 1].mat});
  points.insert(points.end(), CROWN.begin(), CROWN.end());
  return points;
}

ops::OpList tire_ops_anim(const gem::Params& params, float arc, float reveal, float taper) {
  std::uint32_t lugs = std::max<std::uint32_t>(params.tire_lugs, 3);
  if (lugs > MAX_LUGS) {
    logging::get("korvane::tire").warn("tire: params.tire_lugs {} clamped to {}", lugs, MAX_LUGS);
    lugs = MAX_LUGS;
  }
  ops::OpList list;
  list.emplace_back(ops::Revolve{profile(), 360, arc});
  list.emplace_back(ops::Tread{
      .lugs = lugs,
      .vcs = {0.245f, 0.755f},
      .block_w = params.tire_block_w,
      .block_h = params.tire_block_h,
      .chamfer = params.tire_chamfer,
      .taper = taper,
      .reveal = reveal,
      .r_floor = 1.17f,
      .crown_f = 0.05f,
      .r_top = 1.36f,
      .crown_t = 0.04f,
      .hw = 0.66f,
      .mat = 21,
  });
  return list;
}

gem::GemMesh generate(const gem::GemScene& scene) { return generate_spun(scene, 0.0f); }

gem::GemMesh generate_spun(const gem::GemScene& scene, float angle) {
  // The lug count is capped, so the tyre's own list stays far inside the evaluator's budget and
  // its valences are small: neither step can fail.
  auto mesh = ops::eval(tire_ops_anim(scene.params, 1.0f, 1.0f, 0.3f));
  KV_CHECK(mesh.has_value(), "tyre op list: {}", mesh.error());
  auto packed = build_rotated(*mesh, angle);
  KV_CHECK(packed.has_value(), "tyre mesh: {}", packed.error());
  return std::move(*packed);
}

gem::GemScene scene() {
  gem::GemScene s{};
  s.params.seed = 1;
  s.camera.target = {0.0f, 0.0f, 0.0f};
  s.camera.distance = 6.6f;
  s.camera.pitch = 0.06f;
  s.camera.fov_y = 0.5235988f;  // 30°
  s.aperture = 0.05f;
  s.focus = 6.6f;
  s.exposure = 1.03f;
  s.floor_on = false;
  s.env_tint = {0.1f, 0.1f, 0.1f};
  s.back_lo = {0.014f, 0.014f, 0.016f};
  s.back_hi = {0.3f, 0.3f, 0.31f};
  s.bg_vertical = 1.0f;
  s.metal_f0 = {0.85f, 0.81f, 0.72f};
  s.metal_gloss = 0.52f;
  s.grade_wb = {1.0f, 1.0f, 1.0f};
  s.grade_sat = 1.0f;
  s.grade_black = 0.024f;
  s.grade_vignette = 0.34f;

  const glm::vec3 origin(0.0f);
  gem::Light& key = s.lights[0];
  key = {{-5.4f, 5.0f, 3.8f}, origin, 2.1f, 2.7f, {9.2f, 9.2f, 9.5f}};
  gem::Light& fill = s.lights[1];
  fill = {{5.6f, -0.6f, 3.4f}, origin, 2.6f, 2.6f, {0.85f, 0.9f, 1.02f}};
  gem::Light& rim = s.lights[2];
  rim.pos = {5.0f, 3.4f, -4.0f};
  rim.aim = origin;
  rim.half_h = 2.4f;
  rim.radiance = {7.0f, 7.0f, 7.6f};
  s.lights[3].aim = origin;  // stays off

  // The tyre frame at spin 0: axis (w = 1 marks the frame present), then the tyre's X and Y.
  s.card_o[0] = {-0.48502025f, 0.40776044f, 0.77361923f, 1.0f};
  s.card_u[0] = {0.8472551f, 0.0f, 0.5311862f, 0.0f};
  s.card_v[0] = {0.21659672f, 0.9130889f, -0.3454771f, 0.0f};

  s.render.width = 1200;
  s.render.height = 1200;
  s.render.samples = 1200;
  return s;
}

}  // namespace tire
