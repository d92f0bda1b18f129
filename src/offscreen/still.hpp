#pragma once
// Headless stills through the gem tracer: one scene, one mesh and an optional decal become one
// graded PNG, on a device of their own. Failures end the run (status 101).
#include <string>

#include "gem/gem.hpp"
#include "util/png.hpp"

namespace offscreen {

// Opens "gem-device", traces render.samples in chunks of at most 128, reads back, denoises on
// request, grades and writes `out_path`, which is checked first (its folder must exist). Logs
// "tracing …", "  sample n/spp" and "wrote {}".
void render_mesh_to_png(const gem::GemScene& scene, const gem::GemMesh& mesh, const util::Image8* decal,
                        const std::string& out_path);

// The rough diamond of the scene's own knobs, no decal.
void render_gem_to_png(const gem::GemScene& scene, const std::string& out_path);

// The slab world's stone on its concrete block for the scene's knobs (slab::generate), no decal.
void render_slab_to_png(const gem::GemScene& scene, const std::string& out_path);

// The tyre of the scene's own knobs with its sidewall lettering.
void render_tire_to_png(const gem::GemScene& scene, const std::string& out_path);

// The carabiner for the scene's `params.seed` with its spine print.
void render_carabiner_to_png(const gem::GemScene& scene, const std::string& out_path);

// The app-card conveyor at loop time `t` with the card atlas as its decal.
void render_pav_to_png(const gem::GemScene& scene, const std::string& out_path, float t);

}  // namespace offscreen
