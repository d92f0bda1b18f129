// Sampling clips, walking the node tree into world matrices, and skinning the primitives.
#include "rig_import/rig_import.hpp"

#include <algorithm>
#include <cmath>

#include "util/check.hpp"
#include "util/num.hpp"

namespace rig_import {
namespace {

// Returns the unit vector, or the zero vector when the length is zero, NaN or infinite, so a
// degenerate normal never becomes NaN.
glm::vec3 unit_or_zero(const glm::vec3& v) {
  const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (!(len > 0.0f) || !std::isfinite(len)) return glm::vec3(0.0f);
  return v / len;
}

// Shifts the three vertex indices by `base` and keeps the fourth component (the material id) as it
// is: (0, 1, 2, m) with base 100 becomes (100, 101, 102, m).
void append_triangles(import::Imported& out, const std::vector<glm::uvec4>& tris, std::uint32_t base) {
  for (const auto& t : tris) out.tris.emplace_back(t.x + base, t.y + base, t.z + base, t.w);
}

// Linear blend skinning of one primitive. The blend of up to four joint matrices is summed
// element by element into one matrix, which then moves the position and the normal.
void skin_primitive(const SkinnedPrim& prim, const std::vector<glm::mat4>& joint_matrices, import::Imported& out) {
  const std::size_t n = joint_matrices.size();
  // Taken before this primitive's vertices are appended, so its local triangle indices land on its
  // own vertices in `out`.
  const std::uint32_t base = static_cast<std::uint32_t>(out.positions.size());
  for (std::size_t v = 0; v < prim.positions.size(); ++v) {
    const glm::vec4& w = prim.weights[v];
    const auto& j = prim.joints[v];
    glm::mat4 m(0.0f);
    bool weighted = false;
    for (int i = 0; i < 4; ++i) {
      // The negated test also skips NaN weights.
      if (!(w[i] > 0.0f)) continue;
      weighted = true;
      // `weighted` is already set, so the check below swaps the zero matrix for the identity.
      if (n == 0) break;
      // A joint index past the last matrix uses the last one: with n = 5, index 7 reads matrix 4.
      const glm::mat4& jm = joint_matrices[std::min<std::size_t>(j[i], n - 1)];
      const float wi = w[i];
      // Columns are summed with their weights; a 0.5/0.5 blend of translations x = 2 and x = 4
      // gives x = 3.
      for (int c = 0; c < 4; ++c) m[c] += wi * jm[c];
    }
    // A skin without joint matrices leaves its weighted vertices where they were bound.
    if (weighted && n == 0) m = glm::mat4(1.0f);
    const glm::vec3& p = prim.positions[v];
    out.positions.emplace_back(m[0] * p.x + m[1] * p.y + m[2] * p.z + m[3]);
    // The normal goes through the upper 3×3 of the blended matrix and is renormalised.
    out.normals.push_back(unit_or_zero(glm::mat3(m) * prim.normals[v]));
  }
  // UVs are copied unchanged, one per vertex, so they stay aligned with the positions appended
  // above.
  out.uvs.insert(out.uvs.end(), prim.uvs.begin(), prim.uvs.end());
  append_triangles(out, prim.tris, base);
}

void place_primitive(const RigidPrim& prim, const glm::mat4& world, import::Imported& out) {
  // The inverse transpose keeps normals perpendicular to the surface under non-uniform scale.
  const glm::mat3 normal_matrix = glm::transpose(glm::inverse(glm::mat3(world)));
  const std::uint32_t base = static_cast<std::uint32_t>(out.positions.size());
  for (std::size_t v = 0; v < prim.positions.size(); ++v) {
    out.positions.emplace_back(world * glm::vec4(prim.positions[v], 1.0f));
    out.normals.push_back(unit_or_zero(normal_matrix * prim.normals[v]));
  }
  out.uvs.insert(out.uvs.end(), prim.uvs.begin(), prim.uvs.end());
  append_triangles(out, prim.tris, base);
}

}  // namespace

// Any value other than translation or rotation reads as "scale".
std::string_view path_name(std::uint8_t path) {
  switch (path) {
    case path_translation: return "translation";
    case path_rotation: return "rotation";
    default: return "scale";
  }
}

std::vector<float> sample(const Channel& channel, std::uint32_t n, float seconds) {
  std::vector<float> out(n, 0.0f);
  const auto& times = channel.times;
  const std::size_t keys = times.size();
  // A channel without keys gives n zeros.
  if (keys == 0) return out;
  // Values past a short list read as 0; a loaded or compiled channel is never short.
  auto value = [&](std::size_t key, std::uint32_t c) {
    const std::size_t at = key * n + c;
    return at < channel.values.size() ? channel.values[at] : 0.0f;
  };
  auto key_value = [&](std::size_t key) {
    for (std::uint32_t c = 0; c < n; ++c) out[c] = value(key, c);
    // Returns a copy of the filled buffer.
    return out;
  };
  // "Not after the first key" also catches a NaN time.
  if (keys == 1 || !(seconds > times.front())) return key_value(0);
  if (!(seconds < times.back())) return key_value(keys - 1);
  // `upper_bound` finds the first key strictly after `seconds`: with times {0, 1, 2} and 1.5, k =
  // 2, t0 = 1, t1 = 2 and f = 0.5.
  std::size_t k = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), seconds) - times.begin());
  // Keeps both k - 1 and k inside the key list.
  k = std::clamp<std::size_t>(k, 1, keys - 1);
  const float t0 = times[k - 1], t1 = times[k];
  // The `max` avoids dividing by zero when two keys share a time; the clamp keeps f in [0, 1].
  const float f = std::clamp((seconds - t0) / std::max(t1 - t0, 1e-9f), 0.0f, 1.0f);
  // Four components are read as an x, y, z, w quaternion and blended on the shorter arc.
  if (n == 4) {
    const glm::quat a = util::quat_xyzw(value(k - 1, 0), value(k - 1, 1), value(k - 1, 2), value(k - 1, 3));
    const glm::quat b = util::quat_xyzw(value(k, 0), value(k, 1), value(k, 2), value(k, 3));
    const auto q = util::to_xyzw(util::slerp_shorter(a, b, f));
    std::copy(q.begin(), q.end(), out.begin());
    return out;
  }
  for (std::uint32_t c = 0; c < n; ++c) {
    const float a = value(k - 1, c), b = value(k, c);
    out[c] = a + (b - a) * f;
  }
  return out;
}

glm::mat4 world_of(std::size_t node, const std::vector<NodeTrs>& nodes, const LocalPose& pose, WorldCache& cache) {
  KV_CHECK(node < nodes.size() && pose.size() == nodes.size() && cache.size() == nodes.size(),
           "world_of: node {} of {}, {} poses, cache {}", node, nodes.size(), pose.size(), cache.size());
  if (cache[node]) return *cache[node];
  // The node and its ancestors up to the first cached one (or the root), child first; then
  // filled root-down. A chain never loops (the loader refuses loops), so it ends within the
  // node count.
  std::vector<std::size_t> chain;
  for (std::optional<std::size_t> at = node; at && !cache[*at]; at = nodes[*at].parent) {
    KV_CHECK(chain.size() < nodes.size(), "world_of: the parent chain of node {} loops", node);
    chain.push_back(*at);
  }
  // Root-down order means each parent's entry is filled before its child reads it; the topmost
  // link's parent was already cached or is the root.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const glm::mat4 local = util::matrix_trs(pose[*it]);
    const auto& parent = nodes[*it].parent;
    cache[*it] = parent ? *cache[*parent] * local : local;
  }
  return *cache[node];
}

// One cache shared by every call, so each node's matrix is computed once even though every node is
// asked for.
std::vector<glm::mat4> world_matrices(const std::vector<NodeTrs>& nodes, const LocalPose& pose) {
  WorldCache cache(nodes.size());
  std::vector<glm::mat4> out;
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) out.push_back(world_of(i, nodes, pose, cache));
  return out;
}

LocalPose Rigged::rest_pose() const {
  LocalPose pose;
  pose.reserve(nodes.size());
  for (const auto& n : nodes) pose.push_back(n.rest());
  return pose;
}

import::Imported Rigged::world_mesh_raw(std::size_t clip, float seconds) const {
  // Starting from the rest pose lets any property without a channel keep its rest value.
  LocalPose local = rest_pose();
  if (clip < clips.size())
    for (const auto& ch : clips[clip].channels) {
      const auto v = sample(ch, path_components(ch.path), seconds);
      util::Xform& x = local[ch.node];
      if (ch.path == path_translation) x.translation = {v[0], v[1], v[2]};
      else if (ch.path == path_rotation) x.rotation = util::quat_xyzw(v[0], v[1], v[2], v[3]);
      else x.scale = {v[0], v[1], v[2]};
    }
  const std::vector<glm::mat4> world = world_matrices(nodes, local);

  import::Imported out;
  out.materials = materials;
  // Totals over both primitive lists, so the reserves below cover the whole output.
  std::size_t vertex_count = 0, tri_count = 0;
  for (const auto& p : skinned) vertex_count += p.positions.size(), tri_count += p.tris.size();
  for (const auto& p : rigid) vertex_count += p.positions.size(), tri_count += p.tris.size();
  out.positions.reserve(vertex_count);
  out.normals.reserve(vertex_count);
  out.uvs.reserve(vertex_count);
  out.tris.reserve(tri_count);

  std::vector<glm::mat4> joint_matrices;
  for (const auto& prim : skinned) {
    const Skin& skin = skins[prim.skin];
    // Joints beyond the inverse bind list, or inverse binds beyond the joints, are ignored.
    const std::size_t n = std::min(skin.joints.size(), skin.inverse_binds.size());
    joint_matrices.resize(n);
    // World of the joint times its inverse bind takes a bind-space vertex to posed model space.
    for (std::size_t k = 0; k < n; ++k) joint_matrices[k] = world[skin.joints[k]] * skin.inverse_binds[k];
    skin_primitive(prim, joint_matrices, out);
  }
  // Rigid primitives follow all skinned ones in the output's vertex order.
  for (const auto& prim : rigid) place_primitive(prim, world[prim.node], out);
  return out;
}

gem::GemMesh Rigged::pose(std::size_t clip, float t) const {
  // A clip index that names no clip gets a duration of 1, and `world_mesh_raw` then gives the rest
  // pose.
  const float duration = clip < clips.size() ? clips[clip].duration : 1.0f;
  // Wraps into [0, 1): t = 2.25 gives 0.25, and t = -0.25 gives -0.25 + 1 = 0.75.
  float u = std::fmod(t, 1.0f);
  if (u < 0.0f) u += 1.0f;
  // A tiny negative time rounds up to 1 after the shift, and a NaN or infinite time has no
  // place in the loop: both start the clip.
  if (!(u < 1.0f)) u = 0.0f;
  import::Imported raw = world_mesh_raw(clip, u * duration);
  // The rest-pose fit is applied to the posed positions; normals need no change under a uniform
  // scale.
  for (auto& p : raw.positions) p = (p - centre) * scale;
  return std::move(raw).into_gem_mesh();
}

std::optional<std::size_t> Rigged::clip_index(std::string_view text) const {
  // Text that parses as a number is only ever an index, so a clip named "2" is reached by name
  // only if it is clip 2.
  if (auto index = util::parse_u64(text)) {
    if (*index < clips.size()) return static_cast<std::size_t>(*index);
    return std::nullopt;
  }
  for (std::size_t i = 0; i < clips.size(); ++i)
    if (clips[i].name == text) return i;
  return std::nullopt;
}

}  // namespace rig_import
