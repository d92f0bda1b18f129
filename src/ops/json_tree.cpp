// The tree reader: op lists and ops from an already parsed document tree. Same field rules,
// defaults and messages as the text reader, without positions; members are met in the tree's
// (sorted) order and only the object form of a kind's fields is accepted.
#include "ops/ops.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ops/fields.hpp"
#include "ops/json_common.hpp"
#include "util/json_reader.hpp"

namespace ops {
namespace {

using nlohmann::json;

using util::json::describe;

// Collects only the first error; later failures are ignored. Readers stop wherever they check
// ok(), so the message names the first problem met in the tree's member order.
class TreeReader {
 public:
  [[nodiscard]] bool ok() const { return error_.empty(); }
  std::string take_error() { return std::move(error_); }

  // Integers convert straight from their 64-bit form. A floating value is narrowed, and a
  // non-finite result fails with the overflow message naming the current field.
  void read(const json& v, float& out) {
    if (!v.is_number()) return invalid_type(v, "f32");
    if (v.is_number_unsigned()) out = static_cast<float>(v.get<std::uint64_t>());
    else if (v.is_number_integer()) out = static_cast<float>(v.get<std::int64_t>());
    else {
      out = static_cast<float>(v.get<double>());
      if (!std::isfinite(out)) fail(util::json::f32_overflow(describe(v), "f32", field_));
    }
  }

  // Example: 1.0 is an invalid type, while -1 and 4294967296 are numbers out of range, so they get
  // "invalid value" at the end.
  void read(const json& v, std::uint32_t& out) {
    // A signed zero in a tree is "-0" as our own parser keeps it (nlohmann's own parser gives an
    // integer 0): the integer 0, as the text reader reads it.
    if (v.is_number_float() && v.get<double>() == 0.0 && std::signbit(v.get<double>())) {
      out = 0;
      return;
    }
    if (v.is_number_float()) return invalid_type(v, "u32");
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
      const auto u = v.get<std::uint64_t>();
      if (u <= std::numeric_limits<std::uint32_t>::max()) {
        out = static_cast<std::uint32_t>(u);
        return;
      }
    }
    if (v.is_number()) return fail(fmt::format("invalid value: {}, expected u32", describe(v)));
    invalid_type(v, "u32");
  }

  void read(const json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
  }

  void read(const json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
  }

  template <std::size_t N>
  void read(const json& v, std::array<float, N>& out) {
    static const std::string what = fmt::format("an array of length {}", N);
    if (!v.is_array()) return invalid_type(v, what);
    // Too short and too long get different messages, as the text reader gives; no element is read
    // unless the length is exactly N.
    if (v.size() < N) return fail(fmt::format("invalid length {}, expected {}", v.size(), what));
    if (v.size() > N) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < N && ok(); ++i) read(v[i], out[i]);
  }

  template <typename T>
  void read(const json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // Each nested list counts toward the depth cap. On a failed element, the entries read so far
    // stay in out.
    if (!enter()) return;
    out.clear();
    out.reserve(v.size());
    for (const json& item : v) {
      read(item, out.emplace_back());
      if (!ok()) break;
    }
    leave();
  }

  void read(const json& v, ProfPt& out) {
    if (v.is_object()) return read_fields(v, out);
    if (!v.is_array()) return invalid_type(v, "struct ProfPt");
    // Positional form in table order (s, z, mat). Example: [1, 2] reads s and z, then fails with
    // "invalid length 2, expected struct ProfPt with 3 elements"; more than 3 elements fail before
    // any read.
    if (v.size() > 3) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    std::size_t i = 0;
    auto take = [&](const auto& f) {
      if (!ok()) return;
      if (i < v.size()) read_field(f.name, v[i], *f.value);
      else fail(fmt::format("invalid length {}, expected struct ProfPt with 3 elements", i));
      ++i;
    };
    std::apply([&](const auto&... f) { (take(f), ...); }, detail::fields_of(out));
  }

  // A bare string is a unit variant, which is refused whether or not the kind exists. Otherwise
  // the value must be a map of exactly one kind name to an object of fields. It starts from
  // default_of_tag, so omitted dflt fields keep their defaults.
  void read(const json& v, Op& out) {
    if (v.is_string()) {
      const std::string& name = v.get_ref<const std::string&>();
      if (detail::kind_tag(name)) return fail("invalid type: unit variant, expected struct variant");
      return fail(detail::unknown_kind_message(name));
    }
    if (!v.is_object()) return invalid_type(v, "string or map");
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    const auto member = v.begin();
    const std::string& name = member.key();
    const json& fields = member.value();
    const auto tag = detail::kind_tag(name);
    if (!tag) return fail(detail::unknown_kind_message(name));
    if (!fields.is_object()) return invalid_type(fields, "struct variant");
    if (!enter()) return;
    out = detail::default_of_tag(*tag);
    std::visit([&](auto& kind) { read_fields(fields, kind); }, out.kind);
    leave();
  }

 private:
  // Nesting cap equal to the text reader's: a tree built without one must not exhaust the stack.
  static constexpr int MAX_DEPTH = 127;
  std::string error_;
  int depth_ = 0;
  std::string_view field_;  // the field being read, for the overflow message

  template <typename T>
  void read_field(std::string_view name, const json& v, T& out) {
    // Restores the outer name afterwards, so an overflow inside a nested record names the
    // innermost field being read.
    const std::string_view outer = std::exchange(field_, name);
    read(v, out);
    field_ = outer;
  }

  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  void invalid_type(const json& v, std::string_view what) {
    fail(fmt::format("invalid type: {}, expected {}", describe(v), what));
  }
  bool enter() {
    // The depth rises before the check, so the 128th nested level is the first to fail.
    if (++depth_ > MAX_DEPTH) fail("recursion limit exceeded");
    return ok();
  }
  void leave() { --depth_; }

  // Each member is matched against every table name; a key matching none is skipped without error.
  // Missing required fields are reported only after all members are read, in table order. Each
  // record costs one nesting level, so an Op costs two.
  template <typename R>
  void read_fields(const json& object, R& record) {
    if (!enter()) return;
    auto fields = detail::fields_of(record);
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    std::array<bool, n> seen{};
    for (auto member = object.begin(); member != object.end(); ++member) {
      const std::string& key = member.key();
      const json& value = member.value();
      std::size_t i = 0;
      auto match = [&](const auto& f) {
        if (f.name == key) {
          seen[i] = true;
          read_field(f.name, value, *f.value);
        }
        ++i;
      };
      std::apply([&](const auto&... f) { (match(f), ...); }, fields);
      if (!ok()) break;
    }
    std::size_t i = 0;
    auto require = [&](const auto& f) {
      if (ok() && !seen[i] && !f.has_default) fail(fmt::format("missing field `{}`", f.name));
      ++i;
    };
    std::apply([&](const auto&... f) { (require(f), ...); }, fields);
    leave();
  }
};

}  // namespace

// A fresh reader per call, so the depth and the error start empty.
std::expected<Op, std::string> op_from_tree(const nlohmann::json& value) {
  TreeReader reader;
  Op op;
  reader.read(value, op);
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return op;
}

std::expected<OpList, std::string> ops_from_tree(const nlohmann::json& value) {
  TreeReader reader;
  OpList ops;
  reader.read(value, ops);
  if (!reader.ok()) return std::unexpected(reader.take_error());
  return ops;
}

}  // namespace ops
