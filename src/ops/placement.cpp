// Placement modifiers: Transform, ArrayRadial, ArrayLinear and Wrap. Each evaluates its sub list
// once into a fresh mesh and writes moved copies of it; uvs, triangle indices and material ids
// pass through unchanged, except that a mirroring Transform reverses each triangle's corners.
#include "ops/arms.hpp"

#include <cmath>
#include <cstdint>

#include <glm/mat3x3.hpp>

#include "util/xform.hpp"

namespace ops::detail {
namespace {

// The sub list's mesh, evaluated under the shared budget so a failure inside (a missing model)
// stops the evaluation even when the modifier then writes nothing.
std::expected<Mesh, std::string> eval_sub(const OpList& sub, Budget& budget) {
  Mesh mesh;
  if (auto done = eval_into(sub, mesh, budget); !done) return std::unexpected(std::move(done.error()));
  return mesh;
}

// Appends `count` copies of `sub` to `out`, copy i with every position moved by place(i, p).
// The copies are charged before anything is allocated; an empty sub mesh runs no loop, so a
// count of four billion costs nothing.
template <typename Place>
std::expected<void, std::string> copies(std::string_view kind, const Mesh& sub, std::uint64_t count, Mesh& out,
                                        Budget& budget, Place place) {
  if (sub.positions.empty() || count == 0) return {};
  const std::uint64_t triangles = sat_mul(count, sub.tris.size());
  const std::uint64_t positions = sat_mul(count, sub.positions.size());
  if (auto ok = budget.charge(kind, triangles, positions); !ok) return ok;
  out.positions.reserve(positions);
  out.uvs.reserve(positions);
  out.tris.reserve(triangles);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    for (const glm::vec3& p : sub.positions) out.positions.push_back(place(i, p));
    out.uvs.insert(out.uvs.end(), sub.uvs.begin(), sub.uvs.end());
    for (const glm::uvec4& t : sub.tris) out.tris.push_back({t.x + base, t.y + base, t.z + base, t.w});
  }
  return {};
}

}  // namespace

std::expected<void, std::string> build_transform(const Transform& op, Mesh& out, Budget& budget) {
  auto sub = eval_sub(op.sub, budget);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const glm::vec3 radians(op.rotate[0] * util::kRadiansPerDegree, op.rotate[1] * util::kRadiansPerDegree,
                          op.rotate[2] * util::kRadiansPerDegree);
  // Rx · Ry · Rz for column vectors: a point turns about Z first, then Y, then X (fixed axes).
  const glm::mat3 rotation = util::rotation_matrix(util::quat_from_euler_xyz(radians));
  const glm::vec3 translate(op.translate[0], op.translate[1], op.translate[2]);
  // One copy, moved in place: the sub mesh's triangles were charged when it was built.
  out = std::move(*sub);
  for (glm::vec3& p : out.positions) p = rotation * (op.scale * p) + translate;
  // A negative scale mirrors the mesh through a point (the determinant is scale³): reversed, its
  // triangles keep facing the side they faced before.
  if (op.scale < 0.0f) reverse_winding(out);
  return {};
}

std::expected<void, std::string> build_array_radial(const ArrayRadial& op, Mesh& out, Budget& budget) {
  auto sub = eval_sub(op.sub, budget);
  if (!sub) return std::unexpected(std::move(sub.error()));
  const auto count = static_cast<float>(op.count);
  return copies("ArrayRadial", *sub, op.count, out, budget, [&](std::uint64_t i, glm::vec3 p) {
    const float angle = (static_cast<float>(i) / count + op.phase) * util::kTwoPi;
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    return glm::vec3(p.x * c - p.y * s, p.x * s + p.y * c, p.z);
  });
}

std::expected<void, std::string> build_array_linear(const ArrayLinear& op, Mesh& out, Budget& budget) {
  auto sub = eval_sub(op.sub, budget);
  if (!sub) return std::unexpected(std::move(sub.error()));
  return copies("ArrayLinear", *sub, op.count, out, budget, [&](std::uint64_t i, glm::vec3 p) {
    const auto k = static_cast<float>(i);
    return glm::vec3(p.x + k * op.step[0], p.y + k * op.step[1], p.z + k * op.step[2]);
  });
}

std::expected<void, std::string> build_wrap(const Wrap& op, Mesh& out, Budget& budget) {
  auto sub = eval_sub(op.sub, budget);
  if (!sub) return std::unexpected(std::move(sub.error()));
  // The bend divides by r: a zero or non-finite radius has no circle to roll onto.
  const float r = op.r;
  if (r == 0.0f || !std::isfinite(r)) return {};
  out = std::move(*sub);
  for (glm::vec3& p : out.positions) {
    const float angle = p.x / r;
    const float radius = r + p.z;
    p = {radius * std::cos(angle), radius * std::sin(angle), p.y};
  }
  return {};
}

}  // namespace ops::detail
