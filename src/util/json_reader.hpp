#pragma once
// Strict pull reader for typed JSON documents, and the record-mapping helpers built on it.
//
// The reader walks the text once, in document order, and stops at the first fault. Every message
// ends with " at line L column C" (both from 1, the column in bytes). Integer tokens stay apart
// from float tokens, so a u32 field refuses 2.0 (and takes "-0", an integer, as 0). Documents nested deeper than 127 arrays and
// objects are refused ("recursion limit exceeded" at the 128th opening bracket).
//
// Errors are sticky: after the first failure every call is a no-op that reports failure, so a
// reader of nested records can keep going without checking each step and test `ok()` at the end.
//
// Typed values are read with the `read_into(Reader&, T&)` overloads below (f32, u32, bool, text,
// fixed arrays of f32, lists, optional values, text maps, raw trees); a module adds an overload
// for each of its records, usually one call of `read_record`, and ADL finds it from the generic
// list and optional readers.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace util::json {

// The kind of the next value, judged from its first byte.
enum class Kind { null, boolean, number, string, array, object };

class Reader {
 public:
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool ok() const { return !failed_; }
  // The first fault as "{description} at line {} column {}"; empty while ok().
  [[nodiscard]] std::string error() const;

  // While on, a number whose f32 value is infinite (a magnitude beyond the f32 range) fails with
  // "invalid value: floating point `{}`, expected {what} in field `{}`" (naming the record field
  // being read, see read_record) instead of reading as infinity; for formats whose writer cannot
  // write infinities back, or whose fields an infinity would only spoil. Gives the previous setting.
  bool set_finite_f32(bool on) { return std::exchange(finite_f32_, on); }
  // The record field whose value is being read, for messages; read_record sets it. Gives the
  // previous one.
  std::string_view set_field(std::string_view name) { return std::exchange(field_, name); }
  // A number read as a double (a tree's value) to f32 under the rule above: nullopt after failing
  // when it overflows while finite_f32 is on.
  std::optional<float> to_f32(double value, std::string_view what = "f32");

  // Skips white space and tells the kind of the next value; fails ("EOF while parsing a value",
  // "expected value") and gives nullopt when no value starts there.
  std::optional<Kind> peek();
  // Consumes a null when one is next.
  bool take_null();

  // Scalars. On a value of another kind they fail with "invalid type: {found}, expected {what}"
  // (the found value described as "null", "integer `5`", "string \"x\"", "sequence", ...).
  std::optional<float> f32(std::string_view what = "f32");
  std::optional<std::uint32_t> u32(std::string_view what = "u32");
  std::optional<bool> boolean(std::string_view what = "a boolean");
  std::optional<std::string> string(std::string_view what = "a string");
  // Any well-formed value, thrown away.
  void skip();
  // Any value as a tree (integer tokens stay integers; a repeated key keeps its last value).
  std::optional<nlohmann::json> tree();

  // Arrays: begin_array, then next_element() before each element, then end_array(), which must
  // be called even after a failure inside (it places a deferred error, see fail_deferred).
  bool begin_array(std::string_view what = "a sequence");
  bool next_element();
  void end_array();
  // Objects: begin_object, then next_key() until it gives nullopt (the value after a key is read
  // by the next value call, which first takes the colon), then end_object().
  bool begin_object(std::string_view what = "a map");
  std::optional<std::string> next_key();
  void end_object();
  // A record may be an object or an array; anything else fails naming `what`.
  std::optional<Kind> begin_record(std::string_view what);
  // An externally tagged variant: an object with exactly one member, {"Name": value}, or a bare
  // "Name" string. Gives the name and whether it was bare; after a member name the next value
  // call reads the member's value, then end_variant() closes the object. Anything else, an empty
  // object, or a second member fails with "expected value".
  struct VariantTag {
    std::string name;
    bool bare = false;
  };
  std::optional<VariantTag> begin_variant();
  void end_variant();

  // Only white space may follow the document ("trailing characters").
  void finish();

  // Failure at the last consumed byte, or at the next byte.
  void fail(std::string description);
  void fail_next(std::string description);
  // Failure raised by a record mapping rather than the text itself: it is positioned when the
  // enclosing array or object is closed (after its closing bracket when that follows).
  void fail_deferred(std::string description);

  // The description of the next value for an "invalid type" message; consumes scalars.
  std::optional<std::string> describe_next();

 private:
  struct Pos {
    std::size_t line, column;
  };
  [[nodiscard]] Pos position_of(std::size_t index) const;
  bool at_end() const { return pos_ >= text_.size(); }
  char peek_byte() const { return text_[pos_]; }
  void skip_ws();
  bool take_pending_colon();
  bool open_container(char bracket);
  void close_deferred(char closer);
  void pop_container();
  bool begin_container(Kind kind, std::string_view what);
  bool next_item(char closer);
  void end_container(char closer);
  void fail_at(std::size_t index, std::string description);
  void invalid_type(std::string_view what);
  bool expect_kind(Kind kind, std::string_view what);
  std::optional<bool> bool_token();
  bool ident(std::string_view rest);
  std::optional<std::string> string_token();
  struct Number {
    enum { unsigned_int, signed_int, floating } kind;
    std::uint64_t u;
    std::int64_t i;
    double f;
    bool integral = false;  // written without fraction or exponent ("-0")
  };
  std::optional<Number> number_token();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<bool> first_;  // per open container: no element or member read yet
  bool pending_colon_ = false;
  bool finite_f32_ = false;
  std::string_view field_;
  bool failed_ = false;
  bool deferred_ = false;
  std::string description_;
  std::size_t error_index_ = 0;
};

// A parsed value as the invalid-type and invalid-value messages describe it ("null",
// "integer `5`", "floating point `2.0`", "string \"x\"", "sequence", "map"), for readers that
// map trees with the same messages as the text reader.
[[nodiscard]] std::string describe(const nlohmann::json& value);

// The refusal of a number beyond the f32 range, shared by the readers that refuse one: "invalid
// value: {found}, expected {what} in field `{field}`" (without the field part when `field` is empty).
[[nodiscard]] std::string f32_overflow(std::string_view found, std::string_view what, std::string_view field);

// Presence rule of one record field.
enum class Need {
  required,        // object form: must be there ("missing field `x`"); array form: must be there
  optional,        // may be left off in both forms (it keeps its default or stays absent)
  array_required,  // may be left off an object, but an array must hold it (null stands for absent)
};

struct Field {
  std::string_view name;
  Need need;
  std::function<void(Reader&)> read;
};

// Reads a record written as an object (fields by name in any order, unknown names skipped, a name
// given twice fails) or as an array (fields by position in the listed order). `what` names it:
// "struct Shot" gives "invalid type: map, expected struct Shot" and "invalid length 2, expected
// struct Shot with 7 elements".
void read_record(Reader& r, std::string_view what, std::initializer_list<Field> fields);

void read_into(Reader& r, float& out);
void read_into(Reader& r, std::uint32_t& out);
void read_into(Reader& r, bool& out);
void read_into(Reader& r, std::string& out);
void read_into(Reader& r, nlohmann::json& out);
// A JSON object whose values are all strings; a repeated key keeps its last value.
void read_into(Reader& r, std::map<std::string, std::string>& out);

// Exactly N numbers: too few fail with "invalid length {n}, expected an array of length N", too
// many with "trailing characters".
template <std::size_t N>
void read_into(Reader& r, std::array<float, N>& out) {
  static const std::string what = "an array of length " + std::to_string(N);
  if (!r.begin_array(what)) return;
  for (std::size_t i = 0; i < N && r.ok(); ++i) {
    if (!r.next_element()) {
      if (r.ok()) r.fail_deferred("invalid length " + std::to_string(i) + ", expected " + what);
      break;
    }
    read_into(r, out[i]);
  }
  r.end_array();
}

template <typename T>
void read_into(Reader& r, std::vector<T>& out) {
  out.clear();
  if (!r.begin_array("a sequence")) return;
  while (r.next_element()) {
    T item{};
    read_into(r, item);
    if (!r.ok()) break;
    out.push_back(std::move(item));
  }
  r.end_array();
}

// null and absence both leave the value empty.
template <typename T>
void read_into(Reader& r, std::optional<T>& out) {
  if (r.take_null() || !r.ok()) {
    out.reset();
    return;
  }
  T value{};
  read_into(r, value);
  if (r.ok()) out = std::move(value);
}

// One field bound to its target; optional targets default to Need::optional, the rest to required.
template <typename T>
Field field(std::string_view name, T& target, Need need) {
  return Field{name, need, [&target](Reader& r) { read_into(r, target); }};
}
template <typename T>
Field field(std::string_view name, T& target) {
  return field(name, target, Need::required);
}
template <typename T>
Field field(std::string_view name, std::optional<T>& target) {
  return field(name, target, Need::optional);
}

// Reads a whole document as one value of T: the value, then only white space.
template <typename T>
[[nodiscard]] std::expected<T, std::string> parse(std::string_view text) {
  Reader r(text);
  T value{};
  read_into(r, value);
  if (r.ok()) r.finish();
  if (!r.ok()) return std::unexpected(r.error());
  return value;
}

}  // namespace util::json
