// Op records: kind names and tags.
#include "ops/ops.hpp"

#include <utility>

#include <fmt/format.h>

#include "ops/json_common.hpp"
#include "util/text.hpp"

namespace ops {

namespace {
// Tag order: declaration order of Op::Kind.
constexpr std::array<std::string_view, KIND_COUNT> KIND_NAMES{
    "Revolve", "Cube",    "Rough",          "Rock",    "Glb",     "Cylinder",    "Wheel",       "Extrude", "Text",
    "Transform", "Bevel", "ExtrudeNormals", "Subsurf", "Boolean", "ArrayRadial", "ArrayLinear", "Wrap",    "Tread"};
}  // namespace

// The fixed extent of the span lets callers rely on exactly KIND_COUNT names.
std::span<const std::string_view, KIND_COUNT> kind_names() { return KIND_NAMES; }

// A variant's index is its tag, which lines up with KIND_NAMES order.
std::string_view Op::name() const { return KIND_NAMES[kind.index()]; }

}  // namespace ops

namespace ops::detail {

// An exact, case-sensitive linear search; a name that is not listed gives nullopt.
std::optional<std::size_t> kind_tag(std::string_view name) {
  for (std::size_t i = 0; i < KIND_NAMES.size(); ++i)
    if (KIND_NAMES[i] == name) return i;
  return std::nullopt;
}

// The name passes through util::one_line, and every kind name follows in backticks,
// comma-separated.
std::string unknown_kind_message(std::string_view name) {
  std::string message = fmt::format("unknown variant `{}`, expected one of ", util::one_line(name));
  for (std::size_t i = 0; i < KIND_NAMES.size(); ++i) message += fmt::format("{}`{}`", i ? ", " : "", KIND_NAMES[i]);
  return message;
}

namespace {
template <std::size_t... I>
Op default_op(std::size_t tag, std::index_sequence<I...>) {
  Op op;
  ((tag == I ? void(op.kind.template emplace<I>()) : void()), ...);
  return op;
}
}  // namespace

Op default_of_tag(std::size_t tag) { return default_op(tag, std::make_index_sequence<KIND_COUNT>{}); }

}  // namespace ops::detail
