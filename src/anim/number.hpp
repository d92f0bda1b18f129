#pragma once
// Numbers of a motion document as single precision. Every number the compiler reads (key times,
// translations, rotations, scales, target and pole positions, limits, offsets, influence,
// duration) goes through here, so a value beyond the f32 range is refused where the document is
// read instead of turning into an infinity that poses the figure off the picture.
#include <cmath>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <glm/vec3.hpp>
#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace anim {

// `value` as f32, `fallback` when it is not a number. A number whose f32 value is not finite
// fails with ".anim: {where}: invalid value: floating point `1e+39`, expected f32 in field
// `{field}`" (".anim: invalid value: ..." when `where` gives an empty text). `where` is called
// only then, so a long document pays nothing for naming its places.
template <typename Where>
[[nodiscard]] std::expected<float, std::string> document_f32(const nlohmann::json& value, float fallback, const Where& where,
                                                             std::string_view field) {
  if (!value.is_number()) return fallback;
  const float f = static_cast<float>(value.get<double>());
  if (std::isfinite(f)) return f;
  const std::string refusal = util::json::f32_overflow(util::json::describe(value), "f32", field);
  const std::string place = where();
  if (place.empty()) return std::unexpected(".anim: " + refusal);
  return std::unexpected(fmt::format(".anim: {}: {}", place, refusal));
}

// Exactly three elements of `array` (the caller checked the count), each as document_f32 with
// fallback 0.
template <typename Where>
[[nodiscard]] std::expected<glm::vec3, std::string> document_vec3(const nlohmann::json& array, const Where& where,
                                                                  std::string_view field) {
  glm::vec3 out(0.0f);
  for (int i = 0; i < 3; ++i) {
    auto v = document_f32(array[std::size_t(i)], 0.0f, where, field);
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

}  // namespace anim
