// The carabiner: frame, gate parts and ropes from the curve tools, packed for the tracer; and its
// studio.
#include "sweep/sweep.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gem/vecmath.hpp"
#include "logging/logging.hpp"
#include "util/num.hpp"

namespace sweep {
namespace {

using gem::detail::dot3;
using gem::detail::normalize_or_zero;

// Single-precision π and 2π. sleeve_radius uses PI for its belly and TAU to turn the angle
// fraction u into radians for the knurl.
constexpr float PI = 3.1415927f;
constexpr float TAU = 6.2831855f;

// The spine's control polygon, from the hinge end along the back to the nose.
constexpr std::array<glm::vec3, 11> SPINE_POINTS{{
    {0.55f, -1.05f, 0.0f},
    {0.42f, -1.42f, 0.0f},
    {0.0f, -1.56f, 0.0f},
    {-0.46f, -1.38f, 0.0f},
    {-0.9f, -0.7f, 0.0f},
    {-1.12f, 0.4f, 0.0f},
    {-0.98f, 1.05f, 0.0f},
    {-0.5f, 1.52f, 0.0f},
    {0.12f, 1.64f, 0.0f},
    {0.62f, 1.44f, 0.0f},
    {0.72f, 1.02f, 0.0f},
}};
// With 11 control points, catmull gives 52 · 10 + 1 = 521 spine points, so frame_at's highest
// segment index is 519.
constexpr std::uint32_t SPINE_SAMPLES = 52;

// Rebuilt on every call rather than cached. The same control points always give the same points,
// so frame_at and the frame tube agree.
std::vector<glm::vec3> spine() {
  return catmull(std::vector<glm::vec3>(SPINE_POINTS.begin(), SPINE_POINTS.end()), SPINE_SAMPLES);
}

// std::fmax returns the other argument when one is NaN, so a NaN input comes out as 0.
float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

// e1 may lie below e0: a falling edge.
float smoothstep(float e0, float e1, float x) {
  // Falling edge worked through: smoothstep(1, 0.89, 0.95) gives c = (0.95 − 1) / (0.89 − 1) ≈
  // 0.45. The result is 1 at or below 0.89 and 0 at or above 1.
  const float c = clamp01((x - e0) / (e1 - e0));
  return c * c * (3.0f - 2.0f * c);
}

// The gate line from the first to the last control point.
struct GateLine {
  glm::vec3 origin;
  glm::vec3 dir;
  float length;
  // s is a distance along the gate because dir has unit length. A negative s reaches behind the
  // first control point, as the hinge end does at −0.1.
  [[nodiscard]] glm::vec3 at(float s) const { return origin + dir * s; }
};

GateLine gate_line() {
  const glm::vec3 p0 = SPINE_POINTS.front();
  const glm::vec3 d = SPINE_POINTS.back() - p0;
  // From (0.55, −1.05) to (0.72, 1.02) the length is √(0.17² + 2.07²) ≈ 2.077. The end points
  // differ, so the division below is defined.
  const float len = std::sqrt(dot3(d, d));
  return {p0, d / len, len};
}

// The locking sleeve: a collar with soft shoulders, a slight belly and a knurled band.
float sleeve_radius(float w, float u) {
  // The base radius matches the 0.15 rods, so the sleeve's ends meet them flush.
  constexpr float c = 0.15f;
  // a is the fraction along the 0.6-long sleeve.
  const float a = clamp01(w / 0.6f);
  // Shoulders: ends rises over the first 11 % and falls over the last 11 %, lifting the collar
  // from 0.15 to 0.196.
  const float ends = smoothstep(0.0f, 0.11f, a) * smoothstep(1.0f, 0.89f, a);
  // The knurl is full only for a between 0.21 and 0.79 and fades out over 0.06 on each side of
  // that range.
  const float band = smoothstep(0.15f, 0.21f, a) * smoothstep(0.85f, 0.79f, a);
  // Two low-frequency noise fields wobble the knurl lines around and along the sleeve, so the
  // ridges are not perfectly straight.
  const float g1 = vnoise2(8.0f * u, 6.0f * a);
  const float g2 = vnoise2(3.7f + 8.0f * u, 6.0f * a + 1.3f);
  const float l = (u + 0.01f * g1) * 20.0f * TAU;
  const float m = (a + 0.008f * g2) * 42.0f;
  // sin(l + m) · sin(l − m) crosses 20 ridges per turn with 42 units along the axis into a diamond
  // pattern. Negative lobes are dropped, and the power 0.7 widens the raised ones.
  const float knurl = std::pow(std::max(std::sin(l + m) * std::sin(l - m), 0.0f), 0.7f);
  // Because vnoise2 lies in [−1, 1], m1 varies the knurl depth between 0.1 and 1, and m2 between
  // 0.7 and 1 at a finer scale.
  const float m1 = 0.55f + 0.45f * vnoise2(10.0f * u, 8.0f * a);
  const float m2 = 0.85f + 0.15f * vnoise2(47.0f * u, 39.0f * a);
  // At mid-sleeve (a = 0.5) this is 0.15 + 0.046 + 0.01, plus up to 0.012 of knurl, so at most
  // 0.218.
  return c + ends * (0.196f - c) + 0.01f * std::sin(PI * a) + band * 0.012f * knurl * m1 * m2;
}

Mesh rope(const std::vector<glm::vec3>& points) {
  // A round rope of constant radius 0.1: 26 samples per control segment, 44 vertices per ring,
  // aspect 1 and no pinch, with texture v advancing 2.6 per unit of length.
  return sweep_tube(catmull(points, 26), [](float) { return 0.1f; }, 44, 1.0f, 0.0f, 2.6f, MAT_ROPE);
}

}  // namespace

SpinePoint frame_at(float t) {
  const std::vector<glm::vec3> s = spine();
  // Segments run 0 .. size − 2 so that s[i + 1] exists. For example, t = 0.8 gives ⌊0.8 · 519⌋ =
  // 415.
  const auto last = static_cast<std::uint32_t>(s.size() - 2);
  // Past t = 1 the index would run off the spine: it stops at the last segment.
  const std::uint32_t i = std::min(util::trunc_sat_u32(t * static_cast<float>(last)), last);
  // The tangent is the direction of the chord to the next point, not the spline's derivative.
  return {s[i], normalize_or_zero(s[i + 1] - s[i])};
}

namespace detail {

std::vector<Part> carabiner_parts(std::uint32_t seed) {
  std::vector<Part> parts;
  // Nine parts: the frame, six gate pieces and two ropes.
  parts.reserve(9);

  const auto frame_radius = [](float t) {
    // The frame radius tapers from 0.225 down to 0.0675 at each end, over the first and last 5 %
    // of the spine.
    return 0.225f * (0.3f + 0.7f * smoothstep(0.0f, 0.05f, t) * smoothstep(1.0f, 0.95f, t));
  };
  // 150 vertices per ring. Aspect 0.74 flattens the section and pinch 0.38 presses its flanks in.
  parts.push_back({"frame", sweep_tube(spine(), frame_radius, 150, 0.74f, 0.38f, 1.0f, MAT_FRAME)});

  const GateLine g = gate_line();
  const auto rod = [](float, float) { return 0.15f; };
  // The hinge end starts 0.1 behind the gate's origin and runs to 0.3. Its radius is 0.156, except
  // over the first 20 %, where it narrows to 0.0156 at w = 0.
  parts.push_back({"hinge end", lathe(g.at(-0.1f), g.dir, 26, 120,
                                      [](float w, float) {
                                        const float a = clamp01(w / 0.4f);
                                        return 0.15f * 1.04f * (1.0f - 0.9f * smoothstep(0.2f, 0.0f, a));
                                      },
                                      0.4f, MAT_GATE)});
  // The rivet turns about Z through the gate point at 0.18, raised 0.078 in z. It is a dome 0.06
  // tall whose radius falls from 0.055 to 0.0275.
  parts.push_back({"rivet", lathe(g.at(0.18f) + glm::vec3(0.0f, 0.0f, 0.078f), {0.0f, 0.0f, 1.0f}, 14, 64,
                                  [](float w, float) {
                                    const float b = clamp01(w / 0.06f);
                                    return 0.055f * (1.0f - 0.5f * (b * b));
                                  },
                                  0.06f, MAT_RIVET)});
  // The gate pieces overlap so no gap shows: lower rod 0.3 to 0.97, sleeve 0.92 to 1.52, upper rod
  // 1.47 to length − 0.17, and nose from length − 0.2 to the gate's end.
  parts.push_back({"lower rod", lathe(g.at(0.3f), g.dir, 8, 120, rod, 0.67f, MAT_GATE)});
  parts.push_back({"sleeve", lathe(g.at(0.92f), g.dir, 130, 190, sleeve_radius, 0.6f, MAT_GATE)});
  parts.push_back({"upper rod", lathe(g.at(1.47f), g.dir, 8, 120, rod, g.length - 1.64f, MAT_GATE)});
  parts.push_back({"nose", lathe(g.at(g.length - 0.2f), g.dir, 24, 120,
                                 [](float w, float) {
                                   // The nose keeps radius 0.15 until 45 % of its length, then
                                   // closes to 0.015 at its tip.
                                   const float a = clamp01(w / 0.2f);
                                   return 0.15f * (1.0f - 0.9f * smoothstep(0.45f, 1.0f, a) * (0.55f + 0.45f * a));
                                 },
                                 0.2f, MAT_GATE)});

  // seed % 7 gives 0 to 6, so jitter is one of seven phase shifts of up to 0.078 radians. It
  // advances the top helix's phase and reduces the bottom one's.
  const float jitter = static_cast<float>(seed % 7) * 0.013f;
  {
    // Top rope at 80 % along the spine: two lead-in points above the bar, then 0.78 turns of helix
    // (⌊0.78 · 14⌋ + 1 = 11 points) set 0.04 back along the tangent, then two lead-out points on
    // the other side.
    const SpinePoint f = frame_at(0.8f);
    std::vector<glm::vec3> pts{f.p + glm::vec3(-0.22f, 2.9f, 0.36f), f.p + glm::vec3(-0.14f, 1.0f, 0.22f)};
    for (const glm::vec3& h : helix(f.p - 0.04f * f.t, f.t, 0.78f, 0.18f, 2.0f + jitter)) pts.push_back(h);
    pts.push_back(f.p + glm::vec3(0.24f, 1.0f, -0.22f));
    pts.push_back(f.p + glm::vec3(0.34f, 2.9f, -0.36f));
    parts.push_back({"top rope", rope(pts)});
  }
  {
    // Bottom rope at 16 % along the spine: one lead-in point below, then 1.7 turns of helix (24
    // points) starting 0.2 back along the tangent, then two lead-out points going down.
    const SpinePoint f = frame_at(0.16f);
    std::vector<glm::vec3> pts{f.p + glm::vec3(-0.18f, -1.0f, 0.3f)};
    for (const glm::vec3& h : helix(f.p - 0.2f * f.t, f.t, 1.7f, 0.22f, 0.6f - jitter)) pts.push_back(h);
    pts.push_back(f.p + glm::vec3(0.08f, -1.1f, -0.26f));
    pts.push_back(f.p + glm::vec3(0.0f, -3.0f, -0.3f));
    parts.push_back({"bottom rope", rope(pts)});
  }
  return parts;
}

gem::GemMesh to_gem_mesh(Mesh mesh) {
  gem::GemMesh out;
  gem::detail::Box box;
  const std::size_t n = mesh.positions.size();
  out.verts.reserve(n);
  out.norms.reserve(n);
  // Each vertex's u rides in the fourth lane of its position row and v in the fourth lane of its
  // normal row, while the box grows to cover every position.
  for (std::size_t i = 0; i < n; ++i) {
    box.add(mesh.positions[i]);
    out.verts.emplace_back(mesh.positions[i], mesh.uvs[i].x);
    out.norms.emplace_back(mesh.normals[i], mesh.uvs[i].y);
  }
  out.bmin = box.lo;
  out.bmax = box.hi;
  // The BVH must be built before tris is moved out of the mesh. Swapping these two lines would
  // hand build_bvh a moved-from list.
  out.nodes = gem::build_bvh(mesh.positions, mesh.tris);
  out.tris = std::move(mesh.tris);
  return out;
}

}  // namespace detail

gem::GemMesh generate(std::uint32_t seed) {
  Mesh all;
  // Merging in part order offsets each part's indices by the vertices already merged.
  for (detail::Part& part : detail::carabiner_parts(seed)) all.merge(std::move(part.mesh));
  gem::GemMesh mesh = detail::to_gem_mesh(std::move(all));
  logging::get("korvane::sweep").info("carabiner: {} verts, {} tris", mesh.verts.size(), mesh.tris.size());
  return mesh;
}

gem::GemScene scene() {
  gem::GemScene s{};
  s.params.seed = 7;
  s.camera.target = {-0.08f, 0.02f, 0.0f};
  s.camera.distance = 13.6f;
  s.camera.yaw = 1.5708f;
  s.camera.pitch = -0.03f;
  s.camera.fov_y = 0.43633232f;  // 25°
  // Focus equals the camera distance, so with aperture 0.09 the sharp plane sits at the camera
  // target.
  s.aperture = 0.09f;
  s.focus = 13.6f;
  s.floor_on = false;
  s.exposure = 1.35f;
  s.env_tint = {0.05f, 0.05f, 0.05f};
  s.back_lo = {0.01f, 0.028f, 0.085f};
  s.back_hi = {0.15f, 0.3f, 0.58f};
  s.bg_vertical = 1.0f;
  s.metal_f0 = {0.03f, 0.33f, 0.92f};
  s.metal_gloss = 220.0f;
  s.lights[0] = {{-4.2f, 4.4f, 4.2f}, {0.0f, 0.2f, 0.0f}, 2.8f, 3.6f, {6.4f, 6.6f, 7.0f}};
  s.lights[1] = {{5.2f, 0.4f, 3.2f}, {0.2f, 0.0f, 0.0f}, 1.4f, 3.6f, {1.1f, 1.15f, 1.3f}};
  s.lights[2] = {{3.6f, 2.4f, -3.0f}, {0.0f, 0.4f, 0.0f}, 1.6f, 2.6f, {2.6f, 2.7f, 3.0f}};
  s.lights[3] = {{0.0f, 9.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 0.1f, 0.1f, {0.0f, 0.0f, 0.0f}};  // off
  s.grade_wb = {0.985f, 1.0f, 1.035f};
  s.grade_sat = 1.05f;
  s.grade_black = 0.012f;
  s.grade_vignette = 0.2f;
  s.grade_grain = 5.5f;
  s.grade_glare = 0.18f;
  s.grade_ca = 2.5f;
  s.grade_glow = 0.08f;
  s.grade_denoise = 0.7f;
  // 900 × 1200 gives the portrait frame.
  s.render.width = 900;
  s.render.height = 1200;
  s.render.samples = 1024;
  s.render.bloom = 0.05f;
  return s;
}

}  // namespace sweep
