// The scene model: knob defaults, glasses, BVH, cube, icosphere and the rough diamond.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "gem/gem.hpp"
#include "support/bvh_reference.hpp"

namespace {

// Compares exact bit patterns, so +0 against -0, NaN, and off-by-one rounding all count as
// differences.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// Drops w, which these meshes use for packed extras such as texture coordinates.
glm::vec3 xyz(glm::vec4 v) { return {v.x, v.y, v.z}; }

// ---------------------------------------------------------------------------------------------
// Knob record

TEST(GemScene, StudioDefaults) {
  const gem::GemScene s;
  // The default yaw is exactly the float nearest 1.5708. The next check proves it is not the float
  // nearest pi/2, so the two defaults must not be swapped.
  EXPECT_EQ(bits(s.camera.yaw), bits(1.5708f));
  EXPECT_NE(s.camera.yaw, std::numbers::pi_v<float> / 2);
  EXPECT_EQ(bits(s.camera.fov_y), bits(0.38397244f));
  EXPECT_EQ(s.glass.name, "diamond");
  // The gobo pool spans depth 0 to 1e9.
  EXPECT_EQ(s.set.gobo.pool_far, 1e9f);
  EXPECT_EQ(s.set.gobo.pool_near, 0.0f);
  EXPECT_FALSE(s.set.on);
  EXPECT_TRUE(s.floor_on);
  EXPECT_FALSE(s.shade_clay);
  EXPECT_EQ(s.render.width, 1200u);
  EXPECT_EQ(s.render.height, 950u);
  EXPECT_EQ(s.render.samples, 1024u);
  // Exactly three of the lights have nonzero radiance.
  const auto lit = std::ranges::count_if(s.lights, [](const gem::Light& l) { return l.radiance != glm::vec3(0.0f); });
  EXPECT_EQ(lit, 3);
  EXPECT_EQ(s.lights[3].pos, glm::vec3(0.0f, 9.0f, 0.0f));
  // Every light, lit or not, aims at the same point 1.1 above the floor.
  for (const gem::Light& l : s.lights) EXPECT_EQ(l.aim, glm::vec3(0.0f, 1.1f, 0.0f));
  EXPECT_EQ(s.metal_f0, glm::vec3(0.9f, 0.9f, 0.92f));
  EXPECT_EQ(s.grade_wb, glm::vec3(0.93f, 1.0f, 1.1f));
}

TEST(GemScene, PetrolChangesOnlyItsLook) {
  const gem::GemScene def;
  // The petrol preset may change only the eight fields checked here.
  gem::GemScene p = gem::GemScene::petrol();
  EXPECT_EQ(p.camera.distance, 10.6f);
  EXPECT_EQ(p.focus, 10.6f);
  EXPECT_EQ(p.params.striation, 0.28f);
  EXPECT_EQ(p.back_lo, glm::vec3(0.002f, 0.006f, 0.007f));
  EXPECT_EQ(p.back_hi, glm::vec3(0.011f, 0.032f, 0.036f));
  EXPECT_EQ(p.back_pow, 0.7f);
  EXPECT_EQ(p.grade_vignette, 0.26f);
  EXPECT_EQ(p.grade_grain, 1.0f);
  // Undo the petrol fields and the rest must be the default, byte for byte.
  p.camera.distance = def.camera.distance;
  p.focus = def.focus;
  p.params.striation = def.params.striation;
  p.back_lo = def.back_lo;
  p.back_hi = def.back_hi;
  p.back_pow = def.back_pow;
  p.grade_vignette = def.grade_vignette;
  p.grade_grain = def.grade_grain;
  // words() and the raw camera bytes together cover the rest. Any other field the preset touched
  // would make one of them differ.
  EXPECT_EQ(p.params.words(), def.params.words());
  EXPECT_EQ(std::memcmp(&p.camera, &def.camera, sizeof p.camera), 0);
}

TEST(GemScene, ParamsWordsInOrder) {
  // words() flattens Params into 32-bit words: integer knobs as values and float knobs as their
  // bit patterns. The pinned indices fix that layout, for example scale.y at word 3 and
  // avatar_anim_t at word 35.
  const auto w = gem::Params{}.words();
  EXPECT_EQ(w[0], 7u);                    // seed
  EXPECT_EQ(w[1], 6u);                    // subdiv
  EXPECT_EQ(w[3], bits(1.18f));           // scale.y
  EXPECT_EQ(w[7], 26u);                   // trigons
  EXPECT_EQ(w[8], 8u);                    // cuts
  EXPECT_EQ(w[11], 2u);                   // scoops
  EXPECT_EQ(w[17], bits(2.3f));           // height
  EXPECT_EQ(w[19], 15u);                  // tire_lugs
  EXPECT_EQ(w[23], bits(0.45f));          // avatar_gender
  EXPECT_EQ(w[32], bits(0.95f));          // avatar_hair.b
  EXPECT_EQ(w[33], 0u);                   // avatar_hair_style
  EXPECT_EQ(w[35], bits(0.0f));           // avatar_anim_t
}

TEST(Glass, TableAndPublishedIndices) {
  // The table holds exactly five glasses, in this order.
  ASSERT_EQ(gem::glasses().size(), 5u);
  const char* names[] = {"diamond", "N-BK7", "N-SF11", "emerald", "stage"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(gem::glasses()[i].name, names[i]);
    const auto g = gem::find_glass(names[i]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->b, gem::glasses()[i].b);
  }
  // find_glass matches names exactly: a lowercase short form, a capitalised name and an empty name
  // all fail.
  EXPECT_FALSE(gem::find_glass("bk7"));
  EXPECT_FALSE(gem::find_glass("Diamond"));
  EXPECT_FALSE(gem::find_glass(""));
  // Schott catalogue nd at the helium d line.
  EXPECT_NEAR(gem::ior(gem::GLASS_N_BK7, 587.56f), 1.5168f, 1e-4f);
  EXPECT_NEAR(gem::ior(gem::GLASS_N_SF11, 587.56f), 1.78472f, 1e-4f);
  // Diamond is about 2.417 at the sodium line and disperses more in the blue.
  EXPECT_NEAR(gem::ior(gem::GLASS_DIAMOND, 589.0f), 2.417f, 2e-3f);
  // Every glass in the table has normal dispersion, with a higher index at 440 nm than at 680 nm.
  for (const gem::Glass& g : gem::glasses()) {
    EXPECT_GT(gem::ior(g, 440.0f), gem::ior(g, 680.0f)) << g.name;
  }
}

// ---------------------------------------------------------------------------------------------
// BVH

// Triangle i is a small triangle centred at x = xs[i], material id 100 + i.
struct Soup {
  // Three vertices per triangle, never shared between triangles.
  std::vector<glm::vec3> verts;
  // x, y and z index verts, and w is the material id. The tests read w back to see where the
  // builder moved each row.
  std::vector<glm::uvec4> tris;
};
// For each x, the triangle spans x-0.1 to x+0.1, so its centroid sits at exactly x horizontally.
Soup strip(std::initializer_list<float> xs) {
  Soup s;
  std::uint32_t i = 0;
  for (float x : xs) {
    const auto b = static_cast<std::uint32_t>(s.verts.size());
    s.verts.insert(s.verts.end(), {{x - 0.1f, 0, 0}, {x + 0.1f, 0, 0}, {x, 0.1f, 0}});
    s.tris.emplace_back(b, b + 1, b + 2, 100 + i++);
  }
  return s;
}

TEST(Bvh, SmallLists) {
  {
    Soup s;
    // An empty soup still yields one node: a leaf with count 0 and an inverted box from +FLT_MAX
    // to -FLT_MAX, so no point can lie inside it.
    const auto nodes = gem::build_bvh(s.verts, s.tris);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].count, 0u);
    EXPECT_EQ(nodes[0].bmin, glm::vec3(3.4028235e38f));
    EXPECT_EQ(nodes[0].bmax, glm::vec3(-3.4028235e38f));
  }
  // One to four triangles fit a single leaf starting at triangle 0, and the builder leaves their
  // order alone.
  for (std::size_t n = 1; n <= 4; ++n) {
    Soup s = strip({3, 0, 2, 1});
    s.tris.resize(n);
    const auto before = s.tris;
    const auto nodes = gem::build_bvh(s.verts, s.tris);
    ASSERT_EQ(nodes.size(), 1u) << n;
    EXPECT_EQ(nodes[0].a, 0u);
    EXPECT_EQ(nodes[0].count, n);
    EXPECT_EQ(s.tris, before) << "a single leaf keeps the order";
  }
  {
    // With five triangles the root becomes an interior node (count 0). Its first child is the next
    // node and its second child's index is in a. Sorted by centroid x (0, 1, 2, 3, 4 give ids 101,
    // 103, 104, 100, 102), the left leaf takes x = 0 and 1, so its bmax.x is 1 + 0.1. The right
    // leaf starts at 2 - 0.1.
    Soup s = strip({3, 0, 4, 1, 2});
    const auto nodes = gem::build_bvh(s.verts, s.tris);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].count, 0u);
    EXPECT_EQ(nodes[0].a, 2u);
    EXPECT_EQ(nodes[1].a, 0u);
    EXPECT_EQ(nodes[1].count, 2u);
    EXPECT_EQ(nodes[2].a, 2u);
    EXPECT_EQ(nodes[2].count, 3u);
    std::vector<std::uint32_t> mats;
    for (const auto& t : s.tris) mats.push_back(t.w);
    EXPECT_EQ(mats, (std::vector<std::uint32_t>{101, 103, 104, 100, 102})) << "sorted along x, rows whole";
    EXPECT_FLOAT_EQ(nodes[1].bmax.x, 1.1f);
    EXPECT_FLOAT_EQ(nodes[2].bmin.x, 1.9f);
    EXPECT_FLOAT_EQ(nodes[0].bmin.x, -0.1f);
  }
  {
    // A NaN centroid sorts after every number; −0 and +0 tie and keep triangle order.
    Soup s = strip({std::numeric_limits<float>::quiet_NaN(), 0.0f, 4.0f, -0.0f, 2.0f});
    const auto nodes = gem::build_bvh(s.verts, s.tris);
    std::vector<std::uint32_t> mats;
    for (const auto& t : s.tris) mats.push_back(t.w);
    EXPECT_EQ(mats, (std::vector<std::uint32_t>{101, 103, 104, 102, 100}));
    EXPECT_FLOAT_EQ(nodes[2].bmax.x, 4.1f) << "NaN never widens a box";
  }
}

TEST(Bvh, RandomSoupIsWellFormed) {
  std::mt19937 gen(1234);
  std::uniform_real_distribution<float> coord(-10.0f, 10.0f);
  Soup s;
  // 3000 random vertices in a 20-unit cube, later indexed at random, so triangles may be slivers
  // or repeat a vertex.
  for (int i = 0; i < 3000; ++i) s.verts.emplace_back(coord(gen), coord(gen), coord(gen));
  // A few poisoned vertices: the build must stay deterministic and never lose a triangle.
  s.verts[5].x = std::numeric_limits<float>::quiet_NaN();
  // Vertices 6 and 7 coincide, so triangle (6, 7, 6) collapses to a point, and all 40 copies share
  // one centroid.
  s.verts[6] = glm::vec3(1.0f);
  s.verts[7] = glm::vec3(1.0f);
  std::uniform_int_distribution<std::uint32_t> pick(0, 2999);
  for (std::uint32_t i = 0; i < 2001; ++i) s.tris.emplace_back(pick(gen), pick(gen), pick(gen), i);
  for (int i = 0; i < 40; ++i) s.tris.emplace_back(6, 7, 6, 5000 + i);  // identical centroids
  // This triangle has a NaN vertex.
  s.tris.emplace_back(5, 1, 2, 9000);

  // The build reorders tris in place, so a copy is built too. Equal node counts and equal triangle
  // orders show two builds from the same input agree.
  Soup again = s;
  const auto nodes = gem::build_bvh(s.verts, s.tris);
  EXPECT_EQ(gem::build_bvh(again.verts, again.tris).size(), nodes.size());
  EXPECT_EQ(again.tris, s.tris) << "deterministic";

  // The number of leaves that list each triangle row. Each row must come out exactly 1.
  std::vector<int> covered(s.tris.size(), 0);
  // Walk in pre-order: each node's subtree is a contiguous run of nodes starting at the node.
  struct Item {
    std::uint32_t node;
    // The root's "parent" box is the whole float range, so the root is only checked for being
    // finite-bounded.
    glm::vec3 lo, hi;  // the parent's box
  };
  std::vector<Item> stack{{0, glm::vec3(-3.4028235e38f), glm::vec3(3.4028235e38f)}};
  std::size_t visited = 0;
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    ++visited;
    ASSERT_LT(it.node, nodes.size());
    const gem::BvhNode& n = nodes[it.node];
    EXPECT_TRUE(glm::all(glm::greaterThanEqual(n.bmin, it.lo)) && glm::all(glm::lessThanEqual(n.bmax, it.hi)))
        << "node " << it.node << " sticks out of its parent";
    // For an interior node the first child is node+1 and the second is a. Since the left subtree
    // occupies the nodes right after its parent, a must lie beyond node+1. The left child is
    // pushed last so it is popped first, which keeps the walk in pre-order.
    if (n.count == 0) {
      EXPECT_GT(n.a, it.node + 1);
      stack.push_back({n.a, n.bmin, n.bmax});
      stack.push_back({it.node + 1, n.bmin, n.bmax});
      continue;
    }
    // A leaf holds at most four triangles.
    EXPECT_LE(n.count, 4u);
    for (std::uint32_t t = n.a; t < n.a + n.count; ++t) {
      ASSERT_LT(t, s.tris.size());
      ++covered[t];
      for (std::uint32_t v : {s.tris[t].x, s.tris[t].y, s.tris[t].z}) {
        const glm::vec3 p = s.verts[v];
        for (int k = 0; k < 3; ++k) {
          // NaN coordinates are skipped here because no box can contain them.
          if (!std::isnan(p[k])) {
            EXPECT_TRUE(p[k] >= n.bmin[k] && p[k] <= n.bmax[k]);
          }
        }
      }
    }
  }
  // Every node is reached exactly once, so no node is orphaned or shared by two parents.
  EXPECT_EQ(visited, nodes.size());
  EXPECT_TRUE(std::ranges::all_of(covered, [](int c) { return c == 1; })) << "every triangle in exactly one leaf";
  // Sorting the material ids and finding no repeats, with the full count present, shows no row was
  // duplicated, dropped or torn apart.
  std::vector<std::uint32_t> mats;
  for (const auto& t : s.tris) mats.push_back(t.w);
  std::ranges::sort(mats);
  EXPECT_EQ(std::ranges::adjacent_find(mats), mats.end());
  EXPECT_EQ(mats.size(), 2001u + 40u + 1u);
}

// The builder splits the halves of large ranges over threads; its nodes and triangle order must
// stay those of the first, serial builder byte for byte. Soups on [0, 10) with coordinates set
// to +0 and -0 make the boxes' minimum a signed zero whose sign depends on which triangle comes
// first, so a changed visiting order would show; NaN corners and shared centroids test the order.
TEST(Bvh, MatchesTheSerialBuilderByteForByte) {
  struct Case {
    std::uint32_t tris;
    std::uint32_t seed;
    // When true, x and y are integers 0 to 7, so centroids collide often and tie-breaking decides
    // the order.
    bool clustered;  // centroids crowded into a few points (many ties)
  };
  // Sizes run from a handful of triangles to 300000. The clustered case packs ties into a large
  // range.
  for (const Case c : {Case{9, 1, false}, Case{1000, 2, false}, Case{70'001, 3, true}, Case{300'000, 4, false}}) {
    std::mt19937 gen(c.seed);
    std::uniform_real_distribution<float> coord(0.0f, 10.0f);
    std::uniform_int_distribution<int> few(0, 7);
    // Sixteen spare vertices keep the index range nonzero even for the smallest case.
    const std::uint32_t vert_count = c.tris + 16;
    std::vector<glm::vec3> verts(vert_count);
    for (auto& v : verts) {
      v = c.clustered ? glm::vec3(float(few(gen)), float(few(gen)), coord(gen)) : glm::vec3(coord(gen), coord(gen), coord(gen));
      // About one vertex in 50 gets x set to a random-signed zero, and about one in 997 gets a NaN
      // y.
      if (gen() % 50 == 0) v.x = (gen() % 2) ? 0.0f : -0.0f;
      if (gen() % 997 == 0) v.y = std::numeric_limits<float>::quiet_NaN();
    }
    std::uniform_int_distribution<std::uint32_t> pick(0, vert_count - 1);
    std::vector<glm::uvec4> tris;
    for (std::uint32_t i = 0; i < c.tris; ++i) tris.emplace_back(pick(gen), pick(gen), pick(gen), i);
    // A copy for the reference builder, since each builder reorders its own triangle list.
    std::vector<glm::uvec4> reference_tris = tris;
    const auto nodes = gem::build_bvh(verts, tris);
    const auto reference = testsupport::reference_build_bvh(verts, reference_tris);
    ASSERT_EQ(nodes.size(), reference.size()) << c.tris;
    // A byte comparison, unlike ==, sees the sign of zero in box corners, so any change in which
    // triangle widened a box first shows up.
    EXPECT_EQ(std::memcmp(nodes.data(), reference.data(), nodes.size() * sizeof(gem::BvhNode)), 0) << c.tris;
    EXPECT_EQ(tris, reference_tris) << c.tris;
  }
}

TEST(PackNormals, NormaliseOrZero) {
  // The inputs cover a zero vector, an infinite component, a NaN component, an ordinary vector and
  // one whose length underflows.
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<glm::vec3> in{{0, 0, 0}, {0, 3, 4}, {inf, 0, 0}, {nan, 1, 0}, {0, 0, -2}, {1e-30f, 0, 0}};
  const auto rows = gem::pack_normals(in);
  ASSERT_EQ(rows.size(), in.size());
  EXPECT_EQ(rows[0], glm::vec4(0));
  // (0, 3, 4) has length 5 and normalises to (0, 0.6, 0.8). Every output row has w = 0.
  EXPECT_FLOAT_EQ(rows[1].y, 0.6f);
  EXPECT_FLOAT_EQ(rows[1].z, 0.8f);
  EXPECT_EQ(rows[1].w, 0.0f);
  EXPECT_EQ(rows[2], glm::vec4(0));
  EXPECT_EQ(rows[3], glm::vec4(0));
  EXPECT_EQ(rows[4], glm::vec4(0, 0, -1, 0));
  // Squaring 1e-30 gives about 1e-60, below the smallest float, so the squared length is 0 and the
  // row falls back to zero.
  EXPECT_EQ(rows[5], glm::vec4(0)) << "a length that underflows has no finite reciprocal";
}

// ---------------------------------------------------------------------------------------------
// Cube and icosphere

TEST(Icosphere, CountsUnitLengthAndOutwardWinding) {
  for (std::uint32_t n = 0; n <= 3; ++n) {
    const gem::Icosphere ico = gem::icosphere(n);
    // This is 4^n. For n = 3 that gives 10·64+2 = 642 vertices and 20·64 = 1280 triangles, the
    // counts the subdiv-3 stone tests expect.
    const std::size_t p4 = std::size_t{1} << (2 * n);
    ASSERT_EQ(ico.positions.size(), 10 * p4 + 2) << n;
    ASSERT_EQ(ico.tris.size(), 20 * p4) << n;
    for (const glm::vec3& p : ico.positions) EXPECT_NEAR(glm::length(p), 1.0f, 1e-6f);
    std::size_t inward = 0;
    for (const glm::uvec3& t : ico.tris) {
      const glm::vec3 a = ico.positions[t.x], b = ico.positions[t.y], c = ico.positions[t.z];
      // A face winds outward when its geometric normal points the same way as its centroid, which
      // is the outward direction on a sphere about the origin.
      if (glm::dot(glm::cross(b - a, c - a), a + b + c) <= 0.0f) ++inward;
    }
    EXPECT_EQ(inward, 0u) << n;
  }
  const gem::Icosphere zero = gem::icosphere(0), one = gem::icosphere(1);
  EXPECT_EQ(zero.tris[0], glm::uvec3(0, 11, 5));
  EXPECT_EQ(zero.tris[19], glm::uvec3(9, 8, 1));
  // Subdividing keeps the twelve base vertices first and appends the new midpoints from index 12.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(one.positions[i], zero.positions[i]);
  // The first triangle (0, 11, 5) meets edge 0-11 first.
  EXPECT_EQ(one.tris[0], glm::uvec3(0, 12, 14));
  const glm::vec3 m = glm::normalize(zero.positions[0] + zero.positions[11]);
  // The first new vertex is the normalised midpoint of edge 0-11, the first edge met by the first
  // triangle.
  EXPECT_NEAR(glm::distance(one.positions[12], m), 0.0f, 1e-7f);
}

TEST(Cube, BoundsWindingAndMaterial) {
  // Each face gets four vertices of its own so its normal stays flat. The box is centred on x and
  // z with a side of 2, and it spans y from 0.005 to 2.005.
  const gem::GemMesh c = gem::cube(70, 2.0f, 0.0f);
  ASSERT_EQ(c.verts.size(), 24u);
  ASSERT_EQ(c.norms.size(), 24u);
  ASSERT_EQ(c.tris.size(), 12u);
  EXPECT_EQ(c.bmin, glm::vec3(-1.0f, 0.005f, -1.0f));
  EXPECT_EQ(c.bmax, glm::vec3(1.0f, 2.005f, 1.0f));
  // A cube carries no PBR material table, only the material id in each triangle's w.
  EXPECT_TRUE(c.pbr_mats.empty());
  EXPECT_FALSE(c.nodes.empty());
  for (const glm::uvec4& t : c.tris) {
    EXPECT_EQ(t.w, 70u);
    const glm::vec3 a = xyz(c.verts[t.x]), b = xyz(c.verts[t.y]), cc = xyz(c.verts[t.z]);
    // Each triangle's winding must agree with the stored normal of its first vertex.
    EXPECT_GT(glm::dot(glm::cross(b - a, cc - a), xyz(c.norms[t.x])), 0.0f);
  }
  // With the third argument at a quarter turn, the first normal ends near -z while its y stays
  // exactly 0.
  const gem::GemMesh turned = gem::cube(8, 2.0f, std::numbers::pi_v<float> / 2);
  EXPECT_NEAR(turned.norms[0].x, 0.0f, 1e-6f);
  EXPECT_EQ(turned.norms[0].y, 0.0f);
  EXPECT_NEAR(turned.norms[0].z, -1.0f, 1e-6f);
}

// ---------------------------------------------------------------------------------------------
// Rough diamond

TEST(RoughDiamond, RandomStreamAndNoiseFigures) {
  gem::GemRng rng(7);
  // The pinned values fix the stream for seed 7. Integer and float draws interleave on one stream,
  // so reordering the calls would change every later value.
  EXPECT_EQ(rng.next_u32(), 1525786527u);
  EXPECT_EQ(bits(rng.next_f32()), bits(0.4824763536453247f));
  EXPECT_EQ(bits(rng.next_f32()), bits(0.20579396188259125f));
  EXPECT_EQ(rng.next_u32(), 1366179292u);
  // At lattice points the noise is the corner value itself.
  EXPECT_EQ(gem::vnoise({0, 0, 0}, 0), -1.0f);
  EXPECT_EQ(bits(gem::vnoise({1, 2, 3}, 7)), bits(0.27993178367614746f));
  EXPECT_EQ(bits(gem::vnoise({-5, 4, -1}, 99)), bits(-0.868323564529419f));
  // Far outside the i32 range the lattice saturates instead of overflowing.
  EXPECT_TRUE(std::isfinite(gem::vnoise({1e20f, -1e20f, 0.5f}, 3)));
  // Sampled off-lattice values stay within the corner range [-1, 1].
  for (float x = -3.0f; x < 3.0f; x += 0.37f) {
    const float v = gem::vnoise({x, x * 0.7f, -x}, 11);
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
}

gem::Params small_stone() {
  gem::Params p;
  // Three subdivision steps, which gives the 642-vertex, 1280-triangle mesh.
  p.subdiv = 3;
  return p;
}

TEST(RoughDiamond, StandsOnTheFloorAtItsHeight) {
  gem::Params p = small_stone();
  const gem::GemMesh m = gem::generate(p);
  // The stone keeps the subdivided sphere's topology: one vertex per sphere point and no extra
  // triangles.
  ASSERT_EQ(m.verts.size(), 642u);
  ASSERT_EQ(m.tris.size(), 1280u);
  ASSERT_EQ(m.norms.size(), m.verts.size());
  EXPECT_TRUE(m.pbr_mats.empty());
  // The reported bounds run from exactly 0 to the height, while the vertices themselves sit 0.005
  // higher.
  EXPECT_EQ(m.bmin.y, 0.0f);
  EXPECT_EQ(m.bmax.y, p.height);
  float lo = 1e9f, hi = -1e9f, r = 0.0f;
  for (const glm::vec4& v : m.verts) {
    ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z));
    EXPECT_EQ(v.w, 0.0f);
    lo = std::min(lo, v.y);
    hi = std::max(hi, v.y);
    r = std::max(r, std::hypot(v.x, v.z));
  }
  EXPECT_EQ(lo, 0.005f);
  EXPECT_NEAR(hi, p.height + 0.005f, 1e-5f);
  EXPECT_GT(r, 0.5f);
  EXPECT_LT(r, 2.5f);
  // Every triangle uses material 0, and there is no PBR table.
  for (const glm::uvec4& t : m.tris) EXPECT_EQ(t.w, 0u);
  for (const glm::vec4& n : m.norms) EXPECT_NEAR(glm::length(xyz(n)), 1.0f, 1e-5f);
  // Outward: most normals point away from the stone's vertical axis and middle.
  std::size_t outward = 0;
  // The reference point is the middle of the stone's height on its vertical axis. The check
  // requires every vertex's normal to point away from it.
  const glm::vec3 mid{0.0f, p.height * 0.5f, 0.0f};
  for (std::size_t i = 0; i < m.verts.size(); ++i) outward += glm::dot(xyz(m.norms[i]), xyz(m.verts[i]) - mid) > 0.0f;
  EXPECT_EQ(outward, m.verts.size());
}

TEST(RoughDiamond, SameParamsSameStoneSeedChangesIt) {
  const gem::Params p = small_stone();
  const gem::GemMesh a = gem::generate(p), b = gem::generate(p);
  ASSERT_EQ(a.verts.size(), b.verts.size());
  // Generation is deterministic down to the bytes, and changing only the seed changes the
  // vertices.
  EXPECT_EQ(std::memcmp(a.verts.data(), b.verts.data(), a.verts.size() * sizeof(glm::vec4)), 0);
  EXPECT_EQ(a.tris, b.tris);
  gem::Params q = p;
  q.seed = 8;
  const gem::GemMesh c = gem::generate(q);
  EXPECT_NE(std::memcmp(a.verts.data(), c.verts.data(), a.verts.size() * sizeof(glm::vec4)), 0);
  // Spin turns the stone about +Y but the reported bounds stay those before the spin.
  q = p;
  q.spin = 0.7f;
  const gem::GemMesh s = gem::generate(q);
  EXPECT_EQ(s.bmin, a.bmin);
  EXPECT_EQ(s.bmax, a.bmax);
  EXPECT_NEAR(std::hypot(s.verts[0].x, s.verts[0].z), std::hypot(a.verts[0].x, a.verts[0].z), 1e-5f);
  EXPECT_EQ(s.verts[0].y, a.verts[0].y);
}

// A seed names a stone in saved scenes, so the stone of a seed must never drift: the vertex bytes
// of the default seed at 2 steps are pinned.
TEST(RoughDiamond, DefaultSeedIsPinned) {
  gem::Params p;
  // Two steps give 162 vertices.
  p.subdiv = 2;
  const gem::GemMesh m = gem::generate(p);
  // Each vertex byte is xored into h and then multiplied, so changing any byte or moving bytes
  // alters h. The bounds and the node count are pinned as well.
  std::uint64_t h = 0xcbf29ce484222325ull;
  const auto* bytes = reinterpret_cast<const unsigned char*>(m.verts.data());
  for (std::size_t i = 0; i < m.verts.size() * sizeof(glm::vec4); ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
  EXPECT_EQ(h, 0xb6668659a35839b8ull);
  EXPECT_EQ(m.bmin, glm::vec3(-1.0917958f, 0.0f, -1.08470798f));
  EXPECT_EQ(m.bmax, glm::vec3(1.0917958f, 2.3f, 1.08470798f));
  EXPECT_EQ(m.nodes.size(), 255u);
}

TEST(RoughDiamond, DegenerateParamsStayFinite) {
  struct Case {
    const char* what;
    void (*apply)(gem::Params&);
  };
  const Case cases[] = {
      {"flat", [](gem::Params& p) { p.scale.y = 0.0f; p.cuts = 0; p.scoops = 0; p.frost = 0; p.wave = 0; p.striation = 0; }},
      {"flat with detail", [](gem::Params& p) { p.scale.y = 0.0f; }},
      {"pnorm 0", [](gem::Params& p) { p.pnorm = 0.0f; }},
      {"pnorm negative", [](gem::Params& p) { p.pnorm = -1.5f; }},
      {"pnorm huge", [](gem::Params& p) { p.pnorm = 1e6f; }},
      {"nothing to cut", [](gem::Params& p) { p.cuts = 0; p.scoops = 0; p.trigons = 0; }},
      {"zero height", [](gem::Params& p) { p.height = 0.0f; }},
  };
  for (const Case& c : cases) {
    gem::Params p = small_stone();
    p.subdiv = 2;
    c.apply(p);
    const gem::GemMesh m = gem::generate(p);
    ASSERT_EQ(m.verts.size(), 162u) << c.what;
    for (const glm::vec4& v : m.verts) {
      ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << c.what;
    }
    EXPECT_TRUE(std::isfinite(m.bmax.y)) << c.what;
  }
}

TEST(RoughDiamond, HugeFeatureCountsAreClamped) {
  gem::Params huge = small_stone();
  huge.subdiv = 1;
  // Feature counts above MAX_STONE_FEATURES must give the same vertex bytes and triangles as
  // counts at the cap.
  huge.cuts = huge.scoops = huge.trigons = 0xFFFFFFFFu;
  gem::Params capped = huge;
  capped.cuts = capped.scoops = capped.trigons = gem::MAX_STONE_FEATURES;
  const gem::GemMesh a = gem::generate(huge);
  const gem::GemMesh b = gem::generate(capped);
  ASSERT_EQ(a.verts.size(), b.verts.size());
  EXPECT_EQ(0, std::memcmp(a.verts.data(), b.verts.data(), a.verts.size() * sizeof(a.verts[0])));
  EXPECT_EQ(a.tris, b.tris);
}

}  // namespace
