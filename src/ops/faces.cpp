// Face recovery (weld, plane groups cut into connected pieces, outline loops), loop fills and the
// ExtrudeNormals modifier.
#include "ops/faces.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <glm/geometric.hpp>

#include "ops/arms.hpp"
#include "ops/recovery.hpp"

namespace ops {

// The product is rounded half away from zero, so with scale 10 the values 0.25 and -0.25 give keys
// 3 and -3. Every NaN product shares key 0, and an infinite product saturates like any overflow.
std::int64_t key_of(float value, float scale) {
  const float scaled = value * scale;
  if (std::isnan(scaled)) return 0;
  const float r = std::round(scaled);  // halves away from zero
  // 2^63 is exact in f32; llround would be undefined beyond the range, so saturate by hand.
  if (r >= 9223372036854775808.0f) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9223372036854775808.0f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// The reciprocal length is computed once and kept only if finite and positive. A zero vector gives
// 1/0 = inf, a vector whose squared length overflows gives inv = 0, and a NaN component fails the
// test, so all three come back as zero.
glm::vec3 unit_or_zero(glm::vec3 v) {
  const float inv = 1.0f / std::sqrt(glm::dot(v, v));
  if (!(std::isfinite(inv) && inv > 0.0f)) return glm::vec3(0.0f);
  return v * inv;
}

namespace detail {
namespace {

// Union-find over triangle indices, joined by shared welded edges within a plane group.
std::uint32_t root_of(std::vector<std::uint32_t>& parent, std::uint32_t t) {
  // Path halving: each step links t to its grandparent, which shortens later searches without
  // changing which root is reached.
  while (parent[t] != t) {
    parent[t] = parent[parent[t]];
    t = parent[t];
  }
  return t;
}

}  // namespace

// Welds positions and re-indexes the triangles onto them, keys each non-degenerate triangle by its
// plane, and joins triangles of one plane that share a welded edge. The pieces are laid out flat:
// face f owns face_tris[face_start[f] .. face_start[f + 1]), in ascending triangle order.
FaceGroups group_faces(const Mesh& mesh) {
  FaceGroups g;
  // Weld on a 1e-4 grid: each key keeps the coordinates of its first position.
  KeyIndex<std::array<std::int64_t, 3>> weld(mesh.positions.size());
  std::vector<std::uint32_t> remap(mesh.positions.size());
  for (std::size_t i = 0; i < mesh.positions.size(); ++i) {
    const glm::vec3 p = mesh.positions[i];
    // With scale 10000, 0.00006 and 0.00014 both round to key 1 and weld, while 0.00004 (key 0)
    // and 0.00006 stay apart: welding is by grid cell, not by distance.
    const auto [index, fresh] = weld.insert({key_of(p.x, 10000.0f), key_of(p.y, 10000.0f), key_of(p.z, 10000.0f)});
    if (fresh) g.positions.push_back(p);
    // The weld index is used directly as an index into g.positions, which gains an entry only for
    // a fresh key.
    remap[i] = index;
  }
  const std::size_t nt = mesh.tris.size();
  g.tris.resize(nt);
  g.tri_normals.resize(nt);
  for (std::size_t t = 0; t < nt; ++t) {
    const glm::uvec4 in = mesh.tris[t];
    g.tris[t] = {remap[in.x], remap[in.y], remap[in.z], in.w};
  }

  // Plane groups, in order of first appearance; degenerate triangles (zero normal) join none.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  KeyIndex<std::array<std::int64_t, 4>> planes(nt / 2 + 1);
  std::vector<std::uint32_t> group(nt, kNone);
  for (std::size_t t = 0; t < nt; ++t) {
    const glm::vec3 a = g.positions[g.tris[t].x], b = g.positions[g.tris[t].y], c = g.positions[g.tris[t].z];
    // Built from the welded corners, so a triangle whose corners weld together or lie on one line
    // gets a zero normal and no group.
    const glm::vec3 n = unit_or_zero(glm::cross(b - a, c - a));
    g.tri_normals[t] = n;
    if (n == glm::vec3(0.0f)) continue;
    const float d = glm::dot(n, a);
    // Coplanar triangles that face opposite ways get different keys, because n and d both change
    // sign. Example: n = (0, 0, 1) with d = 2.004 keys as (0, 0, 80, 160), the same key as d = 2.
    group[t] = planes.insert({key_of(n.x, 80.0f), key_of(n.y, 80.0f), key_of(n.z, 80.0f), key_of(d, 80.0f)}).first;
  }

  // Edge-connected pieces of each group.
  std::vector<std::uint32_t> parent(nt);
  std::iota(parent.begin(), parent.end(), 0u);
  // The key includes the plane group, so an edge shared by triangles of different planes never
  // joins them.
  KeyIndex<std::array<std::uint32_t, 3>> edges(nt * 2);
  std::vector<std::uint32_t> edge_first_tri;
  edge_first_tri.reserve(nt * 2);
  for (std::size_t t = 0; t < nt; ++t) {
    if (group[t] == kNone) continue;
    const glm::uvec4 tri = g.tris[t];
    const std::uint32_t corners[3] = {tri.x, tri.y, tri.z};
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = corners[k], v = corners[(k + 1) % 3];
      // edge_first_tri gains one entry per fresh edge and is read back at index e. Each later
      // triangle on that edge is joined to the first.
      const auto [e, fresh] = edges.insert({group[t], std::min(u, v), std::max(u, v)});
      if (fresh) {
        edge_first_tri.push_back(static_cast<std::uint32_t>(t));
      } else {
        const std::uint32_t ra = root_of(parent, static_cast<std::uint32_t>(t));
        const std::uint32_t rb = root_of(parent, edge_first_tri[e]);
        // Linking the larger root under the smaller keeps every root the smallest triangle index
        // of its set, which the piece listing and face order below rely on.
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);  // the root is the first triangle
      }
    }
  }

  // Pieces in group order, within a group by first triangle. A piece is named by its root,
  // which is its first triangle.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;  // (group, first triangle)
  // Exactly one triangle per piece is its own root, so each piece is listed once. Sorting the
  // (group, root) pairs numbers the faces by plane group, then by smallest triangle.
  for (std::size_t t = 0; t < nt; ++t)
    if (group[t] != kNone && root_of(parent, static_cast<std::uint32_t>(t)) == t)
      pieces.emplace_back(group[t], static_cast<std::uint32_t>(t));
  std::sort(pieces.begin(), pieces.end());
  std::vector<std::uint32_t> face_of_root(nt, kNone);
  for (std::size_t f = 0; f < pieces.size(); ++f) face_of_root[pieces[f].second] = static_cast<std::uint32_t>(f);

  // Counting sort: counts go in at f + 1, a prefix sum turns them into starts, and fill is a write
  // cursor per face. Example: faces of 2 and 1 triangles give face_start = {0, 2, 3}.
  std::vector<std::uint32_t> face_of_tri(nt, kNone);
  g.face_start.assign(pieces.size() + 1, 0);
  for (std::size_t t = 0; t < nt; ++t) {
    if (group[t] == kNone) continue;
    face_of_tri[t] = face_of_root[root_of(parent, static_cast<std::uint32_t>(t))];
    ++g.face_start[face_of_tri[t] + 1];
  }
  for (std::size_t f = 0; f < pieces.size(); ++f) g.face_start[f + 1] += g.face_start[f];
  g.face_tris.resize(g.face_start.back());
  std::vector<std::uint32_t> fill(g.face_start.begin(), g.face_start.end() - 1);
  for (std::size_t t = 0; t < nt; ++t)
    if (face_of_tri[t] != kNone) g.face_tris[fill[face_of_tri[t]]++] = static_cast<std::uint32_t>(t);
  return g;
}

namespace {

// The outline of one face as a single closed loop: edge balances summed per undirected edge,
// every positive direction a successor (a later one in edge-key order replacing an earlier),
// walked from the smallest vertex with a successor. Empty when the outline is not one simple
// loop of at least three vertices (a hole, two outlines, a doubled or dangling edge).
std::vector<std::uint32_t> trace_loop(const FaceGroups& g, std::size_t f) {
  struct Directed {
    std::uint64_t key;
    int balance;  // toward the larger index
  };
  std::vector<Directed> sides;
  sides.reserve(3 * (g.face_start[f + 1] - g.face_start[f]));
  for (std::uint32_t k = g.face_start[f]; k < g.face_start[f + 1]; ++k) {
    const glm::uvec4 t = g.tris[g.face_tris[k]];
    const std::uint32_t c[3] = {t.x, t.y, t.z};
    // +1 when the side runs from the smaller to the larger index, else -1. An interior edge walked
    // once each way by two consistently wound triangles therefore sums to 0.
    for (int i = 0; i < 3; ++i) sides.push_back({edge_key(c[i], c[(i + 1) % 3]), c[i] < c[(i + 1) % 3] ? 1 : -1});
  }
  std::stable_sort(sides.begin(), sides.end(), [](const Directed& a, const Directed& b) { return a.key < b.key; });

  std::vector<std::pair<std::uint32_t, std::uint32_t>> successor;  // (from, to)
  std::size_t outline_edges = 0;
  // Example: triangles (0, 1, 2) and (0, 2, 3) give edge {0, 2} the sides -1 and +1, summing to 0.
  // Then 0→1, 1→2, 2→3 and 3→0 remain, and the walk yields the loop 0, 1, 2, 3.
  for (std::size_t i = 0; i < sides.size();) {
    std::size_t j = i;
    int balance = 0;
    for (; j < sides.size() && sides[j].key == sides[i].key; ++j) balance += sides[j].balance;
    const auto lo = static_cast<std::uint32_t>(sides[i].key >> 32), hi = static_cast<std::uint32_t>(sides[i].key);
    if (balance >= 1) successor.emplace_back(lo, hi);
    if (balance <= -1) successor.emplace_back(hi, lo);
    // Counts with multiplicity: an edge with balance 2 adds 2 here but gives only one successor,
    // which the final check rejects.
    outline_edges += static_cast<std::size_t>(std::abs(balance));
    i = j;
  }
  // Keep the last entry for each `from` (stable sort, then the end of each run).
  std::stable_sort(successor.begin(), successor.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  // A vertex with two outgoing outline edges keeps only the later one, so the walk cannot visit
  // every entry and the loop is rejected.
  for (std::size_t i = 0; i < successor.size(); ++i)
    if (i + 1 == successor.size() || successor[i + 1].first != successor[i].first) successor[kept++] = successor[i];
  successor.resize(kept);
  if (successor.empty()) return {};

  const auto next_of = [&](std::uint32_t v) -> std::int64_t {
    auto it = std::lower_bound(successor.begin(), successor.end(), v, [](auto& e, std::uint32_t x) { return e.first < x; });
    return it != successor.end() && it->first == v ? std::int64_t{it->second} : -1;
  };
  std::vector<std::uint32_t> loop{successor.front().first};
  bool closed = false;
  while (loop.size() <= successor.size()) {  // the walk never grows past entries + 1
    const std::int64_t next = next_of(loop.back());
    if (next < 0) break;
    if (next == loop.front()) {
      closed = true;
      break;
    }
    loop.push_back(static_cast<std::uint32_t>(next));
  }
  // Closing is not enough. A square with a square hole has 8 entries but closes after 4, so the
  // size check rejects it. An outline_edges count that differs from the entries means a doubled
  // edge.
  if (!closed || loop.size() < 3 || loop.size() != successor.size() || outline_edges != successor.size()) return {};
  return loop;
}

float cross2(glm::vec2 a, glm::vec2 b, glm::vec2 c) { return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x); }

// Inside the counter-clockwise triangle abc or on its border: a reflex vertex on the cut edge
// would let the ear cross out of the polygon.
bool inside_or_on(glm::vec2 p, glm::vec2 a, glm::vec2 b, glm::vec2 c) {
  return cross2(a, b, p) >= 0.0f && cross2(b, c, p) >= 0.0f && cross2(c, a, p) >= 0.0f;
}

}  // namespace

// Returns index triples into points[0 .. n): n - 2 triangles for n ≥ 3, none below. A loop that
// turns the same way about normal at every vertex is fanned from vertex 0; otherwise it is
// projected to 2D and ear-clipped.
std::vector<std::uint32_t> fill_loop(const glm::vec3* points, std::uint32_t n, glm::vec3 normal) {
  std::vector<std::uint32_t> out;
  if (n < 3) return out;
  out.reserve(3 * (n - 2));
  bool convex = true;
  for (std::uint32_t i = 0; i < n && convex; ++i) {
    const glm::vec3 a = points[i], b = points[(i + 1) % n], c = points[(i + 2) % n];
    // Only a strictly negative turn fails, so collinear points and a NaN product both count as
    // convex.
    convex = !(glm::dot(glm::cross(b - a, c - b), normal) < 0.0f);
  }
  if (convex) {
    for (std::uint32_t k = 0; k + 2 < n; ++k) out.insert(out.end(), {0u, k + 1, k + 2});
    return out;
  }
  // Project onto the plane across the normal's largest axis, keeping the loop counter-clockwise.
  const glm::vec3 an = glm::abs(normal);
  // Ties prefer x, then y. Example: normal (0, 0, -1) drops z and flips each point to (y, x).
  // Swapping the axes mirrors the projection, so the loop stays counter-clockwise in 2D.
  const int drop = an.x >= an.y && an.x >= an.z ? 0 : (an.y >= an.z ? 1 : 2);
  const int u = (drop + 1) % 3, v = (drop + 2) % 3;
  const bool flip = normal[drop] < 0.0f;
  std::vector<glm::vec2> p(n);
  for (std::uint32_t i = 0; i < n; ++i)
    p[i] = flip ? glm::vec2(points[i][v], points[i][u]) : glm::vec2(points[i][u], points[i][v]);

  std::vector<std::uint32_t> ring(n);
  std::iota(ring.begin(), ring.end(), 0u);
  std::size_t at = 0, misses = 0;
  while (ring.size() > 3) {
    const std::size_t m = ring.size();
    const std::uint32_t a = ring[(at + m - 1) % m], b = ring[at % m], c = ring[(at + 1) % m];
    // The tip must make a strict left turn; a reflex or collinear tip is never an ear.
    bool ear = cross2(p[a], p[b], p[c]) > 0.0f;
    for (std::size_t k = 0; ear && k < m; ++k) {
      const std::uint32_t q = ring[k];
      // Skips the three corners and any vertex at the same 2D spot as one of them, so a loop that
      // touches itself at a point is not blocked by its own duplicate.
      if (q == a || q == b || q == c || p[q] == p[a] || p[q] == p[b] || p[q] == p[c]) continue;
      const std::uint32_t before = ring[(k + m - 1) % m], after = ring[(k + 1) % m];
      if (cross2(p[before], p[q], p[after]) > 0.0f) continue;  // only reflex vertices can block an ear
      ear = !inside_or_on(p[q], p[a], p[b], p[c]);
    }
    // Each clip removes one ring vertex, and at most m misses pass between clips, so the loop ends
    // with exactly n - 2 triangles in out.
    if (ear || misses >= m) {  // no ear in a whole round: a degenerate loop, clip anyway
      out.insert(out.end(), {a, b, c});
      ring.erase(ring.begin() + static_cast<std::ptrdiff_t>(at % m));
      misses = 0;
      // After the erase, at names the old c, the next candidate; it wraps when b was the last
      // entry.
      if (at >= ring.size()) at = 0;
    } else {
      at = (at + 1) % m;
      ++misses;
    }
  }
  out.insert(out.end(), {ring[0], ring[1], ring[2]});
  return out;
}

}  // namespace detail

// A traced loop takes its material and normal from the face's first triangle. Degenerate triangles
// belong to no face, so they drop out of the result.
Faces mesh_faces(const Mesh& mesh) {
  const detail::FaceGroups g = detail::group_faces(mesh);
  Faces faces;
  faces.positions = g.positions;
  for (std::size_t f = 0; f < g.size(); ++f) {
    const std::uint32_t first = g.face_tris[g.face_start[f]];
    std::vector<std::uint32_t> loop = detail::trace_loop(g, f);
    if (!loop.empty()) {
      faces.loop_data.insert(faces.loop_data.end(), loop.begin(), loop.end());
      faces.loop_start.push_back(static_cast<std::uint32_t>(faces.loop_data.size()));
      faces.mats.push_back(g.tris[first].w);
      faces.normals.push_back(g.tri_normals[first]);
      continue;
    }
    // Not one simple outline: each triangle stands as its own face, so no fill covers a hole.
    for (std::uint32_t k = g.face_start[f]; k < g.face_start[f + 1]; ++k) {
      const std::uint32_t t = g.face_tris[k];
      faces.loop_data.insert(faces.loop_data.end(), {g.tris[t].x, g.tris[t].y, g.tris[t].z});
      faces.loop_start.push_back(static_cast<std::uint32_t>(faces.loop_data.size()));
      faces.mats.push_back(g.tris[t].w);
      faces.normals.push_back(g.tri_normals[t]);
    }
  }
  return faces;
}

// ---------------------------------------------------------------------------------------------
// ExtrudeNormals

std::vector<ExtrudeNormalsFace> extrude_normals_faces(const Faces& faces) {
  // The centroid is the average of the loop vertices, not an area centroid. Example: normal (1, 0,
  // 0) is a side face; (0, 0, 1) is not.
  std::vector<ExtrudeNormalsFace> out(faces.size());
  for (std::size_t f = 0; f < faces.size(); ++f) {
    ExtrudeNormalsFace& face = out[f];
    face.loop.assign(faces.loop(f), faces.loop(f) + faces.loop_size(f));
    glm::vec3 sum(0.0f);
    for (const std::uint32_t v : face.loop) sum += faces.positions[v];
    face.centroid = sum / static_cast<float>(std::max<std::size_t>(face.loop.size(), 1));
    face.normal = faces.normals[f];
    face.mat = faces.mats[f];
    face.side = std::abs(face.normal.z) < 0.6f;
  }
  return out;
}

// Non-side faces stay true, but only side faces are raised, so their flag has no effect. With
// checker, each side face's angle (as a fraction of a turn, on a 1e-4 grid) and height (on a 1e-3
// grid) are replaced by their ranks among the distinct values. Rank parity then decides: column 0
// row 0 is raised, column 0 row 1 is not, and column 1 row 1 is.
std::vector<bool> extrude_normals_selection(const std::vector<ExtrudeNormalsFace>& faces, bool checker) {
  std::vector<bool> selected(faces.size(), true);
  if (!checker) return selected;
  std::vector<std::int64_t> angle(faces.size()), height(faces.size());
  std::vector<std::int64_t> columns, rows;
  for (std::size_t f = 0; f < faces.size(); ++f) {
    if (!faces[f].side) continue;
    const glm::vec3 c = faces[f].centroid;
    angle[f] = key_of(std::atan2(c.y, c.x) / 6.2831855f, 10000.0f);
    height[f] = key_of(c.z, 1000.0f);
    columns.push_back(angle[f]);
    rows.push_back(height[f]);
  }
  for (auto* keys : {&columns, &rows}) {
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
  }
  const auto rank = [](const std::vector<std::int64_t>& keys, std::int64_t k) {
    return static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
  };
  for (std::size_t f = 0; f < faces.size(); ++f)
    if (faces[f].side) selected[f] = (rank(columns, angle[f]) + rank(rows, height[f])) % 2 == 0;
  return selected;
}

namespace detail {

// Counts first and charges the budget before allocating. A raised face of n vertices needs 2n
// positions and 3n - 2 triangles (2n wall, n - 2 cap); a flat face needs n and n - 2. A raised
// square needs 8 and 10. Each face gets its own copies of its vertices, so faces share no
// position.
std::expected<Mesh, std::string> extrude_normals(const Mesh& mesh, float amount, float inset, bool checker,
                                                 Budget& budget) {
  const Faces faces = mesh_faces(mesh);
  const std::vector<ExtrudeNormalsFace> list = extrude_normals_faces(faces);
  const std::vector<bool> selected = extrude_normals_selection(list, checker);

  std::uint64_t positions = 0, triangles = 0;
  for (std::size_t f = 0; f < list.size(); ++f) {
    const std::uint64_t n = list[f].loop.size();
    const bool raised = list[f].side && selected[f];
    positions += raised ? 2 * n : n;
    triangles += raised ? 3 * n - 2 : n - 2;
  }
  if (auto ok = budget.charge("ExtrudeNormals", triangles, positions); !ok) return std::unexpected(ok.error());

  Mesh out;
  out.positions.reserve(positions);
  out.tris.reserve(triangles);
  std::vector<glm::vec3> loop_points;
  for (std::size_t f = 0; f < list.size(); ++f) {
    const ExtrudeNormalsFace& face = list[f];
    const auto n = static_cast<std::uint32_t>(face.loop.size());
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    loop_points.clear();
    for (const std::uint32_t v : face.loop) loop_points.push_back(faces.positions[v]);
    const std::vector<std::uint32_t> fill = fill_loop(loop_points.data(), n, face.normal);
    out.positions.insert(out.positions.end(), loop_points.begin(), loop_points.end());
    std::uint32_t cap = base;
    // The base ring gets only wall triangles; the fill moves to the top ring through cap.
    if (face.side && selected[f]) {
      // Each top vertex moves the fraction inset toward the centroid, then amount along the
      // normal. With inset 0.25, a vertex 2 units from the centroid ends 1.5 units from it.
      for (const glm::vec3& v : loop_points) out.positions.push_back(v + (face.centroid - v) * inset + face.normal * amount);
      for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t j = (i + 1) % n;
        out.tris.push_back({base + i, base + j, base + n + j, face.mat});
        out.tris.push_back({base + i, base + n + j, base + n + i, face.mat});
      }
      cap = base + n;
    }
    for (std::size_t k = 0; k + 2 < fill.size(); k += 3)
      out.tris.push_back({cap + fill[k], cap + fill[k + 1], cap + fill[k + 2], face.mat});
  }
  out.uvs.assign(out.positions.size(), glm::vec2(0.0f));
  return out;
}

// Evaluates the child into sub with the same budget, so its charge comes before this op's. Either
// failure is returned as it stands.
std::expected<void, std::string> build_extrude_normals(const ExtrudeNormals& op, Mesh& out, Budget& budget) {
  Mesh sub;
  if (auto done = eval_into(op.sub, sub, budget); !done) return done;
  auto built = extrude_normals(sub, op.amount, op.inset, op.checker, budget);
  if (!built) return std::unexpected(std::move(built.error()));
  out = std::move(*built);
  return {};
}

}  // namespace detail

std::expected<Mesh, std::string> extrude_normals(const Mesh& mesh, float amount, float inset, bool checker) {
  detail::Budget budget;
  return detail::extrude_normals(mesh, amount, inset, checker, budget);
}

}  // namespace ops
