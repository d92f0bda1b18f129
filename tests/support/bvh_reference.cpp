// The first BVH builder, kept verbatim as the oracle for faster ones.
#include "support/bvh_reference.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

#include "gem/vecmath.hpp"

namespace testsupport {

using gem::BvhNode;
using gem::BVH_LEAF_MAX;
namespace detail = gem::detail;

namespace {

// One triangle as the builder sees it: centroid, number and box, kept together so the
// partitioning below moves contiguous records instead of chasing indices.
struct Item {
  std::uint64_t key;  // sort key on the current split axis (see `order_key`)
  std::array<float, 3> centroid;
  std::uint32_t tri;
  glm::vec3 lo, hi;
};

// Ascending centroid coordinate, NaN after every number, equal coordinates (−0 = +0) by triangle
// number: a strict total order packed into one integer, so every sort algorithm gives the same
// result. Float bits map to unsigned integers that order like the floats.
std::uint64_t order_key(float coord, std::uint32_t tri) {
  std::uint32_t b;
  if (std::isnan(coord)) {
    b = 0xFFFFFFFFu;
  } else {
    b = std::bit_cast<std::uint32_t>(coord == 0.0f ? 0.0f : coord);
    b = (b & 0x80000000u) ? ~b : (b | 0x80000000u);
  }
  return (std::uint64_t{b} << 32) | tri;
}

// Builds nodes over a range of items. The split needs only the set of entries in each half, so
// the range is partitioned around its median rather than fully sorted; a half that becomes a leaf
// is then sorted so that its triangle order equals that of a full sort.
class BvhBuilder {
 public:
  BvhBuilder(std::span<const glm::vec3> verts, std::span<const glm::uvec4> tris) {
    items_.reserve(tris.size());
    for (std::uint32_t i = 0; i < tris.size(); ++i) {
      const glm::uvec4& t = tris[i];
      const glm::vec3 a = verts[t.x], b = verts[t.y], c = verts[t.z];
      // A NaN never replaces a bound, so merging these boxes equals the box of all corners.
      detail::Box box;
      box.add(a);
      box.add(b);
      box.add(c);
      const glm::vec3 centroid = (a + b + c) / 3.0f;
      items_.push_back({0, {centroid.x, centroid.y, centroid.z}, i, box.lo, box.hi});
    }
    nodes_.reserve(tris.empty() ? 1 : (tris.size() / 2) * 2 + 1);
  }

  void build(std::uint32_t lo, std::uint32_t hi) {
    const std::uint32_t m = hi - lo;
    detail::Box box;
    for (std::uint32_t i = lo; i < hi; ++i) box.merge(items_[i].lo, items_[i].hi);
    const std::size_t self = nodes_.size();
    nodes_.push_back(BvhNode{box.lo, 0, box.hi, 0});
    if (m <= BVH_LEAF_MAX) {
      nodes_[self].a = lo;
      nodes_[self].count = m;
      return;
    }
    detail::Box cbox;
    for (std::uint32_t i = lo; i < hi; ++i) {
      const auto& c = items_[i].centroid;
      cbox.add({c[0], c[1], c[2]});
    }
    const glm::vec3 ext = cbox.hi - cbox.lo;
    const int axis = (ext.y <= ext.x && ext.z <= ext.x) ? 0 : (ext.y >= ext.z ? 1 : 2);

    for (std::uint32_t i = lo; i < hi; ++i) items_[i].key = order_key(items_[i].centroid[axis], items_[i].tri);
    const auto less = [](const Item& x, const Item& y) { return x.key < y.key; };
    const std::uint32_t mid = lo + m / 2;
    auto first = items_.begin() + lo, middle = items_.begin() + mid, last = items_.begin() + hi;
    std::nth_element(first, middle, last, less);
    if (mid - lo <= BVH_LEAF_MAX) std::sort(first, middle, less);
    if (hi - mid <= BVH_LEAF_MAX) std::sort(middle, last, less);

    build(lo, mid);
    nodes_[self].a = static_cast<std::uint32_t>(nodes_.size());
    build(mid, hi);
  }

  std::vector<BvhNode> take_nodes() { return std::move(nodes_); }
  const std::vector<Item>& items() const { return items_; }

 private:
  std::vector<Item> items_;
  std::vector<BvhNode> nodes_;
};

}  // namespace

std::vector<BvhNode> reference_build_bvh(std::span<const glm::vec3> verts, std::vector<glm::uvec4>& tris) {
  BvhBuilder builder(verts, tris);
  builder.build(0, static_cast<std::uint32_t>(tris.size()));
  std::vector<glm::uvec4> reordered;
  reordered.reserve(tris.size());
  for (const Item& item : builder.items()) reordered.push_back(tris[item.tri]);
  tris = std::move(reordered);
  return builder.take_nodes();
}

}  // namespace testsupport
