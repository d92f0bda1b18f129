// Static import of a GLB file's default scene into one triangle list.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "import/import.hpp"
#include "import/accessor.hpp"
#include "import/json.hpp"
#include "logging/logging.hpp"
#include "util/fs.hpp"
#include "util/parallel.hpp"
#include "util/text.hpp"

namespace import {
namespace {

// Vertices or triangles per parallel task; shorter lists stay on the calling thread.
constexpr std::size_t kParallelVertices = std::size_t(1) << 16;

// glm::vec3 divided by its length, or zero when that length is not finite and non-zero.
glm::vec3 unit_or_zero(const glm::vec3& v) {
  // Sum of squares, then root: for (3, 4, 0) the length is 5 and the result (0.6, 0.8, 0). A
  // component near 1e20 squares past the f32 range and makes the length infinite.
  const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // `!(len > 0)` catches both zero and NaN; isfinite catches the overflowed length. Each gives the
  // zero vector, which smooth_missing_normals later treats as "no normal".
  if (!(len > 0.0f) || !std::isfinite(len)) return glm::vec3(0.0f);
  return v / len;
}

// Holds a reference to the split file, so the Glb must outlive it. `model` grows across every
// placed primitive. `slots` is shared so one material key gets one id over the whole scene.
// `primitive_instances` counts every primitive of every placed mesh, including skipped ones.
struct Loader {
  const Glb& glb;
  Imported model;
  MaterialSlots slots;
  std::size_t primitive_instances = 0;

  // An optional attribute read for the first `vertices` elements; absent gives an empty list.
  std::expected<std::vector<float>, std::string> attribute(const nlohmann::json& attributes, std::string_view name,
                                                           std::uint32_t components, std::uint64_t vertices) {
    // A missing or non-integer key means the attribute is absent and is not an error, but a named
    // accessor that fails to resolve or decode fails the load. The limit cuts a longer attribute
    // to the POSITION count.
    auto index = json::index(json::at(attributes, name));
    if (!index) return std::vector<float>{};
    auto layout = resolve_accessor(glb.doc, glb.bin.size(), *index, components);
    if (!layout) return std::unexpected(layout.error());
    return decode_floats(*layout, glb.bin, vertices);
  }

  std::expected<void, std::string> add_primitive(const nlohmann::json& prim, const glm::mat4& world, const glm::mat3& normal_matrix,
                                                 bool mirrored, std::uint64_t mesh_index);
  std::expected<void, std::string> add_mesh(std::uint64_t mesh_index, const glm::mat4& world);
  std::expected<void, std::string> walk_default_scene();
  void smooth_missing_normals();
};

std::expected<void, std::string> Loader::add_primitive(const nlohmann::json& prim, const glm::mat4& world,
                                                       const glm::mat3& normal_matrix, bool mirrored, std::uint64_t mesh_index) {
  // Only mode 4 (triangles) or no usable mode is read; other modes are skipped without error.
  if (auto mode = json::index(json::at(prim, "mode")); mode && *mode != 4) return {};
  const auto& attributes = json::at(prim, "attributes");
  auto position_index = json::index(json::at(attributes, "POSITION"));
  // A primitive without POSITION adds nothing, though add_mesh has already counted it.
  if (!position_index) return {};

  auto layout = resolve_accessor(glb.doc, glb.bin.size(), *position_index, 3);
  if (!layout) return std::unexpected(layout.error());
  const std::uint64_t vertices = layout->count;
  // Written as a subtraction so the sum cannot overflow; positions.size() never exceeds
  // max_vertices. With 2^24 - 10 vertices already placed, a 20-vertex primitive is refused before
  // decoding.
  if (vertices > max_vertices - model.positions.size())
    return std::unexpected(fmt::format("glb: model is over the limit of {} vertices", max_vertices));
  auto positions = decode_floats(*layout, glb.bin, vertices);
  if (!positions) return std::unexpected(positions.error());
  // A NORMAL or TEXCOORD_0 shorter than POSITION leaves the rest as if absent: zero normals
  // (smoothed later) and (0, 0).
  auto normals = attribute(attributes, "NORMAL", 3, vertices);
  if (!normals) return std::unexpected(normals.error());
  auto uvs = attribute(attributes, "TEXCOORD_0", 2, vertices);
  if (!uvs) return std::unexpected(uvs.error());

  // The material is registered even if this primitive then contributes no triangles, e.g. zero
  // vertices.
  const std::uint32_t id = slots.id(glb.doc, prim, model.materials, model.base_color_textured);
  const std::size_t base = model.positions.size();
  const std::size_t normal_count = normals->size() / 3, uv_count = uvs->size() / 2;
  const std::size_t total = base + vertices;
  // All three lists are resized together to keep their lengths equal; each task below writes only
  // its own slots base + k.
  model.positions.resize(total);
  model.normals.resize(total);
  model.uvs.resize(total);
  // Each vertex is placed on its own, so the list is split over threads; a non-finite position
  // anywhere fails the whole model.
  std::atomic<bool> finite{true};
  util::parallel_for(vertices, 0, kParallelVertices, [&](std::size_t begin, std::size_t end) {
    bool ok = true;
    for (std::size_t k = begin; k < end; ++k) {
      const float* p = positions->data() + 3 * k;
      // w = 1 so the node's translation applies to positions.
      const glm::vec3 placed(world * glm::vec4(p[0], p[1], p[2], 1.0f));
      // Kept per task and published once to the atomic, not per vertex.
      ok = ok && std::isfinite(placed.x) && std::isfinite(placed.y) && std::isfinite(placed.z);
      model.positions[base + k] = placed;
      glm::vec3 n(0.0f);
      if (k < normal_count) {
        const float* q = normals->data() + 3 * k;
        // The inverse transpose keeps normals perpendicular under non-uniform scale, but it is not
        // orthonormal, so the result is renormalised.
        n = unit_or_zero(normal_matrix * glm::vec3(q[0], q[1], q[2]));
      }
      model.normals[base + k] = n;
      glm::vec2 uv(0.0f);
      if (k < uv_count) {
        uv = {(*uvs)[2 * k], (*uvs)[2 * k + 1]};
        // A non-finite uv would spread NaN into texture lookups; it reads as (0, 0) like a missing
        // one.
        if (!std::isfinite(uv.x) || !std::isfinite(uv.y)) uv = glm::vec2(0.0f);
      }
      model.uvs[base + k] = uv;
    }
    if (!ok) finite = false;
  });
  // Vertices already written stay in the model, but this error aborts the whole load.
  if (!finite) return std::unexpected(fmt::format("glb: mesh {} has a vertex position that is not finite", mesh_index));

  // A mirroring node turns counter-clockwise triangles clockwise; swapping two corners keeps
  // them facing out.
  const auto row = [&](std::size_t a, std::size_t b, std::size_t c) {
    // For a mirrored node, corners (0, 1, 2) become (0, 2, 1).
    if (mirrored) std::swap(b, c);
    // The u32 casts are exact because base + a is below max_vertices = 2^24.
    return glm::uvec4{std::uint32_t(base + a), std::uint32_t(base + b), std::uint32_t(base + c), id};
  };
  const std::size_t first_tri = model.tris.size();
  auto index_accessor = json::index(json::at(prim, "indices"));
  if (!index_accessor) {
    // Without indices every three consecutive vertices form a triangle. Seven vertices give two
    // triangles, and vertex 6 is unused.
    if (vertices / 3 > max_triangles - model.tris.size())
      return std::unexpected(fmt::format("glb: model is over the limit of {} triangles", max_triangles));
    model.tris.resize(first_tri + vertices / 3);
    util::parallel_for(vertices / 3, 0, kParallelVertices, [&](std::size_t begin, std::size_t end) {
      for (std::size_t t = begin; t < end; ++t) model.tris[first_tri + t] = row(3 * t, 3 * t + 1, 3 * t + 2);
    });
    return {};
  }
  auto index_layout = resolve_accessor(glb.doc, glb.bin.size(), *index_accessor, 1);
  if (!index_layout) return std::unexpected(index_layout.error());
  // Checked on the accessor's count, before decode_indices allocates anything.
  if (index_layout->count / 3 > max_triangles - model.tris.size())
    return std::unexpected(fmt::format("glb: model is over the limit of {} triangles", max_triangles));
  auto indices = decode_indices(*index_layout, glb.bin);
  if (!indices) return std::unexpected(indices.error());
  // Trailing one or two indices that make no whole triangle are dropped.
  const std::size_t tri_count = indices->size() / 3;
  // Only whole triangles count; the first index past the vertices, in file order, is reported.
  const std::uint32_t* idx = indices->data();
  // Indices are checked against this primitive's own vertex count before base is added, so one
  // primitive can never reach another's vertices.
  const auto bad = std::find_if(idx, idx + 3 * tri_count, [&](std::uint32_t i) { return i >= vertices; });
  if (bad != idx + 3 * tri_count)
    return std::unexpected(fmt::format("glb: mesh {}: index {} is past the primitive's {} vertices", mesh_index, *bad, vertices));
  model.tris.resize(first_tri + tri_count);
  util::parallel_for(tri_count, 0, kParallelVertices, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) model.tris[first_tri + t] = row(idx[3 * t], idx[3 * t + 1], idx[3 * t + 2]);
  });
  return {};
}

std::expected<void, std::string> Loader::add_mesh(std::uint64_t mesh_index, const glm::mat4& world) {
  // A missing mesh index reads as null, so the node places nothing.
  const auto& primitives = json::at(json::at(json::at(glb.doc, "meshes"), mesh_index), "primitives");
  if (!primitives.is_array()) return {};
  const glm::mat3 linear(world);
  const glm::mat3 normal_matrix = glm::transpose(glm::inverse(linear));
  // A negative determinant means an odd number of axis flips, e.g. scale (-1, 1, 1) gives -1.
  const bool mirrored = glm::determinant(linear) < 0.0f;
  // Counted by array size before any primitive is examined, so skipped primitives still use up the
  // limit.
  if (primitives.size() > max_primitive_instances - primitive_instances)
    return std::unexpected(fmt::format("glb: model is over the limit of {} placed primitives", max_primitive_instances));
  primitive_instances += primitives.size();
  for (const auto& prim : primitives)
    if (auto added = add_primitive(prim, world, normal_matrix, mirrored, mesh_index); !added) return added;
  return {};
}

// Depth first with an explicit stack; each node is entered at most once, so a cycle or a child
// shared by two parents cannot make the walk loop or multiply.
std::expected<void, std::string> Loader::walk_default_scene() {
  const auto& doc = glb.doc;
  // A missing or non-integer "scene" selects scene 0. A missing scene or "nodes" list gives an
  // empty model, not an error.
  const auto& scene = json::at(json::at(doc, "scenes"), json::index(json::at(doc, "scene")).value_or(0));
  const auto& roots = json::at(scene, "nodes");
  const auto& nodes = json::at(doc, "nodes");
  // Sized to the nodes array; if "nodes" is not an array every index is out of range and skipped.
  std::vector<bool> entered(nodes.is_array() ? nodes.size() : 0, false);
  std::vector<std::pair<std::uint64_t, glm::mat4>> stack;
  if (roots.is_array())
    for (const auto& root : roots)
      if (auto index = json::index(root)) stack.emplace_back(*index, glm::mat4(1.0f));
  while (!stack.empty()) {
    // Copied out, not referenced, because pop_back destroys the element.
    auto [index, parent] = stack.back();
    stack.pop_back();
    // Re-checked here because two parents can both push a child before either enters it. The child
    // is placed once, under whichever parent is popped first.
    if (index >= entered.size() || entered[index]) continue;  // a missing node adds nothing
    entered[index] = true;
    const auto& node = nodes[index];
    // Parent on the left, so the node's own transform applies to its vertices first.
    const glm::mat4 world = parent * node_local(node);
    const auto& children = json::at(node, "children");
    if (children.is_array())
      for (const auto& child : children)
        if (auto c = json::index(child); c && *c < entered.size() && !entered[*c]) stack.emplace_back(*c, world);
    if (auto mesh = json::index(json::at(node, "mesh")))
      if (auto added = add_mesh(*mesh, world); !added) return added;
  }
  return {};
}

// Area-weighted vertex normals, used only where the file gave none.
void Loader::smooth_missing_normals() {
  bool needed = false;
  // Normals from add_primitive are either unit (squared length 1) or zero, so 0.5 separates them.
  for (const auto& n : model.normals) needed = needed || glm::dot(n, n) < 0.5f;
  if (!needed) return;
  std::vector<glm::vec3> sum(model.positions.size(), glm::vec3(0.0f));
  for (const auto& t : model.tris) {
    const glm::vec3 &a = model.positions[t.x], &b = model.positions[t.y], &c = model.positions[t.z];
    // The unnormalised cross product has length twice the face area, so summing it weights faces
    // by area. Mirrored triangles were already swapped, so the winding is consistent.
    const glm::vec3 face = glm::cross(b - a, c - a);
    sum[t.x] += face;
    sum[t.y] += face;
    sum[t.z] += face;
  }
  for (std::size_t i = 0; i < model.normals.size(); ++i)
    if (glm::dot(model.normals[i], model.normals[i]) < 0.5f) model.normals[i] = unit_or_zero(sum[i]);
}

}  // namespace

std::expected<Imported, std::string> load_glb(const std::filesystem::path& path) {
  // Files larger than max_file_bytes are refused here, before any parsing.
  auto bytes = util::read_file_or_reason(path, max_file_bytes, util::Source::regular_only);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path.string(), bytes.error()));
  auto glb = split_glb(std::as_bytes(std::span(bytes->data(), bytes->size())));
  if (!glb) return std::unexpected(std::move(glb.error()));
  // split_glb copied the BIN chunk into the Glb, so the raw file is freed before the model is
  // built, lowering peak memory.
  bytes->clear();
  bytes->shrink_to_fit();
  return load_glb_parts(*glb, path.string());
}

std::expected<Imported, std::string> load_glb_parts(const Glb& glb, std::string_view name) {
  Loader loader{glb, {}, {}};
  if (auto walked = loader.walk_default_scene(); !walked) return std::unexpected(std::move(walked.error()));
  // Runs once, after every primitive is placed, so it sees the final positions and triangles.
  loader.smooth_missing_normals();
  Imported& model = loader.model;
  logging::get("korvane::import").info("glb: {} verts, {} tris, {} materials from {}", model.positions.size(), model.tris.size(),
                                       model.materials.size(), util::one_line(name));
  return std::move(model);
}

}  // namespace import
