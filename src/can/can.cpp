#include "can/can.hpp"

#include <array>
#include <cmath>

#include "gem/vecmath.hpp"

namespace can {
namespace {

// Profile from the centre of the domed bottom, out over the standing ring, up the wall and over
// the rim into the centre of the recessed lid: (radius, height), radius 0.68 at the wall.
constexpr std::array<glm::vec2, RINGS> PROFILE{{
    {0.0f, 0.06f},
    {0.374f, 0.02f},
    {0.5576f, 0.0f},
    {0.6528f, 0.05f},
    {0.68f, 0.16f},
    {0.68f, 1.94f},
    {0.5984f, 2.2f},
    {0.5712f, 2.3f},
    {0.5848f, 2.34f},
    {0.544f, 2.36f},
    {0.5032f, 2.315f},
    {0.0f, 2.285f},
}};

constexpr float TAU = 6.2831855f;
// Below this tilt the can stands as turned (its lowest point already lies at y = 0).
constexpr float TILT_MIN = 0.0001f;

}  // namespace

namespace detail {

Lathe lathe(const gem::Params& params) {
  Lathe out;
  out.positions.reserve(std::size_t(RINGS) * COLUMNS);
  for (const glm::vec2& p : PROFILE) {
    for (std::uint32_t c = 0; c < COLUMNS; ++c) {
      const float phi = float(c) * 0.00390625f * TAU;
      out.positions.emplace_back(p.x * std::cos(phi), p.y, p.x * std::sin(phi));
    }
  }
  // A non-finite spin would turn every vertex into NaN; the can then stands untilted.
  const float a = params.spin;
  if (std::isfinite(a) && std::fabs(a) > TILT_MIN) {
    const float ca = std::cos(a), sa = std::sin(a);
    float lowest = 3.4028235e38f;
    for (glm::vec3& v : out.positions) {
      const float x = v.x * ca - v.y * sa;
      const float y = v.x * sa + v.y * ca;
      v.x = x;
      v.y = y;
      lowest = std::fmin(lowest, y);
    }
    for (glm::vec3& v : out.positions) v.y -= lowest;
  }
  out.tris.reserve(std::size_t(RINGS - 1) * (COLUMNS - 1) * 2);
  for (std::uint32_t b = 0; b + 1 < RINGS; ++b) {
    for (std::uint32_t c = 0; c + 1 < COLUMNS; ++c) {
      const std::uint32_t v = b * COLUMNS + c;
      out.tris.emplace_back(v, v + 1, v + COLUMNS, MATERIAL);
      out.tris.emplace_back(v + 1, v + COLUMNS + 1, v + COLUMNS, MATERIAL);
    }
  }
  return out;
}

}  // namespace detail

gem::GemMesh generate(const gem::Params& params) {
  detail::Lathe lathe = detail::lathe(params);
  // Area-weighted vertex normals; with this winding they point into the can (the tracer turns
  // them towards the incoming ray for the can material).
  return gem::mesh_with_vertex_normals(std::move(lathe.positions), std::move(lathe.tris));
}

void paper_studio(gem::GemScene& s) {
  s.floor_y = 0.0f;
  s.floor_gloss = 900.0f;
  s.floor_albedo = 0.02f;
  s.set.on = true;
  s.set.sun_dir = {0.62f, 0.52f, -0.42f};
  s.set.sun_color = {1.4f, 1.37f, 1.12f};
  s.set.sun_softness = 0.04f;
  s.set.sun_ambient = 0.32f;
  s.set.floor_tint = {0.5f, 0.7f, 0.03f};
  s.set.tooth = 0.06f;
  s.set.tooth_scale = 2.2f;
  s.set.gobo_depth = 0.0f;
  s.lights[0].pos = {-4.2f, 2.6f, 2.8f};
  s.lights[0].half_w = 0.55f;
  s.lights[0].half_h = 2.6f;
  s.lights[0].radiance = {9.0f, 9.0f, 9.4f};
  s.lights[1].radiance = {6.5f, 6.5f, 6.8f};
  s.lights[2].pos = {4.6f, 1.0f, -3.4f};
  s.lights[2].half_w = 0.5f;
  s.lights[2].half_h = 2.2f;
  s.lights[2].radiance = {6.0f, 5.2f, 4.0f};
}

gem::GemScene scene_at(float t) {
  gem::GemScene s{};
  paper_studio(s);
  s.floor_on = true;
  s.camera.target = {0.0f, 1.05f, 0.0f};
  s.camera.distance = 9.5f;
  s.focus = 9.5f;
  s.camera.pitch = 0.09f;
  s.aperture = 0.035f;
  s.render.width = 1200;
  s.render.height = 900;
  s.render.samples = 2000;
  // One orbit per loop, not wrapped: t = 1 ends a full turn past the start.
  s.camera.yaw = t * TAU + 1.5708f;
  return s;
}

}  // namespace can
