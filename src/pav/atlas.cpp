// The card atlas: six app-notification faces drawn by code, one row per card.
#include <algorithm>
#include <cmath>

#include "pav/pav.hpp"

namespace pav {
namespace {

// Print alpha ceiling: the tracer's emission is colour × alpha × brightness, and brightness
// reaches 3.4, so full-alpha print would blow out.
constexpr float PRINT_ALPHA = 0.8f;

// Each card's own hue, card a to f.
constexpr std::array<glm::vec3, SLOTS> HUES{{
    {0.30f, 0.62f, 1.00f},
    {1.00f, 0.45f, 0.35f},
    {0.35f, 0.90f, 0.55f},
    {1.00f, 0.78f, 0.25f},
    {0.75f, 0.45f, 1.00f},
    {0.25f, 0.85f, 0.95f},
}};

// Coverage of a shape at signed distance `d` pixels (inside negative), over about one pixel.
float cover(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

// Signed distance to a horizontal bar with round ends from x0 to x1 centred on y.
float bar(glm::vec2 p, float x0, float x1, float y, float half_h) {
  const float x = std::clamp(p.x, x0 + half_h, x1 - half_h);
  return glm::length(p - glm::vec2(x, y)) - half_h;
}

struct Paint {
  glm::vec3 rgb{0.0f};
  float alpha = 0.0f;
  // Lays a shape of coverage `c` and opacity `a` over what is there.
  void over(glm::vec3 colour, float c, float a) {
    const float add = c * a;
    if (add <= 0.0f) return;
    const float total = add + alpha * (1.0f - add);
    rgb = (colour * add + rgb * alpha * (1.0f - add)) / total;
    alpha = total;
  }
};

Paint face_pixel(std::size_t card, glm::vec2 p) {
  const glm::vec3 hue = HUES[card];
  const glm::vec3 paper{0.93f, 0.95f, 0.98f};
  Paint out;
  // Icon disc near the left with a pale glyph ring inside.
  const float icon = glm::length(p - glm::vec2(170.0f, 210.0f));
  out.over(hue, cover(icon - 105.0f), PRINT_ALPHA);
  out.over(paper, cover(std::fabs(icon - 52.0f) - 12.0f), PRINT_ALPHA);
  // Title bar and two shorter text bars.
  out.over(paper, cover(bar(p, 330.0f, 900.0f - 40.0f * float(card), 140.0f, 26.0f)), PRINT_ALPHA);
  out.over(glm::mix(paper, hue, 0.35f), cover(bar(p, 330.0f, 1020.0f, 232.0f, 16.0f)), 0.6f);
  out.over(glm::mix(paper, hue, 0.35f), cover(bar(p, 330.0f, 760.0f + 30.0f * float(card), 292.0f, 16.0f)), 0.6f);
  // Small accent dot at the top right.
  out.over(hue, cover(glm::length(p - glm::vec2(1090.0f, 140.0f)) - 22.0f), PRINT_ALPHA);
  return out;
}

util::Image8 draw_atlas() {
  util::Image8 img;
  img.width = ATLAS_W;
  img.height = ATLAS_H;
  img.channels = 4;
  img.pixels.resize(std::size_t(ATLAS_W) * ATLAS_H * 4);
  for (std::uint32_t y = 0; y < ATLAS_H; ++y) {
    const std::size_t card = y / ATLAS_ROW_H;
    const float fy = float(y % ATLAS_ROW_H) + 0.5f;
    for (std::uint32_t x = 0; x < ATLAS_W; ++x) {
      const Paint px = face_pixel(card, {float(x) + 0.5f, fy});
      std::uint8_t* out = &img.pixels[(std::size_t(y) * ATLAS_W + x) * 4];
      for (int k = 0; k < 3; ++k) out[k] = std::uint8_t(std::lround(std::clamp(px.rgb[k], 0.0f, 1.0f) * 255.0f));
      out[3] = std::uint8_t(std::lround(std::clamp(px.alpha, 0.0f, PRINT_ALPHA) * 255.0f));
    }
  }
  return img;
}

}  // namespace

util::Image8 atlas() {
  static const util::Image8 drawn_once = draw_atlas();
  return drawn_once;
}

}  // namespace pav
