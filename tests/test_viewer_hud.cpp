// The status band: glyph shapes, text layout and clipping, the band's size and darkening, and the
// play line's rounding.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "viewer_hud/viewer_hud.hpp"

namespace {

struct Canvas {
  std::uint32_t w, h;
  std::vector<std::uint8_t> px;
  Canvas(std::uint32_t w_, std::uint32_t h_, std::uint8_t fill = 0) : w(w_), h(h_), px(std::size_t(w_) * h_ * 3, fill) {}
  bool lit(std::uint32_t x, std::uint32_t y) const { return px[(std::size_t(y) * w + x) * 3] == 255; }
  // The canvas as rows of '#' (white) and '.' (anything else).
  std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (std::uint32_t y = 0; y < h; ++y) {
      std::string row;
      for (std::uint32_t x = 0; x < w; ++x) row += lit(x, y) ? '#' : '.';
      out.push_back(row);
    }
    return out;
  }
};

constexpr viewer_hud::Rgb white{255, 255, 255};

TEST(HudText, GlyphsAreDrawnRowByRowAndLettersFoldToCapitals) {
  Canvas a(12, 7);
  EXPECT_EQ(viewer_hud::text(a.px, a.w, a.h, 0, 0, "a>", 1, white), 12);
  EXPECT_EQ(a.rows(), (std::vector<std::string>{".###..#.....", "#...#.##....", "#...#.###...", "#####.####..",
                                                 "#...#.###...", "#...#.##....", "#...#.#....."}));
  Canvas upper(12, 7);
  viewer_hud::text(upper.px, upper.w, upper.h, 0, 0, "A>", 1, white);
  EXPECT_EQ(upper.px, a.px);
}

TEST(HudText, AdvancesAndBlankCells) {
  struct Case {
    std::string text;
    int scale;
    int pen;
  };
  // Unsupported characters leave a blank cell of full width; a space only 4 cells.
  const Case cases[] = {{"", 1, 3},     {" ", 1, 7},     {" ", 2, 11},   {"J", 1, 9},  {"Q!-Z", 1, 27},
                        {"X", 2, 15},   {"\u00E9", 1, 9}, {"\xff", 1, 9}, {"AB", 2, 27}, {"%.|", 1, 21}};
  for (const auto& c : cases) {
    Canvas canvas(40, 20);
    EXPECT_EQ(viewer_hud::text(canvas.px, canvas.w, canvas.h, 3, 0, c.text, c.scale, white), c.pen) << c.text;
    if (c.text == "J" || c.text == "Q!-Z" || c.text == "X" || c.text == "\u00E9" || c.text == "\xff" || c.text == " ") {
      EXPECT_EQ(canvas.px, Canvas(40, 20).px) << c.text << " drew something";
    }
  }
}

TEST(HudText, ClipsAtEveryEdgeAndKeepsThePen) {
  Canvas c(4, 4);
  EXPECT_EQ(viewer_hud::text(c.px, c.w, c.h, -3, -2, "H", 1, white), 3);
  // "H" rows 2..5 (of "#...#", "#...#", "#####", "#...#"...) shifted left by 3, up by 2.
  EXPECT_EQ(c.rows(), (std::vector<std::string>{"##..", ".#..", ".#..", ".#.."}));
  Canvas far(4, 4);
  viewer_hud::text(far.px, far.w, far.h, 100, 100, "H", 2, white);
  EXPECT_EQ(far.px, Canvas(4, 4).px);
}

TEST(HudStamp, BandSizeFollowsTheWidth) {
  for (auto [width, band] : {std::pair{699u, 26u}, {700u, 42u}}) {
    Canvas c(width, 100, 200);
    viewer_hud::stamp(c.px, c.w, c.h, false, false, 0.0f);
    // Above the band untouched; the band's background darkened to round(200 * 0.55) = 110.
    EXPECT_EQ(c.px[(std::size_t(99 - band) * width + width - 1) * 3], 200) << width;
    EXPECT_EQ(c.px[(std::size_t(100 - band) * width + width - 1) * 3], 110) << width;
  }
}

TEST(HudStamp, DarkensByFiftyFivePercentRoundingAway) {
  for (auto [in, out] : {std::pair{255, 140}, {1, 1}, {0, 0}, {100, 55}}) {
    Canvas c(50, 10, std::uint8_t(in));  // lower than the band: darkened from the top row
    viewer_hud::stamp(c.px, c.w, c.h, true, true, 0.5f);
    EXPECT_EQ(c.px[(9 * 50 + 49) * 3], out) << in;
    EXPECT_EQ(c.px[49 * 3], out) << in;
  }
}

TEST(HudStamp, PlayLineRoundsHalvesAwayAndClayChangesTheHints) {
  auto stamped = [](bool playing, bool clay, float t) {
    Canvas c(400, 60);
    viewer_hud::stamp(c.px, c.w, c.h, playing, clay, t);
    return c.px;
  };
  EXPECT_EQ(stamped(true, false, 0.125f), stamped(true, false, 0.13f));   // 12.5 -> 13
  EXPECT_NE(stamped(true, false, 0.125f), stamped(true, false, 0.1249f));  // 12
  EXPECT_EQ(stamped(true, false, std::nanf("")), stamped(true, false, 0.0f));
  EXPECT_NE(stamped(true, false, 0.5f), stamped(false, false, 0.5f));
  EXPECT_EQ(stamped(false, false, 0.1f), stamped(false, false, 0.9f));  // paused shows no position
  EXPECT_NE(stamped(false, true, 0.0f), stamped(false, false, 0.0f));
  // Huge t saturates instead of overflowing.
  EXPECT_EQ(stamped(true, false, 1e30f), stamped(true, false, 1e20f));
}

}  // namespace
