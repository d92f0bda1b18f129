/*
 * Generates the jelly as one indexed triangle mesh. body() sweeps a Catmull-Rom curve through the
 * nine profile points into rings, cuts flutes with a cosine on the radius, and closes the base
 * with a fan. garnish() appends the cherry and stem into the same Builder, offsetting its indices
 * by the vertex count at its start. strip() joins consecutive rings into quads. stages_at() turns
 * reel progress into stage weights, and build_frame() pairs them with the animated studio from
 * scene().
 */
#include "jelly/jelly.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gem/vecmath.hpp"

namespace jelly {
namespace {

constexpr float TAU = 6.2831855f;
constexpr float PI = 3.1415927f;

// Body profile: radius fraction, height fraction, flute weight.
constexpr std::array<glm::vec3, 9> PROFILE{{
    {0.96f, 0.0f, 0.0f},
    {1.0f, 0.06f, 0.6f},
    {0.98f, 0.25f, 1.0f},
    {0.94f, 0.48f, 1.0f},
    {0.86f, 0.65f, 0.8f},
    {0.74f, 0.8f, 0.3f},
    {0.58f, 0.91f, 0.0f},
    {0.34f, 0.975f, 0.0f},
    {0.0f, 1.0f, 0.0f},
}};
constexpr std::uint32_t SAMPLES = 44;      // profile samples = body rings
// The sweep includes both ends, so at revolve 1 vertex 288 repeats vertex 0's direction (−π/2 and
// 3π/2); strip() never wraps, and this seam column is what closes the body.
constexpr std::uint32_t RING = 289;        // vertices per body ring
constexpr std::uint32_t CHERRY_RINGS = 29;
constexpr std::uint32_t CHERRY_RING = 49;
constexpr std::uint32_t STEM_RINGS = 11;
constexpr std::uint32_t STEM_RING = 11;

// Clamp with NaN going to the lower bound (max first, then min).
float clamp(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }
float smoothstep01(float x) {
  const float c = clamp(x, 0.0f, 1.0f);
  return c * c * (3.0f - 2.0f * c);
}
float smootherstep01(float x) {
  const float c = clamp(x, 0.0f, 1.0f);
  return c * c * c * (c * (c * 6.0f - 15.0f) + 10.0f);
}

// Uniform Catmull-Rom through p1 (u = 0) and p2 (u = 1).
glm::vec3 catmull_rom(glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, glm::vec3 p3, float u) {
  const float u2 = u * u, u3 = u2 * u;
  return 0.5f * (2.0f * p1 + (p2 - p0) * u + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * u2 +
                 (3.0f * p1 - 3.0f * p2 + p3 - p0) * u3);
}

// Quad strips between rings of `ring` vertices starting at `first`: `rings` - 1 bands.
void strip(std::vector<glm::uvec4>& tris, std::uint32_t first, std::uint32_t rings, std::uint32_t ring,
           std::uint32_t mat) {
  // Quad j of band i joins ring i to ring i + 1 as two triangles; a ring's last vertex is not
  // joined back to its first, and fewer than two rings give no triangles.
  for (std::uint32_t i = 0; i + 1 < rings; ++i) {
    const std::uint32_t b = first + i * ring;
    for (std::uint32_t j = 0; j + 1 < ring; ++j) {
      tris.emplace_back(b + j, b + j + ring, b + j + 1, mat);
      tris.emplace_back(b + j + 1, b + j + ring, b + j + ring + 1, mat);
    }
  }
}

struct Builder {
  std::vector<glm::vec3> pos;
  std::vector<glm::uvec4> tris;
};

void body(Builder& out, const gem::Params& p, const Stages& st) {
  const float h = p.height;
  const float R = 0.46f * h, H = 0.72f * h;
  const float n = float(p.cuts >= 4 ? p.cuts : 3u);
  const float depth = clamp(p.cut_min, 0.0f, 0.3f) * st.flute;
  const float f = clamp(st.revolve, 0.02f, 1.0f);
  for (std::uint32_t i = 0; i < SAMPLES; ++i) {
    // Spreads 44 samples over 8 profile segments: i = 22 gives s ≈ 4.09, k = 4, u ≈ 0.09; the last
    // sample gives s = 8, where k is held at 7 so u = 1 lands exactly on PROFILE[8].
    const float s = float(i) / float(SAMPLES - 1) * 8.0f;
    const int k = std::min(int(std::floor(s)), 7);
    const float u = s - float(k);
    glm::vec3 q = catmull_rom(PROFILE[std::max(k - 1, 0)], PROFILE[k], PROFILE[k + 1], PROFILE[std::min(k + 2, 8)], u);
    q.z = clamp(q.z, 0.0f, 1.0f);
    const float L = smoothstep01(q.y);
    const float K = 1.0f - st.squish * L;
    const float Y = q.y * H * K;
    // Squash grows with height (the base, L = 0, never moves), and dividing the radius by √K keeps
    // area times height about constant: squish 0.26 at the top gives K = 0.74 and a radius 1.16
    // times wider; the 0.05 floor keeps a large squish finite.
    const float rho = q.x * R / std::sqrt(std::fmax(K, 0.05f));
    const float e = L * st.lean * R;
    const float delta = q.z * depth;
    for (std::uint32_t j = 0; j < RING; ++j) {
      const float theta = (float(j) / float(RING - 1) - 0.5f) * TAU * f + PI * 0.5f;
      // The cosine term runs 0..1, so the radius dips by up to `delta` of itself n times per full
      // turn: cut_min 0.09 at full flute and weight 1 gives r between 0.91·rho and rho.
      const float r = (1.0f - (0.5f * std::cos(n * theta) + 0.5f) * delta) * rho;
      out.pos.emplace_back(r * std::cos(theta) + e, Y, r * std::sin(theta));
    }
  }
  strip(out.tris, 0, SAMPLES, RING, BODY_MATERIAL);
  // The bottom ring lies at y = 0 with no lean, so a fan of 288 triangles from one vertex at the
  // origin closes the base.
  const auto centre = std::uint32_t(out.pos.size());
  out.pos.emplace_back(0.0f, 0.0f, 0.0f);
  for (std::uint32_t j = 0; j + 1 < RING; ++j) out.tris.emplace_back(centre, j, j + 1, BODY_MATERIAL);
}

void garnish(Builder& out, const gem::Params& p, const Stages& st) {
  const float R = 0.46f * p.height, H = 0.72f * p.height;
  const float m = 0.2f * R * st.garnish;
  // The centre follows the body's top: lean·R is the ring shift at L = 1, H·(1 − squish) the
  // squashed top height, 0.72m sinks the cherry, and spin lifts it 2.2R per unit.
  const glm::vec3 c{st.lean * R, p.spin * R * 2.2f + 0.72f * m + H * (1.0f - st.squish), 0.0f};
  // Cherry: a sphere whose top is slightly flattened, resting sunk by 0.28 m on the top.
  const auto cherry = std::uint32_t(out.pos.size());
  for (std::uint32_t k = 0; k < CHERRY_RINGS; ++k) {
    const float phi = float(k) / float(CHERRY_RINGS - 1) * PI - PI * 0.5f;
    const float sp = std::sin(phi), cp = std::cos(phi);
    const float up = std::fmax(sp, 0.0f);
    // Only the upper half flattens, by up to 14 % at the pole, so the top sits at c.y + 0.86m,
    // where the stem starts.
    const float y = c.y + sp * m * (1.0f - 0.14f * up * up * up);
    for (std::uint32_t l = 0; l < CHERRY_RING; ++l) {
      const float a = float(l) / float(CHERRY_RING - 1) * TAU;
      out.pos.emplace_back(c.x + std::cos(a) * cp * m, y, std::sin(a) * cp * m);
    }
  }
  strip(out.tris, cherry, CHERRY_RINGS, CHERRY_RING, CHERRY_MATERIAL);
  // Stem: a tapering tube from the cherry's flattened top, bending towards +x and −z.
  const float base_y = c.y + 0.86f * m, length = 2.1f * m;
  const auto stem = std::uint32_t(out.pos.size());
  for (std::uint32_t k = 0; k < STEM_RINGS; ++k) {
    const float t = float(k) / float(STEM_RINGS - 1);
    const glm::vec3 d = gem::detail::normalize_or_zero({0.22f * t * t, 1.0f, -0.1f * t * t});
    const glm::vec3 rc{c.x + d.x * length * t, base_y + d.y * length * t, d.z * length * t};
    const float radius = (0.1f - 0.05f * t) * m;
    for (std::uint32_t l = 0; l < STEM_RING; ++l) {
      const float a = float(l) / float(STEM_RING - 1) * TAU;
      out.pos.emplace_back(rc.x + std::cos(a) * radius, rc.y, rc.z + std::sin(a) * radius);
    }
  }
  strip(out.tris, stem, STEM_RINGS, STEM_RING, STEM_MATERIAL);
}

}  // namespace

gem::GemMesh generate_build(const gem::GemScene& scene, const Stages& stages) {
  const gem::Params& p = scene.params;
  Builder b;
  // Exact totals with the garnish: 44·289 + 1 + 29·49 + 11·11 vertices and 43·288·2 + 288 +
  // 28·48·2 + 10·10·2 triangles.
  b.pos.reserve(14259);
  b.tris.reserve(27944);
  body(b, p, stages);
  if (p.trigons != 0 && stages.garnish > 0.01f) garnish(b, p, stages);

  return gem::mesh_with_vertex_normals(std::move(b.pos), std::move(b.tris));
}

gem::GemScene scene() {
  gem::GemScene s{};
  s.params.scale.y = 0.72f;
  s.params.scale.z = 1.0f;
  s.params.pnorm = 3.0f;
  s.params.trigons = 1;
  s.params.cuts = 12;
  s.params.cut_min = 0.09f;
  s.params.striation = 0.0f;
  s.params.wave = 0.04f;
  s.params.height = 2.4f;
  for (int i = 0; i < 3; ++i) s.lights[i].radiance = glm::vec3(0.0f);
  s.render.height = 900;
  s.render.samples = 2000;
  s.gem_absorb = {0.02f, 0.85f, 0.62f};
  s.camera.target.y = 0.95f;
  s.camera.distance = 9.2f;
  s.camera.pitch = 0.13f;
  s.aperture = 0.03f;
  s.focus = 9.2f;
  s.exposure = 1.45f;
  s.env_tint = glm::vec3(0.0f);
  s.grade_sat = 1.1f;
  s.grade_vignette = 0.12f;
  s.grade_glow = 0.05f;
  s.set.on = true;
  s.set.sun_dir = {0.3f, 0.8f, -0.28f};
  s.set.sun_color = {1.15f, 1.13f, 1.12f};
  s.set.sun_softness = 0.26f;
  s.set.sun_ambient = 0.26f;
  s.set.floor_tint = {0.36f, 0.6f, 0.8f};
  s.set.tooth_scale = 3.0f;
  s.set.sky_mix = 0.0f;
  s.set.gobo_depth = 0.0f;
  s.floor_on = false;
  return s;
}

Stages stages_at(float t) {
  Stages st;
  // Revolve starts from a 0.06 sliver and fills between t 0.04 and 0.36 (t 0.2 gives 0.06 +
  // 0.94·0.5 = 0.53); flutes follow from 0.34 to 0.56 and the cherry grows from 0.52 to 0.60.
  st.revolve = 0.06f + 0.94f * smootherstep01((t - 0.04f) / 0.32f);
  st.flute = smootherstep01((t - 0.34f) / 0.22f);
  st.garnish = smootherstep01((t - 0.52f) / 0.08f);
  // Two damped modes (8.6π and 18.2π per unit of u) once the cherry has landed.
  const float u = 3.0f * std::fmax(t - 0.68f, 0.0f);
  st.squish = 0.26f * std::exp(-3.1f * u) * std::sin(27.0176983f * u) +
              0.07f * std::exp(-6.2f * u) * std::sin(57.1769905f * u);
  st.lean = 0.0f;
  return st;
}

std::pair<gem::GemScene, gem::GemMesh> build_frame(float t) {
  gem::GemScene s = scene();
  s.params.wave = 0.0f;
  const float ease = smootherstep01(t);
  s.camera.distance = 10.4f - 1.2f * ease;
  s.focus = s.camera.distance;
  s.camera.yaw = 1.5708f - 0.22f * (1.0f - ease);
  s.gem_absorb = glm::vec3(0.02f, 0.85f, 0.62f) * smootherstep01((t - 0.3f) / 0.32f);
  // The cherry hangs 0.9·2.2R = 1.98R above its seat until t 0.56 and lands at t 0.68, the moment
  // stages_at starts the squish from rest.
  s.params.spin = 0.9f * (1.0f - smootherstep01((t - 0.56f) / 0.12f));
  gem::GemMesh mesh = generate_build(s, stages_at(t));
  return {s, std::move(mesh)};
}

}  // namespace jelly
