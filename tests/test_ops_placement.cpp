// Op graph: placement modifiers (Transform, arrays, Wrap), stones (Rough, Rock) and imported
// models (Glb).
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gem/gem.hpp"
#include "import/import.hpp"
#include "ops/ops.hpp"
#include "support/glb_builder.hpp"
#include "support/mesh_oracle.hpp"
#include "support/support.hpp"

namespace {

using ops::Mesh;
using ops::Op;
using ops::OpList;

// Records a test failure carrying the evaluator's message when evaluation fails, then returns an
// empty Mesh so the checks that follow still have a value to inspect.
Mesh eval_ok(const OpList& list) {
  auto mesh = ops::eval(list);
  EXPECT_TRUE(mesh.has_value()) << mesh.error();
  return mesh ? *mesh : Mesh{};
}

// Gives the evaluator's message, or the fixed text "(no error)" on success, so an unexpected
// success shows up as a readable mismatch in EXPECT_EQ.
std::string eval_error(const OpList& list) {
  auto mesh = ops::eval(list);
  return mesh ? std::string("(no error)") : mesh.error();
}

// Checks each axis separately so a failure names the axis as well as the labelled case and index.
void expect_near(glm::vec3 got, glm::vec3 want, float tol, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " axis " << i;
}

// A cube of edge 2 (corners at ±1) moved to `at`: a sub mesh whose corners are easy to name.
Op cube_at(glm::vec3 at, std::uint32_t mat = 0) {
  // Edge 2 puts the corners at ±1 around the origin; with zero rotation and scale 1 the Transform
  // only moves the cube to `at`.
  return ops::Transform{{at.x, at.y, at.z}, {0, 0, 0}, 1.0f, {ops::Cube{2.0f, mat}}};
}

// A path whose directory is not expected to exist, so loading fails; callers compare against the
// loader's own message rather than a fixed text.
const char* const kMissing = "/nonexistent-korvane-dir/model.glb";

// ---------------------------------------------------------------------------------------------
// Transform

TEST(OpsTransform, MapsEveryPositionAndKeepsTopology) {
  // Each case pairs Transform parameters with a hand-written map from a sub-mesh position to where
  // it must land.
  struct Case {
    const char* name;
    ops::Vec3 rotate;
    float scale;
    ops::Vec3 translate;
    std::function<glm::vec3(glm::vec3)> want;
  };
  // Angles are degrees and z turns before x: (1,0,0) goes to (0,1,0) under z 90, then to (0,0,1)
  // under x 90. For the mirror case, z 90 sends (1,0,0) to (0,1,0), scale -2 gives (0,-2,0), and
  // translate adds (1,0,0) for (1,-2,0).
  const std::vector<Case> cases{
      {"rotate z 90: (1,0,0) to (0,1,0)", {0, 0, 90}, 1, {0, 0, 0}, [](glm::vec3 p) { return glm::vec3(-p.y, p.x, p.z); }},
      {"rotate x 90 after z 90: (1,0,0) to (0,0,1)", {90, 0, 90}, 1, {0, 0, 0},
       [](glm::vec3 p) { return glm::vec3(-p.y, -p.z, p.x); }},
      {"rotate y 90: (1,0,0) to (0,0,-1)", {0, 90, 0}, 1, {0, 0, 0}, [](glm::vec3 p) { return glm::vec3(p.z, p.y, -p.x); }},
      {"scale 2 then translate, translation not scaled", {0, 0, 0}, 2, {1, 0, 0},
       [](glm::vec3 p) { return glm::vec3(2 * p.x + 1, 2 * p.y, 2 * p.z); }},
      {"scale 0 collapses onto translate", {10, 20, 30}, 0, {1, 2, 3}, [](glm::vec3) { return glm::vec3(1, 2, 3); }},
      {"scale -2 mirrors through the origin", {0, 0, 90}, -2, {1, 0, 0},
       [](glm::vec3 p) { return glm::vec3(2 * p.y + 1, -2 * p.x, -2 * p.z); }},
  };
  // The untransformed cube, position for position the same order as each transformed result.
  const Mesh sub = eval_ok({ops::Cube{2.0f, 5}});
  for (const Case& c : cases) {
    const Mesh m = eval_ok({ops::Transform{c.translate, c.rotate, c.scale, {ops::Cube{2.0f, 5}}}});
    ASSERT_EQ(testsupport::mesh_invariant_error(m), "") << c.name;
    ASSERT_EQ(m.positions.size(), sub.positions.size()) << c.name;
    // A mirror would turn the cube inside out: each triangle's corners come reversed instead.
    std::vector<glm::uvec4> tris = sub.tris;
    // A negative scale reverses orientation, so the expected triangles have their second and third
    // corners swapped to stay wound outward.
    if (c.scale < 0.0f)
      for (glm::uvec4& t : tris) std::swap(t.y, t.z);
    // Beyond that swap the triangle list is identical, even at scale 0 where every triangle has
    // collapsed to a point.
    EXPECT_EQ(m.tris, tris) << c.name << ": degenerate triangles stay too";
    // Scale 0 leaves zero volume, so outward winding is only checked for the other scales.
    if (c.scale != 0.0f) {
      EXPECT_GT(testsupport::signed_volume6(m), 0.0) << c.name;
    }
    // Texture coordinates pass through any transform unchanged.
    EXPECT_EQ(m.uvs, sub.uvs) << c.name;
    for (std::size_t i = 0; i < m.positions.size(); ++i)
      expect_near(m.positions[i], c.want(sub.positions[i]), 2e-6f, fmt::format("{} position {}", c.name, i));
  }
}

TEST(OpsTransform, EmptySubAppendsNothingAndIndicesFollowTheRunningMesh) {
  EXPECT_EQ(eval_ok({ops::Transform{{1, 2, 3}, {4, 5, 6}, 2.0f, {}}}), Mesh{});
  // The edge-1 cube gives 24 positions and 12 triangles, so the moved cube's 12 triangles must
  // index from 24 upward and carry material 3.
  const Mesh m = eval_ok({ops::Cube{1.0f, 0}, cube_at({5, 0, 0}, 3)});
  ASSERT_EQ(m.tris.size(), 24u);
  for (std::size_t t = 12; t < 24; ++t) {
    EXPECT_EQ(m.tris[t].w, 3u);
    EXPECT_GE(std::min({m.tris[t].x, m.tris[t].y, m.tris[t].z}), 24u);
  }
}

// ---------------------------------------------------------------------------------------------
// Arrays

glm::vec3 turned(glm::vec3 p, double turns) {
  // `turns` is a fraction of a full turn (0.25 is 90 degrees); the rotation is done in double and
  // narrowed at the end.
  const double a = turns * 2.0 * M_PI;
  return glm::vec3(float(p.x * std::cos(a) - p.y * std::sin(a)), float(p.x * std::sin(a) + p.y * std::cos(a)), p.z);
}

TEST(OpsArrays, RadialCopiesTurnAboutZInOrder) {
  const Mesh sub = eval_ok({cube_at({3, 0, 1}, 4)});
  for (const float phase : {0.0f, 0.25f}) {
    const Mesh m = eval_ok({ops::ArrayRadial{4, phase, {cube_at({3, 0, 1}, 4)}}});
    ASSERT_EQ(testsupport::mesh_invariant_error(m), "");
    ASSERT_EQ(m.positions.size(), 4 * sub.positions.size());
    ASSERT_EQ(m.tris.size(), 4 * sub.tris.size());
    const std::size_t np = sub.positions.size(), nt = sub.tris.size();
    for (std::size_t copy = 0; copy < 4; ++copy) {
      // Copy k turns by k / 4 of a turn plus the phase: at phase 0.25, copy 1 turns half a turn.
      const double turns = copy / 4.0 + phase;
      for (std::size_t i = 0; i < np; ++i)
        expect_near(m.positions[copy * np + i], turned(sub.positions[i], turns), 1e-5f,
                    fmt::format("phase {} copy {} position {}", phase, copy, i));
      // Each copy's triangles are the sub triangles shifted by copy * np positions, material
      // unchanged.
      for (std::size_t t = 0; t < nt; ++t)
        EXPECT_EQ(m.tris[copy * nt + t], sub.tris[t] + glm::uvec4(copy * np, copy * np, copy * np, 0));
    }
    // Copy 0 at phase 0.25 sits at +Y: the turn is counter-clockwise seen from +Z.
    if (phase == 0.25f) {
      // Only the first copy's positions are taken; the other members stay empty.
      const Mesh first{{m.positions.begin(), m.positions.begin() + np}, {}, {}};
      // A quarter turn counter-clockwise moves the cube centre (3,0,1) to (0,3,1).
      EXPECT_NEAR(testsupport::bounds(first).centre().y, 3.0, 1e-5);
    }
  }
}

TEST(OpsArrays, LinearCopiesStepInOrder) {
  const Mesh sub = eval_ok({ops::Cube{1.0f, 2}});
  const Mesh m = eval_ok({ops::ArrayLinear{3, {2, 0, 0}, {ops::Cube{1.0f, 2}}}});
  ASSERT_EQ(m.positions.size(), 3 * sub.positions.size());
  ASSERT_EQ(m.tris.size(), 3 * sub.tris.size());
  const std::size_t np = sub.positions.size();
  for (std::size_t copy = 0; copy < 3; ++copy)
    for (std::size_t i = 0; i < np; ++i) {
      // Copy k is the sub mesh shifted by k times the step (2,0,0), with exact float equality
      // since these offsets are small integers.
      EXPECT_EQ(m.positions[copy * np + i], sub.positions[i] + glm::vec3(2.0f * copy, 0, 0));
      EXPECT_EQ(m.uvs[copy * np + i], sub.uvs[i]);
    }
  // The last triangle belongs to copy 2, so its indices are shifted by 2 * np.
  EXPECT_EQ(m.tris.back(), sub.tris.back() + glm::uvec4(2 * np, 2 * np, 2 * np, 0));
}

// Count 1 must reproduce the sub mesh exactly, phase and step ignored; count 0 must give nothing.
TEST(OpsArrays, CountOneIsTheSubMeshAndCountZeroIsNothing) {
  const Mesh sub = eval_ok({cube_at({1, 2, 3}, 6)});
  EXPECT_EQ(eval_ok({ops::ArrayRadial{1, 0.0f, {cube_at({1, 2, 3}, 6)}}}), sub);
  EXPECT_EQ(eval_ok({ops::ArrayLinear{1, {5, 5, 5}, {cube_at({1, 2, 3}, 6)}}}), sub);
  EXPECT_EQ(eval_ok({ops::ArrayRadial{0, 0.0f, {cube_at({1, 2, 3}, 6)}}}), Mesh{});
  EXPECT_EQ(eval_ok({ops::ArrayLinear{0, {1, 0, 0}, {cube_at({1, 2, 3}, 6)}}}), Mesh{});
}

TEST(OpsArrays, HugeCountsFailFastOrCostNothing) {
  // The figures in the messages equal count × sub triangles plus the sub list's own triangles:
  // 4,000,000,000 × 12 + 12 = 48,000,000,012, and for the nested case 2,000 × 12,000 + (12,000 +
  // 12) = 24,012,012.
  constexpr std::uint32_t kBillions = 4'000'000'000u;
  EXPECT_EQ(eval_error({ops::ArrayLinear{kBillions, {1, 0, 0}, {ops::Cube{1.0f, 0}}}}),
            "op graph too large: ArrayLinear would make 48000000012 triangles (limit 16000000)");
  EXPECT_EQ(eval_error({ops::ArrayRadial{4'294'967'295u, 0.0f, {ops::Cube{1.0f, 0}}}}),
            "op graph too large: ArrayRadial would make 51539607552 triangles (limit 16000000)");
  // Nested arrays multiply: 2000 copies of 1000 cubes.
  EXPECT_EQ(eval_error({ops::ArrayLinear{2000, {1, 0, 0}, {ops::ArrayLinear{1000, {0, 1, 0}, {ops::Cube{1.0f, 0}}}}}}),
            "op graph too large: ArrayLinear would make 24012012 triangles (limit 16000000)");
  // Nothing to copy: no loop of four billion empty steps.
  EXPECT_EQ(eval_ok({ops::ArrayLinear{kBillions, {1, 0, 0}, {}}}), Mesh{});
  // The inner Transform has an empty sub list, so the radial array has nothing to copy and the
  // huge count costs nothing.
  EXPECT_EQ(eval_ok({ops::ArrayRadial{kBillions, 0.5f, {ops::Transform{{0, 0, 0}, {0, 0, 0}, 1.0f, {}}}}}), Mesh{});
}

// ---------------------------------------------------------------------------------------------
// Wrap

TEST(OpsWrap, RollsXAroundZ) {
  struct Case {
    glm::vec3 in, want;
  };
  // With r = 1 the cases follow angle x about Z, distance 1 + z from the axis and height y: (π, 2,
  // -0.5) lands at distance 0.5 on the -X side, at height 2.
  const std::vector<Case> cases{
      {{0, 5, 0}, {1, 0, 5}},
      {{1.5707964f, 0, 0.5f}, {0, 1.5f, 0}},
      {{3.1415927f, 2, -0.5f}, {-0.5f, 0, 2}},
  };
  for (const Case& c : cases) {
    // A cube scaled to nothing at the point: every position of the sub mesh is that point.
    const Mesh m = eval_ok({ops::Wrap{1.0f, {ops::Transform{{c.in.x, c.in.y, c.in.z}, {0, 0, 0}, 0.0f, {ops::Cube{1, 0}}}}}});
    // The collapsed edge-1 cube still gives 24 positions and 12 triangles; degenerate triangles
    // are kept.
    ASSERT_EQ(m.positions.size(), 24u);
    EXPECT_EQ(m.tris.size(), 12u);
    for (const glm::vec3& p : m.positions) expect_near(p, c.want, 2e-6f, fmt::format("({}, {}, {})", c.in.x, c.in.y, c.in.z));
  }
}

TEST(OpsWrap, DegenerateRadiusGivesFiniteOutput) {
  // No circle to roll onto: nothing is appended, but the sub list still runs.
  for (const float r : {0.0f, -0.0f, NAN, INFINITY}) {
    EXPECT_EQ(eval_ok({ops::Wrap{r, {ops::Cube{1, 0}}}}), Mesh{}) << r;
    // The sub list is still evaluated, so a Glb failure inside ends the evaluation even though
    // nothing would be placed.
    EXPECT_TRUE(eval_error({ops::Wrap{r, {ops::Glb{kMissing, 0, 0}}}}).starts_with("Glb ")) << r;
  }
  // A radius so small that x / r overflows: the triangles that would be non-finite are dropped.
  const Mesh tiny = eval_ok({ops::Wrap{1e-45f, {ops::Cube{1, 0}}}});
  EXPECT_EQ(testsupport::mesh_invariant_error(tiny), "");
  EXPECT_LT(tiny.tris.size(), 12u);
  // A scale that overflows f32 never reaches the result either.
  const Mesh huge = eval_ok({ops::Transform{{0, 0, 0}, {0, 0, 0}, 1e30f, {ops::Cube{1e30f, 0}}}, ops::Cube{1, 1}});
  EXPECT_EQ(testsupport::mesh_invariant_error(huge), "");
  ASSERT_EQ(huge.tris.size(), 12u);
  EXPECT_EQ(huge.tris[0].w, 1u);
}

// ---------------------------------------------------------------------------------------------
// Stones

// The displaced, stretched sphere point as the Rock op defines it, in double precision.
glm::dvec3 rock_corner(glm::vec3 p, std::uint32_t seed, double radius) {
  // The phase is formed in float, as seed * 0.618f, and only then widened, so it matches the op's
  // single-precision phase.
  const double c = double(float(seed) * 0.618f);
  // The three terms are bounded by 0.55 + 0.28 + 0.16 = 0.99, so the radius factor 1 + 0.3 * bumps
  // stays between about 0.70 and 1.30.
  const double bumps = 0.55 * std::sin(3.1 * p.x + c) * std::cos(2.7 * p.y - c) + 0.28 * std::sin(6.3 * p.y + c) * std::cos(5.1 * p.z) +
                       0.16 * std::sin(11.0 * p.x - c) * std::sin(9.4 * p.z + c);
  const double r = radius * (1.0 + 0.3 * bumps);
  // After displacement the stone is stretched per axis: 1.18 along x, 0.8 along y and 1.02 along
  // z.
  return {p.x * r * 1.18, p.y * r * 0.8, p.z * r * 1.02};
}

TEST(OpsStones, RockIsTheDisplacedSphereFacetByFacet) {
  const gem::Icosphere sphere = gem::icosphere(4);
  ASSERT_EQ(sphere.tris.size(), 5120u);
  struct Case {
    std::uint32_t seed;
    float radius;
  };
  for (const Case c : {Case{0, 1.0f}, Case{10, 2.5f}, Case{4'294'967'295u, 0.3f}, Case{7, -1.0f}}) {
    // Each of the 5,120 sphere triangles gets three positions of its own, hence 15,360 positions,
    // all with material 9.
    const Mesh m = ops::rock_op(c.seed, c.radius, 9);
    ASSERT_EQ(m.positions.size(), 15360u);
    ASSERT_EQ(m.tris.size(), 5120u);
    ASSERT_EQ(testsupport::mesh_invariant_error(m), "");
    // A large seed's phase is far from zero, where f32 sines of it differ from double ones.
    const bool check_corners = c.seed < 100;
    for (std::size_t t = 0; t < sphere.tris.size(); ++t) {
      // A negative radius mirrors the stone: its corners are taken the other way round.
      const glm::uvec4 want = c.radius < 0 ? glm::uvec4(3 * t, 3 * t + 2, 3 * t + 1, 9) : glm::uvec4(3 * t, 3 * t + 1, 3 * t + 2, 9);
      // Triangle t uses positions 3t, 3t+1 and 3t+2, with the last two swapped for a negative
      // radius.
      ASSERT_EQ(m.tris[t], want);
      for (int k = 0; k < 3 && check_corners; ++k) {
        const glm::dvec3 want = rock_corner(sphere.positions[sphere.tris[t][k]], c.seed, c.radius);
        const glm::dvec3 got(m.positions[3 * t + k]);
        // The tolerance grows with the radius: 1e-5 × 3.5 for radius 2.5.
        ASSERT_LT(glm::length(got - want), 1e-5 * (1.0 + std::abs(c.radius))) << "seed " << c.seed << " triangle " << t;
      }
    }
    // Corners shared on the sphere are equal positions on the stone.
    std::map<std::uint32_t, glm::vec3> seen;
    for (std::size_t t = 0; t < sphere.tris.size(); ++t)
      for (int k = 0; k < 3; ++k) {
        // The first sight of a sphere vertex records its stone position; every later corner from
        // that vertex must be bitwise equal.
        auto [it, fresh] = seen.emplace(sphere.tris[t][k], m.positions[3 * t + k]);
        if (!fresh) {
          ASSERT_EQ(it->second, m.positions[3 * t + k]);
        }
      }
    // Outward winding for either sign of the radius.
    EXPECT_GT(testsupport::signed_volume6(m), 0.0);
  }
  // Radius 0 collapses every corner onto the origin but keeps all 15,360 positions.
  const Mesh flat = eval_ok({ops::Rock{3, 0.0f, 1}});
  ASSERT_EQ(flat.positions.size(), 15360u);
  for (const glm::vec3& p : flat.positions) ASSERT_EQ(glm::length(p), 0.0f);
}

TEST(OpsStones, RoughDependsOnSeedAndHeightOnly) {
  // The same stone twice with materials 1 and 4; the second is appended, so its indices are
  // shifted by one stone's positions.
  const Mesh m = eval_ok({ops::Rough{5, 2.3f, 1}, ops::Rough{5, 2.3f, 4}});
  ASSERT_EQ(m.positions.size(), 2u * 40962u);
  ASSERT_EQ(m.tris.size(), 2u * 81920u);
  ASSERT_EQ(testsupport::mesh_invariant_error(m), "");
  const std::size_t np = 40962, nt = 81920;
  for (std::size_t i = 0; i < np; ++i) ASSERT_EQ(m.positions[i], m.positions[np + i]);
  for (std::size_t t = 0; t < nt; ++t) {
    ASSERT_EQ(m.tris[t].w, 1u);
    // The second copy's triangles match the first shifted by np, with material 4 in place of 1.
    ASSERT_EQ(m.tris[nt + t], glm::uvec4(m.tris[t].x + np, m.tris[t].y + np, m.tris[t].z + np, 4));
  }
  // The generator's own stone, the same positions, triangles in its (BVH leaf) order.
  gem::Params params{};
  // The same seed and height given straight to the generator; stones are compared at strides 997
  // and 991 to sample across the whole mesh.
  params.seed = 5;
  params.height = 2.3f;
  const gem::GemMesh stone = gem::generate(params);
  ASSERT_EQ(stone.tris.size(), nt);
  for (std::size_t t = 0; t < nt; t += 997) EXPECT_EQ(glm::uvec3(m.tris[t]), glm::uvec3(stone.tris[t]));
  for (std::size_t i = 0; i < np; i += 991) EXPECT_EQ(m.positions[i], glm::vec3(stone.verts[i]));
  // Another seed grows another stone.
  const Mesh other = eval_ok({ops::Rough{6, 2.3f, 1}});
  // Seed 6 is compared with the seed-5 stone's positions from the first part of m.
  EXPECT_NE(std::vector(other.positions.begin(), other.positions.end()), std::vector(m.positions.begin(), m.positions.begin() + np));
}

// A stone of negative size is the mirror image of the positive one: the same corners where the
// generator put them, each triangle's corners reversed, so that it faces out with the same
// volume. Zero sizes collapse the stone and leave its triangles as built.
TEST(OpsStones, StonesOfNegativeSizeFaceOut) {
  // Takes the list by value and swaps the second and third corner of every triangle.
  const auto reversed = [](std::vector<glm::uvec4> tris) {
    for (glm::uvec4& t : tris) std::swap(t.y, t.z);
    return tris;
  };
  const Mesh rock = eval_ok({ops::Rock{7, 1.0f, 2}});
  const Mesh rock_neg = eval_ok({ops::Rock{7, -1.0f, 2}});
  ASSERT_EQ(rock_neg.positions.size(), rock.positions.size());
  // Mirroring negates each position exactly, and the reversed winding keeps the volume at relative
  // 1e-9.
  for (std::size_t i = 0; i < rock.positions.size(); ++i) ASSERT_EQ(rock_neg.positions[i], -rock.positions[i]) << i;
  EXPECT_EQ(rock_neg.tris, reversed(rock.tris));
  EXPECT_NEAR(testsupport::signed_volume6(rock_neg), testsupport::signed_volume6(rock), 1e-9 * testsupport::signed_volume6(rock));

  gem::Params params{};
  params.seed = 5;
  // The generator itself is asked for the negative height; Rough must keep its corners and only
  // reverse each triangle.
  params.height = -2.3f;
  const gem::GemMesh stone = gem::generate(params);
  const Mesh rough_neg = eval_ok({ops::Rough{5, -2.3f, 1}});
  ASSERT_EQ(rough_neg.positions.size(), stone.verts.size());
  ASSERT_EQ(rough_neg.tris.size(), stone.tris.size());
  for (std::size_t i = 0; i < stone.verts.size(); ++i) ASSERT_EQ(rough_neg.positions[i], glm::vec3(stone.verts[i])) << i;
  for (std::size_t t = 0; t < stone.tris.size(); ++t)
    ASSERT_EQ(rough_neg.tris[t], glm::uvec4(stone.tris[t].x, stone.tris[t].z, stone.tris[t].y, 1)) << t;
  const double rough_volume = testsupport::signed_volume6(eval_ok({ops::Rough{5, 2.3f, 1}}));
  EXPECT_GT(rough_volume, 0.0);
  EXPECT_NEAR(testsupport::signed_volume6(rough_neg), rough_volume, 1e-4 * rough_volume);

  // Both zero and negative zero keep the positive stone's winding, since a collapsed stone has no
  // outside to face.
  EXPECT_EQ(eval_ok({ops::Rock{7, 0.0f, 2}}).tris, rock.tris);
  EXPECT_EQ(eval_ok({ops::Rock{7, -0.0f, 2}}).tris, rock.tris);
  // The same params with only the height changed to negative zero.
  params.height = -0.0f;
  const gem::GemMesh flat = gem::generate(params);
  const Mesh rough_flat = eval_ok({ops::Rough{5, -0.0f, 1}});
  for (std::size_t t = 0; t < flat.tris.size(); t += 97) ASSERT_EQ(glm::uvec3(rough_flat.tris[t]), glm::uvec3(flat.tris[t])) << t;
}

// 1,000 × 81,920 + 81,920 = 82,001,920 is charged once the first stone exists, before any copy is
// made.
TEST(OpsStones, ManyRoughStonesFailBeforeGrowingThem) {
  // 1000 copies of a stone are charged before any copy is made: one stone grows, then it fails.
  EXPECT_EQ(eval_error({ops::ArrayLinear{1000, {3, 0, 0}, {ops::Rough{1, 2.3f, 0}}}}),
            "op graph too large: ArrayLinear would make 82001920 triangles (limit 16000000)");
}

// ---------------------------------------------------------------------------------------------
// Glb

// A 4 x 1 x 1 model from (1, 2, 3) to (5, 3, 4): three triangles, each its own material, with
// texture coordinates.
void write_box_model(const std::filesystem::path& path) {
  using nlohmann::json;
  // Three triangles spanning (1,2,3) to (5,3,4), each in its own primitive so the importer sees
  // three materials.
  testsupport::GlbBuilder b;
  const std::vector<std::vector<float>> tris{
      {1, 2, 3, 5, 2, 3, 1, 3, 3},
      {5, 3, 4, 1, 3, 4, 5, 2, 4},
      {1, 2, 4, 5, 2, 4, 5, 3, 3},
  };
  json prims = json::array();
  for (std::size_t i = 0; i < tris.size(); ++i) {
    // u shifts by 0.1 per triangle so each primitive's texture coordinates differ.
    const float u = 0.1f * float(i);
    const auto uv = b.vec2({u, 0.5f, u + 0.25f, 0.5f, u, 0.75f});
    // A differently named material per primitive; the import must report three distinct material
    // ids.
    const auto mat = b.material({{"name", fmt::format("m{}", i)}});
    prims.push_back({{"attributes", {{"POSITION", b.vec3(tris[i])}, {"TEXCOORD_0", uv}}}, {"material", mat}});
  }
  b.scene({b.node({{"mesh", b.mesh(prims)}})});
  b.write(path);
}

TEST(OpsGlb, FitsCentresAndTakesOneMaterial) {
  testsupport::ScratchDir dir;
  write_box_model(dir / "box.glb");
  const auto model = import::load_glb(dir / "box.glb");
  ASSERT_TRUE(model) << model.error();
  std::set<std::uint32_t> model_mats;
  for (const glm::uvec4& t : model->tris) model_mats.insert(t.w);
  ASSERT_EQ(model_mats.size(), 3u);

  struct Case {
    float norm;
    glm::dvec3 size;
  };
  // Norm 2 scales the longest side, 4, down to 2, halving every axis to (2, 0.5, 0.5); norm 0,
  // negative or NaN keeps the size (4, 1, 1). Every case must end centred on the origin.
  for (const Case c : {Case{2.0f, {2, 0.5, 0.5}}, Case{0.0f, {4, 1, 1}}, Case{-3.0f, {4, 1, 1}}, Case{NAN, {4, 1, 1}}}) {
    const std::string path = (dir / "box.glb").string();
    // Material 7 replaces all three imported materials.
    const Mesh m = eval_ok({ops::Glb{path, 7, c.norm}});
    ASSERT_EQ(testsupport::mesh_invariant_error(m), "");
    ASSERT_EQ(m.positions.size(), model->positions.size());
    const testsupport::MeshBounds box = testsupport::bounds(m);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_NEAR(box.size()[axis], c.size[axis], 1e-6) << "norm " << c.norm << " axis " << axis;
      EXPECT_NEAR(box.centre()[axis], 0.0, 1e-6) << "norm " << c.norm << " axis " << axis;
    }
    EXPECT_EQ(m.uvs, model->uvs);
    for (std::size_t t = 0; t < m.tris.size(); ++t)
      EXPECT_EQ(m.tris[t], glm::uvec4(glm::uvec3(model->tris[t]), 7)) << "order and winding kept, one material";
    // Calling glb_op directly must give the same mesh as evaluating the op.
    EXPECT_EQ(ops::glb_op(path, 7, c.norm).value(), m);
  }
}

TEST(OpsGlb, LoadFailuresEndTheEvaluationWithTheLoaderText) {
  testsupport::ScratchDir dir;
  // A named pipe, a directory and a text file each carry a .glb name but fail loading in their own
  // way.
  ASSERT_EQ(::mkfifo((dir / "pipe.glb").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.glb");
  {
    std::ofstream(dir / "text.glb") << "not a model";
  }
  for (const std::string& path : {std::string(kMissing), (dir / "folder.glb").string(), (dir / "pipe.glb").string(),
                                 (dir / "text.glb").string()}) {
    const auto loaded = import::load_glb(path);
    ASSERT_FALSE(loaded.has_value()) << path;
    // The evaluation message is "Glb ", the path, ": " and the loader's text, with nothing added.
    const std::string want = "Glb " + path + ": " + loaded.error();
    EXPECT_EQ(eval_error({ops::Glb{path, 0, 1.0f}}), want);
    EXPECT_EQ(ops::glb_op(path, 0, 1.0f).error(), want);
    // At any depth, and also where the modifier then places nothing.
    EXPECT_EQ(eval_error({ops::Cube{1, 0}, ops::Transform{{0, 0, 0}, {0, 0, 0}, 1, {ops::Cube{1, 0}, ops::Glb{path, 0, 0}}}}), want);
    // A radial array of count 0 places nothing, yet its sub list still runs and its failure is
    // reported.
    EXPECT_EQ(eval_error({ops::ArrayRadial{0, 0, {ops::ArrayLinear{3, {1, 0, 0}, {ops::Glb{path, 0, 0}}}}}}), want);
  }
}

// A path read from an op list may hold any character. One with a NUL would open only the part
// before it (here a real model, "a"); it is refused. Other control characters reach the loader
// and its failure is one line, escaped.
TEST(OpsGlb, ControlCharactersInThePathStayOnOneLine) {
  testsupport::ScratchDir dir;
  write_box_model(dir / "a");
  const std::string base = (dir / "a").string();
  struct Case {
    std::string json_path;  // as written in the op list
    std::string want;       // the whole message
  };
  const std::vector<Case> cases{
      {base + "\\u0000b.glb", "Glb " + base + "\\u{0}b.glb: the path holds a NUL character"},
      {base + "\\nb.glb", fmt::format("Glb {0}\\nb.glb: {0}\\nb.glb: No such file or directory", base)},
      {base + "\\u001b[2Jb.glb", fmt::format("Glb {0}\\u{{1b}}[2Jb.glb: {0}\\u{{1b}}[2Jb.glb: No such file or directory", base)},
  };
  for (const Case& c : cases) {
    // The doubled braces are literal braces for fmt; the path goes in raw, so its backslash
    // escapes are decoded by the JSON reader into NUL, newline and escape characters.
    const auto list = ops::parse_ops(fmt::format(R"([{{"Glb":{{"path":"{}","mat":1}}}}])", c.json_path));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(eval_error(*list), c.want) << c.json_path;
  }
}

TEST(OpsGlb, HostileCorpusFilesEndInTheirMessageOrAModel) {
  KV_CORPUS_OR_SKIP(dir, "glb");
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".glb") continue;
    const std::string path = entry.path().string();
    const auto loaded = import::load_glb(path);
    // Each file is evaluated inside a Transform; a failing load must give exactly the loader's
    // text, and a successful one a mesh with the loaded position count.
    auto mesh = ops::eval(OpList{ops::Transform{{1, 0, 0}, {0, 0, 0}, 1, {ops::Glb{path, 2, 1.0f}}}});
    if (!loaded) {
      ASSERT_FALSE(mesh.has_value()) << path;
      EXPECT_EQ(mesh.error(), "Glb " + path + ": " + loaded.error());
    } else {
      ASSERT_TRUE(mesh.has_value()) << path << ": " << mesh.error();
      EXPECT_EQ(testsupport::mesh_invariant_error(*mesh), "") << path;
      EXPECT_EQ(mesh->positions.size(), loaded->positions.size()) << path;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The kinds through the JSON reader

TEST(OpsPlacement, EveryKindEvaluatesFromJson) {
  testsupport::ScratchDir dir;
  write_box_model(dir / "box.glb");
  const std::string doc = fmt::format(R"([
    {{"Transform": {{"translate": [0, 0, 1], "rotate": [0, 0, 45], "scale": 0.5, "sub": [{{"Cube": {{"size": 2, "mat": 1}}}}]}}}},
    {{"ArrayRadial": {{"count": 3, "phase": 0.1, "sub": [{{"Rock": {{"seed": 2, "radius": 0.2, "mat": 2}}}}]}}}},
    {{"ArrayLinear": {{"count": 2, "step": [0, 0, 3], "sub": [{{"Glb": {{"path": {}, "mat": 3, "norm": 1}}}}]}}}},
    {{"Wrap": {{"r": 2, "sub": [{{"Cube": {{"size": 0.5, "mat": 4}}}}]}}}},
    {{"Rough": {{"seed": 3, "height": 2.0}}}}
  ])",
                                      nlohmann::json((dir / "box.glb").string()).dump());
  const auto list = ops::parse_ops(doc);
  ASSERT_TRUE(list) << list.error();
  const Mesh m = eval_ok(*list);
  ASSERT_EQ(testsupport::mesh_invariant_error(m), "");
  std::map<std::uint32_t, std::size_t> per_mat;
  for (const glm::uvec4& t : m.tris) ++per_mat[t.w];
  // Rough names no material and lands in 0 with 81,920 triangles; the radial array gives 3 × 5,120
  // rock triangles, the linear array 2 × 3 model triangles, and both cubes 12 each.
  EXPECT_EQ(per_mat, (std::map<std::uint32_t, std::size_t>{{0, 81920}, {1, 12}, {2, 3 * 5120}, {3, 2 * 3}, {4, 12}}));
  // A second evaluation of the same parsed list must reproduce the mesh exactly.
  EXPECT_EQ(eval_ok(*list), m) << "the same list gives the same mesh";
}

}  // namespace
