#include "mesh_export/mesh_export.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include <fmt/format.h>

#include <glm/glm.hpp>

#include "glb_write/glb_write.hpp"

namespace mesh_export {
namespace {

constexpr std::string_view empty_mesh = "the op graph evaluated to an empty mesh";

// The flattened mesh: three unshared corners per kept triangle.
struct Flat {
  std::vector<float> positions;  // 3 per corner
  std::vector<float> normals;    // 3 per corner, the face normal
  std::vector<float> uvs;        // 2 per corner
  std::map<std::uint32_t, std::vector<std::uint32_t>> groups;  // material id -> corner indices
  std::size_t dropped = 0;
};

// The unit face normal, or zero for a triangle without area or with a non-finite corner. The
// length is taken in double: in single precision the squares of a tiny triangle's cross product
// vanish, and its normal would come out far from unit length.
glm::vec3 face_normal(glm::vec3 a, glm::vec3 b, glm::vec3 c) {
  const glm::vec3 n = glm::cross(b - a, c - a);
  const double x = n.x, y = n.y, z = n.z;
  const double length = std::sqrt(x * x + y * y + z * z);
  const double r = 1.0 / length;
  if (!std::isfinite(r) || !(r > 0.0)) return glm::vec3(0.0f);
  return glm::vec3(float(x * r), float(y * r), float(z * r));
}

std::expected<Flat, std::string> flatten(const ops::Mesh& mesh) {
  Flat flat;
  const std::size_t vertex_count = mesh.positions.size();
  flat.positions.reserve(mesh.tris.size() * 9);
  flat.normals.reserve(mesh.tris.size() * 9);
  flat.uvs.reserve(mesh.tris.size() * 6);
  for (std::size_t t = 0; t < mesh.tris.size(); ++t) {
    const glm::uvec4 tri = mesh.tris[t];
    for (int k = 0; k < 3; ++k)
      if (tri[k] >= vertex_count)
        return std::unexpected(fmt::format("triangle {} names vertex {} of {}", t, tri[k], vertex_count));
    const glm::vec3 n = face_normal(mesh.positions[tri[0]], mesh.positions[tri[1]], mesh.positions[tri[2]]);
    if (n.x == 0.0f && n.y == 0.0f && n.z == 0.0f) {
      ++flat.dropped;
      continue;
    }
    const auto base = std::uint32_t(flat.positions.size() / 3);
    for (int k = 0; k < 3; ++k) {
      const glm::vec3 p = mesh.positions[tri[k]];
      const glm::vec2 uv = tri[k] < mesh.uvs.size() ? mesh.uvs[tri[k]] : glm::vec2(0.0f);
      flat.positions.insert(flat.positions.end(), {p.x, p.y, p.z});
      flat.normals.insert(flat.normals.end(), {n.x, n.y, n.z});
      flat.uvs.insert(flat.uvs.end(), {uv.x, uv.y});
    }
    auto& group = flat.groups[tri[3]];
    group.insert(group.end(), {base, base + 1, base + 2});
  }
  return flat;
}

struct Box {
  std::array<float, 3> min, max;
};

Box box_of(const std::vector<float>& positions) {
  Box b;
  b.min.fill(std::numeric_limits<float>::infinity());
  b.max.fill(-std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i + 3 <= positions.size(); i += 3)
    for (int k = 0; k < 3; ++k) {
      b.min[k] = std::min(b.min[k], positions[i + k]);
      b.max[k] = std::max(b.max[k], positions[i + k]);
    }
  return b;
}

// Centres and scales the positions in place, then gives the bounds of what will be written.
Box place(std::vector<float>& positions, float norm, bool center) {
  const Box box = box_of(positions);
  std::array<float, 3> c{};
  // Half of each bound rather than half their sum: the sum of two large bounds can overflow.
  for (int k = 0; k < 3; ++k) c[k] = box.min[k] * 0.5f + box.max[k] * 0.5f;
  if (norm > 0.0f) {
    float largest = 0.0f;
    for (int k = 0; k < 3; ++k) largest = std::max(largest, box.max[k] - box.min[k]);
    const float s = norm / std::max(largest, 1e-6f);
    if (center) {
      for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = (positions[i] - c[i % 3]) * s;
    } else if (s != 1.0f) {
      for (float& p : positions) p *= s;
    }
  } else if (center) {
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] -= c[i % 3];
  }
  return box_of(positions);
}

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
  auto flat = flatten(mesh);
  if (!flat) return std::unexpected(flat.error());
  if (flat->positions.empty()) return std::unexpected(std::string(empty_mesh));
  const Box box = place(flat->positions, norm, center);

  glb_write::Buffer buffer;
  // Every block is a multiple of 4 bytes long, so the buffer's final size is known up front.
  std::size_t index_count = 0;
  for (const auto& [id, indices] : flat->groups) index_count += indices.size();
  buffer.bytes.reserve(4 * (flat->positions.size() + flat->normals.size() + flat->uvs.size() + index_count));
  buffer.f32_accessor(flat->positions, 3, "VEC3", glb_write::target_vertices, widened(box.min), widened(box.max));
  buffer.f32_accessor(flat->normals, 3, "VEC3", glb_write::target_vertices);
  buffer.f32_accessor(flat->uvs, 2, "VEC2", glb_write::target_vertices);
  nlohmann::json primitives = nlohmann::json::array(), materials = nlohmann::json::array();
  for (const auto& [id, indices] : flat->groups) {
    const std::size_t accessor = buffer.u32_accessor(indices, "SCALAR", glb_write::target_indices);
    primitives.push_back({{"attributes", {{"NORMAL", 1}, {"POSITION", 0}, {"TEXCOORD_0", 2}}},
                          {"indices", accessor},
                          {"material", materials.size()},
                          {"mode", 4}});
    materials.push_back(material_for(id));
  }
  buffer.pad();

  const std::string name_text(name);
  nlohmann::json doc = {
      {"accessors", buffer.accessors},
      {"asset", {{"generator", "korvane 0.3.0"}, {"version", "2.0"}}},
      {"bufferViews", buffer.views},
      {"buffers", nlohmann::json::array({{{"byteLength", buffer.bytes.size()}}})},
      {"extensionsUsed", {"KHR_materials_transmission", "KHR_materials_ior", "KHR_materials_volume"}},
      {"materials", materials},
      {"meshes", nlohmann::json::array({{{"name", name_text}, {"primitives", primitives}}})},
      {"nodes", nlohmann::json::array({{{"mesh", 0}, {"name", name_text}}})},
      {"scene", 0},
      {"scenes", nlohmann::json::array({{{"name", name_text}, {"nodes", {0}}}})},
  };
  auto json = glb_write::to_json(doc);
  if (!json) return std::unexpected("serialize glTF JSON: " + json.error());
  auto file = glb_write::assemble(*json, buffer.bytes);
  if (!file) return std::unexpected(file.error());
  if (auto done = glb_write::write_file(out, *file); !done) {
    const bool dir = done.error().stage == glb_write::WriteError::Stage::create_directory;
    return std::unexpected(fmt::format("{}: {}", dir ? "create output directory" : "write GLB", done.error().reason));
  }

  Report report;
  report.vertices = flat->positions.size() / 3;
  report.triangles = report.vertices / 3;
  report.materials = flat->groups.size();
  report.dropped = flat->dropped;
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
  if (report.dropped > 0)
    text += fmt::format("  note: {} zero-area triangle(s) dropped, the shell is not watertight\n", report.dropped);
  return text;
}

}  // namespace mesh_export
