// The curve tools: resampler, swept tube, lathe, helix and value noise.
#include "sweep/sweep.hpp"

#include <algorithm>
#include <cmath>

#include "gem/vecmath.hpp"
#include "util/num.hpp"

namespace sweep {
namespace {

using gem::detail::cross3;
using gem::detail::dot3;
using gem::detail::normalize_or_zero;

constexpr float TAU = 6.2831855f;

}  // namespace

// base must be read before the inserts. For example, with 100 vertices here, a triangle (0, 1, 2,
// 15) of other becomes (100, 101, 102, 15).
void Mesh::merge(Mesh other) {
  const auto base = static_cast<std::uint32_t>(positions.size());
  positions.insert(positions.end(), other.positions.begin(), other.positions.end());
  normals.insert(normals.end(), other.normals.begin(), other.normals.end());
  uvs.insert(uvs.end(), other.uvs.begin(), other.uvs.end());
  tris.reserve(tris.size() + other.tris.size());
  for (const glm::uvec4& t : other.tris) tris.emplace_back(t.x + base, t.y + base, t.z + base, t.w);
}

std::vector<glm::vec3> catmull(const std::vector<glm::vec3>& points, std::uint32_t samples) {
  std::vector<glm::vec3> out;
  // One point gives n = 0 segments and returns that point alone. Zero samples returns just the
  // last point.
  if (points.empty()) return out;
  const std::size_t n = points.size() - 1;
  out.reserve(std::size_t{samples} * n + 1);
  for (std::size_t i = 0; i < n; ++i) {
    // Neighbour indices clamp at both ends, which repeats the first and last points as phantom
    // controls.
    const glm::vec3 p0 = points[i == 0 ? 0 : i - 1];
    const glm::vec3 p1 = points[i];
    const glm::vec3 p2 = points[std::min(i + 1, n)];
    const glm::vec3 p3 = points[std::min(i + 2, n)];
    for (std::uint32_t j = 0; j < samples; ++j) {
      // u runs from 0 to (samples − 1) / samples. At u = 0 the cubic reduces to p1 exactly, and
      // the final point comes from the push after the loop.
      const float u = static_cast<float>(j) / static_cast<float>(samples);
      const float u2 = u * u;
      const float u3 = u2 * u;
      // The uniform Catmull-Rom cubic in power form, with p1 at u = 0 and p2 at u = 1.
      out.push_back(0.5f * (2.0f * p1 + (p2 - p0) * u + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * u2 +
                            (3.0f * p1 - 3.0f * p2 + p3 - p0) * u3));
    }
  }
  out.push_back(points[n]);
  return out;
}

Mesh sweep_tube(const std::vector<glm::vec3>& points, const TubeRadius& radius, std::uint32_t segments, float aspect,
                float pinch, float uv_scale, std::uint32_t material) {
  Mesh mesh;
  const std::size_t n = points.size();
  // Fewer than two points leave no segment, and zero segments would give empty rings.
  if (n < 2 || segments == 0) return mesh;
  const std::uint32_t s = segments;

  std::vector<glm::vec3> tangent(n);
  // Central differences inside, one-sided at the ends. Two equal neighbouring points give a zero
  // tangent.
  for (std::size_t i = 0; i < n; ++i)
    tangent[i] = normalize_or_zero(points[std::min(i + 1, n - 1)] - points[i == 0 ? 0 : i - 1]);

  // The start normal is perpendicular to the first tangent and to Z. A tangent along Z falls back
  // to Y.
  glm::vec3 frame_n = cross3(tangent[0], {0.0f, 0.0f, 1.0f});
  if (dot3(frame_n, frame_n) < 1e-6f) frame_n = cross3(tangent[0], {0.0f, 1.0f, 0.0f});
  frame_n = normalize_or_zero(frame_n);

  mesh.positions.reserve(n * s + 2);
  mesh.normals.reserve(n * s + 2);
  mesh.uvs.reserve(n * s + 2);
  mesh.tris.reserve(2 * std::size_t{s} * (n - 1) + 2 * std::size_t{s});

  // v measures chord length along the polyline.
  float arc = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const glm::vec3 t = tangent[i];
    if (i > 0) {
      arc += std::sqrt(dot3(points[i] - points[i - 1], points[i] - points[i - 1]));
      // Parallel transport: the normal turns with the tangent, so the rings do not twist about the
      // curve.
      const glm::vec3 c = cross3(tangent[i - 1], t);
      const float w = std::sqrt(dot3(c, c));
      if (w > 1e-6f) {
        // Rodrigues' rotation of the carried normal about c / |c| by the angle between tangents.
        const glm::vec3 k = c / w;
        // |c| is the sine of the angle between unit tangents, and the min keeps rounding above 1
        // out of asin. Nearly straight steps (|c| ≤ 1e-6) keep the previous normal.
        const float angle = std::asin(std::min(w, 1.0f));
        const float ca = std::cos(angle), sa = std::sin(angle);
        frame_n = normalize_or_zero(frame_n * ca + cross3(k, frame_n) * sa + k * (dot3(k, frame_n) * (1.0f - ca)));
      }
    }
    // Because n ≥ 2, i / (n − 1) runs from 0 at the first point to 1 at the last.
    const float r = radius(static_cast<float>(i) / static_cast<float>(n - 1));
    // Projecting out the tangent keeps the section perpendicular to the curve despite rounding
    // drift or a skipped rotation.
    const glm::vec3 nn = normalize_or_zero(frame_n - t * dot3(frame_n, t));
    const glm::vec3 b = cross3(t, nn);
    const auto section = [&](float theta) {
      const float c = std::cos(theta);
      // exp(−7 cos² θ) is 1 where cos θ = 0 and about 0.0009 where |cos θ| = 1, so only the b
      // half-axis shrinks. With the frame's aspect 0.74 and pinch 0.38, that half-axis becomes
      // 0.74 · 0.62 ≈ 0.46 r.
      return nn * (r * c) + b * (r * std::sin(theta) * aspect * (1.0f - pinch * std::exp(-7.0f * (c * c))));
    };
    for (std::uint32_t j = 0; j < s; ++j) {
      const float theta = TAU * static_cast<float>(j) / static_cast<float>(s);
      const glm::vec3 q = section(theta);
      mesh.positions.push_back(points[i] + q);
      // The normal comes from the section's slope over ±0.012 rad, crossed with the tangent. It is
      // then flipped, if needed, to face away from the centre line.
      glm::vec3 normal = normalize_or_zero(cross3(section(theta + 0.012f) - section(theta - 0.012f), t));
      if (dot3(normal, q) < 0.0f) normal = -normal;
      mesh.normals.push_back(normal);
      mesh.uvs.emplace_back(static_cast<float>(j) / static_cast<float>(s), uv_scale * arc);
    }
  }

  // Each quad between rings i and i + 1 gives two triangles. j = s wraps to vertex 0, because
  // rings have no seam copy.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto a = static_cast<std::uint32_t>(i * s);
    const auto b = static_cast<std::uint32_t>((i + 1) * s);
    for (std::uint32_t j = 1; j <= s; ++j) {
      const std::uint32_t jn = j < s ? j : 0;
      mesh.tris.emplace_back(a + j - 1, b + j - 1, b + jn, material);
      mesh.tris.emplace_back(a + j - 1, b + jn, a + jn, material);
    }
  }

  // Cap cones rise 0.92 · min(aspect, 1) of the end radius. For the frame that is 0.92 · 0.74 ·
  // 0.0675 ≈ 0.046.
  const float k = 0.92f * std::min(aspect, 1.0f);
  const std::uint32_t first = 0;
  const auto last = static_cast<std::uint32_t>((n - 1) * s);

  const auto start = static_cast<std::uint32_t>(mesh.positions.size());
  const float r0 = radius(0.0f);
  mesh.positions.push_back(points[0] - tangent[0] * (r0 * k));
  mesh.normals.push_back(-tangent[0]);
  mesh.uvs.emplace_back(0.0f, 0.0f);
  // The start fan walks the first ring in the reverse order of the end fan, so the two caps wind
  // opposite ways.
  for (std::uint32_t j = 0; j < s; ++j) mesh.tris.emplace_back(start, first + (j + 1) % s, first + j, material);

  const auto end = static_cast<std::uint32_t>(mesh.positions.size());
  const float r1 = radius(1.0f);
  mesh.positions.push_back(points[n - 1] + tangent[n - 1] * (r1 * k));
  mesh.normals.push_back(tangent[n - 1]);
  mesh.uvs.emplace_back(0.0f, 0.0f);
  for (std::uint32_t j = 0; j < s; ++j) mesh.tris.emplace_back(end, last + j, last + (j + 1) % s, material);
  return mesh;
}

AxisFrame axis_frame(glm::vec3 axis) {
  // A zero axis leaves a, u and v all zero, so a lathe or helix on it collapses to its centre
  // point.
  const glm::vec3 a = normalize_or_zero(axis);
  glm::vec3 u = cross3(a, {0.0f, 0.0f, 1.0f});
  // Z is dropped for an axis within about 0.001 rad of it, and X is used instead.
  if (dot3(u, u) < 1e-6f) u = cross3(a, {1.0f, 0.0f, 0.0f});
  u = normalize_or_zero(u);
  return {a, u, cross3(a, u)};
}

Mesh lathe(glm::vec3 centre, glm::vec3 axis, std::uint32_t rows, std::uint32_t segments, const LatheRadius& radius,
           float length, std::uint32_t material) {
  Mesh mesh;
  if (rows == 0 || segments == 0) return mesh;
  const AxisFrame f = axis_frame(axis);
  // The radius callback sees both w and u, so a profile can vary around the axis, as the sleeve's
  // knurl does.
  const auto surface = [&](float w, float u) {
    const float theta = TAU * u;
    return centre + f.a * w + (f.u * std::cos(theta) + f.v * std::sin(theta)) * radius(w, u);
  };
  const std::uint32_t R = rows, S = segments;
  // (R + 1) rings of S side vertices, plus, for each cap, a centre and S rim vertices.
  const std::size_t verts = std::size_t{R + 1} * S + 2 * (std::size_t{S} + 1);
  mesh.positions.reserve(verts);
  mesh.normals.reserve(verts);
  mesh.uvs.reserve(verts);
  mesh.tris.reserve(2 * std::size_t{R} * S + 2 * std::size_t{S});

  for (std::uint32_t j = 0; j <= R; ++j) {
    const float w = static_cast<float>(j) / static_cast<float>(R) * length;
    for (std::uint32_t i = 0; i < S; ++i) {
      const float u = static_cast<float>(i) / static_cast<float>(S);
      mesh.positions.push_back(surface(w, u));
      // Central differences of the surface itself, so profile slopes tilt the normal. The samples
      // at w ± 0.004 can fall just outside 0 .. length.
      const glm::vec3 ta = surface(w + 0.004f, u) - surface(w - 0.004f, u);
      const glm::vec3 tb = surface(w, u + 0.002f) - surface(w, u - 0.002f);
      mesh.normals.push_back(normalize_or_zero(cross3(ta, tb)));
      mesh.uvs.emplace_back(u, w);
    }
  }
  for (std::uint32_t j = 0; j < R; ++j) {
    const std::uint32_t a = j * S, b = (j + 1) * S;
    for (std::uint32_t i = 1; i <= S; ++i) {
      const std::uint32_t in = i < S ? i : 0;
      mesh.tris.emplace_back(a + i - 1, b + i - 1, b + in, material);
      mesh.tris.emplace_back(a + i - 1, b + in, a + in, material);
    }
  }
  for (const bool top : {false, true}) {
    // Caps get their own rim vertices, so their flat normal ±a does not blend into the side
    // normals.
    const float w = top ? length : 0.0f;
    const glm::vec3 normal = top ? f.a : -f.a;
    const auto c = static_cast<std::uint32_t>(mesh.positions.size());
    mesh.positions.push_back(centre + f.a * w);
    mesh.normals.push_back(normal);
    mesh.uvs.emplace_back(0.0f, 0.0f);
    const std::uint32_t ring = c + 1;
    for (std::uint32_t i = 0; i < S; ++i) {
      mesh.positions.push_back(surface(w, static_cast<float>(i) / static_cast<float>(S)));
      mesh.normals.push_back(normal);
      mesh.uvs.emplace_back(0.0f, 0.0f);
    }
    for (std::uint32_t i = 0; i < S; ++i) {
      const std::uint32_t next = ring + (i + 1) % S;
      // The fan winding flips between bottom and top so the two caps face opposite ways.
      if (top)
        mesh.tris.emplace_back(c, next, ring + i, material);
      else
        mesh.tris.emplace_back(c, ring + i, next, material);
    }
  }
  return mesh;
}

std::vector<glm::vec3> helix(glm::vec3 centre, glm::vec3 axis, float turns, float pitch, float phase) {
  const AxisFrame f = axis_frame(axis);
  // 14 points per turn. For example, turns = 0.78 gives count 10 and points at l = 0, 0.078, …,
  // 0.78, so the last point lands on the full turns even when turns · 14 is not whole.
  const std::uint32_t count = util::trunc_sat_u32(turns * 14.0f);
  const auto point = [&](float l) {
    const float theta = TAU * l + phase;
    return centre + f.u * (0.315f * std::cos(theta)) + f.v * (0.315f * std::sin(theta)) + f.a * (l * pitch);
  };
  // Below one step the fraction i / count would be 0 / 0: the start point stands alone.
  if (count == 0) return {point(0.0f)};
  std::vector<glm::vec3> out;
  out.reserve(std::size_t{count} + 1);
  for (std::uint32_t i = 0; i <= count; ++i)
    out.push_back(point(static_cast<float>(i) / static_cast<float>(count) * turns));
  return out;
}

float vnoise2(float x, float y) {
  const std::int32_t ix = util::trunc_sat_i32(std::floor(x));
  const std::int32_t iy = util::trunc_sat_i32(std::floor(y));
  // fx and fy lie in [0, 1) inside the cell whose low corner is (ix, iy).
  const float fx = x - static_cast<float>(ix);
  const float fy = y - static_cast<float>(iy);
  // Smoothstep weights give zero slope at cell edges. At integer points sx = sy = 0, so the corner
  // value comes out exactly.
  const float sx = fx * fx * (3.0f - 2.0f * fx);
  const float sy = fy * fy * (3.0f - 2.0f * fy);
  const auto lattice = [&](std::uint32_t dx, std::uint32_t dy) {
    // Each corner hashes its lattice coordinates with an xorshift mix, and negative coordinates
    // wrap to unsigned values. Neighbouring cells share corners, so the field is continuous.
    std::uint32_t h = ((static_cast<std::uint32_t>(ix) + dx) * 1973u) ^ ((static_cast<std::uint32_t>(iy) + dy) * 9277u) ^
                      0x6547u;
    h ^= h << 13;
    h ^= h >> 17;
    h ^= h << 5;
    // The low 16 bits scale to 0 .. 1 and then to [−1, 1].
    return static_cast<float>(h & 0xFFFFu) / 65535.0f * 2.0f - 1.0f;
  };
  return (lattice(0, 0) * (1.0f - sx) + lattice(1, 0) * sx) * (1.0f - sy) +
         (lattice(0, 1) * (1.0f - sx) + lattice(1, 1) * sx) * sy;
}

}  // namespace sweep
