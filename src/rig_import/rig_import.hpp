#pragma once
// Rigged GLB models: nodes with rest transforms and parents, skins, animation clips, and mesh
// primitives that a skin deforms or a node carries. A rig is loaded once, then read-only: posing
// samples its clips, walks the node tree into world matrices and skins the primitives into a
// fresh model; the report lists what it holds.
//
// What `load` guarantees, so that posing, reporting and exporting check nothing: every parent,
// child, joint, channel target and skin reference names an existing node or skin; parent chains
// never loop; every triangle index is below its primitive's vertex count; every channel holds
// finite, non-decreasing key times and at least times × components finite values; transforms,
// inverse binds and positions are finite; joint and weight lists hold one entry per vertex.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "gem/gem.hpp"
#include "import/import.hpp"
#include "util/xform.hpp"

namespace rig_import {

// The rest state of one node; `rotation` is unit length, stored x, y, z, w.
struct NodeTrs {
  std::string name;  // the file's "name", or "node{index}"
  std::optional<std::size_t> parent;
  glm::vec3 translation{0.0f};
  glm::quat rotation = util::quat_identity();
  glm::vec3 scale{1.0f};

  [[nodiscard]] util::Xform rest() const { return {translation, rotation, scale}; }
};

struct Skin {
  std::vector<std::size_t> joints;          // node indices
  std::vector<glm::mat4> inverse_binds;     // normally one per joint
};

// Channel paths, as stored in `Channel::path`.
inline constexpr std::uint8_t path_translation = 0, path_rotation = 1, path_scale = 2;
// "translation", "rotation" or "scale".
[[nodiscard]] std::string_view path_name(std::uint8_t path);
// Components per key: 4 for rotation, else 3.
[[nodiscard]] inline std::uint32_t path_components(std::uint8_t path) { return path == path_rotation ? 4 : 3; }

// The keys of one property of one node, always sampled linearly (rotations by slerp).
struct Channel {
  std::size_t node = 0;
  std::uint8_t path = path_translation;
  std::vector<float> times;   // seconds, non-decreasing
  std::vector<float> values;  // path_components(path) per key
};

struct Clip {
  std::string name;  // the file's "name", or "clip{index}"
  std::vector<Channel> channels;
  float duration = 0.001f;  // seconds, never below 0.001
};

// A primitive deformed by a skin; positions are in bind space.
struct SkinnedPrim {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  std::vector<glm::uvec4> tris;  // indices into this primitive's vertices, then a material id
  std::vector<std::array<std::uint16_t, 4>> joints;  // indices into the skin's joint list
  std::vector<glm::vec4> weights;                    // normalised to sum 1 where they had a sum
  std::size_t skin = 0;
};

// A primitive carried by one node, in the mesh's own space.
struct RigidPrim {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec2> uvs;
  std::vector<glm::uvec4> tris;
  std::size_t node = 0;
};

// One local transform per node, in node order.
using LocalPose = std::vector<util::Xform>;

struct Rigged {
  std::vector<NodeTrs> nodes;
  std::vector<Skin> skins;
  std::vector<Clip> clips;
  std::vector<gem::PbrMat> materials;  // material id m is entry m - 64
  std::vector<SkinnedPrim> skinned;
  std::vector<RigidPrim> rigid;
  glm::vec3 centre{0.0f};  // of the rest pose's bounding box
  float scale = 1.0f;      // fit size / the rest pose's largest extent

  // The rig posed in model space (not centred or scaled) at `seconds` of clip `clip`; an index
  // that names no clip gives the rest pose.
  [[nodiscard]] import::Imported world_mesh_raw(std::size_t clip, float seconds) const;
  // The rig posed at normalised time t (wrapped into [0, 1), times the clip's duration), centred
  // and scaled as fitted, as a tracer mesh with its BVH.
  [[nodiscard]] gem::GemMesh pose(std::size_t clip, float t) const;
  // A clip by text: an unsigned decimal ("+" allowed) is an index, valid only below the clip
  // count; any other text is a name, matched byte for byte (the first match wins).
  [[nodiscard]] std::optional<std::size_t> clip_index(std::string_view text) const;
  // The rest pose of every node.
  [[nodiscard]] LocalPose rest_pose() const;
};

// Limits on what a rig may hold, beyond the static import's vertex, triangle and placed-primitive
// limits: key values over all clips, and inverse bind matrices over all skins.
inline constexpr std::size_t max_key_values = std::size_t(1) << 26;
inline constexpr std::size_t max_inverse_binds = std::size_t(1) << 22;

// Reads a rigged GLB (a regular file: anything else is refused at once with "{path}: not a
// regular file") and fits its rest pose into `fit_size`. Errors: "{path}: {reason}", the
// container and accessor texts of the import, "sampler: no input", "sampler: no output",
// "{path}: no skins and no animations, use --hero for static GLBs", and one "rig: ..." line per
// refused reference or value. Logs a summary line, and one warning per load that meets a
// CUBICSPLINE sampler.
[[nodiscard]] std::expected<Rigged, std::string> load(const std::filesystem::path& path, float fit_size);

// The channel's value at `seconds` with `n` components: the first key's value at or before the
// first key (and for a NaN time), the last key's at or after the last, else a linear blend of
// the segment around it (slerp on the shorter arc for n = 4). No keys give n zeros.
[[nodiscard]] std::vector<float> sample(const Channel& channel, std::uint32_t n, float seconds);

// One world matrix per node: the parent's world matrix times the local T × R × S.
[[nodiscard]] std::vector<glm::mat4> world_matrices(const std::vector<NodeTrs>& nodes, const LocalPose& pose);

// Cached world matrices of a walk; an empty entry is not computed yet.
using WorldCache = std::vector<std::optional<glm::mat4>>;

// The world matrix of `node`, leaving it and every ancestor's in `cache` (sized to the nodes).
// Parents may come after their children in node order; chains of any depth use no recursion.
glm::mat4 world_of(std::size_t node, const std::vector<NodeTrs>& nodes, const LocalPose& pose, WorldCache& cache);

// The text report, piece by piece: the node tree with rest transforms, the skins and the clips.
// A node's line is indented by two spaces per level, so a deep chain makes a report that grows
// with the square of its depth: it is handed out in pieces, never held whole.
void write_info(const Rigged& rig, const std::function<void(std::string_view)>& emit);
// The whole text report, for small rigs.
[[nodiscard]] std::string info_text(const Rigged& rig);
// Writes the text report to standard output.
void print_info(const Rigged& rig);
// The report as a JSON object with "nodes", "skins" and "clips".
[[nodiscard]] nlohmann::json rig_info_json(const Rigged& rig);

}  // namespace rig_import
