#pragma once
// The two commands on `.scene` files: write a recipe's starting knobs, and render a file to a
// still. Both end the run with a message on failure (status 101).
#include <cstdint>
#include <optional>
#include <string>

namespace scene {

// Writes the recipe's starting scene (samples raised to at least 4000, cube_mat 8, chip_t 0)
// and logs "wrote {}". Unknown recipe: "unknown recipe"; write failure: "write preset".
void save_recipe_preset(const std::string& recipe_name, const std::string& out_path);

// The sample and size overrides of a still as typed after the output path; absent ones keep
// the file's values.
struct StillOverrides {
  std::optional<std::string> samples, width, height;
};

// Loads the file, applies the overrides (the size only when both sides read; an override that
// does not read gives one warning naming it and the file's value kept) and the draft clamp,
// builds the recipe's mesh and decal and renders the still to `out_path` (its folder made and
// checked before the render).
void render_preset(const std::string& scene_path, const std::string& out_path, const StillOverrides& typed);

}  // namespace scene
