#include "scene/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/still.hpp"
#include "scene/scene.hpp"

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

void render_preset(const std::string& scene_path, const std::string& out_path, std::optional<std::uint32_t> samples,
                   std::optional<std::pair<std::uint32_t, std::uint32_t>> size) {
  auto preset = load_preset(scene_path);
  if (!preset) cli::fatal("load preset", preset.error());
  gem::GemScene& scene = preset->scene;
  if (samples) scene.render.samples = *samples;
  if (size) std::tie(scene.render.width, scene.render.height) = *size;
  offscreen::draft_clamp(scene.render.samples, scene.render.width, scene.render.height);
  // The still's folder is made here; a failure shows up as the PNG write's error.
  if (auto dir = std::filesystem::path(out_path).parent_path(); !dir.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
  }
  auto mesh = preset->recipe.mesh(scene, preset->cube_mat, preset->chip_t);
  if (!mesh) cli::fatal(mesh.error());
  auto decal = preset->recipe.decal();
  if (!decal) cli::fatal(decal.error());
  offscreen::render_mesh_to_png(scene, *mesh, *decal ? &**decal : nullptr, out_path);
}

}  // namespace scene
