// The mesh and decal of a `.scene` file's still.
#include "scene/scene.hpp"

#include "sweep/sweep.hpp"

namespace scene {

std::expected<StillInputs, std::string> still_inputs(const Preset& preset) {
  auto mesh = preset.recipe.mesh(preset.scene, preset.cube_mat, preset.chip_t);
  if (!mesh) return std::unexpected(mesh.error());
  if (preset.recipe.id == Recipe::Id::carabiner) return StillInputs{std::move(*mesh), sweep::decal()};
  auto decal = preset.recipe.decal();
  if (!decal) return std::unexpected(decal.error());
  return StillInputs{std::move(*mesh), std::move(*decal)};
}

}  // namespace scene
