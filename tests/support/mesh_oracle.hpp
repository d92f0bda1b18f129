#pragma once
// Independent measures of an op-graph mesh for tests: enclosed volume, surface area, bounds and
// the record's invariants, all in double precision so they do not share the evaluator's f32
// rounding.
#include <cstdint>
#include <optional>
#include <string>

#include <glm/vec3.hpp>

#include "ops/ops.hpp"

namespace testsupport {

// Six times the signed volume enclosed by the triangles: positive when they wind
// counter-clockwise seen from outside. Exact for a closed mesh; open meshes give the volume of
// the cone from the origin.
[[nodiscard]] double signed_volume6(const ops::Mesh& mesh);
[[nodiscard]] inline double signed_volume(const ops::Mesh& mesh) { return signed_volume6(mesh) / 6.0; }

// Total area of the triangles, or of those carrying material `mat` only.
[[nodiscard]] double surface_area(const ops::Mesh& mesh, std::optional<std::uint32_t> mat = std::nullopt);

// Axis-aligned box over every position; `empty` when there are none.
struct MeshBounds {
  glm::dvec3 lo{0.0};
  glm::dvec3 hi{0.0};
  bool empty = true;
  [[nodiscard]] glm::dvec3 size() const { return hi - lo; }
  [[nodiscard]] glm::dvec3 centre() const { return (lo + hi) * 0.5; }
};
[[nodiscard]] MeshBounds bounds(const ops::Mesh& mesh);

// The first broken invariant of the record ("" when none): one uv per position, every index in
// range, every position finite.
[[nodiscard]] std::string mesh_invariant_error(const ops::Mesh& mesh);

}  // namespace testsupport
