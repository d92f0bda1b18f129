#pragma once
// The mark recipe: the product mark as an end card. A 4 x 4 pattern of cells whose occupied
// cells are spheres, fused by a polynomial smooth union into one soft solid and extracted by
// marching cubes. The pattern stands upright in the x-y plane (row 0 at the top), centred on the
// origin, facing ±z.
//
// Guarantees: the same radii, resolution, material and blend always give the same mesh, vertex
// and triangle order included; the mesh is closed (the field is treated as outside on the
// sampling grid's faces) and its vertices finite, whatever the knobs. Generators never fail.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "gem/gem.hpp"

namespace mark {

// Radius of an occupied cell of a built-in pattern (23/42); cell centres are 1 apart.
inline constexpr float CELL_RADIUS = 0.547619045f;
// The blend radius of the build reel and of a scene whose striation is not positive (13/84).
inline constexpr float DEFAULT_BLEND = 0.15476191f;
// Cells whose radius is not above this contribute nothing.
inline constexpr float MIN_RADIUS = 0.0001f;
// Grid resolution bounds: lower values are raised, higher ones capped (the field then holds
// 129 x 257 x 257 floats, 34 MB).
inline constexpr std::uint32_t MIN_RESOLUTION = 16;
inline constexpr std::uint32_t MAX_RESOLUTION = 256;
// The porcelain-with-citron-rim material the recipe's mark carries.
inline constexpr std::uint32_t RECIPE_MATERIAL = 29;
inline constexpr std::uint32_t PATTERN_COUNT = 5;

// The sixteen radii (row-major, index 4·row + column) of built-in pattern `index` (clamped to 4).
[[nodiscard]] std::array<float, 16> pattern_radii(std::uint32_t index);

// The mark of sixteen cell radii on a grid of `resolution` cells across x and y (raised to 16,
// capped at 256; z gets half as many), every triangle with `material`. `blend` is the smooth
// union's radius; a blend that is not positive (or NaN) gives the plain union. Vertex rows carry
// no texture coordinates; normals are area-weighted and point out of the solid.
[[nodiscard]] gem::GemMesh polygonise(std::span<const float, 16> radii, std::uint32_t resolution,
                                      std::uint32_t material, float blend);

// The recipe's mesh: pattern min(params.seed, 4), resolution 16 · (params.subdiv clamped to 10,
// 4 below 5), blend params.striation (13/84 when not above 0.0001), material 29. `t` is taken
// for the registry's uniform call and changes nothing.
[[nodiscard]] gem::GemMesh generate(const gem::GemScene& scene, float t);

// The end-card studio of a clip theme with the material id its mark uses: "jelly" (0),
// "can" (26), "tire", "ink", "default" and "" (21). Any other name warns once on
// "korvane::mark" and gives the tyre card.
struct Theme {
  gem::GemScene scene;
  std::uint32_t material = 0;
};
[[nodiscard]] Theme theme(std::string_view name);

namespace detail {

// Switches for tests: `closed_boundary` off turns off the rule that grid-face samples and
// non-finite field values count as outside (the mesh may then be open at the grid's faces).
// `timings`, when set, receives the milliseconds spent in each stage (for the benchmark).
struct Timings {
  double field_ms = 0.0;    // sampling the field
  double extract_ms = 0.0;  // marching the cells
  double mesh_ms = 0.0;     // normals, bounds and BVH
};
struct Options {
  bool closed_boundary = true;
  Timings* timings = nullptr;
};
[[nodiscard]] gem::GemMesh polygonise(std::span<const float, 16> radii, std::uint32_t resolution,
                                      std::uint32_t material, float blend, const Options& options);

// Resolution, blend and pattern `generate` derives from the scene.
struct Plan {
  std::uint32_t pattern = 0;
  std::uint32_t resolution = 0;
  float blend = 0.0f;
};
[[nodiscard]] Plan plan(const gem::Params& params);

}  // namespace detail

}  // namespace mark
