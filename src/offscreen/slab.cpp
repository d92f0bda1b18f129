/*
 * Builds the slab mesh from the scene's parameters and renders it, with no decal, through the
 * shared still path.
 */
#include "offscreen/still.hpp"

#include "slab/slab.hpp"

namespace offscreen {

void render_slab_to_png(const gem::GemScene& scene, const std::string& out_path) {
  render_mesh_to_png(scene, slab::generate(scene.params), nullptr, out_path);
}

}  // namespace offscreen
