// The Boolean op: polygons, splitting, BSP trees in an arena, the three step sequences and the
// evaluator arm.
#include "ops/boolean.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "ops/arms.hpp"

namespace ops {
namespace {

// Dot product summed as (x + y) + z, the order every figure here is defined with.
float dot3(glm::vec3 a, glm::vec3 b) { return (a.x * b.x + a.y * b.y) + a.z * b.z; }

glm::vec3 cross3(glm::vec3 a, glm::vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

Side side_of(float t) {
  if (t > BSP_EPSILON) return Side::Front;
  if (t < -BSP_EPSILON) return Side::Back;
  return Side::Coplanar;  // NaN included
}

}  // namespace

Side classify(const Plane& plane, glm::vec3 p) { return side_of(dot3(plane.normal, p) - plane.w); }

std::optional<Poly> Poly::make(std::vector<glm::vec3> points, std::uint32_t mat) {
  if (points.size() < 3) return std::nullopt;
  const glm::vec3 n = cross3(points[1] - points[0], points[2] - points[0]);
  const float len2 = dot3(n, n);
  // A NaN or infinite length would give a plane that classifies every point as coplanar.
  if (!(len2 >= 1e-14f) || !std::isfinite(len2)) return std::nullopt;
  Poly poly;
  poly.normal = n / std::sqrt(len2);
  poly.w = dot3(poly.normal, points[0]);
  poly.verts = std::move(points);
  poly.mat = mat;
  return poly;
}

void Poly::flip() {
  std::reverse(verts.begin(), verts.end());
  normal = -normal;
  w = -w;
}

std::vector<Poly> mesh_to_polys(const Mesh& mesh) {
  std::vector<Poly> polys;
  polys.reserve(mesh.tris.size());
  for (const glm::uvec4& t : mesh.tris)
    if (auto poly = Poly::make({mesh.positions[t.x], mesh.positions[t.y], mesh.positions[t.z]}, t.w))
      polys.push_back(std::move(*poly));
  return polys;
}

void split_poly(const Plane& plane, Poly poly, SplitLists& out) {
  const std::size_t n = poly.verts.size();
  // Split is the innermost step of every tree operation: the sides of a polygon of up to 32
  // corners stay on the stack, a longer one spills to the heap.
  std::array<Side, 32> local;
  std::vector<Side> spilled;
  Side* sides = local.data();
  if (n > local.size()) {
    spilled.resize(n);
    sides = spilled.data();
  }
  unsigned all = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sides[i] = classify(plane, poly.verts[i]);
    all |= static_cast<unsigned>(sides[i]);
  }
  switch (static_cast<Side>(all)) {
    case Side::Coplanar:
      (dot3(poly.normal, plane.normal) > 0.0f ? out.coplanar_front : out.coplanar_back).push_back(std::move(poly));
      return;
    case Side::Front:
      out.front.push_back(std::move(poly));
      return;
    case Side::Back:
      out.back.push_back(std::move(poly));
      return;
    case Side::Spanning:
      break;
  }
  std::vector<glm::vec3> f, b;
  f.reserve(n + 1);
  b.reserve(n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + 1) % n;
    const Side si = sides[i], sj = sides[j];
    const glm::vec3 vi = poly.verts[i], vj = poly.verts[j];
    if (si != Side::Back) f.push_back(vi);
    if (si != Side::Front) b.push_back(vi);
    if (static_cast<unsigned>(si) + static_cast<unsigned>(sj) == 3) {  // one FRONT, one BACK
      const glm::vec3 edge = vj - vi;
      const float s = (plane.w - dot3(plane.normal, vi)) / dot3(plane.normal, edge);
      const glm::vec3 v = vi + edge * s;
      f.push_back(v);
      b.push_back(v);
    }
  }
  if (auto piece = Poly::make(std::move(f), poly.mat)) out.front.push_back(std::move(*piece));
  if (auto piece = Poly::make(std::move(b), poly.mat)) out.back.push_back(std::move(*piece));
}

std::string BooleanWork::message() const {
  if (point_tests > max_point_tests)
    return fmt::format("op graph too large: Boolean would test more than {} points", max_point_tests);
  return fmt::format("op graph too large: Boolean would make more than {} polygons", max_polygons);
}

// ---------------------------------------------------------------------------------------------
// BSP tree

namespace {

// Splits every polygon of `polys` (consumed) against `plane`, counting the corners tested and
// the pieces made (whole polygons move on and count nothing).
SplitLists split_all(const Plane& plane, std::vector<Poly>&& polys, BooleanWork* work, std::size_t first = 0) {
  SplitLists lists;
  const std::size_t in = polys.size() - first;
  std::uint64_t points = 0;
  for (std::size_t i = first; i < polys.size(); ++i) {
    points += polys[i].verts.size();
    split_poly(plane, std::move(polys[i]), lists);
  }
  if (work) {
    work->point_tests = detail::sat_add(work->point_tests, points);
    const std::size_t out =
        lists.coplanar_front.size() + lists.coplanar_back.size() + lists.front.size() + lists.back.size();
    // Net growth: a spanning polygon cut into two pieces adds one.
    if (out > in) work->polygons = detail::sat_add(work->polygons, out - in);
  }
  polys.clear();
  return lists;
}

void append_moved(std::vector<Poly>& to, std::vector<Poly>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.reserve(to.size() + from.size());
  for (Poly& p : from) to.push_back(std::move(p));
  from.clear();
}

bool over(const BooleanWork* work) { return work && work->exceeded(); }

}  // namespace

BspNode::BspNode(BooleanWork* work) : work_(work) { nodes_.emplace_back(); }

std::uint32_t BspNode::add_node() {
  nodes_.emplace_back();
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

void BspNode::build(std::vector<Poly> polys) {
  // Subtrees are independent, so the order in which pending lists are taken does not change the
  // tree; front is taken first to keep the arena in pre-order.
  std::vector<std::pair<std::uint32_t, std::vector<Poly>>> pending;
  pending.emplace_back(0, std::move(polys));
  while (!pending.empty() && !over(work_)) {
    auto [index, list] = std::move(pending.back());
    pending.pop_back();
    if (list.empty()) continue;
    std::vector<Poly> donor;
    if (!nodes_[index].plane) {
      // The first polygon gives the plane and stays in this node whatever its own corners say:
      // far from the origin they may classify off their own plane, and the list would pass
      // whole to a child taking the same plane again, forever.
      nodes_[index].plane = list.front().plane();
      donor.push_back(std::move(list.front()));
    }
    const Plane plane = *nodes_[index].plane;
    SplitLists lists = split_all(plane, std::move(list), work_, donor.size());
    if (!donor.empty()) {
      append_moved(donor, std::move(lists.coplanar_front));
      lists.coplanar_front = std::move(donor);
    }
    append_moved(nodes_[index].polys, std::move(lists.coplanar_front));
    append_moved(nodes_[index].polys, std::move(lists.coplanar_back));
    if (!lists.back.empty()) {
      if (nodes_[index].back == NONE) {
        const std::uint32_t child = add_node();
        nodes_[index].back = child;
      }
      pending.emplace_back(nodes_[index].back, std::move(lists.back));
    }
    if (!lists.front.empty()) {
      if (nodes_[index].front == NONE) {
        const std::uint32_t child = add_node();
        nodes_[index].front = child;
      }
      pending.emplace_back(nodes_[index].front, std::move(lists.front));
    }
  }
}

std::vector<Poly> BspNode::clip_polys(std::vector<Poly> polys) const {
  // A task clips a list through a node's subtree; NONE means the list is kept as it is. Results
  // are emitted in the order of the recursive definition: a node's front results, then its back
  // results, so tasks go on the stack back first.
  std::vector<Poly> result;
  std::vector<std::pair<std::uint32_t, std::vector<Poly>>> pending;
  pending.emplace_back(0, std::move(polys));
  while (!pending.empty() && !over(work_)) {
    auto [index, list] = std::move(pending.back());
    pending.pop_back();
    if (index == NONE || !nodes_[index].plane) {
      append_moved(result, std::move(list));
      continue;
    }
    const Node& node = nodes_[index];
    SplitLists lists = split_all(*node.plane, std::move(list), work_);
    append_moved(lists.front, std::move(lists.coplanar_front));
    append_moved(lists.back, std::move(lists.coplanar_back));
    // Without a back child the back list lies inside the solid and is dropped.
    if (node.back != NONE && !lists.back.empty()) pending.emplace_back(node.back, std::move(lists.back));
    if (!lists.front.empty()) pending.emplace_back(node.front, std::move(lists.front));
  }
  return result;
}

void BspNode::clip_to(const BspNode& other) {
  // Each node's polygons are clipped on their own, so the order of the nodes does not matter.
  for (Node& node : nodes_) {
    if (over(work_)) return;
    node.polys = other.clip_polys(std::move(node.polys));
  }
}

void BspNode::invert() {
  for (Node& node : nodes_) {
    for (Poly& poly : node.polys) poly.flip();
    if (node.plane) node.plane = Plane{-node.plane->normal, -node.plane->w};
    std::swap(node.front, node.back);
  }
}

std::vector<Poly> BspNode::all_polys() const {
  std::vector<Poly> result;
  std::vector<std::uint32_t> pending{0};
  while (!pending.empty()) {
    const Node& node = nodes_[pending.back()];
    pending.pop_back();
    result.insert(result.end(), node.polys.begin(), node.polys.end());
    if (node.back != NONE) pending.push_back(node.back);
    if (node.front != NONE) pending.push_back(node.front);
  }
  if (work_) work_->polygons = detail::sat_add(work_->polygons, result.size());
  return result;
}

std::size_t BspNode::depth() const {
  std::size_t deepest = 0;
  std::vector<std::pair<std::uint32_t, std::size_t>> pending{{0, 1}};
  while (!pending.empty()) {
    const auto [index, level] = pending.back();
    pending.pop_back();
    deepest = std::max(deepest, level);
    for (const std::uint32_t child : {nodes_[index].front, nodes_[index].back})
      if (child != NONE) pending.emplace_back(child, level + 1);
  }
  return deepest;
}

// ---------------------------------------------------------------------------------------------
// The op

std::expected<std::vector<Poly>, std::string> boolean_polys(std::vector<Poly> a_polys, std::vector<Poly> b_polys,
                                                            std::string_view op, BooleanWork& work) {
  const bool difference = op == "difference";
  const bool intersect = op == "intersect";
  // An operand without polygons is the empty solid.
  if (a_polys.empty() || b_polys.empty()) {
    if (intersect) return std::vector<Poly>{};
    if (difference) return b_polys.empty() ? std::move(a_polys) : std::vector<Poly>{};
    return a_polys.empty() ? std::move(b_polys) : std::move(a_polys);
  }
  BspNode a(&work), b(&work);
  a.build(std::move(a_polys));
  b.build(std::move(b_polys));
  // Each step is checked: past a limit the trees are incomplete and nothing of them is used.
  auto step = [&](auto&& run) {
    if (!work.exceeded()) run();
  };
  if (difference) {
    step([&] { a.invert(); });
    step([&] { a.clip_to(b); });
    step([&] { b.clip_to(a); });
    step([&] { b.invert(); });
    step([&] { b.clip_to(a); });
    step([&] { b.invert(); });
    step([&] { a.build(b.all_polys()); });
    step([&] { a.invert(); });
  } else if (intersect) {
    step([&] { a.invert(); });
    step([&] { b.clip_to(a); });
    step([&] { b.invert(); });
    step([&] { a.clip_to(b); });
    step([&] { b.clip_to(a); });
    step([&] { a.build(b.all_polys()); });
    step([&] { a.invert(); });
  } else {
    step([&] { a.clip_to(b); });
    step([&] { b.clip_to(a); });
    step([&] { b.invert(); });
    step([&] { b.clip_to(a); });
    step([&] { b.invert(); });
    step([&] { a.build(b.all_polys()); });
  }
  if (work.exceeded()) return std::unexpected(work.message());
  std::vector<Poly> result = a.all_polys();
  if (work.exceeded()) return std::unexpected(work.message());
  return result;
}

Mesh polys_to_mesh(const std::vector<Poly>& polys) {
  Mesh mesh;
  for (const Poly& poly : polys) {
    const auto q = static_cast<std::uint32_t>(mesh.positions.size());
    mesh.positions.insert(mesh.positions.end(), poly.verts.begin(), poly.verts.end());
    const auto n = static_cast<std::uint32_t>(poly.verts.size());
    for (std::uint32_t k = 1; k + 1 < n; ++k) mesh.tris.push_back({q, q + k, q + k + 1, poly.mat});
  }
  mesh.uvs.assign(mesh.positions.size(), glm::vec2(0.0f));
  return mesh;
}

namespace detail {

std::expected<void, std::string> build_boolean(const Boolean& op, Mesh& out, Budget& budget) {
  Mesh a, b;
  if (auto done = eval_into(op.a, a, budget); !done) return done;
  if (auto done = eval_into(op.b, b, budget); !done) return done;
  auto polys = boolean_polys(mesh_to_polys(a), mesh_to_polys(b), op.op, budget.boolean_work);
  if (!polys) return std::unexpected(std::move(polys.error()));
  std::uint64_t triangles = 0, positions = 0;
  for (const Poly& poly : *polys) {
    positions += poly.verts.size();
    triangles += poly.verts.size() - 2;
  }
  if (auto ok = budget.charge("Boolean", triangles, positions); !ok) return ok;
  out = polys_to_mesh(*polys);
  return {};
}

}  // namespace detail
}  // namespace ops
