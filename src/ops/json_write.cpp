// The op-list writer: every op as {"Kind": {fields in declaration order}}, pretty-printed with a
// two-space indent, f32 in shortest round-trip form.
#include "ops/ops.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "ops/fields.hpp"
#include "util/json_text.hpp"

namespace ops {
namespace {

// Shortest decimal that reads back to the same f32. Plain notation when the first significant
// digit's decimal exponent is in [-6, 12] (integral values keep ".0"), else d.ddde±x.
// NaN and the infinities have no JSON form and are written as null.
void put_f32(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0.0f) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[48];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e±xx
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  const int exp = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int len = static_cast<int>(digits.size());
  if (exp >= -6 && exp <= 12) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (exp + 1 >= len) {
      out += digits;
      out.append(static_cast<std::size_t>(exp + 1 - len), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exp + 1));
    }
    return;
  }
  out += digits[0];
  if (len > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(std::abs(exp));
}

class Writer {
 public:
  std::string out;

  void value(float v) { put_f32(out, v); }
  void value(std::uint32_t v) { out += std::to_string(v); }
  void value(bool v) { out += v ? "true" : "false"; }
  void value(const std::string& v) { util::append_json_string(out, v); }

  template <typename T, std::size_t N>
  void value(const std::array<T, N>& items) {
    list(std::span<const T>(items));
  }
  template <typename T>
  void value(const std::vector<T>& items) {
    list(std::span<const T>(items));
  }

  void value(const ProfPt& p) { record(p); }

  template <typename T>
  void list(std::span<const T> items) {
    if (items.empty()) {
      out += "[]";
      return;
    }
    open('[');
    for (const T& item : items) {
      next();
      value(item);
    }
    close(']');
  }

  void value(const Op& op) {
    open('{');
    member(op.name());
    std::visit([&](const auto& kind) { record(kind); }, op.kind);
    close('}');
  }

 private:
  int depth_ = 0;
  bool first_ = true;

  void newline() {
    out += '\n';
    out.append(static_cast<std::size_t>(depth_) * 2, ' ');
  }
  // Starts the next element or member of the open container on its own line.
  void next() {
    if (!first_) out += ',';
    first_ = false;
    newline();
  }
  void open(char bracket) {
    out += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    newline();
    out += bracket;
    first_ = false;
  }
  void member(std::string_view name) {
    next();
    util::append_json_string(out, name);
    out += ": ";
  }

  template <typename R>
  void record(const R& r) {
    open('{');
    std::apply([&](const auto&... f) { ((member(f.name), value(*f.value)), ...); }, detail::fields_of(r));
    close('}');
  }
};

}  // namespace

std::string write_ops(std::span<const Op> ops) {
  Writer w;
  w.list(ops);
  return std::move(w.out);
}

std::string Op::serialize() const {
  Writer w;
  w.value(*this);
  return std::move(w.out);
}

}  // namespace ops
