// The concrete block: a relief-displaced top with a rounded edge, and four noisy walls, turned
// about the vertical axis as one piece.
#include "slab/slab.hpp"

#include <algorithm>
#include <cmath>

#include "util/parallel.hpp"

namespace slab {
namespace {

constexpr float DEG = 0.017453292f;
constexpr float INV_2_32 = 2.3283064e-10f;  // 2⁻³², exact in f32
constexpr float BEVEL = 0.3f;               // radius of the quarter-round along the top's edges
constexpr std::uint32_t TOP_SALT = 9;
constexpr std::uint32_t WALL_SALT = 5;
// Points per parallel task: small grids stay on the calling thread.
constexpr std::size_t MIN_POINTS_PER_TASK = 4096;

float corner(std::int32_t ix, std::int32_t iz, std::uint32_t h) {
  std::uint32_t v = (static_cast<std::uint32_t>(ix) * 0x165667B1U ^ h) ^ (static_cast<std::uint32_t>(iz) * 0x27D4EB2FU);
  v = (v ^ (v >> 13)) * 0x4BF19F61U;
  v ^= v >> 16;
  return static_cast<float>(v) * INV_2_32 * 2.0f - 1.0f;
}

// The local-to-world turn about +y: (x, z) -> (x cos + z sin, z cos - x sin).
struct Turn {
  float c, s;
  glm::vec3 apply(float x, float y, float z) const { return {x * c + z * s, y, z * c - x * s}; }
};

// Fills out[k] = point(k) for k in [0, count), split over threads; each index is written once, so
// the points equal a serial run.
template <class F>
void fill(std::vector<glm::vec3>& out, std::size_t count, F point) {
  out.resize(count);
  util::parallel_for(count, 0, MIN_POINTS_PER_TASK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) out[k] = point(k);
  });
}

// Distance to the nearest edge of the top, at least 0; a NaN operand yields the other one.
float edge_distance(float x, float z, const BlockShape& b) {
  const float d = std::fmin(std::fmin(b.half_w - std::abs(x), z - b.back_z), b.front_z - z);
  return std::fmax(d, 0.0f);
}

float bevel_drop(float d) {
  if (!(d < BEVEL)) return 0.0f;
  const float a = BEVEL - d;
  return BEVEL - std::sqrt(std::fmax(0.0f, BEVEL * BEVEL - a * a));
}

// Outline point k of n + 1 from a to b, by the same fraction the top's grid uses.
float along(float a, float b, std::uint32_t k, std::uint32_t n) {
  return a + (b - a) * (static_cast<float>(k) / static_cast<float>(n));
}

void top(BlockMesh& mesh, const BlockShape& b, std::uint32_t seed, Turn turn) {
  const Relief& image = relief();
  const std::uint32_t stride = TOP_COLS + 1;
  std::vector<glm::vec3> points;
  fill(points, std::size_t{stride} * (TOP_ROWS + 1), [&](std::size_t k) {
    const auto j = static_cast<std::uint32_t>(k / stride);
    const auto i = static_cast<std::uint32_t>(k % stride);
    const float z = along(b.back_z, b.front_z, j, TOP_ROWS);
    const float x = static_cast<float>(i) / static_cast<float>(TOP_COLS) * 2.0f * b.half_w - b.half_w;
    const float g = fbm(0.7f * x, 0.7f * z, seed, TOP_SALT);
    const glm::vec3 p = turn.apply(x, 0.0f, z);
    const float s = sample_relief(image, b.tile * p.x, b.tile * p.z);
    const float y = (s - 0.85f) * b.depth + 0.03f * g - bevel_drop(edge_distance(x, z, b));
    return glm::vec3(p.x, y, p.z);
  });
  grid(mesh, points, TOP_COLS, TOP_ROWS);
}

// One wall hanging from an outline: 23 rows from the noisy top level down to y = -wall_h.
void wall(BlockMesh& mesh, const std::vector<glm::vec2>& outline, const BlockShape& b, std::uint32_t seed, Turn turn) {
  const std::size_t n = outline.size();
  std::vector<glm::vec3> points;
  fill(points, n * (WALL_ROWS + 1), [&](std::size_t k) {
    const auto r = static_cast<std::uint32_t>(k / n);
    const glm::vec2 o = outline[k % n];
    const float t = static_cast<float>(r) / static_cast<float>(WALL_ROWS);
    const float top_y = 0.03f * fbm(0.7f * o.x, 0.7f * o.y, seed, TOP_SALT) - 0.02f;
    const float e = fbm(1.7f * o.x + 20.0f, 1.7f * o.y + 4.0f * t, seed, WALL_SALT);
    const float y = (-b.wall_h - top_y) * t + top_y + 0.025f * e * (1.0f - t);
    return turn.apply(o.x, y, o.y);
  });
  grid(mesh, points, static_cast<std::uint32_t>(n - 1), WALL_ROWS);
}

}  // namespace

float fbm(float x, float z, std::uint32_t seed, std::uint32_t salt) {
  std::uint32_t h = (seed ^ salt) * 0x85EBCA77U;
  float amp = 0.5f, freq = 1.0f, sum = 0.0f;
  for (int octave = 0; octave < 4; ++octave) {
    const float fx = x * freq, fz = z * freq;
    const float flx = std::floor(fx), flz = std::floor(fz);
    const std::int32_t ix = util::trunc_sat_i32(flx), iz = util::trunc_sat_i32(flz);
    const float tx = fx - flx, tz = fz - flz;
    const float c00 = corner(ix, iz, h), c10 = corner(ix + 1, iz, h);
    const float c01 = corner(ix, iz + 1, h), c11 = corner(ix + 1, iz + 1, h);
    const float sx = (3.0f - 2.0f * tx) * (tx * tx);
    const float sz = (3.0f - 2.0f * tz) * (tz * tz);
    const float n0 = c00 + (c10 - c00) * sx;
    const float n1 = c01 + (c11 - c01) * sx;
    sum += amp * (n0 + (n1 - n0) * sz);
    amp *= 0.5f;
    freq *= 2.13f;
    h += 0xBE57B717U;
  }
  return sum;
}

void grid(BlockMesh& mesh, std::span<const glm::vec3> points, std::uint32_t cols, std::uint32_t rows) {
  const auto base = static_cast<std::uint32_t>(mesh.positions.size());
  mesh.positions.insert(mesh.positions.end(), points.begin(), points.end());
  if (cols == 0 || rows == 0) return;
  const std::uint32_t stride = cols + 1;
  mesh.tris.reserve(mesh.tris.size() + std::size_t{cols} * rows * 2);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t k = 0; k < cols; ++k) {
      const std::uint32_t p00 = base + r * stride + k, p01 = p00 + 1;
      const std::uint32_t p10 = p00 + stride, p11 = p10 + 1;
      mesh.tris.emplace_back(p00, p01, p11, CONCRETE_MAT);
      mesh.tris.emplace_back(p00, p11, p10, CONCRETE_MAT);
    }
  }
}

BlockShape BlockShape::from_env() {
  BlockShape b;
  b.tile = envf("CONCRETE_TILE", b.tile);
  b.depth = envf("CONCRETE_DEPTH", b.depth);
  b.half_w = envf("SLAB_W", b.half_w);
  b.front_z = envf("SLAB_FZ", b.front_z);
  b.back_z = envf("SLAB_BZ", b.back_z);
  b.wall_h = envf("SLAB_H", b.wall_h);
  b.turn_deg = envf("SLAB_ROT", b.turn_deg);
  return b;
}

void block(BlockMesh& mesh, const BlockShape& shape, std::uint32_t seed) {
  const float a = shape.turn_deg * DEG;
  const Turn turn{std::cos(a), std::sin(a)};
  mesh.positions.reserve(mesh.positions.size() + std::size_t{TOP_COLS + 1} * (TOP_ROWS + 1) +
                         std::size_t{2 * (TOP_COLS + 1) + 2 * (TOP_ROWS + 1)} * (WALL_ROWS + 1));
  top(mesh, shape, seed, turn);

  const float w = shape.half_w;
  std::vector<glm::vec2> front, back, left, right;
  for (std::uint32_t k = 0; k <= TOP_COLS; ++k) {
    const float x = static_cast<float>(k) / static_cast<float>(TOP_COLS) * 2.0f * w - w;
    front.emplace_back(x, shape.front_z);
    back.emplace_back(x, shape.back_z);
  }
  for (std::uint32_t k = 0; k <= TOP_ROWS; ++k) {
    const float z = along(shape.back_z, shape.front_z, k, TOP_ROWS);
    left.emplace_back(-w, z);
    right.emplace_back(w, z);
  }
  for (const auto* outline : {&front, &back, &left, &right}) wall(mesh, *outline, shape, seed, turn);
}

}  // namespace slab
