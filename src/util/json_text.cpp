/*
 * Writes arbitrary bytes as quoted JSON strings and makes dumped JSON text safe to print.
 * append_json_string repairs ill-formed UTF-8 first, then escapes byte by byte, and json_string
 * wraps it in a new string. json_for_terminal walks the text by character and escapes terminal
 * controls from U+0020 up.
 */
#include "util/json_text.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace util {

void append_json_string(std::string& out, std::string_view s) {
  std::string clean;
  if (!is_utf8(s)) {
    // The repaired copy lives in `clean` until return, so `s` may view it for the loop.
    clean = utf8_lossy(s);
    s = clean;
  }
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  out += '"';
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

std::string json_for_terminal(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = char_at(json, i, cp);
    // A length of 0 means no character starts at `i`, so exactly one byte is replaced and stepped
    // over.
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD: a byte of no character is never passed on
      ++i;
      continue;
    }
    // Below U+0020 a dump holds only its own line ends and indents; they stay.
    if (cp >= 0x20 && is_terminal_control(cp)) out += fmt::format("\\u{:04x}", cp);
    else out.append(json.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace util
