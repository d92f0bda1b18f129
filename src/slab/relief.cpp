// The concrete relief the block's top is displaced by. No image is shipped: it is drawn once per
// process from the surface textures' tileable value noise, whose lattice periods all divide the
// image side, so the relief repeats without a seam.
#include "slab/slab.hpp"

#include <algorithm>
#include <cmath>

#include "surface_textures/surface_textures.hpp"
#include "util/parallel.hpp"

namespace slab {
namespace {

constexpr std::uint32_t SIDE = 1024;

float smooth01(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Octaves of tileable noise over the unit square, `cells` lattice cells across at the first
// octave (a power of two up to SIDE), normalised to [0, 1).
float field(float s, float t, std::uint32_t cells, int octaves, std::uint32_t seed) {
  float sum = 0.0f, norm = 0.0f, amp = 1.0f;
  for (int k = 0; k < octaves; ++k) {
    const auto c = static_cast<float>(cells);
    sum += amp * surface_textures::value_noise(s * c, t * c, cells, cells, seed + static_cast<std::uint32_t>(k) * 977U);
    norm += amp;
    amp *= 0.5f;
    cells *= 2;
  }
  return sum / norm;
}

// Height in [0, 1] at texel (x, y): a broad, gently rolling surface high in the range, with fine
// grain and scattered pits (air holes) well below it.
float height_at(std::uint32_t x, std::uint32_t y) {
  const float s = (static_cast<float>(x) + 0.5f) / static_cast<float>(SIDE);
  const float t = (static_cast<float>(y) + 0.5f) / static_cast<float>(SIDE);
  const float broad = field(s, t, 8, 4, 0x51AB0001U);
  const float grain = field(s, t, 256, 2, 0x51AB0002U);
  const float pits = field(s, t, 128, 2, 0x51AB0003U);
  float h = 0.85f + 0.15f * smooth01(0.25f, 0.75f, 0.8f * broad + 0.2f * grain);
  h -= 0.45f * smooth01(0.66f, 0.8f, pits);
  return std::clamp(h, 0.0f, 1.0f);
}

Relief make_relief() {
  Relief r{SIDE, SIDE, std::vector<std::uint8_t>(std::size_t{SIDE} * SIDE)};
  // Rows are independent, so the bytes equal a serial run whatever the thread count.
  util::parallel_for(SIDE, 0, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y)
      for (std::uint32_t x = 0; x < SIDE; ++x)
        r.bytes[y * SIDE + x] =
            static_cast<std::uint8_t>(std::lround(height_at(x, static_cast<std::uint32_t>(y)) * 255.0f));
  });
  return r;
}

// The fractional part in [0, 1]: the remainder by 1, plus 1 when negative.
float wrap01(float a) {
  const float f = std::fmod(a, 1.0f);
  return f < 0.0f ? f + 1.0f : f;
}

}  // namespace

const Relief& relief() {
  static const Relief image = make_relief();
  return image;
}

float sample_relief(const Relief& image, float u, float v) {
  const float r = wrap01(v) * static_cast<float>(image.height);
  const float c = wrap01(u) * static_cast<float>(image.width);
  const float fr = std::floor(r), fc = std::floor(c);
  const std::uint32_t row0 = util::trunc_sat_u32(fr) % image.height;
  const std::uint32_t col0 = util::trunc_sat_u32(fc) % image.width;
  const std::uint32_t row1 = row0 + 1 == image.height ? 0 : row0 + 1;
  const std::uint32_t col1 = col0 + 1 == image.width ? 0 : col0 + 1;
  const auto at = [&](std::uint32_t row, std::uint32_t col) {
    return static_cast<float>(image.bytes[std::size_t{row} * image.width + col]) / 255.0f;
  };
  const float wc = c - fc, wr = r - fr;
  const float top = at(row0, col0) + (at(row0, col1) - at(row0, col0)) * wc;
  const float bottom = at(row1, col0) + (at(row1, col1) - at(row1, col0)) * wc;
  return top + (bottom - top) * wr;
}

}  // namespace slab
