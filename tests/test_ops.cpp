// Op graph: evaluator, primitives, budget, writer and readers.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

#include "ops/ops.hpp"
#include "support/mesh_oracle.hpp"
#include "util/json_reader.hpp"

namespace {

using ops::Mesh;
using ops::Op;

// Evaluates the list and records any failure together with its error text. It returns an empty
// mesh on failure so the calling test can keep running.
Mesh eval_ok(const ops::OpList& list) {
  auto mesh = ops::eval(list);
  EXPECT_TRUE(mesh.has_value()) << mesh.error();
  return mesh ? *mesh : Mesh{};
}

using testsupport::signed_volume6;

// An empty string from the oracle means the mesh passed. Because the ASSERT sits in a helper, a
// failure returns only from the helper, not from the test.
void expect_invariants(const Mesh& m) { ASSERT_EQ(testsupport::mesh_invariant_error(m), ""); }

// Every point carries material 2. The square spans s from 1 to 2 and z from 0 to 1, so it stays
// off the axis.
std::vector<ops::ProfPt> square_profile() {  // counter-clockwise in (s, z)
  return {{1.0f, 0.0f, 2}, {2.0f, 0.0f, 2}, {2.0f, 1.0f, 2}, {1.0f, 1.0f, 2}};
}

// Fixed tread dimensions, with the lug count and the row centres (vcs) chosen per test. The
// material 7 is what TopsFaceAwayFromTheAxis checks on every triangle.
ops::Tread tread(std::uint32_t lugs, std::vector<float> vcs) {
  ops::Tread t;
  t.lugs = lugs;
  t.vcs = std::move(vcs);
  t.block_w = 0.74f;
  t.block_h = 0.1f;
  t.chamfer = 0.24f;
  t.r_floor = 1.0f;
  t.crown_f = 0.05f;
  t.r_top = 1.1f;
  t.crown_t = 0.05f;
  t.hw = 0.4f;
  t.mat = 7;
  return t;
}

// ---------------------------------------------------------------------------------------------
// Evaluator

TEST(OpsEval, EmptyListGivesEmptyMesh) {
  // An empty list is valid and yields no positions, uvs or triangles.
  const Mesh m = eval_ok({});
  EXPECT_TRUE(m.positions.empty() && m.uvs.empty() && m.tris.empty());
}

TEST(OpsEval, OpsAppendInListOrderWithOffsetIndices) {
  // Each cube gives 24 positions (4 per face) and 12 triangles (2 per face). The second cube's
  // triangles, 12 to 23, must carry its material 3 and indices shifted past the first cube's 24
  // positions.
  const Mesh m = eval_ok({ops::Cube{1.0f, 0}, ops::Cube{2.0f, 3}});
  expect_invariants(m);
  ASSERT_EQ(m.positions.size(), 48u);
  ASSERT_EQ(m.tris.size(), 24u);
  for (std::size_t i = 12; i < 24; ++i) {
    EXPECT_EQ(m.tris[i].w, 3u);
    for (int k = 0; k < 3; ++k) EXPECT_GE(m.tris[i][k], 24u);
  }
  // Every corner of each cube occurs three times among its own positions.
  for (std::size_t cube = 0; cube < 2; ++cube) {
    // Corners are keyed by their exact coordinates. Each cube must show 8 distinct corners, each
    // shared by its 3 faces, which accounts for all 24 positions.
    std::map<std::tuple<float, float, float>, int> corners;
    for (std::size_t i = cube * 24; i < cube * 24 + 24; ++i)
      ++corners[{m.positions[i].x, m.positions[i].y, m.positions[i].z}];
    EXPECT_EQ(corners.size(), 8u);
    for (const auto& [corner, n] : corners) EXPECT_EQ(n, 3);
  }
}

TEST(OpsEval, EmptyOpBetweenOthersChangesNoIndex) {
  // A two-point Extrude makes no geometry and adds no positions, so the second cube's indices come
  // out exactly as if the op were absent.
  const Mesh with = eval_ok({ops::Cube{1.0f, 0}, ops::Extrude{{{0, 0}, {1, 0}}, 0, 1, 0, 0}, ops::Cube{2.0f, 1}});
  const Mesh without = eval_ok({ops::Cube{1.0f, 0}, ops::Cube{2.0f, 1}});
  EXPECT_EQ(with, without);
}

TEST(OpsEval, QuadAndAppend) {
  Mesh m;
  m.positions.assign(10, glm::vec3(1.0f));
  m.uvs.assign(10, glm::vec2(0.5f));
  // quad appends its 4 corners with zero uvs after the 10 existing positions. It splits into (a,
  // b, c) and (a, c, d), both tagged with the given material.
  m.quad({0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, 9);
  ASSERT_EQ(m.positions.size(), 14u);
  EXPECT_EQ(m.positions[11], glm::vec3(1, 0, 0));
  for (std::size_t i = 10; i < 14; ++i) EXPECT_EQ(m.uvs[i], glm::vec2(0.0f));
  ASSERT_EQ(m.tris.size(), 2u);
  EXPECT_EQ(m.tris[0], glm::uvec4(10, 11, 12, 9));
  EXPECT_EQ(m.tris[1], glm::uvec4(10, 12, 13, 9));

  Mesh big;
  big.positions.assign(100, glm::vec3(0.0f));
  big.uvs.assign(100, glm::vec2(0.0f));
  Mesh piece;
  piece.positions.assign(3, glm::vec3(2.0f));
  piece.uvs.assign(3, glm::vec2(0.25f));
  piece.tris.push_back({0, 1, 2, 5});
  // append shifts the piece's indices by the 100 positions already present and keeps its material
  // and uvs.
  big.append(std::move(piece));
  ASSERT_EQ(big.positions.size(), 103u);
  EXPECT_EQ(big.uvs[102], glm::vec2(0.25f));
  EXPECT_EQ(big.tris.back(), glm::uvec4(100, 101, 102, 5));
}

// Many appends grow the triangle list geometrically: an exact reserve per append would copy the
// whole list every time (quadratic time in the number of pieces).
TEST(OpsMesh, AppendsGrowGeometrically) {
  Mesh all;
  std::set<std::size_t> capacities;
  // Records every distinct capacity over 2000 appends. Geometric growth to 24000 triangles needs
  // only about 15 steps, while an exact reserve would give one capacity per append.
  for (int i = 0; i < 2000; ++i) {
    Mesh cube = eval_ok({ops::Cube{1.0f, 0}});
    all.append(std::move(cube));
    capacities.insert(all.tris.capacity());
  }
  EXPECT_EQ(all.tris.size(), 2000u * 12);
  EXPECT_LT(capacities.size(), 40u) << "the list was reallocated on most appends";
  // The evaluator's own appends over 300 ops must still give 12 triangles per cube.
  EXPECT_EQ(eval_ok(ops::OpList(300, ops::Op{ops::Cube{1.0f, 3}})).tris.size(), 300u * 12);
}

TEST(OpsEval, SameListTwiceGivesIdenticalMeshes) {
  // Mixes sampled and procedural kinds so that any nondeterminism in evaluation would show as
  // unequal meshes.
  const ops::OpList list{ops::Revolve{square_profile(), 24, 0.7f}, ops::Cylinder{7, 3, 0.5f, 2.0f, 1},
                         ops::Wheel{9, 2.0f, 1.0f, 0.8f, 0.1f, 4}, tread(12, {0.3f, 0.7f})};
  EXPECT_EQ(eval_ok(list), eval_ok(list));
}

// ---------------------------------------------------------------------------------------------
// Primitives: counts and orientation

struct Shape {
  const char* name;
  // The op under test; its expected counts follow.
  Op op;
  std::size_t positions;
  std::size_t triangles;
  // Degenerate shapes and open profiles are set to false and are not checked for volume.
  bool outward;  // a shell wound outward: its signed volume is positive
};

TEST(OpsPrimitives, CountsAndOrientation) {
  // Each tread lug costs 24 positions and 38 triangles, so 20 lugs in 3 rows give 1440 and 2280.
  // Revolve samples 26 points per unit-length edge. The two-wall profile therefore has 52 samples
  // per ring, and the closed square has 104.
  const std::vector<Shape> shapes{
      {"cube", ops::Cube{1.0f, 0}, 24, 12, true},
      {"cylinder raised to 3 sides, 1 row", ops::Cylinder{2, 0, 1.0f, 1.0f, 0}, 20, 12, true},
      {"cylinder 4 sides 2 rows", ops::Cylinder{4, 2, 1.0f, 2.0f, 0}, 42, 24, true},
      {"wheel 3 sides", ops::Wheel{3, 2.0f, 1.0f, 1.0f, 0.2f, 0}, 108, 54, true},
      {"wheel 32 sides", ops::Wheel{32, 2.0f, 1.0f, 1.0f, 0.2f, 0}, 1152, 576, true},
      {"extrude square", ops::Extrude{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.0f, 1.0f, 0.0f, 0}, 14, 24, true},
      {"extrude chamfered", ops::Extrude{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}, 0.0f, 1.0f, 0.3f, 0}, 14, 24, true},
      {"extrude 2 points", ops::Extrude{{{0, 0}, {1, 0}}, 0.0f, 1.0f, 0.0f, 0}, 0, 0, false},
      {"revolve two walls", ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 4, 1.0f}, 208, 416, false},
      {"revolve closed square", ops::Revolve{square_profile(), 16, 1.0f}, 16 * 104, 16 * 104 * 2, true},
      {"revolve radial 0", ops::Revolve{square_profile(), 0, 1.0f}, 0, 0, false},
      {"revolve half turn radial 0", ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 0, 0.5f}, 104, 104, false},
      {"revolve -0.25 turn", ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 16, -0.25f}, 104, 104, false},
      {"revolve empty profile", ops::Revolve{{}, 16, 1.0f}, 0, 0, false},
      {"tread 20 lugs 3 rows", tread(20, {0.2f, 0.5f, 0.8f}), 1440, 2280, true},
      {"tread no rows", tread(20, {}), 0, 0, false},
      {"tread no lugs", tread(0, {0.5f}), 0, 0, false},
  };
  // Each shape is evaluated alone, checked against the mesh oracle, and matched to its exact
  // counts.
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    const Mesh m = eval_ok({s.op});
    expect_invariants(m);
    EXPECT_EQ(m.positions.size(), s.positions);
    EXPECT_EQ(m.tris.size(), s.triangles);
    if (s.outward) {
      // Six times the signed volume must be clearly positive; the 1e-3 margin makes a collapsed
      // shell fail too.
      EXPECT_GT(signed_volume6(m), 1e-3);
    }
  }
}

TEST(OpsPrimitives, CubeFacesInOrder) {
  // A size-1 cube is centred, so every coordinate is ±0.5.
  const Mesh m = eval_ok({ops::Cube{1.0f, 4}});
  for (const glm::vec3& p : m.positions)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::abs(p[k]), 0.5f);
  // Faces come in the order +z, −z, +x, −x, +y, −y, two triangles each. The first triangle of each
  // face is tested.
  const glm::vec3 normals[] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  for (int face = 0; face < 6; ++face) {
    const glm::uvec4 t = m.tris[face * 2];
    // The cross product of the two edges from the first corner gives the triangle's right-hand
    // normal, which must point along the face's outward axis.
    const glm::vec3 n = glm::cross(m.positions[t.y] - m.positions[t.x], m.positions[t.z] - m.positions[t.x]);
    EXPECT_GT(glm::dot(n, normals[face]), 0.0f) << "face " << face;
    EXPECT_EQ(t.w, 4u);
  }
}

TEST(OpsPrimitives, CylinderRowsSpanTheirBands) {
  // Height 2 centred on z = 0 splits into two rows: z from −1 to 0, then 0 to 1. Each quad stores
  // 4 positions, with corner 0 at the bottom and corner 2 at the top.
  const Mesh m = eval_ok({ops::Cylinder{4, 2, 1.0f, 2.0f, 0}});
  for (int q = 0; q < 8; ++q) {  // row 0 quads first, then row 1
    const float lo = q < 4 ? -1.0f : 0.0f;
    EXPECT_NEAR(m.positions[q * 4].z, lo, 1e-6f);
    EXPECT_NEAR(m.positions[q * 4 + 2].z, lo + 1.0f, 1e-6f);
  }
}

TEST(OpsPrimitives, RevolveRingsAndUvs) {
  const Mesh full = eval_ok({ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 4, 1.0f}});
  // For a full turn, ring r's u is r/radial, so 4 rings give u = 0, 0.25, 0.5, 0.75 with no
  // closing duplicate.
  for (std::size_t ring = 0; ring < 4; ++ring) EXPECT_EQ(full.uvs[ring * 52].x, ring * 0.25f);

  const Mesh half = eval_ok({ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 8, 0.5f}});
  // A half turn over 8 radial steps makes 4 steps and 5 rings, including both ends, with u
  // advancing by 0.125.
  ASSERT_EQ(half.positions.size(), 5u * 52);
  EXPECT_EQ(half.tris.size(), 4u * 104);
  for (std::size_t ring = 0; ring < 5; ++ring) EXPECT_FLOAT_EQ(half.uvs[ring * 52].x, ring * 0.125f);

  const Mesh back = eval_ok({ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 16, -0.25f}});
  // The first sample (1, 0) turned by −90° lands at (0, −1).
  EXPECT_NEAR(back.positions[52].x, 0.0f, 1e-6f);  // ring 1 sample 0 at minus a quarter turn
  EXPECT_NEAR(back.positions[52].y, -1.0f, 1e-6f);

  // Edge sampling: 0.05 long gives 2 samples, 1 long gives 26.
  const Mesh short_edges = eval_ok({ops::Revolve{{{1, 0, 0}, {1, 0.05f, 0}}, 3, 1.0f}});
  // Each 0.05-long edge gets 2 samples, so a ring has 4, and 3 rings make 12 positions.
  EXPECT_EQ(short_edges.positions.size(), 3u * 4);
}

TEST(OpsPrimitives, RevolveAxisPointsMakeSingleTriangles) {
  // A cone: apex and base centre on the axis, the base edge and the slant off it.
  const std::vector<ops::ProfPt> cone{{0, 0, 1}, {1, 0, 2}, {0, 1, 3}};
  // The cone must come out closed under the oracle and with positive volume despite its axis
  // points.
  const Mesh m = eval_ok({ops::Revolve{cone, 8, 1.0f}});
  expect_invariants(m);
  EXPECT_GT(signed_volume6(m), 0.0);
  // Samples: 26 + 37 + 26 (the slant is sqrt(2) long); the axis edge (26 samples, 25 interior
  // pairs on the axis) makes nothing, the two axis neighbours one triangle each per step.
  const std::size_t n = 26 + 37 + 26;
  ASSERT_EQ(m.positions.size(), 8 * n);
  std::size_t per_step = 0;
  for (std::size_t j = 0; j < n; ++j) {
    // a and b mark whether sample j and its successor lie on the axis: the first point, and the
    // axis edge's samples from 63 onward. A pair with both on the axis makes 0 triangles per step,
    // a pair with one makes 1, and all others make 2.
    const bool a = j == 0 || j >= 26 + 37;
    const bool b = (j + 1) % n == 0 || (j + 1) % n >= 26 + 37;
    per_step += a && b ? 0 : (a || b ? 1 : 2);
  }
  EXPECT_EQ(m.tris.size(), 8 * per_step);
  std::set<std::uint32_t> mats;
  for (const glm::uvec4& t : m.tris) mats.insert(t.w);
  EXPECT_EQ(mats, (std::set<std::uint32_t>{1, 2}));  // the axis edge (mat 3) makes no triangle
}

TEST(OpsPrimitives, ExtrudeChamferIsLimited) {
  // On a 2×2 square with height 1, a 0.8 chamfer is clamped: the inset reaches only 0.49 of the
  // way to the centre (1, 1), and the drop only 0.4 of the height.
  const Mesh m = eval_ok({ops::Extrude{{{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 0.0f, 1.0f, 0.8f, 0}});
  EXPECT_FLOAT_EQ(m.positions[0].x, 0.49f);     // ring A inset 0.49 of the way to (1, 1)
  EXPECT_FLOAT_EQ(m.positions[4].z, 1.0f - 0.4f);  // ring B drop 0.4 of the height
  // Positions 12 and 13 (3n and 3n+1 for n = 4) are the top and bottom centres, at the mean of the
  // polygon points.
  EXPECT_EQ(m.positions[12], glm::vec3(1, 1, 1));
  EXPECT_EQ(m.positions[13], glm::vec3(1, 1, 0));
}

// However the user lists the polygon or orders the heights, the corners stay where the rings put
// them and only the triangles' corner order changes, so that the solid faces out: a clockwise
// polygon or a downward push each reverse it, both together cancel.
TEST(OpsPrimitives, ExtrudeWindsOutwardWithoutMovingACorner) {
  // A pentagon with area 3: the shoelace sum is 0+2+3+1+0 = 6, halved. Its point mean is (1, 0.8).
  const std::vector<ops::Vec2> ccw{{0, 0}, {2, 0}, {2, 1}, {1, 2}, {0, 1}};
  const std::vector<ops::Vec2> cw(ccw.rbegin(), ccw.rend());
  struct Case {
    const char* name;
    const std::vector<ops::Vec2>& poly;
    float z0, z1;
    bool reversed;
  };
  const Case cases[] = {
      {"counter-clockwise, up", ccw, 0.0f, 1.0f, false},
      {"clockwise, up", cw, 0.0f, 1.0f, true},
      {"counter-clockwise, down", ccw, 1.0f, 0.0f, true},
      {"clockwise, down", cw, 1.0f, 0.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mesh m = eval_ok({ops::Extrude{c.poly, c.z0, c.z1, 0.0f, 3}});
    expect_invariants(m);
    const std::uint32_t n = 5;
    ASSERT_EQ(m.positions.size(), 3 * n + 2);
    // Ring C, at indices 2n to 3n−1, holds the polygon at z0 in the order given. Flipping the
    // winding never moves these points.
    for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(m.positions[2 * n + i], glm::vec3(c.poly[i][0], c.poly[i][1], c.z0));
    EXPECT_EQ(m.positions[3 * n], glm::vec3(1.0f, 0.8f, c.z1));
    // The first triangle is the top fan from the centre (3n) over points 0 and 1. Reversal swaps
    // its last two corners.
    const glm::uvec4 first = c.reversed ? glm::uvec4{3 * n, 1, 0, 3} : glm::uvec4{3 * n, 0, 1, 3};
    EXPECT_EQ(m.tris[0], first);
    // Area 3 times height 1 gives volume 3, so six times the signed volume is 18 in every case.
    EXPECT_NEAR(signed_volume6(m), 6 * 3.0, 1e-4);
  }
  // Degenerate inputs stay as they were built: no area, or no height.
  const Mesh flat_poly = eval_ok({ops::Extrude{{{0, 0}, {1, 1}, {2, 2}}, 1.0f, 0.0f, 0.0f, 0}});
  EXPECT_EQ(flat_poly.tris[0], (glm::uvec4{9, 0, 1, 0}));
  // Equal heights give no height, so the clockwise polygon keeps its built order (centre 15, 0,
  // 1).
  const Mesh flat_push = eval_ok({ops::Extrude{cw, 0.5f, 0.5f, 0.0f, 0}});
  EXPECT_EQ(flat_push.tris[0], (glm::uvec4{15, 0, 1, 0}));
}

// Lathes face out whichever way round the profile runs, which side of the axis it is drawn on
// and which way it is swept; so do cubes and cylinders given a negative size or height, wheels
// whose bore is wider than their tread, stones of negative size, and tread lugs given a negative
// width, extent or half width (one or all three).
TEST(OpsPrimitives, SolidsWindOutwardWhicheverWayTheyAreGiven) {
  std::vector<ops::ProfPt> cw = square_profile();
  std::reverse(cw.begin(), cw.end());
  std::vector<ops::ProfPt> far_side = cw;  // mirrored across the axis: counter-clockwise there
  // Negating s moves the clockwise profile to the other side of the axis, where it runs
  // counter-clockwise.
  for (ops::ProfPt& p : far_side) p.s = -p.s;
  // Builds a six-lug, two-row tread with taper 0.3. The lug width, height and half width are
  // given, so any of them can be flipped negative.
  const auto lugs = [](float block_w, float block_h, float hw) {
    ops::Tread t = tread(6, {0.3f, 0.7f});
    t.block_w = block_w;
    t.block_h = block_h;
    t.hw = hw;
    t.taper = 0.3f;
    return t;
  };
  const Op cases[] = {
      ops::Revolve{square_profile(), 16, 1.0f}, ops::Revolve{cw, 16, 1.0f},         ops::Revolve{far_side, 16, 1.0f},
      ops::Revolve{square_profile(), 16, -0.25f}, ops::Revolve{cw, 16, 0.5f},       ops::Revolve{cw, 16, -0.25f},
      ops::Cube{-1.0f, 0},                       ops::Cylinder{8, 2, 1.0f, -2.0f, 0}, ops::Cylinder{8, 2, -1.0f, 2.0f, 0},
      ops::Wheel{16, 1.0f, 2.0f, 1.0f, 0.2f, 0}, ops::Wheel{16, -2.0f, -1.0f, 1.0f, 0.2f, 0},
      ops::Rock{1, -1.0f, 0},                    ops::Rough{1, -1.0f, 0},
      lugs(-0.74f, 0.1f, 0.4f),                  lugs(0.74f, -0.1f, 0.4f),            lugs(0.74f, 0.1f, -0.4f),
      lugs(-0.74f, -0.1f, 0.4f),                 lugs(-0.74f, -0.1f, -0.4f),
  };
  for (const Op& op : cases) {
    // Names the op in any failure by its serialized text.
    SCOPED_TRACE(op.serialize());
    const Mesh m = eval_ok({op});
    expect_invariants(m);
    EXPECT_GT(signed_volume6(m), 1e-3);
  }
  // The same corners as the counter-clockwise profile's, half a turn on: only the order differs.
  const Mesh ccw_mesh = eval_ok({ops::Revolve{square_profile(), 16, 1.0f}});
  const Mesh cw_mesh = eval_ok({ops::Revolve{cw, 16, 1.0f}});
  EXPECT_EQ(cw_mesh.positions.size(), ccw_mesh.positions.size());
  // Reversing the profile must give the same enclosed volume, to a relative 1e-9.
  EXPECT_NEAR(signed_volume6(cw_mesh), signed_volume6(ccw_mesh), 1e-9 * signed_volume6(ccw_mesh));
  // A profile without area (two coincident walls) is left as built, whichever way it is swept:
  // the first quad splits along the tied diagonal as (Aj, Bj, Bn).
  const Mesh walls = eval_ok({ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 16, -0.25f}});
  // Corners 0, 52 and 53 are ring 0 sample 0, ring 1 sample 0 and ring 1 sample 1.
  EXPECT_EQ(walls.tris[0], (glm::uvec4{0, 52, 53, 0}));
}

TEST(OpsPrimitives, WheelShoulderStopsAtTheSmallerLimit) {
  auto outer_top = [](const Mesh& m) { return m.positions[4 * 2 + 1]; };  // quad 3, corner b: (Rs, a0, hw)
  // A shoulder of 5 is far beyond both limits. Here the wheel is wide in radius, so the width
  // bound wins and the outer corner drops by 0.45.
  const Mesh by_width = eval_ok({ops::Wheel{3, 10.0f, 1.0f, 1.0f, 5.0f, 0}});
  EXPECT_NEAR(outer_top(by_width).x, 10.0f - 0.45f, 1e-5f);
  // Here the radial depth is only 0.2, so the shoulder stops at 0.18.
  const Mesh by_depth = eval_ok({ops::Wheel{3, 1.2f, 1.0f, 10.0f, 5.0f, 0}});
  EXPECT_NEAR(outer_top(by_depth).x, 1.2f - 0.18f, 1e-5f);
  // A NaN shoulder lands on the same limit as an oversized one instead of spreading NaN.
  const Mesh nan_shoulder = eval_ok({ops::Wheel{3, 1.2f, 1.0f, 10.0f, std::nanf(""), 0}});
  EXPECT_NEAR(outer_top(nan_shoulder).x, 1.2f - 0.18f, 1e-5f);
}

TEST(OpsPrimitives, BadSizesGiveEmptyOrFiniteGeometry) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // A negative or NaN width yields a wheel with no triangles, without any error.
  for (const float width : {-1.0f, nan}) EXPECT_TRUE(eval_ok({ops::Wheel{8, 2.0f, 1.0f, width, 0.1f, 0}}).tris.empty());
  const std::vector<Op> odd{ops::Cube{nan, 0}, ops::Cube{inf, 0}, ops::Cylinder{5, 1, nan, 1.0f, 0},
                            ops::Revolve{{{1, 0, 0}, {1, 1, 0}}, 8, nan}};
  // Non-finite sizes and arcs must give empty meshes that still pass the oracle.
  for (const Op& op : odd) {
    const Mesh m = eval_ok({op});
    expect_invariants(m);
    EXPECT_TRUE(m.tris.empty()) << op.name();
  }
  // A partly bad op keeps its good triangles.
  const Mesh partly = eval_ok({ops::Extrude{{{0, 0}, {1, 0}, {1, 1}, {0, inf}}, 0, 1, 0, 0}});
  expect_invariants(partly);
  EXPECT_FALSE(partly.tris.empty());
}

// ---------------------------------------------------------------------------------------------
// Tread

TEST(OpsTread, LugPlacementAndReveal) {
  // Twenty lugs per row put the lugs 0.05 apart in u.
  const Mesh full = eval_ok({tread(20, {0.2f, 0.5f, 0.8f})});
  // The first lug of rows 0 and 1: top-face centre point sits at u = 0 and u = 0.025.
  auto lug_angle = [&](std::size_t lug) {
    glm::vec3 c(0.0f);
    for (int k = 0; k < 8; ++k) c += full.positions[lug * 24 + k];
    return std::atan2(c.y, c.x) / 6.2831855f;
  };
  EXPECT_NEAR(lug_angle(0), 0.0f, 1e-5f);
  EXPECT_NEAR(lug_angle(1), 0.05f, 1e-5f);
  EXPECT_NEAR(lug_angle(20), 0.025f, 1e-5f);

  // With reveal 0 no lug appears. With 0.5, the 5 lugs at u = 0 to 0.4 appear, each with 24
  // positions.
  auto t = tread(10, {0.3f});
  t.reveal = 0.0f;
  EXPECT_TRUE(eval_ok({t}).positions.empty());
  t.reveal = 0.5f;
  EXPECT_EQ(eval_ok({t}).positions.size(), 5u * 24);

  // reveal 0.42: lug 4 (u = 0.4) is part grown; its top ring at rf + f (rt - rf).
  t.reveal = 0.42f;
  // Zero crowns keep the radii free of any crown term, so the expected radii come out exact.
  t.crown_f = t.crown_t = 0.0f;
  const Mesh growing = eval_ok({t});
  ASSERT_EQ(growing.positions.size(), 5u * 24);
  // Worked numbers: x = 0.02 / 0.045 ≈ 0.444, so f = 1 − 0.556² ≈ 0.691. The top ring then sits at
  // a radius of about 1.069, and the ring at index 8 sits 0.05·f below it.
  const float x = (0.42f - 0.4f) / 0.045f;
  const float f = 1.0f - (1.0f - x) * (1.0f - x);
  const glm::vec3 top = growing.positions[4 * 24];
  const glm::vec3 edge = growing.positions[4 * 24 + 8];
  EXPECT_NEAR(std::hypot(top.x, top.y), 1.0f + 0.1f * f, 1e-5f);
  EXPECT_NEAR(std::hypot(edge.x, edge.y), 1.0f + 0.1f * f - 0.05f * f, 1e-5f);
}

TEST(OpsTread, TopsFaceAwayFromTheAxis) {
  auto t = tread(6, {0.5f});
  t.crown_f = t.crown_t = 0.0f;
  // Each lug is 38 triangles, and its first 6 fan the 8-point top outline.
  const Mesh m = eval_ok({t});
  // The top fan of every lug: its right-hand normal points away from the axis.
  for (std::size_t lug = 0; lug < 6; ++lug) {
    for (std::size_t k = 0; k < 6; ++k) {
      const glm::uvec4 fan = m.tris[lug * 38 + k];
      const glm::vec3 a = m.positions[fan.x], b = m.positions[fan.y], c = m.positions[fan.z];
      // The normal's dot product with the point's radial direction in xy must be positive, meaning
      // the normal points outward.
      EXPECT_GT(glm::dot(glm::cross(b - a, c - a), glm::vec3(a.x, a.y, 0.0f)), 0.0f) << lug << " " << k;
    }
  }
  for (const glm::uvec4& tri : m.tris) EXPECT_EQ(tri.w, 7u);
}

TEST(OpsTread, FlatBlocksStayFinite) {
  auto t = tread(8, {0.25f, 0.75f});
  // Zero block height makes flat lugs, yet each lug still gets 24 positions and 38 triangles.
  // Eight lugs in 2 rows make 16.
  t.block_h = 0.0f;
  t.taper = 0.3f;
  const Mesh m = eval_ok({t});
  expect_invariants(m);
  EXPECT_EQ(m.positions.size(), 16u * 24);
  EXPECT_EQ(m.tris.size(), 16u * 38);
  // The outline's u extent still follows the taper's limits: at vlo the half width is
  // (hb - ch)(1 - taper sg); row 0 has vc < 0.5, so sg = -1 and the factor is 1.3.
  const float hb = (0.5f / 8.0f) * 0.74f;
  const float ch = 0.24f * hb;
  const glm::vec3 p1 = m.positions[8 + 1];  // ring B, P1 of lug 0
  EXPECT_NEAR(std::atan2(p1.y, p1.x) / 6.2831855f, -(hb - ch) * 1.3f, 1e-6f);
}

TEST(OpsTread, RectangleOutlineRepeatsCorners) {
  auto t = tread(4, {0.5f});
  t.chamfer = 0.0f;
  const Mesh m = eval_ok({t});
  // With no chamfer, the 8-point outline collapses to a rectangle whose 4 corners each appear
  // twice in ring B.
  for (int pair : {0, 2, 4, 6}) EXPECT_EQ(m.positions[8 + pair], m.positions[8 + pair + 1]);
}

// ---------------------------------------------------------------------------------------------
// Budget

TEST(OpsBudget, HostileCountsFailFast) {
  // Counts are checked before any geometry is built, against limits of 16,000,000 triangles and
  // 32,000,000 positions. Products that overflow 64 bits are reported at the largest 64-bit value.
  const std::vector<std::pair<Op, std::string>> cases{
      {ops::Cylinder{4'000'000'000u, 4'000'000'000u, 1, 1, 0},
       "op graph too large: Cylinder would make 18446744073709551615 triangles (limit 16000000)"},
      {ops::Wheel{1'000'000'000u, 2, 1, 1, 0, 0}, "op graph too large: Wheel would make 18000000000 triangles (limit 16000000)"},
      {ops::Revolve{square_profile(), 4'294'967'295u, 1.0f},
       "op graph too large: Revolve would make 893353197360 triangles (limit 16000000)"},
      {ops::Revolve{{{0, 0, 0}, {0, 1, 0}}, 4'294'967'295u, 1.0f},
       "op graph too large: Revolve would make 223338299340 positions (limit 32000000)"},
      {ops::Revolve{{{0, 0, 0}, {1e30f, 0, 0}}, 3, 1.0f},
       "op graph too large: Revolve would make 18446744073709551615 positions (limit 32000000)"},
      {tread(4'294'967'295u, {0.5f, 0.5f}), "op graph too large: Tread would make 326417514420 triangles (limit 16000000)"},
  };
  // Each hostile op must fail with exactly its message and build nothing.
  for (const auto& [op, message] : cases) {
    auto mesh = ops::eval(ops::OpList{op});
    ASSERT_FALSE(mesh.has_value()) << message;
    EXPECT_EQ(mesh.error(), message);
  }
  // The budget is shared by the whole list.
  ops::OpList two(2, ops::Cylinder{2000, 2000, 1, 1, 0});  // 8 004 000 triangles each
  auto mesh = ops::eval(two);
  ASSERT_FALSE(mesh.has_value());
  EXPECT_EQ(mesh.error(), "op graph too large: Cylinder would make 16008000 triangles (limit 16000000)");
}



// ---------------------------------------------------------------------------------------------
// Writer and tree reader

namespace json_cases {

using nlohmann::json;

// One op of every kind, nested lists included; every f32 finite.
ops::OpList every_kind() {
  // The list is shared as the sub-list of several wrapper kinds so that nesting gets exercised.
  ops::OpList inner{ops::Cube{2.0f, 1}, ops::Rough{3, 0.5f, 0}};
  // Entries follow tag order, so position i holds kind i; the round-trip test relies on this. The
  // Glb path and Text string need escaping, and the floats include both fixed and exponent forms.
  return {
      ops::Revolve{{{0.0f, 0.0f, 0}, {0.5f, 0.0f, 1}, {0.5f, 1.0f, 1}}, 64, 0.75f},
      ops::Cube{1.5f, 2},
      ops::Rough{7, 2.3f, 1},
      ops::Rock{9, 0.8f, 3},
      ops::Glb{"models/a \"b\".glb", 64, 1.0f},
      ops::Cylinder{12, 2, 0.5f, 1.25f, 4},
      ops::Wheel{48, 2.0f, 1.2f, 0.9f, 0.1f, 5},
      ops::Extrude{{{0, 0}, {1, 0}, {0.5f, 0.8660254f}}, -0.1f, 0.2f, 0.15f, 6},
      ops::Text{"Korvane\n\t\x01 é", "serif", 0.3f, 0.0f, 0.05f, 7},
      ops::Transform{{0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 45.0f}, 0.5f, inner},
      ops::Bevel{0.02f, inner},
      ops::ExtrudeNormals{0.1f, 0.2f, true, inner},
      ops::Subsurf{2, inner},
      ops::Boolean{"difference", inner, {ops::Cube{1.0f, 0}}},
      ops::ArrayRadial{6, 0.1f, inner},
      ops::ArrayLinear{3, {1.0f, 0.0f, -1e-7f}, {}},
      ops::Wrap{1.5e13f, {ops::Transform{{1, 2, 3}, {4, 5, 6}, 7, inner}}},
      ops::Tread{15, {0.2f, 0.5f, 0.8f}, 0.74f, 0.245f, 0.24f, 0.1f, 0.42f, 1.0f, 0.05f, 1.1f, 0.04f, 0.4f, 8},
  };
}

TEST(OpsJson, WriterRoundTripsEveryKindThroughTheTree) {
  const ops::OpList ops = every_kind();
  // Guards the tag-order layout of every_kind; the kinds' declaration order is what fixes it.
  for (std::size_t tag = 0; tag < ops::KIND_COUNT; ++tag) EXPECT_EQ(ops[tag].tag(), tag);
  const std::string text = ops::write_ops(ops);
  // Goes text → library JSON tree → ops. Rewriting the result must reproduce the text exactly.
  auto back = ops::ops_from_tree(json::parse(text));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, ops);
  EXPECT_EQ(ops::write_ops(*back), text);
}

TEST(OpsJson, WriterLayout) {
  const ops::OpList ops{ops::Transform{{0, 0, 1}, {0, 0, 45}, 0.5f, {ops::Cube{2, 1}}},
                        ops::Revolve{{{0, 0, 0}, {0.5f, 1, 1}}, 64, 1.0f}, ops::ArrayLinear{0, {1, 2, 3}, {}}};
  // Layout: two-space indent, floats always with a decimal point, integers bare, and an empty
  // sub-list as [] on one line.
  EXPECT_EQ(ops::write_ops(ops), R"([
  {
    "Transform": {
      "translate": [
        0.0,
        0.0,
        1.0
      ],
      "rotate": [
        0.0,
        0.0,
        45.0
      ],
      "scale": 0.5,
      "sub": [
        {
          "Cube": {
            "size": 2.0,
            "mat": 1
          }
        }
      ]
    }
  },
  {
    "Revolve": {
      "profile": [
        {
          "s": 0.0,
          "z": 0.0,
          "mat": 0
        },
        {
          "s": 0.5,
          "z": 1.0,
          "mat": 1
        }
      ],
      "radial": 64,
      "arc": 1.0
    }
  },
  {
    "ArrayLinear": {
      "count": 0,
      "step": [
        1.0,
        2.0,
        3.0
      ],
      "sub": []
    }
  }
])");
  EXPECT_EQ(ops::write_ops({}), "[]");
  // serialize writes one op in the same indented layout without any trailing newline.
  EXPECT_EQ(ops::Op(ops::Cube{1, 0}).serialize(), "{\n  \"Cube\": {\n    \"size\": 1.0,\n    \"mat\": 0\n  }\n}");
}

TEST(OpsJson, WriterNumbersAndText) {
  // Takes the text between "size": and the following comma.
  auto size_text = [](float v) {
    const std::string s = ops::Op(ops::Cube{v, 0}).serialize();
    const auto from = s.find("\"size\": ") + 8;
    return s.substr(from, s.find(',', from) - from);
  };
  // Floats use their shortest round-trip digits: fixed notation from 1e-6 up to 1e12, and
  // exponents outside that range. Integral values gain ".0", negative zero keeps its sign, and NaN
  // and infinities become null.
  const std::vector<std::pair<float, std::string>> numbers{
      {1.0f, "1.0"},          {360.0f, "360.0"},         {0.05f, "0.05"},         {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},        {1.5e13f, "1.5e+13"},      {1e12f, "1000000000000.0"}, {0.0f, "0.0"},
      {-0.0f, "-0.0"},        {-2.5f, "-2.5"},           {0.1f, "0.1"},           {3.4028235e38f, "3.4028235e+38"},
      {1.2345e-5f, "0.000012345"}, {std::numeric_limits<float>::quiet_NaN(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
  };
  for (const auto& [v, text] : numbers) EXPECT_EQ(size_text(v), text) << text;

  const std::string s = ops::Op(ops::Text{"q\"b\\s\b\t\n\f\r\x01\x1f é", "", 1, 0, 1, 0}).serialize();
  EXPECT_NE(s.find(R"("text": "q\"b\\s\b\t\n\f\r\u0001\u001f é")"), std::string::npos) << s;
}

TEST(OpsJson, TreeReaderAcceptsTheExampleDocument) {
  // Profile points may be written as [s, z, mat] arrays or as objects in the same list. The
  // Revolve here omits arc, which defaults to 1.
  const json doc = json::parse(
      R"([{"Transform":{"translate":[0.0,0.0,1.0],"rotate":[0.0,0.0,45.0],"scale":0.5,"sub":[{"Cube":{"size":2,"mat":1}}]}},)"
      R"({"Revolve":{"profile":[[0.0,0.0,0],[0.5,0.0,1],[0.5,1.0,1],{"s":0.0,"z":1.0,"mat":0}],"radial":64}}])");
  auto ops = ops::ops_from_tree(doc);
  ASSERT_TRUE(ops.has_value()) << ops.error();
  const ops::OpList want{ops::Transform{{0, 0, 1}, {0, 0, 45}, 0.5f, {ops::Cube{2, 1}}},
                         ops::Revolve{{{0, 0, 0}, {0.5f, 0, 1}, {0.5f, 1, 1}, {0, 1, 0}}, 64, 1.0f}};
  EXPECT_EQ(*ops, want);
}

TEST(OpsJson, TreeReaderDefaultsAndLenience) {
  auto one = [](const char* text) {
    auto op = ops::op_from_tree(json::parse(text));
    EXPECT_TRUE(op.has_value()) << text << ": " << op.error();
    return op ? *op : ops::Op{};
  };
  // Rough's mat defaults to 0 and Revolve's arc to 1. An unknown member is ignored whatever its
  // contents.
  EXPECT_EQ(one(R"({"Rough":{"seed":1,"height":2}})"), ops::Op(ops::Rough{1, 2.0f, 0}));
  EXPECT_EQ(one(R"({"Revolve":{"profile":[],"radial":3}})"), ops::Op(ops::Revolve{{}, 3, 1.0f}));
  EXPECT_EQ(one(R"({"Cube":{"size":1,"mat":2,"color":[1,{"x":null}]}})"), ops::Op(ops::Cube{1.0f, 2}));
  // A repeated member keeps its last value in the tree.
  EXPECT_EQ(one(R"({"Cube":{"size":1,"size":4,"mat":2}})"), ops::Op(ops::Cube{4.0f, 2}));
  const auto t = std::get<ops::Tread>(one(R"({"Tread":{"lugs":2,"vcs":[0.5],"block_w":1,"block_h":1,"chamfer":0,)"
                                          R"("r_floor":1,"crown_f":0,"r_top":1,"crown_t":0,"hw":1,"mat":0}})")
                                          .kind);
  // Tread's taper defaults to 0 and its reveal to 1 when they are absent.
  EXPECT_EQ(t.taper, 0.0f);
  EXPECT_EQ(t.reveal, 1.0f);
}

TEST(OpsJson, TreeReaderMessages) {
  // The tree reader gives the same wording as the text reader, but with no position. The top level
  // must be a list, and each element must be a map with one key naming a known kind.
  const std::vector<std::pair<const char*, std::string>> cases{
      {R"({"Cube":{"size":1,"mat":0}})", "invalid type: map, expected a sequence"},
      {R"([{"Sphere":{}}])",
       "unknown variant `Sphere`, expected one of `Revolve`, `Cube`, `Rough`, `Rock`, `Glb`, `Cylinder`, `Wheel`, "
       "`Extrude`, `Text`, `Transform`, `Bevel`, `ExtrudeNormals`, `Subsurf`, `Boolean`, `ArrayRadial`, "
       "`ArrayLinear`, `Wrap`, `Tread`"},
      {R"(["Cube"])", "invalid type: unit variant, expected struct variant"},
      {R"(["cube"])",
       "unknown variant `cube`, expected one of `Revolve`, `Cube`, `Rough`, `Rock`, `Glb`, `Cylinder`, `Wheel`, "
       "`Extrude`, `Text`, `Transform`, `Bevel`, `ExtrudeNormals`, `Subsurf`, `Boolean`, `ArrayRadial`, "
       "`ArrayLinear`, `Wrap`, `Tread`"},
      {R"([{"Cube":{"size":1,"mat":0},"Rock":{}}])", "invalid value: map, expected map with a single key"},
      {R"([{}])", "invalid value: map, expected map with a single key"},
      // A kind name with control characters is quoted escaped, so the message stays one line.
      {"[{\"Cu\\nbe\\u0001\":{}}]",
       "unknown variant `Cu\\nbe\\u{1}`, expected one of `Revolve`, `Cube`, `Rough`, `Rock`, `Glb`, `Cylinder`, "
       "`Wheel`, `Extrude`, `Text`, `Transform`, `Bevel`, `ExtrudeNormals`, `Subsurf`, `Boolean`, `ArrayRadial`, "
       "`ArrayLinear`, `Wrap`, `Tread`"},
      {R"([5])", "invalid type: integer `5`, expected string or map"},
      {R"([[]])", "invalid type: sequence, expected string or map"},
      {R"([{"Cube":[1.0,3]}])", "invalid type: sequence, expected struct variant"},
      {R"([{"Cube":null}])", "invalid type: null, expected struct variant"},
      {R"([{"Cylinder":{}}])", "missing field `sides`"},
      {R"([{"Cube":{"size":1,"mat":-1}}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"Cube":{"size":1,"mat":1.0}}])", "invalid type: floating point `1.0`, expected u32"},
      {R"([{"Cube":{"size":1,"mat":1e3}}])", "invalid type: floating point `1000.0`, expected u32"},
      {R"([{"Cube":{"size":1,"mat":4294967296}}])", "invalid value: integer `4294967296`, expected u32"},
      {R"([{"Cube":{"size":"big","mat":1}}])", "invalid type: string \"big\", expected f32"},
      {R"([{"Cube":{"size":null,"mat":1}}])", "invalid type: null, expected f32"},
      {R"([{"Cube":{"size":1e39,"mat":1}}])", "invalid value: floating point `1e+39`, expected f32 in field `size`"},
      {R"([{"Cube":{"size":"x","mat":-1}}])", "invalid value: integer `-1`, expected u32"},  // sorted: mat first
      {R"([{"Glb":{"path":3,"mat":1}}])", "invalid type: integer `3`, expected a string"},
      {R"([{"Wrap":{"r":1,"sub":{}}}])", "invalid type: map, expected a sequence"},
      {R"([{"Transform":{"translate":[1,2],"rotate":[0,0,0],"scale":1,"sub":[]}}])",
       "invalid length 2, expected an array of length 3"},
      {R"([{"Transform":{"translate":[1,2,3,4],"rotate":[0,0,0],"scale":1,"sub":[]}}])",
       "invalid length 4, expected fewer elements in array"},
      {R"([{"Transform":{"translate":true,"rotate":[0,0,0],"scale":1,"sub":[]}}])",
       "invalid type: boolean `true`, expected an array of length 3"},
      {R"([{"ExtrudeNormals":{"amount":1,"inset":0,"checker":1,"sub":[]}}])",
       "invalid type: integer `1`, expected a boolean"},
      {R"([{"Revolve":{"profile":[[1,2]],"radial":3}}])", "invalid length 2, expected struct ProfPt with 3 elements"},
      {R"([{"Revolve":{"profile":[[1,2,3,4]],"radial":3}}])", "invalid length 4, expected fewer elements in array"},
      {R"([{"Revolve":{"profile":["x"],"radial":3}}])", "invalid type: string \"x\", expected struct ProfPt"},
      {R"([{"Revolve":{"profile":[{"s":1,"z":2}],"radial":3}}])", "missing field `mat`"},
      {R"([{"Extrude":{"poly":[[0,0],[1]],"z0":0,"z1":1,"chamfer":0,"mat":0}}])",
       "invalid length 1, expected an array of length 2"},
      {R"([{"Wrap":{"r":1,"sub":[{"Bevel":{"amount":1,"sub":[{"Cube":{"size":1}}]}}]}}])", "missing field `mat`"},
  };
  // Each document must fail with exactly its listed message and no partial list.
  for (const auto& [text, message] : cases) {
    auto ops = ops::ops_from_tree(json::parse(text));
    ASSERT_FALSE(ops.has_value()) << text;
    EXPECT_EQ(ops.error(), message) << text;
  }
}

// Runs the same every-kind list through the streaming text reader rather than through the tree.
TEST(OpsJson, TextReaderRoundTripsEveryKind) {
  const ops::OpList ops = every_kind();
  auto back = ops::parse_ops(ops::write_ops(ops));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, ops);
}

TEST(OpsJson, TextReaderAcceptsArrayFormsAndDefaults) {
  // The text reader also takes a kind's fields as a positional array in declaration order, skips
  // unknown members at any depth, and allows whitespace around the document.
  auto back = ops::parse_ops(
      R"( [{"Transform":{"translate":[0.0,0.0,1.0],"rotate":[0.0,0.0,45.0],"scale":0.5,"sub":[{"Cube":{"size":2,"mat":1}}]}},)"
      R"({"Revolve":{"profile":[[0.0,0.0,0],[0.5,0.0,1],[0.5,1.0,1],{"s":0.0,"z":1.0,"mat":0}],"radial":64}},)"
      R"({"Cube":[1.0,3]},{"Rough":[4,0.5]},{"Cube":{"color":{"r":[1,2]},"mat":2,"size":1}},)"
      R"({"Tread":[2,[0.5],1,1,0]}] )");
  // The last one lacks r_floor, so it fails; without it everything reads.
  ASSERT_FALSE(back.has_value());
  // The reported column is where the short Tread array closes.
  EXPECT_EQ(back.error(), "invalid length 7, expected struct variant Op::Tread with 13 elements at line 1 column 323");
  back = ops::parse_ops(
      R"([{"Transform":{"translate":[0.0,0.0,1.0],"rotate":[0.0,0.0,45.0],"scale":0.5,"sub":[{"Cube":{"size":2,"mat":1}}]}},)"
      R"({"Revolve":{"profile":[[0.0,0.0,0],[0.5,0.0,1],[0.5,1.0,1],{"s":0.0,"z":1.0,"mat":0}],"radial":64}},)"
      R"({"Cube":[1.0,3]},{"Rough":[4,0.5]},{"Cube":{"color":{"r":[1,2]},"mat":2,"size":1}},)"
      R"({"Tread":[2,[0.5],1,1,0,0.25,0.5,1,0,1.2,0,0.3,9]}])");
  ASSERT_TRUE(back.has_value()) << back.error();
  const ops::OpList want{ops::Transform{{0, 0, 1}, {0, 0, 45}, 0.5f, {ops::Cube{2, 1}}},
                         ops::Revolve{{{0, 0, 0}, {0.5f, 0, 1}, {0.5f, 1, 1}, {0, 1, 0}}, 64, 1.0f},
                         ops::Cube{1, 3},
                         ops::Rough{4, 0.5f, 0},
                         ops::Cube{1, 2},
                         ops::Tread{2, {0.5f}, 1, 1, 0, 0.25f, 0.5f, 1, 0, 1.2f, 0, 0.3f, 9}};
  EXPECT_EQ(*back, want);
  // A whitespace-padded empty list reads as an empty op list.
  EXPECT_EQ(ops::parse_ops(" [ ] ").value(), ops::OpList{});
}

TEST(OpsJson, TextReaderMessages) {
  const std::string unknown_tail =
      ", expected one of `Revolve`, `Cube`, `Rough`, `Rock`, `Glb`, `Cylinder`, `Wheel`, `Extrude`, `Text`, "
      "`Transform`, `Bevel`, `ExtrudeNormals`, `Subsurf`, `Boolean`, `ArrayRadial`, `ArrayLinear`, `Wrap`, `Tread`";
  // The text reader checks in document order, so with both size and mat bad it names size first,
  // where the tree reader names mat. It also rejects duplicate fields, extra array elements and
  // trailing commas, and it reports line and column.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"Cube":{"size":1,"mat":0}})", "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"Sphere":{}}])", "unknown variant `Sphere`" + unknown_tail + " at line 1 column 10"},
      {R"(["Cube"])", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {R"(["cube"])", "unknown variant `cube`" + unknown_tail + " at line 1 column 7"},
      {"[{\"Cu\\nbe\\t\":{}}]", "unknown variant `Cu\\nbe\\t`" + unknown_tail + " at line 1 column 12"},
      {R"([{"Cube":{"size":1,"mat":0},"Rock":{}}])", "expected value at line 1 column 27"},
      {R"([{}])", "expected value at line 1 column 3"},
      {R"([5])", "expected value at line 1 column 2"},
      {R"([[]])", "expected value at line 1 column 2"},
      {R"([null])", "expected value at line 1 column 2"},
      {R"([{"Cube":{"size":1,"size":2,"mat":0}}])", "duplicate field `size` at line 1 column 25"},
      {R"([{"Cube":{"mat":0,"size":1,"size":"x"}}])", "duplicate field `size` at line 1 column 33"},
      {R"([{"Cylinder":{}}])", "missing field `sides` at line 1 column 15"},
      {R"([{"Cube":{"size":1,"mat":-1}}])", "invalid value: integer `-1`, expected u32 at line 1 column 27"},
      {R"([{"Cube":{"size":1,"mat":1.0}}])", "invalid type: floating point `1.0`, expected u32 at line 1 column 28"},
      {R"([{"Cube":{"size":1e39,"mat":1}}])",
       "invalid value: floating point `1e+39`, expected f32 in field `size` at line 1 column 21"},
      {R"([{"Cube":{"size":null,"mat":1}}])", "invalid type: null, expected f32 at line 1 column 21"},
      {R"([{"Cube":[1.0]}])", "invalid length 1, expected struct variant Op::Cube with 2 elements at line 1 column 14"},
      {R"([{"Cube":[1.0,3,4]}])", "trailing characters at line 1 column 17"},
      {R"([{"Cube":[1.0,3,]}])", "trailing comma at line 1 column 17"},
      {R"([{"Cube":5}])", "invalid type: integer `5`, expected struct variant Op::Cube at line 1 column 10"},
      {R"([{"Cube":{"size":"x","mat":-1}}])", "invalid type: string \"x\", expected f32 at line 1 column 20"},
      {R"([{"Transform":{"translate":[1,2],"rotate":[0,0,0],"scale":1,"sub":[]}}])",
       "invalid length 2, expected an array of length 3 at line 1 column 32"},
      {R"([{"Transform":{"translate":[1,2,3,4],"rotate":[0,0,0],"scale":1,"sub":[]}}])",
       "trailing characters at line 1 column 35"},
      {R"([{"ExtrudeNormals":{"amount":1,"inset":0,"checker":1,"sub":[]}}])",
       "invalid type: integer `1`, expected a boolean at line 1 column 52"},
      {R"([{"Tread":[2,[0.5],1,1,0,0]}])",
       "invalid length 7, expected struct variant Op::Tread with 13 elements at line 1 column 27"},
      {R"([{"Revolve":{"profile":[[1,2]],"radial":3}}])",
       "invalid length 2, expected struct ProfPt with 3 elements at line 1 column 29"},
      {R"([{"Revolve":{"profile":[[1,2,3,4]],"radial":3}}])", "trailing characters at line 1 column 32"},
      {R"([{"Revolve":{"profile":["x"],"radial":3}}])",
       "invalid type: string \"x\", expected struct ProfPt at line 1 column 27"},
      {R"([] x)", "trailing characters at line 1 column 4"},
      {"[\n  {\"Cube\": {\n    \"size\": 1,\n    \"mat\": true\n  }}\n]",
       "invalid type: boolean `true`, expected u32 at line 4 column 15"},
      {R"([{"Cube":{"size":1,"mat":0})", "EOF while parsing an object at line 1 column 27"},
      {R"([{"Cube":{"size":1 "mat":0}}])", "expected `,` or `}` at line 1 column 20"},
  };
  for (const auto& [text, message] : cases) {
    auto ops = ops::parse_ops(text);
    ASSERT_FALSE(ops.has_value()) << text;
    EXPECT_EQ(ops.error(), message) << text;
  }
}

TEST(OpsJson, EveryCutOfADocumentFailsCleanly) {
  const std::string text = ops::write_ops(every_kind());
  // Each proper prefix of a valid document, including the empty one, must fail with a positioned
  // message rather than yield a partial list.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    auto ops = ops::parse_ops(std::string_view(text).substr(0, cut));
    ASSERT_FALSE(ops.has_value()) << cut;
    EXPECT_NE(ops.error().find(" at line "), std::string::npos) << ops.error();
  }
}

TEST(OpsJson, NestingDepth) {
  // Each nested op list costs three levels (list, op object, field object); 41 transforms around
  // a cube reach level 126, 42 put the cube's op object at level 128.
  auto nested = [](int transforms) {
    // Each Transform wraps the next level in its sub list; the cube sits innermost.
    std::string text = "[";
    for (int i = 0; i < transforms; ++i) text += R"({"Transform":{"translate":[0,0,0],"rotate":[0,0,0],"scale":1,"sub":[)";
    text += R"({"Cube":{"size":1,"mat":0}})";
    for (int i = 0; i < transforms; ++i) text += "]}}";
    return text + "]";
  };
  auto ok = ops::parse_ops(nested(41));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ops::OpList expected{ops::Cube{1, 0}};
  // Builds the expected nesting from the inside out.
  for (int i = 0; i < 41; ++i) expected = {ops::Transform{{0, 0, 0}, {0, 0, 0}, 1, expected}};
  EXPECT_EQ(*ok, expected);
  EXPECT_EQ(ops::ops_from_tree(json::parse(nested(41))).value(), expected);

  const std::string deep = nested(42);
  auto too_deep = ops::parse_ops(deep);
  ASSERT_FALSE(too_deep.has_value());
  // The column is deep.find of the cube's opening brace plus 1, which is the 1-based column of
  // that brace. Both readers share the limit, but only the text reader gives a position.
  EXPECT_EQ(too_deep.error(), fmt::format("recursion limit exceeded at line 1 column {}", deep.find("{\"Cube\"") + 1));
  EXPECT_EQ(ops::ops_from_tree(json::parse(deep)).error(), "recursion limit exceeded");
}

TEST(OpsJson, NonFiniteValuesDoNotComeBack) {
  // An infinite size is written as null, and both readers refuse null for an f32, so the value
  // cannot come back.
  const ops::OpList ops{ops::Cube{std::numeric_limits<float>::infinity(), 0}};
  auto back = ops::ops_from_tree(json::parse(ops::write_ops(ops)));
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error(), "invalid type: null, expected f32");
  auto text_back = ops::parse_ops(ops::write_ops(ops));
  ASSERT_FALSE(text_back.has_value());
  // The position points into the writer's indented layout: the size line is the fourth.
  EXPECT_EQ(text_back.error(), "invalid type: null, expected f32 at line 4 column 18");
}

// "-0" is an integer whose value is 0 (a u32 field takes it) and a float that keeps its sign,
// alike in both readers; the tree as our own parser builds it keeps the sign.
TEST(OpsJson, ReadersAgreeOnNegativeZero) {
  // "-0" in a u32 field reads as 0, and in an f32 field it reads as negative zero.
  const std::string text = R"([{"Cube":{"size":-0,"mat":-0}}])";
  auto from_text = ops::parse_ops(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error();
  // Parses with the project's own JSON reader rather than the library's, because that is the tree
  // that keeps the sign.
  auto tree = util::json::parse<json>(text);
  ASSERT_TRUE(tree.has_value()) << tree.error();
  auto from_tree = ops::ops_from_tree(*tree);
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
  for (const auto* list : {&*from_text, &*from_tree}) {
    const auto& cube = std::get<ops::Cube>(list->at(0).kind);
    EXPECT_EQ(cube.mat, 0u);
    EXPECT_TRUE(std::signbit(cube.size));
  }
  // "-0.0" is a float literal, so the u32 field rejects it even though its value is zero.
  EXPECT_EQ(ops::parse_ops(R"([{"Cube":{"size":1,"mat":-0.0}}])").error(),
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 29");
}

}  // namespace json_cases
}  // namespace
