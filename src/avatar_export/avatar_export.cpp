/*
 * Turns an avatar record into a binary glTF file. check validates the record, encode fills one
 * shared glb_write::Buffer and builds the JSON document around it, write_avatar saves the bytes
 * and logs, and write feeds it from avatar::export_data. The buffer hands out accessor indices in
 * call order, so encode's sequence fixes them: vertex attributes are accessors 0 to 4, then index
 * lists, inverse binds and animation keys. Node 0 is the skinned mesh and joint j is node j + 1,
 * an offset that the nodes, channels and skin all share. Every clip becomes one animation with a
 * translation and a rotation channel per joint.
 */
#include "avatar_export/avatar_export.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "avatar/avatar.hpp"
#include "glb_write/glb_write.hpp"
#include "logging/logging.hpp"
#include "util/xform.hpp"

namespace avatar_export {
namespace {

// Indexed by material index, in the same order as the avatar's material list.
constexpr std::array<std::string_view, material_count> names = {"Skin",  "Hair",      "Eye_White", "Eyes",     "Pupil",
                                                                 "Face_Dark", "Cloth", "Cloth_Dark", "Hair_Dark"};

template <class T>
std::span<const float> floats(std::span<const T> items) {
  // Views an array of float-only structs as a flat float span, e.g. three floats per vec3.
  return {reinterpret_cast<const float*>(items.data()), items.size() * (sizeof(T) / sizeof(float))};
}

nlohmann::json vec(std::initializer_list<float> values) {
  nlohmann::json out = nlohmann::json::array();
  // Each float is written to JSON as a double.
  for (float v : values) out.push_back(double(v));
  return out;
}

// Accessors 0 to 4: the five vertex attributes.
void vertex_attributes(glb_write::Buffer& buffer, const Avatar& a) {
  const auto positions = floats(a.positions);
  const auto box = glb_write::bounds(positions, 3);
  // Only positions get min/max bounds, which glTF requires for POSITION.
  buffer.f32_accessor(positions, 3, "VEC3", glb_write::target_vertices, box.min, box.max);
  buffer.f32_accessor(floats(a.normals), 3, "VEC3", glb_write::target_vertices);
  buffer.f32_accessor(floats(a.uvs), 2, "VEC2", glb_write::target_vertices);
  std::vector<std::byte> joints;
  joints.reserve(a.joints.size() * 8);
  for (const auto& j : a.joints)
    for (std::uint16_t index : j) {
      // Each joint index goes in as two little-endian bytes, so a vertex row of four indices takes
      // 8 bytes.
      joints.push_back(std::byte(index & 0xffu));
      joints.push_back(std::byte(index >> 8));
    }
  const std::size_t view = buffer.view(joints, glb_write::target_vertices);
  // This becomes accessor 3, the unsigned 16-bit JOINTS_0 list.
  buffer.accessor(view, glb_write::component_u16, a.joints.size(), "VEC4");
  // A vertex that no triangle uses may carry no weight at all; glTF wants every row to sum to 1.
  std::vector<float> weights;
  weights.reserve(a.weights.size() * 4);
  for (const glm::vec4& w : a.weights) {
    // Only an all-zero row is replaced; other rows are copied unchanged.
    if (w.x + w.y + w.z + w.w == 0.0f)
      weights.insert(weights.end(), {1.0f, 0.0f, 0.0f, 0.0f});
    else
      weights.insert(weights.end(), {w.x, w.y, w.z, w.w});
  }
  buffer.f32_accessor(weights, 4, "VEC4", glb_write::target_vertices);
}

// The index accessors of the used materials, in material order; gives the primitives.
nlohmann::json index_lists(glb_write::Buffer& buffer, const Avatar& a) {
  std::array<std::vector<std::uint32_t>, material_count> lists;
  // Triangles are split by material lane; check has already bounded the lane to [base, base + 9).
  for (const glm::uvec4& t : a.tris) lists[t.w - gem::PBR_MAT_BASE].insert(lists[t.w - gem::PBR_MAT_BASE].end(), {t.x, t.y, t.z});
  nlohmann::json primitives = nlohmann::json::array();
  for (std::size_t m = 0; m < material_count; ++m) {
    // An unused material gets no primitive, but the material field keeps its index in the full
    // list.
    if (lists[m].empty()) continue;
    const std::size_t accessor = buffer.u32_accessor(lists[m], "SCALAR", glb_write::target_indices);
    // The attribute indices are the fixed accessors 0 to 4, so vertex_attributes must run first on
    // the buffer. Mode 4 means triangle lists.
    primitives.push_back({{"attributes", {{"JOINTS_0", 3}, {"NORMAL", 1}, {"POSITION", 0}, {"TEXCOORD_0", 2}, {"WEIGHTS_0", 4}}},
                          {"indices", accessor},
                          {"material", m},
                          {"mode", 4}});
  }
  return primitives;
}

std::size_t inverse_binds(glb_write::Buffer& buffer, const avatar_rig::Skeleton& skeleton) {
  // One inverse bind matrix per joint, taken from the rest-pose world matrices.
  const auto world = skeleton.world_matrices(skeleton.rest_pose());
  std::vector<float> values;
  values.reserve(world.size() * 16);
  for (const glm::mat4& m : world) {
    glm::mat4 inverse = glm::inverse(m);
    // The inverse of an affine matrix is affine; rounding leaves 0.99999994 and tiny non-zeros
    // in the bottom row, which glTF readers reject.
    inverse[0][3] = inverse[1][3] = inverse[2][3] = 0.0f;
    inverse[3][3] = 1.0f;
    // glm indexes [column][row], so this writes column-major, as glTF stores matrices.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) values.push_back(inverse[c][r]);
  }
  return buffer.f32_accessor(values, 16, "MAT4");
}

nlohmann::json joint_nodes(const avatar_rig::Skeleton& skeleton) {
  nlohmann::json nodes = nlohmann::json::array();
  // Node 0 is the skinned mesh, so joint j becomes node j + 1.
  nodes.push_back({{"extras", {{"orvelleRole", "avatar"}}}, {"mesh", 0}, {"name", "OV_Avatar"}, {"skin", 0}});
  for (std::size_t j = 0; j < skeleton.joints.size(); ++j) {
    const auto& joint = skeleton.joints[j];
    const auto& rest = joint.rest;
    nlohmann::json node = {
        {"name", joint.name},
        {"translation", vec({rest.translation.x, rest.translation.y, rest.translation.z})},
        {"rotation", vec({rest.rotation.x, rest.rotation.y, rest.rotation.z, rest.rotation.w})},
        {"scale", vec({rest.scale.x, rest.scale.y, rest.scale.z})},
    };
    nlohmann::json sockets = nlohmann::json::array();
    for (const auto& slot : avatar_rig::Slot::all())
      if (slot.bone() == joint.name) sockets.push_back(slot.name());
    node["extras"] = sockets.empty() ? nlohmann::json::object() : nlohmann::json{{"orvelleSockets", sockets}};
    nlohmann::json children = nlohmann::json::array();
    // Children are found by scanning all parents; 1 is added for the node offset.
    for (std::size_t i = 0; i < skeleton.joints.size(); ++i)
      if (skeleton.joints[i].parent == j) children.push_back(i + 1);
    if (!children.empty()) node["children"] = children;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

nlohmann::json animation(glb_write::Buffer& buffer, const avatar_rig::Clip& clip, const avatar_rig::Skeleton& skeleton) {
  // Looping clips get 25 keys, the others 19. Example: with 25 keys, key 6 sits at s = 0.25.
  const std::size_t n = clip.loops() ? 25 : 19;
  const float duration = clip.duration_s();
  std::vector<float> times(n);
  std::vector<std::vector<avatar_rig::LocalTransform>> poses(n);
  for (std::size_t k = 0; k < n; ++k) {
    const float s = float(k) / float(n - 1);
    times[k] = s * duration;
    // sample receives the normalised s; only the key times are scaled to seconds.
    poses[k] = clip.sample(s, skeleton);
  }
  // One input accessor serves all samplers. Its min 0 and max duration are given, as glTF requires
  // for animation input.
  const std::size_t input = buffer.f32_accessor(times, 1, "SCALAR", std::nullopt, nlohmann::json::array({0.0}),
                                                nlohmann::json::array({double(duration)}));
  nlohmann::json samplers = nlohmann::json::array(), channels = nlohmann::json::array();
  for (std::size_t j = 0; j < skeleton.joints.size(); ++j) {
    std::vector<float> translations, rotations;
    for (const auto& pose : poses) {
      const auto& x = pose[j];
      translations.insert(translations.end(), {x.translation.x, x.translation.y, x.translation.z});
      rotations.insert(rotations.end(), {x.rotation.x, x.rotation.y, x.rotation.z, x.rotation.w});
    }
    const std::size_t t_out = buffer.f32_accessor(translations, 3, "VEC3");
    const std::size_t r_out = buffer.f32_accessor(rotations, 4, "VEC4");
    samplers.push_back({{"input", input}, {"interpolation", "LINEAR"}, {"output", t_out}});
    samplers.push_back({{"input", input}, {"interpolation", "LINEAR"}, {"output", r_out}});
    // Sampler 2j drives translation and 2j + 1 rotation of node j + 1; scale is not animated.
    channels.push_back({{"sampler", 2 * j}, {"target", {{"node", j + 1}, {"path", "translation"}}}});
    channels.push_back({{"sampler", 2 * j + 1}, {"target", {{"node", j + 1}, {"path", "rotation"}}}});
  }
  return {{"channels", std::move(channels)},
          {"extras", {{"loop", clip.loops()}}},
          {"name", clip.name()},
          {"samplers", std::move(samplers)}};
}

// glTF factors live in 0..1, while the scene's colour knobs may go past either end (the tracer
// takes them as they are): the file gets them limited to that range.
float factor(float v) { return v > 0.0f ? std::min(v, 1.0f) : 0.0f; }

nlohmann::json material_json(std::size_t m, const gem::PbrMat& mat) {
  const glm::vec4& c = mat.albedo_metal;
  return {{"name", names[m]},
          {"pbrMetallicRoughness",
           {{"baseColorFactor", vec({factor(c.x), factor(c.y), factor(c.z), 1.0f})},
            {"metallicFactor", double(factor(c.w))},
            {"roughnessFactor", double(factor(mat.emis_rough.w))}}}};
}

}  // namespace

std::span<const std::string_view, material_count> material_names() { return names; }

// Returns the first problem found, in this order: skeleton, parent order, material count, list
// lengths, triangles, joint indices. Weights are not checked.
std::expected<void, std::string> check(const Avatar& a) {
  if (!a.skeleton || a.skeleton->joints.empty()) return std::unexpected("avatar data: no skeleton");
  const std::size_t joint_count = a.skeleton->joints.size();
  if (joint_count > 0xffff) return std::unexpected(fmt::format("avatar data: {} joints do not fit 16-bit indices", joint_count));
  for (std::size_t j = 0; j < joint_count; ++j) {
    const auto& parent = a.skeleton->joints[j].parent;
    // The root must have no parent, and every later joint's parent must come before it.
    if (j == 0 ? parent.has_value() : (!parent || *parent >= j))
      return std::unexpected(fmt::format("avatar data: joint {} does not follow its parent", j));
  }
  if (a.materials.size() != material_count)
    return std::unexpected(fmt::format("avatar data: {} materials, expected {}", a.materials.size(), material_count));
  const std::size_t n = a.positions.size();
  if (a.normals.size() != n || a.uvs.size() != n || a.joints.size() != n || a.weights.size() != n)
    return std::unexpected(fmt::format("avatar data: per-vertex lists differ in length ({} positions, {} normals, {} uvs, "
                                       "{} joint rows, {} weight rows)",
                                       n, a.normals.size(), a.uvs.size(), a.joints.size(), a.weights.size()));
  // Beyond 2³² − 1 vertices, the 32-bit index lists could not name them all.
  if (n > 0xffffffffu) return std::unexpected("avatar data: too many vertices for 32-bit indices");
  for (std::size_t t = 0; t < a.tris.size(); ++t) {
    const glm::uvec4 tri = a.tris[t];
    if (tri.x >= n || tri.y >= n || tri.z >= n)
      return std::unexpected(fmt::format("avatar data: triangle {} names a vertex beyond {}", t, n));
    if (tri.w < gem::PBR_MAT_BASE || tri.w >= gem::PBR_MAT_BASE + material_count)
      return std::unexpected(fmt::format("avatar data: triangle {} has material lane {}", t, tri.w));
  }
  // Each of the four joint indices in a row must name a real joint.
  for (std::size_t v = 0; v < n; ++v)
    for (std::uint16_t j : a.joints[v])
      if (j >= joint_count) return std::unexpected(fmt::format("avatar data: vertex {} names joint {} of {}", v, j, joint_count));
  return {};
}

std::expected<std::vector<std::byte>, std::string> encode(const Avatar& a) {
  // check runs first, so the builders below can index materials, vertices and joints without
  // bounds tests.
  if (auto ok = check(a); !ok) return std::unexpected(ok.error());
  const avatar_rig::Skeleton& skeleton = *a.skeleton;
  glb_write::Buffer buffer;
  vertex_attributes(buffer, a);
  nlohmann::json primitives = index_lists(buffer, a);
  const std::size_t ibm = inverse_binds(buffer, skeleton);
  nlohmann::json nodes = joint_nodes(skeleton);
  nlohmann::json animations = nlohmann::json::array();
  for (const auto& clip : avatar_rig::Clip::all()) animations.push_back(animation(buffer, clip, skeleton));
  nlohmann::json materials = nlohmann::json::array();
  for (std::size_t m = 0; m < material_count; ++m) materials.push_back(material_json(m, a.materials[m]));
  // Padding comes before byteLength is read, so the recorded length includes it.
  buffer.pad();

  std::vector<std::size_t> joint_list;
  // The skin lists node numbers, so joint j appears as j + 1; node 1, the root joint, is the
  // skeleton.
  for (std::size_t j = 0; j < skeleton.joints.size(); ++j) joint_list.push_back(j + 1);
  nlohmann::json doc = {
      {"accessors", std::move(buffer.accessors)},
      {"animations", std::move(animations)},
      {"asset",
       {{"extras", {{"orvelleAvatarVersion", 1}}}, {"generator", "Korvane Orvelle avatar pipeline"}, {"version", "2.0"}}},
      {"bufferViews", std::move(buffer.views)},
      {"buffers", nlohmann::json::array({{{"byteLength", buffer.bytes.size()}}})},
      {"materials", std::move(materials)},
      {"meshes", nlohmann::json::array({{{"name", "OV_Avatar_Mesh"}, {"primitives", std::move(primitives)}}})},
      {"nodes", std::move(nodes)},
      {"scene", 0},
      {"scenes", nlohmann::json::array({{{"name", "Orvelle Avatar"}, {"nodes", {0, 1}}}})},
      {"skins", nlohmann::json::array({{{"inverseBindMatrices", ibm}, {"joints", joint_list}, {"name", "OV_Humanoid"}, {"skeleton", 1}}})},
  };
  auto json = glb_write::to_json(doc);
  // A JSON serialisation failure is passed on as the error string.
  if (!json) return std::unexpected(json.error());
  return glb_write::assemble(*json, buffer.bytes);
}

std::expected<void, std::string> write_avatar(const std::filesystem::path& out, const Avatar& a) {
  auto bytes = encode(a);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto done = glb_write::write_file(out, *bytes); !done) {
    // Only directory-creation failures name the folder; all other failures pass the reason alone.
    if (done.error().stage == glb_write::WriteError::Stage::create_directory)
      return std::unexpected(fmt::format("create {}: {}", done.error().folder.string(), done.error().reason));
    return std::unexpected(done.error().reason);
  }
  // Logs only after the file is written.
  logging::get("korvane::avatar_export")
      .info("avatar glb: {} verts, {} joints, {} clips -> {}", a.positions.size(), a.skeleton->joints.size(),
            avatar_rig::Clip::kCount, out.string());
  return {};
}

std::expected<void, std::string> write(const std::filesystem::path& out, const gem::Params& params) {
  const avatar::ExportData data = avatar::export_data(params);
  // The view refers to data, which lives until write_avatar returns.
  const Avatar view{data.mesh.positions, data.mesh.normals, data.mesh.uvs, data.mesh.tris,
                    data.materials,      data.joints,       data.weights,  &data.skeleton};
  return write_avatar(out, view);
}

}  // namespace avatar_export
