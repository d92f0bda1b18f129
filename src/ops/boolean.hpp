#pragma once
// Constructive solid geometry on binary space partitioning trees of convex polygons: the
// Boolean op's union, difference and intersection. Each operand's triangles become polygons,
// each polygon list a BSP tree, the trees clip each other's polygons in a fixed sequence, and the
// surviving polygons are fanned back into triangles.
//
// Guarantees: single precision throughout, no hashing or randomness, the same output on every
// run. No operation recurses: trees keep their nodes in one arena with index children, and
// every walk uses an explicit stack in the visiting order the algorithm defines, so a deep tree
// (a convex operand is one long back chain) cannot overflow the call stack. The work of one
// evaluation is bounded (BooleanWork); past a limit the operations stop early and the caller
// reports the limit instead of a result.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec3.hpp>

#include "ops/ops.hpp"

namespace ops {

// A point is on a plane when its signed distance is within this many model units (absolute).
inline constexpr float BSP_EPSILON = 1e-5f;

// A plane: the points p with normal · p = w. Its front is the side the normal points to.
struct Plane {
  glm::vec3 normal{0.0f};
  float w = 0.0f;
};

// Where a point or polygon lies against a plane. A polygon's side is the union of its points'.
enum class Side : std::uint8_t { Coplanar = 0, Front = 1, Back = 2, Spanning = 3 };

// normal · p − w, the dot product summed as (x + y) + z: FRONT above BSP_EPSILON, BACK below
// its negative, COPLANAR otherwise (also NaN).
[[nodiscard]] Side classify(const Plane& plane, glm::vec3 p);

// One convex planar polygon with at least three corners in winding order, its unit normal, its
// plane offset w = normal · verts[0], and the material id every piece of it keeps.
struct Poly {
  std::vector<glm::vec3> verts;
  glm::vec3 normal{0.0f};
  float w = 0.0f;
  std::uint32_t mat = 0;

  // The polygon of `points`, or nothing with fewer than three points or when the squared length
  // of (p1 − p0) × (p2 − p0) is below 1e-14 or not finite. Only the first three points are
  // looked at; the rest are trusted to be coplanar and convex.
  [[nodiscard]] static std::optional<Poly> make(std::vector<glm::vec3> points, std::uint32_t mat);

  [[nodiscard]] Plane plane() const { return {normal, w}; }
  // Reverses the winding and negates the plane.
  void flip();
};

// One polygon per non-degenerate triangle, in triangle order, corners in index order.
[[nodiscard]] std::vector<Poly> mesh_to_polys(const Mesh& mesh);

// The four lists a split appends to.
struct SplitLists {
  std::vector<Poly> coplanar_front;
  std::vector<Poly> coplanar_back;
  std::vector<Poly> front;
  std::vector<Poly> back;
};

// Files `poly` against `plane`: whole (moved) into one of the four lists, or cut into a front
// and a back piece, each with a fresh plane from its own first corners (a degenerate piece is
// dropped). A coplanar polygon goes to the front list of its kind when its normal agrees with
// the plane's (dot > 0).
void split_poly(const Plane& plane, Poly poly, SplitLists& out);

// The work one evaluation's booleans may do, and what they have done so far.
struct BooleanWork {
  std::uint64_t max_point_tests = 1'000'000'000;
  std::uint64_t max_polygons = 16'000'000;
  std::uint64_t point_tests = 0;  // corners classified against a plane
  std::uint64_t polygons = 0;     // polygons made: split results, copies and pieces

  [[nodiscard]] bool exceeded() const { return point_tests > max_point_tests || polygons > max_polygons; }
  // "op graph too large: Boolean would ..." naming the limit passed.
  [[nodiscard]] std::string message() const;
};

// A BSP tree: this node and everything below it. Polygons in a node lie in its plane (either
// facing); its front subtree holds what lies in front of the plane, its back subtree what lies
// behind. A new tree has no plane and takes the first polygon's on its first build.
class BspNode {
 public:
  // `work` (optional, not owned) counts the work of every operation; past its limits the
  // operations stop early and their results are incomplete.
  explicit BspNode(BooleanWork* work = nullptr);

  // Adds polygons: each node files them against its plane, keeps the coplanar ones and hands
  // the rest to its children.
  void build(std::vector<Poly> polys);
  // The parts of `polys` outside the solid this tree bounds, front pieces before back pieces.
  [[nodiscard]] std::vector<Poly> clip_polys(std::vector<Poly> polys) const;
  // Every node's polygons become `other`'s clip_polys of them.
  void clip_to(const BspNode& other);
  // Turns the solid inside out: polygons and planes flipped, children swapped.
  void invert();
  // Every polygon, copied, in pre-order with front before back.
  [[nodiscard]] std::vector<Poly> all_polys() const;

  [[nodiscard]] std::size_t node_count() const { return nodes_.size(); }
  [[nodiscard]] std::size_t depth() const;

 private:
  static constexpr std::uint32_t NONE = UINT32_MAX;
  struct Node {
    std::vector<Poly> polys;
    std::optional<Plane> plane;
    std::uint32_t front = NONE;
    std::uint32_t back = NONE;
  };
  std::uint32_t add_node();
  std::vector<Node> nodes_;  // nodes_[0] is this node; children are indices
  BooleanWork* work_ = nullptr;
};

// The Boolean op on two polygon lists: `op` "difference" (a minus b) or "intersect", compared
// byte for byte; any other text is a union. An operand without polygons is the empty solid.
// Fails with BooleanWork::message() when a limit is passed.
[[nodiscard]] std::expected<std::vector<Poly>, std::string> boolean_polys(std::vector<Poly> a, std::vector<Poly> b,
                                                                          std::string_view op, BooleanWork& work);

// Polygons as unshared triangle fans (q, q + k, q + k + 1), uv (0, 0), each polygon's material.
[[nodiscard]] Mesh polys_to_mesh(const std::vector<Poly>& polys);

}  // namespace ops
