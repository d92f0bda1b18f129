#pragma once
// Inside the evaluator: the evaluation budget and one builder per op kind. Not part of the
// module's public face; later kinds add their builders here.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ops/boolean.hpp"
#include "ops/ops.hpp"

namespace ops::detail {

// Counts every triangle and position an evaluation makes, across nested lists, and refuses a
// charge that would take the total past MAX_TRIANGLES or MAX_POSITIONS. Builders charge their
// exact counts before they allocate, so a hostile count fails fast instead of exhausting memory
// or wrapping the 32-bit indices.
class Budget {
 public:
  Budget() = default;
  // A smaller budget than the evaluator's own, for callers that must stay quick on any input.
  Budget(std::uint64_t max_triangles, std::uint64_t max_positions)
      : max_triangles_(max_triangles), max_positions_(max_positions) {}

  // Counts saturate at UINT64_MAX; callers may pass products from sat_mul.
  [[nodiscard]] std::expected<void, std::string> charge(std::string_view kind, std::uint64_t triangles,
                                                        std::uint64_t positions);

  // The work all Boolean ops of the evaluation may do between them.
  BooleanWork boolean_work;

 private:
  std::uint64_t max_triangles_ = MAX_TRIANGLES;
  std::uint64_t max_positions_ = MAX_POSITIONS;
  std::uint64_t triangles_ = 0;
  std::uint64_t positions_ = 0;
};

[[nodiscard]] std::uint64_t sat_add(std::uint64_t a, std::uint64_t b);
[[nodiscard]] std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b);

// An f32 count to a whole number the way the formulas need it: truncated toward zero, negative
// or NaN as 0, too large as the largest count.
[[nodiscard]] std::uint64_t count_from_f32(float value);

// Evaluates `ops` onto `mesh` under one shared budget (nested lists pass it down).
[[nodiscard]] std::expected<void, std::string> eval_into(std::span<const Op> ops, Mesh& mesh, Budget& budget);

// Primitive builders. Each charges the budget, then writes its op's mesh into `out`, which must
// be empty, except Tread, which appends to the running mesh with indices relative to it.
[[nodiscard]] std::expected<void, std::string> build_revolve(const Revolve& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_cube(const Cube& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_cylinder(const Cylinder& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_wheel(const Wheel& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_extrude(const Extrude& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_tread(const Tread& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_rough(const Rough& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_rock(const Rock& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_glb(const Glb& op, Mesh& out, Budget& budget);

// Placement modifiers. Each evaluates its sub list under the same budget (always, so a failure
// inside stops the evaluation even when nothing is placed), then writes its copies into `out`,
// which must be empty; array copies are charged before they are made.
[[nodiscard]] std::expected<void, std::string> build_transform(const Transform& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_array_radial(const ArrayRadial& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_array_linear(const ArrayLinear& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_wrap(const Wrap& op, Mesh& out, Budget& budget);
// Evaluates `a`, then `b`, and writes their union, difference or intersection as polygon fans.
[[nodiscard]] std::expected<void, std::string> build_boolean(const Boolean& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_text(const Text& op, Mesh& out, Budget& budget);

// Face modifiers (faces.cpp, bevel.cpp, subsurf.cpp): evaluate the sub list under the same budget,
// then charge and build the rebuilt mesh into `out`, which must be empty.
[[nodiscard]] std::expected<void, std::string> build_extrude_normals(const ExtrudeNormals& op, Mesh& out,
                                                                     Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_bevel(const Bevel& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<void, std::string> build_subsurf(const Subsurf& op, Mesh& out, Budget& budget);
[[nodiscard]] std::expected<Mesh, std::string> extrude_normals(const Mesh& mesh, float amount, float inset,
                                                               bool checker, Budget& budget);
[[nodiscard]] std::expected<Mesh, std::string> bevel(const Mesh& mesh, float amount, Budget& budget);
[[nodiscard]] std::expected<Mesh, std::string> subsurf(const Mesh& mesh, std::uint32_t iters, Budget& budget);

// Drops the triangles from `first_tri` on that use a non-finite position from `first_pos` on, and
// sets those positions (and non-finite uvs) to zero, so no NaN or infinity leaves an op.
void drop_non_finite(Mesh& mesh, std::size_t first_pos, std::size_t first_tri);

// A point at `radius` and `angle` (radians) about Z, at height z.
[[nodiscard]] glm::vec3 polar(float radius, float angle, float z);

// Reverses the winding of every triangle from `first_tri` on, (a, b, c) becoming (a, c, b): a
// solid built inside out is turned outward. Positions, uvs and material ids stay.
void reverse_winding(Mesh& mesh, std::size_t first_tri = 0);

// Six times the signed first moment about the Z axis of a closed loop in the (s, z) half plane
// (s distance from the axis, z height), in double. A full turn of the loop about Z encloses 2π
// times the moment, so the lathe of a loop winds outward as built when this is positive (a loop
// counter-clockwise with s to the right and z up, on the positive side of the axis) and inside
// out when it is negative; zero (a loop without area, or balanced across the axis) says nothing.
[[nodiscard]] double axis_moment6(std::span<const glm::vec2> loop);

}  // namespace ops::detail
