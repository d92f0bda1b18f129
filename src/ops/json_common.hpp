#pragma once
// What the text and tree readers share: kind lookup by name and the unknown-kind message.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "ops/ops.hpp"

namespace ops::detail {

// The tag of a kind name (exact, case-sensitive), or nothing.
[[nodiscard]] std::optional<std::size_t> kind_tag(std::string_view name);

// "unknown variant `{name}`, expected one of `Revolve`, ..., `Tread`".
[[nodiscard]] std::string unknown_kind_message(std::string_view name);

// A default-constructed op of the given tag (defaulted fields at their defaults).
[[nodiscard]] Op default_of_tag(std::size_t tag);

}  // namespace ops::detail
