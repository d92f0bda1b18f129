// Cyclic coordinate descent with limits, pole twist and influence.
#include "ik/ik.hpp"

#include <algorithm>
#include <cmath>

#include "util/xform.hpp"

namespace ik {
namespace {

bool finite(const glm::quat& q) { return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w); }
float length_squared(const glm::vec3& v) { return v.x * v.x + v.y * v.y + v.z * v.z; }
glm::vec3 origin(const glm::mat4& m) { return glm::vec3(m[3]); }
glm::quat conj(const glm::quat& q) { return util::quat_xyzw(-q.x, -q.y, -q.z, q.w); }

// World matrices of the chain's joints and their ancestors only: every matrix a step reads is an
// ancestor of the tip (or the tip). Recomputing them after each step costs the chain's depth, not
// the node count, and gives the same matrices as a full walk.
class ChainWorld {
 public:
  ChainWorld(const std::vector<rig_import::NodeTrs>& nodes, const rig_import::LocalPose& pose, std::size_t tip)
      : nodes_(nodes), pose_(pose), tip_(tip), cache_(nodes.size()) {}

  void recompute() {
    for (std::optional<std::size_t> at = tip_; at && cache_[*at]; at = nodes_[*at].parent) cache_[*at].reset();
    rig_import::world_of(tip_, nodes_, pose_, cache_);
  }
  [[nodiscard]] const glm::mat4& operator[](std::size_t node) const { return *cache_[node]; }
  // The rotation part of a joint's parent, or the identity for a root.
  [[nodiscard]] glm::quat parent_rotation(std::size_t node) const {
    const auto& p = nodes_[node].parent;
    return p ? rotation_part(*cache_[*p]) : util::quat_identity();
  }

 private:
  const std::vector<rig_import::NodeTrs>& nodes_;
  const rig_import::LocalPose& pose_;
  std::size_t tip_;
  rig_import::WorldCache cache_;
};

// One pass from tip to root; true when some joint turned.
bool sweep(rig_import::LocalPose& pose, const Chain& chain, const glm::vec3& target,
           const LimitTable& limits, const rig_import::LocalPose& rest, ChainWorld& world) {
  bool changed = false;
  const std::size_t tip = chain.joints.back();
  for (auto it = chain.joints.rbegin(); it != chain.joints.rend(); ++it) {
    const std::size_t j = *it;
    world.recompute();
    const glm::vec3 p = origin(world[j]);
    const glm::vec3 e(world[tip] * glm::vec4(chain.effector_offset, 1.0f));
    const glm::vec3 a = e - p, b = target - p;
    if (length_squared(a) < 1e-12f || length_squared(b) < 1e-12f) continue;
    const glm::quat delta = shortest_arc(a / std::sqrt(length_squared(a)), b / std::sqrt(length_squared(b)));
    if (1.0f - std::abs(delta.w) < 1e-6f) continue;
    const glm::quat rj = rotation_part(world[j]);
    const glm::quat rp = world.parent_rotation(j);
    const glm::quat turned = conj(rp) * delta * rj;
    if (!finite(turned)) continue;  // a joint or parent without scale has no rotation to turn
    glm::quat q = util::quat_normalize(turned);
    if (auto limit = limits.find(j); limit != limits.end()) q = apply_limit(q, rest[j].rotation, limit->second);
    if (!finite(q)) continue;
    pose[j].rotation = util::quat_normalize(q);
    changed = true;
  }
  return changed;
}

void twist_toward_pole(rig_import::LocalPose& pose, const Chain& chain,
                       const glm::vec3& pole, ChainWorld& world) {
  const std::size_t root = chain.joints.front(), tip = chain.joints.back();
  world.recompute();
  const glm::vec3 r = origin(world[root]);
  const glm::vec3 e(world[tip] * glm::vec4(chain.effector_offset, 1.0f));
  const glm::vec3 reach = e - r;
  const float inv = 1.0f / std::sqrt(length_squared(reach));
  const glm::vec3 n = (inv > 0.0f && std::isfinite(inv)) ? reach * inv : glm::vec3(0.0f);
  if (length_squared(n) < 1e-12f) return;
  const glm::vec3 m = origin(world[tip]) - r;
  const glm::vec3 m_perp = m - glm::dot(m, n) * n;
  if (length_squared(m_perp) < 1e-12f) return;
  const glm::vec3 p = pole - r;
  const glm::vec3 p_perp = p - glm::dot(p, n) * n;
  if (length_squared(p_perp) < 1e-12f) return;
  const float angle = std::atan2(glm::dot(n, glm::cross(m_perp, p_perp)), glm::dot(m_perp, p_perp));
  if (std::abs(angle) < 1e-6f) return;
  const float s = std::sin(angle / 2.0f);
  const glm::quat twist = util::quat_xyzw(n.x * s, n.y * s, n.z * s, std::cos(angle / 2.0f));
  const glm::quat turned = conj(world.parent_rotation(root)) * twist * rotation_part(world[root]);
  if (!finite(turned)) return;  // a root or parent without scale has no rotation to turn
  pose[root].rotation = util::quat_normalize(turned);
}

}  // namespace

rig_import::LocalPose rest_pose(const std::vector<rig_import::NodeTrs>& nodes) {
  rig_import::LocalPose pose;
  pose.reserve(nodes.size());
  for (const auto& n : nodes) pose.push_back(n.rest());
  return pose;
}

glm::quat rotation_part(const glm::mat4& m) {
  const float det = glm::determinant(glm::mat3(m));
  const float sx = std::sqrt(length_squared(glm::vec3(m[0]))) * (det < 0.0f ? -1.0f : 1.0f);
  const float sy = std::sqrt(length_squared(glm::vec3(m[1])));
  const float sz = std::sqrt(length_squared(glm::vec3(m[2])));
  return util::quat_from_rotation_columns(glm::vec3(m[0]) / sx, glm::vec3(m[1]) / sy, glm::vec3(m[2]) / sz);
}

glm::quat shortest_arc(const glm::vec3& a, const glm::vec3& b) {
  const float d = glm::dot(a, b);
  if (d > 0.99999976f) return util::quat_identity();
  if (d < -0.99999976f) {
    // Any axis perpendicular to a: cross with the coordinate axis least aligned with it.
    glm::vec3 axis = glm::cross(a, std::abs(a.x) < 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0));
    axis /= std::sqrt(length_squared(axis));
    return util::quat_xyzw(axis.x, axis.y, axis.z, 0.0f);
  }
  const glm::vec3 c = glm::cross(a, b);
  return util::quat_normalize(util::quat_xyzw(c.x, c.y, c.z, 1.0f + d));
}

glm::quat apply_limit(const glm::quat& r, const glm::quat& rest, const Limit& limit) {
  glm::vec3 angles = util::euler_xyz_from_quat(conj(rest) * r);
  // Written out rather than std::clamp, which is undefined for min above max: a reversed pair
  // pins the angle at max.
  for (int a = 0; a < 3; ++a) angles[a] = std::min(std::max(angles[a], limit.min[a]), limit.max[a]);
  return rest * util::quat_from_euler_xyz(angles);
}

void solve(const std::vector<rig_import::NodeTrs>& nodes, rig_import::LocalPose& pose, const Chain& chain, const glm::vec3& target,
           const std::optional<glm::vec3>& pole, const LimitTable& limits, const rig_import::LocalPose& rest) {
  if (chain.joints.empty()) return;
  std::vector<glm::quat> start;
  start.reserve(chain.joints.size());
  for (std::size_t j : chain.joints) start.push_back(pose[j].rotation);

  ChainWorld world(nodes, pose, chain.joints.back());
  const std::size_t tip = chain.joints.back();
  for (int s = 0; s < 128; ++s) {
    world.recompute();
    const glm::vec3 e(world[tip] * glm::vec4(chain.effector_offset, 1.0f));
    if (std::sqrt(length_squared(e - target)) < 0.001f) break;
    if (!sweep(pose, chain, target, limits, rest, world)) break;
  }
  if (pole) twist_toward_pole(pose, chain, *pole, world);
  if (chain.influence < 1.0f)
    for (std::size_t i = 0; i < chain.joints.size(); ++i) {
      auto& rot = pose[chain.joints[i]].rotation;
      rot = util::quat_normalize(util::slerp_shorter(start[i], rot, chain.influence));
    }
}

}  // namespace ik
