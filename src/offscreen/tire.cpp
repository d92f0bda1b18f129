// The tyre still: the recipe's mesh for the scene's knobs with the sidewall lettering.
#include "offscreen/still.hpp"

#include "tire/tire.hpp"

namespace offscreen {

void render_tire_to_png(const gem::GemScene& scene, const std::string& out_path) {
  const util::Image8 lettering = tire::decal();
  render_mesh_to_png(scene, tire::generate(scene), &lettering, out_path);
}

}  // namespace offscreen
