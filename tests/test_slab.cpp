// The slab world: the concrete block's shape and counts, the stone's drop, the knobs and their
// defaults, the slab noise and relief image, and renders on the CPU Vulkan driver.
#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "scene/scene.hpp"
#include "slab/slab.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using testsupport::must;
using Env = util::EnvOverride;

// Each total is the sum of the parts in build order. For verts: 133 457 + 2·9 683 + 2·7 291 = 167
// 405. For triangles: 265 440 + 2·18 480 + 2·13 904 = 330 208.
constexpr std::size_t BLOCK_VERTS = 167'405, BLOCK_TRIS = 330'208;
constexpr std::size_t TOP_VERTS = 133'457, TOP_TRIS = 265'440;
constexpr std::size_t FB_VERTS = 9'683, FB_TRIS = 18'480;  // front and back wall each
constexpr std::size_t LR_VERTS = 7'291, LR_TRIS = 13'904;  // left and right wall each

// A small stone keeps the mesh tests quick; the block does not depend on it.
gem::Params small_stone() {
  // At subdivision 2 the stone has 162 points and 320 triangles, the counts used by the tests
  // below.
  gem::Params p;
  p.seed = 31;
  p.subdiv = 2;
  return p;
}

slab::BlockMesh default_block(std::uint32_t seed = 31) {
  slab::BlockMesh m;
  // Uses a default-constructed BlockShape, not from_env. The seed defaults to 31, the same as
  // small_stone.
  slab::block(m, slab::BlockShape{}, seed);
  return m;
}

TEST(SlabBlock, CountsAndPartsInBuildOrder) {
  Env env({}, true);
  const slab::BlockMesh m = default_block();
  ASSERT_EQ(m.positions.size(), BLOCK_VERTS);
  ASSERT_EQ(m.tris.size(), BLOCK_TRIS);
  // Top, front, back, left, right: each part's triangles use only that part's points.
  const std::size_t verts[] = {TOP_VERTS, FB_VERTS, FB_VERTS, LR_VERTS, LR_VERTS};
  const std::size_t tris[] = {TOP_TRIS, FB_TRIS, FB_TRIS, LR_TRIS, LR_TRIS};
  std::size_t v0 = 0, t0 = 0;
  // v0 and t0 walk the point and triangle windows of each part in turn. A triangle index outside
  // its own part's window fails the test.
  for (int part = 0; part < 5; ++part) {
    for (std::size_t t = t0; t < t0 + tris[part]; ++t) {
      const glm::uvec4 row = m.tris[t];
      for (int k = 0; k < 3; ++k) {
        ASSERT_GE(row[k], v0) << "part " << part;
        ASSERT_LT(row[k], v0 + verts[part]) << "part " << part;
      }
      // The fourth entry of every block triangle is the concrete material.
      ASSERT_EQ(row.w, slab::CONCRETE_MAT);
    }
    v0 += verts[part];
    t0 += tris[part];
  }
}

TEST(SlabBlock, DefaultFootprintIsTurnedThirtyDegreesAndWallsReachDown) {
  Env env({}, true);
  const slab::BlockMesh m = default_block();
  const float a = 30.0f * 0.017453292f, c = std::cos(a), s = std::sin(a);
  glm::vec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::vec3& p : m.positions) {
    // Undo the turn (x, z) -> (x c + z s, z c - x s).
    const glm::vec3 local{p.x * c - p.z * s, p.y, p.x * s + p.z * c};
    lo = glm::min(lo, local);
    hi = glm::max(hi, local);
  }
  // The local footprint is asymmetric in z (−3.4 to 1.65), while x is symmetric (±3.7).
  EXPECT_NEAR(lo.x, -3.7f, 1e-4f);
  EXPECT_NEAR(hi.x, 3.7f, 1e-4f);
  EXPECT_NEAR(lo.z, -3.4f, 1e-4f);
  EXPECT_NEAR(hi.z, 1.65f, 1e-4f);
  EXPECT_NEAR(lo.y, -3.2f, 1e-5f);
  // The top sits at (s - 0.85)·depth plus a little noise: never far above 0.16·0.15.
  EXPECT_LT(hi.y, 0.16f * 0.15f + 0.03f);
  // The corner of the top grid is the turned local corner (-W, BZ).
  EXPECT_NEAR(m.positions[0].x, -3.7f * c + -3.4f * s, 1e-5f);
  // positions[0] is local (−3.7, −3.4) turned: x′ = −3.7c − 3.4s and z′ = −3.4c + 3.7s.
  EXPECT_NEAR(m.positions[0].z, -3.4f * c + 3.7f * s, 1e-5f);
}

TEST(SlabMesh, FullDefaultMeshCountsTheStoneFirst) {
  Env env({}, true);
  const gem::GemMesh mesh = slab::generate(slab::scene().params);
  // The stone comes first: 40 962 = 10·64² + 2 points and 81 920 = 20·64² triangles. This follows
  // the same 10·k² + 2 pattern as the 162-point stone with k = 4.
  EXPECT_EQ(mesh.verts.size(), 40'962 + BLOCK_VERTS);
  EXPECT_EQ(mesh.tris.size(), 81'920 + BLOCK_TRIS);
  EXPECT_EQ(mesh.norms.size(), mesh.verts.size());
  // The slab mesh has no PBR material table. Concrete is marked only by the triangle material
  // index.
  EXPECT_TRUE(mesh.pbr_mats.empty());
  std::size_t concrete = 0;
  for (const glm::uvec4& t : mesh.tris) concrete += t.w == slab::CONCRETE_MAT;
  EXPECT_EQ(concrete, BLOCK_TRIS);
  // Every 997th row is sampled. The fourth component of both points and normals must be 0.
  for (std::size_t i = 0; i < mesh.verts.size(); i += 997) {
    EXPECT_EQ(mesh.verts[i].w, 0.0f);
    EXPECT_EQ(mesh.norms[i].w, 0.0f);
  }
}

// Three paths must produce the same mesh: the drop passed as a parameter, SLAB_DROP alone, and
// both together (SLAB_DROP=3 with parameter 0.5). This shows the parameter overrides the
// environment.
TEST(SlabMesh, DropMovesOnlyTheStoneAndTheParameterWins) {
  const gem::Params p = small_stone();
  gem::GemMesh rest, by_param, by_env, both;
  {
    Env env({}, true);
    rest = slab::generate(p);
    by_param = slab::generate(p, 0.5f);
  }
  {
    Env env({{"SLAB_DROP", "0.5"}}, true);
    by_env = slab::generate(p);
  }
  {
    Env env({{"SLAB_DROP", "3"}}, true);
    both = slab::generate(p, 0.5f);
  }
  const std::size_t stone = 162;  // 10·4² + 2 at subdiv 2
  ASSERT_EQ(rest.verts.size(), stone + BLOCK_VERTS);
  for (const gem::GemMesh* m : {&by_env, &both}) {
    EXPECT_EQ(m->verts, by_param.verts);
    EXPECT_EQ(m->tris, by_param.tris);
    EXPECT_EQ(m->norms, by_param.norms);
  }
  for (std::size_t i = 0; i < rest.verts.size(); ++i) {
    const glm::vec4 a = rest.verts[i], b = by_param.verts[i];
    if (i < stone) {
      ASSERT_EQ(a.x, b.x);
      ASSERT_EQ(a.z, b.z);
      // Only the stone moves, and only straight up by the drop. Its x and z stay bit-equal.
      ASSERT_NEAR(b.y - a.y, 0.5f, 1e-5f) << i;
    } else {
      // Block points match exactly, so the drop never touches the concrete.
      ASSERT_EQ(a, b) << i;
    }
  }
  // The bounds' top rises by the full drop, so the highest point of the whole mesh lies on the
  // stone.
  EXPECT_NEAR(by_param.bmax.y - rest.bmax.y, 0.5f, 1e-5f);
}

TEST(SlabMesh, SeedChangesStoneAndConcrete) {
  Env env({}, true);
  gem::Params a = small_stone(), b = small_stone();
  b.seed = 32;
  const gem::GemMesh ma = slab::generate(a), mb = slab::generate(b);
  const std::size_t stone = 162;
  EXPECT_FALSE(std::equal(ma.verts.begin(), ma.verts.begin() + stone, mb.verts.begin()));
  // The block's points also change with the seed, so the seed reaches the concrete's noise as well
  // as the stone.
  EXPECT_FALSE(std::equal(ma.verts.begin() + stone, ma.verts.end(), mb.verts.begin() + stone));
  // Only the noise moves the block, and only up or down: x and z of every point stay.
  for (std::size_t i = stone; i < ma.verts.size(); i += 101) {
    ASSERT_EQ(ma.verts[i].x, mb.verts[i].x);
    ASSERT_EQ(ma.verts[i].z, mb.verts[i].z);
  }
}

TEST(SlabMesh, InfiniteKnobsGiveOddGeometryNotACrash) {
  // Each knob is set to ±inf and to 1e38 in turn. The counts must stay at 162 + block points and
  // 320 + block triangles, and the node list must be non-empty.
  for (const char* name : {"SLAB_W", "SLAB_ROT", "CONCRETE_TILE", "SLAB_STONE_X"}) {
    for (const char* value : {"inf", "-inf", "1e38"}) {
      Env env({{name, value}}, true);
      const gem::GemMesh m = slab::generate(small_stone());
      EXPECT_EQ(m.verts.size(), 162 + BLOCK_VERTS) << name << "=" << value;
      EXPECT_EQ(m.tris.size(), 320 + BLOCK_TRIS) << name << "=" << value;
      EXPECT_FALSE(m.nodes.empty());
    }
  }
}

TEST(SlabKnobs, UnparsableValuesGiveTheDefault) {
  // Leading or trailing spaces, letters, an empty string and "nan" all fall back to the default
  // half width of 3.7.
  for (const char* value : {" 5", "abc", "5 ", "", "nan"}) {
    Env env({{"SLAB_W", value}}, true);
    EXPECT_EQ(slab::BlockShape::from_env().half_w, 3.7f) << "'" << value << "'";
  }
  Env env({{"SLAB_W", "5"}, {"SLAB_ROT", "-12.5"}}, true);
  // Plain "5" and "-12.5" parse, including a negative fractional angle.
  EXPECT_EQ(slab::BlockShape::from_env().half_w, 5.0f);
  EXPECT_EQ(slab::BlockShape::from_env().turn_deg, -12.5f);
}

// Eye position from target, distance, pitch and yaw, using the same spherical layout as sun() in
// the set tests.
glm::vec3 eye_of(const gem::GemScene& s) {
  const auto& c = s.camera;
  return c.target + c.distance * glm::vec3(std::cos(c.pitch) * std::cos(c.yaw), std::sin(c.pitch),
                                           std::cos(c.pitch) * std::sin(c.yaw));
}

TEST(SlabScene, DefaultsAndTheStoneFollowingKnobs) {
  {
    Env env({}, true);
    const gem::GemScene s = slab::scene();
    EXPECT_EQ(s.params.seed, 31u);
    EXPECT_EQ(s.render.width, 1080u);
    EXPECT_EQ(s.render.height, 1350u);
    EXPECT_EQ(s.render.samples, 1024u);
    EXPECT_FALSE(s.set.on);
    EXPECT_EQ(s.camera.target, glm::vec3(-0.5f, 1.5f, 0.7f));
    EXPECT_EQ(s.lights[0].aim, glm::vec3(-0.5f, 1.05f, 0.7f));
    // The focus is the eye's distance to the key light's aim point, (−0.5, 1.05, 0.7), which sits
    // 0.45 below the camera target. It is not the distance to the target.
    EXPECT_NEAR(s.focus, glm::length(eye_of(s) - glm::vec3(-0.5f, 1.05f, 0.7f)), 1e-4f);
    EXPECT_EQ(s.set.floor_tint, glm::vec3(0.8f, 0.82f, 0.82f));
    EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
  }
  {
    Env env({{"SLAB_STONE_X", "1"}}, true);
    // SLAB_STONE_X moves the camera target and the second light together. The target goes from
    // −0.5 to 1, and lights[1] goes to x = 5.4.
    EXPECT_EQ(slab::scene().camera.target.x, 1.0f);
    EXPECT_EQ(slab::scene().lights[1].pos.x, 5.4f);
  }
  {
    Env env({{"SLAB_STONE_X", "1"}, {"SET_TX", "2"}}, true);
    // SET_TX wins over SLAB_STONE_X for the target.
    EXPECT_EQ(slab::scene().camera.target.x, 2.0f);
  }
}

TEST(SlabScene, FocusIgnoresTheStoneHeightAndTheDrop) {
  float plain = 0.0f;
  {
    Env env({}, true);
    plain = slab::scene().focus;
  }
  Env env({{"SLAB_STONE_Y", "4"}, {"SLAB_DROP", "2.5"}}, true);
  // Changing the stone height and the drop together leaves the focus bit-equal.
  EXPECT_EQ(slab::scene().focus, plain);
}

// A plain transcription of the slab noise, one octave at a time.
float fbm_reference(float px, float pz, std::uint32_t seed, std::uint32_t salt) {
  // Seed and salt are combined once. The per-octave step below then gives each octave a different
  // lattice.
  std::uint32_t h = (seed ^ salt) * 0x85EBCA77u;
  float amplitude = 0.5f, frequency = 1.0f, sum = 0.0f;
  // Four octaves. Amplitudes 0.5, 0.25, 0.125 and 0.0625 add up to 0.9375. Each corner value lies
  // in [−1, 1], so the sum stays inside (−1, 1), as the test requires.
  for (int octave = 0; octave < 4; ++octave) {
    const float fx = px * frequency, fz = pz * frequency;
    const auto ix = static_cast<std::int32_t>(std::floor(fx)), iz = static_cast<std::int32_t>(std::floor(fz));
    const float tx = fx - std::floor(fx), tz = fz - std::floor(fz);
    float c[2][2];
    for (int a = 0; a < 2; ++a) {
      for (int b = 0; b < 2; ++b) {
        // The lattice coordinates are cast to unsigned, so negative cells wrap modulo 2³² and the
        // multiplications overflow in a defined way.
        std::uint32_t v = (std::uint32_t(ix + a) * 0x165667B1u ^ h) ^ (std::uint32_t(iz + b) * 0x27D4EB2Fu);
        v = (v ^ (v >> 13)) * 0x4BF19F61u;
        v = v ^ (v >> 16);
        // Maps the 32-bit hash to [−1, 1]: v·2⁻³² is in [0, 1], then doubled and shifted down by
        // 1.
        c[a][b] = float(v) * std::ldexp(1.0f, -32) * 2.0f - 1.0f;
      }
    }
    // Smoothstep weight 3t² − 2t³. It is 0 at t = 0, 1 at t = 1 and 0.5 at t = 0.5, with zero
    // slope at both ends, so values join smoothly across lattice lines.
    const float sx = (3.0f - 2.0f * tx) * (tx * tx), sz = (3.0f - 2.0f * tz) * (tz * tz);
    // Blend along x on both z rows, then along z between them.
    const float x0 = c[0][0] + (c[1][0] - c[0][0]) * sx, x1 = c[0][1] + (c[1][1] - c[0][1]) * sx;
    sum += amplitude * (x0 + (x1 - x0) * sz);
    amplitude *= 0.5f;
    frequency *= 2.13f;
    h += 0xBE57B717u;
  }
  return sum;
}

TEST(SlabNoise, MatchesThePlainTranscriptionAndSaturates) {
  const struct {
    float x, z;
    std::uint32_t seed, salt;
  } points[] = {{0, 0, 31, 9}, {0.37f, -1.25f, 31, 9}, {-2.59f, 2.1f, 7, 5}, {21.7f, 4.4f, 0, 5}, {-100.3f, 57.9f, 0xFFFFFFFF, 9}};
  for (const auto& p : points) {
    const float n = slab::fbm(p.x, p.z, p.seed, p.salt);
    // Exact equality: slab::fbm must perform the same float operations in the same order, or the
    // last bits differ.
    EXPECT_EQ(n, fbm_reference(p.x, p.z, p.seed, p.salt)) << p.x << "," << p.z;
    EXPECT_GE(n, -1.0f);
    EXPECT_LT(n, 1.0f);
  }
  // Lattice coordinates beyond i32 saturate and NaN gives lattice 0: defined, never a trap.
  for (float v : {1e30f, -1e30f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    (void)slab::fbm(v, 0.5f, 31, 9);
}

TEST(SlabGrid, CellsInRowMajorOrderAndNoCellsWithoutColumns) {
  slab::BlockMesh m;
  m.positions.resize(5);
  const std::vector<glm::vec3> pts(6, glm::vec3(1.0f));
  // The mesh already holds 5 points, so the grid starts at index 5. The 6 points form 3 columns of
  // points by 2 rows (2 cells by 1). The row-0 points are 5, 6, 7 and the row-1 points are 8, 9,
  // 10.
  slab::grid(m, pts, 2, 1);
  ASSERT_EQ(m.positions.size(), 11u);
  ASSERT_EQ(m.tris.size(), 4u);
  // Cell (0, 0) splits into (5, 6, 9) and (5, 9, 8). The fourth entry is 7 in each triangle
  // checked.
  EXPECT_EQ(m.tris[0], glm::uvec4(5, 6, 9, 7));
  EXPECT_EQ(m.tris[1], glm::uvec4(5, 9, 8, 7));
  EXPECT_EQ(m.tris[2], glm::uvec4(6, 7, 10, 7));
  slab::grid(m, pts, 0, 5);
  slab::grid(m, pts, 5, 0);
  // With zero columns or zero rows, the 6 points are still appended each time (11 + 6 + 6 = 23),
  // but no triangles are added.
  EXPECT_EQ(m.positions.size(), 23u);
  EXPECT_EQ(m.tris.size(), 4u);
}

TEST(SlabRelief, TilesAndSitsMostlyHighWithPits) {
  const slab::Relief& r = slab::relief();
  ASSERT_EQ(r.width, 1024u);
  ASSERT_EQ(r.height, 1024u);
  ASSERT_EQ(r.bytes.size(), 1024u * 1024u);
  // Two calls return the same object, so the image is built once and reused.
  EXPECT_EQ(&slab::relief(), &r) << "made once per process";
  const auto at = [&](std::uint32_t row, std::uint32_t col) { return int(r.bytes[row * 1024 + col]); };
  int inside = 0, seam = 0;
  for (std::uint32_t i = 0; i < 1024; ++i) {
    for (std::uint32_t k = 0; k + 1 < 1024; ++k) {
      // In row i, compares horizontal neighbours; in column i, vertical neighbours. This records
      // the largest step inside the image.
      inside = std::max({inside, std::abs(at(i, k + 1) - at(i, k)), std::abs(at(k + 1, i) - at(k, i))});
    }
    // The step across the wrap edges must be no larger than the largest inner step, so tiled
    // copies join without a visible jump.
    seam = std::max({seam, std::abs(at(i, 0) - at(i, 1023)), std::abs(at(0, i) - at(1023, i))});
  }
  EXPECT_LE(seam, inside);
  std::size_t high = 0, pits = 0;
  for (std::uint8_t b : r.bytes) {
    high += b >= 216;  // 0.85
    pits += b < 190;   // well below the surface
  }
  // More than 80% of texels are high (byte ≥ 216), yet some pits below 190 exist.
  EXPECT_GT(high, r.bytes.size() * 8 / 10);
  EXPECT_GT(pits, 0u);
  // Sampling wraps: one image per unit in either direction.
  EXPECT_NEAR(slab::sample_relief(r, 0.3f, 0.6f), slab::sample_relief(r, -1.7f, 2.6f), 1e-4f);
  // At (0, 0), the sample equals texel (0, 0) divided by 255.
  EXPECT_NEAR(slab::sample_relief(r, 0.0f, 0.0f), at(0, 0) / 255.0f, 1e-6f);
}

TEST(SlabRecipe, RegistryRowsUseTheSlabWorld) {
  Env env({}, true);
  const scene::Recipe slab_recipe = *scene::Recipe::parse("slab");
  EXPECT_TRUE(slab_recipe.built());
  const gem::GemScene s = slab_recipe.scene();
  EXPECT_EQ(s.params.seed, 31u);
  EXPECT_EQ(s.render.width, 1080u);
  gem::GemScene small = s;
  small.params.subdiv = 2;
  // With the default environment, the recipe's mesh has the same points as slab::generate for the
  // same params, even with the extra arguments 3 and 0.7.
  const gem::GemMesh m = must(slab_recipe.mesh(small, 3, 0.7f));
  EXPECT_EQ(m.verts, slab::generate(small.params).verts);
  // The decal call succeeds but holds no image. The animation call gives nothing for t = 0.5.
  EXPECT_FALSE(must(slab_recipe.decal()));
  EXPECT_FALSE(slab_recipe.anim_scene(0.5f));
}

// ---------------------------------------------------------------------------------------------
// Renders

constexpr std::uint32_t W = 48, H = 36;

struct Stats {
  bool finite = true;
  double mean = 0.0;
};

// Each colour is divided by its pixel's fourth value, raised to at least 1 so a zero there cannot
// divide by zero. The mean runs over every RGB value: 48·36 pixels give 5 184 values.
Stats stats(const std::vector<float>& accum) {
  Stats s;
  for (std::size_t i = 0; i < accum.size(); i += 4) {
    const float n = std::max(accum[i + 3], 1.0f);
    for (int c = 0; c < 3; ++c) {
      const float v = accum[i + c] / n;
      s.finite = s.finite && std::isfinite(v);
      s.mean += v;
    }
  }
  s.mean /= double(accum.size() / 4 * 3);
  return s;
}

class SlabRender : public testsupport::GpuTest {
 protected:
  // A fresh 48×36 tracer is built for every call, so consecutive renders share no accumulation.
  std::vector<float> render(const gem::GemScene& s, const gem::GemMesh& mesh, std::uint32_t spp) {
    auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, mesh));
    must(tracer.converge(device, queue, s, spp));
    return must(tracer.readback_accum(device, queue));
  }
};

TEST_F(SlabRender, FiniteAndTheConcreteTintRidesInTheSetFields) {
  gem::GemScene s;
  gem::GemMesh mesh;
  {
    Env env({}, true);
    s = slab::scene();
    s.params.subdiv = 3;
    mesh = slab::generate(s.params);
  }
  // The mesh is built once and used for both renders. Only the scene differs, so any darkening
  // comes from the concrete colour carried in the scene's set fields.
  const Stats lit = stats(render(s, mesh, 2));
  gem::GemScene dark_scene;
  {
    Env env({{"CONCRETE_R", "0"}, {"CONCRETE_G", "0"}, {"CONCRETE_B", "0"}}, true);
    dark_scene = slab::scene();
    dark_scene.params.subdiv = 3;
  }
  const Stats dark = stats(render(dark_scene, mesh, 2));
  EXPECT_TRUE(lit.finite);
  EXPECT_TRUE(dark.finite);
  EXPECT_GT(lit.mean, 0.0);
  // With the concrete colour at zero, the mean must drop by more than 10%.
  EXPECT_LT(dark.mean, lit.mean * 0.9);
}

TEST_F(SlabRender, SceneNewThenRenderSceneWritesANonBlackPng) {
  testsupport::ScratchDir dir;
  // The draft and fast variables are set to empty, and log styling is turned off so the text
  // matches literally.
  const std::vector<std::string> env = {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"};
  const auto scene_path = dir / "s.scene", out = dir / "slab.png";
  auto r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", "slab", scene_path.string()}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = testsupport::run(testsupport::korvane_bin(), {"--render-scene", scene_path.string(), out.string(), "8", "48", "36"}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 208 367 = 40 962 stone + 167 405 block points, and 412 128 = 81 920 + 330 208 triangles. The
  // full default mesh is rendered.
  EXPECT_NE(r.err.find("slab: 208367 verts, 412128 tris"), std::string::npos) << r.err;
  const auto bytes = must(util::read_file(out));
  const auto image = must(util::decode_png_rgba(bytes));
  ASSERT_EQ(image.width, 48u);
  ASSERT_EQ(image.height, 36u);
  int brightest = 0;
  for (std::size_t i = 0; i < image.pixels.size(); i += 4)
    brightest = std::max({brightest, int(image.pixels[i]), int(image.pixels[i + 1]), int(image.pixels[i + 2])});
  // At least one channel of one pixel must exceed 20 out of 255.
  EXPECT_GT(brightest, 20);
}

}  // namespace
