/*
 * Splits text at each separator, trims each piece and keeps only the pieces that parse as f32, so
 * an empty trailing piece is dropped.
 */
#include "presets.hpp"

#include "util/num.hpp"
#include "util/text.hpp"

namespace presets {

std::vector<float> parse_float_list(std::string_view text, char separator) {
  std::vector<float> out;
  for (;;) {
    auto cut = text.find(separator);
    if (auto value = util::parse_f32(util::trim(text.substr(0, cut)))) out.push_back(*value);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace presets
