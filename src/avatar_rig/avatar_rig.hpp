#pragma once
// The built-in avatar's skeleton, its ten socket slots and its fourteen procedural clips. The
// skeleton is generated from constants (no file is read); the avatar recipe skins its mesh with
// it and the avatar GLB writer exports it joint by joint, so the joint order and names are fixed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/mat4x4.hpp>

#include "util/xform.hpp"

namespace avatar_rig {

// One joint's transform relative to its parent, for rest transforms and sampled poses alike.
using LocalTransform = util::Xform;

struct Joint {
  std::optional<std::size_t> parent;  // none only for the root
  LocalTransform rest;
  std::string name;
};

// Joints in creation order; every parent precedes its children, so one forward pass meets every
// parent first. Names map to indices (a repeated name keeps the later index).
struct Skeleton {
  std::vector<Joint> joints;
  std::map<std::string, std::size_t, std::less<>> name_map;

  // Appends a joint and returns its index (the joint count before the call). The parent must
  // already exist.
  std::size_t push(std::string_view name, std::optional<std::size_t> parent, const LocalTransform& rest);
  // The index of a joint by exact name; an unknown name is a programming error.
  [[nodiscard]] std::size_t id(std::string_view name) const;
  [[nodiscard]] std::optional<std::size_t> find(std::string_view name) const;
  // One world matrix (column-major) per joint in joint order, from one local transform per joint.
  [[nodiscard]] std::vector<glm::mat4> world_matrices(std::span<const LocalTransform> poses) const;
  // Every joint's rest transform, in joint order (the bind pose).
  [[nodiscard]] std::vector<LocalTransform> rest_pose() const;
};

// The built-in skeleton: 22 trunk and limb joints, then hair strands chosen by hair_style % 3
// (10 strands of 3, 8 of 2 or 6 of 2 joints), 52, 38 or 34 joints in all.
[[nodiscard]] Skeleton orvelle_skeleton(std::uint32_t hair_style);

// An attachment socket bound to one bone. Several slots may share a bone.
struct Slot {
  enum Id : std::uint8_t { Head, Shoulders, Chest, Hands, Waist, Legs, Feet, Back, MainHand, OffHand };
  static constexpr std::size_t kCount = 10;

  Id id;

  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] std::string_view bone() const;
  // The joint index of the bone in `skeleton`.
  [[nodiscard]] std::size_t joint(const Skeleton& skeleton) const { return skeleton.id(bone()); }
  // All slots in their fixed order.
  [[nodiscard]] static const std::array<Slot, kCount>& all();

  friend bool operator==(Slot, Slot) = default;
};

// The names of the slots bound to the joint at `joint_index`, in slot order.
[[nodiscard]] std::vector<std::string_view> slot_names_of_joint(const Skeleton& skeleton, std::size_t joint_index);

// A procedural clip: a closed-form function of the normalised time that bends a few joints on top
// of the rest pose.
struct Clip {
  enum Id : std::uint8_t {
    Idle, Walk, Run, Jump, Hello, Cast, Attack1H, Attack2H, Death, Fish, Cook, Talk, Hit, Sit,
  };
  static constexpr std::size_t kCount = 14;

  Id id;

  [[nodiscard]] std::string_view name() const;  // the glTF animation name
  [[nodiscard]] float duration_s() const;
  [[nodiscard]] bool loops() const;
  // The pose at normalised time t (0 start, 1 end, whatever the duration; clamped to [0, 1], NaN
  // counts as 0): one local transform per joint of `skeleton`, in joint order.
  [[nodiscard]] std::vector<LocalTransform> sample(float t, const Skeleton& skeleton) const;
  // All clips in their fixed order.
  [[nodiscard]] static const std::array<Clip, kCount>& all();

  friend bool operator==(Clip, Clip) = default;
};

}  // namespace avatar_rig
