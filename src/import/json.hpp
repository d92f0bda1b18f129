#pragma once
// Lenient lookups in a glTF document tree, shared by the import files: a key looked up in
// something that is not an object, or missing from it, reads as null; so does an index into
// something that is not an array or past its end.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace import::json {

inline const nlohmann::json& null_value() {
  static const nlohmann::json null;
  return null;
}

[[nodiscard]] inline const nlohmann::json& at(const nlohmann::json& v, std::string_view key) {
  if (!v.is_object()) return null_value();
  auto it = v.find(key);
  return it == v.end() ? null_value() : *it;
}

[[nodiscard]] inline const nlohmann::json& at(const nlohmann::json& v, std::uint64_t index) {
  if (!v.is_array() || index >= v.size()) return null_value();
  return v[static_cast<std::size_t>(index)];
}

// A non-negative JSON integer: no fraction or exponent. (The parser keeps "-0" as a signed zero
// integer, read as 0; a tree built in code holds signed integers.)
[[nodiscard]] inline std::optional<std::uint64_t> index(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::uint64_t(v.get<std::int64_t>());
  return std::nullopt;
}

// Any JSON number, converted to f32 through double precision.
[[nodiscard]] inline std::optional<float> number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(v.get<double>());
}

}  // namespace import::json
