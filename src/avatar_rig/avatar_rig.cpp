/*
 * Builds the built-in skeleton from fixed offsets, maps socket slots to bone names, and turns each
 * procedural clip into a pose at a normalised time. Skeleton::push appends joints so that parents
 * always come before their children, which lets world_matrices compose them in one forward pass.
 * The name map backs id and find, and every slot lookup and clip edit goes through them.
 * Clip::sample starts from rest_pose and applies each clip's rotations and vertical moves through
 * PoseEditor. The slot and clip tables are indexed by their enums, so their rows must stay in enum
 * order.
 */
#include "avatar_rig/avatar_rig.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/check.hpp"

namespace avatar_rig {

std::size_t Skeleton::push(std::string_view name, std::optional<std::size_t> parent, const LocalTransform& rest) {
  // Rejecting a parent index that has not been pushed yet is what keeps the parent-before-child
  // order that world_matrices depends on.
  KV_CHECK(!parent || *parent < joints.size(), "joint parent must precede child ({} gets parent {} of {} joints)",
           name, *parent, joints.size());
  // Reading the size before push_back makes the returned index the new joint's own position, so
  // the first call returns 0.
  const std::size_t index = joints.size();
  joints.push_back(Joint{parent, rest, std::string(name)});
  name_map.insert_or_assign(std::string(name), index);
  return index;
}

std::optional<std::size_t> Skeleton::find(std::string_view name) const {
  const auto it = name_map.find(name);
  if (it == name_map.end()) return std::nullopt;
  return it->second;
}

std::size_t Skeleton::id(std::string_view name) const {
  const std::optional<std::size_t> index = find(name);
  KV_CHECK(index.has_value(), "unknown avatar joint {}", name);
  return *index;
}

std::vector<glm::mat4> Skeleton::world_matrices(std::span<const LocalTransform> poses) const {
  // A pose must hold exactly one transform per joint.
  KV_CHECK(poses.size() == joints.size(), "pose count {} == joint count {}", poses.size(), joints.size());
  std::vector<glm::mat4> world(joints.size(), glm::mat4(1.0f));
  for (std::size_t i = 0; i < joints.size(); ++i) {
    const glm::mat4 local = util::matrix_trs(poses[i]);
    const std::optional<std::size_t> parent = joints[i].parent;
    // Parents have smaller indices, so world[*parent] is already complete when joint i is reached.
    // The root has no parent and takes its local matrix as its world matrix.
    world[i] = parent ? world[*parent] * local : local;
  }
  return world;
}

std::vector<LocalTransform> Skeleton::rest_pose() const {
  std::vector<LocalTransform> pose;
  pose.reserve(joints.size());
  for (const Joint& joint : joints) pose.push_back(joint.rest);
  return pose;
}

namespace {

// Only the translation is set; the rotation and any other fields keep LocalTransform's defaults.
LocalTransform at(float x, float y, float z) {
  LocalTransform t;
  t.translation = {x, y, z};
  return t;
}

struct HairLayout {
  std::size_t strands;
  std::size_t joints_per_strand;
};

// Indexed by hair_style % 3. For example, style 4 picks row 1: eight strands of two joints each.
constexpr HairLayout kHairLayouts[3] = {{10, 3}, {8, 2}, {6, 2}};

}  // namespace

Skeleton orvelle_skeleton(std::uint32_t hair_style) {
  Skeleton sk;
  const std::size_t root = sk.push("root", std::nullopt, at(0.0f, 0.0f, 0.0f));
  const std::size_t hips = sk.push("hips", root, at(0.0f, 1.28f, 0.0f));
  const std::size_t spine = sk.push("spine", hips, at(0.0f, 0.22f, 0.0f));
  const std::size_t chest = sk.push("chest", spine, at(0.0f, 0.30f, 0.0f));
  const std::size_t neck = sk.push("neck", chest, at(0.0f, 0.42f, 0.0f));
  const std::size_t head = sk.push("head", neck, at(0.0f, 0.18f, 0.0f));

  // Left is pushed before right. Each side follows shoulder, upperarm, forearm, hand, thigh, shin,
  // foot, toe order, and s mirrors the x offsets, negative on the left.
  for (const auto& [side, s] : {std::pair{"l", -1.0f}, std::pair{"r", 1.0f}}) {
    const std::size_t shoulder = sk.push(fmt::format("shoulder_{}", side), chest, at(0.31f * s, 0.18f, 0.0f));
    const std::size_t upperarm = sk.push(fmt::format("upperarm_{}", side), shoulder, at(0.16f * s, -0.05f, 0.0f));
    const std::size_t forearm = sk.push(fmt::format("forearm_{}", side), upperarm, at(0.20f * s, -0.39f, 0.0f));
    sk.push(fmt::format("hand_{}", side), forearm, at(0.03f * s, -0.40f, -0.02f));
    const std::size_t thigh = sk.push(fmt::format("thigh_{}", side), hips, at(0.17f * s, -0.08f, 0.0f));
    const std::size_t shin = sk.push(fmt::format("shin_{}", side), thigh, at(0.0f, -0.53f, 0.0f));
    const std::size_t foot = sk.push(fmt::format("foot_{}", side), shin, at(0.0f, -0.5f, -0.03f));
    sk.push(fmt::format("toe_{}", side), foot, at(0.0f, -0.05f, -0.17f));
  }

  // Each strand is a chain hanging from the head. Its first joint's parent is head, each later
  // joint's parent is the one just pushed, and each sits 0.23 below its parent. Style 4 therefore
  // yields hair_00_00 through hair_07_01.
  const HairLayout hair = kHairLayouts[hair_style % 3];
  for (std::size_t strand = 0; strand < hair.strands; ++strand) {
    std::size_t parent = head;
    for (std::size_t j = 0; j < hair.joints_per_strand; ++j) {
      parent = sk.push(fmt::format("hair_{:02}_{:02}", strand, j), parent, at(0.0f, -0.23f, 0.0f));
    }
  }
  return sk;
}

// ---- Slots ----

namespace {

struct SlotInfo {
  std::string_view name;
  std::string_view bone;
};

// Rows are indexed by Slot::Id, so they must follow the enum order. Each bone string must equal a
// joint name from orvelle_skeleton, or Slot::joint fails its lookup.
constexpr SlotInfo kSlots[Slot::kCount] = {
    {"head", "head"},      {"shoulders", "chest"}, {"chest", "chest"}, {"hands", "hand_r"},
    {"waist", "hips"},     {"legs", "hips"},       {"feet", "foot_r"}, {"back", "chest"},
    {"main_hand", "hand_r"}, {"off_hand", "hand_l"},
};

}  // namespace

std::string_view Slot::name() const { return kSlots[id].name; }
std::string_view Slot::bone() const { return kSlots[id].bone; }

const std::array<Slot, Slot::kCount>& Slot::all() {
  static constexpr std::array<Slot, kCount> slots = {
      Slot{Head}, Slot{Shoulders}, Slot{Chest}, Slot{Hands}, Slot{Waist},
      Slot{Legs}, Slot{Feet},      Slot{Back},  Slot{MainHand}, Slot{OffHand},
  };
  return slots;
}

// Scans all ten slots, comparing their bone names with this joint's name. The chest joint gets
// shoulders, chest and back, hand_r gets hands and main_hand, and a joint no slot names gets an
// empty list.
std::vector<std::string_view> slot_names_of_joint(const Skeleton& skeleton, std::size_t joint_index) {
  KV_CHECK(joint_index < skeleton.joints.size(), "joint {} of {}", joint_index, skeleton.joints.size());
  std::vector<std::string_view> names;
  for (const Slot slot : Slot::all()) {
    if (skeleton.joints[joint_index].name == slot.bone()) names.push_back(slot.name());
  }
  return names;
}

// ---- Clips ----

namespace {

struct ClipInfo {
  std::string_view name;
  float duration_s;
  bool loops;
};

// Indexed by Clip::Id in enum order. Every row marked loops is driven in sample only by S and
// constants, and S is 0 at both u = 0 and u = 1, so a looping clip's first and last poses match.
constexpr ClipInfo kClips[Clip::kCount] = {
    {"Idle", 2.0f, true},        {"Walk", 1.0f, true},        {"Run", 0.72f, true},   {"Jump", 1.2f, false},
    {"Hello", 1.2f, false},      {"Cast", 1.2f, false},       {"Attack_1H", 0.82f, false},
    {"Attack_2H", 0.82f, false}, {"Death", 1.5f, false},      {"Fish", 2.0f, true},   {"Cook", 2.0f, true},
    {"Talk", 2.0f, true},        {"Hit", 0.48f, false},       {"Sit", 1.2f, false},
};

const glm::vec3 kAxisX{1.0f, 0.0f, 0.0f};
const glm::vec3 kAxisY{0.0f, 1.0f, 0.0f};
const glm::vec3 kAxisZ{0.0f, 0.0f, 1.0f};

// Edits one pose on top of its skeleton: each edit looks its joint up by name.
struct PoseEditor {
  const Skeleton& skeleton;
  // The caller's pose vector, edited in place, so the editor must not outlive it.
  std::vector<LocalTransform>& pose;

  // The delta multiplies from the left: r becomes q · r. The clip tables give their angles with
  // the opposite sense to the figure, which faces −z: read as written they swing thighs back
  // when sitting and bend knees and elbows the wrong way. Every angle is negated here, in this
  // one place, so the tables below stay as authored.
  void rotate(std::string_view joint, const glm::vec3& axis, float radians) const {
    // Each call looks the joint up through id, so a name the skeleton lacks stops at the
    // unknown-joint check. Repeated calls on one joint stack, with the later rotation applied on
    // the left.
    LocalTransform& t = pose[skeleton.id(joint)];
    t.rotation = util::quat_axis_angle(axis, -radians) * t.rotation;
  }
  void move_up(std::string_view joint, float d) const { pose[skeleton.id(joint)].translation.y += d; }
};

// Walk and Run: legs swing opposite to each other, the knee bends while its leg swings forward,
// arms counter the legs, and the hips bob twice per cycle.
void gait(const PoseEditor& e, float cycle, float amplitude, float bob) {
  // |S| peaks at u = 0.25 and u = 0.75, which gives two bobs per cycle. The hips only rise above
  // rest, never drop below it.
  e.move_up("hips", bob * std::abs(cycle));
  const float a = amplitude * cycle;
  for (const auto& [side, k] : {std::pair{"l", 1.0f}, std::pair{"r", -1.0f}}) {
    // Walk at u = 0.25 gives S = 1 and a = 0.42. The left side gets a_k = 0.42, so its shin stays
    // unbent and its upper arm turns -0.3024. The right side gets a_k = -0.42, so its shin bends
    // 0.315 and its upper arm turns 0.3024.
    const float a_k = k * a;
    e.rotate(fmt::format("thigh_{}", side), kAxisX, a_k);
    e.rotate(fmt::format("shin_{}", side), kAxisX, 0.75f * std::max(-a_k, 0.0f));
    e.rotate(fmt::format("upperarm_{}", side), kAxisX, -0.72f * a_k);
  }
}

void attack_1h(const PoseEditor& e, float pulse) {
  // At pulse 1 the chest turns 0.55 rad about y, and the right upper arm and forearm turn 1.55 and
  // 0.75 rad about x. At pulse 0 the pose stays at rest.
  e.rotate("chest", kAxisY, -0.55f * pulse);
  e.rotate("upperarm_r", kAxisX, -1.55f * pulse);
  e.rotate("forearm_r", kAxisX, -0.75f * pulse);
}

}  // namespace

std::string_view Clip::name() const { return kClips[id].name; }
float Clip::duration_s() const { return kClips[id].duration_s; }
bool Clip::loops() const { return kClips[id].loops; }

const std::array<Clip, Clip::kCount>& Clip::all() {
  static constexpr std::array<Clip, kCount> clips = {
      Clip{Idle},  Clip{Walk},     Clip{Run},      Clip{Jump},  Clip{Hello}, Clip{Cast}, Clip{Attack1H},
      Clip{Attack2H}, Clip{Death}, Clip{Fish},     Clip{Cook},  Clip{Talk},  Clip{Hit},  Clip{Sit},
  };
  return clips;
}

std::vector<LocalTransform> Clip::sample(float t, const Skeleton& skeleton) const {
  // Every clip starts from the rest pose, so any joint a clip does not name stays at rest.
  std::vector<LocalTransform> pose = skeleton.rest_pose();
  const PoseEditor e{skeleton, pose};

  // std::max(0, NaN) is 0, so a time that is not a number samples the start.
  const float u = std::min(1.0f, std::max(0.0f, t));
  // At u = 0.25 the three curves are S = 1, P ≈ 0.707 and E = 0.15625. At u = 0.5 they are S = 0,
  // P = 1 and E = 0.5.
  const float S = std::sin(util::kTwoPi * u);  // one full cycle
  const float P = std::sin(util::kPi * u);     // 0 -> 1 -> 0 pulse
  const float E = (3.0f - 2.0f * u) * u * u;   // smoothstep 0 -> 1

  switch (id) {
    case Idle:
      e.move_up("hips", 0.012f * S);
      e.rotate("chest", kAxisZ, 0.018f * S);
      e.rotate("head", kAxisY, 0.028f * S);
      break;
    case Walk:
      gait(e, S, 0.42f, 0.018f);
      break;
    case Run:
      gait(e, S, 0.72f, 0.035f);
      break;
    case Jump:
      // Moving the root lifts the whole figure, by 0.34 at the clip's midpoint.
      e.move_up("root", 0.34f * P);
      for (const char* thigh : {"thigh_l", "thigh_r"}) e.rotate(thigh, kAxisX, -0.42f * P);
      for (const char* shin : {"shin_l", "shin_r"}) e.rotate(shin, kAxisX, 0.72f * P);
      break;
    case Hello:
      // The upper arm holds its full angle for the whole clip, while the forearm swings between
      // 0.41 and 1.09.
      e.rotate("upperarm_r", kAxisZ, -1.8f);
      e.rotate("forearm_r", kAxisX, 0.75f + 0.34f * S);
      break;
    case Cast:
      for (const char* arm : {"upperarm_l", "upperarm_r"}) e.rotate(arm, kAxisX, -1.05f * E);
      e.rotate("forearm_l", kAxisZ, 0.35f * E);
      e.rotate("forearm_r", kAxisZ, -0.35f * E);
      break;
    case Attack1H:
      attack_1h(e, P);
      break;
    case Attack2H:
      attack_1h(e, P);
      e.rotate("upperarm_l", kAxisX, -1.25f * P);
      break;
    case Death:
      // Both the turn and the drop ease in with E and reach their full 1.48 and -0.68 only at u =
      // 1.
      e.rotate("root", kAxisZ, 1.48f * E);
      e.move_up("root", -0.68f * E);
      break;
    case Fish:
      e.rotate("upperarm_l", kAxisX, -0.68f + 0.08f * S);
      e.rotate("upperarm_r", kAxisX, -0.78f + 0.08f * S);
      break;
    case Cook:
      e.rotate("upperarm_r", kAxisX, -0.72f);
      e.rotate("forearm_r", kAxisZ, 0.48f * S);
      break;
    case Talk:
      e.rotate("head", kAxisY, 0.08f * S);
      e.rotate("upperarm_r", kAxisZ, -0.28f + 0.12f * S);
      break;
    case Hit:
      e.rotate("chest", kAxisX, -0.34f * P);
      e.rotate("head", kAxisY, 0.18f * P);
      break;
    case Sit:
      // Only the hip drop eases in. The thigh and shin angles are constant from the first sample
      // on.
      e.move_up("hips", -0.46f * E);
      for (const char* thigh : {"thigh_l", "thigh_r"}) e.rotate(thigh, kAxisX, -1.45f);
      for (const char* shin : {"shin_l", "shin_r"}) e.rotate(shin, kAxisX, 1.3f);
      break;
  }
  return pose;
}

}  // namespace avatar_rig
