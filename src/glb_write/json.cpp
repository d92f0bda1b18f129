// The canonical JSON text of the GLB writers. nlohmann's own dump prints 1e-05 and 1e+16 and
// throws on text that is not UTF-8; this writer has one fixed number form and never throws.
#include "glb_write/glb_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace glb_write {
namespace {

// Plain notation for decimal exponents in [-5, 15]: 1e-5 is "0.00001", 1e15 "1000000000000000.0".
constexpr int plain_lowest = -5;
// Exponents from plain_lowest to plain_highest print in positional form; anything outside this
// range uses the "d.ddde±x" form that number() builds.
constexpr int plain_highest = 15;

// Writes one value and, recursively, its children onto the end of out. It returns false with error
// set when nesting is too deep or a value has no text form. out may then hold partial text, which
// to_json throws away. The root is at depth 0 and each array element or object member adds one.
bool append_value(std::string& out, const nlohmann::json& value, int depth, std::string& error) {
  if (depth > max_depth) {
    error = fmt::format("JSON nested deeper than {} levels", max_depth);
    return false;
  }
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null: out += "null"; return true;
    case Type::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    // Integers print through fmt with no decimal point. This keeps them apart from floats, which
    // number() always gives a point or an exponent.
    case Type::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return true;
    case Type::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return true;
    case Type::number_float: out += number(value.get<double>()); return true;
    case Type::string: util::append_json_string(out, value.get_ref<const std::string&>()); return true;
    case Type::array: {
      out += '[';
      bool first = true;
      // A comma goes before every element but the first, so an empty array prints as "[]".
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (!append_value(out, item, depth + 1, error)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      // The object's map is ordered by std::string comparison, which is by unsigned byte.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        util::append_json_string(out, key);
        out += ':';
        if (!append_value(out, item, depth + 1, error)) return false;
      }
      out += '}';
      return true;
    }
    // Binary and discarded values fall out of the switch to the error below.
    case Type::binary:
    case Type::discarded: break;
  }
  error = "JSON holds a value with no text form";
  return false;
}

}  // namespace

// Example traces: 100.0 gives "1e+02", so digits "1", exponent 2 and whole 3, which becomes
// "100.0". 1234.5 gives digits "12345" and exponent 3, which becomes "1234.5". 0.1 gives exponent
// -1, which becomes "0.1". 1e16 is out of range and becomes "1e16".
std::string number(double value) {
  // NaN and both infinities have no JSON number, so they print as null.
  if (!std::isfinite(value)) return "null";
  // Zero is spelled out so that the sign of -0.0 survives.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Scientific form with no precision gives the shortest digits that read back to the same double.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e±xx
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  // "1.2345" becomes "12345"; a single digit such as "1" has no point to drop.
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars takes a leading '-' but not '+', so a '+' is skipped first.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  const int count = static_cast<int>(digits.size());
  if (exponent < plain_lowest || exponent > plain_highest) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}", exponent);
    return out;
  }
  // A negative exponent e needs -e-1 zeros after "0.". For example, 1.5e-3 gives "0." then "00"
  // then "15".
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // whole is the count of digits before the point. When the digits run short of it, they are
  // padded with zeros and ".0" is added.
  const int whole = exponent + 1;
  if (count <= whole) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out += '.';
    out.append(digits, static_cast<std::size_t>(whole));
  }
  return out;
}

// On failure only the error text comes back; the partial output is dropped.
std::expected<std::string, std::string> to_json(const nlohmann::json& document) {
  std::string out, error;
  if (!append_value(out, document, 0, error)) return std::unexpected(error);
  return out;
}

}  // namespace glb_write
