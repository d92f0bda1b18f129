/*
 * Burns a status band into an 8-bit RGB image held as rows of 3-byte pixels, top row first.
 * `stamp` darkens the bottom band and calls `text` for each piece of the two lines. `text` decodes
 * its string as UTF-8, looks each code point up in a 5x7 glyph table built at compile time, and
 * paints every lit cell as a scale x scale block clipped to the image. No state is kept between
 * calls.
 */
#include "viewer_hud/viewer_hud.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

namespace viewer_hud {
namespace {

using Shape = std::array<std::string_view, 7>;

// Returned for every code point without a glyph, so an unknown character still takes one cell of
// advance.
constexpr Shape blank = {".....", ".....", ".....", ".....", ".....", ".....", "....."};

struct Glyph {
  char c;
  Shape rows;
};

// Rows top first, leftmost cell first; '#' is lit.
constexpr Glyph glyphs[] = {
    {'%', {"##..#", "##.#.", "..#..", ".#...", "#..##", ".#.##", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "..##.", ".#...", "#....", "#####"}},
    {'3', {"####.", "....#", "....#", ".###.", "....#", "....#", "####."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {".###.", "#....", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "....#", ".###."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {'>', {"#....", "##...", "###..", "####.", "###..", "##...", "#...."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "####.", "#...#", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "####.", "#....", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "####.", "#....", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".###."}},
    {'H', {"#...#", "#...#", "#####", "#...#", "#...#", "#...#", "#...#"}},
    {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
    {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
    {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
    {'M', {"#...#", "##.##", "#.#.#", "#...#", "#...#", "#...#", "#...#"}},
    {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
    {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
    {'R', {"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}},
    {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
    {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
    {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
    {'V', {"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'W', {"#...#", "#...#", "#...#", "#...#", "#.#.#", "##.##", "#...#"}},
    {'Y', {"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}},
    {'|', {"##.##", "##.##", "##.##", "##.##", "##.##", "##.##", "##.##"}},
};

// The 88 codes from '%' (37) to '|' (124); codes without a glyph are blank.
constexpr char32_t first_code = 37;
// The table covers codes 37 through 124, so a character's index is its code minus 37; '|' at 124
// lands on index 87, the last.
constexpr std::size_t table_size = 88;

// Every entry starts at `blank` and then each listed glyph's slot is pointed at its rows, so
// characters missing from `glyphs` stay blank.
constexpr std::array<const Shape*, table_size> make_table() {
  std::array<const Shape*, table_size> table{};
  for (auto& entry : table) entry = &blank;
  for (const auto& g : glyphs) table[std::size_t(g.c) - first_code] = &g.rows;
  return table;
}
constexpr auto table = make_table();

// Folds a-z onto A-Z before the range check, so 'e' draws as 'E'. Code points below 37 or above
// 124, including U+FFFD from bad UTF-8, give the blank shape.
const Shape& shape_of(char32_t c) {
  if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
  if (c < first_code || c >= first_code + table_size) return blank;
  return *table[c - first_code];
}

// The next code point of `s` at `i`; an invalid sequence gives one replacement per byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  // The lead byte fixes the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four. A stray continuation byte or any other lead gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // An unknown lead, or a sequence cut off by the end of the string, consumes only the lead byte,
  // so the bytes after it are decoded afresh.
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // Keeps the lead's payload bits, then shifts in six bits per continuation byte: C3 A9 gives
  // 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    // A byte that is not 10xxxxxx ends the sequence early; again only the lead byte is consumed.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += n;
  return c;
}

// round(v) with halves away from zero, as a whole number: NaN 0, beyond the i32 range saturated.
int round_to_int(float v) {
  if (std::isnan(v)) return 0;
  float r = std::round(v);
  // 2147483648 is 2^31 and exactly representable as a float. The checks run on the rounded value
  // before the int conversion, which would be undefined outside the int range.
  if (r >= 2147483648.0f) return std::numeric_limits<int>::max();
  if (r < -2147483648.0f) return std::numeric_limits<int>::min();
  return int(r);
}

}  // namespace

int text(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int x, int y, std::string_view s,
         int scale, Rgb colour) {
  int pen = x;
  // Each pixel is tested against the image size and then the buffer length, so pen positions off
  // the image, negative ones included, draw nothing rather than wrapping. The 64-bit arithmetic
  // keeps pen + col x scale from overflowing int.
  auto put = [&](std::int64_t px, std::int64_t py) {
    if (px < 0 || py < 0 || px >= std::int64_t(width) || py >= std::int64_t(height)) return;
    std::size_t at = (std::size_t(py) * width + std::size_t(px)) * 3;
    if (at + 3 > pixels.size()) return;
    pixels[at] = colour[0];
    pixels[at + 1] = colour[1];
    pixels[at + 2] = colour[2];
  };
  // `i` is advanced by the decoder, not by the loop.
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    if (c == U' ') {
      pen += 4 * scale;
      continue;
    }
    const Shape& shape = shape_of(c);
    for (int r = 0; r < 7; ++r)
      for (int col = 0; col < 5; ++col) {
        if (shape[r][col] != '#') continue;
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx)
            put(std::int64_t(pen) + col * scale + dx, std::int64_t(y) + r * scale + dy);
      }
    // Glyphs are five cells wide, so a 6 x scale advance leaves one blank column. At scale 2, "AB"
    // drawn from x = 8 fills columns 8-17 and 20-29 and returns 32.
    pen += 6 * scale;
  }
  return pen;
}

void stamp(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, bool playing, bool clay, float t) {
  // The band holds two lines of seven-row glyphs plus margins: 16 x scale + 10 gives 26 rows at
  // scale 1 and 42 at scale 2.
  const int scale = width < 700 ? 1 : 2;
  const std::uint32_t band = 16 * scale + 10;
  // An image shorter than the band is darkened whole, from row 0.
  const std::uint32_t top = height > band ? height - band : 0;
  if (width > 0) {
    // Darkening runs from the band's first byte to the image's end, cut at the buffer's length.
    // Each byte becomes round(v x 0.55), so 255 becomes 140.
    std::size_t from = std::size_t(top) * width * 3;
    std::size_t to = std::min(pixels.size(), std::size_t(height) * width * 3);
    for (std::size_t i = from; i < to; ++i)
      pixels[i] = std::uint8_t(std::min(255.0f, std::round(float(pixels[i]) * 0.55f)));
  }
  const int x = 8 * scale;
  const int line1 = int(top) + 4;
  // The second line starts 8 x scale rows below the first, leaving one scaled row under the first
  // line's seven-row glyphs.
  const int line2 = int(top) + 8 * scale + 4;
  constexpr Rgb bright{235, 233, 227};
  constexpr Rgb dim{150, 165, 170};
  if (playing) {
    // The marker's returned pen places the words 3 x scale past it. A t of 0.126 shows as 13%, and
    // a NaN t as 0%.
    int pen = text(pixels, width, height, x, line1, ">", scale, {205, 240, 250});
    text(pixels, width, height, pen + 3 * scale, line1, fmt::format("PLAYING {}%", round_to_int(t * 100.0f)), scale,
         bright);
  } else {
    int pen = text(pixels, width, height, x, line1, "|", scale, dim);
    text(pixels, width, height, pen + 3 * scale, line1, "PAUSED", scale, bright);
  }
  text(pixels, width, height, x, line2,
       clay ? "SPACE=PLAY  R=RESET  C=CLAY.ON  P=SNAP" : "SPACE=PLAY  R=RESET  C=CLAY  P=SNAP", scale, dim);
}

}  // namespace viewer_hud
