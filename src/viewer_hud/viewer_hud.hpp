#pragma once
// The viewport's status band, burnt into the graded 8-bit RGB picture (rows top-down, 3 bytes a
// pixel) so that a snapshot shows exactly what the window shows: the bottom rows darkened, the
// play state and loop position on one line and the key hints on the next, in a built-in 5x7
// bitmap font. No GPU involved.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace viewer_hud {

using Rgb = std::array<std::uint8_t, 3>;

// Draws `text` with its top-left corner at (x, y), at scale 1 (one pixel a cell) or 2 (2 x 2), and
// returns the pen position after it. Letters a-z draw as capitals; characters the font lacks leave
// a blank cell; a space advances 4 x scale, any other character 6 x scale. Clipped pixel by pixel
// at the image edges. Invalid UTF-8 draws one blank cell per bad byte.
int text(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, int x, int y, std::string_view text,
         int scale, Rgb colour);

// Darkens the bottom band (26 rows below 700 pixels of width, 42 from 700 on) and draws the play
// state ("> PLAYING 13%" or "| PAUSED") and the key hints into it.
void stamp(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, bool playing, bool clay, float t);

}  // namespace viewer_hud
