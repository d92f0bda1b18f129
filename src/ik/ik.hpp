#pragma once
// Inverse kinematics on a rig's node tree: cyclic coordinate descent that turns a chain of
// joints so its effector reaches a target, rotation limits applied inside every step, a twist
// toward a pole and a blend by influence. The solver changes only the rotations of the chain's
// joints in the working pose it is given; positions are armature (model) space, rotations
// node-local. Degenerate input (a zero or non-finite scale, a singular matrix) skips the step it
// would poison rather than writing NaN.
#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "rig_import/rig_import.hpp"

namespace ik {

// Euler XYZ angle ranges in radians, relative to the node's rest rotation; an axis without a
// limit spans the whole line.
struct Limit {
  glm::vec3 min{-std::numeric_limits<float>::infinity()};
  glm::vec3 max{std::numeric_limits<float>::infinity()};
};
// Node index to its limits.
using LimitTable = std::map<std::size_t, Limit>;

// The rest translation, rotation and scale of every node.
[[nodiscard]] rig_import::LocalPose rest_pose(const std::vector<rig_import::NodeTrs>& nodes);

// One chain to solve: joints from root to tip (each the parent of the next), the effector point
// in the tip's local frame, and the weight of the solution against the rotations before it.
struct Chain {
  std::span<const std::size_t> joints;
  glm::vec3 effector_offset{0.0f};
  float influence = 1.0f;
};

// The rotation of a matrix's upper 3x3: columns divided by their lengths, the x one signed by
// the determinant, by the four-case rule. Not finite when a column has no length.
[[nodiscard]] glm::quat rotation_part(const glm::mat4& m);

// The rotation taking unit vector a onto unit vector b by the shortest arc: the identity when
// they (nearly) agree, a half turn about an axis perpendicular to a when they (nearly) oppose.
[[nodiscard]] glm::quat shortest_arc(const glm::vec3& a, const glm::vec3& b);

// `r` with its rest-relative Euler angles clamped into the limit: r = rest · Rx·Ry·Rz.
// A reversed pair (min above max) pins the angle at max.
[[nodiscard]] glm::quat apply_limit(const glm::quat& r, const glm::quat& rest, const Limit& limit);

// Solves one chain in `pose` at one instant: at most 128 CCD sweeps (limits inside each step),
// then the pole twist when there is a pole, then the influence blend against the rotations the
// chain had on entry.
void solve(const std::vector<rig_import::NodeTrs>& nodes, rig_import::LocalPose& pose, const Chain& chain,
           const glm::vec3& target, const std::optional<glm::vec3>& pole, const LimitTable& limits,
           const rig_import::LocalPose& rest);

}  // namespace ik
