#include "pack/pack.hpp"

#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "presets/presets.hpp"
#include "scene_data/scene_data.hpp"
#include "util/fs.hpp"
#include "util/json_reader.hpp"
#include "util/term.hpp"

namespace pack {
namespace {

void line(std::FILE* to, std::string_view text) { util::put_line(to, text); }

std::optional<std::string> text_member(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Front matter as the object of texts a pack inlines.
nlohmann::json as_object(const presets::TextMap& map) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

}  // namespace

std::filesystem::path default_output(const std::filesystem::path& input) {
  return input.parent_path() / "scene.korva";
}

void inline_presets(nlohmann::json& doc, const std::filesystem::path& root, std::vector<std::string>& warnings) {
  if (!doc.is_object()) return;
  const auto style = text_member(doc, "style");
  const auto format = text_member(doc, "format");
  doc["korva"] = 1;
  // A missing style is warned about; a missing format is no news. One that is there and cannot
  // be read is news either way.
  auto inline_one = [&](std::string_view kind, std::string_view folder, const std::string& name, const char* key,
                        bool warn_missing) {
    const presets::PresetFile file = presets::read_preset(root / folder, name);
    if (file.map)
      doc[key] = as_object(*file.map);
    else if (file.unreadable)
      warnings.push_back(fmt::format("pack: WARNING {} '{}' cannot be read: {}; not inlined", kind, name, *file.unreadable));
    else if (warn_missing)
      warnings.push_back(fmt::format("pack: WARNING {} '{}' not found; not inlined", kind, name));
  };
  if (style) inline_one("style", "styles", *style, "style_inline", true);
  if (format) inline_one("format", "formats", *format, "format_inline", false);
}

void run(const std::optional<std::string>& input, const std::optional<std::string>& output) {
  if (!input) {
    line(stderr, "usage: korvane --pack <scene.json> [out.korva]");
    return;
  }
  const std::string out = output ? *output : default_output(*input).string();
  auto text = util::read_file(*input, scene_data::kMaxDocumentBytes);
  if (!text) {
    // The reader's error already reads "read {path}: {reason}".
    line(stderr, fmt::format("pack: {}", text.error()));
    return;
  }
  // A pack is made to be opened: a document that --open and --reel-shot would refuse (a number
  // beyond the f32 range, a missing field) is refused here with their reader's message, and
  // nothing is written.
  if (auto scene = scene_data::Scene::from_file_text(*input, *text); !scene) {
    line(stderr, fmt::format("pack: {}", scene.error()));
    return;
  }
  util::json::Reader reader(*text);
  auto tree = reader.tree();
  if (reader.ok()) reader.finish();
  if (!tree || !reader.ok()) {
    line(stderr, fmt::format("pack: parse {}: {}", *input, reader.error()));
    return;
  }
  const auto style = text_member(*tree, "style");
  const auto format = text_member(*tree, "format");
  std::vector<std::string> warnings;
  // Relative to the working directory, and named so in warnings ("styles/x.md").
  inline_presets(*tree, std::filesystem::path(), warnings);
  for (const std::string& w : warnings) line(stderr, w);
  const std::string packed = tree->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // The message names the file itself, so the writer gives only the reason.
  if (auto written = util::write_file_atomic_or_reason(out, std::as_bytes(std::span(packed))); !written) {
    line(stderr, fmt::format("pack: write {}: {}", out, written.error()));
    return;
  }
  line(stdout, fmt::format("packed {} (style '{}', format '{}' inlined)", out, style.value_or("-"), format.value_or("-")));
}

}  // namespace pack
