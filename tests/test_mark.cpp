// The mark recipe: marching-cubes tables, the cell field and its surface, the recipe's knobs,
// the end-card themes, and the mark rendered on the GPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "gemtracer/gemtracer.hpp"
#include "jelly/jelly.hpp"
#include "logging/logging.hpp"
#include "mark/mark.hpp"
#include "mark/tables.hpp"
#include "scene/scene.hpp"
#include "support/same_bytes.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/support.hpp"
#include "tire/tire.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using Radii = std::array<float, 16>;

// Every other entry stays zero from value-initialisation, so exactly one cell is occupied; `cell`
// must be below 16, since std::array indexing is unchecked.
Radii one_cell(std::size_t cell, float radius = mark::CELL_RADIUS) {
  Radii r{};
  r[cell] = radius;
  return r;
}

using testsupport::same_bytes;
using testsupport::same_mesh;

// "" when every directed edge is used by exactly one triangle and its reverse by another (a
// closed, consistently wound 2-manifold), else the first fault.
std::string manifold_error(const gem::GemMesh& m) {
  // The map is ordered by (from, to), so when several edges are wrong the one reported is always
  // the smallest pair, which keeps the message stable from run to run.
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> uses;
  for (const glm::uvec4& t : m.tris) {
    // A triangle with a repeated index would add an edge from a vertex to itself, so it is
    // rejected before any of its edges are counted.
    if (t.x == t.y || t.y == t.z || t.z == t.x) return "repeated corner";
    for (auto e : {std::pair{t.x, t.y}, std::pair{t.y, t.z}, std::pair{t.z, t.x}}) ++uses[e];
  }
  // Exactly one use per direction plus a present reverse means each undirected edge joins two
  // triangles wound oppositely. Example: a lone triangle (0,1,2) stores 0→1, 1→2 and 2→0; the
  // first key, 0→1, has no 1→0, so the result is "open edge 0-1".
  for (const auto& [e, n] : uses) {
    if (n != 1) return "edge used " + std::to_string(n) + " times in one direction";
    const auto back = uses.find({e.second, e.first});
    if (back == uses.end()) return "open edge " + std::to_string(e.first) + "-" + std::to_string(e.second);
  }
  return "";
}

double signed_volume(const gem::GemMesh& m) {
  // Each term a·(b×c) is six times the signed volume of the tetrahedron from the origin to the
  // triangle. Over a closed mesh the origin's position cancels, and the sum is positive when the
  // right-hand normals point outward.
  double v6 = 0.0;
  for (const glm::uvec4& t : m.tris) {
    // Sums run in double to keep rounding small across thousands of triangles.
    const glm::dvec3 a(m.verts[t.x]), b(m.verts[t.y]), c(m.verts[t.z]);
    v6 += glm::dot(a, glm::cross(b, c));
  }
  return v6 / 6.0;
}

// Number of connected pieces, joined through shared vertices.
std::size_t components(const gem::GemMesh& m) {
  // Union-find over vertex indices, with each vertex starting as its own root.
  std::vector<std::uint32_t> parent(m.verts.size());
  std::iota(parent.begin(), parent.end(), 0u);
  auto find = [&](std::uint32_t v) {
    while (parent[v] != v) v = parent[v] = parent[parent[v]];
    return v;
  };
  // Each triangle merges its three corners into one set. A vertex that no triangle uses remains
  // its own root and counts as a separate piece.
  for (const glm::uvec4& t : m.tris) {
    parent[find(t.y)] = find(t.x);
    parent[find(t.z)] = find(t.x);
  }
  std::size_t roots = 0;
  // A vertex is a root exactly when find returns it unchanged, so the root count equals the number
  // of pieces.
  for (std::uint32_t v = 0; v < parent.size(); ++v) roots += find(v) == v;
  return roots;
}

bool all_finite(const gem::GemMesh& m) {
  // Only x, y and z are checked; the w component is ignored here.
  return std::all_of(m.verts.begin(), m.verts.end(), [](const glm::vec4& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
  });
}

// ---------------------------------------------------------------------------------------------
// Tables

TEST(MarkTables, EveryTriangleUsesOnlyEdgesThatCrossTheSurface) {
  const auto& tris = mark::tri_table();
  const auto& edges = mark::edge_table();
  EXPECT_EQ(edges[1], 0x109);
  std::size_t total = 0;
  // Bit a of c marks corner a as inside, and an edge crosses when its two corners disagree.
  // Example: c = 1 (only corner 0 inside) crosses the three edges that touch corner 0, which gives
  // 0x109, bits 0, 3 and 8.
  for (std::uint32_t c = 0; c < 256; ++c) {
    std::uint32_t crossing = 0;
    for (std::uint32_t e = 0; e < 12; ++e) {
      const auto [a, b] = mark::EDGES[e];
      if (((c >> a) & 1u) != ((c >> b) & 1u)) crossing |= 1u << e;
    }
    std::uint32_t used = 0;
    int k = 0;
    // A row is read up to its first negative entry. A row of 16 fits at most five triangles plus
    // the −1 end marker, which the next assertions require.
    for (; k < 16 && tris[c][k] >= 0; ++k) {
      ASSERT_LT(tris[c][k], 12) << "case " << c;
      used |= 1u << tris[c][k];
    }
    EXPECT_EQ(k % 3, 0) << "case " << c;
    ASSERT_LT(k, 16) << "case " << c << " is not ended by -1";
    for (; k < 16; ++k) EXPECT_EQ(tris[c][k], -1) << "case " << c;
    // Equality means every crossing edge gets a vertex and no triangle puts a vertex on an edge
    // whose corners agree.
    EXPECT_EQ(used, crossing) << "case " << c;
    EXPECT_EQ(edges[c], crossing) << "case " << c;
    // The triangle lists are counted again here to give the total over all 256 cases.
    for (k = 0; tris[c][k] >= 0; ++k) ++total;
  }
  EXPECT_EQ(total, 3u * 820u);  // the published table's 820 triangles
}

// ---------------------------------------------------------------------------------------------
// Surface

TEST(MarkSurface, NoOccupiedCellGivesAnEmptyMesh) {
  // Near-zero, negative and NaN radii must all count as empty cells, the same as an all-zero
  // array.
  Radii tiny{};
  tiny.fill(1e-4f);
  tiny[3] = -2.0f;
  tiny[5] = std::numeric_limits<float>::quiet_NaN();
  for (const Radii& r : {Radii{}, tiny}) {
    const gem::GemMesh m = mark::polygonise(r, 32, 21, mark::DEFAULT_BLEND);
    EXPECT_TRUE(m.verts.empty() && m.norms.empty() && m.tris.empty());
    // With no vertex the bounds keep their starting ±3.4028235e38 (the float maximum).
    EXPECT_EQ(m.bmin, glm::vec3(3.4028235e38f));
    EXPECT_EQ(m.bmax, glm::vec3(-3.4028235e38f));
  }
}

TEST(MarkSurface, OneCellIsAClosedOutwardSphere) {
  const std::uint32_t n = 48;
  const gem::GemMesh m = mark::polygonise(one_cell(5), n, 21, mark::DEFAULT_BLEND);
  ASSERT_FALSE(m.tris.empty());
  EXPECT_EQ(manifold_error(m), "");
  EXPECT_EQ(components(m), 1u);
  // Cell 5 in a grid four columns wide is row 1, column 1; x = column − 1.5 = −0.5 and y = 1.5 −
  // row = 0.5.
  const glm::vec3 centre(1 - 1.5f, 1.5f - 1, 0.0f);  // row 1, column 1
  // 4.8 is the span the grid covers, so at n = 48 a grid step is 0.1. That step is the tolerance
  // for vertex distance and for the bounds.
  const float spacing = 4.8f / n;
  for (std::size_t v = 0; v < m.verts.size(); ++v) {
    const glm::vec3 p(m.verts[v]), d = p - centre;
    EXPECT_NEAR(glm::length(d), mark::CELL_RADIUS, spacing) << v;
    // Each normal must point away from the sphere's centre, as an outward surface requires.
    EXPECT_GT(glm::dot(glm::vec3(m.norms[v]), d), 0.0f) << v;
    EXPECT_EQ(m.verts[v].w, 0.0f);
    EXPECT_EQ(m.norms[v].w, 0.0f);
  }
  // The fourth component of every triangle carries the material id passed in, here 21.
  for (const auto& t : m.tris) EXPECT_EQ(t.w, 21u);
  const double r = mark::CELL_RADIUS;
  // 4/3·π·r³ with r ≈ 0.5476 is about 0.688, and 0.03 allows for faceting at 48 steps.
  EXPECT_NEAR(signed_volume(m), 4.0 / 3.0 * M_PI * r * r * r, 0.03);
  EXPECT_GT(m.bmin.x, centre.x - r - spacing);
  EXPECT_LT(m.bmax.y, centre.y + r + spacing);
}

TEST(MarkSurface, LowResolutionsAreRaisedToSixteen) {
  const Radii r = mark::pattern_radii(0);
  // Resolutions 0, 3 and 15 must give the same bytes as 16. The check at 17 shows the comparison
  // can tell resolutions apart.
  const gem::GemMesh sixteen = mark::polygonise(r, 16, 29, 0.3f);
  EXPECT_FALSE(sixteen.tris.empty());
  for (std::uint32_t n : {0u, 3u, 15u}) EXPECT_TRUE(same_mesh(mark::polygonise(r, n, 29, 0.3f), sixteen)) << n;
  EXPECT_FALSE(same_mesh(mark::polygonise(r, 17, 29, 0.3f), sixteen));
}

TEST(MarkSurface, RandomCellsGiveClosedMeshes) {
  // A fixed seed keeps the twelve rounds reproducible. Radii range from negative to larger than a
  // cell, and the resolution grows from 24 to 79.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<float> radius(-0.3f, 0.9f), blend(0.0f, 0.6f);
  for (int round = 0; round < 12; ++round) {
    Radii r;
    for (float& x : r) x = radius(rng);
    const float b = blend(rng);
    const gem::GemMesh m = mark::polygonise(r, 24 + 5 * round, 1, b);
    EXPECT_EQ(manifold_error(m), "") << "round " << round;
    // An empty mesh has zero volume, so the sign check applies only when triangles exist.
    if (!m.tris.empty()) {
      EXPECT_GT(signed_volume(m), 0.0) << "round " << round;
    }
  }
}

TEST(MarkSurface, NeighboursFuseWithAWaistThatGrowsWithBlend) {
  Radii r{};
  // The two centres are 1 apart and the radii add to about 1.095, so the spheres already overlap
  // slightly before any blend.
  r[1] = r[2] = mark::CELL_RADIUS;  // (−0.5, 1.5, 0) and (0.5, 1.5, 0)
  const std::uint32_t n = 96;
  float previous = 0.0f;
  // Each blend in turn must give a strictly wider waist than the one before.
  for (float blend : {0.02f, 0.15476191f, 0.4f, 0.8f}) {
    const gem::GemMesh m = mark::polygonise(r, n, 29, blend);
    EXPECT_EQ(components(m), 1u) << blend;
    EXPECT_EQ(manifold_error(m), "") << blend;
    // Waist: the largest distance from the centre line among vertices half-way between.
    float waist = 0.0f;
    for (const glm::vec4& v : m.verts)
      if (std::fabs(v.x) < 4.8f / n) waist = std::max(waist, std::hypot(v.y - 1.5f, v.z));
    EXPECT_GT(waist, previous) << blend;
    previous = waist;
  }
  // Two cells apart (no overlap) with a small blend stay two bodies.
  Radii apart{};
  // These centres are 2 apart, leaving a gap of about 0.9 between the spheres, which a blend of
  // 0.05 does not bridge.
  apart[0] = apart[2] = mark::CELL_RADIUS;
  EXPECT_EQ(components(mark::polygonise(apart, 64, 29, 0.05f)), 2u);
}

TEST(MarkSurface, SameInputsGiveTheSameMeshInTheSameOrder) {
  const Radii r = mark::pattern_radii(3);
  // same_mesh also compares vertex and triangle order, so the output must be deterministic and not
  // only the same shape.
  const gem::GemMesh a = mark::polygonise(r, 70, 26, 0.2f), b = mark::polygonise(r, 70, 26, 0.2f);
  EXPECT_TRUE(same_mesh(a, b));
  // The pattern stands upright: pattern 0's top row holds (±0.5, 1.5), its bottom row (±1.5, −1.5).
  const gem::GemMesh p0 = mark::polygonise(mark::pattern_radii(0), 64, 29, mark::DEFAULT_BLEND);
  // 0.08 is a little under one grid step at 64 (0.075 + margin), the error a marching-cubes vertex
  // can have.
  EXPECT_NEAR(p0.bmax.y, 1.5f + mark::CELL_RADIUS, 0.08f);
  EXPECT_NEAR(p0.bmin.y, -1.5f - mark::CELL_RADIUS, 0.08f);
  EXPECT_NEAR(p0.bmin.x, -1.5f - mark::CELL_RADIUS, 0.08f);
  for (const glm::vec4& v : p0.verts)
    if (v.y > 1.5f) {
      EXPECT_LT(std::fabs(v.x), 0.5f + mark::CELL_RADIUS + 0.08f);
    }
}

TEST(MarkSurface, BlendsThatAreNotPositiveGiveThePlainUnion) {
  Radii r{};
  r[1] = r[2] = mark::CELL_RADIUS;
  // A blend of zero is the reference, and negative, −∞ and NaN blends must each reproduce it
  // exactly.
  const gem::GemMesh plain = mark::polygonise(r, 48, 29, 0.0f);
  EXPECT_EQ(manifold_error(plain), "");
  EXPECT_FALSE(plain.tris.empty());
  for (float b : {-1.0f, -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    EXPECT_TRUE(same_mesh(mark::polygonise(r, 48, 29, b), plain)) << b;
}

TEST(MarkSurface, HugeBlendsStayClosedAndFinite) {
  // The default mesh never has a face sample inside, so the closing rule changes nothing there.
  const gem::GemScene s = scene::Recipe{scene::Recipe::Id::mark}.scene();
  // plan turns the scene's params into the pattern, resolution and blend that the recipe would
  // use.
  const mark::detail::Plan p = mark::detail::plan(s.params);
  const Radii r = mark::pattern_radii(p.pattern);
  EXPECT_TRUE(same_mesh(mark::detail::polygonise(r, p.resolution, 29, p.blend, {.closed_boundary = true}),
                        mark::detail::polygonise(r, p.resolution, 29, p.blend, {.closed_boundary = false})));
  // Blend 2 swells the surface past the grid: without the rule the mesh is open; at 10 the
  // whole grid is inside and nothing would be left.
  EXPECT_NE(manifold_error(mark::detail::polygonise(r, 40, 29, 2.0f, {.closed_boundary = false})), "");
  EXPECT_TRUE(mark::detail::polygonise(r, 40, 29, 10.0f, {.closed_boundary = false}).tris.empty());
  // For each blend, including 1e30 and ∞, the mesh must be closed, finite, of positive volume, and
  // within the grid's half-extents: 2.4 in x and 1 in z.
  for (float blend : {2.0f, 10.0f, 1e30f, std::numeric_limits<float>::infinity()}) {
    const gem::GemMesh m = mark::polygonise(r, 40, 29, blend);
    EXPECT_EQ(manifold_error(m), "") << blend;
    EXPECT_TRUE(all_finite(m)) << blend;
    if (!m.tris.empty()) {
      EXPECT_GT(signed_volume(m), 0.0) << blend;
    }
    for (const glm::vec4& v : m.verts) {
      EXPECT_LE(std::fabs(v.x), 2.4f);
      EXPECT_LE(std::fabs(v.z), 1.0f);
    }
  }
  // With the rule on, a grid that is wholly inside still produces the boundary surface rather than
  // nothing.
  EXPECT_FALSE(mark::polygonise(r, 40, 29, 10.0f).tris.empty());
  // An infinite radius makes its cell's distance −∞: counted outside, never a NaN vertex.
  Radii inf = r;
  inf[6] = std::numeric_limits<float>::infinity();
  const gem::GemMesh m = mark::polygonise(inf, 40, 29, 0.3f);
  EXPECT_EQ(manifold_error(m), "");
  EXPECT_TRUE(all_finite(m));
}

// ---------------------------------------------------------------------------------------------
// Recipe knobs

TEST(MarkRecipe, KnobsChoosePatternResolutionAndBlend) {
  struct Case {
    std::uint32_t seed, subdiv;
    float striation;
    std::uint32_t pattern, resolution;
    float blend;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows show: pattern = min(seed, 4); resolution = 16·subdiv held to [64, 160], so 6 → 96, 0
  // → 64 and 200 → 160; 268435456 also gives 160, although 16× it wraps to 0 in 32 bits. Striation
  // 0.5 → 0.5, while 0, 0.0001, NaN and −3 all give 0.15476191.
  const Case cases[] = {
      {0, 6, 1.0f, 0, 96, 1.0f},           {7, 6, 1.0f, 4, 96, 1.0f},
      {4, 0, 0.0f, 4, 64, 0.15476191f},    {3, 4, 0.0001f, 3, 64, 0.15476191f},
      {1, 5, 0.5f, 1, 80, 0.5f},           {2, 10, nan, 2, 160, 0.15476191f},
      {0, 200, 1.0f, 0, 160, 1.0f},        {0, 268435456u, 1.0f, 0, 160, 1.0f},
      {0xFFFFFFFFu, 0xFFFFFFFFu, -3.0f, 4, 160, 0.15476191f},
  };
  for (const Case& c : cases) {
    gem::Params params;
    params.seed = c.seed;
    params.subdiv = c.subdiv;
    params.striation = c.striation;
    const mark::detail::Plan p = mark::detail::plan(params);
    EXPECT_EQ(p.pattern, c.pattern) << c.seed;
    EXPECT_EQ(p.resolution, c.resolution) << c.subdiv;
    EXPECT_EQ(p.blend, c.blend) << c.striation;
  }
}

TEST(MarkRecipe, GenerateIsPolygoniseOfThePatternInPorcelain) {
  gem::GemScene s = scene::Recipe{scene::Recipe::Id::mark}.scene();
  s.params.seed = 7;
  s.params.subdiv = 4;
  // Meshes at times 0 and 0.73 must be identical, so time has no effect on the shape.
  const gem::GemMesh m = mark::generate(s, 0.0f);
  EXPECT_TRUE(same_mesh(m, mark::polygonise(mark::pattern_radii(4), 64, 29, 1.0f)));
  EXPECT_TRUE(same_mesh(m, mark::generate(s, 0.73f)));
  ASSERT_FALSE(m.tris.empty());
  for (const auto& t : m.tris) ASSERT_EQ(t.w, 29u);
  EXPECT_TRUE(m.pbr_mats.empty());

  const scene::Recipe recipe{scene::Recipe::Id::mark};
  EXPECT_TRUE(recipe.built());
  // The registry path must yield the same mesh as generate.
  auto via_registry = recipe.mesh(s, 3, 0.5f);
  ASSERT_TRUE(via_registry) << via_registry.error();
  EXPECT_TRUE(same_mesh(*via_registry, m));
  auto decal = recipe.decal();
  ASSERT_TRUE(decal);
  // The decal call succeeds but holds no decal.
  EXPECT_FALSE(decal->has_value());
}

TEST(MarkRecipe, PatternsMatchTheirRows) {
  // In each row '#' is an occupied cell of radius 0.547619045 and '.' is an empty one. Pattern
  // numbers above 4 select pattern 4.
  const char* rows[5] = {".##.####.##.#..#", "#...##...##...##", "#####..##..#.##.", "##.#...##...#.##",
                         "#.#..#.##.#..#.#"};
  for (std::uint32_t p = 0; p < 5; ++p) {
    const Radii r = mark::pattern_radii(p);
    for (std::size_t c = 0; c < 16; ++c) EXPECT_EQ(r[c], rows[p][c] == '#' ? 0.547619045f : 0.0f) << p << " " << c;
  }
  EXPECT_EQ(mark::pattern_radii(9), mark::pattern_radii(4));
}

// ---------------------------------------------------------------------------------------------
// Themes

class LogCapture {
 public:
  // The sink is appended on construction and the last sink is popped on destruction, so captures
  // must end in the reverse order they began. The ring buffer keeps only the newest 16 lines.
  explicit LogCapture(std::string target) : target_(std::move(target)) { logging::get(target_).sinks().push_back(sink_); }
  ~LogCapture() { logging::get(target_).sinks().pop_back(); }
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::string target_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

// Framing and render settings that every end-card theme must share, whatever its studio.
void expect_end_card(const gem::GemScene& s, std::string_view name) {
  EXPECT_EQ(s.params.seed, 0u) << name;
  EXPECT_EQ(s.camera.target, glm::vec3(0.0f, -0.3f, 0.0f)) << name;
  EXPECT_EQ(s.camera.distance, 14.5f) << name;
  EXPECT_EQ(s.camera.yaw, 1.5708f) << name;
  EXPECT_EQ(s.camera.pitch, 0.1f) << name;
  EXPECT_EQ(s.camera.fov_y, 0.43633232f) << name;
  EXPECT_EQ(s.aperture, 0.0f) << name;
  EXPECT_EQ(s.focus, 14.5f) << name;
  EXPECT_FALSE(s.floor_on) << name;
  EXPECT_EQ(s.render.width, 1200u) << name;
  EXPECT_EQ(s.render.height, 900u) << name;
  EXPECT_EQ(s.render.samples, 800u) << name;
}

TEST(MarkTheme, NamesPickTheStudioAndMaterial) {
  LogCapture log("korvane::mark");
  const gem::GemScene tyre = tire::scene();
  // "ink", "default" and the empty name all silently give the tyre studio with material 21.
  for (std::string_view name : {"tire", "ink", "default", ""}) {
    const mark::Theme t = mark::theme(name);
    EXPECT_EQ(t.material, 21u) << name;
    EXPECT_EQ(t.scene.card_o[0].w, 0.0f) << name;
    EXPECT_EQ(glm::vec3(t.scene.card_o[0]), glm::vec3(tyre.card_o[0])) << name;
    EXPECT_EQ(t.scene.back_lo, tyre.back_lo) << name;
    EXPECT_EQ(t.scene.lights[0].pos, tyre.lights[0].pos) << name;
    expect_end_card(t.scene, name);
  }
  EXPECT_TRUE(log.lines().empty());

  const mark::Theme jelly = mark::theme("jelly");
  EXPECT_EQ(jelly.material, 0u);
  EXPECT_EQ(jelly.scene.gem_absorb, jelly::scene().gem_absorb);
  EXPECT_EQ(jelly.scene.set.on, jelly::scene().set.on);
  expect_end_card(jelly.scene, "jelly");

  const mark::Theme can = mark::theme("can");
  EXPECT_EQ(can.material, 26u);
  EXPECT_TRUE(can.scene.set.on);
  EXPECT_EQ(can.scene.floor_gloss, 900.0f);
  EXPECT_EQ(can.scene.floor_albedo, 0.02f);
  EXPECT_EQ(can.scene.set.sun_dir, glm::vec3(0.62f, 0.52f, -0.42f));
  EXPECT_EQ(can.scene.set.sun_color, glm::vec3(1.4f, 1.37f, 1.12f));
  EXPECT_EQ(can.scene.set.floor_tint, glm::vec3(0.5f, 0.7f, 0.03f));
  EXPECT_EQ(can.scene.set.tooth_scale, 2.2f);
  EXPECT_EQ(can.scene.set.gobo_depth, 0.0f);
  EXPECT_EQ(can.scene.lights[0].pos, glm::vec3(-4.2f, 2.6f, 2.8f));
  EXPECT_EQ(can.scene.lights[0].half_w, 0.55f);
  EXPECT_EQ(can.scene.lights[0].aim, gem::GemScene{}.lights[0].aim);
  EXPECT_EQ(can.scene.lights[1].radiance, glm::vec3(6.5f, 6.5f, 6.8f));
  EXPECT_EQ(can.scene.lights[1].pos, gem::GemScene{}.lights[1].pos);
  EXPECT_EQ(can.scene.lights[2].radiance, glm::vec3(6.0f, 5.2f, 4.0f));
  expect_end_card(can.scene, "can");
  EXPECT_TRUE(log.lines().empty());

  // Theme names are case-sensitive: "Jelly" gives the tyre card and one warning.
  const mark::Theme odd = mark::theme("Jelly");
  const gem::GemScene tyre_card = mark::theme("tire").scene;
  EXPECT_EQ(odd.material, 21u);
  // memcmp compares raw bytes, padding included, so the fallback must match the tyre card byte for
  // byte.
  EXPECT_EQ(std::memcmp(&odd.scene, &tyre_card, sizeof(gem::GemScene)), 0);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[warning] mark: unknown clip theme 'Jelly', falling back to the tyre endcard"),
            std::string::npos)
      << lines[0];
  // The registry's starting scene is the tyre card's.
  const gem::GemScene registry = scene::Recipe{scene::Recipe::Id::mark}.scene();
  EXPECT_EQ(std::memcmp(&registry, &tyre_card, sizeof(gem::GemScene)), 0);
}

// ---------------------------------------------------------------------------------------------
// GPU

constexpr std::uint32_t W = 48, H = 36;

// Each test gets the device and queue from GpuTest and its own scratch directory.
class MarkGpu : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;
};

TEST_F(MarkGpu, SceneFileRendersANonBlackPng) {
  const util::Image8 image = testsupport::render_recipe_scene(dir, "mark", 8, 48, 36).image;
  ASSERT_EQ(image.width, W);
  EXPECT_EQ(image.height, H);
  // A brightest byte above 40 rules out an all-black frame.
  EXPECT_GT(*std::max_element(image.pixels.begin(), image.pixels.end()), 40);
}

TEST_F(MarkGpu, TheMarkIsBrighterThanTheCorners) {
  const scene::Recipe recipe{scene::Recipe::Id::mark};
  const gem::GemScene scene = recipe.scene();
  auto mesh = recipe.mesh(scene, 0, 0.0f);
  ASSERT_TRUE(mesh) << mesh.error();
  auto tracer = gemtracer::GemTracer::create(device, queue, W, H, *mesh);
  ASSERT_TRUE(tracer) << tracer.error();
  ASSERT_TRUE(tracer->converge(device, queue, scene, 4));
  auto accum = tracer->readback_accum(device, queue);
  ASSERT_TRUE(accum) << accum.error();
  ASSERT_EQ(accum->size(), std::size_t(W) * H * 4);
  EXPECT_TRUE(std::all_of(accum->begin(), accum->end(), [](float v) { return std::isfinite(v); }));
  // Mean over a square of the per-pixel colour sums divided by the sample count, with counts below
  // 1 treated as 1.
  auto mean = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t size) {
    double sum = 0.0;
    for (std::uint32_t y = y0; y < y0 + size; ++y)
      for (std::uint32_t x = x0; x < x0 + size; ++x) {
        const float* t = &(*accum)[(std::size_t(y) * W + x) * 4];
        sum += (t[0] + t[1] + t[2]) / std::max(t[3], 1.0f);
      }
    return sum / (size * size);
  };
  // The 6×6 block at the centre must be brighter than each 4×4 corner block.
  const double centre = mean(W / 2 - 3, H / 2 - 3, 6);
  for (auto [x, y] : {std::pair{0u, 0u}, std::pair{W - 4, 0u}, std::pair{0u, H - 4}, std::pair{W - 4, H - 4}})
    EXPECT_GT(centre, mean(x, y, 4)) << x << " " << y;
}

}  // namespace
