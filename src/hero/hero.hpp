#pragma once
// The hero studio: an imported product model fitted to a fixed size at the origin, shot in a dark
// graded studio with three coloured softboxes (or, with HERO_HANGAR=1, a glossy hangar with tall
// strip lights); a model may bring a separate part that spins about an axis through its own
// centre. Also the battleground world, a fixed warm and dusty set for imported subjects.
//
// Knobs are read from the environment on every call: numbers (HERO_APERTURE,
// HERO_HANGAR_KEY_SCALE, HERO_HANGAR_KEY_SIZE, HERO_FLOOR_Y, HERO_ARC_DEG) by util::envf, triples
// (HERO_TARGET, HERO_SPIN_AXIS) as comma-separated lists that count only as exactly three
// numbers, HERO_HANGAR only when exactly "1". Nothing is clamped; a bad value gives the default.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "import/import.hpp"

namespace hero {

// Largest side of every fitted model's bounding box.
inline constexpr float FIT_SIZE = 2.2f;

// Centres the model's box at the origin and scales it so its largest side is FIT_SIZE. NaN
// coordinates are passed over when measuring; coincident vertices end at the origin; a model
// without vertices is left as it is. Normals, uvs, triangles and materials are untouched.
void fit(import::Imported& model);

// Loads, fits and converts one GLB model. With `texture_bound` (the caller has an image for the
// decal slot) materials whose file names a base-colour texture take it; otherwise they keep their
// base colour. Error: "--hero: {reason}".
[[nodiscard]] std::expected<gem::GemMesh, std::string> load(const std::filesystem::path& path, bool texture_bound);

// An imported subject with a spinning part: the body's vertices, then the spin part's, fitted as
// one; [spin_start, spin_end) are the spin part's vertex indices and `pivot` their mean. Built once,
// read-only afterwards: every frame works on a copy.
struct SpinSubject {
  import::Imported mesh;
  std::size_t spin_start = 0;
  std::size_t spin_end = 0;
  glm::vec3 pivot{0.0f};

  // The fitted model with the spin part turned by `angle` radians about HERO_SPIN_AXIS (default
  // +y, normalised; an axis that cannot be normalised gives +y) through the pivot, with its BVH.
  [[nodiscard]] gem::GemMesh mesh_at(float angle) const;
};

// Loads the body and the spin part, appends the part to the body and fits the whole. With
// `texture_bound`, as in `load`, for every frame. Errors: "--hero body: {reason}",
// "--hero spin: {reason}".
[[nodiscard]] std::expected<SpinSubject, std::string> load_with_spin(const std::filesystem::path& body,
                                                                    const std::filesystem::path& spin, bool texture_bound);

// The studio scene for a camera at `yaw_deg`, `pitch_deg` and `distance` around the target
// (HERO_TARGET, else the origin): 1280 x 720 at 600 samples.
[[nodiscard]] gem::GemScene scene(float yaw_deg, float pitch_deg, float distance);

// The camera yaw of the arc spin at sequence fraction `t` (clamped to [0, 1]; NaN counts as 0):
// base + smootherstep(t) · HERO_ARC_DEG (default 34), in degrees.
[[nodiscard]] float spin_yaw(float t, float base_deg);

// The battleground set world: reads no environment; the camera keeps its defaults for the caller
// to set. `floor_y` is the floor height.
[[nodiscard]] gem::GemScene battleground(float floor_y);

}  // namespace hero
