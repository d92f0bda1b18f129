// The text reader: op lists from JSON text on the shared strict reader, with every message
// positioned. Accepts a kind's fields as an object or as an array in declaration order.
#include "ops/ops.hpp"

#include <fmt/format.h>

#include "ops/fields.hpp"
#include "ops/json_common.hpp"
#include "util/json_reader.hpp"

namespace ops {
namespace {

using util::json::Need;
using util::json::Reader;

template <typename R>
void read_fields(Reader& r, std::string_view what, R& record) {
  std::apply(
      [&](const auto&... f) {
        util::json::read_record(
            r, what, {util::json::field(f.name, *f.value, f.has_default ? Need::optional : Need::required)...});
      },
      detail::fields_of(record));
}

}  // namespace

void read_into(Reader& r, ProfPt& out) { read_fields(r, "struct ProfPt", out); }

void read_into(Reader& r, Op& out) {
  // Infinities have no JSON form in the writer's output, so they are refused on the way in.
  const bool was_finite = r.set_finite_f32(true);
  if (auto tag = r.begin_variant()) {
    const auto kind = detail::kind_tag(tag->name);
    if (tag->bare) {
      r.fail(kind ? "invalid type: unit variant, expected struct variant" : detail::unknown_kind_message(tag->name));
    } else {
      if (!kind) {
        r.fail(detail::unknown_kind_message(tag->name));
      } else {
        out = detail::default_of_tag(*kind);
        const std::string what = fmt::format("struct variant Op::{}", out.name());
        std::visit([&](auto& fields) { read_fields(r, what, fields); }, out.kind);
      }
      r.end_variant();
    }
  }
  r.set_finite_f32(was_finite);
}

std::expected<OpList, std::string> parse_ops(std::string_view text) { return util::json::parse<OpList>(text); }

}  // namespace ops
