// Catmull-Clark subdivision over recovered faces: up to four levels, each face of L vertices
// turned into L quads, the last level triangulated as fans.
#include <algorithm>

#include "ops/arms.hpp"
#include "ops/faces.hpp"
#include "ops/recovery.hpp"

namespace ops {

// Builds one Catmull-Clark level. The new positions are the nV moved old vertices, then one face
// point per face at nV + f, then one edge point per edge at nV + nF + e, so old vertex indices
// stay valid. Each corner of a face of L vertices becomes one quad, so a quad face yields four
// quads and a triangle three.
Faces cc_level(const Faces& level) {
  const auto& P = level.positions;
  const auto nV = static_cast<std::uint32_t>(P.size());
  const auto nF = static_cast<std::uint32_t>(level.size());

  // Face points, and the edges numbered in order of first appearance along the loops.
  std::vector<glm::vec3> face_points(nF);
  std::vector<std::uint32_t> face_edges(level.loop_data.size());
  detail::KeyIndex<std::uint64_t> edge_index(level.loop_data.size());
  std::vector<std::uint32_t> edge_face_count, edge_f0, edge_f1;
  edge_face_count.reserve(level.loop_data.size());
  for (std::uint32_t f = 0; f < nF; ++f) {
    const std::uint32_t* loop = level.loop(f);
    const std::uint32_t L = level.loop_size(f);
    glm::vec3 sum(0.0f);
    for (std::uint32_t j = 0; j < L; ++j) sum += P[loop[j]];
    face_points[f] = sum / static_cast<float>(L);
    for (std::uint32_t j = 0; j < L; ++j) {
      // Edge j runs from loop[j] to loop[(j + 1) % L]. edge_key makes both directions one key, so
      // the two faces sharing an edge get the same index e.
      const auto [e, fresh] = edge_index.insert(detail::edge_key(loop[j], loop[(j + 1) % L]));
      if (fresh) {
        edge_face_count.push_back(0);
        edge_f0.push_back(0);
        edge_f1.push_back(0);
      }
      // Only the first two faces on an edge are remembered. A third or later face still raises the
      // count, and such an edge then gets no face average below.
      if (edge_face_count[e] == 0) edge_f0[e] = f;
      else if (edge_face_count[e] == 1) edge_f1[e] = f;
      ++edge_face_count[e];
      face_edges[level.loop_start[f] + j] = e;
    }
  }
  const auto nE = static_cast<std::uint32_t>(edge_index.size());

  // Edge midpoints and points; per-vertex sums over edges (in edge order) and faces (face order).
  std::vector<glm::vec3> edge_points(nE);
  std::vector<glm::vec3> mid_sum(nV, glm::vec3(0.0f)), border_sum(nV, glm::vec3(0.0f)), face_sum(nV, glm::vec3(0.0f));
  std::vector<std::uint32_t> edge_count(nV, 0), border_count(nV, 0), face_count(nV, 0);
  for (std::uint32_t e = 0; e < nE; ++e) {
    const std::uint64_t key = edge_index.key(e);
    const auto u = static_cast<std::uint32_t>(key >> 32), w = static_cast<std::uint32_t>(key);
    const glm::vec3 mid = (P[u] + P[w]) * 0.5f;
    // An edge shared by exactly two faces averages its two ends and both face points. A border
    // edge with one face, or an edge on three or more faces, stays at its midpoint.
    edge_points[e] = edge_face_count[e] == 2 ? ((P[u] + P[w]) + face_points[edge_f0[e]] + face_points[edge_f1[e]]) * 0.25f
                                             : mid;
    for (const std::uint32_t end : {u, w}) {
      mid_sum[end] += mid;
      ++edge_count[end];
      if (edge_face_count[e] == 1) {
        border_sum[end] += mid;
        ++border_count[end];
      }
    }
  }
  std::vector<std::uint32_t> last_face(nV, UINT32_MAX);
  for (std::uint32_t f = 0; f < nF; ++f) {
    const std::uint32_t* loop = level.loop(f);
    for (std::uint32_t j = 0; j < level.loop_size(f); ++j) {
      const std::uint32_t v = loop[j];
      // Faces are visited in order, so this skips only a vertex repeated within the same loop,
      // counting each face once per vertex.
      if (last_face[v] == f) continue;
      last_face[v] = f;
      face_sum[v] += face_points[f];
      ++face_count[v];
    }
  }

  Faces next;
  next.positions.reserve(std::size_t{nV} + nF + nE);
  for (std::uint32_t v = 0; v < nV; ++v) {
    if (border_count[v] > 0) {
      // A vertex on any single-face edge becomes the plain average of those edges' midpoints and
      // itself: with two border edges, (m1 + m2 + P) / 3.
      next.positions.push_back((border_sum[v] + P[v]) / static_cast<float>(border_count[v] + 1));
    } else if (face_count[v] == 0) {
      next.positions.push_back(P[v]);  // on no face: nothing reads it, it only keeps its slot
    } else {
      const auto n = static_cast<float>(face_count[v]);
      const glm::vec3 R = mid_sum[v] / static_cast<float>(edge_count[v]);
      const glm::vec3 F = face_sum[v] / n;
      // Here n is the number of faces around the vertex, R the mean midpoint of its edges and F
      // the mean face point. On a regular quad grid n = 4, giving (P + 2R + F) / 4.
      next.positions.push_back(((n - 3.0f) * P[v] + (2.0f * R + F)) / n);
    }
  }
  next.positions.insert(next.positions.end(), face_points.begin(), face_points.end());
  next.positions.insert(next.positions.end(), edge_points.begin(), edge_points.end());

  const std::size_t quads = level.loop_data.size();
  next.loop_data.resize(4 * quads);
  next.loop_start.resize(quads + 1);
  next.mats.resize(quads);
  std::size_t q = 0;
  for (std::uint32_t f = 0; f < nF; ++f) {
    const std::uint32_t* loop = level.loop(f);
    const std::uint32_t L = level.loop_size(f);
    const std::uint32_t* edges = face_edges.data() + level.loop_start[f];
    for (std::uint32_t j = 0; j < L; ++j, ++q) {
      std::uint32_t* quad = next.loop_data.data() + 4 * q;
      quad[0] = loop[j];
      quad[1] = nV + nF + edges[j];
      quad[2] = nV + f;
      // The quad runs vertex j, point of edge j, face point, point of edge j - 1, keeping the
      // face's winding. (j + L - 1) % L avoids unsigned wrap at j = 0 by picking edge L - 1, the
      // edge closing the loop.
      quad[3] = nV + nF + edges[(j + L - 1) % L];
      next.loop_start[q + 1] = static_cast<std::uint32_t>(4 * (q + 1));
      next.mats[q] = level.mats[f];
    }
  }
  return next;
}

namespace detail {

std::expected<Mesh, std::string> subsurf(const Mesh& mesh, std::uint32_t iters, Budget& budget) {
  // mesh_faces recovers the faces. Without positions or faces, the input is returned as it is.
  Faces level = mesh_faces(mesh);
  if (level.positions.empty() || level.size() == 0) return mesh;
  const std::uint32_t levels = std::min<std::uint32_t>(iters, 4);

  // The final size, charged before any level is built: each level turns a face of L vertices
  // into L quads, and every quad after that into four.
  const std::uint64_t corners = level.loop_data.size();
  // With no levels, each face of L corners keeps L positions and gets L - 2 triangles, summing to
  // corners - 2·faces.
  std::uint64_t positions = corners, triangles = corners - 2 * level.size();
  if (levels > 0) {
    // Level one makes one quad per corner, and each further level multiplies the count by four. A
    // cube's 24 corners at two levels give 96 quads, 384 positions and 192 triangles.
    const std::uint64_t quads = sat_mul(corners, std::uint64_t{1} << (2 * (levels - 1)));
    positions = sat_mul(quads, 4);
    triangles = sat_mul(quads, 2);
  }
  // The charge comes before any level is built, so an over-budget request stops without doing the
  // subdivision.
  if (auto ok = budget.charge("Subsurf", triangles, positions); !ok) return std::unexpected(ok.error());

  for (std::uint32_t i = 0; i < levels; ++i) level = cc_level(level);

  Mesh out;
  out.positions.reserve(positions);
  out.tris.reserve(triangles);
  std::vector<glm::vec3> loop_points;
  for (std::size_t f = 0; f < level.size(); ++f) {
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    const std::uint32_t L = level.loop_size(f);
    const std::uint32_t* loop = level.loop(f);
    const std::uint32_t mat = level.mats[f];
    for (std::uint32_t j = 0; j < L; ++j) out.positions.push_back(level.positions[loop[j]]);
    if (levels > 0) {
      // After any level every face is a quad, so the fan from corner 0 gives its two triangles.
      for (std::uint32_t k = 0; k + 2 < L; ++k) out.tris.push_back({base, base + k + 1, base + k + 2, mat});
      continue;
    }
    // The recovered faces themselves: fans where convex, ears otherwise.
    const std::vector<std::uint32_t> fill = fill_loop(out.positions.data() + base, L, level.normals[f]);
    for (std::size_t k = 0; k + 2 < fill.size(); k += 3)
      out.tris.push_back({base + fill[k], base + fill[k + 1], base + fill[k + 2], mat});
  }
  out.uvs.assign(out.positions.size(), glm::vec2(0.0f));
  return out;
}

std::expected<void, std::string> build_subsurf(const Subsurf& op, Mesh& out, Budget& budget) {
  Mesh sub;
  // The child is evaluated under the same budget, which subsurf then charges again for its own
  // output.
  if (auto done = eval_into(op.sub, sub, budget); !done) return done;
  auto built = subsurf(sub, op.iters, budget);
  if (!built) return std::unexpected(std::move(built.error()));
  out = std::move(*built);
  return {};
}

}  // namespace detail

std::expected<Mesh, std::string> subsurf(const Mesh& mesh, std::uint32_t iters) {
  detail::Budget budget;
  return detail::subsurf(mesh, iters, budget);
}

}  // namespace ops
