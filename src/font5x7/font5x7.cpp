/*
 * Serves the 5 x 7 glyph bitmaps from tables built at compile time. The glyphs are written one per
 * code, seven rows each, then turned into one table per row, so a row index followed by a code
 * offset finds one byte. row_bits checks the code and the row and returns that byte; dot also
 * checks the column and picks one bit from it. Input out of range on either path gives an empty
 * result, not an error, and at run time only the lookups remain.
 */
#include "font5x7/font5x7.hpp"

namespace font5x7 {
namespace {

using Glyph = std::array<std::uint8_t, ROWS>;

// One glyph per code from '-' to 'Y', written top row first so each reads as its picture; the
// row tables are this list turned on its side. Codes ';' to '@' stay blank.
constexpr std::array<Glyph, GLYPHS> GLYPH_LIST{{
    {0b00000, 0b00000, 0b00000, 0b11111, 0b00000, 0b00000, 0b00000},  // -
    {0b00000, 0b00000, 0b00000, 0b00000, 0b00000, 0b00110, 0b00110},  // .
    {0b00000, 0b00001, 0b00010, 0b00100, 0b01000, 0b10000, 0b00000},  // /
    {0b01110, 0b10011, 0b10101, 0b10101, 0b10101, 0b11001, 0b01110},  // 0
    {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // 1
    {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111},  // 2
    {0b11111, 0b00010, 0b00100, 0b00010, 0b00001, 0b10001, 0b01110},  // 3
    {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010},  // 4
    {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110},  // 5
    {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110},  // 6
    {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000},  // 7
    {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110},  // 8
    {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100},  // 9
    {0b00000, 0b01100, 0b01100, 0b00000, 0b01100, 0b01100, 0b00000},  // :
    {},                                                               // ;
    {},                                                               // <
    {},                                                               // =
    {},                                                               // >
    {},                                                               // ?
    {},                                                               // @
    {0b01110, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001},  // A
    {0b11110, 0b10001, 0b10001, 0b11110, 0b10001, 0b10001, 0b11110},  // B
    {0b01110, 0b10001, 0b10000, 0b10000, 0b10000, 0b10001, 0b01110},  // C
    {0b11100, 0b10010, 0b10001, 0b10001, 0b10001, 0b10010, 0b11100},  // D
    {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b11111},  // E
    {0b11111, 0b10000, 0b10000, 0b11110, 0b10000, 0b10000, 0b10000},  // F
    {0b01110, 0b10001, 0b10000, 0b10111, 0b10001, 0b10001, 0b01111},  // G
    {0b10001, 0b10001, 0b10001, 0b11111, 0b10001, 0b10001, 0b10001},  // H
    {0b01110, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // I
    {0b00111, 0b00010, 0b00010, 0b00010, 0b00010, 0b10010, 0b01100},  // J
    {0b10001, 0b10010, 0b10100, 0b11000, 0b10100, 0b10010, 0b10001},  // K
    {0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b10000, 0b11111},  // L
    {0b10001, 0b11011, 0b10101, 0b10101, 0b10001, 0b10001, 0b10001},  // M
    {0b10001, 0b10001, 0b11001, 0b10101, 0b10011, 0b10001, 0b10001},  // N
    {0b01110, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110},  // O
    {0b11110, 0b10001, 0b10001, 0b11110, 0b10000, 0b10000, 0b10000},  // P
    {0b01110, 0b10001, 0b10001, 0b10001, 0b10101, 0b10010, 0b01101},  // Q
    {0b11110, 0b10001, 0b10001, 0b11110, 0b10100, 0b10010, 0b10001},  // R
    {0b01111, 0b10000, 0b10000, 0b01110, 0b00001, 0b00001, 0b11110},  // S
    {0b11111, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100, 0b00100},  // T
    {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01110},  // U
    {0b10001, 0b10001, 0b10001, 0b10001, 0b10001, 0b01010, 0b00100},  // V
    {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b10101, 0b01010},  // W
    {0b10001, 0b10001, 0b01010, 0b00100, 0b01010, 0b10001, 0b10001},  // X
    {0b10001, 0b10001, 0b01010, 0b00100, 0b00100, 0b00100, 0b00100},  // Y
}};

// Runs at compile time. Blank glyphs are value-initialised to zero, so codes ';' to '@' give empty
// rows in every table, just as codes outside the range do.
constexpr std::array<RowTable, ROWS> transpose() {
  std::array<RowTable, ROWS> tables{};
  for (std::size_t g = 0; g < GLYPHS; ++g)
    for (int r = 0; r < ROWS; ++r) tables[r][g] = GLYPH_LIST[g][r];
  return tables;
}

// A constexpr namespace-scope constant, so rows() returns a reference that stays valid for the
// whole program and needs no start-up work.
constexpr std::array<RowTable, ROWS> ROW_TABLES = transpose();

// Pins three entries whose index is the code minus 45: 'A' (65) at index 20 in row 0, '-' at index
// 0 in row 3, '.' at index 1 in row 6. If the list is shifted or misordered, the build fails.
static_assert(ROW_TABLES[0]['A' - FIRST] == 0b01110 && ROW_TABLES[3]['-' - FIRST] == 0b11111 &&
              ROW_TABLES[6]['.' - FIRST] == 0b00110);

}  // namespace

const std::array<RowTable, ROWS>& rows() { return ROW_TABLES; }

std::uint8_t row_bits(char c, int row) {
  // Comparing as char also rejects codes above 127 when char is signed, since those are negative;
  // 'Z' (90) and lowercase letters lie above LAST and give 0.
  if (c < FIRST || c > LAST || row < 0 || row >= ROWS) return 0;
  return ROW_TABLES[static_cast<std::size_t>(row)][static_cast<std::size_t>(c - FIRST)];
}

bool dot(char c, int row, int column) {
  if (column < 0 || column >= COLUMNS) return false;
  // Column 0 reads bit 4: dot('-', 3, 0) shifts 0b11111 right by 4 and gives true, while dot('.',
  // 6, 4) reads bit 0 of 0b00110 and gives false.
  return (row_bits(c, row) >> (COLUMNS - 1 - column)) & 1u;
}

}  // namespace font5x7
