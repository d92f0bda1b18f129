// The op graph's triangle soup: quads and appending.
#include "ops/ops.hpp"

#include <cmath>
#include <utility>

#include "ops/arms.hpp"
#include "util/check.hpp"
#include "util/grow.hpp"

namespace ops {

void Mesh::quad(glm::vec3 a, glm::vec3 b, glm::vec3 c, glm::vec3 d, std::uint32_t mat) {
  const auto n = static_cast<std::uint32_t>(positions.size());
  positions.insert(positions.end(), {a, b, c, d});
  uvs.insert(uvs.end(), 4, glm::vec2(0.0f));
  tris.push_back({n, n + 1, n + 2, mat});
  tris.push_back({n, n + 2, n + 3, mat});
}

void Mesh::append(Mesh&& other) {
  // When this mesh has neither positions nor triangles, it takes `other` whole and skips the index
  // shift; a mesh holding positions but no triangles still goes through the offset path.
  if (positions.empty() && tris.empty()) {
    *this = std::move(other);
    return;
  }
  // Indices are 32-bit; the evaluation budget keeps every mesh far below this.
  KV_CHECK(positions.size() + other.positions.size() <= (std::uint64_t{1} << 32), "append of {} positions onto {}",
           other.positions.size(), positions.size());
  const auto base = static_cast<std::uint32_t>(positions.size());
  positions.insert(positions.end(), other.positions.begin(), other.positions.end());
  uvs.insert(uvs.end(), other.uvs.begin(), other.uvs.end());
  // Corner indices are raised by `base`, the old position count, while `w` (the material id) is
  // copied as is.
  util::reserve_more(tris, other.tris.size());
  for (const glm::uvec4& t : other.tris) tris.push_back({t.x + base, t.y + base, t.z + base, t.w});
  // `other` ends empty, so the caller never keeps a second copy of the moved triangles.
  other = Mesh{};
}

namespace detail {

// The angle is in radians from +X toward +Y; for example, radius 2 at angle π/2 gives about (0, 2,
// z).
glm::vec3 polar(float radius, float angle, float z) {
  return {radius * std::cos(angle), radius * std::sin(angle), z};
}

// Swapping the second and third corner flips each triangle from `first_tri` on; earlier triangles
// keep their winding.
void reverse_winding(Mesh& mesh, std::size_t first_tri) {
  for (std::size_t i = first_tri; i < mesh.tris.size(); ++i) std::swap(mesh.tris[i].y, mesh.tris[i].z);
}

// Sums cross(a, b)·(a.x + b.x) over the edges, which is six times the loop's first moment about x
// = 0, in double. For the square (1,0),(2,0),(2,1),(1,1) the terms are 0 + 8 + 3 − 2 = 9, which is
// 6 × (area 1 × centroid 1.5). The sum is positive for a counter-clockwise loop on the +x side.
double axis_moment6(std::span<const glm::vec2> loop) {
  double moment = 0.0;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const glm::dvec2 a(loop[i]), b(loop[(i + 1) % loop.size()]);
    moment += (a.x * b.y - b.x * a.y) * (a.x + b.x);
  }
  return moment;
}

// The first pass zeroes non-finite uvs and only notes whether any position is non-finite; with
// none, triangles and positions stay as they are.
void drop_non_finite(Mesh& mesh, std::size_t first_pos, std::size_t first_tri) {
  bool any = false;
  for (std::size_t i = first_pos; i < mesh.positions.size(); ++i) {
    const glm::vec3& p = mesh.positions[i];
    if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))) any = true;
    glm::vec2& uv = mesh.uvs[i];
    if (!(std::isfinite(uv.x) && std::isfinite(uv.y))) uv = glm::vec2(0.0f);
  }
  if (!any) return;
  auto bad = [&](std::uint32_t i) {
    const glm::vec3& p = mesh.positions[i];
    return !(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
  };
  // `kept` is the write cursor of an in-place, order-keeping compaction that drops any triangle
  // with a non-finite corner; indices are not renumbered.
  std::size_t kept = first_tri;
  for (std::size_t t = first_tri; t < mesh.tris.size(); ++t) {
    const glm::uvec4 tri = mesh.tris[t];
    if (bad(tri.x) || bad(tri.y) || bad(tri.z)) continue;
    mesh.tris[kept++] = tri;
  }
  mesh.tris.resize(kept);
  // Bad positions are zeroed only after the triangle pass, because `bad` reads them; they stay in
  // place, unreferenced by the triangles from `first_tri` on.
  for (std::size_t i = first_pos; i < mesh.positions.size(); ++i)
    if (bad(static_cast<std::uint32_t>(i))) mesh.positions[i] = glm::vec3(0.0f);
}

}  // namespace detail
}  // namespace ops
