#pragma once
// The raster preview's glass solid as flat-shaded triangles: the N-sided prism (also drawn for a
// pyramid scene) or the small tetrahedron whose corners lie at the radius. The preview ignores
// the scene's centre, bevel and yaw: the solid sits at the origin, unchamfered.
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <glm/vec3.hpp>

#include "harness/harness.hpp"

namespace prism {

// One vertex as the vertex stage reads it (stride 24): position at 0, normal at 12.
struct Vertex {
  glm::vec3 pos{0.0f};
  glm::vec3 normal{0.0f};
};
static_assert(sizeof(Vertex) == 24 && std::is_trivially_copyable_v<Vertex>);
static_assert(offsetof(Vertex, pos) == 0 && offsetof(Vertex, normal) == 12);

struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // three per triangle
};

// The tetrahedron for a Tetrahedron scene, the prism for every other shape.
[[nodiscard]] Mesh build(const harness::Scene& scene);
// max(sides, 3) sides around Z, length along Z: 6N + 2 vertices, 12N indices, normals outward.
[[nodiscard]] Mesh build_prism(const harness::Scene& scene);
// 12 vertices and 12 indices; corners at the radius, turned about Z by the roll.
[[nodiscard]] Mesh build_tetrahedron(const harness::Scene& scene);

}  // namespace prism
