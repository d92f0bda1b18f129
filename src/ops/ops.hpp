#pragma once
// The op graph: geometry written as data. An op list is an ordered list of `Op` values, each a
// primitive that builds a solid from its own fields or a modifier that works on the mesh of its
// nested op lists. `eval` turns a list into one `Mesh`, a triangle soup with a material id on
// every triangle.
//
// The JSON form (one array of externally tagged ops) is read by `parse_ops` (text, with line and
// column in every message) or `ops_from_tree` / `op_from_tree` (an already parsed document), and
// written by `write_ops`. Z is the axis of every revolved or circular primitive.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <nlohmann/json_fwd.hpp>

namespace util::json {
class Reader;
}

namespace ops {

struct Op;
using OpList = std::vector<Op>;
using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;

// One point of a lathe profile: distance from the axis, height, and the material of the profile
// edge that starts here.
struct ProfPt {
  float s = 0.0f;
  float z = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const ProfPt&) const = default;
};

// ---------------------------------------------------------------------------------------------
// The 18 kinds, in tag order. Field order is the order of the JSON array form and of the writer.

// A closed (s, z) profile turned about Z: `radial` segments per full turn, `arc` of a turn swept.
// Wound outward whichever way round the profile is listed or swept.
struct Revolve {
  std::vector<ProfPt> profile;
  std::uint32_t radial = 0;
  float arc = 1.0f;
  bool operator==(const Revolve&) const = default;
};
// An axis-aligned cube of edge `size`, centred on the origin.
struct Cube {
  float size = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Cube&) const = default;
};
struct Rough {
  std::uint32_t seed = 0;
  float height = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Rough&) const = default;
};
struct Rock {
  std::uint32_t seed = 0;
  float radius = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Rock&) const = default;
};
// An imported GLB model; `norm` > 0 fits it into a box of that size.
struct Glb {
  std::string path;
  std::uint32_t mat = 0;
  float norm = 0.0f;
  bool operator==(const Glb&) const = default;
};
// A capped cylinder about Z, centred on z = 0.
struct Cylinder {
  std::uint32_t sides = 0;
  std::uint32_t rows = 0;
  float radius = 0.0f;
  float height = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Cylinder&) const = default;
};
// A ring about Z with a rectangular, shoulder-chamfered cross-section.
struct Wheel {
  std::uint32_t sides = 0;
  float r_outer = 0.0f;
  float r_inner = 0.0f;
  float width = 0.0f;
  float shoulder = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Wheel&) const = default;
};
// A polygon in XY pushed along Z from `z0` to `z1`, chamfered at the `z1` end; wound outward
// whichever way round the polygon runs and whichever of `z0` and `z1` is higher.
struct Extrude {
  std::vector<Vec2> poly;
  float z0 = 0.0f;
  float z1 = 0.0f;
  float chamfer = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Extrude&) const = default;
};
struct Text {
  std::string text;
  std::string font;
  float size = 0.0f;
  float z0 = 0.0f;
  float z1 = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Text&) const = default;
};
struct Transform {
  Vec3 translate{};
  Vec3 rotate{};  // degrees
  float scale = 0.0f;
  OpList sub;
  bool operator==(const Transform&) const = default;
};
struct Bevel {
  float amount = 0.0f;
  OpList sub;
  bool operator==(const Bevel&) const = default;
};
struct ExtrudeNormals {
  float amount = 0.0f;
  float inset = 0.0f;
  bool checker = false;
  OpList sub;
  bool operator==(const ExtrudeNormals&) const = default;
};
struct Subsurf {
  std::uint32_t iters = 0;
  OpList sub;
  bool operator==(const Subsurf&) const = default;
};
struct Boolean {
  std::string op;
  OpList a;
  OpList b;
  bool operator==(const Boolean&) const = default;
};
struct ArrayRadial {
  std::uint32_t count = 0;
  float phase = 0.0f;
  OpList sub;
  bool operator==(const ArrayRadial&) const = default;
};
struct ArrayLinear {
  std::uint32_t count = 0;
  Vec3 step{};
  OpList sub;
  bool operator==(const ArrayLinear&) const = default;
};
struct Wrap {
  float r = 0.0f;
  OpList sub;
  bool operator==(const Wrap&) const = default;
};
// Rows of raised tread blocks (lugs) around Z on a crowned tread surface. A lug has no
// bottom face: it stands on the surface it is put on. Lugs face out whatever the signs of
// `block_w`, `block_h` and `hw`.
struct Tread {
  std::uint32_t lugs = 0;
  std::vector<float> vcs;  // row centres across the tread, 0 = +Z edge, 1 = -Z edge
  float block_w = 0.0f;
  float block_h = 0.0f;
  float chamfer = 0.0f;
  float taper = 0.0f;
  float reveal = 1.0f;
  float r_floor = 0.0f;
  float crown_f = 0.0f;
  float r_top = 0.0f;
  float crown_t = 0.0f;
  float hw = 0.0f;
  std::uint32_t mat = 0;
  bool operator==(const Tread&) const = default;
};

inline constexpr std::size_t KIND_COUNT = 18;

// The kind names in tag order, as they appear in JSON.
[[nodiscard]] std::span<const std::string_view, KIND_COUNT> kind_names();

// One op-graph node. It owns its nested lists by value: an op graph is a tree.
struct Op {
  using Kind = std::variant<Revolve, Cube, Rough, Rock, Glb, Cylinder, Wheel, Extrude, Text, Transform, Bevel,
                            ExtrudeNormals, Subsurf, Boolean, ArrayRadial, ArrayLinear, Wrap, Tread>;
  Kind kind;

  Op() = default;
  template <typename K>
    requires std::is_constructible_v<Kind, K&&> && (!std::is_same_v<std::remove_cvref_t<K>, Op>)
  Op(K&& k) : kind(std::forward<K>(k)) {}

  // Tag number 0..17 (declaration order) and the JSON kind name.
  [[nodiscard]] std::size_t tag() const { return kind.index(); }
  [[nodiscard]] std::string_view name() const;

  // The op alone as pretty-printed JSON, in the writer's layout.
  [[nodiscard]] std::string serialize() const;

  bool operator==(const Op&) const = default;
};
static_assert(std::variant_size_v<Op::Kind> == KIND_COUNT);

// ---------------------------------------------------------------------------------------------
// Mesh

// The triangle soup every evaluation returns. Invariants: `uvs` has one entry per position,
// every triangle index is below `positions.size()`, every position is finite. Triangles are
// (a, b, c, material id); positions are not shared between ops.
struct Mesh {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec2> uvs;
  std::vector<glm::uvec4> tris;

  // Appends a, b, c, d with uv (0, 0) and the triangles (n, n+1, n+2) and (n, n+2, n+3): a quad
  // counter-clockwise from one side gives triangles counter-clockwise from that side.
  void quad(glm::vec3 a, glm::vec3 b, glm::vec3 c, glm::vec3 d, std::uint32_t mat);

  // Moves `other` onto the end: its indices are raised by the current position count, material
  // ids are kept.
  void append(Mesh&& other);

  bool operator==(const Mesh&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Evaluation

// One evaluation may make at most this many triangles and positions in all, counted before
// anything is allocated; a larger graph fails with "op graph too large: ...".
inline constexpr std::uint64_t MAX_TRIANGLES = 16'000'000;
inline constexpr std::uint64_t MAX_POSITIONS = 32'000'000;

// Evaluates the list in order into a fresh mesh. Fails with one message ("Glb {path}: {why}",
// the budget message, the Text op's font and fill messages) and no mesh.
[[nodiscard]] std::expected<Mesh, std::string> eval(std::span<const Op> ops);

// The same loop appending to an existing mesh. On failure `mesh` may hold part of the list.
[[nodiscard]] std::expected<void, std::string> eval_into(std::span<const Op> ops, Mesh& mesh);

// The Rock op's stone: the 4-step icosphere displaced by three sine terms phased by `seed`,
// stretched (1.18, 0.8, 1.02), three unshared corners per triangle (15,360 positions, 5,120
// triangles whatever the fields), wound outward for either sign of `radius`.
[[nodiscard]] Mesh rock_op(std::uint32_t seed, float radius, std::uint32_t mat);

// The Glb op's model: loaded, scaled so its largest extent is `norm` when norm > 0, centred on
// its box, uvs kept when there is one per position, every triangle `mat`. Fails with
// "Glb {path}: {loader text}" or "Glb {path}: the path holds a NUL character", both on one line
// (control characters escaped).
[[nodiscard]] std::expected<Mesh, std::string> glb_op(const std::string& path, std::uint32_t mat, float norm);

// ---------------------------------------------------------------------------------------------
// JSON

// A whole document that is one JSON array of ops. Messages end with " at line L column C".
[[nodiscard]] std::expected<OpList, std::string> parse_ops(std::string_view text);

// An already parsed tree: an array as an op list, or one op. Messages carry no position, and the
// array form of an op's fields is refused.
[[nodiscard]] std::expected<OpList, std::string> ops_from_tree(const nlohmann::json& value);
[[nodiscard]] std::expected<Op, std::string> op_from_tree(const nlohmann::json& value);

// The list as one pretty-printed JSON array (two-space indent, no trailing newline). Non-finite
// numbers are written as null, which no reader accepts back.
[[nodiscard]] std::string write_ops(std::span<const Op> ops);

// Text-reader entries for documents that embed ops (found by argument-dependent lookup from the
// shared reader's list and optional helpers).
void read_into(util::json::Reader& r, Op& out);
void read_into(util::json::Reader& r, ProfPt& out);

}  // namespace ops
