#pragma once
// Style and format presets read from Markdown front matter, and the shared reader of
// separator-delimited number lists.
//
// A preset file ("styles/{name}.md", "formats/{name}.md", relative to the working directory) is
// free Markdown whose key-value front matter, between the first two "---" lines, holds the
// values. A missing preset warns once and acts as an empty one; a malformed value leaves its
// field unset, silently. Preset files are read only when they are regular files: a FIFO, device
// or socket in a preset's place is a preset that cannot be read (with a warning saying why),
// never a wait for a writer.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "gem/gem.hpp"

namespace presets {

using TextMap = std::map<std::string, std::string>;

// A look: optional overrides of a gem::GemScene, written by apply() in declaration order.
struct Style {
  std::optional<float> exposure;
  std::optional<float> grade_grain;
  std::optional<float> grade_glow;
  std::optional<float> grade_warm;
  std::optional<float> grade_ca;
  std::optional<float> grade_sat;
  std::optional<float> grade_black;
  std::optional<float> grade_vignette;
  std::optional<glm::vec3> grade_wb;
  std::optional<glm::vec3> env_tint;
  std::optional<float> back_pow;
  std::optional<float> floor_albedo;
  std::optional<float> floor_gloss;
  std::optional<glm::vec3> floor_tint;  // set.floor_tint
  std::optional<glm::vec3> back_lo;
  std::optional<glm::vec3> back_hi;
  std::optional<float> bg_vertical;
  std::optional<glm::vec3> gem_absorb;
  std::optional<gem::Glass> glass;
  std::optional<bool> floor_on;
  std::optional<glm::vec3> metal_f0;
  std::optional<float> metal_gloss;
  std::optional<glm::vec3> gem_absorb_hi;  // also turns the absorption gradient on
  std::optional<float> gem_grad_y0;
  std::optional<float> gem_grad_y1;
  std::optional<float> glass_rough;
  std::optional<float> glass_milk;
  std::optional<float> bg_backlit;
  std::optional<glm::vec3> light_key;   // radiance of light 0
  std::optional<glm::vec3> light_fill;  // light 1
  std::optional<glm::vec3> light_rim;   // light 2
  std::optional<glm::vec3> light_top;   // light 3
  std::optional<float> light_size;      // multiplies every light's half extents, applied last

  void apply(gem::GemScene& scene) const;
};

// An output format for the document jobs.
struct Format {
  std::optional<std::pair<float, float>> aspect;  // width, height
  std::optional<std::uint32_t> fps;
  std::optional<bool> motion_blur;
};

// The key-value pairs between the first "---" line and the next one (or the end of the file);
// nothing when the file is not a regular file, cannot be read as UTF-8 text or has no opening
// "---" line.
[[nodiscard]] std::optional<TextMap> frontmatter(const std::filesystem::path& path);
// The same, from text already read.
[[nodiscard]] std::optional<TextMap> frontmatter_text(std::string_view text);

// Never fail: an absent or malformed value leaves its field empty; unknown keys are ignored.
[[nodiscard]] Style style_from_map(const TextMap& map);
[[nodiscard]] Format format_from_map(const TextMap& map);

// A preset name is pasted into "{dir}/{name}.md": it must stay one plain file name in that folder
// (not empty, ".", "..", nor holding '/', '\\' or a zero byte), never a path out of it.
[[nodiscard]] bool plain_name(std::string_view name);

// A preset file "{folder}/{name}.md" read for its front matter.
struct PresetFile {
  std::filesystem::path path;  // empty when the name is not a plain file name
  // Absent when the name is not plain, the file is missing or holds no front matter, or it
  // cannot be read.
  std::optional<TextMap> map;
  // "{path}: {reason}" when the file is there but cannot be read ("styles/x.md: not a regular
  // file"); absent for a file that is missing or was read.
  std::optional<std::string> unreadable;
};
[[nodiscard]] PresetFile read_preset(const std::filesystem::path& folder, std::string_view name);

// "styles/{name}.md" and "formats/{name}.md". A name that is not a single plain path component,
// a missing file or one without front matter warns "style '{}' not found; using the builtin
// look" ("format '{}' not found; using defaults") on "korvane::presets"; a file that is there but
// cannot be read warns "style '{}' cannot be read: {path}: {reason}; using the builtin look"
// ("format '{}' cannot be read: ...; using defaults"). Either way the preset is empty.
[[nodiscard]] Style load_style(std::string_view name);
[[nodiscard]] Format load_format(std::string_view name);

// Splits at every `separator`, trims each piece of Unicode white space (as the front-matter
// lines are trimmed) and keeps, in order, every piece
// that reads as a finite f32 decimal; the rest (empty pieces included) are dropped silently.
[[nodiscard]] std::vector<float> parse_float_list(std::string_view text, char separator);

}  // namespace presets
