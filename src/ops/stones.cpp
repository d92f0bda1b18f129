// Primitives whose geometry comes from outside the op module: the rough diamond of the scene
// model (Rough), a displaced icosphere (Rock) and an imported GLB model (Glb). Every triangle
// takes the op's material id; triangles keep their source's order and winding, except that a
// stone its numbers mirror (a negative Rough height or Rock radius) has each triangle's corners
// reversed, so that it faces out like any other.
#include "ops/arms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gem/gem.hpp"
#include "import/import.hpp"
#include "util/text.hpp"

namespace ops {
namespace {

// The Rough op always grows the diamond at the default subdivision: 10·4⁶ + 2 vertices and
// 20·4⁶ triangles, charged before the generator runs.
constexpr std::uint64_t ROUGH_POSITIONS = 40'962;
constexpr std::uint64_t ROUGH_TRIANGLES = 81'920;
constexpr std::uint32_t ROCK_STEPS = 4;
constexpr std::uint64_t ROCK_TRIANGLES = 5'120;

struct Box {
  glm::vec3 lo{std::numeric_limits<float>::max()};
  glm::vec3 hi{-std::numeric_limits<float>::max()};
};

// Bounds over every coordinate that is a number; NaN coordinates are skipped.
Box bounds_of(const std::vector<glm::vec3>& positions) {
  Box box;
  for (const glm::vec3& p : positions)
    for (int axis = 0; axis < 3; ++axis) {
      if (std::isnan(p[axis])) continue;
      box.lo[axis] = std::min(box.lo[axis], p[axis]);
      box.hi[axis] = std::max(box.hi[axis], p[axis]);
    }
  return box;
}

}  // namespace

Mesh rock_op(std::uint32_t seed, float radius, std::uint32_t mat) {
  const gem::Icosphere sphere = gem::icosphere(ROCK_STEPS);
  const float c = static_cast<float>(seed) * 0.618f;
  std::vector<glm::vec3> displaced;
  displaced.reserve(sphere.positions.size());
  for (const glm::vec3& p : sphere.positions) {
    const float bumps = 0.55f * std::sin(3.1f * p.x + c) * std::cos(2.7f * p.y - c) +
                        0.28f * std::sin(6.3f * p.y + c) * std::cos(5.1f * p.z) +
                        0.16f * std::sin(11.0f * p.x - c) * std::sin(9.4f * p.z + c);
    const float r = radius * (1.0f + 0.3f * bumps);
    displaced.emplace_back(p.x * r * 1.18f, p.y * r * 0.8f, p.z * r * 1.02f);
  }
  // Flat facets: three unshared corners per triangle.
  Mesh mesh;
  mesh.positions.reserve(sphere.tris.size() * 3);
  mesh.tris.reserve(sphere.tris.size());
  for (const glm::uvec3& t : sphere.tris) {
    const auto n = static_cast<std::uint32_t>(mesh.positions.size());
    mesh.positions.insert(mesh.positions.end(), {displaced[t.x], displaced[t.y], displaced[t.z]});
    mesh.tris.push_back({n, n + 1, n + 2, mat});
  }
  mesh.uvs.assign(mesh.positions.size(), glm::vec2(0.0f));
  // The bump factor stays within 1 ± 0.3, so every corner's r takes the sign of `radius`: a
  // negative radius mirrors the whole stone through the origin and would turn it inside out.
  if (radius < 0.0f) detail::reverse_winding(mesh);
  return mesh;
}

std::expected<Mesh, std::string> glb_op(const std::string& path, std::uint32_t mat, float norm) {
  // The file system would read the path only up to a NUL and load some other file. Paths and
  // loader texts are quoted on one line: a stop message must not be split or drive the terminal.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(fmt::format("Glb {}: the path holds a NUL character", util::one_line(path)));
  auto model = import::load_glb(path);
  if (!model) return std::unexpected(fmt::format("Glb {}: {}", util::one_line(path), util::one_line(model.error())));
  Mesh mesh;
  mesh.positions = std::move(model->positions);
  if (mesh.positions.empty()) return mesh;

  if (norm > 0.0f) {  // false for NaN
    const Box box = bounds_of(mesh.positions);
    const glm::vec3 centre = (box.lo + box.hi) * 0.5f;
    const glm::vec3 extent = box.hi - box.lo;
    const float largest = std::max({extent.x, extent.y, extent.z, 1e-6f});
    const float k = norm / largest;
    for (glm::vec3& p : mesh.positions) p = (p - centre) * k;
  }
  const Box box = bounds_of(mesh.positions);
  const glm::vec3 centre = (box.lo + box.hi) * 0.5f;
  for (glm::vec3& p : mesh.positions) p -= centre;

  if (model->uvs.size() == mesh.positions.size())
    mesh.uvs = std::move(model->uvs);
  else
    mesh.uvs.assign(mesh.positions.size(), glm::vec2(0.0f));
  mesh.tris = std::move(model->tris);
  for (glm::uvec4& t : mesh.tris) t.w = mat;
  return mesh;
}

namespace detail {

std::expected<void, std::string> build_rough(const Rough& op, Mesh& out, Budget& budget) {
  if (auto ok = budget.charge("Rough", ROUGH_TRIANGLES, ROUGH_POSITIONS); !ok) return ok;
  // Only seed and height come from the op: the same op gives the same stone in any scene.
  gem::Params params{};
  params.seed = op.seed;
  params.height = op.height;
  const gem::GemMesh stone = gem::generate(params);
  out.positions.reserve(stone.verts.size());
  for (const glm::vec4& v : stone.verts) out.positions.emplace_back(v.x, v.y, v.z);
  out.uvs.assign(out.positions.size(), glm::vec2(0.0f));
  out.tris.reserve(stone.tris.size());
  for (const glm::uvec4& t : stone.tris) out.tris.push_back({t.x, t.y, t.z, op.mat});
  // The generator stands the stone on the floor scaled by `height` over the stone's own height
  // and, whenever it scales, reports `height` as the top of its bounds. A negative height thus
  // mirrors the stone through a point (the scale's cube is negative) and leaves the top below
  // zero; a stone too flat to scale keeps its size and a top at or above zero, and a zero height
  // collapses it. Only the mirrored stone is turned.
  if (stone.bmax.y < 0.0f) reverse_winding(out);
  return {};
}

std::expected<void, std::string> build_rock(const Rock& op, Mesh& out, Budget& budget) {
  if (auto ok = budget.charge("Rock", ROCK_TRIANGLES, ROCK_TRIANGLES * 3); !ok) return ok;
  out = rock_op(op.seed, op.radius, op.mat);
  return {};
}

std::expected<void, std::string> build_glb(const Glb& op, Mesh& out, Budget& budget) {
  auto mesh = glb_op(op.path, op.mat, op.norm);
  if (!mesh) return std::unexpected(std::move(mesh.error()));
  // The loader bounds a model's size; the charge keeps the whole graph within the evaluation's.
  if (auto ok = budget.charge("Glb", mesh->tris.size(), mesh->positions.size()); !ok) return ok;
  out = std::move(*mesh);
  return {};
}

}  // namespace detail
}  // namespace ops
