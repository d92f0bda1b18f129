// The sidewall lettering, drawn in the 5 x 7 font on a coverage canvas four times the decal's
// size and resolved to the decal's alpha.
#include "tire/tire.hpp"

#include <algorithm>
#include <string_view>

#include "coverage/coverage.hpp"
#include "font5x7/font5x7.hpp"
#include "util/num.hpp"

namespace tire {
namespace {

constexpr std::uint32_t CANVAS_W = 8192;
constexpr std::uint32_t CANVAS_H = 1280;

// One line of lettering: centred on the text's vertical centre `cy` and the call's `cx`, with an
// advance of `e` of the canvas width per character and letters `h` of its height tall.
struct Line {
  std::string_view text;
  float cy, e, h;
};

constexpr Line LINES[] = {
    {"KORVANE", 0.72f, 0.044f, 0.34f},
    {"SPECTRAL ENGINE", 0.46f, 0.02f, 0.18f},
    {"KORVANE.DEV", 0.27f, 0.015f, 0.13f},
};

// A letter's bitmap row 0 lands on the largest canvas row of its cell: rows run outward from the
// band's inner edge, so the lettering reads upright from outside the tyre.
void draw_line(coverage::Canvas& canvas, const Line& line, float cx) {
  const float W = static_cast<float>(CANVAS_W), H = static_cast<float>(CANVAS_H);
  const float w = std::max(0.62f * line.e / 5.0f * W, 1.0f);
  const float r = std::max(line.h / 7.0f * H, 1.0f);
  const auto wi = util::trunc_sat_i32(w);
  const auto ri = util::trunc_sat_i32(r);
  const float x0 = cx - static_cast<float>(line.text.size()) * line.e * 0.5f;
  for (std::size_t k = 0; k < line.text.size(); ++k) {
    const char ch = line.text[k];
    const float cell = (static_cast<float>(k) * line.e + x0) * W;
    for (int i = 0; i < font5x7::ROWS; ++i) {
      const auto top = util::trunc_sat_i32((0.5f * line.h + line.cy) * H - static_cast<float>(i) * r);
      for (int j = 0; j < font5x7::COLUMNS; ++j) {
        if (!font5x7::dot(ch, i, j)) continue;
        const auto left = util::trunc_sat_i32(cell + static_cast<float>(j) * w);
        canvas.fill(left, std::int64_t{top} - ri + 1, std::int64_t{left} + wi, std::int64_t{top} + 1);
      }
    }
  }
}

}  // namespace

util::Image8 decal() {
  // The canvas lives only for this call; only the 2048 x 320 image is returned.
  coverage::Canvas canvas(CANVAS_W, CANVAS_H);
  for (float cx : {0.3f, 0.7f})
    for (const Line& line : LINES) draw_line(canvas, line, cx);
  return canvas.resolve({40, 38, 36});
}

}  // namespace tire
