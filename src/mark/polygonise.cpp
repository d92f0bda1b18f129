// Marching cubes over the smooth union of the mark's cell spheres.
#include "mark/mark.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "gem/vecmath.hpp"
#include "mark/tables.hpp"
#include "util/parallel.hpp"

namespace mark {
namespace {

constexpr float FIELD_START = 1e9f;
constexpr float SPAN_XY = 4.8f;  // the grid spans [−2.4, 2.4] in x and y
constexpr float SPAN_Z = 2.0f;   // and [−1, 1] in z
constexpr std::uint32_t NO_VERTEX = std::numeric_limits<std::uint32_t>::max();

struct Sphere {
  glm::vec3 centre;
  float radius;
};

// The sampling grid: n + 1 points across x and y, h + 1 along z; point (i, j, k) is z-layer i,
// row j, column k.
struct Grid {
  std::uint32_t n = 0, h = 0;
  std::vector<float> xs, ys, zs;

  explicit Grid(std::uint32_t resolution)
      : n(std::clamp(resolution, MIN_RESOLUTION, MAX_RESOLUTION)), h(n / 2) {
    const float step_xy = SPAN_XY / float(n), step_z = SPAN_Z / float(h);
    for (std::uint32_t k = 0; k <= n; ++k) xs.push_back(float(k) * step_xy - 2.4f);
    ys = xs;
    for (std::uint32_t i = 0; i <= h; ++i) zs.push_back(float(i) * step_z - 1.0f);
  }
  [[nodiscard]] std::size_t row() const { return std::size_t(n) + 1; }
  [[nodiscard]] std::size_t layer() const { return row() * row(); }
  [[nodiscard]] std::size_t index(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    return (std::size_t(i) * row() + j) * row() + k;
  }
  [[nodiscard]] glm::vec3 point(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    return {xs[k], ys[j], zs[i]};
  }
  [[nodiscard]] bool on_face(std::uint32_t i, std::uint32_t j, std::uint32_t k) const {
    return i == 0 || i == h || j == 0 || j == n || k == 0 || k == n;
  }
};

std::vector<Sphere> active_spheres(std::span<const float, 16> radii) {
  std::vector<Sphere> spheres;
  for (std::uint32_t l = 0; l < 16; ++l) {
    if (!(radii[l] > MIN_RADIUS)) continue;
    const float row = float(l / 4), column = float(l % 4);
    spheres.push_back({{column - 1.5f, 1.5f - row, 0.0f}, radii[l]});
  }
  return spheres;
}

// The field at one point: the spheres' signed distances folded in index order by the polynomial
// smooth minimum of radius `blend`; the plain minimum when blend is not positive (the smooth
// form would turn into a maximum for a negative radius).
float field_at(glm::vec3 p, std::span<const Sphere> spheres, float blend) {
  float f = FIELD_START;
  for (const Sphere& s : spheres) {
    const float d = std::sqrt(gem::detail::dot3(p - s.centre, p - s.centre)) - s.radius;
    if (!(blend > 0.0f)) {
      f = std::fmin(f, d);
      continue;
    }
    const float w = std::fmin(std::fmax(0.5f + 0.5f * (d - f) / blend, 0.0f), 1.0f);
    f = f * w + d * (1.0f - w) - blend * w * (1.0f - w);
  }
  return f;
}

// Field values and inside flags of every grid point. Layers are independent, so they are
// filled in parallel; each value is computed the same way whatever the thread count.
struct Samples {
  std::vector<float> field;
  std::vector<std::uint8_t> inside;
};

Samples sample(const Grid& g, std::span<const Sphere> spheres, float blend, bool closed) {
  Samples s;
  s.field.assign(std::size_t(g.h + 1) * g.layer(), FIELD_START);
  s.inside.assign(s.field.size(), 0);
  if (spheres.empty()) return s;
  util::parallel_for(g.h + 1, 0, 1, [&](std::size_t begin, std::size_t end) {
    for (auto i = std::uint32_t(begin); i < end; ++i)
      for (std::uint32_t j = 0; j <= g.n; ++j)
        for (std::uint32_t k = 0; k <= g.n; ++k) {
          const std::size_t at = g.index(i, j, k);
          const float f = field_at(g.point(i, j, k), spheres, blend);
          s.field[at] = f;
          // Closed: a sample on the grid's faces or a non-finite value is outside, so the
          // surface never runs off the grid and no edge fraction comes from infinities.
          s.inside[at] = closed ? (f < 0.0f && std::isfinite(f) && !g.on_face(i, j, k)) : (f < 0.0f);
        }
  });
  return s;
}

// Vertex indices of the grid edges the current cell layer touches, in three flat arrays: x and
// y edges of the layer's bottom and top planes, z edges between them. Lookups only, so the
// mesh depends on nothing but the order in which cells first use each edge.
class EdgeVertices {
 public:
  explicit EdgeVertices(const Grid& g) : n_(g.n) {
    for (auto& plane : x_) plane.assign(std::size_t(n_ + 1) * n_, NO_VERTEX);
    for (auto& plane : y_) plane.assign(std::size_t(n_) * (n_ + 1), NO_VERTEX);
    z_.assign(std::size_t(n_ + 1) * (n_ + 1), NO_VERTEX);
  }
  // Moves on to the next cell layer: the old top plane becomes the bottom one.
  void next_layer() {
    std::swap(x_[0], x_[1]);
    std::swap(y_[0], y_[1]);
    std::fill(x_[1].begin(), x_[1].end(), NO_VERTEX);
    std::fill(y_[1].begin(), y_[1].end(), NO_VERTEX);
    std::fill(z_.begin(), z_.end(), NO_VERTEX);
  }
  // Slot of edge `e` of cell (j, k) in the current layer.
  std::uint32_t& slot(int e, std::uint32_t j, std::uint32_t k) {
    const auto x = [&](int plane, std::uint32_t jj, std::uint32_t kk) -> std::uint32_t& {
      return x_[plane][std::size_t(jj) * n_ + kk];
    };
    const auto y = [&](int plane, std::uint32_t jj, std::uint32_t kk) -> std::uint32_t& {
      return y_[plane][std::size_t(jj) * (n_ + 1) + kk];
    };
    const auto z = [&](std::uint32_t jj, std::uint32_t kk) -> std::uint32_t& {
      return z_[std::size_t(jj) * (n_ + 1) + kk];
    };
    switch (e) {
      case 0: return x(0, j, k);
      case 1: return y(0, j, k + 1);
      case 2: return x(0, j + 1, k);
      case 3: return y(0, j, k);
      case 4: return x(1, j, k);
      case 5: return y(1, j, k + 1);
      case 6: return x(1, j + 1, k);
      case 7: return y(1, j, k);
      case 8: return z(j, k);
      case 9: return z(j, k + 1);
      case 10: return z(j + 1, k + 1);
      default: return z(j + 1, k);
    }
  }

 private:
  std::uint32_t n_;
  std::array<std::vector<std::uint32_t>, 2> x_, y_;
  std::vector<std::uint32_t> z_;
};

// Where the surface crosses the edge from grid point a to grid point b (a the lower index).
glm::vec3 edge_point(const Grid& g, const Samples& s, bool closed, std::array<std::uint32_t, 3> a,
                     std::array<std::uint32_t, 3> b) {
  const glm::vec3 pa = g.point(a[0], a[1], a[2]), pb = g.point(b[0], b[1], b[2]);
  const std::size_t ia = g.index(a[0], a[1], a[2]), ib = g.index(b[0], b[1], b[2]);
  const float fa = s.field[ia], fb = s.field[ib];
  if (closed) {
    // An end counted outside although its value is not (a face sample, a non-finite value):
    // the surface is cut there, so the vertex sits on that end.
    if (!s.inside[ia] && !(fa >= 0.0f)) return pa;
    if (!s.inside[ib] && !(fb >= 0.0f)) return pb;
  }
  float t = 0.5f;
  if (std::fabs(fa - fb) > 1e-9f) t = fa / (fa - fb);
  if (!std::isfinite(t)) t = 0.5f;
  return pa + t * (pb - pa);
}

}  // namespace

namespace detail {

gem::GemMesh polygonise(std::span<const float, 16> radii, std::uint32_t resolution, std::uint32_t material,
                        float blend, const Options& options) {
  const Grid g(resolution);
  const std::vector<Sphere> spheres = active_spheres(radii);
  const bool closed = options.closed_boundary;
  using Clock = std::chrono::steady_clock;
  const auto ms_since = [](Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  auto t0 = Clock::now();
  const Samples s = sample(g, spheres, blend, closed);
  if (options.timings) options.timings->field_ms = ms_since(t0);
  t0 = Clock::now();
  const TriTable& tris_of = tri_table();
  const auto& edges_of = edge_table();

  std::vector<glm::vec3> positions;
  std::vector<glm::uvec4> tris;
  EdgeVertices slots(g);
  for (std::uint32_t i = 0; i < g.h; ++i) {
    if (i > 0) slots.next_layer();
    for (std::uint32_t j = 0; j < g.n; ++j)
      for (std::uint32_t k = 0; k < g.n; ++k) {
        std::uint32_t cube = 0;
        for (std::uint32_t c = 0; c < 8; ++c) {
          const auto& o = CORNERS[c];
          cube |= std::uint32_t(s.inside[g.index(i + o[2], j + o[1], k + o[0])]) << c;
        }
        if (cube == 0 || cube == 255) continue;
        std::array<std::uint32_t, 12> v{};
        const std::uint16_t crossed = edges_of[cube];
        for (int e = 0; e < 12; ++e) {
          if (!(crossed & (1u << e))) continue;
          std::uint32_t& slot = slots.slot(e, j, k);
          if (slot == NO_VERTEX) {
            std::array<std::uint32_t, 3> a{}, b{};
            for (int end = 0; end < 2; ++end) {
              const auto& o = CORNERS[EDGES[e][end]];
              (end == 0 ? a : b) = {i + o[2], j + o[1], k + o[0]};
            }
            if (b < a) std::swap(a, b);
            slot = std::uint32_t(positions.size());
            positions.push_back(edge_point(g, s, closed, a, b));
          }
          v[e] = slot;
        }
        const auto& row = tris_of[cube];
        // The table winds its triangles the other way round: (e0, e2, e1) faces out of the solid.
        for (int t = 0; t < 16 && row[t] >= 0; t += 3) tris.emplace_back(v[row[t]], v[row[t + 2]], v[row[t + 1]], material);
      }
  }
  if (options.timings) options.timings->extract_ms = ms_since(t0);
  t0 = Clock::now();
  gem::GemMesh mesh = gem::mesh_with_vertex_normals(std::move(positions), std::move(tris));
  if (options.timings) options.timings->mesh_ms = ms_since(t0);
  return mesh;
}

}  // namespace detail

gem::GemMesh polygonise(std::span<const float, 16> radii, std::uint32_t resolution, std::uint32_t material,
                        float blend) {
  return detail::polygonise(radii, resolution, material, blend, {});
}

}  // namespace mark
