// BVH construction for the tracer mesh, and the normal-row packing shared by the generators.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <thread>
#include <utility>

#include "gem/gem.hpp"
#include "gem/vecmath.hpp"
#include "util/check.hpp"
#include "util/parallel.hpp"

namespace gem {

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

// Nodes of the subtrees over k and k + 1 triangles. The split is always at m / 2, so a subtree's
// node count depends on its size alone, and the halves of k and k + 1 are again k / 2 or
// k / 2 + 1: one pair per level. Knowing the counts lets both halves of a split be built at once,
// each into its own run of nodes.
std::pair<std::size_t, std::size_t> subtree_nodes_pair(std::uint32_t k) {
  static_assert(BVH_LEAF_MAX == 4);
  if (k < BVH_LEAF_MAX) return {1, 1};
  if (k == BVH_LEAF_MAX) return {1, 3};
  const std::uint32_t a = k / 2;
  const auto [na, na1] = subtree_nodes_pair(a);
  const auto count = [&](std::uint32_t half) { return half == a ? na : na1; };
  const std::uint32_t k1 = k + 1;
  return {1 + count(k / 2) + count(k - k / 2), 1 + count(k1 / 2) + count(k1 - k1 / 2)};
}

std::size_t subtree_nodes(std::uint32_t m) { return subtree_nodes_pair(m).first; }

// Ranges at least this long are split over threads (reductions, key pass) and their halves built
// concurrently; below it the work is too short to pay for handing it over.
constexpr std::uint32_t PARALLEL_MIN = 1u << 16;

// Builds nodes over a range of items. The split needs only the set of entries in each half, so
// the range is partitioned around its median rather than fully sorted; a half that becomes a leaf
// is then sorted so that its triangle order equals that of a full sort. Every node is built by
// the same steps whichever thread runs it, and the two halves of a split touch disjoint items and
// nodes, so the result never depends on the thread count.
class BvhBuilder {
 public:
  BvhBuilder(std::span<const glm::vec3> verts, std::span<const glm::uvec4> tris, unsigned threads)
      : threads_(threads) {
    items_.resize(tris.size());
    util::parallel_for(tris.size(), threads_, 1u << 14, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        const glm::uvec4& t = tris[i];
        const glm::vec3 a = verts[t.x], b = verts[t.y], c = verts[t.z];
        // A NaN never replaces a bound, so merging these boxes equals the box of all corners.
        detail::Box box;
        box.add(a);
        box.add(b);
        box.add(c);
        const glm::vec3 centroid = (a + b + c) / 3.0f;
        items_[i] = {0, {centroid.x, centroid.y, centroid.z}, std::uint32_t(i), box.lo, box.hi};
      }
    });
    nodes_.resize(subtree_nodes(static_cast<std::uint32_t>(tris.size())));
  }

  // `self` is the node index of the range's root; `threads` how many threads this subtree may use.
  void build(std::uint32_t lo, std::uint32_t hi, std::size_t self, unsigned threads) {
    const std::uint32_t m = hi - lo;
    const bool wide = threads > 1 && m >= PARALLEL_MIN;
    const auto [box, cbox] = reduce(lo, hi, wide ? threads : 1);
    nodes_[self] = BvhNode{box.lo, 0, box.hi, 0};
    if (m <= BVH_LEAF_MAX) {
      nodes_[self].a = lo;
      nodes_[self].count = m;
      return;
    }
    const glm::vec3 ext = cbox.hi - cbox.lo;
    const int axis = (ext.y <= ext.x && ext.z <= ext.x) ? 0 : (ext.y >= ext.z ? 1 : 2);
    for_range(lo, hi, wide ? threads : 1, [&](unsigned, std::uint32_t b, std::uint32_t e) {
      for (std::uint32_t i = b; i < e; ++i) items_[i].key = order_key(items_[i].centroid[axis], items_[i].tri);
    });

    const auto less = [](const Item& x, const Item& y) { return x.key < y.key; };
    const std::uint32_t mid = lo + m / 2;
    auto first = items_.begin() + lo, middle = items_.begin() + mid, last = items_.begin() + hi;
    std::nth_element(first, middle, last, less);
    if (mid - lo <= BVH_LEAF_MAX) std::sort(first, middle, less);
    if (hi - mid <= BVH_LEAF_MAX) std::sort(middle, last, less);

    const std::size_t right = self + 1 + subtree_nodes(mid - lo);
    nodes_[self].a = static_cast<std::uint32_t>(right);
    if (wide) {
      const unsigned left_threads = threads / 2;
      std::jthread left([&] { build(lo, mid, self + 1, left_threads); });
      build(mid, hi, right, threads - left_threads);
    } else {
      build(lo, mid, self + 1, 1);
      build(mid, hi, right, 1);
    }
  }

  std::vector<BvhNode> take_nodes() { return std::move(nodes_); }
  const std::vector<Item>& items() const { return items_; }

 private:
  // Calls body(part, begin, end) on `threads` consecutive parts of [lo, hi), one thread each.
  template <class Body>
  static void for_range(std::uint32_t lo, std::uint32_t hi, unsigned threads, Body&& body) {
    const std::uint64_t m = hi - lo;
    const auto begin = [&](unsigned t) { return lo + std::uint32_t(m * t / threads); };
    std::vector<std::jthread> workers;
    for (unsigned t = 1; t < threads; ++t) workers.emplace_back([&, t] { body(t, begin(t), begin(t + 1)); });
    body(0u, begin(0), begin(1));
  }

  // The box of the items' boxes and the box of their centroids over [lo, hi), folded in item
  // order. Parts are folded apart and merged in order: a bound is replaced only by a strictly
  // smaller (larger) value, so each bound is the first item that attains it either way, and −0
  // against +0 comes out as in one serial pass.
  std::pair<detail::Box, detail::Box> fold(std::uint32_t lo, std::uint32_t hi) const {
    detail::Box box, cbox;
    for (std::uint32_t i = lo; i < hi; ++i) {
      const Item& it = items_[i];
      box.merge(it.lo, it.hi);
      cbox.add({it.centroid[0], it.centroid[1], it.centroid[2]});
    }
    return {box, cbox};
  }

  std::pair<detail::Box, detail::Box> reduce(std::uint32_t lo, std::uint32_t hi, unsigned threads) {
    if (threads <= 1) return fold(lo, hi);
    std::vector<std::pair<detail::Box, detail::Box>> parts(threads);
    for_range(lo, hi, threads, [&](unsigned part, std::uint32_t b, std::uint32_t e) { parts[part] = fold(b, e); });
    std::pair<detail::Box, detail::Box> total;
    for (const auto& [box, cbox] : parts) {
      total.first.merge(box.lo, box.hi);
      total.second.merge(cbox.lo, cbox.hi);
    }
    return total;
  }

  unsigned threads_;
  std::vector<Item> items_;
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
  const unsigned threads = util::default_thread_count();
  BvhBuilder builder(verts, tris, threads);
  builder.build(0, static_cast<std::uint32_t>(tris.size()), 0, threads);
  std::vector<glm::uvec4> reordered(tris.size());
  const auto& items = builder.items();
  util::parallel_for(tris.size(), threads, 1u << 15, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) reordered[i] = tris[items[i].tri];
  });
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
