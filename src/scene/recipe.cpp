// The recipe registry: one dispatch per product (scene, mesh, decal, per-frame scene).
#include "scene/scene.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "avatar/avatar.hpp"
#include "can/can.hpp"
#include "jelly/jelly.hpp"
#include "mark/mark.hpp"
#include "pav/pav.hpp"
#include "slab/slab.hpp"
#include "sweep/sweep.hpp"
#include "tire/tire.hpp"

namespace scene {
namespace {

using Id = Recipe::Id;

// ALL lists each Id in enum order, so ALL[i].index() equals i; parse pairs NAMES[i] with ALL[i]. A
// new recipe must go into the enum, COUNT, ALL, NAMES, built() and the switches at the same
// position.
constexpr std::array<Recipe, Recipe::COUNT> ALL{{
    {Id::blank}, {Id::petrol}, {Id::emerald}, {Id::gem}, {Id::slab}, {Id::carabiner},
    {Id::pav}, {Id::mark}, {Id::can}, {Id::jelly}, {Id::tire}, {Id::avatar},
}};

// Index order; these texts are what files store after "recipe=".
constexpr std::array<std::string_view, Recipe::COUNT> NAMES{
    "blank", "petrol", "emerald", "gem", "slab", "carabiner", "pav", "mark", "can", "jelly", "tire", "avatar",
};

// The petrol backdrop and grade, shared by the petrol, emerald and gem looks.
void petrol_backdrop(gem::GemScene& s) {
  s.back_lo = {0.002f, 0.006f, 0.007f};
  s.back_hi = {0.011f, 0.032f, 0.036f};
  s.back_pow = 0.7f;
  s.grade_vignette = 0.26f;
  s.grade_grain = 1.0f;
}

// params.height and params.spin are what mesh() hands to gem::cube for this recipe, so this height
// sets the blank cube's size.
gem::GemScene blank_scene() {
  gem::GemScene s{};
  s.glass = gem::GLASS_N_BK7;
  s.params.height = 1.6f;
  s.camera.target = {0.0f, 0.8f, 0.0f};
  s.camera.distance = 9.0f;
  s.camera.yaw = 2.05f;
  s.camera.pitch = 0.3f;
  s.focus = 9.0f;
  s.floor_albedo = 0.13f;
  return s;
}

gem::GemScene emerald_scene() {
  // The petrol camera and grade, but with a black backdrop and the green glass.
  gem::GemScene s{};
  s.camera.distance = 10.6f;
  s.focus = 10.6f;
  s.params.striation = 0.28f;
  // These three repeat petrol_backdrop without its back_lo and back_hi, which keep the default
  // record's values; a change to the petrol grade has to be copied here by hand.
  s.back_pow = 0.7f;
  s.grade_vignette = 0.26f;
  s.grade_grain = 1.0f;
  s.params.seed = 31;
  s.glass = gem::GLASS_EMERALD;
  s.gem_absorb = {1.9f, 0.3f, 0.95f};
  return s;
}

// Starts from the default record plus the petrol backdrop, not from GemScene::petrol(), so only
// the backdrop and grade match the petrol look.
gem::GemScene gem_scene() {
  gem::GemScene s{};
  s.params.seed = 31;
  petrol_backdrop(s);
  return s;
}

}  // namespace

std::span<const Recipe> Recipe::all() { return ALL; }

// Linear scan of the twelve names; the position found picks the matching ALL entry.
std::optional<Recipe> Recipe::parse(std::string_view name) {
  for (std::size_t i = 0; i < NAMES.size(); ++i)
    if (NAMES[i] == name) return ALL[i];
  return std::nullopt;
}

std::string_view Recipe::name() const {
  // Every Recipe comes from ALL, so the index is in range; the guard keeps the compiler's bounds
  // analysis of the switches' default branches quiet.
  return index() < NAMES.size() ? NAMES[index()] : std::string_view{"unknown"};
}

gem::GemScene Recipe::scene() const {
  switch (id) {
    case Id::blank: return blank_scene();
    case Id::petrol: {
      gem::GemScene s = gem::GemScene::petrol();
      // Set after petrol() so petrol, emerald and gem all carry seed 31 into gem::generate.
      s.params.seed = 31;
      return s;
    }
    case Id::emerald: return emerald_scene();
    case Id::gem: return gem_scene();
    case Id::pav: return pav::scene(0.0f);
    case Id::mark: return mark::theme("tire").scene;
    case Id::can: return can::scene_at(0.0f);
    case Id::jelly: return jelly::scene();
    case Id::slab: return slab::scene();
    case Id::carabiner: return sweep::scene();
    case Id::tire: return tire::scene();
    case Id::avatar: return avatar::scene();
    // Reached only for an id outside the enumerators, such as a cast byte; the default record is
    // returned.
    default: return gem::GemScene{};
  }
}

std::expected<gem::GemMesh, std::string> Recipe::mesh(const gem::GemScene& scene, std::uint32_t cube_mat,
                                                      float t) const {
  switch (id) {
    case Id::blank: return gem::cube(cube_mat, scene.params.height, scene.params.spin);
    case Id::petrol:
    case Id::emerald:
    // These three share one generator, so their meshes differ only through scene.params.
    case Id::gem: return gem::generate(scene.params);
    // pav reads neither the scene nor cube_mat, only the loop time.
    case Id::pav: return pav::mesh(t);
    case Id::mark: return mark::generate(scene, t);
    case Id::can: return can::generate(scene.params);
    case Id::jelly: return jelly::generate_build(scene, {1.0f, 1.0f, 1.0f, jelly_squish(scene.params.wave, t), 0.0f});
    case Id::slab: return slab::generate(scene.params);
    case Id::carabiner: return sweep::generate(scene.params.seed);
    case Id::tire: return tire::generate(scene);
    case Id::avatar: return avatar::generate(scene.params);
    default: return std::unexpected(fmt::format("{}: recipe not built yet", name()));
  }
}

// Must name exactly the ids that mesh() handles; save_recipe_preset refuses a recipe for which
// this is false.
bool Recipe::built() const {
  switch (id) {
    case Id::blank:
    case Id::petrol:
    case Id::emerald:
    case Id::gem:
    case Id::pav:
    case Id::mark:
    case Id::can:
    case Id::jelly:
    case Id::slab:
    case Id::carabiner:
    case Id::tire:
    case Id::avatar: return true;
    default: return false;
  }
}

// An empty optional means the recipe has no decal and is a success; only the can's label read can
// produce an error.
std::expected<std::optional<util::Image8>, std::string> Recipe::decal() const {
  switch (id) {
    case Id::pav: return std::optional<util::Image8>(pav::atlas());
    case Id::can: {
      auto label = can::label();
      if (!label) return std::unexpected(label.error());
      return std::optional<util::Image8>(std::move(*label));
    }
    case Id::tire: return std::optional<util::Image8>(tire::decal());
    default: return std::optional<util::Image8>{};
  }
}

// Jelly and mark also use t in mesh(), but only pav and can rebuild the whole scene per moment.
std::optional<gem::GemScene> Recipe::anim_scene(float t) const {
  switch (id) {
    case Id::pav: return pav::scene(t);
    case Id::can: return can::scene_at(t);
    default: return std::nullopt;
  }
}

// One full wave plus its second harmonic over t in [0, 1). Example at t=0: wobble = 0.09·sin(0.9)
// ≈ 0.0705; with wave 0.02 the factor is clamp(0.5) = 0.5, giving about 0.035.
float jelly_squish(float wave, float t) {
  const float wobble = 0.3f * std::sin(6.2831855f * t) + 0.09f * std::sin(12.566371f * t + 0.9f);
  return wobble * std::fmin(std::fmax(25.0f * wave, 0.0f), 1.0f);
}

}  // namespace scene
