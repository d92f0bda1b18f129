#pragma once
// The slab world: a rough stone resting on a thick block of cast concrete, shot low and from the
// side. `scene` builds the starting knob record, `generate` the stone-on-block mesh. Both read
// their unprefixed environment knobs on every call (whole text, no trimming, the default when
// unset or unparsable, never a message) and never fail: knobs are not clamped, so odd values give
// odd geometry, but grid sizes are fixed and every float-to-index step saturates, so no value
// crashes or hangs.
//
// Generator knobs: SLAB_STONE_X -0.5, SLAB_STONE_Y -0.07, SLAB_DROP 0, SLAB_STONE_Z 0.7,
// CONCRETE_TILE 0.15, CONCRETE_DEPTH 0.16, SLAB_W 3.7, SLAB_FZ 1.65, SLAB_BZ -3.4, SLAB_H 3.2,
// SLAB_ROT 30 (degrees). Scene knobs: see scene.cpp.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "util/num.hpp"

namespace slab {

// An environment knob as an f32 (util::envf: whole text, inf accepted, NaN refused).
using util::envf;

// Material id of the concrete block (the tracer's concrete shading).
inline constexpr std::uint32_t CONCRETE_MAT = 7;

// Grid resolution of the block's top (columns across x, rows along z) and rows down each wall.
inline constexpr std::uint32_t TOP_COLS = 420;
inline constexpr std::uint32_t TOP_ROWS = 316;
inline constexpr std::uint32_t WALL_ROWS = 22;

// The starting scene of the slab world, from its 34 scene knobs. `set.on` stays false: the sun and
// concrete values ride in the set-world fields, which the tracer's concrete shading reads.
[[nodiscard]] gem::GemScene scene();

// The stone grown from `params` (gem::generate), lifted to its resting place plus `drop` (or,
// without one, SLAB_DROP), on the concrete block. Stone vertices and triangles first, then the
// block's with material id 7; normals are area-weighted face normals; u = v = 0 everywhere.
// Logs "slab: {} verts, {} tris, {} bvh nodes (seed {})" on "korvane::slab".
[[nodiscard]] gem::GemMesh generate(const gem::Params& params, std::optional<float> drop = {});

// The concrete block while it is built: positions and triangles (a, b, c, material id).
struct BlockMesh {
  std::vector<glm::vec3> positions;
  std::vector<glm::uvec4> tris;
};

// Appends `points` (rows of cols + 1 points, rows + 1 of them) and two triangles per cell, cells
// in row-major order, material id 7. With cols or rows 0 only the points are appended. The point
// count is not checked against the grid.
void grid(BlockMesh& mesh, std::span<const glm::vec3> points, std::uint32_t cols, std::uint32_t rows);

// The block's shape knobs, as `generate` reads them.
struct BlockShape {
  float tile = 0.15f;      // relief image repeats per world unit
  float depth = 0.16f;     // height of the relief
  float half_w = 3.7f;     // half width along local x
  float front_z = 1.65f;   // front edge, local z
  float back_z = -3.4f;    // back edge, local z
  float wall_h = 3.2f;     // walls end at y = -wall_h
  float turn_deg = 30.0f;  // turn of the whole block about +y

  // CONCRETE_TILE, CONCRETE_DEPTH, SLAB_W, SLAB_FZ, SLAB_BZ, SLAB_H, SLAB_ROT.
  [[nodiscard]] static BlockShape from_env();
};

// Fills `mesh` with the block: the bevelled, relief-displaced top (421 x 317 points), then the
// front, back, left and right walls (421, 421, 317, 317 points a row, 23 rows each).
void block(BlockMesh& mesh, const BlockShape& shape, std::uint32_t seed);

// Four octaves of hashed value noise at (x, z), about [-1, 1); seed and salt pick the field.
[[nodiscard]] float fbm(float x, float z, std::uint32_t seed, std::uint32_t salt);

// The concrete relief image: 1024 x 1024 grey bytes, row-major, tiling in both directions; mostly
// 0.85 to 1.0 with darker pits. Made once per process from tileable noise; never depends on a seed.
struct Relief {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bytes;
};
[[nodiscard]] const Relief& relief();

// Bilinear, wrapping sample of the relief in [0, 1]; `u` runs along columns and `v` along rows,
// one image per unit.
[[nodiscard]] float sample_relief(const Relief& image, float u, float v);

}  // namespace slab
