#pragma once
// The jelly recipe: a fluted jelly of coloured glass-like material topped by a lacquered cherry
// with a stem, on a paper set lit only by its sun. One generator builds the whole mesh from a
// few params and five stage weights, so the same code shows the dessert finished, wobbling
// (the squish loop) or half built (the build reel).
//
// Material ids: 0 for the body and its base (the scene's glass and `gem_absorb` give the
// colour), 27 for the cherry, 28 for the stem. Generators never fail.
#include <cstdint>
#include <utility>

#include "gem/gem.hpp"

namespace jelly {

inline constexpr std::uint32_t BODY_MATERIAL = 0;
inline constexpr std::uint32_t CHERRY_MATERIAL = 27;
inline constexpr std::uint32_t STEM_MATERIAL = 28;

// Five stage weights, each normally in [0, 1].
struct Stages {
  float revolve = 1.0f;  // share of the full turn swept; clamped to [0.02, 1]
  float flute = 1.0f;    // depth factor of the vertical flutes
  float garnish = 1.0f;  // size of the cherry; none at or below 0.01
  float squish = 0.0f;   // vertical squash (negative stretches), with a volume-keeping bulge
  float lean = 0.0f;     // shear towards +x growing with height; the cherry follows
};

// The jelly mesh. Reads `params.height`, `params.cuts` (flute count, at least 3),
// `params.cut_min` (flute depth, clamped to [0, 0.3]), `params.trigons` (0: no garnish) and
// `params.spin` (lifts the cherry). 14,259 vertices and 27,944 triangles with the garnish,
// 12,717 and 25,056 without. Texture coordinates are 0; no imported materials.
[[nodiscard]] gem::GemMesh generate_build(const gem::GemScene& scene, const Stages& stages);

// The jelly studio: the paper set's sun alone (all four softboxes dark), red jelly colour.
[[nodiscard]] gem::GemScene scene();

// The stage weights of the build reel at progress t in [0, 1]: the body sweeps round, the
// flutes deepen, the cherry grows, and from t 0.68 the body wobbles in a damped two-mode squish.
[[nodiscard]] Stages stages_at(float t);

// One frame of the build reel: the studio with its camera move, colour fade and cherry drop,
// and the mesh built with `stages_at(t)`. At t = 1 the scene is `scene()` with `params.wave` 0.
[[nodiscard]] std::pair<gem::GemScene, gem::GemMesh> build_frame(float t);

}  // namespace jelly
