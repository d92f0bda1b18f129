#pragma once
// What a render starts from: the recipe registry, the `.scene` knob files and the two change
// keys that tell a geometry edit (new mesh) from a trace edit (fresh accumulation).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/png.hpp"
#include "gem/gem.hpp"
#include "util/fs.hpp"

namespace scene {

// One of the twelve recipes: a named geometry program with its starting knobs. The index order
// is fixed, because the geometry key hashes the index and files store the name.
struct Recipe {
  enum class Id : std::uint8_t { blank, petrol, emerald, gem, slab, carabiner, pav, mark, can, jelly, tire, avatar };
  static constexpr std::size_t COUNT = 12;

  Id id = Id::blank;

  // The twelve recipes in index order.
  [[nodiscard]] static std::span<const Recipe> all();
  // Exact, case-sensitive match with one of the twelve names; no trimming.
  [[nodiscard]] static std::optional<Recipe> parse(std::string_view name);

  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] std::uint8_t index() const { return static_cast<std::uint8_t>(id); }
  // Whether this build has the recipe's generator (and so its real starting scene).
  [[nodiscard]] bool built() const;

  // The recipe's starting scene. A recipe whose generator is not built yet starts from the
  // default record; its `mesh` says so.
  [[nodiscard]] gem::GemScene scene() const;
  // The tracer mesh for the scene's knobs. `cube_mat` is the blank cube's material id, `t` the
  // loop time in [0, 1) of the animated meshes; recipes that do not use them ignore them.
  // Error "{name}: recipe not built yet" for a recipe whose generator is not part of this build.
  [[nodiscard]] std::expected<gem::GemMesh, std::string> mesh(const gem::GemScene& scene, std::uint32_t cube_mat,
                                                              float t) const;
  // The decal image the tracer shows with the mesh, if the recipe has one. A decal read from a
  // file the user named (the can's KORVANE_CAN_LABEL) can fail: the error is the reader's text,
  // and the caller decides whether to stop (headless jobs) or keep its previous decal (viewport).
  [[nodiscard]] std::expected<std::optional<util::Image8>, std::string> decal() const;
  // For the animated recipes (pav, can) the whole scene at loop time `t`, used in place of the
  // caller's own; nothing for the others.
  [[nodiscard]] std::optional<gem::GemScene> anim_scene(float t) const;

  friend constexpr bool operator==(Recipe, Recipe) = default;
};

// The jelly's squish stage weight at loop time `t`: a two-tone wobble whose amplitude rises
// with `params.wave`, full from 0.04 up and none at 0 or below.
[[nodiscard]] float jelly_squish(float wave, float t);

// ---------------------------------------------------------------------------------------------
// Scene knob files

// What a `.scene` file holds: the recipe, every knob of the scene, and the two values that
// travel beside it (the animated meshes' loop time and the blank cube's material id).
struct Preset {
  Recipe recipe{};
  gem::GemScene scene{};
  float chip_t = 0.0f;
  std::uint32_t cube_mat = 8;
};

enum class KnobKind : std::uint8_t { f32, u32, boolean };

struct KnobInfo {
  std::string_view name;
  KnobKind kind;
};

// What a still of a `.scene` file renders: the recipe's mesh for the file's knobs (the animated
// meshes at the file's `chip_t`) and the decal the tracer prints with it. This is the registry's
// mesh and decal, except that the carabiner gets its spine print, which the registry (and so the
// viewport) leaves off. Errors are the registry's texts.
struct StillInputs {
  gem::GemMesh mesh;
  std::optional<util::Image8> decal;
};
[[nodiscard]] std::expected<StillInputs, std::string> still_inputs(const Preset& preset);

// Every knob in file order (248): the one list of knob names in the system.
[[nodiscard]] std::span<const KnobInfo> knobs();

// The largest `.scene` file read: one holds a few kilobytes, anything far larger is not one.
inline constexpr std::size_t max_preset_bytes = std::size_t(16) << 20;

// Reads a `.scene` file. Errors: "{path}: {reason}" (unreadable or not UTF-8),
// "{path}: missing/unknown recipe", "{path}: unknown glass '{value}'". A leading byte-order mark
// is skipped. A knob that is absent or does not parse keeps the recipe's starting value, as does
// a number beyond the f32 range (the words inf and infinity are read); unknown keys and lines
// without "=" are ignored. Each of those gives one warning "{path}:{line}: …" (an unknown key
// with the nearest known one when it is close: "did you mean exposure?"), the file's text quoted
// on one line and cut short; past 100 warnings one line "{path}: {n} more warnings not shown".
// With `source` regular_only, anything but a regular file is refused at once
// ("{path}: not a regular file") instead of being read as a stream.
[[nodiscard]] std::expected<Preset, std::string> load_preset(const std::filesystem::path& path,
                                                             util::Source source = util::Source::streams);
// The same from text already read; `path` only names the file in messages and warnings.
[[nodiscard]] std::expected<Preset, std::string> parse_preset(std::string_view text, const std::filesystem::path& path);

// The file text `save_preset` writes: a header, the recipe, the glass and every knob.
[[nodiscard]] std::string format_preset(Recipe recipe, const gem::GemScene& scene, std::uint32_t cube_mat, float chip_t);

// Writes the file (creating missing parent folders) through a temporary file and a rename, so a
// failed write leaves any old file whole. Reading it back gives the same recipe, glass and
// bit-identical knobs.
[[nodiscard]] std::expected<void, std::string> save_preset(Recipe recipe, const gem::GemScene& scene,
                                                           std::uint32_t cube_mat, const std::filesystem::path& path,
                                                           float chip_t);

// ---------------------------------------------------------------------------------------------
// Change keys

// Changes whenever the mesh must be rebuilt: recipe, `chip_t`, `cube_mat` and the geometry tier.
[[nodiscard]] std::uint64_t geo_key(Recipe recipe, const gem::GemScene& scene, float chip_t, std::uint32_t cube_mat);
// The two trailing values convert into each other silently; passing them swapped is refused.
std::uint64_t geo_key(Recipe, const gem::GemScene&, std::uint32_t, float) = delete;
// Changes whenever the traced image changes without new geometry, so accumulation restarts.
// The look-pass knobs (exposure, grading, bloom, output size, samples) are in neither key.
[[nodiscard]] std::uint64_t trace_key(const gem::GemScene& scene);

}  // namespace scene
