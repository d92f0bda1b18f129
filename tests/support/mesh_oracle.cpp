/*
 * Computes mesh measures in double precision by widening each float position before any
 * arithmetic. Triple products are summed for six times the signed volume, and halved cross-product
 * lengths for area. Bounds are a running min/max box, and the record's invariants are checked in
 * order.
 */
#include "support/mesh_oracle.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <glm/geometric.hpp>

namespace testsupport {

double signed_volume6(const ops::Mesh& mesh) {
  double v = 0.0;
  for (const glm::uvec4& t : mesh.tris) {
    const glm::dvec3 a(mesh.positions[t.x]), b(mesh.positions[t.y]), c(mesh.positions[t.z]);
    // a · (b × c) is six times the signed volume of the tetrahedron from the origin to the
    // triangle; for example a=(1,0,0), b=(0,1,0), c=(0,0,1) gives 1.
    v += glm::dot(a, glm::cross(b, c));
  }
  return v;
}

double surface_area(const ops::Mesh& mesh, std::optional<std::uint32_t> mat) {
  double area = 0.0;
  for (const glm::uvec4& t : mesh.tris) {
    if (mat && t.w != *mat) continue;
    const glm::dvec3 a(mesh.positions[t.x]), b(mesh.positions[t.y]), c(mesh.positions[t.z]);
    area += 0.5 * glm::length(glm::cross(b - a, c - a));
  }
  return area;
}

MeshBounds bounds(const ops::Mesh& mesh) {
  MeshBounds box;
  for (const glm::vec3& p : mesh.positions) {
    const glm::dvec3 d(p);
    // The first position seeds both corners, so the box never takes in the default origin.
    if (box.empty) {
      box.lo = box.hi = d;
      box.empty = false;
    } else {
      box.lo = glm::min(box.lo, d);
      box.hi = glm::max(box.hi, d);
    }
  }
  return box;
}

std::string mesh_invariant_error(const ops::Mesh& mesh) {
  if (mesh.uvs.size() != mesh.positions.size())
    return fmt::format("{} uvs for {} positions", mesh.uvs.size(), mesh.positions.size());
  for (std::size_t i = 0; i < mesh.tris.size(); ++i) {
    const glm::uvec4& t = mesh.tris[i];
    // Only x, y and z index positions; w is the material number that surface_area compares.
    if (std::max({t.x, t.y, t.z}) >= mesh.positions.size())
      return fmt::format("triangle {} ({}, {}, {}) indexes past {} positions", i, t.x, t.y, t.z, mesh.positions.size());
  }
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    const glm::vec3& p = mesh.positions[i];
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
      return fmt::format("position {} ({}, {}, {}) is not finite", i, p.x, p.y, p.z);
  }
  return "";
}

}  // namespace testsupport
