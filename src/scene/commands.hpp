#pragma once
// The two commands on `.scene` files: write a recipe's starting knobs, and render a file to a
// still. Both end the run with a message on failure (status 101).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace scene {

// Writes the recipe's starting scene (samples raised to at least 4000, cube_mat 8, chip_t 0)
// and logs "wrote {}". Unknown recipe: "unknown recipe"; write failure: "write preset".
void save_recipe_preset(const std::string& recipe_name, const std::string& out_path);

// Loads the file, applies the overrides and the draft clamp, builds the recipe's mesh and decal
// and renders the still to `out_path` (creating its folder).
void render_preset(const std::string& scene_path, const std::string& out_path, std::optional<std::uint32_t> samples,
                   std::optional<std::pair<std::uint32_t, std::uint32_t>> size);

}  // namespace scene
