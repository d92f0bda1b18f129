// Bevel: every recovered face shrunk toward its centre, a strip along each edge two faces share,
// a fan at each vertex three or more faces share.
#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "ops/arms.hpp"
#include "ops/faces.hpp"
#include "ops/recovery.hpp"

namespace ops {

void bevel_tri_out(Mesh& out, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t mat,
                   glm::vec3 direction) {
  const glm::vec3 pa = out.positions[a], pb = out.positions[b], pc = out.positions[c];
  const glm::vec3 g = glm::cross(pb - pa, pc - pa);
  if (glm::dot(g, direction) < 0.0f) out.tris.push_back({a, c, b, mat});
  else out.tris.push_back({a, b, c, mat});
}

namespace detail {
namespace {

// min as the rule means it: a NaN operand yields the other one.
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Runs of equal keys in a list of (key, face) pairs sorted by key, faces in face order.
template <typename Key, typename Fn>
void for_each_run(const std::vector<std::pair<Key, std::uint32_t>>& pairs, Fn&& fn) {
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i;
    while (j < pairs.size() && pairs[j].first == pairs[i].first) ++j;
    fn(pairs[i].first, i, j);
    i = j;
  }
}

}  // namespace

std::expected<Mesh, std::string> bevel(const Mesh& mesh, float amount, Budget& budget) {
  if (mesh.positions.empty()) return mesh;
  const FaceGroups g = group_faces(mesh);
  const std::size_t nf = g.size();

  // Each face's distinct corners in order of first appearance; copy k of the list is output
  // position vert_start[f] + k, found again through the (face, vertex) table.
  std::vector<std::uint32_t> vert_start{0}, verts;
  std::vector<std::uint32_t> listed_by(g.positions.size(), UINT32_MAX);
  KeyIndex<std::uint64_t> copy_of(g.face_tris.size() * 2);
  std::vector<std::pair<std::uint64_t, std::uint32_t>> edge_faces;  // (edge key, face), outline edges
  std::vector<std::pair<std::uint32_t, std::uint32_t>> vertex_faces;  // (vertex, face)
  std::vector<std::uint64_t> face_edges;
  for (std::uint32_t f = 0; f < nf; ++f) {
    face_edges.clear();
    for (std::uint32_t k = g.face_start[f]; k < g.face_start[f + 1]; ++k) {
      const glm::uvec4 t = g.tris[g.face_tris[k]];
      const std::uint32_t c[3] = {t.x, t.y, t.z};
      for (int i = 0; i < 3; ++i) {
        if (listed_by[c[i]] != f) {
          listed_by[c[i]] = f;
          verts.push_back(c[i]);
          copy_of.insert((std::uint64_t{f} << 32) | c[i]);
          vertex_faces.emplace_back(c[i], f);
        }
        face_edges.push_back(edge_key(c[i], c[(i + 1) % 3]));
      }
    }
    vert_start.push_back(static_cast<std::uint32_t>(verts.size()));
    // Edges in exactly one of the face's triangles lie on its outline.
    std::sort(face_edges.begin(), face_edges.end());
    for (std::size_t i = 0; i < face_edges.size();) {
      std::size_t j = i;
      while (j < face_edges.size() && face_edges[j] == face_edges[i]) ++j;
      if (j - i == 1) edge_faces.emplace_back(face_edges[i], f);
      i = j;
    }
  }
  // Strips by ascending edge key, corners by ascending vertex index; faces stay in face order.
  std::stable_sort(edge_faces.begin(), edge_faces.end(), [](auto& a, auto& b) { return a.first < b.first; });
  std::stable_sort(vertex_faces.begin(), vertex_faces.end(), [](auto& a, auto& b) { return a.first < b.first; });

  std::uint64_t strips = 0, corner_tris = 0;
  for_each_run(edge_faces, [&](std::uint64_t, std::size_t i, std::size_t j) { strips += j - i == 2; });
  for_each_run(vertex_faces, [&](std::uint32_t, std::size_t i, std::size_t j) {
    if (j - i >= 3) corner_tris += j - i - 2;
  });
  const std::uint64_t triangles = g.face_tris.size() + 2 * strips + corner_tris;
  if (auto ok = budget.charge("Bevel", triangles, verts.size()); !ok) return std::unexpected(ok.error());

  Mesh out;
  out.positions.reserve(verts.size());
  out.tris.reserve(triangles);
  for (std::uint32_t f = 0; f < nf; ++f) {
    glm::vec3 sum(0.0f);
    for (std::uint32_t k = vert_start[f]; k < vert_start[f + 1]; ++k) sum += g.positions[verts[k]];
    const glm::vec3 centre = sum / static_cast<float>(vert_start[f + 1] - vert_start[f]);
    for (std::uint32_t k = vert_start[f]; k < vert_start[f + 1]; ++k) {
      const glm::vec3 p = g.positions[verts[k]];
      const float distance = min_ignoring_nan(amount, 0.9f * glm::length(centre - p));
      out.positions.push_back(p + unit_or_zero(centre - p) * distance);
    }
    for (std::uint32_t k = g.face_start[f]; k < g.face_start[f + 1]; ++k) {
      const glm::uvec4 t = g.tris[g.face_tris[k]];
      const auto copy = [&](std::uint32_t v) { return copy_of.find((std::uint64_t{f} << 32) | v); };
      out.tris.push_back({copy(t.x), copy(t.y), copy(t.z), t.w});
    }
  }
  const auto copy = [&](std::uint32_t f, std::uint32_t v) { return copy_of.find((std::uint64_t{f} << 32) | v); };
  const auto face_normal = [&](std::uint32_t f) { return g.tri_normals[g.face_tris[g.face_start[f]]]; };
  const auto face_mat = [&](std::uint32_t f) { return g.tris[g.face_tris[g.face_start[f]]].w; };

  for_each_run(edge_faces, [&](std::uint64_t key, std::size_t i, std::size_t j) {
    if (j - i != 2) return;  // open border or an edge of three or more faces: no strip
    const std::uint32_t f0 = edge_faces[i].second, f1 = edge_faces[i + 1].second;
    const auto u = static_cast<std::uint32_t>(key >> 32), v = static_cast<std::uint32_t>(key);
    const glm::vec3 direction = unit_or_zero(face_normal(f0) + face_normal(f1));
    bevel_tri_out(out, copy(f0, u), copy(f0, v), copy(f1, v), face_mat(f0), direction);
    bevel_tri_out(out, copy(f0, u), copy(f1, v), copy(f1, u), face_mat(f0), direction);
  });

  struct Corner {
    std::uint32_t index, face;
    float angle;
  };
  std::vector<Corner> ring;
  for_each_run(vertex_faces, [&](std::uint32_t v, std::size_t i, std::size_t j) {
    if (j - i < 3) return;
    ring.clear();
    glm::vec3 sum(0.0f);
    for (std::size_t k = i; k < j; ++k) {
      const std::uint32_t f = vertex_faces[k].second;
      ring.push_back({copy(f, v), f, 0.0f});
      sum += out.positions[ring.back().index];
    }
    const glm::vec3 m = sum / static_cast<float>(ring.size());
    const glm::vec3 n = unit_or_zero(g.positions[v] - m);
    if (n == glm::vec3(0.0f)) return;
    const glm::vec3 r = std::abs(n.x) < 0.9f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    const glm::vec3 t = unit_or_zero(r - n * glm::dot(n, r));
    const glm::vec3 b = glm::cross(n, t);
    for (Corner& c : ring) {
      const glm::vec3 d = out.positions[c.index] - m;
      c.angle = std::atan2(glm::dot(d, b), glm::dot(d, t));
    }
    // Insertion sort: stable, and well defined although a NaN angle compares equal to any other.
    for (std::size_t a = 1; a < ring.size(); ++a)
      for (std::size_t k = a; k > 0 && ring[k].angle < ring[k - 1].angle; --k) std::swap(ring[k], ring[k - 1]);
    for (std::size_t s = 1; s + 1 < ring.size(); ++s)
      bevel_tri_out(out, ring[0].index, ring[s].index, ring[s + 1].index, face_mat(ring[0].face), n);
  });
  out.uvs.assign(out.positions.size(), glm::vec2(0.0f));
  return out;
}

std::expected<void, std::string> build_bevel(const Bevel& op, Mesh& out, Budget& budget) {
  Mesh sub;
  if (auto done = eval_into(op.sub, sub, budget); !done) return done;
  auto built = bevel(sub, op.amount, budget);
  if (!built) return std::unexpected(std::move(built.error()));
  out = std::move(*built);
  return {};
}

}  // namespace detail

std::expected<Mesh, std::string> bevel(const Mesh& mesh, float amount) {
  detail::Budget budget;
  return detail::bevel(mesh, amount, budget);
}

}  // namespace ops
