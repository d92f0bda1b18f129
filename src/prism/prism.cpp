/*
 * Builds the raster preview's glass solid as a triangle list. build() picks the builder from the
 * shape. build_prism turns a regular polygon ring along Z into side quads and two fan caps.
 * build_tetrahedron turns four corners about Z and emits one triangle per face. No vertex is
 * shared between faces, so each carries its own face's normal and the shading is flat.
 */
#include "prism/prism.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace prism {

Mesh build(const harness::Scene& scene) {
  return scene.shape == harness::Shape::Tetrahedron ? build_tetrahedron(scene) : build_prism(scene);
}

Mesh build_prism(const harness::Scene& scene) {
  // Fewer than three sides cannot close a ring, so 0, 1 or 2 become a triangle.
  const std::uint32_t n = std::max<std::uint32_t>(scene.sides, 3);
  const float r = scene.radius, h = scene.length * 0.5f;
  constexpr float two_pi = 6.2831855f, half_pi = 1.5707964f;
  std::vector<glm::vec2> ring(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    // Angles start at −π/2, so with roll 0 the first corner is (0, −r); for n = 3 the corners sit
    // at −90°, 30° and 150°, counter-clockwise.
    float a = float(i) / float(n) * two_pi + scene.roll - half_pi;
    ring[i] = {r * std::cos(a), r * std::sin(a)};
  }
  Mesh m;
  m.vertices.reserve(6 * n + 2);
  m.indices.reserve(12 * n);
  for (std::uint32_t j = 0; j < n; ++j) {
    glm::vec2 a = ring[j], b = ring[(j + 1) % n];
    glm::vec2 e = b - a;
    float len = glm::length(e);
    // (e.y, −e.x) turns the edge a quarter turn clockwise, which points outward on a
    // counter-clockwise ring; a zero radius gives zero-length edges and a zero normal instead of a
    // division by zero.
    glm::vec3 normal = len > 0.0f ? glm::vec3(e.y, -e.x, 0.0f) / len : glm::vec3(0.0f);
    auto base = std::uint32_t(m.vertices.size());
    for (auto p : {glm::vec3(a, -h), glm::vec3(b, -h), glm::vec3(b, h), glm::vec3(a, h)}) m.vertices.push_back({p, normal});
    for (std::uint32_t k : {0u, 1u, 2u, 0u, 2u, 3u}) m.indices.push_back(base + k);
  }
  for (bool top : {true, false}) {
    const float z = top ? h : -h;
    const glm::vec3 normal(0.0f, 0.0f, top ? 1.0f : -1.0f);
    auto centre = std::uint32_t(m.vertices.size());
    m.vertices.push_back({{0.0f, 0.0f, z}, normal});
    for (std::uint32_t i = 0; i < n; ++i) m.vertices.push_back({glm::vec3(ring[i], z), normal});
    // The top winds counter-clockwise seen from +Z, the bottom seen from −Z.
    for (std::uint32_t k = 1; k <= n; ++k) {
      // At k = n, next wraps back to centre + 1, which closes the fan.
      std::uint32_t here = centre + k, next = centre + 1 + (k % n);
      for (std::uint32_t i : {centre, top ? here : next, top ? next : here}) m.indices.push_back(i);
    }
  }
  return m;
}

Mesh build_tetrahedron(const harness::Scene& scene) {
  // These alternate cube corners form a regular tetrahedron centred on the origin; normalizing
  // puts each at distance 1 before the radius scales it.
  const glm::vec3 cube[4] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  const float c = std::cos(scene.roll), s = std::sin(scene.roll);
  glm::vec3 corner[4];
  for (int i = 0; i < 4; ++i) {
    glm::vec3 v = glm::normalize(cube[i]);
    corner[i] = glm::vec3(v.x * c - v.y * s, v.x * s + v.y * c, v.z) * scene.radius;
  }
  const int faces[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
  Mesh m;
  for (const auto& f : faces) {
    glm::vec3 a = corner[f[0]], b = corner[f[1]], d = corner[f[2]];
    glm::vec3 cr = glm::cross(b - a, d - a);
    float len = glm::length(cr);
    glm::vec3 normal = len > 0.0f ? cr / len : glm::vec3(0.0f);
    // The solid is centred on the origin, so an outward normal has a positive dot product with any
    // corner of its face; the flip makes every normal outward whatever the face's corner order.
    if (glm::dot(normal, a) < 0.0f) normal = -normal;
    for (auto p : {a, b, d}) {
      m.indices.push_back(std::uint32_t(m.vertices.size()));
      m.vertices.push_back({p, normal});
    }
  }
  return m;
}

}  // namespace prism
