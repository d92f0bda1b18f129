#pragma once
// The paper-set world: the rough gem on a coloured paper sweep, lit by one soft sun through a
// slatted gobo, with three studio panels for shape. `scene` reads 42 unprefixed environment
// knobs on every call (whole text, no trimming, the default when unset or unparsable, never a
// message); no value is clamped. Many names (SUN_*, KEY, RIM, TOP, TENT, SET_*, EXPOSURE, SAT,
// BLACK, VIGNETTE, GRAIN, BLOOM) are shared with the slab world, each world applying its own
// defaults, so one environment turns both.
#include "gem/gem.hpp"
#include "util/num.hpp"

namespace set {

// An environment knob as an f32 (util::envf: whole text, inf accepted, NaN refused).
using util::envf;

// The paper-set starting scene: set mode on, 1000 x 1414 at 1024 samples. The stone it shows is
// gem::generate of the scene's params (seed 7, turned by SET_STONE_YAW degrees).
[[nodiscard]] gem::GemScene scene();

}  // namespace set
