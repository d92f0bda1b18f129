// Op graph: the Boolean op on BSP trees.
#include <cmath>
#include <string>

#include <pthread.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <glm/geometric.hpp>

#include "ops/boolean.hpp"
#include "ops/ops.hpp"
#include "support/mesh_oracle.hpp"

namespace {

using ops::Mesh;
using ops::Op;
using ops::OpList;
using testsupport::signed_volume;
using testsupport::surface_area;

// Tests for the Boolean op, which combines two operand op lists into union, difference or
// intersection. Whole graphs run through ops::eval, and the test-support oracle measures the
// result's volume, area and mesh invariants against hand-worked values. Lower-level pieces are
// also called directly: classify, split_poly, Poly::make, polys_to_mesh and boolean_polys with its
// work limits. Small helpers build translated cubes and Boolean nodes so each case reads as a
// short expression.
Mesh eval_ok(const OpList& list) {
  auto mesh = ops::eval(list);
  // EXPECT rather than ASSERT, so a failed evaluation is recorded while the caller carries on with
  // an empty mesh.
  EXPECT_TRUE(mesh.has_value()) << mesh.error();
  return mesh ? *mesh : Mesh{};
}

// The first Transform field is the offset; the zero vector and 1.0f leave rotation and scale
// unchanged.
Op moved(glm::vec3 by, Op op) { return ops::Transform{{by.x, by.y, by.z}, {0, 0, 0}, 1.0f, {std::move(op)}}; }
Op cube(float size, std::uint32_t mat, glm::vec3 at = glm::vec3(0.0f)) { return moved(at, ops::Cube{size, mat}); }
Op boolean(std::string op, Op a, Op b) { return ops::Boolean{std::move(op), {std::move(a)}, {std::move(b)}}; }

// The tolerance is relative to want, so a want of 0 passes only on an exact match.
void expect_relative(double got, double want, double tol, const std::string& what) {
  EXPECT_LE(std::abs(got - want), tol * std::abs(want)) << what << ": got " << got << ", want " << want;
}

// The area of the triangles that lie in the plane `axis` = `at` (all three corners within 1e-6
// of it, relative to `scale`).
double area_in_plane(const Mesh& m, int axis, float at, float scale = 1.0f) {
  // The whole mesh is copied so positions and indices stay valid; only the triangle list is
  // filtered.
  Mesh in_plane = m;
  in_plane.tris.clear();
  for (const glm::uvec4& t : m.tris) {
    bool all = true;
    // The tolerance grows with scale: at scale 1000 a corner may sit 1e-3 off the plane.
    for (int k = 0; k < 3; ++k) all = all && std::abs(m.positions[t[k]][axis] - at) <= 1e-6f * scale;
    if (all) in_plane.tris.push_back(t);
  }
  return surface_area(in_plane);
}

// ---------------------------------------------------------------------------------------------
// Volumes

TEST(OpsBoolean, VolumesOfOverlappingSolids) {
  struct Case {
    const char* name;
    Op a, b;
    double inter;  // analytic volume of A ∩ B
    // Analytic volumes of A and B alone.
    double va, vb;
  };
  // Regular n-gon area is 0.5·n·r²·sin(2π/n). With vb = 2·prism and inter = prism, the part of the
  // cylinder inside the unit cube is a height-1 slice of this cross-section.
  const double prism = 0.5 * 32 * 0.3 * 0.3 * std::sin(2 * M_PI / 32);  // 32-gon of radius 0.3
  const std::vector<Case> cases{
      {"offset cubes", cube(1, 1), cube(1, 2, {0.5f, 0.25f, 0.125f}), 0.5 * 0.75 * 0.875, 1, 1},
      {"cube and cylinder through it", cube(1, 1), ops::Cylinder{32, 1, 0.3f, 2.0f, 2}, prism, 1, 2 * prism},
  };
  for (const Case& c : cases) {
    const Mesh uni = eval_ok({boolean("union", c.a, c.b)});
    const Mesh dif = eval_ok({boolean("difference", c.a, c.b)});
    const Mesh inter = eval_ok({boolean("intersect", c.a, c.b)});
    // Invariants are checked before any volume, since the volume of an unsound mesh means nothing.
    for (const Mesh* m : {&uni, &dif, &inter}) ASSERT_EQ(testsupport::mesh_invariant_error(*m), "") << c.name;
    expect_relative(signed_volume(uni), c.va + c.vb - c.inter, 1e-4, fmt::format("{} union", c.name));
    expect_relative(signed_volume(dif), c.va - c.inter, 1e-4, fmt::format("{} difference", c.name));
    expect_relative(signed_volume(inter), c.inter, 1e-4, fmt::format("{} intersection", c.name));
    // This identity holds whatever the analytic numbers are, so it tests difference against
    // intersection directly with a tighter tolerance.
    expect_relative(signed_volume(dif) + signed_volume(inter), c.va, 1e-5, fmt::format("{} A = (A − B) + (A ∩ B)", c.name));
    // Boolean output carries all-zero UVs.
    for (const Mesh* m : {&uni, &dif, &inter})
      for (const glm::vec2& uv : m->uvs) ASSERT_EQ(uv, glm::vec2(0.0f));
  }
}

// A tool drawn clockwise, pushed downward or mirrored is the same solid as the plain one: the
// cavity it cuts out of a 6-unit cube is its volume (3) whichever way it was given.
TEST(OpsBoolean, ToolsDrawnEitherWayCutTheSameCavity) {
  // Base 3 and height 2 give area 3. Extruded over a height of 1 it removes 3 from the 216 of the
  // 6-unit cube, leaving 213.
  const std::vector<ops::Vec2> ccw{{-1, -1}, {2, -1}, {-1, 1}};  // area 3
  const std::vector<ops::Vec2> cw(ccw.rbegin(), ccw.rend());
  const auto tool = [](const std::vector<ops::Vec2>& poly, float z0, float z1) { return ops::Extrude{poly, z0, z1, 0.0f, 2}; };
  const std::vector<std::pair<std::string, Op>> tools{
      {"counter-clockwise", tool(ccw, -0.5f, 0.5f)},
      {"clockwise", tool(cw, -0.5f, 0.5f)},
      {"z1 below z0", tool(ccw, 0.5f, -0.5f)},
      {"clockwise, z1 below z0", tool(cw, 0.5f, -0.5f)},
      {"mirrored", ops::Transform{{0, 0, 0}, {0, 0, 0}, -1.0f, {tool(ccw, -0.5f, 0.5f)}}},
  };
  for (const auto& [name, b] : tools) {
    const Mesh m = eval_ok({boolean("difference", ops::Cube{6.0f, 1}, b)});
    expect_relative(signed_volume(m), 213.0, 1e-6, name);
    expect_relative(signed_volume(eval_ok({boolean("intersect", ops::Cube{6.0f, 1}, b)})), 3.0, 1e-6, name + " intersect");
  }
}

TEST(OpsBoolean, PocketWallsCarryTheToolMaterialAndFaceInward) {
  // B pokes out through A's top face (z = 0.5): the pocket is 0.5 x 0.5 x 0.25.
  const Mesh m = eval_ok({boolean("difference", cube(1, 1), cube(0.5f, 2, {0, 0, 0.5f}))});
  // B spans z 0.25 to 0.75, so only the slab 0.5 × 0.5 × 0.25 = 0.0625 lies inside A.
  expect_relative(signed_volume(m), 1.0 - 0.0625, 1e-5, "volume");
  // Material 2 covers the 0.25 floor plus four walls of 0.5 × 0.25 = 0.125 each.
  expect_relative(surface_area(m, 2), 0.25 + 4 * 0.125, 1e-5, "pocket floor and walls");
  // The top face loses the 0.25 square where the pocket opens.
  expect_relative(surface_area(m, 1), 6.0 - 0.25, 1e-5, "the rest of the cube");
  for (const glm::uvec4& t : m.tris) {
    // Only triangles carrying the tool's material are checked.
    if (t.w != 2) continue;
    const glm::vec3 a = m.positions[t.x], b = m.positions[t.y], c = m.positions[t.z];
    for (const glm::vec3& p : {a, b, c}) ASSERT_LE(p.z, 0.5f + 1e-6f) << "nothing of B outside A survives";
    const glm::vec3 n = glm::cross(b - a, c - a);
    const glm::vec3 centre = (a + b + c) / 3.0f;
    // Facing into the pocket: towards its axis for walls, up for the floor.
    const glm::vec3 into = std::abs(centre.z - 0.25f) < 1e-6f ? glm::vec3(0, 0, 1) : glm::vec3(-centre.x, -centre.y, 0);
    EXPECT_GT(glm::dot(n, into), 0.0f);
  }
}

TEST(OpsBoolean, TouchingAndFlushFacesAtAnyScale) {
  for (const float s : {1.0f, 1000.0f}) {
    // Side by side: the shared square vanishes from the union.
    const Mesh touching = eval_ok({boolean("union", cube(s, 0), cube(s, 1, {s, 0, 0}))});
    // Twelve faces of s² minus the two shared squares leaves 10 s².
    expect_relative(surface_area(touching), 10.0 * s * s, 1e-5, fmt::format("touching area at scale {}", s));
    expect_relative(signed_volume(touching), 2.0 * s * s * s, 1e-5, fmt::format("touching volume at scale {}", s));
    // x = 0.5·s is the shared face; no area may remain in that plane at all.
    EXPECT_EQ(area_in_plane(touching, 0, 0.5f * s, s), 0.0) << "scale " << s;
    // Flush tops: one copy of the shared top plane.
    const Mesh flush = eval_ok({boolean("union", cube(s, 0), cube(s, 1, {0.5f * s, 0.5f * s, 0}))});
    // The overlap is 0.5 × 0.5 × 1 = 0.25, so both the top area and the volume are 1 + 1 − 0.25 =
    // 1.75 (times s² and s³).
    expect_relative(area_in_plane(flush, 2, 0.5f * s, s), 1.75 * s * s, 1e-5, fmt::format("flush top at scale {}", s));
    expect_relative(signed_volume(flush), 1.75 * s * s * s, 1e-5, fmt::format("flush volume at scale {}", s));
  }
}

TEST(OpsBoolean, TurnedSolidsEndAtAnyScale) {
  // Turned planes far out: a polygon's own corners classify off the plane taken from it, which
  // once sent the same list down the tree forever. Two turned cubes overlapping without common
  // faces; at scale 1000 the absolute tolerance is below f32 spacing, so only the ending and a
  // sound mesh are required there.
  const double both = 0.75 * 0.87 * 0.93, rest = 1.0 - both;
  for (const float s : {1.0f, 1000.0f}) {
    const auto turned = [s](glm::vec3 offset, std::uint32_t mat) -> Op {
      // The offset is scaled by s inside the turned transform, so both cubes share one frame at
      // every scale.
      return ops::Transform{{0.4f * s, -0.3f * s, 0.7f * s}, {30, 40, 50}, 1.0f, {cube(s, mat, offset * s)}};
    };
    const Op a = turned({0, 0, 0}, 1), b = turned({0.25f, 0.13f, 0.07f}, 2);
    const std::vector<std::pair<const char*, double>> cases{{"union", 2 * rest + both}, {"difference", rest}, {"intersect", both}};
    for (const auto& [name, volume] : cases) {
      // ops::eval is called directly so that a failure stops this case with its message instead of
      // yielding a default mesh.
      auto m = ops::eval(OpList{boolean(name, a, b)});
      ASSERT_TRUE(m.has_value()) << name << " at scale " << s << ": " << m.error();
      EXPECT_EQ(testsupport::mesh_invariant_error(*m), "");
      if (s == 1.0f) expect_relative(signed_volume(*m), volume, 1e-5, name);
    }
  }
}

TEST(OpsBoolean, DisjointSolids) {
  const Op a = ops::Cylinder{12, 2, 1, 1, 1};
  const Op b = cube(1, 2, {5, 0, 0});
  // The union of disjoint solids should keep every face of both, so its area is the sum of the two
  // evaluated alone.
  const double area = surface_area(eval_ok({a})) + surface_area(eval_ok({b}));
  expect_relative(surface_area(eval_ok({boolean("union", a, b)})), area, 1e-5, "union keeps every area");
  // Disjoint operands intersect to exactly the default, empty Mesh.
  EXPECT_EQ(eval_ok({boolean("intersect", a, b)}), Mesh{});
  expect_relative(signed_volume(eval_ok({boolean("difference", a, b)})), signed_volume(eval_ok({a})), 1e-5, "difference");
}

// ---------------------------------------------------------------------------------------------
// Deep trees and limits

void* run_cylinder_minus_cube(void* out) {
  // The cube spans x 0.5 to 2.5, cutting a circular segment off the 4096-sided cylinder.
  auto mesh = ops::eval(OpList{boolean("difference", ops::Cylinder{4096, 1, 1.0f, 1.0f, 1}, cube(2, 2, {1.5f, 0, 0}))});
  // On failure the error is printed and -1 is stored, so the volume check in the main thread fails
  // visibly.
  if (!mesh) fmt::print("{}\n", mesh.error());
  *static_cast<double*>(out) = mesh ? signed_volume(*mesh) : -1.0;
  return nullptr;
}

TEST(OpsBoolean, DeepTreesNeedNoDeepStack) {
  // A convex operand is one back chain as deep as its planes: 4,098 levels here.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // A 128 KiB stack is deliberately small, so the evaluation must not need stack depth in
  // proportion to tree depth.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  double volume = 0.0;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run_cylinder_minus_cube, &volume), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  // Half of the unit-radius disc's lens with the half-space x > 0.5 is cut away (height 1).
  const double disc = 0.5 * 4096 * std::sin(2 * M_PI / 4096);
  // Segment area beyond x = d on a unit circle is acos(d) − d·√(1 − d²). For d = 0.5 that is about
  // 1.0472 − 0.4330 = 0.6142, and with height 1 it equals the volume removed.
  const double cap = std::acos(0.5) - 0.5 * std::sqrt(0.75);
  expect_relative(volume, disc - cap, 1e-4, "cylinder minus cube");
}

TEST(OpsBoolean, WorkLimitsStopWithTheirMessages) {
  const Mesh a = eval_ok({ops::Cylinder{64, 1, 1, 1, 0}});
  const Mesh b = eval_ok({cube(1, 1, {0.5f, 0, 0})});
  // BooleanWork holds limits and is also filled with counters by the run. Its default limits are
  // large enough for this input, as plenty shows.
  ops::BooleanWork points;
  points.max_point_tests = 1000;
  EXPECT_EQ(ops::boolean_polys(ops::mesh_to_polys(a), ops::mesh_to_polys(b), "union", points).error(),
            "op graph too large: Boolean would test more than 1000 points");
  ops::BooleanWork polygons;
  polygons.max_polygons = 100;
  EXPECT_EQ(ops::boolean_polys(ops::mesh_to_polys(a), ops::mesh_to_polys(b), "difference", polygons).error(),
            "op graph too large: Boolean would make more than 100 polygons");
  ops::BooleanWork plenty;
  ASSERT_TRUE(ops::boolean_polys(ops::mesh_to_polys(a), ops::mesh_to_polys(b), "intersect", plenty).has_value());
  // The counters from an unlimited run exceed 1000 and 100, which confirms that the errors above
  // came from the limits.
  EXPECT_GT(plenty.point_tests, 1000u);
  EXPECT_GT(plenty.polygons, 100u);
}

// ---------------------------------------------------------------------------------------------
// Pieces

TEST(OpsBoolean, SplitToleranceAndPieces) {
  const ops::Plane z0{{0, 0, 1}, 0};
  // The coplanar band lies between 9e-6 and 1.1e-5 from the plane. A NaN coordinate lands in
  // Coplanar.
  EXPECT_EQ(ops::classify(z0, {0, 0, 0.000009f}), ops::Side::Coplanar);
  EXPECT_EQ(ops::classify(z0, {0, 0, 0.000011f}), ops::Side::Front);
  EXPECT_EQ(ops::classify(z0, {0, 0, -0.000011f}), ops::Side::Back);
  EXPECT_EQ(ops::classify(z0, {0, 0, NAN}), ops::Side::Coplanar);

  // With up true the corners run counter-clockwise about +z; swapping two corners flips the normal
  // to −z.
  const auto tri_at = [](float z, bool up) {
    std::vector<glm::vec3> pts{{0, 0, z}, {1, 0, z}, {0, 1, z}};
    if (!up) std::swap(pts[1], pts[2]);
    return *ops::Poly::make(pts, 3);
  };
  struct Case {
    ops::Poly poly;
    std::size_t cf, cb, f, b;
  };
  // Coplanar polygons are sorted by normal direction: one facing with the plane goes to
  // coplanar_front, one facing against it goes to coplanar_back.
  const std::vector<Case> cases{
      {tri_at(0.000009f, true), 1, 0, 0, 0},
      {tri_at(0.000009f, false), 0, 1, 0, 0},
      {tri_at(0.000011f, true), 0, 0, 1, 0},
      {tri_at(-0.5f, true), 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    ops::SplitLists lists;
    ops::split_poly(z0, c.poly, lists);
    EXPECT_EQ(lists.coplanar_front.size(), c.cf);
    EXPECT_EQ(lists.coplanar_back.size(), c.cb);
    EXPECT_EQ(lists.front.size(), c.f);
    EXPECT_EQ(lists.back.size(), c.b);
  }
  // A square standing across the plane: a front and a back half, corners in winding order.
  const auto square = *ops::Poly::make({{0, 0, -1}, {2, 0, -1}, {2, 0, 1}, {0, 0, 1}}, 7);
  ops::SplitLists lists;
  ops::split_poly(z0, square, lists);
  ASSERT_EQ(lists.front.size(), 1u);
  ASSERT_EQ(lists.back.size(), 1u);
  // The edges crossing z = 0 give (2,0,0) and (0,0,0). Walking the corners in order, the front
  // half starts at the first crossing and the back half keeps v0 and v1 first.
  EXPECT_EQ(lists.front[0].verts, (std::vector<glm::vec3>{{2, 0, 0}, {2, 0, 1}, {0, 0, 1}, {0, 0, 0}}));
  EXPECT_EQ(lists.back[0].verts, (std::vector<glm::vec3>{{0, 0, -1}, {2, 0, -1}, {2, 0, 0}, {0, 0, 0}}));
  // Split pieces keep the parent's material and normal.
  EXPECT_EQ(lists.front[0].mat, 7u);
  EXPECT_EQ(lists.front[0].normal, square.normal);

  // Degenerate and short point lists make no polygon.
  EXPECT_FALSE(ops::Poly::make({{0, 0, 0}, {1, 0, 0}}, 0));
  EXPECT_FALSE(ops::Poly::make({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, 0));
  // Edges of 1e-4 give a cross product of 1e-8, whose square falls below what make accepts.
  EXPECT_FALSE(ops::Poly::make({{0, 0, 0}, {1e-4f, 0, 0}, {0, 1e-4f, 0}}, 0)) << "squared cross 1e-16";
}

TEST(OpsBoolean, PentagonFansFromItsFirstCorner) {
  std::vector<glm::vec3> pts;
  // 1.2566371 is 2π/5, so these are the corners of a regular pentagon.
  for (int k = 0; k < 5; ++k) pts.emplace_back(std::cos(k * 1.2566371f), std::sin(k * 1.2566371f), 0.0f);
  const Mesh m = ops::polys_to_mesh({*ops::Poly::make(pts, 4), *ops::Poly::make({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}, 5)});
  EXPECT_EQ(m.positions, (std::vector<glm::vec3>{pts[0], pts[1], pts[2], pts[3], pts[4], {0, 0, 1}, {1, 0, 1}, {0, 1, 1}}));
  EXPECT_EQ(m.uvs, std::vector<glm::vec2>(8, glm::vec2(0.0f)));
  // Each polygon gets its own vertices. Triangles fan as (0, k, k+1), w holds the material, and
  // the second polygon starts at index 5.
  EXPECT_EQ(m.tris, (std::vector<glm::uvec4>{{0, 1, 2, 4}, {0, 2, 3, 4}, {0, 3, 4, 4}, {5, 6, 7, 5}}));
}

TEST(OpsBoolean, OnlyExactNamesChooseDifferenceOrIntersection) {
  const Op a = cube(1, 1), b = cube(1, 2, {0.5f, 0, 0});
  const Mesh uni = eval_ok({boolean("union", a, b)});
  // Any name other than exactly "difference" or "intersect" falls back to union.
  for (const char* name : {"Difference", "difference ", "INTERSECT", "", "xor"})
    EXPECT_EQ(eval_ok({boolean(name, a, b)}), uni) << '"' << name << '"';
  EXPECT_NE(eval_ok({boolean("difference", a, b)}), uni);
}

TEST(OpsBoolean, EmptyOperandIsTheEmptySolid) {
  // A cube plus twelve degenerate triangles (a cube scaled to nothing).
  const OpList a{ops::Cube{1, 1}, ops::Transform{{0, 0, 0}, {0, 0, 0}, 0.0f, {ops::Cube{1, 1}}}};
  const OpList b{cube(1, 2, {0.25f, 0, 0})};
  const OpList none{};
  const Mesh a_alone = ops::polys_to_mesh(ops::mesh_to_polys(eval_ok(a)));
  const Mesh b_alone = ops::polys_to_mesh(ops::mesh_to_polys(eval_ok(b)));
  ASSERT_EQ(a_alone.tris.size(), 12u) << "degenerate triangles vanish";
  struct Case {
    const char* op;
    const OpList& a;
    // The fields are references to the locals above, which outlive cases.
    const OpList& b;
    const Mesh& want;
  };
  const Mesh empty;
  const std::vector<Case> cases{
      {"union", none, b, b_alone},         {"union", a, none, a_alone},        {"union", none, none, empty},
      {"intersect", none, b, empty},       {"intersect", a, none, empty},      {"difference", none, b, empty},
      {"difference", a, none, a_alone},    {"difference", none, none, empty},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eval_ok({ops::Boolean{c.op, c.a, c.b}}), c.want) << c.op << " " << c.a.size() << " " << c.b.size();
}

TEST(OpsBoolean, OperandFailuresAndPlacement) {
  // A failure in b ends the evaluation like anywhere else.
  auto failed = ops::eval(OpList{ops::Boolean{"union", {ops::Cube{1, 0}}, {ops::Glb{"/nonexistent/m.glb", 0, 0}}}});
  ASSERT_FALSE(failed.has_value());
  // The error is prefixed with the failing op and its path.
  EXPECT_TRUE(failed.error().starts_with("Glb /nonexistent/m.glb: ")) << failed.error();
  // The result is appended after earlier ops like any op's mesh.
  const Mesh m = eval_ok({ops::Cube{1, 9}, boolean("intersect", cube(1, 1), cube(1, 2, {0.5f, 0, 0}))});
  EXPECT_EQ(testsupport::mesh_invariant_error(m), "");
  // The first cube supplies 12 triangles over 24 positions, so every appended triangle must index
  // past them.
  for (std::size_t t = 12; t < m.tris.size(); ++t) EXPECT_GE(std::min({m.tris[t].x, m.tris[t].y, m.tris[t].z}), 24u);
  // One unit cube plus the 0.5 overlap of the two offset cubes gives 1.5.
  expect_relative(signed_volume(m), 1.5, 1e-5, "cube plus half a cube");
}

}  // namespace
