// Motion files: every message in check order, defaults, eased baking, the IK stage and limits,
// on rigs built in code (nodes only), and one compiled clip posed on a loaded GLB.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "anim/anim.hpp"
#include "support/glb_builder.hpp"
#include "support/must.hpp"
#include "support/support.hpp"

namespace {

using nlohmann::json;
using testsupport::must;

rig_import::NodeTrs node(std::string name, std::optional<std::size_t> parent, glm::vec3 t,
                         glm::quat r = util::quat_identity()) {
  rig_import::NodeTrs n;
  n.name = std::move(name);
  n.parent = parent;
  n.translation = t;
  n.rotation = r;
  return n;
}

// A leg hanging from a hip two units up: thigh, shin and foot one unit apart, straight down;
// a free marker node; and two spare roots whose names sort apart by case.
rig_import::Rigged leg(glm::quat root_rotation = util::quat_identity()) {
  rig_import::Rigged rig;
  rig.nodes = {node("root", std::nullopt, {0, 0, 0}, root_rotation), node("thigh", 0, {0, 2, 0}), node("shin", 1, {0, -1, 0}),
               node("foot", 2, {0, -1, 0}),        node("marker", std::nullopt, {0.5f, 0.8f, 0.3f}),
               node("Zeta", std::nullopt, {0, 0, 0}), node("alpha", std::nullopt, {0, 0, 0})};
  return rig;
}

struct Compiled {
  std::expected<rig_import::Clip, std::string> clip;
  std::vector<std::string> warnings;
};

Compiled compile(const rig_import::Rigged& rig, const std::string& text) {
  Compiled out;
  out.clip = anim::compile(rig, text, [&](std::string_view line) { out.warnings.emplace_back(line); });
  return out;
}
Compiled compile(const rig_import::Rigged& rig, const json& doc) { return compile(rig, doc.dump()); }

// World matrices of the rig posed by `clip` at `t`.
std::vector<glm::mat4> posed(const rig_import::Rigged& rig, const rig_import::Clip& clip, float t) {
  rig_import::LocalPose pose = rig.rest_pose();
  for (const auto& ch : clip.channels) {
    const auto v = rig_import::sample(ch, rig_import::path_components(ch.path), t);
    if (ch.path == rig_import::path_rotation) pose[ch.node].rotation = util::quat_xyzw(v[0], v[1], v[2], v[3]);
    else if (ch.path == rig_import::path_translation) pose[ch.node].translation = {v[0], v[1], v[2]};
    else pose[ch.node].scale = {v[0], v[1], v[2]};
  }
  return rig_import::world_matrices(rig.nodes, pose);
}
glm::vec3 origin_of(const std::vector<glm::mat4>& w, std::size_t i) { return glm::vec3(w[i][3]); }

// CCD skips a step that would turn a joint by less than about 0.003 radian, so on these unit
// bones the effector settles within a few thousandths of a reachable target.
constexpr float kReach = 0.006f;

const std::string kValid = "root, thigh, shin, foot, marker, Zeta, alpha";

TEST(AnimErrors, OneMessagePerFault) {
  const auto rig = leg();
  const json rot0 = {{"t", 0}, {"rotate", {0, 0, 0}}};
  const json chain = {"thigh", "shin"};
  auto ik = [&](json fields) {
    json c = {{"chain", chain}, {"target", "marker"}};
    for (auto& [k, v] : fields.items()) c[k] = v;
    return json{{"ik", {c}}};
  };
  auto target_keys = [&](json keys) { return ik({{"target", keys}}); };
  const json pos = {0, 0, 0};
  struct Case { json doc; std::string want; };
  const std::vector<Case> cases = {
      {{{"space", "bone"}, {"tracks", {{"shin", {rot0}}}}}, R"(.anim: space "bone" unsupported (only "armature"))"},
      {{{"limits", {{"nope", json::object()}}}}, R"(.anim: limits: unknown bone "nope" (valid: )" + kValid + ")"},
      {{{"limits", {{"shin", {{"x", 1}}}}}}, R"(.anim: limits "shin": only "rotate" limits are supported)"},
      {{{"limits", {{"shin", {{"rotate", {{"w", {0, 1}}}}}}}}}, R"(.anim: limits "shin": unknown axis "w")"},
      {{{"limits", {{"shin", {{"rotate", {{"x", {0}}}}}}}}}, R"(.anim: limits "shin" x: need [min, max])"},
      {json::object(), ".anim: no tracks and no ik chains"},
      {{{"tracks", json::object()}, {"ik", json::array()}}, ".anim: no tracks and no ik chains"},
      {{{"tracks", json::array({rot0})}}, ".anim: no tracks and no ik chains"},
      {{{"tracks", {{"nope", {rot0}}}}}, R"(.anim: tracks: unknown bone "nope" (valid: )" + kValid + ")"},
      {{{"tracks", {{"shin", json::object()}}}}, R"(.anim: track "shin" must be an array of keys)"},
      {{{"tracks", {{"shin", json::array()}}}}, R"(.anim: track "shin" has no keys)"},
      {{{"tracks", {{"shin", {{{"rotate", {0, 0, 0}}}}}}}}, R"(.anim: "shin" key missing "t")"},
      {{{"tracks", {{"shin", {5}}}}}, R"(.anim: "shin" key missing "t")"},
      {{{"tracks", {{"shin", {{{"t", -0.001}, {"rotate", {0, 0, 0}}}}}}}}, R"(.anim: "shin" key t=-0.001 < 0)"},
      {{{"tracks", {{"shin", {{{"t", 1e39}, {"rotate", {0, 0, 0}}}}}}}},
       ".anim: track \"shin\": invalid value: floating point `1e+39`, expected f32 in field `t`"},
      {{{"tracks", {{"shin", {rot0, rot0}}}}}, R"(.anim: "shin" keys must be sorted by increasing t)"},
      {{{"tracks", {{"shin", {{{"t", 0}, {"ease", "bounce"}, {"rotate", {0, 0, 0}}}}}}}},
       R"(unknown ease "bounce" (valid: linear, in, out, in_out, out_back))"},
      {{{"tracks", {{"shin", {{{"t", 0}, {"translate", nullptr}}}}}}}, R"(.anim: "shin" "translate" must be an array)"},
      {{{"tracks", {{"shin", {{{"t", 0}, {"scale", {1, 2}}}}}}}}, R"(.anim: "shin" "scale" needs 3 numbers, got 2)"},
      {{{"tracks", {{"shin", {{{"t", 0.5}}}}}}}, R"(.anim: "shin" key at t=0.5 has no rotate/translate/scale)"},
      {{{"ik", {{{"chain", "thigh"}}}}}, R"(.anim: ik[0] needs "chain" [root..tip])"},
      {{{"ik", {{{"chain", {"thigh"}}}}}}, ".anim: ik[0] chain needs at least 2 bones"},
      {{{"ik", {{{"chain", {"thigh", 3}}}}}}, ".anim: ik[0] chain entries are bone names"},
      {{{"ik", {{{"chain", {"thigh", "nope"}}}}}}, R"(.anim: ik[0]: unknown bone "nope" (valid: )" + kValid + ")"},
      {{{"ik", {{{"chain", {"thigh", "foot"}}}}}}, R"(.anim: ik[0]: "foot" is not a direct child of "thigh")"},
      {ik({{"effector_offset", {1, 2}}}), ".anim: ik[0] effector_offset needs [x,y,z]"},
      {ik({{"effector", "nope"}}), R"(.anim: ik[0]: unknown bone "nope" (valid: )" + kValid + ")"},
      {{{"ik", {{{"chain", chain}}}}}, R"(.anim: ik[0] needs "target")"},
      {ik({{"target", "nope"}}), R"(.anim: ik[0] target: unknown node "nope")"},
      {ik({{"pole", nullptr}}), ".anim: ik[0] pole must be a node name or an array of pos keys"},
      {target_keys(json::array()), ".anim: ik[0] target: empty key array"},
      {target_keys({{{"pos", pos}}}), R"(.anim: ik[0] target key missing "t")"},
      {target_keys({{{"t", -1}, {"pos", pos}}}), ".anim: ik[0] target key t=-1 < 0"},
      {target_keys({{{"t", 1e39}, {"pos", pos}}}), ".anim: ik[0] target: invalid value: floating point `1e+39`, expected f32 in field `t`"},
      {target_keys({{{"t", 1}, {"pos", pos}}, {{"t", 0.5}, {"pos", pos}}}), ".anim: ik[0] target keys must be sorted by increasing t"},
      {target_keys({{{"t", 0}, {"pos", {1, 2}}}}), R"(.anim: ik[0] target key at t=0 needs "pos" [x,y,z])"},
      {target_keys({{{"t", 0}, {"pos", pos}, {"ease", "zz"}}}), R"(unknown ease "zz" (valid: linear, in, out, in_out, out_back))"},
      {ik({{"pole", json::array()}}), ".anim: ik[0] pole: empty key array"},
      {{{"tracks", {{"shin", {rot0}}}}, {"duration", 1e39}}, ".anim: invalid value: floating point `1e+39`, expected f32 in field `duration`"},
      {{{"tracks", {{"shin", {rot0, {{"t", 300000}, {"rotate", {0, 0, 0}}, {"ease", "in"}}}}}}},
       ".anim: clip would need 18000001 keys (limit 16777216)"},
      {[&] { auto d = ik({}); d["duration"] = 1e6; return d; }(), ".anim: clip would need 120000002 keys (limit 16777216)"},
  };
  for (const auto& c : cases) {
    const auto r = compile(rig, c.doc);
    ASSERT_FALSE(r.clip) << c.doc.dump();
    EXPECT_EQ(r.clip.error(), c.want) << c.doc.dump();
  }
  // Every number is read as f32: one beyond its range is refused where it stands, naming the
  // track (or chain, or limit) and the field, before anything is baked.
  const std::string beyond = "invalid value: floating point `1e+39`, expected f32 in field ";
  const std::vector<Case> overflows = {
      {{{"tracks", {{"shin", {rot0, {{"t", 1}, {"translate", {0, 1e39, 0}}}}}}}}, ".anim: track \"shin\" key t=1: " + beyond + "`translate`"},
      {{{"tracks", {{"shin", {{{"t", 0.5}, {"rotate", {-1e39, 0, 0}}}}}}}},
       ".anim: track \"shin\" key t=0.5: invalid value: floating point `-1e+39`, expected f32 in field `rotate`"},
      {{{"tracks", {{"shin", {{{"t", 0}, {"scale", {1, 1, 1e39}}}}}}}}, ".anim: track \"shin\" key t=0: " + beyond + "`scale`"},
      {{{"limits", {{"shin", {{"rotate", {{"y", {0, 1e39}}}}}}}}, {"tracks", {{"shin", {rot0}}}}},
       ".anim: limits \"shin\": " + beyond + "`y`"},
      {ik({{"effector_offset", {0, 1e39, 0}}}), ".anim: ik[0]: " + beyond + "`effector_offset`"},
      {ik({{"influence", 1e39}}), ".anim: ik[0]: " + beyond + "`influence`"},
      {target_keys({{{"t", 0}, {"pos", pos}}, {{"t", 2}, {"pos", {1e39, 0, 0}}}}), ".anim: ik[0] target key t=2: " + beyond + "`pos`"},
      {ik({{"pole", {{{"t", 0}, {"pos", {0, 0, 1e39}}}}}}), ".anim: ik[0] pole key t=0: " + beyond + "`pos`"},
  };
  for (const auto& c : overflows) {
    const auto r = compile(rig, c.doc);
    ASSERT_FALSE(r.clip) << c.doc.dump();
    EXPECT_EQ(r.clip.error(), c.want) << c.doc.dump();
  }
  // The largest f32 is still a number; half an ulp past it rounds to infinity.
  EXPECT_TRUE(compile(rig, json{{"tracks", {{"shin", {{{"t", 0}, {"translate", {3.4028234e38, 0, 0}}}}}}}}).clip);
  EXPECT_FALSE(compile(rig, json{{"tracks", {{"shin", {{{"t", 0}, {"translate", {3.5e38, 0, 0}}}}}}}}).clip);

  // Text that is not JSON, and a document too large to read.
  auto bad = compile(rig, std::string("{\"tracks\": "));
  ASSERT_FALSE(bad.clip);
  EXPECT_THAT(bad.clip.error(), testing::StartsWith(".anim: "));
  EXPECT_THAT(bad.clip.error(), testing::HasSubstr("line 1 column"));
  auto huge = compile(rig, std::string(anim::max_document_bytes + 1, ' '));
  ASSERT_FALSE(huge.clip);
  EXPECT_EQ(huge.clip.error(), ".anim: document over 64 MiB");
}

TEST(AnimErrors, CheckOrder) {
  const auto rig = leg();
  const json seam = {{{"t", 0}, {"translate", {0, 0, 0}}}, {{"t", 1}, {"translate", {1, 0, 0}}}};
  // A bad limits bone is reported before a bad track.
  auto r = compile(rig, json{{"tracks", {{"nope", json::array()}}}, {"limits", {{"gone", {{"rotate", json::object()}}}}}});
  EXPECT_EQ(r.clip.error(), R"(.anim: limits: unknown bone "gone" (valid: )" + kValid + ")");
  // Tracks go in byte order of name: "Zeta" before "alpha"; a warning printed before a later
  // failure stays printed.
  r = compile(rig, json{{"tracks", {{"alpha", json::array()}, {"Zeta", seam}, {"shin", json::array()}}}});
  EXPECT_EQ(r.clip.error(), R"(.anim: track "alpha" has no keys)");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{R"(.anim: "Zeta" first/last keys differ, loop seam will pop)"}));
  r = compile(rig, json{{"tracks", {{"alpha", json::array()}, {"Zeta", json::array()}}}});
  EXPECT_EQ(r.clip.error(), R"(.anim: track "Zeta" has no keys)");
}

TEST(AnimCompile, Defaults) {
  const auto rig = leg();
  const json key = {{"t", -0.0}, {"rotate", {"0", "x", 0}}, {"ease", 7}};
  auto r = compile(rig, json{{"name", 3}, {"space", 5}, {"tracks", {{"shin", {key, {{"t", 1}, {"rotate", {0, 0, 0}}, {"ease", 7}}}}}}});
  const auto clip = must(std::move(r.clip));
  EXPECT_EQ(clip.name, "motion");
  ASSERT_EQ(clip.channels.size(), 1u);
  EXPECT_EQ(clip.channels[0].times, (std::vector<float>{0, 1}));  // ease 7 is linear: no sub-keys
  EXPECT_EQ(clip.channels[0].values, (std::vector<float>{0, 0, 0, 1, 0, 0, 0, 1}));
  EXPECT_TRUE(r.warnings.empty());

  const auto named = must(compile(rig, json{{"name", ""}, {"tracks", {{"shin", {{{"t", 0}, {"scale", {1, 1, 1}}}}}}}}).clip);
  EXPECT_EQ(named.name, "");
  EXPECT_FLOAT_EQ(named.duration, 0.001f);

  // "effector_offset" given as text falls back to the tip's origin; chains and node targets
  // alone make a clip of 0.001 s with two samples.
  const auto only_ik = must(compile(rig, json{{"ik", {{{"chain", {"thigh", "shin"}}, {"target", "marker"}, {"effector_offset", "x"}}}}}).clip);
  EXPECT_FLOAT_EQ(only_ik.duration, 0.001f);
  ASSERT_EQ(only_ik.channels.size(), 2u);
  EXPECT_EQ(only_ik.channels[0].times, (std::vector<float>{0, 0.001f}));
}

TEST(AnimCompile, EasedSegmentsBakeAt60Hz) {
  const auto rig = leg();
  auto track = [&](json second) {
    json doc = {{"tracks", {{"shin", {{{"t", 0}, {"translate", {0, 0, 0}}}, second}}}}};
    return must(compile(rig, doc).clip).channels.at(0);
  };
  const auto in = track({{"t", 1}, {"translate", {1, 0, 0}}, {"ease", "in"}});
  ASSERT_EQ(in.times.size(), 61u);
  EXPECT_EQ(in.times[1], 1.0f / 60.0f);
  EXPECT_EQ(in.times[59], 0.0f + 59.0f / 60.0f);
  EXPECT_EQ(in.times[60], 1.0f);
  EXPECT_NEAR(in.values[3 * 30], 0.125f, 1e-5f);  // (1/2)^3 halfway
  EXPECT_EQ(track({{"t", 1}, {"translate", {1, 0, 0}}}).times.size(), 2u);
  EXPECT_EQ(track({{"t", 1.0 / 60.0}, {"translate", {1, 0, 0}}, {"ease", "in"}}).times.size(), 2u);
  const auto back = track({{"t", 1}, {"translate", {1, 0, 0}}, {"ease", "out_back"}});
  float most = 0.0f;
  for (std::size_t i = 0; i < back.times.size(); ++i) most = std::max(most, back.values[3 * i]);
  EXPECT_GT(most, 1.05f);
  EXPECT_EQ(back.values[3 * (back.times.size() - 1)], 1.0f);

  // A full turn is the same rotation negated: no seam warning, and the shorter arc between the
  // two is no turn at all.
  auto r = compile(rig, json{{"tracks", {{"shin", {{{"t", 0}, {"rotate", {0, 0, 0}}}, {{"t", 1}, {"rotate", {0, 0, 360}}, {"ease", "in_out"}}}}}}});
  const auto turn = must(std::move(r.clip)).channels.at(0);
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(turn.times.size(), 61u);
  for (std::size_t i = 1; i + 1 < turn.times.size(); ++i) EXPECT_NEAR(std::abs(turn.values[4 * i + 3]), 1.0f, 1e-6f) << i;

  // An explicit duration shorter than the keys keeps the later keys.
  const auto short_clip = must(compile(rig, json{{"duration", 0.5}, {"tracks", {{"shin", {{{"t", 0}, {"scale", {1, 1, 1}}}, {{"t", 2}, {"scale", {1, 1, 1}}}}}}}}).clip);
  EXPECT_FLOAT_EQ(short_clip.duration, 0.5f);
  EXPECT_EQ(short_clip.channels[0].times.back(), 2.0f);
}

TEST(AnimCompile, ChannelOrderAndLimitWarnings) {
  const auto rig = leg();
  const json doc = {
      {"limits", {{"shin", {{"rotate", {{"x", {10, -10}}}}}}}},
      {"tracks",
       {{"thigh", {{{"t", 0}, {"scale", {1, 1, 1}}, {"translate", {0, 2, 0}}}}},
        {"shin", {{{"t", 0}, {"rotate", {0, 0, 0}}, {"scale", {1, 1, 1}}}, {{"t", 0.5}, {"rotate", {45, 0, 0}}, {"scale", {1, 1, 1}}}}}}},
      {"ik", {{{"chain", {"thigh", "shin"}}, {"target", {{{"t", 0}, {"pos", {0.3, 0.5, 0}}}}}}}},
  };
  auto r = compile(rig, doc);
  const auto clip = must(std::move(r.clip));
  // FK: shin (translation none) scale; thigh translation, scale; the IK rotations last. The
  // shin's FK rotation is replaced, its scale stays.
  std::vector<std::pair<std::size_t, int>> order;
  for (const auto& ch : clip.channels) order.emplace_back(ch.node, ch.path);
  EXPECT_EQ(order, (std::vector<std::pair<std::size_t, int>>{{2, 2}, {1, 0}, {1, 2}, {1, 1}, {2, 1}}));
  // The reversed pair [10, -10] warns on every key; only rotation keys are checked.
  ASSERT_EQ(r.warnings.size(), 4u);
  EXPECT_EQ(r.warnings[0], ".anim: \"shin\" key t=0 violates limit x: -0.0\u00b0 outside [10.0, -10.0]");
  EXPECT_EQ(r.warnings[1], ".anim: \"shin\" key t=0.5 violates limit x: 45.0\u00b0 outside [10.0, -10.0]");
  EXPECT_EQ(r.warnings[2], ".anim: \"shin\" first/last keys differ, loop seam will pop");
  // The FK turn from 0 to 45 degrees feeds the solver, so its solved rotations differ too.
  EXPECT_EQ(r.warnings[3], ".anim: ik chain bone \"shin\" first/last solved rotations differ \u2014 loop seam will pop");
  // Compiling twice gives the same clip.
  const auto again = must(compile(rig, doc).clip);
  ASSERT_EQ(again.channels.size(), clip.channels.size());
  for (std::size_t i = 0; i < clip.channels.size(); ++i) {
    EXPECT_EQ(again.channels[i].times, clip.channels[i].times);
    EXPECT_EQ(again.channels[i].values, clip.channels[i].values);
  }
}

json chain_doc(json target, json extra = json::object()) {
  json c = {{"chain", {"thigh", "shin"}}, {"effector", "foot"}, {"target", std::move(target)}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return {{"ik", {c}}};
}

TEST(AnimIk, ReachesStretchesAndKeepsWhatIsReached) {
  const auto rig = leg();
  // Reachable: the foot lands within 0.001 at every sample of a keyed target.
  auto clip = must(compile(rig, chain_doc({{{"t", 0}, {"pos", {0.5, 0.8, 0.3}}}, {{"t", 1}, {"pos", {-0.4, 1.0, 0.2}}}})).clip);
  ASSERT_EQ(clip.channels.size(), 2u);
  EXPECT_EQ(clip.channels[0].times.size(), 61u);
  for (float t : {0.0f, 0.5f, 1.0f}) {
    const glm::vec3 want = glm::mix(glm::vec3(0.5f, 0.8f, 0.3f), glm::vec3(-0.4f, 1.0f, 0.2f), t);
    EXPECT_LT(glm::distance(origin_of(posed(rig, clip, t), 3), want), kReach) << t;
  }
  // A node target behaves the same.
  clip = must(compile(rig, chain_doc("marker")).clip);
  EXPECT_LT(glm::distance(origin_of(posed(rig, clip, 0), 3), glm::vec3(0.5f, 0.8f, 0.3f)), kReach);

  // Out of reach: the leg points straight at the target.
  clip = must(compile(rig, chain_doc({{{"t", 0}, {"pos", {5, 2, 0}}}})).clip);
  auto w = posed(rig, clip, 0);
  EXPECT_LT(glm::distance(origin_of(w, 3), glm::vec3(2, 2, 0)), 0.01f);
  EXPECT_LT(glm::distance(origin_of(w, 2), glm::vec3(1, 2, 0)), 0.01f);

  // Already there: rotations stay as they were, and are still recorded.
  auto r = compile(rig, chain_doc({{{"t", 0}, {"pos", {0, 0, 0}}}}));
  clip = must(std::move(r.clip));
  ASSERT_EQ(clip.channels.size(), 2u);
  for (const auto& ch : clip.channels)
    for (std::size_t i = 0; i < ch.times.size(); ++i)
      EXPECT_EQ(std::vector<float>(ch.values.begin() + 4 * i, ch.values.begin() + 4 * i + 4), (std::vector<float>{0, 0, 0, 1}));
  EXPECT_TRUE(r.warnings.empty());
}

TEST(AnimIk, PoleInfluenceSharedBonesAndLimits) {
  const auto rig = leg();
  const json target = {{{"t", 0}, {"pos", {0.3, 0.9, 0}}}};
  // The pole turns the knee toward it; the foot stays on the target.
  for (float side : {1.0f, -1.0f}) {
    const auto clip = must(compile(rig, chain_doc(target, {{"pole", {{{"t", 0}, {"pos", {0, 1, 5 * side}}}}}})).clip);
    const auto w = posed(rig, clip, 0);
    EXPECT_GT(side * origin_of(w, 2).z, 0.1f) << side;
    EXPECT_LT(glm::distance(origin_of(w, 3), glm::vec3(0.3f, 0.9f, 0)), kReach) << side;
  }
  // Influence 0 keeps the rotations from before the solve; 2 acts as 1.
  auto solved = must(compile(rig, chain_doc(target)).clip);
  auto none = must(compile(rig, chain_doc(target, {{"influence", 0}})).clip);
  auto twice = must(compile(rig, chain_doc(target, {{"influence", 2}})).clip);
  for (std::size_t c = 0; c < 2; ++c) {
    EXPECT_EQ(twice.channels[c].values, solved.channels[c].values);
    for (std::size_t i = 0; i < none.channels[c].values.size(); i += 4)
      EXPECT_NEAR(std::abs(none.channels[c].values[i + 3]), 1.0f, 1e-6f);
  }
  // A bone in two chains gets one channel.
  json two = chain_doc(target);
  two["ik"].push_back({{"chain", {"shin", "foot"}}, {"target", target}});
  const auto shared = must(compile(rig, two).clip);
  std::vector<std::size_t> bones;
  for (const auto& ch : shared.channels) bones.push_back(ch.node);
  EXPECT_EQ(bones, (std::vector<std::size_t>{1, 2, 3}));
  // A shin limited to x in [0, 0] keeps only its y and z turn.
  json limited = chain_doc(target);
  limited["limits"] = {{"shin", {{"rotate", {{"x", {0, 0}}}}}}};
  const auto clip = must(compile(rig, limited).clip);
  const auto& shin = clip.channels[1];
  for (std::size_t i = 0; i < shin.values.size(); i += 4) {
    const glm::quat q = util::quat_xyzw(shin.values[i], shin.values[i + 1], shin.values[i + 2], shin.values[i + 3]);
    EXPECT_NEAR(util::euler_xyz_from_quat(q).x, 0.0f, 1e-5f);
  }
}

TEST(AnimIk, TurnedRootAndSampleCounts) {
  // The whole rig turned 90 degrees about y: the solve stays finite and still reaches.
  const auto rig = leg(util::quat_axis_angle({0, 1, 0}, 0.5f * util::kPi));
  const auto clip = must(compile(rig, chain_doc({{{"t", 0}, {"pos", {0.2, 0.8, 0.4}}}}, {{"pole", "marker"}})).clip);
  for (const auto& ch : clip.channels)
    for (float v : ch.values) EXPECT_TRUE(std::isfinite(v));
  EXPECT_LT(glm::distance(origin_of(posed(rig, clip, 0), 3), glm::vec3(0.2f, 0.8f, 0.4f)), kReach);

  EXPECT_EQ(anim::ik_sample_count(1.0f), 61u);
  EXPECT_EQ(anim::ik_sample_count(0.001f), 2u);
  const auto one = must(compile(leg(), json{{"duration", 1}, {"ik", chain_doc("marker")["ik"]}}).clip);
  EXPECT_EQ(one.channels[0].times.size(), 61u);
  EXPECT_EQ(one.channels[0].times[60], 1.0f);
}

TEST(AnimIk, ZeroScaleJointsNeverGiveNaN) {
  auto rig = leg();
  rig.nodes[2].scale = glm::vec3(0.0f);
  const auto clip = must(compile(rig, chain_doc("marker", {{"pole", "root"}})).clip);
  for (const auto& ch : clip.channels)
    for (float v : ch.values) EXPECT_TRUE(std::isfinite(v));
}

// A clip compiled against a loaded GLB and appended to it poses the effector onto the target:
// the compiler's and the player's conventions agree.
TEST(AnimIk, CompiledClipPosesALoadedRig) {
  testsupport::ScratchDir dir;
  testsupport::GlbBuilder g;
  g.mesh(json::array({{{"attributes", {{"POSITION", g.vec3({0, 0, 0, 0.01f, 0, 0, 0, 0.01f, 0})}}}}}));
  g.node({{"name", "hip"}, {"children", {1}}});
  g.node({{"name", "knee"}, {"translation", {0, 1, 0}}, {"children", {2}}});
  g.node({{"name", "tip"}, {"translation", {1, 0, 0}}, {"mesh", 0}});
  g.animation({{0, "translation", {0, 1}, {0, 0, 0, 0, 0, 0}}}, "still");
  g.scene({0});
  g.write(dir / "arm.glb");
  auto rig = must(rig_import::load(dir / "arm.glb", 2.2f));
  const json doc = {{"name", "reach"},
                    {"ik", {{{"chain", {"hip", "knee"}}, {"effector", "tip"}, {"target", {{{"t", 0}, {"pos", {1.2, 0.8, 0}}}, {{"t", 1}, {"pos", {-0.5, 1.2, 0.6}}}}}}}}};
  rig.clips.push_back(must(anim::compile(rig, doc.dump(), [](std::string_view) {})));
  for (float t : {0.0f, 1.0f}) {
    const auto m = rig.world_mesh_raw(1, t);
    const glm::vec3 want = t == 0.0f ? glm::vec3(1.2f, 0.8f, 0) : glm::vec3(-0.5f, 1.2f, 0.6f);
    EXPECT_LT(glm::distance(m.positions[0], want), kReach) << t;
  }
}

}  // namespace
