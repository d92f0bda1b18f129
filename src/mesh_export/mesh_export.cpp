/*
 * Writes an indexed triangle mesh as a binary glTF file in which every kept triangle owns three
 * unshared corners carrying its face normal. plan runs first: it checks the vertex indices,
 * computes the face normals and counts the kept triangles per material, because every buffer block
 * must be sized before any corner is written. write_mesh then fills the position, normal and uv
 * blocks and one index block per material id. After that, place centres and scales the positions
 * in the buffer, and the JSON gets one primitive and one material per id. write compiles an op
 * list into a mesh first; summary turns the returned Report into text.
 */
#include "mesh_export/mesh_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include <glm/glm.hpp>

#include "glb_write/glb_write.hpp"

namespace mesh_export {
namespace {

// Shared by both empty cases: no triangles at all, and every triangle dropped.
constexpr std::string_view empty_mesh = "the op graph evaluated to an empty mesh";

// What the flattening keeps, found before any corner is written: the face normal of every
// source triangle (zero for one that is dropped) and the kept triangles per material id.
struct Plan {
  // One entry per source triangle, indexed like mesh.tris.
  std::vector<glm::vec3> normals;
  std::map<std::uint32_t, std::size_t> group_triangles;  // ascending material id
  std::size_t kept = 0;
  std::size_t dropped = 0;
};

// The unit face normal, or zero for a triangle without area or with a non-finite corner. The
// length is taken in double: in single precision the squares of a tiny triangle's cross product
// vanish, and its normal would come out far from unit length.
glm::vec3 face_normal(glm::vec3 a, glm::vec3 b, glm::vec3 c) {
  // The normal follows the corner order a, b, c by the right-hand rule.
  const glm::vec3 n = glm::cross(b - a, c - a);
  const double x = n.x, y = n.y, z = n.z;
  const double length = std::sqrt(x * x + y * y + z * z);
  // A zero length gives an infinite r and a NaN length a NaN r; an infinite length gives r = 0.
  // The test below maps all three cases to a zero normal.
  const double r = 1.0 / length;
  if (!std::isfinite(r) || !(r > 0.0)) return glm::vec3(0.0f);
  return glm::vec3(float(x * r), float(y * r), float(z * r));
}

std::expected<Plan, std::string> plan(const ops::Mesh& mesh) {
  Plan plan;
  plan.normals.resize(mesh.tris.size());
  const std::size_t vertex_count = mesh.positions.size();
  for (std::size_t t = 0; t < mesh.tris.size(); ++t) {
    const glm::uvec4 tri = mesh.tris[t];
    // All three corner indices are checked before any position is read; an error reads, for
    // example, "triangle 2 names vertex 9 of 8". The material lane tri[3] is not checked.
    for (int k = 0; k < 3; ++k)
      if (tri[k] >= vertex_count)
        return std::unexpected(fmt::format("triangle {} names vertex {} of {}", t, tri[k], vertex_count));
    const glm::vec3 n = face_normal(mesh.positions[tri[0]], mesh.positions[tri[1]], mesh.positions[tri[2]]);
    plan.normals[t] = n;
    // A zero normal is the only drop marker; write_mesh repeats this exact test to skip the same
    // triangles.
    if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) {
      ++plan.dropped;
      continue;
    }
    ++plan.kept;
    // Only kept triangles are counted, so no material group is ever empty.
    ++plan.group_triangles[tri[3]];
  }
  return plan;
}

// The corner positions as they lie in the buffer (x, y, z per corner), read and written in place.
class CornerPositions {
 public:
  CornerPositions(std::vector<std::byte>& bytes, std::size_t offset, std::size_t count)
      : bytes_(bytes), offset_(offset), count_(count) {}
  // Counts floats, three per corner, not corners.
  [[nodiscard]] std::size_t size() const { return count_ * 3; }
  [[nodiscard]] float get(std::size_t i) const {
    float v;
    // memcpy reads a float from raw bytes without any alignment requirement.
    std::memcpy(&v, bytes_.data() + offset_ + 4 * i, 4);
    return v;
  }
  void set(std::size_t i, float v) { std::memcpy(bytes_.data() + offset_ + 4 * i, &v, 4); }

 private:
  std::vector<std::byte>& bytes_;
  std::size_t offset_, count_;
};

struct Box {
  std::array<float, 3> min, max;
};

Box box_of(const CornerPositions& p) {
  Box b;
  b.min.fill(std::numeric_limits<float>::infinity());
  b.max.fill(-std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < p.size(); ++i) {
    const float v = p.get(i);
    // i % 3 picks the axis of float i.
    b.min[i % 3] = std::min(b.min[i % 3], v);
    b.max[i % 3] = std::max(b.max[i % 3], v);
  }
  return b;
}

// Centres and scales the positions in place, then gives the bounds of what will be written.
Box place(CornerPositions p, float norm, bool center) {
  const Box box = box_of(p);
  std::array<float, 3> c{};
  // Half of each bound rather than half their sum: the sum of two large bounds can overflow.
  for (int k = 0; k < 3; ++k) c[k] = box.min[k] * 0.5f + box.max[k] * 0.5f;
  if (norm > 0.0f) {
    float largest = 0.0f;
    for (int k = 0; k < 3; ++k) largest = std::max(largest, box.max[k] - box.min[k]);
    // Scales the largest extent to norm: a 2 x 4 x 1 box with norm 1 gives s = 0.25. The 1e-6
    // floor keeps a near-point mesh from dividing by zero.
    const float s = norm / std::max(largest, 1e-6f);
    if (center) {
      // Centring subtracts the box centre before scaling, so the result sits on the origin.
      for (std::size_t i = 0; i < p.size(); ++i) p.set(i, (p.get(i) - c[i % 3]) * s);
    } else if (s != 1.0f) {
      for (std::size_t i = 0; i < p.size(); ++i) p.set(i, p.get(i) * s);
    }
  } else if (center) {
    for (std::size_t i = 0; i < p.size(); ++i) p.set(i, p.get(i) - c[i % 3]);
  }
  // Bounds are recomputed from the written floats, so the accessor's min and max match the stored
  // bytes exactly.
  return box_of(p);
}

// Material id 0 gets the transmissive extensions, id 4 a dark rough base, and every other id a
// grey base named after the id.
nlohmann::json material_for(std::uint32_t id) {
  auto pbr = [](std::array<double, 4> base, double metallic, double roughness) {
    return nlohmann::json{{"baseColorFactor", base}, {"metallicFactor", metallic}, {"roughnessFactor", roughness}};
  };
  if (id == 0)
    return {{"name", "M_Dielectric"},
            {"pbrMetallicRoughness", pbr({1.0, 1.0, 1.0, 1.0}, 0.0, 0.03)},
            {"extensions",
             {{"KHR_materials_transmission", {{"transmissionFactor", 1.0}}},
              {"KHR_materials_ior", {{"ior", 2.417}}},
              {"KHR_materials_volume", {{"thicknessFactor", 1.0}, {"attenuationDistance", 8.0}}}}}};
  if (id == 4) return {{"name", "M_Ink"}, {"pbrMetallicRoughness", pbr({0.06, 0.06, 0.06, 1.0}, 0.0, 0.55)}};
  return {{"name", fmt::format("M_Mat{}", id)}, {"pbrMetallicRoughness", pbr({0.72, 0.71, 0.69, 1.0}, 0.0, 0.4)}};
}

nlohmann::json widened(const std::array<float, 3>& v) { return {double(v[0]), double(v[1]), double(v[2])}; }

}  // namespace

std::expected<Report, std::string> write_mesh(const ops::Mesh& mesh, const std::filesystem::path& out, std::string_view name,
                                             float norm, bool center) {
  if (mesh.tris.empty()) return std::unexpected(std::string(empty_mesh));
  auto planned = plan(mesh);
  if (!planned) return std::unexpected(planned.error());
  const Plan& p = *planned;
  if (p.kept == 0) return std::unexpected(std::string(empty_mesh));

  // The corners go straight into their blocks of the buffer: positions, normals and uvs, then
  // one index block per material id in ascending order. Every block is a multiple of 4 bytes.
  const std::size_t corners = 3 * p.kept;
  glb_write::Buffer buffer;
  // Per corner: 12 bytes of position, 12 of normal, 8 of uv and 4 of index.
  buffer.bytes.reserve(corners * (12 + 12 + 8 + 4));
  const auto [position_view, position_at] = buffer.block(12 * corners, glb_write::target_vertices);
  const auto [normal_view, normal_at] = buffer.block(12 * corners, glb_write::target_vertices);
  const auto [uv_view, uv_at] = buffer.block(8 * corners, glb_write::target_vertices);
  struct Group {
    std::size_t view, cursor, indices;
  };
  // The map keeps ids ascending, the same order as the index blocks, the primitives and the
  // materials.
  std::map<std::uint32_t, Group> groups;
  for (const auto& [id, triangles] : p.group_triangles) {
    const auto [view, at] = buffer.block(12 * triangles, glb_write::target_indices);
    groups[id] = {view, at, 3 * triangles};
  }
  // The pointer is taken only after every block has been placed, so no later growth of the buffer
  // can move it.
  std::byte* bytes = buffer.bytes.data();
  std::uint32_t corner = 0;
  for (std::size_t t = 0; t < mesh.tris.size(); ++t) {
    const glm::vec3 n = p.normals[t];
    if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) continue;
    const glm::uvec4 tri = mesh.tris[t];
    // Every kept id was counted in plan, so this lookup never creates a new group.
    Group& group = groups[tri[3]];
    for (int k = 0; k < 3; ++k, ++corner) {
      const glm::vec3 pos = mesh.positions[tri[k]];
      // A mesh with fewer uvs than positions gets zero uvs for the missing ones.
      const glm::vec2 uv = tri[k] < mesh.uvs.size() ? mesh.uvs[tri[k]] : glm::vec2(0.0f);
      const float pos_f[3] = {pos.x, pos.y, pos.z}, n_f[3] = {n.x, n.y, n.z}, uv_f[2] = {uv.x, uv.y};
      std::memcpy(bytes + position_at + 12 * std::size_t(corner), pos_f, 12);
      std::memcpy(bytes + normal_at + 12 * std::size_t(corner), n_f, 12);
      std::memcpy(bytes + uv_at + 8 * std::size_t(corner), uv_f, 8);
      // The index written is the corner number itself, so the indices in each group rise strictly
      // and never share a vertex.
      std::memcpy(bytes + group.cursor, &corner, 4);
      group.cursor += 4;
    }
  }
  // Runs after every corner is written. A shift and a positive uniform scale leave the unit face
  // normals valid.
  const Box box = place(CornerPositions(buffer.bytes, position_at, corners), norm, center);

  // These three accessors are added first and in this order, because each primitive's attribute
  // map names them by the fixed indices 0, 1 and 2.
  buffer.accessor(position_view, glb_write::component_f32, corners, "VEC3", widened(box.min), widened(box.max));
  buffer.accessor(normal_view, glb_write::component_f32, corners, "VEC3");
  buffer.accessor(uv_view, glb_write::component_f32, corners, "VEC2");
  nlohmann::json primitives = nlohmann::json::array(), materials = nlohmann::json::array();
  for (const auto& [id, group] : groups) {
    const std::size_t accessor = buffer.accessor(group.view, glb_write::component_u32, group.indices, "SCALAR");
    primitives.push_back({{"attributes", {{"NORMAL", 1}, {"POSITION", 0}, {"TEXCOORD_0", 2}}},
                          {"indices", accessor},
                          {"material", materials.size()},
                          {"mode", 4}});
    materials.push_back(material_for(id));
  }
  // Padding comes before byteLength is read, so the declared length covers it.
  buffer.pad();

  const std::string name_text(name);
  nlohmann::json doc = {
      {"accessors", std::move(buffer.accessors)},
      {"asset", {{"generator", "korvane 0.3.0"}, {"version", "2.0"}}},
      {"bufferViews", std::move(buffer.views)},
      {"buffers", nlohmann::json::array({{{"byteLength", buffer.bytes.size()}}})},
      {"extensionsUsed", {"KHR_materials_transmission", "KHR_materials_ior", "KHR_materials_volume"}},
      {"materials", std::move(materials)},
      {"meshes", nlohmann::json::array({{{"name", name_text}, {"primitives", std::move(primitives)}}})},
      {"nodes", nlohmann::json::array({{{"mesh", 0}, {"name", name_text}}})},
      {"scene", 0},
      {"scenes", nlohmann::json::array({{{"name", name_text}, {"nodes", {0}}}})},
  };
  auto json = glb_write::to_json(doc);
  if (!json) return std::unexpected("serialize glTF JSON: " + json.error());
  // A size error passes its reason through unchanged, a folder error names the folder, and every
  // other failure is prefixed "write GLB: ".
  if (auto done = glb_write::write_glb(out, *json, buffer.bytes); !done) {
    using Stage = glb_write::WriteError::Stage;
    const Stage stage = done.error().stage;
    if (stage == Stage::size) return std::unexpected(done.error().reason);
    if (stage == Stage::create_directory)
      return std::unexpected(fmt::format("create output directory: {}: {}", done.error().folder.string(), done.error().reason));
    return std::unexpected(fmt::format("write GLB: {}", done.error().reason));
  }

  Report report;
  // Three corners per kept triangle: 100 kept triangles give 300 vertices.
  report.vertices = corners;
  report.triangles = p.kept;
  report.materials = groups.size();
  report.dropped = p.dropped;
  // Taken from the placed box, so the size is measured after scaling; with norm > 0 the largest
  // side comes out at norm.
  for (int k = 0; k < 3; ++k) report.size[k] = box.max[k] - box.min[k];
  return report;
}

std::expected<Report, std::string> write(std::span<const ops::Op> ops, const std::filesystem::path& out, std::string_view name,
                                        float norm, bool center) {
  auto mesh = ops::eval(ops);
  if (!mesh) return std::unexpected(mesh.error());
  return write_mesh(*mesh, out, name, norm, center);
}

std::string summary(const Report& report, std::string_view out) {
  std::string text = fmt::format("wrote {}: {} triangles, {} vertices, {} material(s), bounds {:.4f} x {:.4f} x {:.4f}\n", out,
                                 report.triangles, report.vertices, report.materials, report.size[0], report.size[1],
                                 report.size[2]);
  // With two degenerate triangles, a second line notes that two were dropped and that the shell is
  // not watertight.
  if (report.dropped > 0)
    text += fmt::format("  note: {} zero-area triangle(s) dropped, the shell is not watertight\n", report.dropped);
  return text;
}

}  // namespace mesh_export
