#pragma once
// Reading binary glTF 2.0 (GLB) files: the container, typed accessors, node transforms, and the
// static import of a whole default scene into one flat triangle list that becomes a tracer mesh.
//
// GLB files come from other tools and from strangers. Every offset and size is checked in 64-bit
// arithmetic before a read, nothing is read outside the file's own BIN chunk (a buffer "uri" is
// never followed), no allocation is sized beyond what the bytes can supply, and the node tree is
// walked once per node whatever its links. Any input gives either one error text or a model.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>
#include <nlohmann/json.hpp>

#include "gem/gem.hpp"
#include "util/xform.hpp"

namespace import {

// The two parts of a GLB file: its JSON document and its BIN chunk exactly as declared (cut at
// the end of the file), so every buffer view's byte offsets stay valid against `bin`.
struct Glb {
  nlohmann::json doc;
  std::vector<std::byte> bin;
};

// A JSON chunk larger than this, or holding more values, is refused before parsing: its tree
// takes many times its bytes in memory, and no real model needs a document this size.
inline constexpr std::size_t max_json_bytes = std::size_t(64) << 20;
inline constexpr std::size_t max_json_values = std::size_t(4) << 20;
// Arrays and objects nested deeper than this are refused before parsing.
inline constexpr int max_json_depth = 256;
// Largest GLB file that load_glb reads.
inline constexpr std::uintmax_t max_file_bytes = std::uintmax_t(1) << 30;
// Largest model load_glb builds; a small file can instance one mesh from many nodes.
inline constexpr std::size_t max_vertices = std::size_t(1) << 24;
inline constexpr std::size_t max_triangles = std::size_t(1) << 24;
// Primitives placed by all nodes together, counting skipped ones: bounds the work of a small file
// whose many nodes each place a mesh of many empty primitives.
inline constexpr std::size_t max_primitive_instances = std::size_t(1) << 20;

// Splits the bytes of a whole file. Errors: "not a GLB file (magic mismatch)", "GLB JSON: {}",
// "GLB: no JSON chunk". Later JSON or BIN chunks replace earlier ones; unknown chunks are skipped.
[[nodiscard]] std::expected<Glb, std::string> split_glb(std::span<const std::byte> bytes);

// Reads accessor `index` as `components` floats per element, element by element. Integer data
// reads as its numeric value, or by the glTF normalisation rules when the accessor says
// "normalized"; a sparse block substitutes its values. Errors: "accessor: no count",
// "accessor: componentType {} unsupported", "accessor: sparse/no view", "accessor: out of bounds",
// "accessor: bad sparse".
[[nodiscard]] std::expected<std::vector<float>, std::string> read_accessor(const nlohmann::json& doc, std::span<const std::byte> bin,
                                                                           std::uint64_t index, std::uint32_t components);

// As read_accessor with one component, read as integers so that every u32 index is exact.
// Float data converts as an index would: negative and NaN to 0, beyond the range to the largest.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> read_index_accessor(const nlohmann::json& doc,
                                                                                        std::span<const std::byte> bin,
                                                                                        std::uint64_t index);

// The local transform of one node value: its "matrix" when that holds exactly 16 entries, else
// translation * rotation * scale. Never fails; a rotation that cannot be normalised is the identity.
[[nodiscard]] glm::mat4 node_local(const nlohmann::json& node);
// The translation, rotation (normalised as node_local does) and scale of a node, or nothing for a
// node given by a 16-entry "matrix".
[[nodiscard]] std::optional<util::Xform> node_trs(const nlohmann::json& node);

// One glTF material as a tracer material; the default grey without a key or for a key past the
// end of "materials". The texture flag stays 0: see Imported::bind_base_color_texture.
// `NIVO_LED_RGB` ("r,g,b") replaces the emissive colour of materials whose name contains "led".
[[nodiscard]] gem::PbrMat material(const nlohmann::json& doc, std::optional<std::uint64_t> key);

// Whether a material's "pbrMetallicRoughness" block names a "baseColorTexture".
[[nodiscard]] bool names_base_color_texture(const nlohmann::json& doc, std::optional<std::uint64_t> key);

// Material keys (a primitive's "material" index, or none) to tracer material ids. Slots count up
// in order of first use from id 64; each new key appends its material and whether the file gives
// it a base-colour texture.
struct MaterialSlots {
  std::map<std::optional<std::uint64_t>, std::uint32_t> slot_of;

  [[nodiscard]] std::uint32_t id(const nlohmann::json& doc, const nlohmann::json& primitive, std::vector<gem::PbrMat>& materials,
                                 std::vector<bool>& base_color_textured);
};

// A model as one triangle list in model space. After load_glb, positions, normals and uvs have
// equal length, every index is below the vertex count and every material id lies in
// 64 .. 64 + materials.size() - 1.
struct Imported {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;  // unit length, or zero where none could be formed
  std::vector<glm::uvec4> tris;    // three vertex indices and a material id
  std::vector<gem::PbrMat> materials;  // material id m is entry m - 64
  std::vector<glm::vec2> uvs;          // as stored in the file
  // Per material: whether the file gives it a base-colour texture. Shorter than `materials` when
  // a producer does not say; missing entries read as false.
  std::vector<bool> base_color_textured;

  // Marks every material with a base-colour texture as textured by the image the caller binds in
  // the decal slot. Call it only when such an image is bound: unbound, it would render black.
  void bind_base_color_texture();

  // The tracer mesh with its BVH; logs the node count and build time.
  [[nodiscard]] gem::GemMesh into_gem_mesh() &&;

  // Appends `other`, its indices and material ids shifted past this model's; returns the range
  // of vertex indices the appended vertices occupy.
  std::pair<std::size_t, std::size_t> append(Imported&& other);

  // Appends a copy of `other` with positions scaled, rotated (quaternion, not normalised first)
  // and translated, and normals rotated.
  void append_transformed(const Imported& other, const glm::quat& rotation, const glm::vec3& translation, float scale);
};

// Reads a GLB file's default scene. Errors: "{path}: {reason}" when the file cannot be read, the
// container and accessor texts above, and texts for content it refuses (bad indices, non-finite
// positions, a model beyond max_vertices, max_triangles or max_primitive_instances). Logs
// "glb: {} verts, {} tris, {} materials from {}" at info level.
[[nodiscard]] std::expected<Imported, std::string> load_glb(const std::filesystem::path& path);
// The same from a container already split; `name` stands for the file in the log line.
[[nodiscard]] std::expected<Imported, std::string> load_glb_parts(const Glb& glb, std::string_view name);

}  // namespace import
