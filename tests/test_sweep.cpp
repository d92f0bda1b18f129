// Curve tools (resampler, tube, lathe, helix, noise, merge), the carabiner mesh, studio and spine
// print, the registry rows, the still inputs of scene files and the carabiner on the GPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "scene/scene.hpp"
#include "support/same_bytes.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "sweep/sweep.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using testing::HasSubstr;

using testsupport::same_bytes;
using testsupport::same_mesh;

// Per-component check. With a tolerance of 0 it demands exact equality.
void expect_near3(glm::vec3 got, glm::vec3 want, float tol) {
  EXPECT_NEAR(got.x, want.x, tol);
  EXPECT_NEAR(got.y, want.y, tol);
  EXPECT_NEAR(got.z, want.z, tol);
}

// The (t x t) cross product convention of the tools: geometric normal of a triangle.
glm::vec3 face_normal(const sweep::Mesh& m, const glm::uvec4& t) {
  // Not normalised. Only its direction and sign (the winding) are used in the tests.
  return glm::cross(m.positions[t.y] - m.positions[t.x], m.positions[t.z] - m.positions[t.x]);
}

// ---------------------------------------------------------------------------------------------
// Resampler

TEST(Catmull, TwoPointsGiveTheSegmentAndElevenGiveTheSpineCount) {
  const glm::vec3 a(1.0f, -2.0f, 0.5f), b(3.0f, 4.0f, -1.5f);
  // Two points with 7 steps per segment give (2 − 1)·7 + 1 = 8 points. Eleven points with 52 steps
  // give 10·52 + 1 = 521.
  const auto pts = sweep::catmull({a, b}, 7);
  ASSERT_EQ(pts.size(), 8u);
  EXPECT_EQ(pts.front(), a);
  EXPECT_EQ(pts.back(), b);
  for (const glm::vec3& p : pts) {
    // On the segment: p − a is parallel to b − a and within it.
    const glm::vec3 d = b - a;
    // s is the projection of p onto the segment, as a fraction of its length. It must lie in [0,
    // 1] within rounding.
    const float s = glm::dot(p - a, d) / glm::dot(d, d);
    EXPECT_GE(s, -1e-6f);
    EXPECT_LE(s, 1.0f + 1e-6f);
    expect_near3(p, a + d * s, 1e-5f);
  }
  EXPECT_EQ(sweep::catmull(std::vector<glm::vec3>(11, glm::vec3(0.0f)), 52).size(), 521u);
}

TEST(Catmull, NoPointsGiveNothingAndOnePointItself) {
  // Empty input gives empty output. A single point comes back alone, unchanged.
  EXPECT_TRUE(sweep::catmull({}, 52).empty());
  const auto one = sweep::catmull({glm::vec3(1.0f, 2.0f, 3.0f)}, 52);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], glm::vec3(1.0f, 2.0f, 3.0f));
}

// ---------------------------------------------------------------------------------------------
// Tube

std::vector<glm::vec3> line(glm::vec3 from, glm::vec3 step, int n) {
  std::vector<glm::vec3> pts;
  // n points starting at from, spaced by step.
  for (int i = 0; i < n; ++i) pts.push_back(from + step * static_cast<float>(i));
  return pts;
}

TEST(Tube, StartFrameFallsBackForAxisAlignedTubes) {
  const auto r = [](float) { return 0.5f; };
  // Along z the primary cross product vanishes: N = (0, 0, 1) x (0, 1, 0) = (−1, 0, 0).
  const sweep::Mesh z = sweep::sweep_tube(line({0, 0, 0}, {0, 0, 1}, 3), r, 8, 1.0f, 0.0f, 1.0f, 5);
  // The first ring point lies at radius 0.5 along the fallback normal.
  expect_near3(z.positions[0], {-0.5f, 0.0f, 0.0f}, 1e-6f);
  // Along x: N = (1, 0, 0) x (0, 0, 1) = (0, −1, 0).
  const sweep::Mesh x = sweep::sweep_tube(line({0, 0, 0}, {1, 0, 0}, 3), r, 8, 1.0f, 0.0f, 1.0f, 5);
  expect_near3(x.positions[0], {0.0f, -0.5f, 0.0f}, 1e-6f);
}

TEST(Tube, CircleSectionLayoutSizesAndCaps) {
  constexpr int n = 5;
  constexpr std::uint32_t s = 12;
  const float r = 0.3f;
  const glm::vec3 step(0.4f, 0.0f, 0.0f);
  const auto pts = line({1, 2, 3}, step, n);
  int calls = 0;
  // Arguments: 12 segments, aspect 1, pinch 0, a texture scale of 2 along the tube and material
  // 16.
  const sweep::Mesh m = sweep::sweep_tube(
      pts, [&](float) { ++calls; return r; }, s, 1.0f, 0.0f, 2.0f, 16);
  // The radius callback runs n + 2 = 7 times for 5 points.
  EXPECT_EQ(calls, n + 2);
  // 5 rings of 12 points plus 2 cap centres = 62. There are 2·12·4 side triangles plus 2·12 cap
  // triangles = 120.
  ASSERT_EQ(m.positions.size(), n * s + 2);
  EXPECT_EQ(m.normals.size(), m.positions.size());
  EXPECT_EQ(m.uvs.size(), m.positions.size());
  EXPECT_EQ(m.tris.size(), 2 * s * (n - 1) + 2 * s);
  for (int i = 0; i < n; ++i)
    for (std::uint32_t j = 0; j < s; ++j) {
      const std::size_t v = i * s + j;
      // Ring i at point i, on a circle of radius r; straight tube, so the frame never turns.
      const glm::vec3 off = m.positions[v] - pts[i];
      EXPECT_NEAR(off.x, 0.0f, 1e-5f);
      EXPECT_NEAR(glm::length(off), r, 1e-5f);
      expect_near3(off, m.positions[j] - pts[0], 1e-5f);
      EXPECT_GT(glm::dot(m.normals[v], off), 0.99f * r) << "normal points away from the centre line";
      // u runs around the ring as j/12. v is the distance along the curve (0.4 per step) times the
      // scale of 2.
      EXPECT_NEAR(m.uvs[v].x, static_cast<float>(j) / s, 1e-6f);
      EXPECT_NEAR(m.uvs[v].y, 2.0f * 0.4f * i, 1e-5f);
    }
  // Cap centres last, start then end, 0.92 r beyond the end points.
  expect_near3(m.positions[n * s], pts.front() - glm::vec3(0.92f * r, 0, 0), 1e-6f);
  expect_near3(m.positions[n * s + 1], pts.back() + glm::vec3(0.92f * r, 0, 0), 1e-6f);
  // The start cap's normal points back along −x, against the direction of travel.
  expect_near3(m.normals[n * s], {-1, 0, 0}, 0.0f);
  for (const glm::uvec4& t : m.tris) {
    EXPECT_EQ(t.w, 16u);
    EXPECT_LT(std::max({t.x, t.y, t.z}), m.positions.size());
  }
  // Side triangles face the centre line.
  const glm::uvec4 side = m.tris[0];
  const glm::vec3 mid = (m.positions[side.x] + m.positions[side.y] + m.positions[side.z]) / 3.0f;
  // mid − (mid.x, 2, 3) points outward from the centre line. A negative dot shows the side winding
  // faces inward, while the shading normals point out.
  EXPECT_LT(glm::dot(face_normal(m, side), mid - glm::vec3(mid.x, 2, 3)), 0.0f);
}

TEST(Tube, BendingTransportsTheFrame) {
  // A quarter bend in the xy plane: the frame starts at (0, −1, 0) along x and, transported
  // round the bend, ends at (1, 0, 0) along y.
  std::vector<glm::vec3> arc;
  for (int i = 0; i <= 32; ++i) {
    const float a = 1.5707964f * i / 32.0f;
    // 33 points on a quarter circle of radius 1 centred at (0, 1, 0), from (0, 0, 0) to (1, 1, 0).
    arc.emplace_back(std::sin(a), 1.0f - std::cos(a), 0.0f);
  }
  const sweep::Mesh m = sweep::sweep_tube(arc, [](float) { return 0.1f; }, 4, 1.0f, 0.0f, 1.0f, 1);
  const glm::vec3 first = glm::normalize(m.positions[0] - arc[0]);
  // With 4 segments per ring, index 32·4 is the first point of the last ring.
  const glm::vec3 last = glm::normalize(m.positions[32 * 4] - arc[32]);
  // The end tangents are one-sided differences, half a step off the arc's own tangent.
  expect_near3(first, {0, -1, 0}, 0.03f);
  expect_near3(last, {1, 0, 0}, 0.03f);
}

TEST(Tube, EllipseAndPinchShapeTheSection) {
  const auto pts = line({0, 0, 0}, {1, 0, 0}, 2);
  // Arguments: aspect 0.5, pinch 0.4 and 4 segments.
  const sweep::Mesh m = sweep::sweep_tube(pts, [](float) { return 1.0f; }, 4, 0.5f, 0.4f, 1.0f, 0);
  // θ = 0 lies on N' (half-axis r), θ = 90° on B (r · aspect · (1 − pinch)).
  EXPECT_NEAR(glm::length(m.positions[0]), 1.0f, 1e-6f);
  // At θ = 90° the half-axis is 1 · 0.5 · (1 − 0.4) = 0.3.
  EXPECT_NEAR(glm::length(m.positions[1]), 0.5f * 0.6f, 1e-6f);
  // The cap cone uses 0.92 · min(aspect, 1).
  expect_near3(m.positions[8], {-0.92f * 0.5f, 0, 0}, 1e-6f);
}

TEST(Tube, TooFewPointsGiveAnEmptyMesh) {
  const auto r = [](float) { return 1.0f; };
  // Fewer than two points give no rings or caps at all.
  EXPECT_TRUE(sweep::sweep_tube({}, r, 8, 1, 0, 1, 0).positions.empty());
  const sweep::Mesh one = sweep::sweep_tube({glm::vec3(1.0f)}, r, 8, 1, 0, 1, 0);
  EXPECT_TRUE(one.positions.empty());
  EXPECT_TRUE(one.tris.empty());
}

// ---------------------------------------------------------------------------------------------
// Lathe, helix, noise, merge

TEST(Lathe, AxisFrames) {
  struct Case {
    glm::vec3 axis, u, v;
  };
  // In each case v equals the unit axis crossed with u. For z: (0, 0, 1) × (0, 1, 0) = (−1, 0, 0).
  // The axis length does not matter, as (0, 0, 3) shows.
  for (const Case& c : {Case{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, Case{{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
                        Case{{0, 0, 3}, {0, 1, 0}, {-1, 0, 0}}}) {
    const sweep::AxisFrame f = sweep::axis_frame(c.axis);
    expect_near3(f.u, c.u, 0.0f);
    expect_near3(f.v, c.v, 0.0f);
  }
}

TEST(Lathe, SizesCapsAndNormalsTowardTheAxis) {
  constexpr std::uint32_t R = 6, S = 10;
  const glm::vec3 centre(1.0f, 2.0f, 3.0f);
  // Axis y, 6 rows, 10 segments and height 2. The radius grows with the height w along the axis.
  const sweep::Mesh m = sweep::lathe(centre, {0, 1, 0}, R, S, [](float w, float) { return 0.5f + 0.1f * w; }, 2.0f, 15);
  // (6 + 1)·10 ring points + 2·(10 + 1) cap points = 92. There are 2·6·10 side triangles + 2·10
  // cap triangles = 140.
  ASSERT_EQ(m.positions.size(), (R + 1) * S + 2 * (S + 1));
  ASSERT_EQ(m.tris.size(), 2 * R * S + 2 * S);
  for (std::uint32_t j = 0; j <= R; ++j)
    for (std::uint32_t i = 0; i < S; ++i) {
      const std::size_t v = j * S + i;
      // Row j sits at height w = j/6 · 2, so the rows span the full height.
      const float w = static_cast<float>(j) / R * 2.0f;
      glm::vec3 radial = m.positions[v] - centre;
      EXPECT_NEAR(radial.y, w, 1e-5f);
      radial.y = 0.0f;
      EXPECT_NEAR(glm::length(radial), 0.5f + 0.1f * w, 1e-5f);
      // Toward the axis: a cone's normal leans along the axis, but its radial part points in.
      EXPECT_LT(glm::dot(m.normals[v], glm::normalize(radial)), -0.9f);
      EXPECT_FLOAT_EQ(m.uvs[v].x, static_cast<float>(i) / S);
      EXPECT_FLOAT_EQ(m.uvs[v].y, w);
    }
  // Bottom cap centre, then its ring; top cap centre, then its ring.
  const std::size_t bottom = (R + 1) * S, top = bottom + S + 1;
  expect_near3(m.positions[bottom], centre, 0.0f);
  expect_near3(m.normals[bottom + 3], {0, -1, 0}, 0.0f);
  expect_near3(m.positions[top], centre + glm::vec3(0, 2, 0), 1e-6f);
  expect_near3(m.normals[top + 3], {0, 1, 0}, 0.0f);
  // Side triangles face the axis, and so do the caps' (their shading normals point out).
  const glm::uvec4 side = m.tris[0];
  glm::vec3 out = m.positions[side.x] - centre;
  out.y = 0.0f;
  EXPECT_LT(glm::dot(face_normal(m, side), out), 0.0f);
  EXPECT_GT(face_normal(m, m.tris[2 * R * S]).y, 0.0f);
  EXPECT_LT(face_normal(m, m.tris.back()).y, 0.0f);
  // Every triangle carries the material passed in, 15.
  for (const glm::uvec4& t : m.tris) EXPECT_EQ(t.w, 15u);
}

TEST(Lathe, ZeroRowsOrSegmentsGiveAnEmptyMesh) {
  const auto r = [](float, float) { return 1.0f; };
  // Zero rows, or zero segments, gives an empty mesh.
  EXPECT_TRUE(sweep::lathe({}, {0, 1, 0}, 0, 8, r, 1.0f, 0).positions.empty());
  EXPECT_TRUE(sweep::lathe({}, {0, 1, 0}, 8, 0, r, 1.0f, 0).positions.empty());
}

TEST(Helix, CountsAndStartPoint) {
  const glm::vec3 centre(0.5f, -1.0f, 2.0f);
  // The count depends on both the number of turns and the step.
  EXPECT_EQ(sweep::helix(centre, {0, 0, 1}, 0.78f, 0.18f, 2.0f).size(), 11u);
  EXPECT_EQ(sweep::helix(centre, {0, 0, 1}, 1.7f, 0.22f, 0.6f).size(), 24u);
  const float phase = 0.6f;
  const auto pts = sweep::helix(centre, {0, 0, 1}, 1.7f, 0.22f, phase);
  // Axis z: U = (0, 1, 0), V = (−1, 0, 0).
  expect_near3(pts.front(), centre + glm::vec3(-0.315f * std::sin(phase), 0.315f * std::cos(phase), 0.0f), 1e-6f);
  // The end rises along the axis by turns × step: 1.7 · 0.22.
  EXPECT_NEAR(pts.back().z - centre.z, 1.7f * 0.22f, 1e-5f);
  // Below one step the start point stands alone (no 0 / 0).
  for (float turns : {0.05f, 0.0f, -3.0f}) {
    const auto one = sweep::helix(centre, {0, 0, 1}, turns, 0.2f, phase);
    ASSERT_EQ(one.size(), 1u);
    expect_near3(one[0], pts.front(), 0.0f);
  }
}

TEST(ValueNoise, LatticeValuesMidpointAndContinuity) {
  struct Case {
    float x, y, want;
  };
  // Pinned values at lattice points and at one cell centre. Any change to the noise's hashing
  // shows up here.
  for (const Case& c : {Case{0, 0, 0.761349f}, Case{1, 0, 0.496025f}, Case{0, 1, 0.318776f}, Case{1, 1, 0.927855f},
                        Case{-1, 0, -0.005753f}, Case{0.5f, 0.5f, 0.626001f}})
    EXPECT_NEAR(sweep::vnoise2(c.x, c.y), c.want, 1e-6f) << c.x << ", " << c.y;
  for (float b : {1.0f, -2.0f, 7.0f}) {
    // Across the integer lines x = b and y = b, values 2·10⁻⁴ apart stay within 2·10⁻³, so the
    // noise has no jump at cell edges.
    EXPECT_NEAR(sweep::vnoise2(b - 1e-4f, 0.3f), sweep::vnoise2(b + 1e-4f, 0.3f), 2e-3f);
    EXPECT_NEAR(sweep::vnoise2(0.3f, b - 1e-4f), sweep::vnoise2(0.3f, b + 1e-4f), 2e-3f);
  }
  float lo = 1.0f, hi = -1.0f;
  for (int i = 0; i < 4000; ++i) {
    const float v = sweep::vnoise2(i * 0.173f - 300.0f, i * 0.311f - 500.0f);
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // 4 000 samples spread over a wide area stay within [−1, 1].
  EXPECT_GE(lo, -1.0f);
  EXPECT_LE(hi, 1.0f);
}

TEST(Merge, ShiftsIndicesAndKeepsMaterials) {
  sweep::Mesh a, b;
  a.positions.assign(100, glm::vec3(0.0f));
  a.normals.assign(100, glm::vec3(0.0f));
  a.uvs.assign(100, glm::vec2(0.0f));
  a.tris.emplace_back(0, 1, 2, 14);
  b.positions.assign(10, glm::vec3(1.0f));
  b.normals.assign(10, glm::vec3(0.0f));
  b.uvs.assign(10, glm::vec2(0.5f));
  b.tris.emplace_back(0, 9, 4, 70);
  // b's indices shift by a's 100 points, so (0, 9, 4) becomes (100, 109, 104). The material in w
  // is unchanged.
  a.merge(std::move(b));
  ASSERT_EQ(a.positions.size(), 110u);
  EXPECT_EQ(a.uvs.size(), 110u);
  ASSERT_EQ(a.tris.size(), 2u);
  EXPECT_EQ(a.tris[0], glm::uvec4(0, 1, 2, 14));
  EXPECT_EQ(a.tris[1], glm::uvec4(100, 109, 104, 70));
}

// ---------------------------------------------------------------------------------------------
// Carabiner

TEST(Carabiner, SpineFrames) {
  // Spine parameter 0.8 gives a point near the top of the shape.
  const sweep::SpinePoint top = sweep::frame_at(0.8f);
  expect_near3(top.p, {0.109f, 1.641f, 0.0f}, 1e-3f);
  expect_near3(top.t, {0.998f, -0.066f, 0.0f}, 1e-3f);
  const sweep::SpinePoint bottom = sweep::frame_at(0.16f);
  expect_near3(bottom.p, {0.187f, -1.538f, 0.0f}, 1e-3f);
  expect_near3(bottom.t, {-0.968f, -0.251f, 0.0f}, 1e-3f);
  // The indices: 415 and 83 of the 521 resampled points.
  std::vector<glm::vec3> ctl{{0.55f, -1.05f, 0}, {0.42f, -1.42f, 0}, {0, -1.56f, 0}, {-0.46f, -1.38f, 0},
                             {-0.9f, -0.7f, 0},  {-1.12f, 0.4f, 0},  {-0.98f, 1.05f, 0}, {-0.5f, 1.52f, 0},
                             {0.12f, 1.64f, 0},  {0.62f, 1.44f, 0},  {0.72f, 1.02f, 0}};
  const auto spine = sweep::catmull(ctl, 52);
  // The checked indices agree with the parameter scaled by 519, the start of the last segment:
  // 0.8·519 = 415.2 and 0.16·519 = 83.04.
  EXPECT_EQ(top.p, spine[415]);
  EXPECT_EQ(bottom.p, spine[83]);
  // Beyond the ends the index stops at the last segment or the first point.
  const sweep::SpinePoint past = sweep::frame_at(2.0f);
  // Values above 1 stop at the last segment's start, and the tangent is that segment's direction.
  // Negative values and NaN give point 0.
  EXPECT_EQ(past.p, spine[519]);
  expect_near3(past.t, glm::normalize(spine[520] - spine[519]), 1e-6f);
  EXPECT_EQ(sweep::frame_at(-1.0f).p, spine[0]);
  EXPECT_EQ(sweep::frame_at(NAN).p, spine[0]);
}

TEST(Carabiner, PartsCountsAndMaterials) {
  struct Want {
    std::string_view name;
    std::size_t verts, tris;
    std::uint32_t mat;
  };
  // Part order, point and triangle counts, and material for seed 7. The points add up to 159 734
  // and the triangles to 316 496, the totals that generate reports.
  constexpr Want WANT[] = {
      {"frame", 78152, 156300, 14},    {"hinge end", 3482, 6480, 15}, {"rivet", 1090, 1920, 3},
      {"lower rod", 1322, 2160, 15},   {"sleeve", 25272, 49780, 15},  {"upper rod", 1322, 2160, 15},
      {"nose", 3242, 6000, 15},        {"top rope", 16062, 32120, 16}, {"bottom rope", 29790, 59576, 16},
  };
  const auto parts = sweep::detail::carabiner_parts(7);
  ASSERT_EQ(parts.size(), std::size(WANT));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(WANT[i].name);
    EXPECT_EQ(parts[i].name, WANT[i].name);
    EXPECT_EQ(parts[i].mesh.positions.size(), WANT[i].verts);
    EXPECT_EQ(parts[i].mesh.tris.size(), WANT[i].tris);
    EXPECT_TRUE(std::all_of(parts[i].mesh.tris.begin(), parts[i].mesh.tris.end(),
                            [&](const glm::uvec4& t) { return t.w == WANT[i].mat; }));
  }
  // The nose ends at the last control point; the sleeve collar is 0.196 thick at its middle.
  const sweep::Mesh& nose = parts[6].mesh;
  // The point 121 from the end of the nose mesh lands on the last control point, (0.72, 1.02, 0).
  expect_near3(nose.positions[nose.positions.size() - 121], {0.72f, 1.02f, 0.0f}, 1e-5f);
}

TEST(Carabiner, GenerateCountsLogAndSeeds) {
  testsupport::LogCapture log("korvane::sweep");
  const gem::GemMesh m7 = sweep::generate(7);
  EXPECT_EQ(m7.verts.size(), 159734u);
  EXPECT_EQ(m7.norms.size(), 159734u);
  EXPECT_EQ(m7.tris.size(), 316496u);
  EXPECT_TRUE(m7.pbr_mats.empty());
  EXPECT_FALSE(m7.nodes.empty());
  // The totals are also written to the sweep log at info level.
  EXPECT_THAT(log.text(), HasSubstr("info carabiner: 159734 verts, 316496 tris"));
  // Bounds: about 3.2 tall, the ropes reaching well above and below.
  EXPECT_LT(m7.bmin.x, -1.3f);
  EXPECT_GT(m7.bmax.y, 4.0f);
  EXPECT_LT(m7.bmin.y, -4.0f);
  // 17 slots, because every material index checked is below 17.
  std::size_t by_mat[17] = {};
  for (const glm::uvec4& t : m7.tris) {
    ASSERT_LT(t.w, 17u);
    ++by_mat[t.w];
  }
  EXPECT_EQ(by_mat[14], 156300u);
  EXPECT_EQ(by_mat[3], 1920u);
  // Material 15 covers hinge end, both rods, sleeve and nose: 6 480 + 4 320 + 49 780 + 6 000 = 66
  // 580.
  EXPECT_EQ(by_mat[15], 6480u + 2 * 2160u + 49780u + 6000u);
  EXPECT_EQ(by_mat[16], 32120u + 59576u);
  // The normal rows carry texture v, the vertex rows u; normals stay as the tools made them.
  for (std::size_t i = 0; i < m7.norms.size(); i += 997) {
    const float len = glm::length(glm::vec3(m7.norms[i]));
    // Normals are either zero or unit length within 10⁻⁴.
    EXPECT_TRUE(len == 0.0f || std::fabs(len - 1.0f) < 1e-4f);
  }
  // Seed 14 gives the same mesh as seed 7, while seed 8 differs.
  EXPECT_TRUE(same_mesh(m7, sweep::generate(14)));
  EXPECT_FALSE(same_mesh(m7, sweep::generate(8)));
}

TEST(Carabiner, StudioScene) {
  const gem::GemScene s = sweep::scene();
  EXPECT_EQ(s.params.seed, 7u);
  EXPECT_EQ(s.render.width, 900u);
  EXPECT_EQ(s.render.height, 1200u);
  EXPECT_FALSE(s.floor_on);
  EXPECT_EQ(s.bg_vertical, 1.0f);
  EXPECT_EQ(s.metal_f0, glm::vec3(0.03f, 0.33f, 0.92f));
  EXPECT_EQ(s.camera.fov_y, 0.43633232f);
  EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
  EXPECT_EQ(s.lights[1].aim, glm::vec3(0.2f, 0.0f, 0.0f));
  EXPECT_EQ(s.grade_denoise, 0.7f);
  // The floor gloss is left at the GemScene default.
  EXPECT_EQ(s.floor_gloss, gem::GemScene{}.floor_gloss);
}

TEST(Carabiner, SpinePrint) {
  const util::Image8 d = sweep::decal();
  ASSERT_EQ(d.width, 600u);
  ASSERT_EQ(d.height, 84u);
  ASSERT_EQ(d.channels, 4u);
  ASSERT_EQ(d.pixels.size(), 600u * 84 * 4);
  const auto alpha = [&](std::uint32_t x, std::uint32_t y) { return d.pixels[(y * 600 + x) * 4 + 3]; };
  bool emblem = false, letters_outside = false, letters = false;
  for (std::uint32_t y = 0; y < 84; ++y)
    for (std::uint32_t x = 0; x < 600; ++x) {
      const std::uint8_t* px = &d.pixels[(y * 600 + x) * 4];
      // Every pixel's colour is pure white, so the print's shape is carried entirely by alpha.
      ASSERT_TRUE(px[0] == 255 && px[1] == 255 && px[2] == 255);
      if (x < 110) emblem |= alpha(x, y) > 0;
      const bool in_line = x >= 150 && x <= 509 && y >= 24 && y <= 59;
      // Beyond the emblem's 110 columns, alpha may be non-zero only inside the lettering box x
      // 150..509, y 24..59.
      if (x >= 110) (in_line ? letters : letters_outside) |= alpha(x, y) > 0;
    }
  EXPECT_TRUE(emblem);
  EXPECT_TRUE(letters);
  EXPECT_FALSE(letters_outside) << "nothing beyond the emblem and the lettering line";
  // 'K' (first cell): its top-left dot covers canvas x 600..619, y 98..117, so output row 24
  // (canvas rows 96..99) is half covered and row 25 fully.
  EXPECT_EQ(alpha(150, 24), 128);
  EXPECT_EQ(alpha(150, 25), 255);
  EXPECT_EQ(alpha(149, 25), 0);
  // A half-covered block: the tail wedge's boundary x = 184 at the body's middle rows.
  int partial = 0;
  for (std::uint32_t y = 0; y < 84; ++y)
    for (std::uint32_t x = 0; x < 110; ++x) partial += alpha(x, y) > 0 && alpha(x, y) < 255;
  // Partly covered pixels in the emblem show that its edges are antialiased, not hard.
  EXPECT_GT(partial, 0);
}

// ---------------------------------------------------------------------------------------------
// Registry rows and still inputs

TEST(CarabinerRecipe, RegistryRows) {
  const auto r = scene::Recipe::parse("carabiner");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->built());
  gem::GemScene s = r->scene();
  // Bytewise comparison of the whole struct, padding included, against the carabiner's own scene.
  EXPECT_EQ(std::memcmp(&s, &static_cast<const gem::GemScene&>(sweep::scene()), sizeof s), 0);
  const auto decal = r->decal();
  ASSERT_TRUE(decal);
  EXPECT_FALSE(*decal) << "the registry gives the carabiner no decal";
  s.params.seed = 3;
  // The mesh follows the seed inside the passed scene (3 here), not the recipe's default.
  const auto mesh = r->mesh(s, 8, 0.5f);
  ASSERT_TRUE(mesh) << mesh.error();
  EXPECT_TRUE(same_mesh(*mesh, sweep::generate(3)));
}

TEST(StillInputs, CarabinerGetsItsPrintAndOthersTheRegistryDecal) {
  const util::Image8 print = sweep::decal();
  // Runs over every registered recipe with its own default scene.
  for (const scene::Recipe& r : scene::Recipe::all()) {
    SCOPED_TRACE(std::string(r.name()));
    scene::Preset preset;
    preset.recipe = r;
    preset.scene = r.scene();
    preset.chip_t = 0.25f;
    const auto inputs = scene::still_inputs(preset);
    const auto mesh = r.mesh(preset.scene, preset.cube_mat, preset.chip_t);
    if (!mesh) {
      ASSERT_FALSE(inputs);
      // When a recipe's mesh fails, still_inputs fails with the same message.
      EXPECT_EQ(inputs.error(), mesh.error());
      continue;
    }
    ASSERT_TRUE(inputs) << inputs.error();
    EXPECT_TRUE(same_mesh(inputs->mesh, *mesh));
    if (r.id == scene::Recipe::Id::carabiner) {
      // The carabiner's still gets its spine print, even though its registry decal is empty.
      ASSERT_TRUE(inputs->decal);
      EXPECT_EQ(inputs->decal->pixels, print.pixels);
      continue;
    }
    const auto want = r.decal();
    ASSERT_TRUE(want);
    // Every other recipe gets exactly its registry decal, or none.
    ASSERT_EQ(inputs->decal.has_value(), want->has_value());
    if (*want) {
      EXPECT_EQ(inputs->decal->pixels, (*want)->pixels);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// On the GPU

using testsupport::GpuTest;
using testsupport::must;

std::vector<float> render(gpu::Device& device, gpu::Queue& queue, const gem::GemScene& scene,
                          const gem::GemMesh& mesh, const util::Image8* decal) {
  // A 48×36 tracer with 6 samples. decal may be null for a render without a print.
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 48, 36, mesh, decal));
  must(tracer.converge(device, queue, scene, 6));
  return must(tracer.readback_accum(device, queue));
}

TEST_F(GpuTest, CarabinerRendersFiniteAndThePrintShowsOnTheSpine) {
  gem::GemScene s = sweep::scene();
  s.aperture = 0.0f;
  // Close on the printed spine, so it covers pixels at 48 x 36.
  s.camera.target = {-1.0f, 0.0f, 0.0f};
  s.camera.distance = 4.0f;
  const gem::GemMesh mesh = sweep::generate(s.params.seed);
  const util::Image8 print = sweep::decal();
  const auto printed = render(device, queue, s, mesh, &print);
  const auto bare = render(device, queue, s, mesh, nullptr);
  ASSERT_EQ(printed.size(), 48u * 36 * 4);
  int differ = 0, lit = 0;
  for (std::size_t px = 0; px < 48 * 36; ++px) {
    float a = 0, b = 0;
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(printed[px * 4 + c]) && std::isfinite(bare[px * 4 + c]));
      a += printed[px * 4 + c];
      b += bare[px * 4 + c];
    }
    lit += b > 0.0f;
    // A pixel counts as changed when its RGB sum moves by more than 20% of the bare value. The
    // 0.05 floor keeps near-black pixels from counting on noise alone.
    differ += std::fabs(a - b) > 0.2f * std::max(b, 0.05f);
  }
  // More than half of the pixels must be lit in the bare render.
  EXPECT_GT(lit, 48 * 36 / 2);
  EXPECT_GT(differ, 10) << "the print changes the spine's pixels";
}

TEST_F(GpuTest, SceneFileOfTheCarabinerRendersFromTheCommandLine) {
  testsupport::ScratchDir dir;
  const auto still = testsupport::render_recipe_scene(dir, "carabiner", 8, 48, 36);
  EXPECT_THAT(still.log, HasSubstr("carabiner: 159734 verts, 316496 tris"));
  EXPECT_EQ(still.image.width, 48u);
  EXPECT_EQ(still.image.height, 36u);
  // 48·36·3·20 = 103 680, so the mean channel value must exceed 20.
  EXPECT_GT(still.rgb_sum(), 48u * 36 * 3 * 20) << "not black";
}

}  // namespace
