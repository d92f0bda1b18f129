// Auto-smooth: averaged corner normals that keep creases, by splitting a vertex into one vertex
// per smooth group of its triangles.
//
// The rule, per vertex v and per triangle o in v's list (triangle order, a triangle naming v
// twice listed twice): N = the sum of the raw face normals of the listed triangles whose unit
// normal has a dot product above 0.838 with o's, normalised; o joins the first group of v whose
// normal has a dot product above 0.999 with N, or starts a new one. Taken literally that is
// quadratic in a vertex's valence, which a cylinder cap of a million sides turns into hours.
//
// Fast path, exact: when every non-zero unit normal at v lies within 15° of the first (dot above
// 0.9659), any two lie within 30° of each other (dot above 0.866 > 0.838), so every non-zero o
// sums the same triangles in the same order: N is one sum, computed once. A zero-normal o sums
// nothing, its N is zero, and a zero N never passes 0.999, so it starts a group of its own.
#include "tire/tire.hpp"

#include <fmt/format.h>

#include "gem/vecmath.hpp"
#include "util/check.hpp"

namespace tire {
namespace {

constexpr float SMOOTH_DOT = 0.838f;
constexpr float MERGE_DOT = 0.999f;
constexpr float FAST_PATH_DOT = 0.9659f;  // cos 15°, rounded down

bool is_zero(glm::vec3 v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }

// Triangles per vertex in triangle order, as one flat list with offsets.
struct Incidence {
  std::vector<std::uint32_t> offsets;  // vertex count + 1
  std::vector<std::uint32_t> tris;

  [[nodiscard]] std::span<const std::uint32_t> of(std::size_t v) const {
    return std::span(tris).subspan(offsets[v], offsets[v + 1] - offsets[v]);
  }
};

Incidence incidence(std::size_t vertex_count, std::span<const glm::uvec4> tris) {
  KV_CHECK(tris.size() <= 0x50000000u, "auto-smooth of {} triangles", tris.size());
  Incidence inc;
  inc.offsets.assign(vertex_count + 1, 0);
  for (const glm::uvec4& t : tris)
    for (int c = 0; c < 3; ++c) ++inc.offsets[t[c] + 1];
  for (std::size_t v = 0; v < vertex_count; ++v) inc.offsets[v + 1] += inc.offsets[v];
  inc.tris.resize(inc.offsets[vertex_count]);
  std::vector<std::uint32_t> next(inc.offsets.begin(), inc.offsets.end() - 1);
  for (std::uint32_t t = 0; t < tris.size(); ++t)
    for (int c = 0; c < 3; ++c) inc.tris[next[tris[t][c]]++] = t;
  return inc;
}

// Whether every non-zero unit normal of the list lies within 15° of the first one.
bool one_plane(std::span<const std::uint32_t> list, const std::vector<glm::vec3>& unit) {
  const glm::vec3* first = nullptr;
  for (std::uint32_t t : list) {
    if (is_zero(unit[t])) continue;
    if (!first) first = &unit[t];
    else if (!(gem::detail::dot3(unit[t], *first) > FAST_PATH_DOT)) return false;
  }
  return true;
}

// The group of `n` among `groups` (the first whose normal passes MERGE_DOT), made if none does.
std::uint32_t group_of(glm::vec3 n, std::vector<glm::vec3>& groups) {
  for (std::uint32_t g = 0; g < groups.size(); ++g)
    if (gem::detail::dot3(groups[g], n) > MERGE_DOT) return g;
  groups.push_back(n);
  return static_cast<std::uint32_t>(groups.size() - 1);
}

}  // namespace

std::expected<Smoothed, std::string> auto_smooth(std::span<const glm::vec3> positions, std::span<const glm::uvec4> tris,
                                                 std::uint64_t max_pair_tests) {
  using gem::detail::dot3;
  const std::size_t nv = positions.size();
  std::vector<glm::vec3> raw(tris.size()), unit(tris.size());
  for (std::size_t t = 0; t < tris.size(); ++t) {
    const glm::uvec4 tri = tris[t];
    KV_CHECK(tri.x < nv && tri.y < nv && tri.z < nv, "triangle {} ({}, {}, {}) with {} positions", t, tri.x, tri.y,
             tri.z, nv);
    const glm::vec3 a = positions[tri.x];
    raw[t] = gem::detail::cross3(positions[tri.y] - a, positions[tri.z] - a);
    unit[t] = gem::detail::normalize_or_zero(raw[t]);
  }
  const Incidence inc = incidence(nv, tris);

  // Which vertices take the fast path, and whether the others fit the work budget: checked
  // before any of the quadratic work starts.
  std::vector<std::uint8_t> fast(nv, 0);
  std::uint64_t pair_tests = 0;
  for (std::size_t v = 0; v < nv; ++v) {
    const auto list = inc.of(v);
    fast[v] = one_plane(list, unit);
    if (fast[v]) continue;
    pair_tests += std::uint64_t{list.size()} * list.size();
    if (pair_tests > max_pair_tests)
      return std::unexpected(fmt::format("auto-smooth: too much work (vertex {} has {} triangles)", v, list.size()));
  }

  Smoothed out;
  out.tris.assign(tris.begin(), tris.end());
  std::vector<glm::vec3> groups;
  std::vector<std::uint32_t> entry_group;
  for (std::size_t v = 0; v < nv; ++v) {
    const auto list = inc.of(v);
    if (list.empty()) continue;  // unused vertices are dropped
    groups.clear();
    entry_group.resize(list.size());
    if (fast[v]) {
      glm::vec3 sum(0.0f);
      for (std::uint32_t t : list)
        if (!is_zero(unit[t])) sum += raw[t];
      const glm::vec3 shared = gem::detail::normalize_or_zero(sum);
      std::uint32_t shared_group = UINT32_MAX;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::uint32_t t = list[i];
        if (is_zero(unit[t]) || is_zero(shared)) {
          // A zero N matches no group; it starts its own.
          groups.push_back(glm::vec3(0.0f));
          entry_group[i] = static_cast<std::uint32_t>(groups.size() - 1);
        } else {
          // Every group made so far is a zero group or the shared one.
          if (shared_group == UINT32_MAX || !(dot3(shared, shared) > MERGE_DOT)) {
            groups.push_back(shared);
            shared_group = static_cast<std::uint32_t>(groups.size() - 1);
          }
          entry_group[i] = shared_group;
        }
      }
    } else {
      for (std::size_t i = 0; i < list.size(); ++i) {
        const glm::vec3 uo = unit[list[i]];
        glm::vec3 sum(0.0f);
        for (std::uint32_t e : list)
          if (dot3(unit[e], uo) > SMOOTH_DOT) sum += raw[e];
        entry_group[i] = group_of(gem::detail::normalize_or_zero(sum), groups);
      }
    }
    const auto base = static_cast<std::uint32_t>(out.positions.size());
    for (const glm::vec3& n : groups) {
      out.positions.push_back(positions[v]);
      out.normals.push_back(n);
    }
    // A triangle naming v at two corners is listed twice, next to itself; each listing is
    // one of those corners in corner order, so each corner keeps the vertex of its own group
    // and no new vertex is left unused.
    for (std::size_t i = 0, nth = 0; i < list.size(); ++i) {
      nth = (i > 0 && list[i - 1] == list[i]) ? nth + 1 : 0;
      const glm::uvec4& in = tris[list[i]];
      std::size_t seen = 0;
      for (int c = 0; c < 3; ++c)
        if (in[c] == v && seen++ == nth) out.tris[list[i]][c] = base + entry_group[i];
    }
  }
  return out;
}

}  // namespace tire
