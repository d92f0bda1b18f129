#include "util/num.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "util/env.hpp"

namespace util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// True when `body` (sign already removed) is decimal digits with an optional point and an
// optional exponent, a digit on at least one side of the point.
bool decimal_shape(std::string_view body) {
  std::size_t i = 0, n = body.size();
  std::size_t digits = 0;
  while (i < n && is_digit(body[i])) ++i, ++digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

// For a well-formed decimal that reads out of range: whether it is huge (overflow) rather than
// tiny (underflow). Decided by the decimal exponent of its first significant digit, so
// "0.000…001" without an exponent is tiny and "1000…0" is huge.
bool is_huge(std::string_view body) {
  std::int64_t order = 0;  // decimal exponent of the first significant digit, before the 'e' part
  bool seen_point = false, seen_sig = false;
  std::int64_t int_digits = 0, leading_frac_zeros = 0;
  std::size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    char c = body[i];
    if (c == '.') {
      seen_point = true;
      continue;
    }
    if (!seen_sig && c == '0') {
      if (seen_point) ++leading_frac_zeros;
      continue;
    }
    if (!seen_sig) {
      seen_sig = true;
      if (seen_point) {
        order = -(leading_frac_zeros + 1);
        break;
      }
    }
    if (!seen_point) ++int_digits;
  }
  if (seen_sig && order == 0) order = int_digits - 1;
  while (i < body.size() && body[i] != 'e' && body[i] != 'E') ++i;
  std::int64_t exponent = 0;
  if (i < body.size()) {
    ++i;
    bool negative = false;
    if (body[i] == '+' || body[i] == '-') negative = body[i++] == '-';
    constexpr std::int64_t cap = std::int64_t(1) << 40;  // far past any f64 range; saturates
    for (; i < body.size(); ++i) exponent = std::min(cap, exponent * 10 + (body[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return order + exponent >= 0;
}

// One optional leading sign: whether it is "-", and the text after it.
std::pair<bool, std::string_view> split_sign(std::string_view text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return {text[0] == '-', text.substr(1)};
  return {false, text};
}

}  // namespace

std::optional<float> parse_f32(std::string_view text, F32Syntax syntax) {
  if (text.empty()) return std::nullopt;
  auto [negative, body] = split_sign(text);
  if (syntax != F32Syntax::finite) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -inf : inf;
  }
  if (syntax == F32Syntax::ieee && iequals(body, "nan"))
    return negative ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
  if (!decimal_shape(body)) return std::nullopt;
  float value = 0.0f;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (!is_huge(body)) {
      // Below the smallest subnormal: rounds to zero. Through f64 a value near the subnormal
      // range still rounds to the nearest f32.
      double wide = 0.0;
      auto r = std::from_chars(body.data(), body.data() + body.size(), wide, std::chars_format::general);
      value = r.ec == std::errc() ? static_cast<float>(wide) : 0.0f;
    } else {
      if (syntax == F32Syntax::finite) return std::nullopt;
      value = std::numeric_limits<float>::infinity();
    }
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<double> parse_f64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto [negative, body] = split_sign(text);
  if (!decimal_shape(body)) return std::nullopt;
  double value = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    if (is_huge(body)) return std::nullopt;
    value = 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (!is_digit(c)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::string format_f32(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, end);
}

std::string format_f32_fixed(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come from the scientific form; they are then placed in
  // positional notation and padded with zeros. (to_chars' own fixed form would print large values
  // with all their exact digits: 1e20f as "100000002004087734272".)
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

float envf(std::string_view name, float fallback) {
  auto text = env(name);
  if (!text) return fallback;
  return parse_f32(*text, F32Syntax::knob).value_or(fallback);
}

std::int32_t trunc_sat_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

std::uint32_t trunc_sat_u32(float value) {
  if (std::isnan(value) || value <= 0.0f) return 0;
  if (value >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

}  // namespace util
