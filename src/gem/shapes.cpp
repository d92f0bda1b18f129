// The blank recipe's cube and the unit icosphere.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "gem/gem.hpp"
#include "gem/vecmath.hpp"

namespace gem {

GemMesh cube(std::uint32_t mat, float edge, float angle_rad) {
  struct Face {
    glm::vec3 n, u, v;
  };
  // For every face u × v equals n, and the corners below run counter-clockwise in u, v. As a
  // result, both triangles wind outward, and their four vertices carry the face's own flat normal.
  static const Face FACES[6] = {
      {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
      {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},  {{0, -1, 0}, {0, 0, 1}, {-1, 0, 0}},
      {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}, {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}},
  };
  const float h = edge * 0.5f;
  const float s = std::sin(angle_rad), c = std::cos(angle_rad);

  GemMesh mesh;
  std::vector<glm::vec3> positions;
  positions.reserve(24);
  mesh.norms.reserve(24);
  mesh.tris.reserve(12);
  for (std::uint32_t f = 0; f < 6; ++f) {
    const Face& face = FACES[f];
    const glm::vec3 corners[4] = {face.n - face.u - face.v, face.n + face.u - face.v, face.n + face.u + face.v,
                                  face.n - face.u + face.v};
    // The same rotation about +Y as the stone's spin, applied to the normal.
    const glm::vec3 n{face.n.x * c + face.n.z * s, face.n.y, face.n.z * c - face.n.x * s};
    for (const glm::vec3& corner : corners) {
      const glm::vec3 p = corner * h;
      // Adding h moves the bottom from −h to 0, and 0.005 lifts it clear of the floor.
      positions.emplace_back(p.x * c + p.z * s, (p.y + h) + 0.005f, p.z * c - p.x * s);
      mesh.norms.emplace_back(n, 0.0f);
    }
    const std::uint32_t b = 4 * f;
    mesh.tris.emplace_back(b, b + 1, b + 2, mat);
    mesh.tris.emplace_back(b, b + 2, b + 3, mat);
  }
  detail::Box box;
  for (const glm::vec3& p : positions) {
    box.add(p);
    mesh.verts.emplace_back(p, 0.0f);
  }
  mesh.bmin = box.lo;
  mesh.bmax = box.hi;
  // Runs only once all positions exist; it reorders mesh.tris into leaf order.
  mesh.nodes = build_bvh(positions, mesh.tris);
  return mesh;
}

Icosphere icosphere(std::uint32_t steps) {
  steps = std::min(steps, MAX_SUBDIV);
  // The unit-length form of (0, ±1, ±φ) and its cyclic permutations.
  const float a = 0.5257311f, b = 0.8506508f;
  Icosphere ico;
  ico.positions = {{-a, b, 0}, {a, b, 0}, {-a, -b, 0}, {a, -b, 0}, {0, -a, b}, {0, a, b},
                   {0, -a, -b}, {0, a, -b}, {b, 0, -a}, {b, 0, a}, {-b, 0, -a}, {-b, 0, a}};
  ico.tris = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
              {11, 10, 2}, {10, 7, 6}, {7, 1, 8},   {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
              {3, 8, 9},  {4, 9, 5},  {2, 4, 11},  {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
  for (std::uint32_t step = 0; step < steps; ++step) {
    // Each edge is shared by two triangles, so a step adds one vertex per edge: 1.5 per triangle.
    std::unordered_map<std::uint64_t, std::uint32_t> midpoints;
    midpoints.reserve(ico.tris.size() * 3 / 2);
    ico.positions.reserve(ico.positions.size() + ico.tris.size() * 3 / 2);
    const auto midpoint = [&](std::uint32_t p, std::uint32_t q) {
      // The key is the unordered pair, so both triangles that share an edge get the same midpoint.
      const std::uint64_t key = (std::uint64_t{std::min(p, q)} << 32) | std::max(p, q);
      // The index is taken before the push, and it equals the new vertex's position in the list.
      const auto [it, added] = midpoints.try_emplace(key, static_cast<std::uint32_t>(ico.positions.size()));
      // Normalising puts the midpoint back on the unit sphere; 12 vertices become 42, then 162.
      if (added) ico.positions.push_back(detail::normalize(ico.positions[p] + ico.positions[q]));
      return it->second;
    };
    std::vector<glm::uvec3> next;
    next.reserve(ico.tris.size() * 4);
    for (const glm::uvec3& t : ico.tris) {
      const std::uint32_t mij = midpoint(t.x, t.y);
      const std::uint32_t mjk = midpoint(t.y, t.z);
      const std::uint32_t mki = midpoint(t.z, t.x);
      // Each child keeps its parent's winding, so the triangles stay counter-clockwise seen from
      // outside.
      next.emplace_back(t.x, mij, mki);
      next.emplace_back(t.y, mjk, mij);
      next.emplace_back(t.z, mki, mjk);
      next.emplace_back(mij, mjk, mki);
    }
    ico.tris = std::move(next);
  }
  return ico;
}

}  // namespace gem
