/*
 * Parses JSON text by pulling one value at a time: a Reader walks the text with a byte cursor, and
 * callers ask it for the kind they expect (floats, unsigned integers, booleans, strings, arrays,
 * objects, records, variants) instead of building a tree first. Containers are read by pairing
 * begin_array or begin_object with a loop over next_element or next_key and a closing end_array or
 * end_object, and a key leaves its colon pending until the read of its value consumes it. The
 * first failure is kept: later calls return empty, and error() turns the saved index into a line
 * and column. Deferred failures, such as a missing or duplicate field, are placed only once the
 * enclosing container is closed. read_record and the read_into overloads build typed readers on
 * top, and tree() gives an nlohmann::json value for anything else.
 */
#include "util/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "util/check.hpp"
#include "util/text.hpp"

namespace util::json {
namespace {

// Only the four whitespace bytes JSON allows; any other byte, a form feed for one, stops skip_ws
// and is then judged as the start of a value.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Shortest round-trip text of a double, with a fractional zero on integral values ("2.0").
std::string float_text(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  // The check also spares "inf" and "nan", whose 'n' marks them; e.g. 2 prints "2" and gains ".0",
  // while 1e300 prints "1e+300" and stays as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// A string as a message quotes it: in double quotes, with quote, backslash and control bytes escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  return out + "\"";
}

// Encodes a code point as one to four UTF-8 bytes; its caller, string_token, passes values up to
// 0x10FFFF with lone surrogates already refused. E.g. 0xE9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 character starting at text[0] (lead byte >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The length comes from the lead byte alone; is_utf8 then judges the whole sequence, so a stray
  // continuation byte or a sequence cut off by the end of the text gives 0.
  const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  return len <= text.size() && util::is_utf8(text.substr(0, len)) ? len : 0;
}

}  // namespace

// Counts newlines before `index`: the line is 1-based and the column is the number of bytes since
// the last newline, so an index one past a byte names that byte's 1-based column. Columns count
// bytes, not characters.
Reader::Pos Reader::position_of(std::size_t index) const {
  Pos p{1, 0};
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  return p;
}

// A deferred error is placed at the cursor as it stands now, since close_deferred has not pinned
// it yet; any other error at its saved index.
std::string Reader::error() const {
  if (!failed_) return {};
  Pos p = position_of(deferred_ ? pos_ : error_index_);
  return fmt::format("{} at line {} column {}", description_, p.line, p.column);
}

// Only the first failure is kept; later ones, usually consequences of the first, are dropped so
// the message names the cause.
void Reader::fail_at(std::size_t index, std::string description) {
  if (failed_) return;
  failed_ = true;
  // Descriptions may quote the input (names, strings); an error stays one line.
  description_ = util::one_line(description);
  error_index_ = index;
}

void Reader::fail(std::string description) { fail_at(pos_, std::move(description)); }

void Reader::fail_next(std::string description) {
  fail_at(std::min(text_.size(), pos_ + 1), std::move(description));
}

// Records the description but leaves the place open until end_container's close_deferred steps
// past the enclosing closer and pins it there.
void Reader::fail_deferred(std::string description) {
  if (failed_) return;
  fail(std::move(description));
  deferred_ = true;
}

void Reader::skip_ws() {
  while (!at_end() && is_ws(peek_byte())) ++pos_;
}

// Consumes the colon left pending by next_key or begin_variant, so whatever reads a member's value
// first steps over `:`. Returns false once anything has failed, which stops every reader built on
// peek.
bool Reader::take_pending_colon() {
  if (failed_) return false;
  if (!pending_colon_) return true;
  pending_colon_ = false;
  skip_ws();
  if (at_end()) {
    fail_next("EOF while parsing an object");
    return false;
  }
  if (peek_byte() != ':') {
    fail_next("expected `:`");
    return false;
  }
  ++pos_;
  return true;
}

// Classifies the next value by its first byte without consuming it; a bad body such as "nul" or
// "tru" is caught later by ident. Fails at EOF or on a byte that cannot start a value.
std::optional<Kind> Reader::peek() {
  if (!take_pending_colon()) return std::nullopt;
  skip_ws();
  if (at_end()) {
    fail_next("EOF while parsing a value");
    return std::nullopt;
  }
  char c = peek_byte();
  switch (c) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default:
      if (c == '-' || is_digit(c)) return Kind::number;
      fail_next("expected value");
      return std::nullopt;
  }
}

// Matches the rest of a keyword byte by byte, consuming as it goes, so the error falls at the
// first wrong byte.
bool Reader::ident(std::string_view rest) {
  for (char want : rest) {
    if (at_end()) {
      fail("EOF while parsing a value");
      return false;
    }
    if (text_[pos_++] != want) {
      fail("expected ident");
      return false;
    }
  }
  return true;
}

bool Reader::take_null() {
  auto kind = peek();
  if (kind != Kind::null) return false;
  ++pos_;
  return ident("ull");
}

// Precondition: the cursor is at '-' or a digit, as peek reported. Follows the JSON grammar: no
// leading zeros, and at least one digit after the point and after the exponent and its sign.
std::optional<Reader::Number> Reader::number_token() {
  std::size_t start = pos_;
  bool negative = false;
  if (peek_byte() == '-') {
    negative = true;
    ++pos_;
  }
  // Steps over the offending byte so the error names its column; at EOF there is none to step
  // over.
  auto invalid = [&]() -> std::optional<Number> {
    if (!at_end()) ++pos_;
    fail("invalid number");
    return std::nullopt;
  };
  if (at_end() || !is_digit(peek_byte())) return invalid();
  std::size_t int_start = pos_;
  // A zero may not be followed by another digit: "01" fails at the 1.
  if (peek_byte() == '0') {
    ++pos_;
    if (!at_end() && is_digit(peek_byte())) {
      fail_next("invalid number");
      return std::nullopt;
    }
  } else {
    while (!at_end() && is_digit(peek_byte())) ++pos_;
  }
  std::size_t int_end = pos_;
  bool is_float = false;
  if (!at_end() && peek_byte() == '.') {
    is_float = true;
    ++pos_;
    if (at_end() || !is_digit(peek_byte())) return invalid();
    while (!at_end() && is_digit(peek_byte())) ++pos_;
  }
  if (!at_end() && (peek_byte() == 'e' || peek_byte() == 'E')) {
    is_float = true;
    ++pos_;
    if (!at_end() && (peek_byte() == '+' || peek_byte() == '-')) ++pos_;
    if (at_end() || !is_digit(peek_byte())) return invalid();
    while (!at_end() && is_digit(peek_byte())) ++pos_;
  }
  std::string_view token = text_.substr(start, pos_ - start);
  // Plain integers stay exact: non-negative ones up to 2^64-1 as unsigned, negative ones down to
  // -2^63 as signed, and "-0" as a negative zero marked integral.
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (res.ec == std::errc{}) {
      if (!negative) return Number{Number::unsigned_int, magnitude, 0, 0.0};
      if (magnitude == 0) return Number{Number::floating, 0, 0, -0.0, true};  // keeps its sign
      // 0 - magnitude wraps in unsigned arithmetic and the cast gives the negative value:
      // magnitude 2^63 becomes the int64 minimum.
      if (magnitude <= std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1)
        return Number{Number::signed_int, 0, static_cast<std::int64_t>(0 - magnitude), 0.0};
    }
    // Integers beyond 64 bits are kept as floating point.
  }
  // Fractions, exponents and integers too long for 64 bits (from_chars reports them out of range)
  // are parsed as a double from the whole token, sign included.
  double value = 0.0;
  auto res = std::from_chars(token.data(), token.data() + token.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell underflow (reads as zero) from overflow by the decimal exponent of the first
    // significant digit.
    std::string_view digits = text_.substr(int_start, token.size() - (int_start - start));
    // lead counts the digits before the point and first_sig is the position of the first non-zero
    // digit, so lead - 1 - first_sig is that digit's decimal exponent before the written exponent.
    // E.g. "0.001e-400": lead 1, first_sig 3, 1 - 1 - 3 - 400 = -403, an underflow read as zero;
    // "1e400" gives 400 and fails.
    long long lead = 0, seen_point = 0, first_sig = -1, index = 0;
    std::size_t i = 0;
    for (; i < digits.size() && digits[i] != 'e' && digits[i] != 'E'; ++i) {
      if (digits[i] == '.') {
        seen_point = 1;
        continue;
      }
      if (!seen_point) ++lead;
      if (first_sig < 0 && digits[i] != '0') first_sig = index;
      ++index;
    }
    long long exponent = 0;
    bool exp_negative = false;
    if (i < digits.size()) {
      ++i;
      if (digits[i] == '+' || digits[i] == '-') exp_negative = digits[i++] == '-';
      // The exponent is capped at a million so a very long run of exponent digits cannot overflow
      // the arithmetic.
      for (; i < digits.size(); ++i) exponent = std::min<long long>(exponent * 10 + (digits[i] - '0'), 1'000'000);
    }
    long long magnitude = (lead - 1 - first_sig) + (exp_negative ? -exponent : exponent);
    if (magnitude < 0) return Number{Number::floating, 0, 0, negative ? -0.0 : 0.0};
    fail("number out of range");
    return std::nullopt;
  }
  return Number{Number::floating, 0, 0, value};
}

// Precondition: the cursor is at the opening quote. Escapes are decoded and non-ASCII bytes copied
// only as whole well-formed UTF-8 sequences; each error is placed after the offending byte so its
// column is reported.
std::optional<std::string> Reader::string_token() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (at_end()) {
      fail("EOF while parsing a string");
      return std::nullopt;
    }
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    auto byte = static_cast<unsigned char>(c);
    // Raw control bytes, a literal newline among them, must be escaped inside a JSON string.
    if (byte < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
      return std::nullopt;
    }
    if (byte >= 0x80) {
      std::size_t len = utf8_sequence(text_.substr(pos_));
      if (len == 0) {
        ++pos_;
        fail("invalid unicode code point");
        return std::nullopt;
      }
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (at_end()) {
      fail("EOF while parsing a string");
      return std::nullopt;
    }
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> std::optional<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) {
              fail("EOF while parsing a string");
              return std::nullopt;
            }
            char h = text_[pos_++];
            int d = is_digit(h) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
            if (d < 0) {
              fail("invalid escape");
              return std::nullopt;
            }
            v = v * 16 + std::uint32_t(d);
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::nullopt;
        // A low surrogate with no high surrogate before it is refused.
        if (*cp >= 0xDC00 && *cp <= 0xDFFF) {
          fail("lone leading surrogate in hex escape");
          return std::nullopt;
        }
        if (*cp >= 0xD800 && *cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") {
            fail("unexpected end of hex escape");
            return std::nullopt;
          }
          pos_ += 2;
          auto low = hex4();
          if (!low) return std::nullopt;
          if (*low < 0xDC00 || *low > 0xDFFF) {
            fail("lone leading surrogate in hex escape");
            return std::nullopt;
          }
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, *cp);
        break;
      }
      default: fail("invalid escape"); return std::nullopt;
    }
  }
}

// Consumes a scalar and names it with its value, in the same words as describe, for type mismatch
// messages. An array or object is named but not consumed, so the error that follows falls before
// its opening bracket.
std::optional<std::string> Reader::describe_next() {
  auto kind = peek();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::null:
      ++pos_;
      if (!ident("ull")) return std::nullopt;
      return "null";
    case Kind::boolean: {
      auto value = bool_token();
      if (!value) return std::nullopt;
      return *value ? "boolean `true`" : "boolean `false`";
    }
    case Kind::number: {
      auto n = number_token();
      if (!n) return std::nullopt;
      switch (n->kind) {
        case Number::unsigned_int: return fmt::format("integer `{}`", n->u);
        case Number::signed_int: return fmt::format("integer `{}`", n->i);
        case Number::floating: return fmt::format("floating point `{}`", float_text(n->f));
      }
      return std::nullopt;
    }
    case Kind::string: {
      auto s = string_token();
      if (!s) return std::nullopt;
      return "string " + quote_text(*s);
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return std::nullopt;
}

// Same wording for a value already in a tree; every type not listed, objects among them, reads
// "map".
std::string describe(const nlohmann::json& value) {
  using nlohmann::json;
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string: return "string " + quote_text(value.get_ref<const std::string&>());
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

// Message for a number that fits no finite f32; the field name is added when one is set.
std::string f32_overflow(std::string_view found, std::string_view what, std::string_view field) {
  std::string out = fmt::format("invalid value: {}, expected {}", found, what);
  if (!field.empty()) out += fmt::format(" in field `{}`", field);
  return out;
}

// The found value is consumed to describe it; if it is itself malformed, that syntax error is kept
// and no type error is recorded.
void Reader::invalid_type(std::string_view what) {
  if (auto found = describe_next()) fail(fmt::format("invalid type: {}, expected {}", *found, what));
}

bool Reader::expect_kind(Kind kind, std::string_view what) {
  auto found = peek();
  if (!found) return false;
  if (*found == kind) return true;
  invalid_type(what);
  return false;
}

// Precondition: peek reported a boolean, so the byte is 't' or 'f'.
std::optional<bool> Reader::bool_token() {
  const bool value = peek_byte() == 't';
  ++pos_;
  if (!ident(value ? "rue" : "alse")) return std::nullopt;
  return value;
}

// Integers convert to the nearest float and may round: 16777217 reads as 16777216.
std::optional<float> Reader::f32(std::string_view what) {
  if (!expect_kind(Kind::number, what)) return std::nullopt;
  auto n = number_token();
  if (!n) return std::nullopt;
  switch (n->kind) {
    case Number::unsigned_int: return static_cast<float>(n->u);
    case Number::signed_int: return static_cast<float>(n->i);
    case Number::floating: return to_f32(n->f, what);
  }
  return std::nullopt;
}

// With finite_f32_ set, a double beyond the float range fails instead of becoming infinity: 1e39
// fails, 3.4e38 passes. Without it the infinity is returned.
std::optional<float> Reader::to_f32(double value, std::string_view what) {
  const auto f = static_cast<float>(value);
  if (finite_f32_ && std::isinf(f)) {
    fail(f32_overflow(fmt::format("floating point `{}`", float_text(value)), what, field_));
    return std::nullopt;
  }
  return f;
}

// Only non-negative integers up to 4294967295 pass; a negative or larger integer is an invalid
// value, a fraction or exponent an invalid type.
std::optional<std::uint32_t> Reader::u32(std::string_view what) {
  if (!expect_kind(Kind::number, what)) return std::nullopt;
  auto n = number_token();
  if (!n) return std::nullopt;
  switch (n->kind) {
    case Number::unsigned_int:
      if (n->u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n->u);
      fail(fmt::format("invalid value: integer `{}`, expected {}", n->u, what));
      return std::nullopt;
    case Number::signed_int:
      fail(fmt::format("invalid value: integer `{}`, expected {}", n->i, what));
      return std::nullopt;
    case Number::floating:
      // "-0" is an integer written without fraction or exponent, and its value is 0.
      if (n->integral) return 0u;
      fail(fmt::format("invalid type: floating point `{}`, expected {}", float_text(n->f), what));
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<bool> Reader::boolean(std::string_view what) {
  if (!expect_kind(Kind::boolean, what)) return std::nullopt;
  return bool_token();
}

std::optional<std::string> Reader::string(std::string_view what) {
  if (!expect_kind(Kind::string, what)) return std::nullopt;
  return string_token();
}

// Nesting past kMaxDepth fails, which bounds the recursion of skip and tree. Each level pushes a
// first-item flag so its first element needs no comma.
bool Reader::open_container([[maybe_unused]] char bracket) {
  KV_DCHECK(peek_byte() == bracket, "open_container at {:?}", peek_byte());
  if (depth_ >= kMaxDepth) {
    fail_next("recursion limit exceeded");
    return false;
  }
  ++pos_;
  ++depth_;
  first_.push_back(true);
  return true;
}

// Used only after a failure: for a deferred one, steps over the closer (in a list, a comma in its
// place and the whitespace after) and pins the error there, so a missing field is reported just
// after the record's closing brace.
void Reader::close_deferred(char closer) {
  if (!deferred_) return;
  skip_ws();
  if (!at_end() && peek_byte() == closer) {
    ++pos_;
  } else if (closer == ']' && !at_end() && peek_byte() == ',') {
    ++pos_;
    skip_ws();
  }
  error_index_ = pos_;
  deferred_ = false;
}

// Does nothing at depth zero, so an extra end call cannot underflow depth_ or pop an empty first_.
void Reader::pop_container() {
  if (depth_ > 0) {
    --depth_;
    first_.pop_back();
  }
}

bool Reader::begin_container(Kind kind, std::string_view what) {
  if (!expect_kind(kind, what)) return false;
  return open_container(kind == Kind::array ? '[' : '{');
}

bool Reader::begin_array(std::string_view what) { return begin_container(Kind::array, what); }
bool Reader::begin_object(std::string_view what) { return begin_container(Kind::object, what); }

// Returns true when an item follows, with the cursor on its first byte, and false at the closer
// (left for end_container) or on failure. A comma is required before every item but the first;
// "[1,]" fails with trailing comma.
bool Reader::next_item(char closer) {
  if (failed_ || depth_ == 0) return false;
  const bool list = closer == ']';
  skip_ws();
  if (at_end()) {
    fail_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
    return false;
  }
  if (peek_byte() == closer) return false;
  if (first_.back()) {
    first_.back() = false;
  } else if (peek_byte() == ',') {
    ++pos_;
    skip_ws();
  } else {
    fail_next(list ? "expected `,` or `]`" : "expected `,` or `}`");
    return false;
  }
  if (at_end()) {
    fail_next("EOF while parsing a value");
    return false;
  }
  if (peek_byte() == closer) {
    fail_next("trailing comma");
    return false;
  }
  return true;
}

bool Reader::next_element() { return next_item(']'); }

// Reads the key but not the colon; pending_colon_ makes the value's read consume it, so each value
// must be read or skipped before the next key.
std::optional<std::string> Reader::next_key() {
  KV_DCHECK(!pending_colon_, "next_key before the previous member's value was read");
  if (!next_item('}')) return std::nullopt;
  if (peek_byte() != '"') {
    fail_next("key must be a string");
    return std::nullopt;
  }
  auto key = string_token();
  if (key) pending_colon_ = true;
  return key;
}

// After a failure nothing more is checked: the container is popped and any deferred error placed.
// When the caller stops early, more elements are errors: a two-field record given [1,2,3] fails
// with trailing characters at the 3.
void Reader::end_container(char closer) {
  if (failed_) {
    close_deferred(closer);
    pop_container();
    return;
  }
  const bool list = closer == ']';
  skip_ws();
  if (at_end()) {
    fail_next(list ? "EOF while parsing a list" : "EOF while parsing an object");
  } else if (peek_byte() == closer) {
    ++pos_;
  } else if (peek_byte() == ',' && list) {
    ++pos_;
    skip_ws();
    fail_next(!at_end() && peek_byte() == ']' ? "trailing comma" : "trailing characters");
  } else {
    fail_next(peek_byte() == ',' ? "trailing comma" : "trailing characters");
  }
  pop_container();
}

void Reader::end_array() { end_container(']'); }
void Reader::end_object() { end_container('}'); }

// A record may be written as an object, by field names, or as an array, by position; the opened
// kind tells read_record which form follows.
std::optional<Kind> Reader::begin_record(std::string_view what) {
  auto kind = peek();
  if (!kind) return std::nullopt;
  if (*kind == Kind::array || *kind == Kind::object) {
    if (!open_container(*kind == Kind::array ? '[' : '{')) return std::nullopt;
    return kind;
  }
  invalid_type(what);
  return std::nullopt;
}

// A variant is a bare string, returned with true and nothing opened, or an object with one key
// naming it, returned with false after opening the object with the colon pending for the payload's
// read. Only the object form opens a container for end_variant to close.
std::optional<Reader::VariantTag> Reader::begin_variant() {
  auto kind = peek();
  if (!kind) return std::nullopt;
  if (*kind == Kind::string) {
    auto name = string_token();
    if (!name) return std::nullopt;
    return VariantTag{std::move(*name), true};
  }
  if (*kind != Kind::object) {
    fail_next("expected value");
    return std::nullopt;
  }
  if (!open_container('{')) return std::nullopt;
  // Marked past its first item: the tag key is read here with no comma before it.
  first_.back() = false;
  skip_ws();
  if (at_end()) {
    fail_next("EOF while parsing a value");
    return std::nullopt;
  }
  if (peek_byte() != '"') {
    fail_next("expected value");
    return std::nullopt;
  }
  auto name = string_token();
  if (!name) return std::nullopt;
  pending_colon_ = true;
  return VariantTag{std::move(*name), false};
}

void Reader::end_variant() {
  // A deferred error inside passes on unplaced: the enclosing list or record places it.
  if (!failed_) {
    // A second key after the payload is refused: the closing brace must come next.
    skip_ws();
    if (at_end()) fail("EOF while parsing an object");
    else if (peek_byte() == '}') ++pos_;
    else fail("expected value");
  }
  pop_container();
}

// Consumes one value of any kind, checking its syntax all the way down.
void Reader::skip() {
  auto kind = peek();
  if (!kind) return;
  switch (*kind) {
    case Kind::null:
    case Kind::boolean:
    case Kind::number:
    case Kind::string: describe_next(); return;
    case Kind::array:
      if (!open_container('[')) return;
      while (next_element()) skip();
      end_array();
      return;
    case Kind::object:
      if (!open_container('{')) return;
      while (next_key()) skip();
      end_object();
      return;
  }
}

// Builds the next value as an nlohmann::json; a repeated key in an object keeps its last value.
std::optional<nlohmann::json> Reader::tree() {
  auto kind = peek();
  if (!kind) return std::nullopt;
  switch (*kind) {
    case Kind::null:
      if (!take_null()) return std::nullopt;
      return nlohmann::json(nullptr);
    case Kind::boolean: {
      auto b = boolean();
      if (!b) return std::nullopt;
      return nlohmann::json(*b);
    }
    case Kind::number: {
      auto n = number_token();
      if (!n) return std::nullopt;
      if (n->kind == Number::unsigned_int) return nlohmann::json(n->u);
      if (n->kind == Number::signed_int) return nlohmann::json(n->i);
      return nlohmann::json(n->f);
    }
    case Kind::string: {
      auto s = string_token();
      if (!s) return std::nullopt;
      return nlohmann::json(std::move(*s));
    }
    case Kind::array: {
      if (!open_container('[')) return std::nullopt;
      auto out = nlohmann::json::array();
      while (next_element()) {
        auto item = tree();
        // On a failed item the loop stops, but end_array still runs so the depth stack stays
        // balanced.
        if (!item) break;
        out.push_back(std::move(*item));
      }
      end_array();
      if (!ok()) return std::nullopt;
      return out;
    }
    case Kind::object: {
      if (!open_container('{')) return std::nullopt;
      auto out = nlohmann::json::object();
      while (auto key = next_key()) {
        auto item = tree();
        if (!item) break;
        out[*key] = std::move(*item);
      }
      end_object();
      if (!ok()) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

// After the top-level value only whitespace may remain.
void Reader::finish() {
  if (failed_) return;
  skip_ws();
  if (!at_end()) fail_next("trailing characters");
}

// Seen fields are kept as bits of a 64-bit mask, hence the cap of 64. In object form unknown keys
// are skipped and a repeated or missing required field fails deferred; in array form fields are
// read by position.
void read_record(Reader& r, std::string_view what, std::initializer_list<Field> fields) {
  KV_CHECK(fields.size() <= 64, "record {} has {} fields", what, fields.size());
  auto form = r.begin_record(what);
  if (!form) return;
  const Field* begin = fields.begin();
  if (*form == Kind::object) {
    std::uint64_t seen = 0;
    while (auto key = r.next_key()) {
      std::size_t i = 0;
      while (i < fields.size() && begin[i].name != *key) ++i;
      if (i == fields.size()) {
        r.skip();
      } else if (seen & (std::uint64_t(1) << i)) {
        r.fail_deferred(fmt::format("duplicate field `{}`", *key));
      } else {
        seen |= std::uint64_t(1) << i;
        // set_field names the field in error messages while it is read and returns the outer name,
        // restored afterwards so nested records report their own fields.
        const std::string_view outer = r.set_field(begin[i].name);
        begin[i].read(r);
        r.set_field(outer);
      }
      if (!r.ok()) break;
    }
    // Only the first missing required field is reported: the deferred failure ends the loop.
    for (std::size_t i = 0; r.ok() && i < fields.size(); ++i) {
      if (begin[i].need == Need::required && !(seen & (std::uint64_t(1) << i)))
        r.fail_deferred(fmt::format("missing field `{}`", begin[i].name));
    }
    r.end_object();
    return;
  }
  // E.g. with field a and optional field b, [1] leaves b at its default while [] fails with
  // invalid length 0.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!r.next_element()) {
      if (!r.ok()) break;
      if (begin[i].need == Need::optional) continue;  // keeps its default
      r.fail_deferred(fmt::format("invalid length {}, expected {} with {} elements", i, what, fields.size()));
      break;
    }
    const std::string_view outer = r.set_field(begin[i].name);
    begin[i].read(r);
    r.set_field(outer);
    if (!r.ok()) break;
  }
  r.end_array();
}

// Each overload writes `out` only on success, so a failed read leaves its earlier value in place.
void read_into(Reader& r, float& out) {
  if (auto v = r.f32()) out = *v;
}
void read_into(Reader& r, std::uint32_t& out) {
  if (auto v = r.u32()) out = *v;
}
void read_into(Reader& r, bool& out) {
  if (auto v = r.boolean()) out = *v;
}
void read_into(Reader& r, std::string& out) {
  if (auto v = r.string()) out = std::move(*v);
}
void read_into(Reader& r, nlohmann::json& out) {
  if (auto v = r.tree()) out = std::move(*v);
}

// Cleared first, so a failure partway leaves only the entries read before it; every value must be
// a string.
void read_into(Reader& r, std::map<std::string, std::string>& out) {
  out.clear();
  if (!r.begin_object("a map")) return;
  while (auto key = r.next_key()) {
    auto value = r.string();
    if (!value) break;
    out[*key] = std::move(*value);
  }
  r.end_object();
}

}  // namespace util::json
