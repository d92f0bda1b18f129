#pragma once
// Style and format presets read from Markdown front matter, and the shared reader of
// separator-delimited number lists.
#include <string_view>
#include <vector>

namespace presets {

// Splits at every `separator`, trims each piece of white space and keeps, in order, every piece
// that reads as a finite f32 decimal; the rest (empty pieces included) are dropped silently.
[[nodiscard]] std::vector<float> parse_float_list(std::string_view text, char separator);

}  // namespace presets
