// Rigged GLB models: loading and its refusals, channel sampling, skinning, posing, clip choice and
// the report, on small hand-built files whose poses are worked out by hand.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rig_import/rig_import.hpp"
#include "support/glb_builder.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using testsupport::GlbBuilder;
using testsupport::must;
using testsupport::ScratchDir;

constexpr float kHalf = 0.70710678f;  // sin 45° = cos 45°
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A bar two units tall in the x-y plane, bound to two bones: "hip" at the origin and "knee" one
// unit up. The bottom row follows the hip, the middle row both bones half and half, the top row
// the knee. An unnamed node under the knee carries a small rigid triangle one unit along x. Clip
// "bend" turns the knee 90 degrees about z over one second.
struct Bar {
  std::vector<std::uint16_t> joints = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  std::vector<float> weights = {1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
  bool inverse_binds = true;

  GlbBuilder build() const {
    GlbBuilder g;
    const auto positions = g.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, 0});
    const auto normals = g.vec3({1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});
    const auto j = g.joints(joints);
    const auto w = g.vec4(weights);
    const auto idx = g.indices({0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5});
    g.mesh(json::array({{{"attributes", {{"POSITION", positions}, {"NORMAL", normals}, {"JOINTS_0", j}, {"WEIGHTS_0", w}}},
                         {"indices", idx}}}));
    const auto prop = g.vec3({0, 0, 0, 0.1f, 0, 0, 0, 0.1f, 0});
    g.mesh(json::array({{{"attributes", {{"POSITION", prop}}}}}));
    g.node({{"name", "hip"}, {"children", {1}}});
    g.node({{"name", "knee"}, {"translation", {0, 1, 0}}, {"children", {3}}});
    g.node({{"name", "body"}, {"mesh", 0}, {"skin", 0}});
    g.node({{"translation", {1, 0, 0}}, {"mesh", 1}});
    std::optional<std::uint64_t> ibm;
    if (inverse_binds) ibm = g.mat4({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1});
    g.skin({0, 1}, ibm);
    g.animation({{1, "rotation", {0, 1}, {0, 0, 0, 1, 0, 0, kHalf, kHalf}}}, "bend");
    g.scene({0, 2});
    return g;
  }
};

std::expected<rig_import::Rigged, std::string> load(const GlbBuilder& g, const ScratchDir& dir, float fit = 2.2f) {
  const auto path = dir / "rig.glb";
  g.write(path);
  return rig_import::load(path, fit);
}

void expect_near(const glm::vec3& got, const glm::vec3& want, const std::string& what) {
  EXPECT_NEAR(got.x, want.x, 1e-5f) << what;
  EXPECT_NEAR(got.y, want.y, 1e-5f) << what;
  EXPECT_NEAR(got.z, want.z, 1e-5f) << what;
}

TEST(RigSkinning, TwoBoneBarAtStartMiddleAndEnd) {
  ScratchDir dir;
  const auto rig = must(load(Bar{}.build(), dir));
  ASSERT_EQ(rig.skinned.size(), 1u);
  ASSERT_EQ(rig.rigid.size(), 1u);
  EXPECT_EQ(rig.nodes[3].name, "node3");
  // The knee turned by angle a about the point (0, 1, 0); the prop rides one unit out along the
  // turned knee's x axis.
  auto knee = [](float a, glm::vec3 p) {
    const glm::vec3 d = p - glm::vec3(0, 1, 0);
    return glm::vec3(0, 1, 0) + glm::vec3(std::cos(a) * d.x - std::sin(a) * d.y, std::sin(a) * d.x + std::cos(a) * d.y, d.z);
  };
  for (float a : {0.0f, 0.25f * util::kPi, 0.5f * util::kPi}) {
    const auto m = rig.world_mesh_raw(0, a / (0.5f * util::kPi));
    ASSERT_EQ(m.positions.size(), 9u);
    const std::string at = "angle " + std::to_string(a);
    expect_near(m.positions[0], {0, 0, 0}, at);
    expect_near(m.positions[1], {1, 0, 0}, at);
    expect_near(m.positions[3], (glm::vec3(1, 1, 0) + knee(a, {1, 1, 0})) / 2.0f, at);
    expect_near(m.positions[5], knee(a, {1, 2, 0}), at);
    expect_near(m.positions[6], knee(a, {1, 1, 0}), at + " prop");
    // Normals turn with the blend and come back unit length.
    expect_near(m.normals[0], {1, 0, 0}, at);
    expect_near(m.normals[3], glm::normalize(glm::vec3(1 + std::cos(a), std::sin(a), 0)), at);
    expect_near(m.normals[5], {std::cos(a), std::sin(a), 0}, at);
    // Skinned triangles come first, the prop's follow with its base added.
    EXPECT_EQ(m.tris[4], glm::uvec4(6, 7, 8, 64)) << "both primitives use the default material";
    EXPECT_EQ(m.tris[0], glm::uvec4(0, 1, 2, 64));
  }
  // The end of the clip holds.
  expect_near(rig.world_mesh_raw(0, 5.0f).positions[5], knee(0.5f * util::kPi, {1, 2, 0}), "after the end");
}

TEST(RigSkinning, ZeroWeightsJointsPastTheListAndNoJointMatrices) {
  ScratchDir dir;
  Bar bar;
  bar.weights[0] = 0;       // vertex 0: no weight at all
  bar.joints[16] = 9;       // vertex 4: a joint past the two-joint list uses the last (knee)
  const auto rig = must(load(bar.build(), dir));
  auto m = rig.world_mesh_raw(0, 1.0f);
  expect_near(m.positions[0], {0, 0, 0}, "zero weights go to the origin");
  EXPECT_EQ(m.normals[0], glm::vec3(0.0f));
  expect_near(m.positions[4], {-1, 1, 0}, "joint 9 uses the knee");

  // A skin whose inverse-bind accessor holds no whole matrix has no joint matrices: weighted
  // vertices keep where they were bound.
  auto g = Bar{}.build();
  g.doc["skins"][0]["inverseBindMatrices"] = g.data(std::vector<float>{1}, 5126, "MAT4", 0);
  const auto bare = must(load(g, dir));
  EXPECT_TRUE(bare.skins[0].inverse_binds.empty());
  m = bare.world_mesh_raw(0, 1.0f);
  expect_near(m.positions[5], {1, 2, 0}, "no joint matrices");
  expect_near(m.normals[5], {1, 0, 0}, "no joint matrices");

  // Without "inverseBindMatrices" every joint gets the identity.
  Bar no_ibm;
  no_ibm.inverse_binds = false;
  const auto ident = must(load(no_ibm.build(), dir));
  ASSERT_EQ(ident.skins[0].inverse_binds.size(), 2u);
  EXPECT_EQ(ident.skins[0].inverse_binds[1], glm::mat4(1.0f));
}

TEST(RigSample, KeysSegmentsAndTimes) {
  rig_import::Channel ch;
  ch.times = {0.0f, 1.0f, 1.0f + 1e-10f, 3.0f};
  ch.values = {0, 0, 0, 10, 20, 30, 20, 40, 60, 0, 0, 0};
  struct Case { float t; std::vector<float> want; };
  for (const auto& c : {Case{-1.0f, {0, 0, 0}}, {0.0f, {0, 0, 0}}, {0.5f, {5, 10, 15}}, {3.0f, {0, 0, 0}}, {9.0f, {0, 0, 0}},
                        {kNaN, {0, 0, 0}}, {2.0f, {10, 20, 30}}}) {
    EXPECT_EQ(rig_import::sample(ch, 3, c.t), c.want) << "t=" << c.t;
  }
  // 1 + 1e-10 rounds to 1 in f32: the segment from 1 has zero length, so its fraction clamps to
  // 1 rather than dividing by zero; the search lands on the last segment, which starts at key 2.
  const auto v = rig_import::sample(ch, 3, 1.5f);
  EXPECT_FLOAT_EQ(v[0], 15.0f);

  rig_import::Channel none;
  EXPECT_EQ(rig_import::sample(none, 3, 1.0f), (std::vector<float>{0, 0, 0}));
  rig_import::Channel one;
  one.times = {2.0f};
  one.values = {7, 8, 9};
  EXPECT_EQ(rig_import::sample(one, 3, 5.0f), (std::vector<float>{7, 8, 9}));

  // A segment shorter than 1e-9 s divides by 1e-9 and clamps.
  rig_import::Channel tiny;
  tiny.times = {0.0f, 1e-10f};
  tiny.values = {0, 0, 0, 1, 1, 1};
  EXPECT_FLOAT_EQ(rig_import::sample(tiny, 3, 0.5e-10f)[0], 0.05f);
}

TEST(RigSample, RotationsTakeTheShorterArc) {
  rig_import::Channel ch;
  ch.path = rig_import::path_rotation;
  ch.times = {0, 1};
  ch.values = {0, 0, 0, 1, 0, 0, 1, 0};
  auto q = rig_import::sample(ch, 4, 0.5f);
  EXPECT_NEAR(q[2], kHalf, 1e-6f);
  EXPECT_NEAR(q[3], kHalf, 1e-6f);
  ch.values = {0, 0, 0, 1, 0, 0, 0, -1};  // the same rotation: the second is negated first
  q = rig_import::sample(ch, 4, 0.5f);
  EXPECT_EQ(q, (std::vector<float>{0, 0, 0, 1}));
  ch.values = {0, 0, 0, 2, 0, 0, 2, 0};  // keys are scaled to unit length before blending
  q = rig_import::sample(ch, 4, 0.5f);
  EXPECT_NEAR(q[3], kHalf, 1e-6f);
}

TEST(RigLoad, NamesWeightsJointsAndFit) {
  ScratchDir dir;
  Bar bar;
  bar.weights[8] = 0.2f, bar.weights[9] = 0.2f;  // vertex 2
  bar.joints[0] = 0;
  auto g = bar.build();
  g.doc["animations"][0].erase("name");
  // Joint values arrive as floats here so one can exceed 65535.
  g.doc["meshes"][0]["primitives"][0]["attributes"]["JOINTS_0"] = g.vec4({70000, -3, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,
                                                                          1, 0, 0, 0, 1, 0, 0, 0});
  const auto rig = must(load(g, dir));
  EXPECT_EQ(rig.clips[0].name, "clip0");
  EXPECT_EQ(rig.skinned[0].weights[2], glm::vec4(0.5f, 0.5f, 0, 0));
  EXPECT_EQ(rig.skinned[0].weights[1], glm::vec4(1, 0, 0, 0));
  EXPECT_EQ(rig.skinned[0].joints[0], (std::array<std::uint16_t, 4>{65535, 0, 1, 0}));
  EXPECT_EQ(rig.nodes[1].parent, 0u);
  EXPECT_EQ(rig.nodes[3].parent, 1u);
  EXPECT_FALSE(rig.nodes[0].parent);
  EXPECT_FLOAT_EQ(rig.clips[0].duration, 1.0f);

  // A rest pose 10 tall and 4 wide fits 2.2 with the scale 0.22; the centre is its box's.
  GlbBuilder tall;
  tall.mesh(json::array({{{"attributes", {{"POSITION", tall.vec3({0, 0, 0, 4, 0, 0, 0, 10, 1})}}}}}));
  tall.node({{"mesh", 0}});
  tall.animation({{0, "translation", {0.5f, 1.5f}, {0, 0, 0, 0, 0, 0}}});
  const auto fitted = must(load(tall, dir));
  EXPECT_FLOAT_EQ(fitted.scale, 0.22f);
  EXPECT_EQ(fitted.centre, glm::vec3(2, 5, 0.5f));
  EXPECT_FLOAT_EQ(fitted.clips[0].duration, 1.5f);
  EXPECT_EQ(fitted.skinned.size(), 0u);
  EXPECT_EQ(fitted.rigid.size(), 1u);
}

TEST(RigLoad, MatrixNodesDecomposeAndRebuild) {
  ScratchDir dir;
  util::Xform x;
  x.translation = {1, 2, 3};
  x.rotation = util::quat_axis_angle({0, 1, 0}, 0.5f);
  x.scale = {-2, 3, 0.5f};  // mirrored
  const glm::mat4 m = util::matrix_trs(x);
  GlbBuilder g;
  std::vector<float> entries;
  for (int i = 0; i < 16; ++i) entries.push_back(m[i / 4][i % 4]);
  g.node({{"matrix", entries}});
  g.node({{"matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 1}}});  // all columns zero
  g.animation({});
  const auto rig = must(load(g, dir));
  EXPECT_LT(rig.nodes[0].scale.x, 0.0f);
  EXPECT_GT(glm::dot(rig.nodes[0].rotation, rig.nodes[0].rotation), 0.999f);
  const glm::mat4 rebuilt = util::matrix_trs(rig.nodes[0].rest());
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(rebuilt[c][r], m[c][r], 1e-5f) << c << "," << r;
  EXPECT_EQ(util::to_xyzw(rig.nodes[1].rotation), (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(rig.nodes[1].translation, glm::vec3(5, 6, 7));
}

// A node scaled (1, -1, 1) by TRS and turned by a rotation clip poses as the file means it:
// rotation(t) × scale, not a decomposition that agrees only at rest.
TEST(RigLoad, NegativeTrsScaleKeepsTheFilesRotationAndScale) {
  ScratchDir dir;
  GlbBuilder g;
  g.mesh(json::array({{{"attributes", {{"POSITION", g.vec3({1, 1, 0, 2, 1, 0, 1, 2, 0})}}}}}));
  g.node({{"name", "flip"}, {"scale", {1, -1, 1}}, {"mesh", 0}});
  g.node({{"name", "flat"}, {"scale", {0, 1, 1}}, {"rotation", {0, 0, 1, 1}}});
  g.animation({{0, "rotation", {0, 1}, {0, 0, 0, 1, 0, 0, kHalf, kHalf}}});
  const auto rig = must(load(g, dir));
  EXPECT_EQ(rig.nodes[0].scale, glm::vec3(1, -1, 1));
  EXPECT_EQ(util::to_xyzw(rig.nodes[0].rotation), (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(rig.nodes[1].scale, glm::vec3(0, 1, 1));
  EXPECT_NEAR(rig.nodes[1].rotation.z, kHalf, 1e-6f);
  // (1, 1, 0) mirrored to (1, -1, 0), then turned 90 degrees about z to (1, 1, 0).
  expect_near(rig.world_mesh_raw(0, 1.0f).positions[0], {1, 1, 0}, "end of clip");
  expect_near(rig.world_mesh_raw(0, 0.0f).positions[0], {1, -1, 0}, "start of clip");
}

TEST(RigLoad, CubicSplineKeepsTheMiddlesAndWarnsOnce) {
  ScratchDir dir;
  GlbBuilder g;
  g.node({{"name", "a"}});
  std::vector<float> rot(36);
  for (int i = 0; i < 36; ++i) rot[i] = float(i);
  std::vector<float> trans(18);
  for (int i = 0; i < 18; ++i) trans[i] = float(100 + i);
  g.animation({{0, "rotation", {0, 1, 2}, rot, "CUBICSPLINE"}, {0, "translation", {0, 1}, trans, "CUBICSPLINE"},
               {0, "scale", {0, 1}, {1, 1, 1, 2, 2, 2}, "STEP"}, {0, "weights", {0}, {1, 2, 3}}});
  testsupport::LogCapture log("korvane::rig_import");
  const auto rig = must(load(g, dir));
  ASSERT_EQ(rig.clips[0].channels.size(), 3u) << "the weights channel is skipped";
  EXPECT_EQ(rig.clips[0].channels[0].values, (std::vector<float>{4, 5, 6, 7, 16, 17, 18, 19, 28, 29, 30, 31}));
  EXPECT_EQ(rig.clips[0].channels[1].values, (std::vector<float>{103, 104, 105, 112, 113, 114}));
  EXPECT_EQ(rig.clips[0].channels[2].values, (std::vector<float>{1, 1, 1, 2, 2, 2}));
  const std::string text = log.text();
  const std::string warning = "warning rig: CUBICSPLINE sampled as LINEAR (v1)\n";
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << text;
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_THAT(text, testing::HasSubstr("info rig: 0 skinned prims, 0 rigid, 0 joints, clips: [clip0 (2.00s)]"));
  // A second load warns again: the flag belongs to the load.
  testsupport::LogCapture again("korvane::rig_import");
  must(load(g, dir));
  EXPECT_THAT(again.text(), testing::HasSubstr(warning));
}

TEST(RigLoad, StaticAndAnimationOnlyFiles) {
  ScratchDir dir;
  GlbBuilder g;
  g.mesh(json::array({{{"attributes", {{"POSITION", g.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0})}}}}}));
  g.node({{"mesh", 0}});
  g.scene({0});
  auto r = load(g, dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (dir / "rig.glb").string() + ": no skins and no animations, use --hero for static GLBs");
  // A skin without a skinned primitive still counts as static.
  g.skin({0});
  EXPECT_FALSE(load(g, dir));
  // Joints and weights on a node without a skin make a rigid primitive, and one animation makes a rig.
  g.doc["meshes"][0]["primitives"][0]["attributes"]["JOINTS_0"] = g.joints({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  g.doc["meshes"][0]["primitives"][0]["attributes"]["WEIGHTS_0"] = g.vec4(std::vector<float>(12, 0.25f));
  g.animation({}, "still");
  const auto rig = must(load(g, dir));
  EXPECT_EQ(rig.rigid.size(), 1u);
  EXPECT_EQ(rig.clips[0].duration, 0.001f);

  r = rig_import::load(dir / "missing.glb", 2.2f);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::StartsWith((dir / "missing.glb").string() + ": "));
}

// One mutation of the bar per refused input, each with its own line.
TEST(RigLoad, RefusesBadReferencesAndValues) {
  ScratchDir dir;
  using Mutate = std::function<void(GlbBuilder&)>;
  const auto prim = [](GlbBuilder& g) -> json& { return g.doc["meshes"][0]["primitives"][0]; };
  const auto sampler = [](GlbBuilder& g) -> json& { return g.doc["animations"][0]["samplers"][0]; };
  struct Case { Mutate mutate; std::string want; };
  const std::vector<Case> cases = {
      {[](GlbBuilder& g) { g.doc["nodes"][1]["children"] = {3, 9}; }, "rig: node 1: child 9 is not a node"},
      {[](GlbBuilder& g) { g.doc["nodes"][3]["children"] = {3}; }, "rig: node 3 is its own ancestor"},
      {[](GlbBuilder& g) { g.doc["nodes"][3]["children"] = {0}; }, "rig: node 0 is its own ancestor"},
      {[](GlbBuilder& g) { g.doc["skins"][0]["joints"] = {0, 7}; }, "rig: skin 0: joint 7 is not a node"},
      {[](GlbBuilder& g) { g.doc["nodes"][2]["skin"] = 4; }, "rig: node 2: skin 4 is not a skin"},
      {[](GlbBuilder& g) { g.doc["animations"][0]["channels"][0]["target"]["node"] = 12; },
       "rig: animation 0 channel 0: target node 12 is not a node"},
      {[](GlbBuilder& g) { g.doc["animations"][0]["channels"][0]["sampler"] = 5; },
       "rig: animation 0 channel 0: sampler 5 is not a sampler"},
      {[](GlbBuilder& g) { g.doc["animations"][0].erase("samplers"); }, "rig: animation 0 channel 0: sampler 0 is not a sampler"},
      {[&](GlbBuilder& g) { sampler(g).erase("input"); }, "sampler: no input"},
      {[&](GlbBuilder& g) { sampler(g).erase("output"); }, "sampler: no output"},
      {[&](GlbBuilder& g) { sampler(g)["output"] = g.vec4({0, 0, 0, 1}); },
       "rig: animation 0 channel 0: output holds 4 values, its 2 keys need 8"},
      {[&](GlbBuilder& g) { sampler(g)["input"] = g.scalars({1, 0}); },
       "rig: animation 0 channel 0: key time 1 comes before the key before it"},
      {[&](GlbBuilder& g) { sampler(g)["input"] = g.scalars({0, kNaN}); }, "rig: animation 0 channel 0: key time 1 is not finite"},
      {[&](GlbBuilder& g) { sampler(g)["output"] = g.vec4({0, 0, 0, 1, 0, 0, kNaN, 1}); },
       "rig: animation 0 channel 0: a key value is not finite"},
      {[&](GlbBuilder& g) { prim(g)["attributes"]["JOINTS_0"] = "x"; }, "rig: mesh 0 primitive 0: JOINTS_0 is not an accessor index"},
      {[&](GlbBuilder& g) { prim(g)["attributes"]["WEIGHTS_0"] = -1; },
       "rig: mesh 0 primitive 0: WEIGHTS_0 is not an accessor index"},
      {[&](GlbBuilder& g) { prim(g)["indices"] = g.indices({0, 1, 9}); },
       "rig: mesh 0 primitive 0: index 9 is past the primitive's 6 vertices"},
      {[&](GlbBuilder& g) { prim(g)["attributes"]["JOINTS_0"] = g.joints({0, 0, 0, 0, 0, 0, 0, 0}); },
       "rig: mesh 0 primitive 0: JOINTS_0 holds 2 vertices, POSITION 6"},
      {[&](GlbBuilder& g) { prim(g)["attributes"]["WEIGHTS_0"] = g.vec4({1, 0, 0, 0}); },
       "rig: mesh 0 primitive 0: WEIGHTS_0 holds 1 vertices, POSITION 6"},
      {[&](GlbBuilder& g) {
         prim(g)["attributes"]["POSITION"] = g.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, kNaN});
       },
       "rig: mesh 0 primitive 0: a vertex position is not finite"},
      {[](GlbBuilder& g) { g.doc["nodes"][0]["translation"] = {0, 1e39, 0}; }, "rig: node 0: transform is not finite"},
      {[](GlbBuilder& g) {
         g.doc["nodes"][0]["matrix"] = {1e38, 0, 0, 0, 1e38, 0, 0, 0, 1e38, 0, 0, 0, 0, 0, 0, 1};
       },
       "rig: node 0: transform is not finite"},
      {[](GlbBuilder& g) {
         std::vector<float> m(32, 0.0f);
         m[0] = m[5] = m[10] = m[15] = 1;
         m[16] = kNaN;
         g.doc["skins"][0]["inverseBindMatrices"] = g.mat4(m);
       },
       "rig: skin 0: inverse bind matrix 1 is not finite"},
      {[](GlbBuilder& g) { g.doc["skins"][0]["inverseBindMatrices"] = 99; }, "accessor: no count"},
  };
  for (const auto& c : cases) {
    auto g = Bar{}.build();
    c.mutate(g);
    auto r = load(g, dir);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

// Small valid and broken GLB files from the validator's test data: each loads or is refused with
// one line; none crashes. None of them is rigged.
TEST(RigLoad, HostileCorpus) {
  KV_CORPUS_OR_SKIP(corpus, "glb");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.path().extension() != ".glb") continue;
    ++files;
    auto r = rig_import::load(entry.path(), 2.2f);
    ASSERT_FALSE(r) << entry.path();
    EXPECT_EQ(r.error().find('\n'), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 30u);
}

TEST(RigLoad, HundredThousandDeepChain) {
  ScratchDir dir;
  constexpr std::size_t depth = 100000;
  GlbBuilder g;
  g.doc["nodes"] = json::array();
  for (std::size_t i = 0; i < depth; ++i) {
    json n = {{"translation", {0, 0.001, 0}}};
    if (i + 1 < depth) n["children"] = {i + 1};
    g.doc["nodes"].push_back(std::move(n));
  }
  g.doc["nodes"][depth - 1]["mesh"] = g.mesh(json::array({{{"attributes", {{"POSITION", g.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0})}}}}}));
  g.animation({{depth - 1, "translation", {0, 1}, {0, 0, 0, 0, 1, 0}}});
  const auto rig = must(load(g, dir));
  const auto world = rig_import::world_matrices(rig.nodes, rig.rest_pose());
  EXPECT_NEAR(world.back()[3].y, 0.001f * float(depth), 0.5f);
  const auto posed = rig.world_mesh_raw(0, 1.0f);
  EXPECT_NEAR(posed.positions[0].y, 0.001f * float(depth - 1) + 1.0f, 0.5f);
  // The text report is handed out in pieces: the deepest line is indented 200,000 spaces.
  std::size_t lines = 0, widest = 0, bytes = 0;
  rig_import::write_info(rig, [&](std::string_view piece) {
    if (piece.back() != ' ') lines += std::size_t(std::count(piece.begin(), piece.end(), '\n'));  // not an indentation
    widest = std::max(widest, piece.size());
    bytes += piece.size();
  });
  EXPECT_EQ(lines, depth + 5);
  EXPECT_EQ(widest, 2 * depth);
  EXPECT_GT(bytes, std::size_t(10'000'000'000));
  EXPECT_EQ(rig_import::rig_info_json(rig)["nodes"].size(), depth);

  // The same chain closed into a loop is refused.
  g.doc["nodes"][depth - 1]["children"] = {0};
  auto looped = load(g, dir);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "rig: node 0 is its own ancestor");
}

TEST(RigPose, WrapsTimeAndCentres) {
  ScratchDir dir;
  const auto rig = must(load(Bar{}.build(), dir));
  auto verts = [&](std::size_t clip, float t) { return rig.pose(clip, t).verts; };
  EXPECT_EQ(verts(0, 1.0f), verts(0, 0.0f));
  EXPECT_EQ(verts(0, 2.0f), verts(0, 0.0f));
  EXPECT_EQ(verts(0, -0.25f), verts(0, 0.75f));
  EXPECT_EQ(verts(0, kNaN), verts(0, 0.0f));
  EXPECT_EQ(verts(0, -1e-10f), verts(0, 0.0f));
  // An index past the clips gives the rest pose, centred and scaled into the fit size.
  const auto rest = rig.pose(7, 0.3f);
  const auto raw = rig.world_mesh_raw(7, 0.0f);
  ASSERT_EQ(rest.verts.size(), raw.positions.size());
  for (std::size_t i = 0; i < raw.positions.size(); ++i)
    expect_near(glm::vec3(rest.verts[i]), (raw.positions[i] - rig.centre) * rig.scale, "rest vertex " + std::to_string(i));
  // The rest pose spans 2 units tall (the bar), so it is scaled to 2.2.
  EXPECT_FLOAT_EQ(rig.scale, 1.1f);
  EXPECT_FLOAT_EQ(rest.bmax.y - rest.bmin.y, 2.2f);
  EXPECT_FALSE(rest.nodes.empty());
}

TEST(RigClips, IndexOrName) {
  rig_import::Rigged rig;
  for (const char* name : {"walk", "-1", "", "2"}) rig.clips.push_back({name, {}, 1.0f});
  struct Case { const char* text; std::optional<std::size_t> want; };
  for (const auto& c : {Case{"+1", 1}, {"1", 1}, {"0", 0}, {"007", std::nullopt}, {"3", 3}, {"4", std::nullopt},
                        {"-1", 1}, {"", 2}, {"walk", 0}, {"Walk", std::nullopt}, {"2", 2}, {"++1", std::nullopt},
                        {"18446744073709551615", std::nullopt}, {"18446744073709551616", std::nullopt}, {" 1", std::nullopt}}) {
    EXPECT_EQ(rig.clip_index(c.text), c.want) << '"' << c.text << '"';
  }
  rig.clips.resize(8, {"x", {}, 1.0f});
  EXPECT_EQ(rig.clip_index("007"), 7u);
}

// Four nodes, one parent listed after its child, a root with a NaN scale; an identity skin and a
// jointless one whose single matrix scales by 0.01; an empty clip and one with a channel.
rig_import::Rigged report_rig() {
  rig_import::Rigged rig;
  auto node = [](std::string name, std::optional<std::size_t> parent, glm::vec3 t, glm::quat r, glm::vec3 s) {
    rig_import::NodeTrs n;
    n.name = std::move(name);
    n.parent = parent;
    n.translation = t;
    n.rotation = r;
    n.scale = s;
    return n;
  };
  rig.nodes.push_back(node("child", 2, {0.1f, 0, 0}, util::quat_identity(), {1, 1, 1}));
  rig.nodes.push_back(node("lone node", std::nullopt, {0, 0, 0}, util::quat_xyzw(0, 0, kHalf, kHalf), {kNaN, 1, 1}));
  rig.nodes.push_back(node("root", std::nullopt, {0, 1, -2.5f}, util::quat_identity(), {2, 2, 2}));
  rig.nodes.push_back(node("leaf", 0, {0, 0.25f, 0}, util::quat_identity(), {1, 1, 1}));
  rig.skins.push_back({{2, 0}, {glm::mat4(1.0f), glm::mat4(1.0f)}});
  glm::mat4 small(0.01f);
  small[3][3] = 1.0f;
  rig.skins.push_back({{}, {small}});
  rig.clips.push_back({"idle", {}, 0.001f});
  rig_import::Channel ch;
  ch.node = 3;
  ch.path = rig_import::path_rotation;
  ch.times = {0, 0.75f, 1.5f};
  ch.values.assign(12, 0.0f);
  rig.clips.push_back({"wave", {ch}, 1.5f});
  return rig;
}

TEST(RigReport, GoldenText) {
  EXPECT_EQ(rig_import::info_text(report_rig()),
            "nodes:\n"
            "  lone node  t=[0.000, 0.000, 0.000] r=[0.000, 0.000, 0.707, 0.707] s=[nan, 1.000, 1.000]\n"
            "  root  t=[0.000, 1.000, -2.500] r=[0.000, 0.000, 0.000, 1.000] s=[2.000, 2.000, 2.000]\n"
            "    child  t=[0.100, 0.000, 0.000] r=[0.000, 0.000, 0.000, 1.000] s=[1.000, 1.000, 1.000]\n"
            "      leaf  t=[0.000, 0.250, 0.000] r=[0.000, 0.000, 0.000, 1.000] s=[1.000, 1.000, 1.000]\n"
            "skins:\n"
            "  skin 0: 2 joints, ibm: identity\n"
            "    root child\n"
            "  skin 1: 0 joints, ibm: file\n"
            "    \n"
            "clips:\n"
            "  idle: 0.00s, 0 channels\n"
            "  wave: 1.50s, 1 channels\n"
            "    leaf.rotation (3 keys)\n");
}

TEST(RigReport, GoldenJson) {
  const std::string dumped = rig_import::rig_info_json(report_rig()).dump();
  EXPECT_EQ(dumped,
            R"({"clips":[{"channels":[],"duration":0.0010000000474974513,"name":"idle"},)"
            R"({"channels":[{"keys":3,"node":"leaf","path":"rotation"}],"duration":1.5,"name":"wave"}],)"
            R"("nodes":[{"index":0,"name":"child","parent":2,"r":[0.0,0.0,0.0,1.0],"s":[1.0,1.0,1.0],"t":[0.10000000149011612,0.0,0.0]},)"
            R"({"index":1,"name":"lone node","parent":null,"r":[0.0,0.0,0.7071067690849304,0.7071067690849304],"s":[null,1.0,1.0],"t":[0.0,0.0,0.0]},)"
            R"({"index":2,"name":"root","parent":null,"r":[0.0,0.0,0.0,1.0],"s":[2.0,2.0,2.0],"t":[0.0,1.0,-2.5]},)"
            R"({"index":3,"name":"leaf","parent":0,"r":[0.0,0.0,0.0,1.0],"s":[1.0,1.0,1.0],"t":[0.0,0.25,0.0]}],)"
            R"("skins":[{"ibm":false,"joints":["root","child"]},{"ibm":true,"joints":[]}]})");
}

TEST(RigInfoMode, StatusesAndOutputs) {
  ScratchDir dir;
  const auto path = dir / "bar.glb";
  Bar{}.build().write(path);
  const auto bin = testsupport::korvane_bin();

  auto r = testsupport::run(bin, {"--rig-info"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "--rig-info <file.glb> [json]: the file path is required\n");
  EXPECT_EQ(r.out, "");

  r = testsupport::run(bin, {"--rig-info", (dir / "none.glb").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, testing::StartsWith("--rig-info: " + (dir / "none.glb").string() + ": "));

  const auto junk = dir / "junk.glb";
  testsupport::GlbBuilder().write(junk);
  std::filesystem::resize_file(junk, 11);
  r = testsupport::run(bin, {"--rig-info", junk.string(), "json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "--rig-info: not a GLB file (magic mismatch)\n");

  r = testsupport::run(bin, {"--rig-info", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, testing::StartsWith("nodes:\n  hip  t=[0.000, 0.000, 0.000]"));
  EXPECT_THAT(r.out, testing::HasSubstr("skins:\n  skin 0: 2 joints, ibm: file\n    hip knee\nclips:\n  bend: 1.00s, 1 channels\n"
                                        "    knee.rotation (2 keys)\n"));

  r = testsupport::run(bin, {"--rig-info", path.string(), "json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto doc = json::parse(r.out);
  EXPECT_EQ(doc["nodes"].size(), 4u);
  EXPECT_EQ(doc["nodes"][3]["name"], "node3");
  EXPECT_EQ(doc["clips"][0]["channels"][0]["node"], "knee");
  EXPECT_THAT(r.out, testing::StartsWith("{\n  \"clips\": [\n    {\n"));
  EXPECT_EQ(r.out.back(), '\n');
}

// Every rig mode refuses at once what is not a regular file, with its usual load-error line: a
// FIFO would wait for a writer for ever, /dev/zero would be read up to the size cap first.
TEST(RigModes, RefuseWhatIsNotARegularFileAtOnce) {
  ScratchDir dir;
  const auto fifo = dir / "f.glb";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto folder = dir / "d.glb";
  std::filesystem::create_directory(folder);
  std::ofstream(dir / "walk.anim") << "clip walk\n";
  struct Source {
    std::string path, reason;
  };
  const Source sources[] = {{fifo.string(), "not a regular file"}, {"/dev/zero", "not a regular file"}, {folder.string(), "Is a directory"}};
  struct Mode {
    std::string flag;
    std::vector<std::string> after;
    int status;
  };
  const Mode modes[] = {{"--rig-info", {}, 1},
                        {"--rig", {(dir / "out.png").string()}, 101},
                        {"--rigloop", {(dir / "loop").string()}, 101},
                        {"--rig-export", {(dir / "out.glb").string(), "--motion", (dir / "walk.anim").string()}, 101},
                        {"--view", {}, 101}};
  for (const Source& src : sources) {
    for (const Mode& mode : modes) {
      // The viewer takes only a name ending in ".glb" for a rig.
      if (mode.flag == "--view" && !src.path.ends_with(".glb")) continue;
      std::vector<std::string> args{mode.flag, src.path};
      args.insert(args.end(), mode.after.begin(), mode.after.end());
      const auto r = testsupport::run(testsupport::korvane_bin(), args, {}, std::chrono::seconds(15));
      const std::string what = mode.flag + " " + src.path;
      ASSERT_FALSE(r.timed_out) << what;
      EXPECT_EQ(r.exit_code, mode.status) << what;
      EXPECT_EQ(r.err, mode.flag + ": " + src.path + ": " + src.reason + "\n") << what;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.glb"));
}

}  // namespace
