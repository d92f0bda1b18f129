// Tracer meshes assembled from generated triangles.
#include "gem/gem.hpp"

#include "gem/vecmath.hpp"

namespace gem {

GemMesh mesh_with_vertex_normals(std::vector<glm::vec3> positions, std::vector<glm::uvec4> tris) {
  std::vector<glm::vec3> sums(positions.size(), glm::vec3(0.0f));
  for (const glm::uvec4& t : tris) {
    const glm::vec3 a = positions[t.x];
    // The cross product is left unnormalised, so each face adds a normal whose length is twice its
    // area, and larger triangles weigh more in every corner's sum.
    const glm::vec3 n = detail::cross3(positions[t.y] - a, positions[t.z] - a);
    sums[t.x] += n;
    sums[t.y] += n;
    sums[t.z] += n;
  }
  GemMesh mesh;
  mesh.norms = pack_normals(sums);
  detail::Box box;
  mesh.verts.reserve(positions.size());
  for (const glm::vec3& p : positions) {
    mesh.verts.emplace_back(p, 0.0f);
    box.add(p);
  }
  // With no positions the bounds keep Box's start values, so lo lies above hi.
  mesh.bmin = box.lo;
  mesh.bmax = box.hi;
  mesh.nodes = build_bvh(positions, tris);
  mesh.tris = std::move(tris);
  return mesh;
}

}  // namespace gem
