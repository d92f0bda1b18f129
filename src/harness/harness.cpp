/*
 * Turns a Scene into the harness's geometry: the orbit camera's eye and view-projection, the
 * screen's in-plane basis, a guarded normalisation, and the glass solid as outward half-spaces.
 * planes picks one builder per shape, and each builder appends to a vector reserved for the
 * largest case. All planes are relative to scene.center, so a world test must add dot(n, center)
 * to each d, as fan_pair does.
 */
#include "harness/harness.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <glm/gtc/matrix_transform.hpp>

#include "util/env.hpp"

namespace harness {

std::string_view debug_name(Shape shape) {
  switch (shape) {
    case Shape::Prism: return "Prism";
    case Shape::Tetrahedron: return "Tetrahedron";
    case Shape::Pyramid: return "Pyramid";
  }
  // Reached only by a value outside the three enumerators.
  return "Prism";
}

std::uint32_t traced_sides(std::uint32_t sides) { return std::clamp(sides, 3u, max_sides); }

glm::vec3 CameraParams::eye() const {
  const float cp = std::cos(pitch);
  return target + distance * glm::vec3(cp * std::cos(yaw), std::sin(pitch), cp * std::sin(yaw));
}

glm::mat4 CameraParams::view_proj(float aspect) const {
  const glm::mat4 view = glm::lookAtRH(eye(), target, glm::vec3(0.0f, 1.0f, 0.0f));
  const glm::mat4 proj = glm::perspectiveRH_ZO(fov_y, aspect, 0.05f, 100.0f);
  return proj * view;
}

Scene headless_scene() {
  Scene s;
  if (util::env("KORVANE_SHAPE") == "tet") s.shape = Shape::Tetrahedron;
  return s;
}

glm::vec3 unit_or_zero(glm::vec3 v) {
  const float len = std::sqrt(glm::dot(v, v));
  // A zero, NaN or infinite length gives zero rather than a division by it.
  if (!(std::isfinite(len) && len > 0.0f)) return glm::vec3(0.0f);
  const glm::vec3 u = v / len;
  return std::isfinite(u.x) && std::isfinite(u.y) && std::isfinite(u.z) ? u : glm::vec3(0.0f);
}

ScreenAxes screen_axes(glm::vec3 n) {
  // Using +Y for normals near ±X keeps the cross product away from zero; e.g. n = (−1, 0, 0) gives
  // u = (0, 0, 1) and v = (0, 1, 0).
  const glm::vec3 a = std::abs(n.x) > 0.9f ? glm::vec3(0.0f, 1.0f, 0.0f) : glm::vec3(1.0f, 0.0f, 0.0f);
  ScreenAxes axes;
  axes.u = glm::normalize(glm::cross(a, n));
  axes.v = glm::cross(n, axes.u);
  return axes;
}

namespace {

constexpr float PI = std::numbers::pi_v<float>;

void prism_planes(const Scene& s, std::vector<Plane>& out) {
  const std::uint32_t n = traced_sides(s.sides);
  // Faces sit at the apothem so the corners land on radius; e.g. 3 sides and radius 1.2 give 1.2 ·
  // cos 60° = 0.6.
  const float apothem = s.radius * std::cos(PI / float(n));
  const float half_len = s.length * 0.5f;
  for (std::uint32_t i = 0; i < n; ++i) {
    const float a = s.roll - PI / 2.0f + (float(i) + 0.5f) / float(n) * 2.0f * PI;
    out.push_back({{std::cos(a), std::sin(a), 0.0f}, apothem});
  }
  out.push_back({{0.0f, 0.0f, 1.0f}, half_len});
  out.push_back({{0.0f, 0.0f, -1.0f}, half_len});
  if (s.bevel > 0.0f) {
    for (std::uint32_t j = 0; j < n; ++j) {
      // Bevel normals point at the corners, halfway between face normals, and cut each corner at
      // radius · (1 − bevel).
      const float a = s.roll - PI / 2.0f + float(j) / float(n) * 2.0f * PI;
      out.push_back({{std::cos(a), std::sin(a), 0.0f}, s.radius * (1.0f - s.bevel)});
    }
  }
}

void tetrahedron_planes(const Scene& s, std::vector<Plane>& out) {
  static constexpr glm::vec3 corners[4] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  const float c = std::cos(s.roll), sn = std::sin(s.roll);
  for (const glm::vec3& corner : corners) {
    const glm::vec3 v = glm::normalize(corner);
    const glm::vec3 turned{v.x * c - v.y * sn, v.x * sn + v.y * c, v.z};
    // Each face lies opposite one cube corner, at distance radius/√3 from the centre, after
    // turning by roll about Z.
    out.push_back({-turned, s.radius * 0.5773502692f});
  }
}

void pyramid_planes(const Scene& s, float yaw, std::vector<Plane>& out) {
  const float w = s.radius, h = s.length;
  const float l = std::sqrt(h * h + w * w);
  // The apex is at (0, h, 0) and the base at y = 0; each slant plane passes through a base edge
  // and the apex.
  const float side_d = w * h / l;
  out.push_back({{h / l, w / l, 0.0f}, side_d});
  out.push_back({{-h / l, w / l, 0.0f}, side_d});
  out.push_back({{0.0f, w / l, h / l}, side_d});
  out.push_back({{0.0f, w / l, -h / l}, side_d});
  out.push_back({{0.0f, -1.0f, 0.0f}, 0.0f});
  if (s.bevel > 0.0f) {
    const float m = std::sqrt(2.0f * h * h + 4.0f * w * w);
    // At bevel 0 this plane just touches the slant edge from (±w, 0, ±w) to the apex; a larger
    // bevel moves it inward.
    const float d = (1.0f - s.bevel) * 2.0f * w * h / m;
    out.push_back({glm::vec3(h, 2.0f * w, h) / m, d});
    out.push_back({glm::vec3(h, 2.0f * w, -h) / m, d});
    out.push_back({glm::vec3(-h, 2.0f * w, h) / m, d});
    out.push_back({glm::vec3(-h, 2.0f * w, -h) / m, d});
  }
  const float c = std::cos(yaw), sn = std::sin(yaw);
  // Turning the normals about Y leaves each d unchanged, since distances are measured from the
  // centre.
  for (Plane& p : out) p.n = {p.n.x * c + p.n.z * sn, p.n.y, -p.n.x * sn + p.n.z * c};
}

}  // namespace

std::vector<Plane> planes(const Scene& scene, float yaw) {
  std::vector<Plane> out;
  out.reserve(2 * max_sides + 2);
  switch (scene.shape) {
    case Shape::Tetrahedron: tetrahedron_planes(scene, out); break;
    case Shape::Pyramid: pyramid_planes(scene, yaw, out); break;
    case Shape::Prism:
    default: prism_planes(scene, out); break;
  }
  return out;
}

}  // namespace harness
