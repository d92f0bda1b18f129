// BVH construction for the tracer mesh, and the normal-row packing shared by the generators.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "gem.hpp"
#include "gem/vecmath.hpp"
#include "util/check.hpp"

namespace gem {

namespace {

// Builds nodes over a range of the index list. The split needs only the set of entries in each
// half, so the range is partitioned around its median rather than fully sorted; a half that
// becomes a leaf is then sorted so that its triangle order equals that of a full sort.
class BvhBuilder {
 public:
  BvhBuilder(std::span<const glm::vec3> verts, std::span<const glm::uvec4> tris) : verts_(verts), tris_(tris) {
    centroids_.reserve(tris.size());
    for (const glm::uvec4& t : tris) {
      centroids_.push_back((verts[t.x] + verts[t.y] + verts[t.z]) / 3.0f);
    }
    order_.resize(tris.size());
    std::iota(order_.begin(), order_.end(), 0u);
    nodes_.reserve(tris.empty() ? 1 : (tris.size() / 2) * 2 + 1);
  }

  void build(std::uint32_t lo, std::uint32_t hi) {
    const std::uint32_t m = hi - lo;
    detail::Box box;
    for (std::uint32_t i = lo; i < hi; ++i) {
      const glm::uvec4& t = tris_[order_[i]];
      box.add(verts_[t.x]);
      box.add(verts_[t.y]);
      box.add(verts_[t.z]);
    }
    const std::size_t self = nodes_.size();
    nodes_.push_back(BvhNode{box.lo, 0, box.hi, 0});
    if (m <= BVH_LEAF_MAX) {
      nodes_[self].a = lo;
      nodes_[self].count = m;
      return;
    }
    detail::Box cbox;
    for (std::uint32_t i = lo; i < hi; ++i) cbox.add(centroids_[order_[i]]);
    const glm::vec3 ext = cbox.hi - cbox.lo;
    const int axis = (ext.y <= ext.x && ext.z <= ext.x) ? 0 : (ext.y >= ext.z ? 1 : 2);

    // Ascending by key; NaN keys after every number; equal keys by triangle number. A strict
    // total order, so the result is the same for every sort algorithm.
    const auto less = [this, axis](std::uint32_t i, std::uint32_t j) {
      const float ki = centroids_[i][axis];
      const float kj = centroids_[j][axis];
      const bool ni = std::isnan(ki), nj = std::isnan(kj);
      if (ni || nj) return ni == nj ? i < j : nj;
      if (ki < kj) return true;
      if (kj < ki) return false;
      return i < j;
    };
    const std::uint32_t mid = lo + m / 2;
    auto first = order_.begin() + lo, middle = order_.begin() + mid, last = order_.begin() + hi;
    std::nth_element(first, middle, last, less);
    if (mid - lo <= BVH_LEAF_MAX) std::sort(first, middle, less);
    if (hi - mid <= BVH_LEAF_MAX) std::sort(middle, last, less);

    build(lo, mid);
    nodes_[self].a = static_cast<std::uint32_t>(nodes_.size());
    build(mid, hi);
  }

  std::vector<BvhNode> take_nodes() { return std::move(nodes_); }
  const std::vector<std::uint32_t>& order() const { return order_; }

 private:
  std::span<const glm::vec3> verts_;
  std::span<const glm::uvec4> tris_;
  std::vector<glm::vec3> centroids_;
  std::vector<std::uint32_t> order_;
  std::vector<BvhNode> nodes_;
};

}  // namespace

std::vector<BvhNode> build_bvh(std::span<const glm::vec3> verts, std::vector<glm::uvec4>& tris) {
  KV_CHECK(tris.size() <= 0xFFFFFFFFu, "bvh: {} triangles exceed 32-bit indices", tris.size());
  for (std::size_t i = 0; i < tris.size(); ++i) {
    const glm::uvec4& t = tris[i];
    KV_CHECK(t.x < verts.size() && t.y < verts.size() && t.z < verts.size(),
             "bvh: triangle {} ({}, {}, {}) indexes past {} vertices", i, t.x, t.y, t.z, verts.size());
  }
  BvhBuilder builder(verts, tris);
  builder.build(0, static_cast<std::uint32_t>(tris.size()));
  std::vector<glm::uvec4> reordered;
  reordered.reserve(tris.size());
  for (std::uint32_t k : builder.order()) reordered.push_back(tris[k]);
  tris = std::move(reordered);
  return builder.take_nodes();
}

std::vector<glm::vec4> pack_normals(std::span<const glm::vec3> normals) {
  std::vector<glm::vec4> rows;
  rows.reserve(normals.size());
  for (const glm::vec3& n : normals) rows.emplace_back(detail::normalize_or_zero(n), 0.0f);
  return rows;
}

}  // namespace gem
