#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace util {
namespace {

std::uint8_t byte_at(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// Byte length of the white-space character that starts at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const std::size_t left = s.size() - i;
  const std::uint8_t b0 = byte_at(s, i);
  if (b0 < 0x80) return is_space(s[i]) ? 1 : 0;
  if (b0 == 0xc2 && left >= 2) return (byte_at(s, i + 1) == 0x85 || byte_at(s, i + 1) == 0xa0) ? 2 : 0;
  if (left < 3) return 0;
  const std::uint8_t b1 = byte_at(s, i + 1), b2 = byte_at(s, i + 2);
  if (b0 == 0xe1) return (b1 == 0x9a && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xe3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xe2 && b1 == 0x80) return ((b2 >= 0x80 && b2 <= 0x8a) || b2 == 0xa8 || b2 == 0xa9 || b2 == 0xaf) ? 3 : 0;
  if (b0 == 0xe2 && b1 == 0x81) return b2 == 0x9f ? 3 : 0;
  return 0;
}

// Start of the last character of `s` (which is well-formed UTF-8 and not empty).
std::size_t last_char_start(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (byte_at(s, i) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace

namespace {

// How many bytes at `i` form one well-formed UTF-8 character (no overlong forms, no surrogates,
// at most U+10FFFF); 0 when they form none. `prefix` gets the length of the longest start of a
// valid sequence there (at least 1), which lossy decoding replaces as one unit.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t* prefix = nullptr) {
  const std::size_t n = s.size();
  const std::uint8_t b0 = byte_at(s, i);
  if (prefix) *prefix = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) len = 2;
  else if (b0 == 0xe0) len = 3, lo = 0xa0;
  else if (b0 == 0xed) len = 3, hi = 0x9f;  // no surrogates
  else if (b0 >= 0xe1 && b0 <= 0xef) len = 3;
  else if (b0 == 0xf0) len = 4, lo = 0x90;
  else if (b0 == 0xf4) len = 4, hi = 0x8f;  // at most U+10FFFF
  else if (b0 >= 0xf1 && b0 <= 0xf3) len = 4;
  else return 0;
  std::size_t k = 1;
  for (; k < len && i + k < n; ++k) {
    const std::uint8_t b = byte_at(s, i + k);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xc0) != 0x80) break;
  }
  if (prefix) *prefix = k;
  return k == len ? len : 0;
}

}  // namespace

bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = sequence_at(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t prefix = 1;
    if (std::size_t len = sequence_at(s, i, &prefix)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD for the broken sequence
      i += prefix;
    }
  }
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = space_at(s, 0);
    if (len == 0) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    std::size_t start = last_char_start(s);
    if (space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

namespace {

// Optimal string alignment distance, stopping early once every entry of a row exceeds `limit`.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t n = a.size(), m = b.size();
  if ((n > m ? n - m : m - n) > limit) return limit + 1;
  std::vector<std::size_t> before(m + 1), prev(m + 1), cur(m + 1);
  for (std::size_t j = 0; j <= m; ++j) prev[j] = j;
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    std::size_t row_min = cur[0];
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) cur[j] = std::min(cur[j], before[j - 2] + 1);
      row_min = std::min(row_min, cur[j]);
    }
    if (row_min > limit) return limit + 1;
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[m];
}

}  // namespace

std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates) {
  const std::size_t limit = std::min<std::size_t>(2, (word.size() - (word.empty() ? 0 : 1)) / 2);
  std::optional<std::string_view> best;
  std::size_t best_distance = limit + 1;
  for (std::string_view c : candidates) {
    const std::size_t d = edit_distance(word, c, limit);
    if (d < best_distance) best = c, best_distance = d;
  }
  return best;
}

namespace {

// Appends "\u{1b}" for a character or "\x{ff}" for a byte (`tag` 'u' or 'x'), in lower-case hex
// without leading zeros.
void append_escape(std::string& out, char tag, std::uint32_t value) {
  static constexpr char hex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = hex[value & 15];
    value >>= 4;
  } while (value != 0);
  out += '\\';
  out += tag;
  out += '{';
  while (n > 0) out += digits[--n];
  out += '}';
}

// The code point of the well-formed sequence of `len` bytes at `i`.
std::uint32_t code_point(std::string_view s, std::size_t i, std::size_t len) {
  static constexpr std::uint8_t lead_mask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  std::uint32_t cp = byte_at(s, i) & lead_mask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte_at(s, i + k) & 0x3f);
  return cp;
}

// Whether one_line would change `s`; most text passes through unchanged after this one scan.
bool needs_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t b = byte_at(s, i);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    const std::size_t len = sequence_at(s, i);
    if (len == 0 || is_terminal_control(code_point(s, i, len))) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::size_t char_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const std::size_t len = sequence_at(s, i);
  if (len != 0) cp = code_point(s, i, len);
  return len;
}

bool is_terminal_control(std::uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string replace_controls(std::string_view s, char with) {
  const auto hidden = [](std::uint32_t cp) {
    return is_terminal_control(cp) || cp == 0x061c || cp == 0x200e || cp == 0x200f || cp == 0x2028 || cp == 0x2029;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = char_at(s, i, cp);
    if (len == 0 || hidden(cp)) out += with;
    else out.append(s.substr(i, len));
    i += std::max<std::size_t>(len, 1);
  }
  return out;
}

std::string one_line(std::string_view s) {
  if (!needs_escape(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    const std::uint8_t b = byte_at(s, i);
    const std::size_t len = sequence_at(s, i);
    if (len == 0) {
      append_escape(out, 'x', b);  // a byte of no character: never passed on raw
      ++i;
      continue;
    }
    const std::uint32_t cp = code_point(s, i, len);
    if (cp == '\n') out += "\\n";
    else if (cp == '\r') out += "\\r";
    else if (cp == '\t') out += "\\t";
    else if (is_terminal_control(cp)) append_escape(out, 'u', cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string one_line_cut(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = std::max<std::size_t>(sequence_at(s, i), 1);  // a stray byte counts as one
    const std::string piece = one_line(s.substr(i, len));
    const std::size_t width = piece.size() == len ? 1 : piece.size();  // an escape is as wide as its text
    if (chars + width > max_chars) return out + "…";
    out += piece;
    chars += width;
    i += len;
  }
  return out;
}

}  // namespace util
