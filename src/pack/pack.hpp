#pragma once
// Scene document packs (`--pack`): the document with the style and format presets it names
// copied in ("style_inline", "format_inline", every value as its raw text) and the marker
// "korva": 1, so the pack opens with its look away from the preset folders. Written as sorted,
// two-space indented JSON without a final newline, atomically, so packing a file onto itself
// never loses it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace pack {

// The pack of a bare or folderless input is "scene.korva" in the working directory; otherwise
// "scene.korva" beside the input.
[[nodiscard]] std::filesystem::path default_output(const std::filesystem::path& input);

// Adds the marker and the presets found ("styles/{}.md", "formats/{}.md" under `root`) to an
// object document; anything else is left as it is. A style name that names no preset adds the
// line "pack: WARNING style '{}' not found; not inlined" to `warnings`; a missing format is silent.
// A preset that is there but cannot be read (only regular files are read) adds "pack: WARNING
// style '{}' cannot be read: {path}: {reason}; not inlined" (or "format '{}' ..."). Names that
// are not one plain file name are not looked up.
void inline_presets(nlohmann::json& doc, const std::filesystem::path& root, std::vector<std::string>& warnings);

// The whole mode: reads `input`, packs it and writes `output` (default_output when absent).
// The input is first read as a scene document, as --open and --reel-shot read it; one they would
// refuse gives their reader's error and nothing is written. Errors are one line on standard
// error, success one line on standard output; never fails.
void run(const std::optional<std::string>& input, const std::optional<std::string>& output);

}  // namespace pack
