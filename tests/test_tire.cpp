// The tyre recipe: cross-section and op list, pose, auto-smooth (and its fast path against the
// literal rule), the construction reel's frames, the sidewall lettering, the shared 5x7 font and
// coverage canvas, and the tyre rendered for real on the CPU driver.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "coverage/coverage.hpp"
#include "font5x7/font5x7.hpp"
#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "scene/scene.hpp"
#include "support/same_bytes.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "tire/tire.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using testing::HasSubstr;

// Captures what one target logs while it lives.
class LogCapture {
 public:
  // Appends this capture's ring-buffer sink to the target logger. The destructor pops the last
  // sink, so captures on the same target must end in the reverse order they began.
  explicit LogCapture(std::string target) : target_(std::move(target)) {
    logging::get(target_).sinks().push_back(sink_);
  }
  ~LogCapture() { logging::get(target_).sinks().pop_back(); }
  // Returns the formatted lines still held by the ring buffer: at most the 16 most recent, oldest
  // first.
  [[nodiscard]] std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::string target_;
  // Holds 16 lines; anything older is overwritten, which is enough for the one or two lines each
  // test expects.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
};

using testsupport::same_bytes;
using testsupport::same_mesh;

// ---------------------------------------------------------------------------------------------
// Cross-section and op list

TEST(TireOps, ProfileMirrorsTheUpperHalfAndClosesOverTheCrown) {
  const auto p = tire::profile();
  ASSERT_EQ(p.size(), 48u);
  // ProfPt compares its position and its material index together, so this pins the point's height
  // and its material.
  EXPECT_EQ(p[22], (ops::ProfPt{0.4f, -0.0196f, 4}));
  // Point 42 is the mirror of point 0; the crown starts right after it.
  EXPECT_EQ(p[42], (ops::ProfPt{1.15f, -0.66f, 21}));
  EXPECT_EQ(p[43], (ops::ProfPt{1.17f, -0.66f, 21}));
  EXPECT_EQ(p[47], (ops::ProfPt{1.17f, 0.66f, 21}));
  // Each mirrored edge keeps the material of the edge it mirrors: the rim (22) edge 11..12 maps
  // to the edge starting at the mirror of point 12.
  for (int k = 1; k <= 20; ++k) EXPECT_EQ(p[42 - k].mat, p[k - 1].mat) << k;
}

TEST(TireOps, LugCountIsRaisedToThreeAndCapped) {
  struct Case {
    std::uint32_t knob, lugs;
  };
  // Counts 0 to 2 are raised to three, and 4 and 4096 pass through unchanged. Five million is
  // capped to the same 4096 as the largest passing case.
  for (const Case c : {Case{0, 3}, {1, 3}, {2, 3}, {3, 3}, {4, 4}, {4096, 4096}, {5'000'000, 4096}}) {
    // A fresh capture for each case, so a warning from one case cannot be counted in the next.
    LogCapture log("korvane::tire");
    gem::Params p;
    p.tire_lugs = c.knob;
    const auto list = tire::tire_ops_anim(p, 1.0f, 1.0f, 0.3f);
    // The list is the lathe op followed by the tread op. Only the tread carries the lug count.
    ASSERT_EQ(list.size(), 2u);
    const auto& tread = std::get<ops::Tread>(list[1].kind);
    EXPECT_EQ(tread.lugs, c.lugs) << c.knob;
    // Raising a low count to three is silent. Only a count above MAX_LUGS logs, and then it logs
    // exactly one line.
    EXPECT_EQ(log.lines().empty(), c.knob <= tire::MAX_LUGS) << "one warning exactly when clamped";
  }
  // Even the capped count evaluates inside the op budget: the tyre itself never fails.
  gem::GemScene s = tire::scene();
  s.params.tire_lugs = 5'000'000;
  // 4096 * 2 * 38 is 311,296, so the capped tread still contributes its triangles rather than the
  // build failing or dropping it.
  EXPECT_EQ(tire::generate(s).tris.size() > 4096u * 2 * 38, true);
}

// ---------------------------------------------------------------------------------------------
// Pose and recipe meshes

TEST(TirePose, AxisPosesToTheStudioFrame) {
  // At turn 0, pose maps the tyre's local z axis to this studio direction. The scene's card frame
  // is built from the same mapping.
  const glm::vec3 axis = tire::pose({0.0f, 0.0f, 1.0f}, 0.0f);
  EXPECT_EQ(axis, glm::vec3(-0.48502025f, 0.40776044f, 0.77361923f));
  const gem::GemScene s = tire::scene();
  // card_o carries the posed axis with w = 1. card_u and card_v carry the posed local x and y
  // axes.
  EXPECT_EQ(glm::vec3(s.card_o[0]), axis);
  EXPECT_EQ(s.card_o[0].w, 1.0f);
  EXPECT_EQ(glm::vec3(s.card_u[0]), tire::pose({1.0f, 0.0f, 0.0f}, 0.0f));
  EXPECT_EQ(glm::vec3(s.card_v[0]), tire::pose({0.0f, 1.0f, 0.0f}, 0.0f));
  EXPECT_EQ(s.render.width, 1200u);
  EXPECT_EQ(s.render.samples, 1200u);
}

TEST(TirePose, SpunAtZeroIsTheRecipeMeshAndTurnsAboutTheAxis) {
  const gem::GemScene s = tire::scene();
  const gem::GemMesh still = tire::generate(s);
  // A spin of zero must reproduce generate byte for byte, not just approximately.
  EXPECT_TRUE(same_mesh(still, tire::generate_spun(s, 0.0f)));
  ASSERT_FALSE(still.tris.empty());
  EXPECT_TRUE(still.pbr_mats.empty());
  // Turning about the tyre's own axis keeps every point's height along that axis.
  const gem::GemMesh spun = tire::generate_spun(s, 1.0f);
  const glm::vec3 axis(s.card_o[0]);
  // Takes the lowest projection of any vertex onto the axis. A turn about that axis must leave it
  // unchanged up to float rounding, while the vertices themselves move.
  float lo_still = 1e9f, lo_spun = 1e9f;
  for (const auto& v : still.verts) lo_still = std::min(lo_still, glm::dot(glm::vec3(v), axis));
  for (const auto& v : spun.verts) lo_spun = std::min(lo_spun, glm::dot(glm::vec3(v), axis));
  EXPECT_NEAR(lo_still, lo_spun, 1e-4f);
  EXPECT_FALSE(same_bytes(still.verts, spun.verts));
}

TEST(TirePose, EmptyListAndEvaluatorErrors) {
  LogCapture log("korvane::tire");
  // An empty op list is not an error. It yields an empty mesh whose bounds stay at plus and minus
  // the largest float, inverted, so any real point would extend them.
  const auto empty = tire::mesh_from_ops({});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->verts.empty() && empty->tris.empty());
  EXPECT_EQ(empty->bmin, glm::vec3(3.4028235e38f));
  EXPECT_EQ(empty->bmax, glm::vec3(-3.4028235e38f));
  ASSERT_TRUE(tire::mesh_from_ops_plain({}));
  const auto lines = log.lines();
  // Each successful call logs exactly one summary line. The posed path logs under "tire:" and the
  // plain path under "inline ops:".
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("tire: 0 verts, 0 tris"));
  EXPECT_THAT(lines[1], HasSubstr("inline ops: 0 verts, 0 tris"));

  // A Glb op naming a file that does not exist makes evaluation fail. The message names the op,
  // and both paths return the identical string.
  const ops::OpList bad{ops::Glb{"/nonexistent/model.glb", 0, 0.0f}};
  const auto posed = tire::mesh_from_ops(bad);
  ASSERT_FALSE(posed);
  EXPECT_THAT(posed.error(), HasSubstr("Glb"));
  EXPECT_EQ(tire::mesh_from_ops_plain(bad).error(), posed.error());
}

TEST(TirePose, PlainKeepsPositionsAndPosedTurnsThem) {
  // Cube of size 2 with material 3. The 24 vertices are the 8 corners, each split once per face
  // because adjacent faces never smooth together.
  const ops::OpList cube{ops::Cube{2.0f, 3}};
  const auto plain = tire::mesh_from_ops_plain(cube);
  const auto posed = tire::mesh_from_ops(cube);
  ASSERT_TRUE(plain && posed);
  EXPECT_EQ(plain->bmin, glm::vec3(-1.0f));
  EXPECT_EQ(plain->bmax, glm::vec3(1.0f));
  EXPECT_EQ(plain->verts.size(), 24u);
  // Posing turns the cube, so its box is no longer the plain one. The per-triangle material in w
  // survives the plain path untouched.
  EXPECT_NE(posed->bmax, glm::vec3(1.0f));
  for (const auto& t : plain->tris) EXPECT_EQ(t.w, 3u);
}

// ---------------------------------------------------------------------------------------------
// Auto-smooth

// The rule as written, quadratic in every vertex's valence: the reference the fast path must
// match bit for bit.
tire::Smoothed literal_smooth(std::span<const glm::vec3> pos, std::span<const glm::uvec4> tris) {
  // A zero-length vector makes r infinite, and a NaN makes it non-finite, so both yield a zero
  // normal instead of propagating NaNs.
  auto norm = [](glm::vec3 v) {
    const float r = 1.0f / std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return std::isfinite(r) && r > 0.0f ? v * r : glm::vec3(0.0f);
  };
  auto dot = [](glm::vec3 a, glm::vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; };
  std::vector<glm::vec3> n(tris.size()), u(tris.size());
  for (std::size_t t = 0; t < tris.size(); ++t) {
    const glm::vec3 a = pos[tris[t].x], e1 = pos[tris[t].y] - a, e2 = pos[tris[t].z] - a;
    // The cross product is left unnormalised, so summed normals weigh each face by twice its area.
    // u keeps the unit versions for the angle tests.
    n[t] = {e1.y * e2.z - e2.y * e1.z, e1.z * e2.x - e2.z * e1.x, e1.x * e2.y - e2.x * e1.y};
    u[t] = norm(n[t]);
  }
  // lists[v] holds the triangles touching v in triangle order. A triangle naming v at two corners
  // is listed twice.
  std::vector<std::vector<std::uint32_t>> lists(pos.size());
  for (std::uint32_t t = 0; t < tris.size(); ++t)
    for (int c = 0; c < 3; ++c) lists[tris[t][c]].push_back(t);
  tire::Smoothed out;
  out.tris.assign(tris.begin(), tris.end());
  for (std::uint32_t v = 0; v < pos.size(); ++v) {
    std::vector<glm::vec3> groups;
    std::vector<std::uint32_t> which;
    // For each incident triangle o, sums the area-weighted normals of every incident face whose
    // unit normal is close enough to o's. The normalised sum becomes the normal at o's corner.
    for (std::uint32_t o : lists[v]) {
      glm::vec3 sum(0.0f);
      for (std::uint32_t e : lists[v])
        if (dot(u[e], u[o]) > 0.838f) sum += n[e];
      const glm::vec3 N = norm(sum);
      std::size_t g = 0;
      while (g < groups.size() && !(dot(groups[g], N) > 0.999f)) ++g;
      if (g == groups.size()) groups.push_back(N);
      which.push_back(std::uint32_t(g));
    }
    // Output vertices are appended in input-vertex order, one per group. An input vertex no
    // triangle names produces none.
    const auto base = std::uint32_t(out.positions.size());
    for (const glm::vec3& g : groups) {
      out.positions.push_back(pos[v]);
      out.normals.push_back(g);
    }
    // The k-th listing of a triangle stands for its k-th corner that names v.
    for (std::size_t i = 0; i < lists[v].size(); ++i) {
      std::size_t k = 0;
      // k counts earlier listings of the same triangle, so its first listing rewrites the first
      // corner naming v, its second listing the second corner, and so on.
      for (std::size_t j = 0; j < i; ++j) k += lists[v][j] == lists[v][i];
      for (int c = 0, seen = 0; c < 3; ++c)
        if (tris[lists[v][i]][c] == v && std::size_t(seen++) == k) out.tris[lists[v][i]][c] = base + which[i];
    }
  }
  return out;
}

void expect_same_smoothing(const tire::Smoothed& a, const tire::Smoothed& b) {
  // The comparison is byte for byte, so the fast path must also reproduce the literal rule's float
  // rounding and its vertex order.
  EXPECT_TRUE(same_bytes(a.positions, b.positions));
  EXPECT_TRUE(same_bytes(a.normals, b.normals));
  EXPECT_TRUE(same_bytes(a.tris, b.tris));
}

TEST(AutoSmooth, CubeSplitsEveryCornerIntoItsThreeFaces) {
  std::vector<glm::vec3> pos;
  // Bits 0, 1 and 2 of i choose the sign of x, y and z. For example, i = 5 is (1, -1, 1).
  for (int i = 0; i < 8; ++i) pos.emplace_back(i & 1 ? 1 : -1, i & 2 ? 1 : -1, i & 4 ? 1 : -1);
  // Two counter-clockwise triangles per face, seen from outside.
  const std::vector<glm::uvec4> tris{{0, 2, 3, 0}, {0, 3, 1, 0}, {4, 5, 7, 0}, {4, 7, 6, 0}, {0, 1, 5, 0}, {0, 5, 4, 0},
                                     {2, 6, 7, 0}, {2, 7, 3, 0}, {0, 4, 6, 0}, {0, 6, 2, 0}, {1, 3, 7, 0}, {1, 7, 5, 0}};
  const auto s = tire::auto_smooth(pos, tris);
  ASSERT_TRUE(s) << s.error();
  // 8 corners times 3 faces. Faces meeting at 90 degrees never pass the smoothing test, so every
  // corner normal equals its flat face normal.
  ASSERT_EQ(s->positions.size(), 24u);
  for (const glm::uvec4& t : s->tris) {
    const glm::vec3 face = glm::normalize(
        glm::cross(s->positions[t.y] - s->positions[t.x], s->positions[t.z] - s->positions[t.x]));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(s->normals[t[c]], face);
  }
  expect_same_smoothing(*s, literal_smooth(pos, tris));
}

TEST(AutoSmooth, SphereKeepsItsVerticesAndZeroAreaGetsItsOwn) {
  // Adjacent faces of a subdivided sphere are close enough to smooth together, so each vertex
  // keeps a single normal and no split occurs.
  const gem::Icosphere ico = gem::icosphere(4);
  std::vector<glm::uvec4> tris;
  for (const auto& t : ico.tris) tris.emplace_back(t, 0u);
  auto s = tire::auto_smooth(ico.positions, tris);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->positions.size(), ico.positions.size());
  expect_same_smoothing(*s, literal_smooth(ico.positions, tris));

  // A degenerate triangle on two sphere vertices plus an unused vertex.
  auto pos = ico.positions;
  // (5,5,5) is never referenced. Triangle (0, 1, 1) has zero area and material 7.
  pos.push_back({5, 5, 5});
  tris.emplace_back(0, 1, 1, 7);
  s = tire::auto_smooth(pos, tris);
  ASSERT_TRUE(s);
  // Vertex 0 gains one zero-normal copy and vertex 1 gains two, one per corner, giving three extra
  // vertices. The unreferenced vertex adds nothing.
  EXPECT_EQ(s->positions.size(), ico.positions.size() + 3) << "a vertex of its own at each corner, unused dropped";
  const glm::uvec4 last = s->tris.back();
  EXPECT_EQ(last.w, 7u);
  EXPECT_NE(last.y, last.z) << "a vertex named at two corners gives each corner its own";
  std::vector<bool> used(s->positions.size());
  for (const auto& t : s->tris)
    for (int c = 0; c < 3; ++c) used[t[c]] = true;
  EXPECT_EQ(std::count(used.begin(), used.end(), false), 0) << "no new vertex is left unused";
  for (int c = 0; c < 3; ++c) EXPECT_EQ(s->normals[last[c]], glm::vec3(0.0f));
  expect_same_smoothing(*s, literal_smooth(pos, tris));
}

TEST(AutoSmooth, FastPathMatchesTheLiteralRule) {
  // A flat fan whose rim wobbles slightly (inside 15°), plus one zero-area spoke.
  std::vector<glm::vec3> pos{{0, 0, 0}};
  std::vector<glm::uvec4> tris;
  const int n = 400;
  for (int k = 0; k < n; ++k) {
    const float a = 6.2831855f * float(k) / float(n);
    pos.emplace_back(std::cos(a), std::sin(a), 0.05f * std::sin(7.0f * a));
  }
  for (int k = 0; k < n; ++k) tris.emplace_back(0, 1 + k, 1 + (k + 1) % n, k % 3);
  tris.emplace_back(0, 1, 1, 9);
  auto fast = tire::auto_smooth(pos, tris);
  ASSERT_TRUE(fast);
  expect_same_smoothing(*fast, literal_smooth(pos, tris));

  // The tyre: creases, shoulders and lugs.
  auto tyre = ops::eval(tire::tire_ops_anim(gem::Params{}, 1.0f, 1.0f, 0.3f));
  ASSERT_TRUE(tyre);
  std::vector<glm::vec3> posed;
  for (const auto& p : tyre->positions) posed.push_back(tire::pose(p, 0.0f));
  auto smoothed = tire::auto_smooth(posed, tyre->tris);
  ASSERT_TRUE(smoothed);
  expect_same_smoothing(*smoothed, literal_smooth(posed, tyre->tris));
}

TEST(AutoSmooth, CreasedHubsHaveAWorkBudgetAndFlatCapsDoNot) {
  // A cone's apex: its faces differ by more than 15°, so it takes the pairwise rule.
  std::vector<glm::vec3> pos{{0, 0, 1}};
  std::vector<glm::uvec4> tris;
  for (int k = 0; k < 100; ++k) {
    const float a = 6.2831855f * float(k) / 100.0f;
    pos.emplace_back(std::cos(a), std::sin(a), 0.0f);
    tris.emplace_back(0, 1 + k, 1 + (k + 1) % 100, 0);
  }
  // A budget of 5000 is under the 10,000 pair tests, so the call refuses. The message names the
  // vertex and its triangle count.
  const auto refused = tire::auto_smooth(pos, tris, 5000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "auto-smooth: too much work (vertex 0 has 100 triangles)");
  // A budget of 11,800 (10,000 plus 1,800) is enough for this apex.
  EXPECT_TRUE(tire::auto_smooth(pos, tris, 10000 + 2 * 3 * 3 * 100));

  // A cylinder cap of 300,000 sides: 9e10 pair tests if taken pairwise, linear on the fast path.
  const ops::OpList cylinder{ops::Cylinder{300'000, 1, 1.0f, 0.5f, 2}};
  const auto mesh = tire::mesh_from_ops(cylinder);
  ASSERT_TRUE(mesh) << mesh.error();
  EXPECT_EQ(mesh->tris.size(), 4u * 300'000);
}

// ---------------------------------------------------------------------------------------------
// Construction reel

TEST(TireReel, ShotsFollowTheirCurves) {
  using tire::frame_plan;
  // Shot numbers outside 1..5 play the array shot.
  for (std::uint32_t shot : {0u, 6u, 99u}) {
    // Each out-of-range shot is compared with shot 2 at the same time, t = 0.4.
    const auto p = frame_plan(shot, 0.4f), two = frame_plan(2, 0.4f);
    EXPECT_EQ(p.reveal, two.reveal);
    EXPECT_EQ(p.scene.camera.yaw, two.scene.camera.yaw);
    EXPECT_EQ(p.scene.focus, two.scene.focus);
  }

  auto lathe0 = frame_plan(1, 0.0f), lathe1 = frame_plan(1, 1.0f);
  // The lathe's arc starts at 0.0001 rather than zero and reaches 1 at the end. Nothing is
  // revealed during the lathe shot.
  EXPECT_EQ(lathe0.arc, 0.0001f);
  EXPECT_EQ(lathe1.arc, 1.0f);
  EXPECT_EQ(lathe0.reveal, 0.0f);
  EXPECT_EQ(lathe1.reveal, 0.0f);
  EXPECT_EQ(lathe0.scene.camera.distance, 7.6f);
  // Focus tracks the camera distance, and the ink stays off. Reel frames are 1920 high with grain
  // 6, unlike the studio scene.
  EXPECT_EQ(lathe1.scene.focus, lathe1.scene.camera.distance);
  EXPECT_EQ(lathe1.scene.decal_ink, 0.0f);
  EXPECT_EQ(lathe1.scene.render.height, 1920u);
  EXPECT_EQ(lathe1.scene.grade_grain, 6.0f);

  // At t = 2, reveal, distance and focus equal their values at t = 1, so these hold past the end.
  // The yaw keeps moving: 1.1 at t = 0, 1.58 at t = 2.
  auto array0 = frame_plan(2, 0.0f), array1 = frame_plan(2, 1.0f), array2 = frame_plan(2, 2.0f);
  EXPECT_EQ(array0.reveal, 0.0f);
  EXPECT_EQ(array0.scene.camera.yaw, 1.1f);
  EXPECT_FLOAT_EQ(array2.scene.camera.yaw, 1.58f);
  EXPECT_EQ(array2.reveal, array1.reveal);
  EXPECT_EQ(array2.scene.camera.distance, array1.scene.camera.distance);
  EXPECT_EQ(array2.scene.focus, array1.scene.focus);

  auto knobs0 = frame_plan(3, 0.0f), knobs1 = frame_plan(3, 1.0f);
  // The knobs shot grows from 8 lugs with a wide block, heavy chamfer and no taper. It ends on the
  // default params, taper 0.3 and the studio camera, so its last frame matches the studio framing.
  EXPECT_EQ(knobs0.params.tire_lugs, 8u);
  EXPECT_EQ(knobs0.params.tire_block_w, 0.6f);
  EXPECT_EQ(knobs0.params.tire_chamfer, 0.46f);
  EXPECT_EQ(knobs0.taper, 0.0f);
  EXPECT_EQ(knobs0.scene.camera.distance, 4.9f);
  const gem::GemScene studio = tire::scene();
  const gem::Params defaults;
  EXPECT_EQ(knobs1.params.tire_lugs, 15u);
  EXPECT_FLOAT_EQ(knobs1.params.tire_block_w, defaults.tire_block_w);
  EXPECT_FLOAT_EQ(knobs1.params.tire_chamfer, defaults.tire_chamfer);
  EXPECT_FLOAT_EQ(knobs1.taper, 0.3f);
  EXPECT_FLOAT_EQ(knobs1.scene.camera.distance, studio.camera.distance);
  EXPECT_FLOAT_EQ(knobs1.scene.camera.yaw, studio.camera.yaw);
  EXPECT_NEAR(knobs1.scene.camera.pitch, studio.camera.pitch, 1e-6f);
  EXPECT_EQ(knobs1.scene.camera.target, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(knobs1.scene.aperture, studio.aperture);

  // The ink is still zero at t = 0.25, full from 0.75 on, and partly inked at 0.5.
  for (auto [t, ink] : {std::pair{0.0f, 0.0f}, {0.25f, 0.0f}, {0.75f, 1.0f}, {1.0f, 1.0f}})
    EXPECT_EQ(frame_plan(4, t).scene.decal_ink, ink) << t;
  EXPECT_GT(frame_plan(4, 0.5f).scene.decal_ink, 0.0f);

  // The hero shot spins the tyre from 0 to about 1.885. It uses a fresh studio scene, so grain
  // stays at the studio value while the frame is 1080 wide.
  auto hero0 = frame_plan(5, 0.0f), hero1 = frame_plan(5, 1.0f);
  EXPECT_EQ(hero0.turn, 0.0f);
  EXPECT_NEAR(hero1.turn, 1.885f, 1e-3f);
  EXPECT_EQ(hero1.scene.grade_grain, studio.grade_grain) << "a fresh studio, not the reel grade";
  EXPECT_EQ(hero1.scene.render.width, 1080u);
  EXPECT_EQ(hero0.scene.card_u[0], studio.card_u[0]);
  // The card frame is posed with the hero's turn, so the lettering frame turns with the tyre.
  EXPECT_EQ(glm::vec3(hero1.scene.card_u[0]), tire::pose({1, 0, 0}, hero1.turn));
  EXPECT_EQ(glm::vec3(hero1.scene.card_v[0]), tire::pose({0, 1, 0}, hero1.turn));
  const glm::vec3 key = studio.lights[0].pos;
  // Yaw about the vertical axis. The key light swings from 0.55 before the studio key to 0.25 past
  // it.
  auto yaw_of = [](glm::vec3 p) { return std::atan2(p.x, p.z); };
  EXPECT_NEAR(yaw_of(hero0.scene.lights[0].pos) - yaw_of(key), -0.55f, 1e-5f);
  EXPECT_NEAR(yaw_of(hero1.scene.lights[0].pos) - yaw_of(key), 0.25f, 1e-5f);
}

TEST(TireReel, FramesBuildTheirMeshes) {
  // The array shot at its start has no lug grown: the lathe alone.
  const ops::OpList list = tire::tire_ops_anim(gem::Params{}, 1.0f, 0.0f, 0.3f);
  const auto lathe = ops::eval(std::span(list).first(1));
  ASSERT_TRUE(lathe);
  EXPECT_EQ(tire::build_frame(2, 0.0f).second.tris.size(), lathe->tris.size());
  // The hero's last frame is the default tyre spun by its turn.
  const auto [scene, mesh] = tire::build_frame(5, 1.0f);
  // build_frame returns the scene and the mesh. The hero's last mesh must be identical to the
  // studio tyre spun by that frame's turn.
  EXPECT_TRUE(same_mesh(mesh, tire::generate_spun(tire::scene(), tire::frame_plan(5, 1.0f).turn)));
  EXPECT_EQ(scene.render.height, 1920u);
}

// ---------------------------------------------------------------------------------------------
// Sidewall lettering, font, coverage

struct Ink {
  const util::Image8& img;
  // Pixels are row-major RGBA, so alpha is byte 3 of pixel v * width + u.
  [[nodiscard]] std::uint8_t alpha(std::uint32_t u, std::uint32_t v) const { return img.pixels[(v * img.width + u) * 4 + 3]; }
  // Whether any pixel in columns [u0, u1) and rows [v0, v1) has ink.
  [[nodiscard]] bool any(std::uint32_t u0, std::uint32_t u1, std::uint32_t v0, std::uint32_t v1) const {
    for (std::uint32_t v = v0; v < v1; ++v)
      for (std::uint32_t u = u0; u < u1; ++u)
        if (alpha(u, v)) return true;
    return false;
  }
};

TEST(TireDecal, LetteringSitsWhereTheLayoutPutsIt) {
  // The decal is 2048 x 320 RGBA. Every pixel has the same RGB (40, 38, 36), so the lettering
  // lives only in alpha, and at least one pixel is fully opaque.
  const util::Image8 img = tire::decal();
  ASSERT_EQ(img.width, 2048u);
  ASSERT_EQ(img.height, 320u);
  ASSERT_EQ(img.channels, 4u);
  bool full = false;
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
    ASSERT_EQ(img.pixels[i], 40);
    ASSERT_EQ(img.pixels[i + 1], 38);
    ASSERT_EQ(img.pixels[i + 2], 36);
    full |= img.pixels[i + 3] == 255;
  }
  EXPECT_TRUE(full);
  const Ink ink{img};
  EXPECT_EQ(ink.alpha(0, 0), 0);

  // Text A at cx 0.3: ink from the left edge of its first cell (0.146) to inside its last (0.454),
  // on the rows 0.55 to 0.89 of the height.
  const auto col = [](float f) { return std::uint32_t(f * 2048.0f); };
  const auto row = [](float f) { return std::uint32_t(f * 320.0f); };
  // (Text B's top reaches into the same pixel row as A's bottom, so the scan starts there.)
  std::uint32_t u_lo = 2048, u_hi = 0, v_lo = 320, v_hi = 0;
  // Only the left half is scanned, because the second copy of the lines sits at cx 0.7.
  for (std::uint32_t v = row(0.55f); v < 320; ++v)
    for (std::uint32_t u = 0; u < 1024; ++u)
      if (ink.alpha(u, v)) {
        u_lo = std::min(u_lo, u), u_hi = std::max(u_hi, u);
        v_lo = std::min(v_lo, v), v_hi = std::max(v_hi, v);
      }
  EXPECT_EQ(u_lo, col(0.146f));
  EXPECT_LT(u_hi, col(0.454f));
  EXPECT_GT(u_hi, col(0.43f));
  EXPECT_EQ(v_lo, row(0.55f));
  EXPECT_NEAR(v_hi, 0.89f * 320, 1.0f);

  // 'A' (character 4): its apex row 01110 is at the larger rows, its open legs at the smaller.
  const float a_cell = 0.146f + 4 * 0.044f, stroke = 0.62f * 0.044f / 5.0f;
  const std::uint32_t leg0 = col(a_cell) + 1, centre = col(a_cell + 2.5f * stroke);
  // The glyph's first row is drawn at the larger v, so the apex appears at the bottom rows of the
  // scan and the legs at the top.
  EXPECT_EQ(ink.alpha(leg0, v_hi - 2), 0);
  EXPECT_EQ(ink.alpha(centre, v_hi - 2), 255);
  EXPECT_EQ(ink.alpha(leg0, v_lo + 2), 255);
  EXPECT_EQ(ink.alpha(centre, v_lo + 2), 0);
  EXPECT_EQ(ink.alpha(leg0, v_lo - 1), 0) << "nothing of A below 0.55";

  // Text B at cx 0.3: the blank (character 8) leaves the gap from the end of L's strokes to the
  // start of the next cell empty, with ink on both sides.
  const float b0 = 0.3f - 15 * 0.02f * 0.5f;
  const std::uint32_t rb0 = row(0.38f), rb1 = row(0.54f);
  EXPECT_FALSE(ink.any(col(b0 + 7 * 0.02f + 0.0125f), col(b0 + 9 * 0.02f), rb0, rb1));
  EXPECT_TRUE(ink.any(col(b0 + 7 * 0.02f), col(b0 + 7 * 0.02f + 0.005f), rb0, rb1));
  EXPECT_TRUE(ink.any(col(b0 + 9 * 0.02f), col(b0 + 9 * 0.02f + 0.005f), rb0, rb1));
  // The same three lines again at cx 0.7, shifted by 0.4 of the width.
  EXPECT_EQ(ink.alpha(leg0 + col(0.4f), v_lo + 2), 255);
}

TEST(Font5x7, GivenGlyphsAndCoverage) {
  struct Glyph {
    char c;
    std::array<std::uint8_t, 7> rows;
  };
  // rows() is indexed by row and then by character minus '-'. Bit 4 is the leftmost of the five
  // columns.
  for (const Glyph& g : {Glyph{'A', {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001}},
                         {'E', {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111}},
                         {'K', {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001}},
                         {'R', {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001}},
                         {'0', {0b01110, 0b10011, 0b10101, 0b10101, 0b10101, 0b11001, 0b01110}},
                         {'-', {0, 0, 0, 0b11111, 0, 0, 0}},
                         {'.', {0, 0, 0, 0, 0, 0b00110, 0b00110}}})
    for (int r = 0; r < 7; ++r) EXPECT_EQ(font5x7::rows()[r][g.c - '-'], g.rows[r]) << g.c << r;
  // Row 0 of 'K' is 10001, so dot(c, row, column) reports columns 0 and 4 set and column 1 clear.
  EXPECT_TRUE(font5x7::dot('K', 0, 0));
  EXPECT_FALSE(font5x7::dot('K', 0, 1));
  EXPECT_TRUE(font5x7::dot('K', 0, 4));
  // Every letter, digit, '/' and ':' has a bitmap; characters outside '-'..'Y' have none.
  for (char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXY0123456789/:")) {
    int dots = 0;
    for (int r = 0; r < 7; ++r) dots += font5x7::row_bits(c, r) != 0;
    EXPECT_GT(dots, 0) << c;
  }
  for (char c : {' ', 'Z', 'a', ','})
    for (int r = 0; r < 7; ++r) EXPECT_EQ(font5x7::row_bits(c, r), 0) << c;
}

TEST(Coverage, BlocksResolveToRoundedAlpha) {
  // Alpha is n * 255 / 16 rounded half away from zero: 1 gives 15.9375, which rounds to 16, and 8
  // gives 127.5, which rounds to 128.
  EXPECT_EQ(coverage::block_alpha(0), 0);
  EXPECT_EQ(coverage::block_alpha(1), 16);  // 15.9375
  EXPECT_EQ(coverage::block_alpha(8), 128);  // 127.5, away from zero
  EXPECT_EQ(coverage::block_alpha(16), 255);
  // An 8 x 4 subsample canvas resolves to two pixels, each a 4 x 4 block of 16 subsamples.
  coverage::Canvas c(8, 4);
  c.fill(-10, -10, 2, 100);  // clipped: two columns of the first block
  c.set(7, 3);
  c.set(8, 0);  // outside, skipped
  // Columns 0 and 1 over all four rows set 8 subsamples of the first block, giving alpha 128. The
  // single set in the second block gives 16.
  const util::Image8 img = c.resolve({1, 2, 3});
  ASSERT_EQ(img.pixels.size(), 8u);
  EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{1, 2, 3, 128, 1, 2, 3, 16}));
}

TEST(TireRecipe, RegistryRows) {
  // The "tire" recipe is registered as built. Its scene is 1200 high with seed 1.
  const auto r = scene::Recipe::parse("tire");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->built());
  const gem::GemScene s = r->scene();
  EXPECT_EQ(s.render.height, 1200u);
  EXPECT_EQ(s.params.seed, 1u);
  const auto decal = r->decal();
  // decal succeeds and also holds an image, which is the same 2048-wide lettering.
  ASSERT_TRUE(decal && *decal);
  EXPECT_EQ((*decal)->width, 2048u);
  // For the tyre, these extra arguments leave the mesh equal to generate(s).
  const auto mesh = r->mesh(s, 3, 0.7f);
  ASSERT_TRUE(mesh) << mesh.error();
  EXPECT_TRUE(same_mesh(*mesh, tire::generate(s)));
}

// ---------------------------------------------------------------------------------------------
// On the GPU

using testsupport::GpuTest;
using testsupport::must;

std::vector<float> render(gpu::Device& device, gpu::Queue& queue, const gem::GemScene& scene,
                          const gem::GemMesh& mesh, const util::Image8& decal) {
  // The tracer is 48 x 36 with the decal bound. converge is called with 4, and readback returns
  // RGBA floats.
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 48, 36, mesh, &decal));
  must(tracer.converge(device, queue, scene, 4));
  return must(tracer.readback_accum(device, queue));
}

TEST_F(GpuTest, TyreRendersFiniteAndTheLetteringInks) {
  gem::GemScene s = tire::scene();
  // Zero aperture removes defocus, so the only difference between the two renders is decal_ink.
  s.aperture = 0.0f;
  s.camera.distance = 4.0f;  // close, so the sidewall band covers pixels at 48 x 36
  const gem::GemMesh mesh = tire::generate(s);
  const util::Image8 decal = tire::decal();
  s.decal_ink = 1.0f;
  const auto inked = render(device, queue, s, mesh, decal);
  s.decal_ink = 0.0f;
  const auto plain = render(device, queue, s, mesh, decal);
  ASSERT_EQ(inked.size(), 48u * 36 * 4);
  int darker = 0, lit = 0;
  for (std::size_t px = 0; px < 48 * 36; ++px) {
    float a = 0, b = 0;
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(inked[px * 4 + c]) && std::isfinite(plain[px * 4 + c]));
      a += inked[px * 4 + c];
      b += plain[px * 4 + c];
    }
    lit += b > 0.0f;
    // A pixel counts as darker when its inked RGB sum falls below 90% of the plain sum. lit
    // requires over half the frame to show the tyre.
    darker += a < 0.9f * b;
  }
  EXPECT_GT(lit, 48 * 36 / 2);
  EXPECT_GT(darker, 0) << "the lettering darkens some sidewall pixels";
}

TEST_F(GpuTest, SceneFileOfTheTyreRendersFromTheCommandLine) {
  testsupport::ScratchDir dir;
  // Writes the tyre's scene file into the scratch directory and renders it through the command
  // line at 48 x 36.
  const auto still = testsupport::render_recipe_scene(dir, "tire", 8, 48, 36);
  const auto preset = scene::load_preset(dir / "tire.scene");
  ASSERT_TRUE(preset) << preset.error();
  // The stored preset keeps 4000 samples.
  EXPECT_EQ(preset->scene.render.samples, 4000u);
  EXPECT_THAT(still.log, HasSubstr("tire: "));
  EXPECT_EQ(still.image.width, 48u);
  EXPECT_EQ(still.image.height, 36u);
  // The bound 48 * 36 * 3 * 40 = 207,360 means an average above 40 per channel.
  EXPECT_GT(still.rgb_sum(), 48u * 36 * 3 * 40) << "not black";
}

}  // namespace
