#include "scene/commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/still.hpp"
#include "scene/scene.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"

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

void render_preset(const std::string& scene_path, const std::string& out_path, const StillOverrides& typed) {
  auto preset = load_preset(scene_path);
  if (!preset) cli::fatal("load preset", preset.error());
  gem::GemScene& scene = preset->scene;
  if (typed.samples) {
    if (auto spp = util::parse_u32(*typed.samples))
      scene.render.samples = *spp;
    else
      cli::warn_unread_number(*typed.samples, fmt::format("the file's {} samples", scene.render.samples));
  }
  if (typed.width || typed.height) {
    const auto w = typed.width ? util::parse_u32(*typed.width) : std::nullopt;
    const auto h = typed.height ? util::parse_u32(*typed.height) : std::nullopt;
    const std::string kept = fmt::format("the file's size {}x{}", scene.render.width, scene.render.height);
    if (w && h) {
      scene.render.width = *w;
      scene.render.height = *h;
    } else if (!typed.height) {
      if (!w)
        cli::warn_unread_number(*typed.width, kept);
      else
        logging::get("korvane").warn("a size needs a width and a height; only \"{}\" given, using {}", *typed.width, kept);
    } else {
      for (const auto* side : {&typed.width, &typed.height})
        if (!util::parse_u32(**side)) cli::warn_unread_number(**side, kept);
    }
  }
  offscreen::draft_clamp(scene.render.samples, scene.render.width, scene.render.height);
  // Unlike the other stills this one makes its folder, and stops with the reason it could not.
  if (auto made = util::make_parent_folder(out_path); !made) cli::fatal("failed to write PNG", made.error());
  // The file's scene is rendered as stored: `chip_t` picks the pav and jelly meshes' moment, but
  // the per-frame scene (with its quads for that moment) is not applied.
  auto inputs = still_inputs(*preset);
  if (!inputs) cli::fatal(inputs.error());
  offscreen::render_mesh_to_png(scene, inputs->mesh, inputs->decal ? &*inputs->decal : nullptr, out_path);
}

}  // namespace scene
