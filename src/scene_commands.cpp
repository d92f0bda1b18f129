#include "scene_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli.hpp"
#include "logging.hpp"
#include "scene.hpp"

namespace scene {

void save_recipe_preset(const std::string& recipe_name, const std::string& out_path) {
  auto recipe = Recipe::parse(recipe_name);
  if (!recipe) cli::fatal("unknown recipe", recipe_name);
  // A recipe without its generator would be saved with the default knobs, silently wrong.
  if (!recipe->built()) cli::fatal(fmt::format("{}: recipe not built yet", recipe_name));
  gem::GemScene scene = recipe->scene();
  scene.render.samples = std::max<std::uint32_t>(scene.render.samples, 4000);
  if (auto saved = save_preset(*recipe, scene, 8, out_path, 0.0f); !saved) cli::fatal("write preset", saved.error());
  logging::get("korvane::scene").info("wrote {}", out_path);
}

}  // namespace scene
