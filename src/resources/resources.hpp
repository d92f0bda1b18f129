#pragma once
// Files embedded into the binary at build time (everything under shaders/, assets/ and the fetched
// third_party/fonts/), named by their path below the folder's parent: "shaders/gem.comp",
// "fonts/cormorant/CormorantGaramond_500Medium.ttf".
// The binary therefore runs from any working directory with nothing beside it.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace resources {

// The bytes of an embedded file, or "resource not found: {name}".
[[nodiscard]] std::expected<std::span<const std::byte>, std::string> get(std::string_view name);

// The same bytes as text (for shader sources).
[[nodiscard]] std::expected<std::string_view, std::string> text(std::string_view name);

// Every embedded name, sorted.
[[nodiscard]] std::vector<std::string_view> names();

}  // namespace resources
