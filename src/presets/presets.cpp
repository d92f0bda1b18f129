/*
 * Reads style and format presets from Markdown files named <name>.md in folders relative to the
 * working directory. The key: value lines between the first two "---" lines become a TextMap, then
 * a Style or Format whose fields stay unset unless their key is present. Style::apply then
 * overwrites only the scene fields that the preset set. A name that is missing, refused or without
 * front matter logs one warning and yields an empty preset, so callers carry on with the builtin
 * values.
 */
#include "presets/presets.hpp"

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace presets {
namespace {

// Preset files are a few lines; a larger file is not one.
constexpr std::size_t kMaxPresetBytes = std::size_t(4) << 20;

// The map is searched with a std::string built from the key.
std::optional<std::string_view> lookup(const TextMap& map, std::string_view key) {
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<glm::vec3> vec3_value(std::string_view text) {
  auto v = parse_float_list(text, ',');
  // Needs exactly three numbers. Because unreadable pieces are dropped, "1, x, 2, 3" still gives
  // (1, 2, 3), while "1, 2" gives nothing.
  if (v.size() != 3) return std::nullopt;
  return glm::vec3(v[0], v[1], v[2]);
}

// "1", "on", "yes" or "true" (lower case); anything else is false.
bool switch_value(std::string_view text) {
  text = util::trim_unicode(text);
  // Matching is exact after trimming, so "On" or "TRUE" read as false.
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

// Styles spell glasses by their own short names.
std::optional<gem::Glass> glass_value(std::string_view text) {
  text = util::trim_unicode(text);
  if (text == "bk7") return gem::GLASS_N_BK7;
  if (text == "sf11") return gem::GLASS_N_SF11;
  if (text == "stage") return gem::GLASS_STAGE;
  if (text == "diamond") return gem::GLASS_DIAMOND;
  if (text == "emerald") return gem::GLASS_EMERALD;
  // An unknown name gives nullopt, which style_from_map stores, so apply leaves the scene's glass
  // untouched.
  return std::nullopt;
}

}  // namespace

bool plain_name(std::string_view name) {
  // Rejects names that could reach outside the folder: empty, dot and dot-dot, and any slash,
  // backslash or NUL. The view spans three characters so that the NUL is part of the search.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<TextMap> frontmatter_text(std::string_view text) {
  if (!util::is_utf8(text)) return std::nullopt;
  bool opened = false;
  TextMap map;
  for (std::size_t start = 0;;) {
    const auto cut = text.find('\n', start);
    const std::string_view line = util::trim_unicode(text.substr(start, cut == std::string_view::npos ? cut : cut - start));
    if (!opened) {
      // Lines before the first "---" are skipped, and that line opens the block.
      opened = line == "---";
    } else if (line == "---") {
      // The second "---" closes the block; a block that is never closed runs to the end of the
      // text and is still returned.
      break;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon, so "aspect: 16:9" stores the key "aspect" with the value
      // "16:9". A repeated key keeps its last value, and lines without a colon are ignored.
      map[std::string(util::trim_unicode(line.substr(0, colon)))] = std::string(util::trim_unicode(line.substr(colon + 1)));
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // Text with no opening line at all has no front matter.
  if (!opened) return std::nullopt;
  return map;
}

// Presets are named by documents and looked for in the working directory: a FIFO standing in
// for one would hold the job until something wrote to it, so only regular files are read.
std::optional<TextMap> frontmatter(const std::filesystem::path& path) {
  auto text = util::read_file(path, kMaxPresetBytes, util::Source::regular_only);
  if (!text) return std::nullopt;
  return frontmatter_text(*text);
}

PresetFile read_preset(const std::filesystem::path& folder, std::string_view name) {
  PresetFile out;
  // A rejected name returns with neither a map nor a reason, which the loaders report as not
  // found.
  if (!plain_name(name)) return out;
  out.path = folder / fmt::format("{}.md", name);
  auto text = util::read_file_or_reason(out.path, kMaxPresetBytes, util::Source::regular_only);
  if (!text) {
    // Only a file that is not there at all is "not found"; anything else standing there (a
    // pipe, a folder, a file this user may not read) is named with the reason it was refused.
    std::error_code ec;
    if (std::filesystem::status(out.path, ec).type() != std::filesystem::file_type::not_found)
      out.unreadable = fmt::format("{}: {}", out.path.string(), text.error());
    return out;
  }
  // A readable file without front matter gives a null map, which the loaders also report as not
  // found.
  out.map = frontmatter_text(*text);
  return out;
}

Style style_from_map(const TextMap& map) {
  Style s;
  auto f32 = [&](std::string_view key, std::optional<float>& out) {
    // A present key with an unreadable value sets the field to nullopt, not to a default.
    if (auto v = lookup(map, key)) out = util::parse_f32(*v);
  };
  auto vec3 = [&](std::string_view key, std::optional<glm::vec3>& out) {
    if (auto v = lookup(map, key)) out = vec3_value(*v);
  };
  f32("exposure", s.exposure);
  f32("grade_grain", s.grade_grain);
  f32("grade_glow", s.grade_glow);
  f32("grade_warm", s.grade_warm);
  f32("grade_ca", s.grade_ca);
  f32("grade_sat", s.grade_sat);
  f32("grade_black", s.grade_black);
  f32("grade_vignette", s.grade_vignette);
  vec3("grade_wb", s.grade_wb);
  vec3("env_tint", s.env_tint);
  f32("back_pow", s.back_pow);
  f32("floor_albedo", s.floor_albedo);
  f32("floor_gloss", s.floor_gloss);
  vec3("floor_tint", s.floor_tint);
  vec3("back_lo", s.back_lo);
  vec3("back_hi", s.back_hi);
  f32("bg_vertical", s.bg_vertical);
  vec3("gem_absorb", s.gem_absorb);
  if (auto v = lookup(map, "glass")) s.glass = glass_value(*v);
  if (auto v = lookup(map, "floor_on")) s.floor_on = switch_value(*v);
  vec3("metal_f0", s.metal_f0);
  f32("metal_gloss", s.metal_gloss);
  vec3("gem_absorb_hi", s.gem_absorb_hi);
  f32("gem_grad_y0", s.gem_grad_y0);
  f32("gem_grad_y1", s.gem_grad_y1);
  f32("glass_rough", s.glass_rough);
  f32("glass_milk", s.glass_milk);
  f32("bg_backlit", s.bg_backlit);
  vec3("light_key", s.light_key);
  vec3("light_fill", s.light_fill);
  vec3("light_rim", s.light_rim);
  vec3("light_top", s.light_top);
  f32("light_size", s.light_size);
  return s;
}

void Style::apply(gem::GemScene& scene) const {
  auto set = [](const auto& value, auto& target) {
    if (value) target = *value;
  };
  set(exposure, scene.exposure);
  set(grade_grain, scene.grade_grain);
  set(grade_glow, scene.grade_glow);
  set(grade_warm, scene.grade_warm);
  set(grade_ca, scene.grade_ca);
  set(grade_sat, scene.grade_sat);
  set(grade_black, scene.grade_black);
  set(grade_vignette, scene.grade_vignette);
  set(grade_wb, scene.grade_wb);
  set(env_tint, scene.env_tint);
  set(back_pow, scene.back_pow);
  set(floor_albedo, scene.floor_albedo);
  set(floor_gloss, scene.floor_gloss);
  set(floor_tint, scene.set.floor_tint);
  set(back_lo, scene.back_lo);
  set(back_hi, scene.back_hi);
  set(bg_vertical, scene.bg_vertical);
  set(gem_absorb, scene.gem_absorb);
  set(glass, scene.glass);
  set(floor_on, scene.floor_on);
  set(metal_f0, scene.metal_f0);
  set(metal_gloss, scene.metal_gloss);
  // A top absorption colour also switches the gradient on by setting gem_grad to 1.
  if (gem_absorb_hi) {
    scene.gem_absorb_hi = *gem_absorb_hi;
    scene.gem_grad = 1.0f;
  }
  set(gem_grad_y0, scene.gem_grad_y0);
  set(gem_grad_y1, scene.gem_grad_y1);
  set(glass_rough, scene.glass_rough);
  set(glass_milk, scene.glass_milk);
  set(bg_backlit, scene.bg_backlit);
  set(light_key, scene.lights[0].radiance);
  set(light_fill, scene.lights[1].radiance);
  set(light_rim, scene.lights[2].radiance);
  set(light_top, scene.lights[3].radiance);
  // Scales the existing half sizes instead of setting them, so applying the same style twice
  // compounds.
  if (light_size) {
    for (auto& light : scene.lights) {
      light.half_w *= *light_size;
      light.half_h *= *light_size;
    }
  }
}

Format format_from_map(const TextMap& map) {
  Format f;
  if (auto v = lookup(map, "aspect")) {
    const auto colon = v->find(':');
    if (colon != std::string_view::npos) {
      auto w = util::parse_f32(util::trim_unicode(v->substr(0, colon)));
      auto h = util::parse_f32(util::trim_unicode(v->substr(colon + 1)));
      // Both sides must parse: "16:9" gives (16, 9), while "16" alone leaves aspect unset.
      if (w && h) f.aspect = std::pair{*w, *h};
    }
  }
  // An unparseable fps becomes nullopt.
  if (auto v = lookup(map, "fps")) f.fps = util::parse_u32(*v);
  if (auto v = lookup(map, "motion_blur")) f.motion_blur = switch_value(*v);
  return f;
}

namespace {

// The one warning for a preset that gave no map: `kind` is "style" or "format", `fallback` what
// the job uses instead.
void warn_no_preset(std::string_view kind, std::string_view name, const PresetFile& file, std::string_view fallback) {
  auto& log = logging::get("korvane::presets");
  if (file.unreadable)
    log.warn("{} '{}' cannot be read: {}; {}", kind, name, *file.unreadable, fallback);
  else
    log.warn("{} '{}' not found; {}", kind, name, fallback);
}

}  // namespace

Style load_style(std::string_view name) {
  // The folder is relative, so presets are looked up under the working directory.
  const PresetFile file = read_preset("styles", name);
  if (file.map) return style_from_map(*file.map);
  warn_no_preset("style", name, file, "using the builtin look");
  // A default Style has every field unset, so apply leaves the scene as it is.
  return {};
}

Format load_format(std::string_view name) {
  const PresetFile file = read_preset("formats", name);
  if (file.map) return format_from_map(*file.map);
  warn_no_preset("format", name, file, "using defaults");
  return {};
}

// Trims each piece with trim_unicode; empty and unreadable pieces are dropped, and the rest keep
// their order.
std::vector<float> parse_float_list(std::string_view text, char separator) {
  std::vector<float> out;
  for (;;) {
    auto cut = text.find(separator);
    if (auto value = util::parse_f32(util::trim_unicode(text.substr(0, cut)))) out.push_back(*value);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace presets
