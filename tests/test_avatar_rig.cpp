// The built-in avatar: skeleton layout, world matrices, sockets and procedural clips.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "avatar_rig/avatar_rig.hpp"

namespace {

using avatar_rig::Clip;
using avatar_rig::LocalTransform;
using avatar_rig::Skeleton;
using avatar_rig::Slot;

// The 22 body joints in index order. Hair joints start at index 22, after these.
const std::vector<std::string> kBodyJoints = {
    "root",       "hips",       "spine",     "chest",  "neck",    "head",    "shoulder_l", "upperarm_l",
    "forearm_l",  "hand_l",     "thigh_l",   "shin_l", "foot_l",  "toe_l",   "shoulder_r", "upperarm_r",
    "forearm_r",  "hand_r",     "thigh_r",   "shin_r", "foot_r",  "toe_r",
};

// glm matrices are column-major, so column 3 holds the translation.
glm::vec3 origin(const glm::mat4& m) { return glm::vec3(m[3]); }

void expect_vec_near(const glm::vec3& got, const glm::vec3& want, float eps = 1e-5f) {
  EXPECT_NEAR(got.x, want.x, eps);
  EXPECT_NEAR(got.y, want.y, eps);
  EXPECT_NEAR(got.z, want.z, eps);
}

void expect_quat_near(const glm::quat& got, const glm::quat& want, float eps = 1e-6f) {
  EXPECT_NEAR(got.x, want.x, eps);
  EXPECT_NEAR(got.y, want.y, eps);
  EXPECT_NEAR(got.z, want.z, eps);
  EXPECT_NEAR(got.w, want.w, eps);
}

// Compares exactly, with no tolerance, so it detects any change from rest, even rounding.
bool same_transform(const LocalTransform& a, const LocalTransform& b) {
  return a.translation == b.translation && a.rotation == b.rotation && a.scale == b.scale;
}

// ---- Skeleton ----

TEST(AvatarSkeleton, LayoutForEveryHairStyle) {
  struct Case {
    std::uint32_t style;
    std::size_t joints;
    std::size_t strands;
    std::size_t per_strand;
  };
  for (const Case c : {Case{0, 52, 10, 3}, {3, 52, 10, 3}, {300, 52, 10, 3}, {1, 38, 8, 2}, {4, 38, 8, 2},
                       {2, 34, 6, 2}, {5, 34, 6, 2}, {4294967295u, 52, 10, 3}}) {
    SCOPED_TRACE(c.style);
    const Skeleton sk = avatar_rig::orvelle_skeleton(c.style);
    ASSERT_EQ(sk.joints.size(), c.joints);
    // A name map the same size as the joint list proves that no name repeats.
    ASSERT_EQ(sk.name_map.size(), c.joints) << "names are unique";
    for (std::size_t i = 0; i < kBodyJoints.size(); ++i) EXPECT_EQ(sk.joints[i].name, kBodyJoints[i]);
    EXPECT_FALSE(sk.joints[0].parent.has_value());
    for (std::size_t i = 0; i < sk.joints.size(); ++i) {
      const avatar_rig::Joint& j = sk.joints[i];
      if (i > 0) {
        ASSERT_TRUE(j.parent.has_value());
        // Each parent comes before its child, as push enforces in the death test below.
        EXPECT_LT(*j.parent, i) << j.name;
      }
      EXPECT_EQ(sk.id(j.name), i);
      EXPECT_EQ(j.rest.rotation, util::quat_identity());
      EXPECT_EQ(j.rest.scale, glm::vec3(1.0f));
    }
    // Hair strands: first joint hangs from the head, the rest from the previous joint.
    for (std::size_t s = 0; s < c.strands; ++s) {
      for (std::size_t k = 0; k < c.per_strand; ++k) {
        // Strands are stored one after another. Style 0's last joint is 22 + 9·3 + 2 = 51,
        // hair_09_02.
        const std::size_t index = 22 + s * c.per_strand + k;
        EXPECT_EQ(sk.joints[index].name, fmt::format("hair_{:02}_{:02}", s, k));
        // Joint 5 is the head in the body list.
        EXPECT_EQ(*sk.joints[index].parent, k == 0 ? 5u : index - 1);
      }
    }
    EXPECT_EQ(sk.id("hand_r"), 17u);
    EXPECT_EQ(sk.id("hair_00_00"), 22u);
  }
  EXPECT_EQ(avatar_rig::orvelle_skeleton(1).joints.back().name, "hair_07_01");
  EXPECT_EQ(avatar_rig::orvelle_skeleton(0).joints.back().name, "hair_09_02");
}

// With identity rest rotations and unit scales, a joint's world origin is the sum of the rest
// translations up its parent chain, and its upper 3 × 3 block stays identity.
TEST(AvatarSkeleton, RestWorldMatricesAccumulateOffsets) {
  const Skeleton sk = avatar_rig::orvelle_skeleton(0);
  const std::vector<glm::mat4> world = sk.world_matrices(sk.rest_pose());
  ASSERT_EQ(world.size(), sk.joints.size());
  for (std::size_t i = 0; i < sk.joints.size(); ++i) {
    glm::vec3 sum{0.0f};
    for (std::optional<std::size_t> j = i; j; j = sk.joints[*j].parent) sum += sk.joints[*j].rest.translation;
    expect_vec_near(origin(world[i]), sum);
    for (int col = 0; col < 3; ++col) {
      for (int row = 0; row < 4; ++row) EXPECT_EQ(world[i][col][row], col == row ? 1.0f : 0.0f) << sk.joints[i].name;
    }
  }
  struct Named {
    const char* joint;
    glm::vec3 at;
  };
  for (const Named n : {Named{"hips", {0, 1.28f, 0}}, {"chest", {0, 1.80f, 0}}, {"head", {0, 2.40f, 0}},
                        {"hand_l", {-0.70f, 1.14f, -0.02f}}, {"toe_r", {0.17f, 0.12f, -0.20f}},
                        {"hair_00_00", {0, 2.17f, 0}}, {"hair_00_01", {0, 1.94f, 0}}, {"hair_09_02", {0, 1.71f, 0}},
                        {"hair_09_00", {0, 2.17f, 0}}}) {
    SCOPED_TRACE(n.joint);
    expect_vec_near(origin(world[sk.id(n.joint)]), n.at);
  }
}

// The parent's x offset of 1 is scaled to (2, 0, 0), turned 90° about z to (0, 2, 0) and moved by
// the parent's (1, 0, 0), landing at (1, 2, 0). This holds only if world = parent ×
// translate·rotate·scale.
TEST(AvatarSkeleton, WorldMatricesComposeParentTimesLocal) {
  // A turned, scaled parent carries its child's offset through both.
  Skeleton sk;
  LocalTransform parent_rest;
  parent_rest.translation = {1, 0, 0};
  parent_rest.rotation = util::quat_axis_angle({0, 0, 1}, util::kPi / 2.0f);
  parent_rest.scale = {2, 2, 2};
  LocalTransform child_rest;
  child_rest.translation = {1, 0, 0};
  sk.push("a", std::nullopt, parent_rest);
  sk.push("b", 0, child_rest);
  const std::vector<glm::mat4> world = sk.world_matrices(sk.rest_pose());
  expect_vec_near(origin(world[1]), {1.0f, 2.0f, 0.0f});
}

TEST(AvatarSkeletonDeath, MisuseStopsWithItsMessage) {
  // The threadsafe style re-runs the test in a child process, so each expected abort stays out of
  // the test runner.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Skeleton sk;
  sk.push("root", std::nullopt, {});
  EXPECT_DEATH(sk.push("late", 1, {}), "joint parent must precede child");
  EXPECT_DEATH((void)sk.id("tail"), "unknown avatar joint tail");
  EXPECT_DEATH((void)sk.world_matrices({}), "pose count 0 == joint count 1");
  // Walk names joints that a one-joint skeleton lacks, so sampling it stops on the joint lookup.
  EXPECT_DEATH((void)Clip{Clip::Walk}.sample(0.5f, sk), "unknown avatar joint");
}

// ---- Slots ----

TEST(AvatarSlots, NamesBonesAndRestPositions) {
  struct Row {
    const char* name;
    const char* bone;
    glm::vec3 rest_world;
  };
  // The ten slots in enum order, with the bone each resolves to and its rest world position. The
  // positions are checked for all three styles, since only the hair differs between styles.
  const Row rows[Slot::kCount] = {
      {"head", "head", {0, 2.40f, 0}},          {"shoulders", "chest", {0, 1.80f, 0}},
      {"chest", "chest", {0, 1.80f, 0}},        {"hands", "hand_r", {0.70f, 1.14f, -0.02f}},
      {"waist", "hips", {0, 1.28f, 0}},         {"legs", "hips", {0, 1.28f, 0}},
      {"feet", "foot_r", {0.17f, 0.17f, -0.03f}}, {"back", "chest", {0, 1.80f, 0}},
      {"main_hand", "hand_r", {0.70f, 1.14f, -0.02f}}, {"off_hand", "hand_l", {-0.70f, 1.14f, -0.02f}},
  };
  for (std::uint32_t style : {0u, 1u, 2u}) {
    const Skeleton sk = avatar_rig::orvelle_skeleton(style);
    const std::vector<glm::mat4> world = sk.world_matrices(sk.rest_pose());
    for (std::size_t i = 0; i < Slot::kCount; ++i) {
      const Slot slot = Slot::all()[i];
      SCOPED_TRACE(rows[i].name);
      EXPECT_EQ(slot.id, static_cast<Slot::Id>(i));
      EXPECT_EQ(slot.name(), rows[i].name);
      EXPECT_EQ(slot.bone(), rows[i].bone);
      expect_vec_near(origin(world[slot.joint(sk)]), rows[i].rest_world);
    }
  }
  const Skeleton sk = avatar_rig::orvelle_skeleton(0);
  // Different slots may share a bone: Hands and MainHand resolve to the same joint.
  EXPECT_EQ(Slot{Slot::Hands}.joint(sk), Slot{Slot::MainHand}.joint(sk));
  using Names = std::vector<std::string_view>;
  // Slot names come back in enum order. Joints that no slot uses return an empty list.
  EXPECT_EQ(avatar_rig::slot_names_of_joint(sk, sk.id("chest")), (Names{"shoulders", "chest", "back"}));
  EXPECT_EQ(avatar_rig::slot_names_of_joint(sk, sk.id("hand_r")), (Names{"hands", "main_hand"}));
  EXPECT_EQ(avatar_rig::slot_names_of_joint(sk, sk.id("hips")), (Names{"waist", "legs"}));
  for (const char* bare : {"neck", "spine", "toe_l", "toe_r", "hair_00_00", "root"}) {
    EXPECT_TRUE(avatar_rig::slot_names_of_joint(sk, sk.id(bare)).empty()) << bare;
  }
}

// ---- Clips ----

TEST(AvatarClips, TableInOrder) {
  struct Row {
    const char* name;
    float duration_s;
    bool loops;
  };
  // Duration and looping per clip, in enum order.
  const Row rows[Clip::kCount] = {
      {"Idle", 2.0f, true},        {"Walk", 1.0f, true},   {"Run", 0.72f, true},    {"Jump", 1.2f, false},
      {"Hello", 1.2f, false},      {"Cast", 1.2f, false},  {"Attack_1H", 0.82f, false},
      {"Attack_2H", 0.82f, false}, {"Death", 1.5f, false}, {"Fish", 2.0f, true},    {"Cook", 2.0f, true},
      {"Talk", 2.0f, true},        {"Hit", 0.48f, false},  {"Sit", 1.2f, false},
  };
  for (std::size_t i = 0; i < Clip::kCount; ++i) {
    const Clip clip = Clip::all()[i];
    EXPECT_EQ(clip.id, static_cast<Clip::Id>(i));
    EXPECT_EQ(clip.name(), rows[i].name);
    EXPECT_EQ(clip.duration_s(), rows[i].duration_s);
    EXPECT_EQ(clip.loops(), rows[i].loops) << rows[i].name;
  }
}

TEST(AvatarClips, EverySampleIsSoundAndLoopingClipsClose) {
  // Joints no clip ever moves.
  const std::set<std::string> still = {"spine", "neck", "shoulder_l", "shoulder_r", "hand_l", "hand_r",
                                       "foot_l", "foot_r", "toe_l", "toe_r"};
  for (std::uint32_t style : {0u, 1u, 2u}) {
    const Skeleton sk = avatar_rig::orvelle_skeleton(style);
    const std::vector<LocalTransform> rest = sk.rest_pose();
    for (const Clip clip : Clip::all()) {
      SCOPED_TRACE(clip.name());
      for (float t : {0.0f, 0.25f, 0.5f, 0.75f, 1.0f}) {
        const std::vector<LocalTransform> pose = clip.sample(t, sk);
        ASSERT_EQ(pose.size(), sk.joints.size());
        for (std::size_t i = 0; i < pose.size(); ++i) {
          const glm::quat q = pose[i].rotation;
          ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w));
          // Every sampled rotation must be finite and unit length, and scale must stay 1.
          EXPECT_NEAR(glm::length(q), 1.0f, 1e-6f) << sk.joints[i].name;
          EXPECT_EQ(pose[i].scale, glm::vec3(1.0f));
          const std::string& name = sk.joints[i].name;
          if (still.contains(name) || name.starts_with("hair_")) {
            EXPECT_TRUE(same_transform(pose[i], rest[i])) << name;
          }
        }
      }
      // A looping clip's pose at t = 1 must match its pose at t = 0 to within 1e-6, so playback
      // wraps without a jump.
      if (clip.loops()) {
        const std::vector<LocalTransform> start = clip.sample(0.0f, sk);
        const std::vector<LocalTransform> end = clip.sample(1.0f, sk);
        for (std::size_t i = 0; i < start.size(); ++i) {
          expect_vec_near(end[i].translation, start[i].translation, 1e-6f);
          expect_quat_near(end[i].rotation, start[i].rotation, 1e-6f);
        }
      }
    }
  }
}

TEST(AvatarClips, TimeIsClamped) {
  const Skeleton sk = avatar_rig::orvelle_skeleton(0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Clip clip : Clip::all()) {
    SCOPED_TRACE(clip.name());
    const std::vector<LocalTransform> at0 = clip.sample(0.0f, sk);
    const std::vector<LocalTransform> at1 = clip.sample(1.0f, sk);
    // Time is normalised and clamped: −3 and NaN sample as t = 0, and 7 as t = 1.
    for (const auto& [t, want] : {std::pair{-3.0f, &at0}, {nan, &at0}, {7.0f, &at1}}) {
      const std::vector<LocalTransform> got = clip.sample(t, sk);
      for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(same_transform(got[i], (*want)[i])) << t;
    }
  }
}

// One joint's expected local rotation (about an axis) and its height offset from rest.
struct Expect {
  const char* joint;
  glm::vec3 axis;
  float angle;
  float lift = 0.0f;
};

// Joints named in wants are checked to tolerance. Every other joint must be exactly at rest, so a
// clip moving an unlisted joint fails.
void expect_pose(const Skeleton& sk, const std::vector<LocalTransform>& pose, std::initializer_list<Expect> wants) {
  const std::vector<LocalTransform> rest = sk.rest_pose();
  std::set<std::size_t> named;
  for (const Expect& w : wants) {
    SCOPED_TRACE(w.joint);
    const std::size_t i = sk.id(w.joint);
    named.insert(i);
    // The clip tables' angles are applied negated (the figure faces −z).
    expect_quat_near(pose[i].rotation, util::quat_axis_angle(w.axis, -w.angle));
    expect_vec_near(pose[i].translation, rest[i].translation + glm::vec3(0, w.lift, 0), 1e-6f);
  }
  for (std::size_t i = 0; i < pose.size(); ++i) {
    if (!named.contains(i)) {
      EXPECT_TRUE(same_transform(pose[i], rest[i])) << "unexpected change in " << sk.joints[i].name;
    }
  }
}

TEST(AvatarClips, StartPoses) {
  const Skeleton sk = avatar_rig::orvelle_skeleton(2);
  const std::vector<LocalTransform> rest = sk.rest_pose();
  // These clips start exactly at rest. The ones checked afterwards begin already posed.
  for (Clip::Id id : {Clip::Idle, Clip::Walk, Clip::Run, Clip::Jump, Clip::Cast, Clip::Attack1H, Clip::Attack2H,
                      Clip::Death, Clip::Hit}) {
    const std::vector<LocalTransform> pose = Clip{id}.sample(0.0f, sk);
    for (std::size_t i = 0; i < pose.size(); ++i) {
      EXPECT_TRUE(same_transform(pose[i], rest[i])) << Clip{id}.name() << " moves " << sk.joints[i].name;
    }
  }
  const glm::vec3 X{1, 0, 0}, Z{0, 0, 1};
  expect_pose(sk, Clip{Clip::Hello}.sample(0.0f, sk), {{"upperarm_r", Z, -1.8f}, {"forearm_r", X, 0.75f}});
  expect_pose(sk, Clip{Clip::Fish}.sample(0.0f, sk), {{"upperarm_l", X, -0.68f}, {"upperarm_r", X, -0.78f}});
  // A zero angle expects the identity rotation but only to tolerance, which also exempts that
  // joint from the exact rest check.
  expect_pose(sk, Clip{Clip::Cook}.sample(0.0f, sk), {{"upperarm_r", X, -0.72f}, {"forearm_r", Z, 0.0f}});
  expect_pose(sk, Clip{Clip::Talk}.sample(0.0f, sk), {{"upperarm_r", Z, -0.28f}, {"head", {0, 1, 0}, 0.0f}});
  expect_pose(sk, Clip{Clip::Sit}.sample(0.0f, sk),
              {{"thigh_l", X, -1.45f}, {"thigh_r", X, -1.45f}, {"shin_l", X, 1.3f}, {"shin_r", X, 1.3f}});
}

TEST(AvatarClips, KeyPosesMidAndEnd) {
  const Skeleton sk = avatar_rig::orvelle_skeleton(0);
  const glm::vec3 X{1, 0, 0}, Y{0, 1, 0}, Z{0, 0, 1};
  // Walk a quarter in: the right leg forward with its knee bent, arms countering, hips up.
  expect_pose(sk, Clip{Clip::Walk}.sample(0.25f, sk),
              {{"hips", X, 0.0f, 0.018f}, {"thigh_l", X, 0.42f}, {"thigh_r", X, -0.42f}, {"shin_l", X, 0.0f},
               {"shin_r", X, 0.315f}, {"upperarm_l", X, -0.3024f}, {"upperarm_r", X, 0.3024f}});
  expect_pose(sk, Clip{Clip::Run}.sample(0.75f, sk),
              {{"hips", X, 0.0f, 0.035f}, {"thigh_l", X, -0.72f}, {"thigh_r", X, 0.72f}, {"shin_l", X, 0.54f},
               {"shin_r", X, 0.0f}, {"upperarm_l", X, 0.5184f}, {"upperarm_r", X, -0.5184f}});
  expect_pose(sk, Clip{Clip::Jump}.sample(0.5f, sk),
              {{"root", X, 0.0f, 0.34f}, {"thigh_l", X, -0.42f}, {"thigh_r", X, -0.42f}, {"shin_l", X, 0.72f},
               {"shin_r", X, 0.72f}});
  expect_pose(sk, Clip{Clip::Cast}.sample(1.0f, sk),
              {{"upperarm_l", X, -1.05f}, {"upperarm_r", X, -1.05f}, {"forearm_l", Z, 0.35f}, {"forearm_r", Z, -0.35f}});
  // Death ends with the root turned 1.48 about z and lowered 0.68.
  expect_pose(sk, Clip{Clip::Death}.sample(1.0f, sk), {{"root", Z, 1.48f, -0.68f}});
  expect_pose(sk, Clip{Clip::Sit}.sample(1.0f, sk),
              {{"hips", X, 0.0f, -0.46f}, {"thigh_l", X, -1.45f}, {"thigh_r", X, -1.45f}, {"shin_l", X, 1.3f},
               {"shin_r", X, 1.3f}});
  expect_pose(sk, Clip{Clip::Hit}.sample(0.5f, sk), {{"chest", X, -0.34f}, {"head", Y, 0.18f}});
  expect_pose(sk, Clip{Clip::Idle}.sample(0.25f, sk), {{"hips", X, 0.0f, 0.012f}, {"chest", Z, 0.018f}, {"head", Y, 0.028f}});
  expect_pose(sk, Clip{Clip::Attack2H}.sample(0.5f, sk),
              {{"chest", Y, -0.55f}, {"upperarm_r", X, -1.55f}, {"forearm_r", X, -0.75f}, {"upperarm_l", X, -1.25f}});
  expect_pose(sk, Clip{Clip::Attack1H}.sample(0.5f, sk),
              {{"chest", Y, -0.55f}, {"upperarm_r", X, -1.55f}, {"forearm_r", X, -0.75f}});
}

// Gives the head a non-identity rest so that the order of composition shows. The sample must equal
// delta × rest and differ from rest × delta by more than 1e-4.
TEST(AvatarClips, DeltaMultipliesRestFromTheLeft) {
  Skeleton sk = avatar_rig::orvelle_skeleton(0);
  const glm::quat rest = util::quat_axis_angle({1, 0, 0}, 0.9f);
  sk.joints[sk.id("head")].rest.rotation = rest;
  const glm::quat delta = util::quat_axis_angle({0, 1, 0}, -0.028f);
  const glm::quat got = Clip{Clip::Idle}.sample(0.25f, sk)[sk.id("head")].rotation;
  expect_quat_near(got, delta * rest);
  EXPECT_GT(glm::length(glm::vec4(got.x, got.y, got.z, got.w) -
                        glm::vec4((rest * delta).x, (rest * delta).y, (rest * delta).z, (rest * delta).w)),
            1e-4f);
}

}  // namespace
