// Loading and fitting imported subjects, and turning a subject's spin part.
#include "hero/hero.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "gem/vecmath.hpp"
#include "presets/presets.hpp"
#include "util/env.hpp"

namespace hero {
namespace {

// The spin axis from HERO_SPIN_AXIS: exactly three numbers that normalise, else +y.
glm::vec3 spin_axis() {
  if (auto text = util::env("HERO_SPIN_AXIS")) {
    const auto v = presets::parse_float_list(*text, ',');
    if (v.size() == 3) {
      // normalize_or_zero gives the zero vector for a degenerate axis such as "0,0,0", and that
      // case falls through to +y.
      const glm::vec3 axis = gem::detail::normalize_or_zero({v[0], v[1], v[2]});
      if (axis != glm::vec3(0.0f)) return axis;
    }
  }
  return {0.0f, 1.0f, 0.0f};
}

// v turned by the unit quaternion (u, w).
glm::vec3 rotate(glm::vec3 v, glm::vec3 u, float w) {
  using gem::detail::cross3;
  using gem::detail::dot3;
  // v(w² − u·u) + 2(u·v)u + 2w(u×v). For 90° about +y, u = (0, 0.7071, 0) and w = 0.7071, so
  // (1,0,0) maps to (0,0,−1).
  return v * (w * w - dot3(u, u)) + 2.0f * dot3(u, v) * u + 2.0f * w * cross3(u, v);
}

}  // namespace

void fit(import::Imported& model) {
  if (model.positions.empty()) return;
  gem::detail::Box box;
  for (const glm::vec3& p : model.positions) box.add(p);
  const glm::vec3 centre = (box.lo + box.hi) * 0.5f;
  const glm::vec3 side = box.hi - box.lo;
  const float largest = std::fmax(std::fmax(side.x, side.y), side.z);
  // The floor avoids division by zero when every vertex coincides; those vertices still land at
  // the origin. For a box from (0,0,0) to (4,2,1), the centre is (2,1,0.5) and the scale is 0.55,
  // so x ends in [−1.1, 1.1].
  const float scale = FIT_SIZE / std::fmax(largest, 0.000001f);
  for (glm::vec3& p : model.positions) p = (p - centre) * scale;
}

std::expected<gem::GemMesh, std::string> load(const std::filesystem::path& path, bool texture_bound) {
  auto model = import::load_glb(path);
  if (!model) return std::unexpected(fmt::format("--hero: {}", model.error()));
  fit(*model);
  // Texture binding comes after fit, which moves only positions.
  if (texture_bound) model->bind_base_color_texture();
  return std::move(*model).into_gem_mesh();
}

std::expected<SpinSubject, std::string> load_with_spin(const std::filesystem::path& body, const std::filesystem::path& spin,
                                                      bool texture_bound) {
  auto model = import::load_glb(body);
  if (!model) return std::unexpected(fmt::format("--hero body: {}", model.error()));
  auto part = import::load_glb(spin);
  if (!part) return std::unexpected(fmt::format("--hero spin: {}", part.error()));
  SpinSubject s;
  // Appending happens before fit, so body and part share one bounding box and one scale.
  std::tie(s.spin_start, s.spin_end) = model->append(std::move(*part));
  fit(*model);
  glm::vec3 sum(0.0f);
  for (std::size_t i = s.spin_start; i < s.spin_end; ++i) sum += model->positions[i];
  // The mean is taken in fitted coordinates. The max guards an empty spin part, which leaves the
  // pivot at zero.
  s.pivot = sum / static_cast<float>(std::max<std::size_t>(s.spin_end - s.spin_start, 1));
  if (texture_bound) model->bind_base_color_texture();
  s.mesh = std::move(*model);
  return s;
}

gem::GemMesh SpinSubject::mesh_at(float angle) const {
  import::Imported copy = mesh;
  // Half-angle form of the rotation quaternion: u = axis·sin(θ/2), w = cos(θ/2).
  const glm::vec3 u = spin_axis() * std::sin(angle / 2.0f);
  const float w = std::cos(angle / 2.0f);
  // The size check keeps a range past the stored positions from indexing out of bounds.
  for (std::size_t i = spin_start; i < spin_end && i < copy.positions.size(); ++i) {
    copy.positions[i] = pivot + rotate(copy.positions[i] - pivot, u, w);
    // Normals are turned with no pivot offset, and only for vertices that have a normal.
    if (i < copy.normals.size()) copy.normals[i] = rotate(copy.normals[i], u, w);
  }
  return std::move(copy).into_gem_mesh();
}

}  // namespace hero
