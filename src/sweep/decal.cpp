// The spine print: a lettering line in the 5 x 7 font and a bird emblem, drawn on a coverage
// canvas four times the decal's size and resolved to the decal's alpha over white.
#include "sweep/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "coverage/coverage.hpp"
#include "font5x7/font5x7.hpp"

namespace sweep {
namespace {

constexpr std::uint32_t CANVAS_W = 2400;
constexpr std::uint32_t CANVAS_H = 336;
constexpr std::string_view BRAND = "KORVANE GEAR";

// Cells 100 x 140 canvas pixels with an advance of 120; each dot is a 20 x 20 block.
void lettering(coverage::Canvas& canvas) {
  for (std::size_t i = 0; i < BRAND.size(); ++i) {
    const std::int64_t cell = 600 + 120 * static_cast<std::int64_t>(i);
    for (int r = 0; r < font5x7::ROWS; ++r)
      for (int c = 0; c < font5x7::COLUMNS; ++c) {
        if (!font5x7::dot(BRAND[i], r, c)) continue;
        const std::int64_t x = cell + 20 * c, y = 98 + 20 * r;
        canvas.fill(x, y, x + 20, y + 20);
      }
  }
}

// A body ellipse, a round head and a tail wedge opening to the right.
void emblem(coverage::Canvas& canvas) {
  for (std::uint32_t y = 0; y < CANVAS_H; ++y)
    for (std::uint32_t x = 0; x < 440; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float bx = fx - 240.0f, by = fy - 168.0f;
      const float hx = fx - 320.0f, hy = fy - 136.0f;
      const bool body = bx * bx / 10816.0f + by * by / 3600.0f < 1.0f;
      const bool head = hx * hx + hy * hy < 1600.0f;
      const bool tail = x < 184 && std::abs(by) < 0.7f * std::max(fx - 120.0f, 0.0f);
      if (body || head || tail) canvas.set(x, y);
    }
}

}  // namespace

util::Image8 decal() {
  coverage::Canvas canvas(CANVAS_W, CANVAS_H);
  lettering(canvas);
  emblem(canvas);
  return canvas.resolve({255, 255, 255});
}

}  // namespace sweep
