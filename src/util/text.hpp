#pragma once
// Small text helpers shared by the readers.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace util {

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The text without leading and trailing white space.
[[nodiscard]] inline std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
[[nodiscard]] bool is_utf8(std::string_view s);

// The text with every ill-formed UTF-8 sequence replaced by one U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// The text made safe to show on a terminal, on one line: every character a terminal would act on
// rather than show is written as an escape. These are the C0 controls (below U+0020) and DEL
// ("\n", "\r", "\t", else "\u{1b}" as the JSON reader quotes strings), the C1 controls U+0080
// to U+009F ("\u{9b}", the 8-bit escape sequence start), and the bidirectional embeddings,
// overrides and isolates U+202A to U+202E and U+2066 to U+2069 ("\u{202e}"). A byte that is not
// part of a well-formed UTF-8 character (a stray 0x9b, an overlong form of a control) is written
// as "\x{9b}", so no decoder, strict or lax, can find a control in the result. Everything else,
// non-ASCII text included, stays as it is. Every line the program writes to the terminal passes
// through here (the log and the direct writers of util/term.hpp).
[[nodiscard]] std::string one_line(std::string_view s);

// Whether one_line escapes the character `cp`: C0, DEL, C1 and the bidirectional controls.
[[nodiscard]] bool is_terminal_control(std::uint32_t cp);

// The text with `with` in place of every character that could make a name read otherwise than
// it is stored: each one one_line escapes (is_terminal_control), the invisible direction marks
// U+061C, U+200E and U+200F, the line and paragraph separators U+2028 and U+2029, and each byte
// that is not part of a well-formed UTF-8 character; one `with` per character or stray byte.
// For names from documents that become file or folder names.
[[nodiscard]] std::string replace_controls(std::string_view s, char with);

// The UTF-8 character that starts at byte `i` of `s`: its length in bytes, with its code point in
// `cp`; 0 when the bytes there form no well-formed character.
[[nodiscard]] std::size_t char_at(std::string_view s, std::size_t i, std::uint32_t& cp);


// As one_line, for quoting input that may be huge: at most `max_chars` characters (an escape
// counts as its length), cut at a character boundary and ended with "…" when anything is left out.
[[nodiscard]] std::string one_line_cut(std::string_view s, std::size_t max_chars);

// For well-formed UTF-8: the text without leading and trailing Unicode white space (the ASCII
// blanks, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// The byte-order mark U+FEFF is not white space and stays.
[[nodiscard]] std::string_view trim_unicode(std::string_view s);

// For "did you mean" hints: the candidate closest to `word` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours, byte-wise), when that distance is at most 2
// and less than half the word's length; the first such candidate on a tie.
[[nodiscard]] std::optional<std::string_view> nearest(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace util
