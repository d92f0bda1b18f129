// The carabiner still: the recipe's mesh for the scene's seed with the print on its spine.
#include "offscreen/still.hpp"

#include "sweep/sweep.hpp"

namespace offscreen {

void render_carabiner_to_png(const gem::GemScene& scene, const std::string& out_path) {
  const util::Image8 print = sweep::decal();
  render_mesh_to_png(scene, sweep::generate(scene.params.seed), &print, out_path);
}

}  // namespace offscreen
