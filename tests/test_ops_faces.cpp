// Op graph: face recovery, ExtrudeNormals, Bevel and Catmull-Clark subdivision.
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <glm/geometric.hpp>

#include "ops/faces.hpp"
#include "ops/ops.hpp"
#include "support/mesh_oracle.hpp"

namespace {

using ops::Mesh;
using ops::OpList;
using testsupport::signed_volume;
using testsupport::surface_area;

Mesh eval_ok(const OpList& list) {
  auto mesh = ops::eval(list);
  EXPECT_TRUE(mesh.has_value()) << mesh.error();
  return mesh ? *mesh : Mesh{};
}

template <typename R>
Mesh ok(R result) {
  EXPECT_TRUE(result.has_value()) << result.error();
  return result ? *result : Mesh{};
}

Mesh unit_cube(std::uint32_t mat = 1) { return eval_ok({ops::Cube{1.0f, mat}}); }

ops::Op moved(float x, float y, float z, OpList sub) { return ops::Transform{{x, y, z}, {0, 0, 0}, 1.0f, std::move(sub)}; }

// A flat mesh in z = 0 from points and counter-clockwise triangles (positions shared).
Mesh flat_mesh(const std::vector<glm::vec2>& pts, const std::vector<glm::uvec3>& tris, std::uint32_t mat = 0) {
  Mesh m;
  for (const glm::vec2& p : pts) m.positions.emplace_back(p.x, p.y, 0.0f);
  m.uvs.assign(m.positions.size(), glm::vec2(0.0f));
  for (const glm::uvec3& t : tris) m.tris.push_back({t.x, t.y, t.z, mat});
  return m;
}

glm::dvec3 tri_normal(const Mesh& m, const glm::uvec4& t) {
  const glm::dvec3 a(m.positions[t.x]), b(m.positions[t.y]), c(m.positions[t.z]);
  return glm::cross(b - a, c - a);
}

// ---------------------------------------------------------------------------------------------
// Face recovery

TEST(OpsFaces, KeyConversionRoundsHalvesAwayAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float value, scale;
    std::int64_t key;
  } cases[] = {
      {0.12346f, 10000, 1235}, {0.12354f, 10000, 1235}, {0.12344f, 10000, 1234},
      {2.5f, 1, 3},            {-2.5f, 1, -3},          {-0.4f, 1, 0},
      {nan, 10000, 0},         {1e30f, 10000, std::numeric_limits<std::int64_t>::max()},
      {-1e30f, 10000, std::numeric_limits<std::int64_t>::min()},
      {std::numeric_limits<float>::infinity(), 80, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(ops::key_of(c.value, c.scale), c.key) << c.value << " x " << c.scale;

  // Welding follows the keys, not the distance.
  Mesh m = flat_mesh({{0.12346f, 0}, {1, 0}, {1, 1}, {0.12354f, 0}, {1, 0}, {1, 1}, {0.12344f, 0}, {1, 0}, {1, 1}},
                     {{0, 1, 2}, {3, 4, 5}, {6, 7, 8}});
  EXPECT_EQ(ops::mesh_faces(m).positions.size(), 4u);
  EXPECT_EQ(ops::unit_or_zero(glm::vec3(0.0f)), glm::vec3(0.0f));
  EXPECT_EQ(ops::unit_or_zero(glm::vec3(nan, 1, 0)), glm::vec3(0.0f));
  EXPECT_EQ(ops::unit_or_zero(glm::vec3(0, 3, 4)), glm::vec3(0, 0.6f, 0.8f));
}

TEST(OpsFaces, CubeGivesSixQuadLoopsWoundOutward) {
  const ops::Faces faces = ops::mesh_faces(unit_cube());
  ASSERT_EQ(faces.size(), 6u);
  EXPECT_EQ(faces.positions.size(), 8u);
  for (std::size_t f = 0; f < faces.size(); ++f) {
    ASSERT_EQ(faces.loop_size(f), 4u);
    const std::uint32_t* loop = faces.loop(f);
    EXPECT_EQ(*std::min_element(loop, loop + 4), loop[0]);  // walks start at the smallest index
    const glm::vec3 a = faces.positions[loop[0]], b = faces.positions[loop[1]], c = faces.positions[loop[2]];
    EXPECT_GT(glm::dot(glm::cross(b - a, c - a), faces.normals[f]), 0.0f);
    EXPECT_GT(glm::dot(faces.normals[f], a), 0.0f);  // outward
  }
}

TEST(OpsFaces, SeparatePiecesOfOnePlaneKeepTheirOwnFaces) {
  // Two blocks side by side: both tops come out, each shrunk and raised on its own.
  const Mesh blocks = eval_ok({moved(-1, 0, 0, {ops::Cube{1.0f, 0}}), moved(1, 0, 0, {ops::Cube{1.0f, 0}})});
  EXPECT_EQ(ops::mesh_faces(blocks).size(), 12u);
  const Mesh flat = ok(ops::extrude_normals(blocks, 0.0f, 0.0f, false));
  EXPECT_NEAR(surface_area(flat), 12.0, 1e-5);
  const Mesh bevelled = ok(ops::bevel(blocks, 0.1f));
  for (const glm::vec3& p : bevelled.positions) EXPECT_GE(std::abs(p.x), 0.5f - 1e-6f);
}

TEST(OpsFaces, AFaceWithAHoleKeepsItsHole) {
  // A 4 x 4 square frame around a 2 x 2 hole, eight triangles in one plane.
  const Mesh frame = flat_mesh({{0, 0}, {4, 0}, {4, 4}, {0, 4}, {1, 1}, {3, 1}, {3, 3}, {1, 3}},
                               {{0, 1, 5}, {0, 5, 4}, {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}});
  EXPECT_EQ(ops::mesh_faces(frame).size(), 8u);  // one three-vertex face per triangle
  EXPECT_NEAR(surface_area(ok(ops::extrude_normals(frame, 0.3f, 0.2f, false))), 12.0, 1e-5);
  EXPECT_NEAR(surface_area(ok(ops::subsurf(frame, 0))), 12.0, 1e-5);
}

TEST(OpsFaces, PinchedOutlineEndsAndKeepsItsShape) {
  // A square whose triangular hole touches the border at P: the walk from A runs into the hole's
  // cycle and never returns (a rho), so the piece falls back to its triangles.
  const Mesh pinched = flat_mesh({{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}, {3, 2}, {1, 2}},
                                 {{0, 1, 6}, {1, 2, 5}, {2, 3, 5}, {5, 3, 4}, {5, 4, 6}, {6, 4, 0}});
  EXPECT_EQ(ops::mesh_faces(pinched).size(), 6u);
  EXPECT_NEAR(surface_area(ok(ops::extrude_normals(pinched, 0.0f, 0.0f, false))), 14.0, 1e-5);
}

TEST(OpsFaces, NonConvexFacesAreFilledWithoutOverlap) {
  // An L-shaped flat face: a fan from a reflex corner would overlap itself.
  const Mesh ell = flat_mesh({{0, 0}, {2, 0}, {2, 1}, {1, 1}, {1, 2}, {0, 2}}, {{0, 1, 2}, {0, 2, 3}, {0, 3, 5}, {3, 4, 5}});
  ASSERT_EQ(ops::mesh_faces(ell).size(), 1u);
  for (const Mesh& m : {ok(ops::extrude_normals(ell, 0.0f, 0.0f, false)), ok(ops::subsurf(ell, 0))}) {
    EXPECT_EQ(m.tris.size(), 4u);
    EXPECT_NEAR(surface_area(m), 3.0, 1e-6);
    for (const glm::uvec4& t : m.tris) EXPECT_GT(tri_normal(m, t).z, 0.0);
  }
}

// ---------------------------------------------------------------------------------------------
// ExtrudeNormals

TEST(OpsExtrudeNormals, CubeSidesBecomePrisms) {
  const Mesh m = eval_ok({ops::ExtrudeNormals{0.2f, 0.25f, false, {ops::Cube{1.0f, 3}}}});
  EXPECT_EQ(m.positions.size(), 40u);
  EXPECT_EQ(m.tris.size(), 44u);
  EXPECT_EQ(testsupport::mesh_invariant_error(m), "");
  for (const glm::uvec4& t : m.tris) EXPECT_EQ(t.w, 3u);
  // A raised +X face: its top corners sit 0.2 out and a quarter of the way to the face centre.
  const testsupport::MeshBounds box = testsupport::bounds(m);
  EXPECT_NEAR(box.hi.x, 0.7, 1e-6);
  EXPECT_NEAR(box.hi.z, 0.5, 1e-6);  // +Z is not a side face
  EXPECT_EQ(eval_ok({ops::ExtrudeNormals{0.2f, 0.25f, false, {}}}), Mesh{});
}

TEST(OpsExtrudeNormals, NormalZOfExactlyPointSixIsNotASide) {
  for (const float s : {1.0f, -1.0f}) {
    // cross((0,1,0), (3,0,-4)) = (-4, 0, -3): normal z = -0.6 (and +0.6 mirrored).
    Mesh m;
    m.positions = {{0, 0, 0}, {0, 1, 0}, {3 * s, 0, -4 * s}};
    m.uvs.assign(3, glm::vec2(0.0f));
    m.tris = {{0, 1, 2, 0}};
    const auto faces = ops::extrude_normals_faces(ops::mesh_faces(m));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(std::abs(faces[0].normal.z), 0.6f);
    EXPECT_FALSE(faces[0].side);
  }
}

TEST(OpsExtrudeNormals, CheckerRaisesAlternateColumnsAndRows) {
  // One ring of eight sides: columns 0, 2, 4, 6 by ascending angle.
  const Mesh ring = eval_ok({ops::Cylinder{8, 1, 1.0f, 1.0f, 0}});
  const auto faces = ops::extrude_normals_faces(ops::mesh_faces(ring));
  const std::vector<bool> picked = ops::extrude_normals_selection(faces, true);
  std::vector<std::pair<float, bool>> by_angle;
  for (std::size_t f = 0; f < faces.size(); ++f)
    if (faces[f].side) by_angle.emplace_back(std::atan2(faces[f].centroid.y, faces[f].centroid.x), picked[f]);
  ASSERT_EQ(by_angle.size(), 8u);
  std::sort(by_angle.begin(), by_angle.end());
  for (std::size_t c = 0; c < 8; ++c) EXPECT_EQ(by_angle[c].second, c % 2 == 0) << "column " << c;
  const Mesh raised = ok(ops::extrude_normals(ring, 0.1f, 0.0f, true));
  EXPECT_EQ(raised.positions.size(), 4u * 8 + 4u * 4 + 2u * 8);
  EXPECT_EQ(raised.tris.size(), 4u * 10 + 4u * 2 + 2u * 6);

  // Two stacked rings of different radius: a checkerboard over columns and rows.
  const Mesh stack = eval_ok({ops::Cylinder{8, 1, 1.0f, 1.0f, 0}, moved(0, 0, 1, {ops::Cylinder{8, 1, 0.8f, 1.0f, 0}})});
  const auto stacked = ops::extrude_normals_faces(ops::mesh_faces(stack));
  const std::vector<bool> board = ops::extrude_normals_selection(stacked, true);
  std::vector<std::tuple<float, float, bool>> cells;  // (row height, angle, picked)
  for (std::size_t f = 0; f < stacked.size(); ++f)
    if (stacked[f].side)
      cells.emplace_back(stacked[f].centroid.z, std::atan2(stacked[f].centroid.y, stacked[f].centroid.x), board[f]);
  ASSERT_EQ(cells.size(), 16u);
  std::sort(cells.begin(), cells.end());
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(std::get<2>(cells[i]), (i / 8 + i % 8) % 2 == 0) << i;

  // Without side faces the checker changes nothing.
  const Mesh slabs = flat_mesh({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}});
  EXPECT_EQ(ok(ops::extrude_normals(slabs, 0.5f, 0.1f, true)), ok(ops::extrude_normals(slabs, 0.5f, 0.1f, false)));
}

// ---------------------------------------------------------------------------------------------
// Bevel

TEST(OpsBevel, UnitCube) {
  const Mesh m = eval_ok({ops::Bevel{0.1f, {ops::Cube{1.0f, 0}}}});
  ASSERT_EQ(m.positions.size(), 24u);
  ASSERT_EQ(m.tris.size(), 44u);
  EXPECT_EQ(testsupport::mesh_invariant_error(m), "");
  for (const glm::uvec4& t : m.tris) {  // convex and centred: every triangle faces away from 0
    const glm::dvec3 centre = (glm::dvec3(m.positions[t.x]) + glm::dvec3(m.positions[t.y]) + glm::dvec3(m.positions[t.z])) / 3.0;
    EXPECT_GT(glm::dot(tri_normal(m, t), centre), 0.0);
  }
  EXPECT_GT(signed_volume(m), 0.9);
  EXPECT_LT(signed_volume(m), 1.0);
  // Every copy moved 0.1 from a cube corner along its face diagonal.
  for (const glm::vec3& p : m.positions) {
    const glm::vec3 corner = glm::sign(p) * 0.5f;
    const glm::vec3 d = p - corner;
    EXPECT_NEAR(glm::length(d), 0.1f, 1e-6f);
    EXPECT_EQ(std::count(&d.x, &d.x + 3, 0.0f), 1);  // in the face plane, equal on the other two axes
  }
}

TEST(OpsBevel, AmountsAreLimitedToNineTenthsTowardTheCentre) {
  const Mesh cube = unit_cube();
  const float half_diagonal = std::sqrt(0.5f);
  // At amount 0 each corner's copies meet at the corner: no direction, so no fan.
  const struct {
    float amount, moved;
    bool outward;
    std::size_t triangles;
  } cases[] = {{0.0f, 0.0f, false, 36}, {10.0f, 0.9f * half_diagonal, false, 44}, {-0.1f, 0.1f, true, 44}};
  for (const auto& c : cases) {
    const Mesh m = ok(ops::bevel(cube, c.amount));
    ASSERT_EQ(m.tris.size(), c.triangles) << c.amount;
    for (const glm::vec3& p : m.positions) {
      const glm::vec3 corner = glm::sign(p) * 0.5f;
      EXPECT_NEAR(glm::length(p - corner), c.moved, 1e-5f) << c.amount;
      if (c.outward) {
        EXPECT_GT(std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)}), 0.5f);
      }
    }
  }
  EXPECT_NEAR(signed_volume(ok(ops::bevel(cube, 0.0f))), 1.0, 1e-6);
  EXPECT_EQ(ok(ops::bevel(Mesh{}, 0.1f)), Mesh{});
}

TEST(OpsBevel, OpenBordersAndCrowdedEdgesStayOpen) {
  // One triangle: one shrunk triangle only.
  const Mesh one = flat_mesh({{0, 0}, {1, 0}, {0, 1}}, {{0, 1, 2}});
  const Mesh shrunk = ok(ops::bevel(one, 0.05f));
  EXPECT_EQ(shrunk.positions.size(), 3u);
  EXPECT_EQ(shrunk.tris.size(), 1u);

  // A box without its top: 8 strips (the 4 rim edges have one face) and 4 corner fans below.
  Mesh box = unit_cube();
  box.tris.erase(box.tris.begin(), box.tris.begin() + 2);  // the +Z face
  EXPECT_EQ(ok(ops::bevel(box, 0.1f)).tris.size(), 10u + 2 * 8 + 4);

  // Three quads sharing one edge: that edge gets no strip; its two ends (three faces) get fans.
  Mesh fins;
  fins.quad({0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}, 0);
  fins.quad({0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}, 0);
  fins.quad({0, 0, 1}, {0, 0, 0}, {-1, -1, 0}, {-1, -1, 1}, 0);
  EXPECT_EQ(ok(ops::bevel(fins, 0.1f)).tris.size(), 6u + 0 + 2);
}

TEST(OpsBevel, MaterialsFollowTheirFaces) {
  Mesh cube = unit_cube(1);
  cube.tris[4].w = cube.tris[5].w = 2;  // the +X face
  const Mesh m = ok(ops::bevel(cube, 0.1f));
  ASSERT_EQ(m.tris.size(), 44u);
  const auto face_mat = [&](std::uint32_t copy) { return copy / 4 == 2 ? 2u : 1u; };  // four copies a face
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(m.tris[i].w, cube.tris[i].w);
  for (std::size_t i = 12; i < 36; ++i) {  // strips: the lower-numbered face's material
    const glm::uvec4 t = m.tris[i];
    EXPECT_EQ(t.w, face_mat(std::min({t.x, t.y, t.z}))) << i;
  }
  std::size_t corners_in_two = 0;
  for (std::size_t i = 36; i < 44; ++i) {  // corners: the first copy in angle order
    EXPECT_EQ(m.tris[i].w, face_mat(m.tris[i].x)) << i;
    corners_in_two += m.tris[i].w == 2;
  }
  EXPECT_LE(corners_in_two, 4u);
}

// ---------------------------------------------------------------------------------------------
// Subsurf

TEST(OpsSubsurf, CubeOneLevel) {
  const ops::Faces level = ops::cc_level(ops::mesh_faces(unit_cube()));
  ASSERT_EQ(level.positions.size(), 26u);
  ASSERT_EQ(level.size(), 24u);
  for (std::size_t v = 0; v < 8; ++v)
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(std::abs(level.positions[v][a]), 5.0f / 18.0f, 1e-6f);
  const auto has = [&](glm::vec3 want) {
    return std::any_of(level.positions.begin(), level.positions.end(),
                       [&](glm::vec3 p) { return glm::length(p - want) < 1e-6f; });
  };
  EXPECT_TRUE(has({0.375f, 0.375f, 0.0f}));
  EXPECT_TRUE(has({0.5f, 0.0f, 0.0f}));  // a face point

  const Mesh m = eval_ok({ops::Subsurf{1, {ops::Cube{1.0f, 0}}}});
  EXPECT_EQ(m.positions.size(), 96u);
  EXPECT_EQ(m.tris.size(), 48u);
  EXPECT_GT(signed_volume(m), 0.3);
  EXPECT_EQ(eval_ok({ops::Subsurf{2, {ops::Cube{1.0f, 0}}}}).tris.size(), 192u);
  EXPECT_EQ(eval_ok({ops::Subsurf{9, {ops::Cube{1.0f, 0}}}}), eval_ok({ops::Subsurf{4, {ops::Cube{1.0f, 0}}}}));
  const Mesh flat = eval_ok({ops::Subsurf{0, {ops::Cube{1.0f, 0}}}});
  EXPECT_EQ(flat.positions.size(), 24u);
  EXPECT_EQ(flat.tris.size(), 12u);
  EXPECT_NEAR(signed_volume(flat), 1.0, 1e-6);
}

TEST(OpsSubsurf, FlatSquareUsesTheBoundaryRule) {
  const Mesh square = flat_mesh({{0, 0}, {1, 0}, {1, 1}, {0, 1}}, {{0, 1, 2}, {0, 2, 3}});
  const ops::Faces level = ops::cc_level(ops::mesh_faces(square));
  ASSERT_EQ(level.positions.size(), 4u + 1 + 4);
  EXPECT_NEAR(level.positions[0].x, 1.0f / 6.0f, 1e-6f);
  EXPECT_NEAR(level.positions[0].y, 1.0f / 6.0f, 1e-6f);
  EXPECT_EQ(level.positions[4], glm::vec3(0.5f, 0.5f, 0.0f));
  const std::set<std::pair<float, float>> mids{{0.5f, 0.0f}, {1.0f, 0.5f}, {0.5f, 1.0f}, {0.0f, 0.5f}};
  std::set<std::pair<float, float>> got;
  for (std::size_t e = 5; e < 9; ++e) got.insert({level.positions[e].x, level.positions[e].y});
  EXPECT_EQ(got, mids);
}

TEST(OpsSubsurf, MaterialsAndFacelessMeshes) {
  Mesh cube = unit_cube(1);
  cube.tris[4].w = cube.tris[5].w = 2;
  const Mesh m = ok(ops::subsurf(cube, 1));
  EXPECT_EQ(std::count_if(m.tris.begin(), m.tris.end(), [](const glm::uvec4& t) { return t.w == 2; }), 8);
  EXPECT_EQ(std::count_if(m.tris.begin(), m.tris.end(), [](const glm::uvec4& t) { return t.w == 1; }), 40);

  // No faces (only a degenerate triangle, or no triangles at all): the mesh comes back as it was.
  Mesh sliver;
  sliver.positions = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  sliver.uvs = {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}};
  sliver.tris = {{0, 1, 2, 7}};
  EXPECT_EQ(ok(ops::subsurf(sliver, 2)), sliver);
  EXPECT_EQ(eval_ok({ops::Subsurf{3, {}}}), Mesh{});
}

TEST(OpsSubsurf, RockAtFourLevelsAndTheNestedBudget) {
  // Each traced corner becomes 4^3 quads of two triangles and four positions at level four.
  const Mesh rock = eval_ok({ops::Rock{7, 1.0f, 0}});
  const std::size_t corners = ops::mesh_faces(rock).loop_data.size();
  EXPECT_GT(corners, 14'000u);  // nearly every facet of the 5,120 is its own face
  const Mesh m = eval_ok({ops::Subsurf{4, {ops::Rock{7, 1.0f, 0}}}});
  EXPECT_EQ(m.tris.size(), corners * 64 * 2);
  EXPECT_EQ(m.positions.size(), corners * 64 * 4);
  auto nested = ops::eval(OpList{ops::Subsurf{4, {ops::Subsurf{4, {ops::Rock{7, 1.0f, 0}}}}}});
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().starts_with("op graph too large: Subsurf would make ")) << nested.error();
}

TEST(OpsFaceModifiers, SubListFailuresComeFirstAndResultsRepeat) {
  const std::string missing = "/nonexistent/model.glb";
  const OpList inside{ops::Cube{1.0f, 0}, ops::Glb{missing, 0, 0.0f}};
  for (const ops::Op& op : {ops::Op{ops::Bevel{0.1f, inside}}, ops::Op{ops::ExtrudeNormals{0.1f, 0.1f, true, inside}},
                            ops::Op{ops::Subsurf{0, inside}}}) {
    auto mesh = ops::eval(OpList{op});
    ASSERT_FALSE(mesh.has_value());
    EXPECT_TRUE(mesh.error().starts_with("Glb " + missing + ": ")) << mesh.error();
  }
  const OpList rock{ops::Rock{3, 1.0f, 2}};
  for (const ops::Op& op : {ops::Op{ops::Bevel{0.05f, rock}}, ops::Op{ops::ExtrudeNormals{0.1f, 0.2f, true, rock}},
                            ops::Op{ops::Subsurf{1, rock}}}) {
    const Mesh a = eval_ok({op}), b = eval_ok({op});
    EXPECT_EQ(a, b);
    EXPECT_EQ(testsupport::mesh_invariant_error(a), "");
    EXPECT_FALSE(a.tris.empty());
  }
}

}  // namespace
