// Posing an evaluated op mesh like the tyre and packing it into a tracer mesh.
#include "tire/tire.hpp"

#include <cmath>
#include <string_view>

#include "gem/vecmath.hpp"
#include "logging/logging.hpp"

namespace tire {
namespace {

// Single-precision cosine and sine of the tilt about X (0.42 rad) and of the turn about Y
// (0.56 rad); written out so the frame the tracer reads matches the mesh bit for bit.
constexpr float COS_TILT = 0.9130889f, SIN_TILT = 0.40776044f;
constexpr float COS_TURN = 0.8472551f, SIN_TURN = 0.5311862f;

std::expected<gem::GemMesh, std::string> pack(std::vector<glm::vec3> positions, std::span<const glm::uvec4> tris,
                                              std::string_view label) {
  auto smoothed = auto_smooth(positions, tris);
  if (!smoothed) return std::unexpected(std::move(smoothed.error()));
  positions.clear();
  positions.shrink_to_fit();

  gem::GemMesh mesh;
  gem::detail::Box box;
  mesh.verts.reserve(smoothed->positions.size());
  mesh.norms.reserve(smoothed->normals.size());
  for (std::size_t i = 0; i < smoothed->positions.size(); ++i) {
    box.add(smoothed->positions[i]);
    mesh.verts.emplace_back(smoothed->positions[i], 0.0f);
    mesh.norms.emplace_back(smoothed->normals[i], 0.0f);
  }
  mesh.bmin = box.lo;
  mesh.bmax = box.hi;
  mesh.tris = std::move(smoothed->tris);
  mesh.nodes = gem::build_bvh(smoothed->positions, mesh.tris);
  logging::get("korvane::tire").info("{}: {} verts, {} tris", label, mesh.verts.size(), mesh.tris.size());
  return mesh;
}

}  // namespace

glm::vec3 tilt(glm::vec3 p) {
  const float y2 = COS_TILT * p.y + SIN_TILT * p.z;
  const float z2 = COS_TILT * p.z - SIN_TILT * p.y;
  const float x3 = COS_TURN * p.x - SIN_TURN * z2;
  const float z3 = COS_TURN * z2 + SIN_TURN * p.x;
  return {x3, y2, z3};
}

glm::vec3 pose(glm::vec3 p, float spin) {
  const float c = std::cos(spin), s = std::sin(spin);
  return tilt({c * p.x - s * p.y, s * p.x + c * p.y, p.z});
}

std::expected<gem::GemMesh, std::string> build_rotated(const ops::Mesh& mesh, float spin) {
  std::vector<glm::vec3> posed;
  posed.reserve(mesh.positions.size());
  for (const glm::vec3& p : mesh.positions) posed.push_back(pose(p, spin));
  return pack(std::move(posed), mesh.tris, "tire");
}

std::expected<gem::GemMesh, std::string> mesh_from_ops(std::span<const ops::Op> ops) {
  auto mesh = ops::eval(ops);
  if (!mesh) return std::unexpected(std::move(mesh.error()));
  return build_rotated(*mesh, 0.0f);
}

std::expected<gem::GemMesh, std::string> mesh_from_ops_plain(std::span<const ops::Op> ops) {
  auto mesh = ops::eval(ops);
  if (!mesh) return std::unexpected(std::move(mesh.error()));
  return pack(std::move(mesh->positions), mesh->tris, "inline ops");
}

}  // namespace tire
