#pragma once
// The built-in 5 x 7 bitmap font that moulded and printed lettering is drawn with (the tyre's
// sidewall, the carabiner's spine). It covers the codes '-' (45) to 'Y' (89): the letters A to Y,
// the digits, '-', '.', '/' and ':'. Every other character, the blank included, has no bitmap:
// it draws nothing but still takes its advance where text is laid out.
//
// Storage is seven tables of 45 bytes, one per bitmap row (row 0 the top), indexed by code − 45;
// in each byte bit 4 (value 16) is the leftmost column and bit 0 the rightmost.
#include <array>
#include <cstddef>
#include <cstdint>

namespace font5x7 {

inline constexpr int COLUMNS = 5;
inline constexpr int ROWS = 7;
inline constexpr char FIRST = '-';
inline constexpr char LAST = 'Y';
inline constexpr std::size_t GLYPHS = LAST - FIRST + 1;  // 45

using RowTable = std::array<std::uint8_t, GLYPHS>;

// The seven row tables, top row first.
[[nodiscard]] const std::array<RowTable, ROWS>& rows();

// Row `row` (0 top .. 6) of `c`'s bitmap as five bits, bit 4 leftmost; 0 for a character without
// a bitmap or a row outside 0..6.
[[nodiscard]] std::uint8_t row_bits(char c, int row);

// Whether the bitmap of `c` has a dot in `row` (0 top) and `column` (0 left .. 4).
[[nodiscard]] bool dot(char c, int row, int column);

}  // namespace font5x7
