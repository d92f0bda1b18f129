/*
 * Keeps a canvas of one-byte cells that shapes mark by single cells or by clipped rectangles, then
 * resolves it to an RGBA8 image one 4 x 4 block at a time. resolve counts the set cells of each
 * block, 0 to 16. It looks the alpha up in a 17-entry table built from block_alpha on each call,
 * so every pixel gets the same colour and only its alpha varies.
 */
#include "coverage/coverage.hpp"

#include <algorithm>
#include <cmath>

#include "util/check.hpp"

namespace coverage {

Canvas::Canvas(std::uint32_t width, std::uint32_t height) : width_(width), height_(height) {
  // Sides that are not multiples of 4 are refused here, so resolve can always read four whole rows
  // and four whole cells per block.
  KV_CHECK(width % SUPERSAMPLE == 0 && height % SUPERSAMPLE == 0, "coverage canvas {}x{} is not made of 4x4 blocks",
           width, height);
  cells_.assign(std::size_t{width} * height, 0);
}

void Canvas::set(std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  cells_[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)] = 1;
}

void Canvas::fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min<std::int64_t>(x1, width_);
  y1 = std::min<std::int64_t>(y1, height_);
  // Bounds are half-open and clamped first; a rectangle wholly outside, or with x0 >= x1 or y0 >=
  // y1, sets nothing.
  if (x0 >= x1 || y0 >= y1) return;
  for (std::int64_t y = y0; y < y1; ++y) {
    auto row = cells_.begin() + static_cast<std::ptrdiff_t>(y * width_);
    std::fill(row + x0, row + x1, std::uint8_t{1});
  }
}

bool Canvas::covered(std::int64_t x, std::int64_t y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  return cells_[static_cast<std::size_t>(y) * width_ + static_cast<std::size_t>(x)] != 0;
}

std::uint8_t block_alpha(std::uint32_t cells_set) {
  // 255 · 0.0625 is exact in single precision and so is its product with a count up to 16; the
  // rounding of halves away from zero is std::round's.
  const float alpha = std::round(255.0f * 0.0625f * static_cast<float>(cells_set));
  // Worked: 8 cells give 127.5, which rounds to 128; 1 cell gives 15.9375, which rounds to 16; 16
  // cells give 255.
  return static_cast<std::uint8_t>(std::clamp(alpha, 0.0f, 255.0f));
}

util::Image8 Canvas::resolve(std::array<std::uint8_t, 3> rgb) const {
  util::Image8 image;
  image.width = width_ / SUPERSAMPLE;
  image.height = height_ / SUPERSAMPLE;
  image.channels = 4;
  image.pixels.resize(std::size_t{image.width} * image.height * 4);
  std::array<std::uint8_t, 17> alpha{};
  for (std::uint32_t n = 0; n <= 16; ++n) alpha[n] = block_alpha(n);
  // There is one running sum per output column, cleared for each block row and fed by its four
  // cell rows. Cells hold only 0 or 1, so a sum stays within 0..16 and indexes inside the 17 table
  // entries.
  std::vector<std::uint32_t> sums(image.width);
  for (std::uint32_t v = 0; v < image.height; ++v) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (std::uint32_t dy = 0; dy < SUPERSAMPLE; ++dy) {
      const std::uint8_t* row = cells_.data() + std::size_t{v * SUPERSAMPLE + dy} * width_;
      for (std::uint32_t u = 0; u < image.width; ++u)
        sums[u] += row[4 * u] + row[4 * u + 1] + row[4 * u + 2] + row[4 * u + 3];
    }
    std::uint8_t* out = image.pixels.data() + std::size_t{v} * image.width * 4;
    for (std::uint32_t u = 0; u < image.width; ++u) {
      out[4 * u] = rgb[0];
      out[4 * u + 1] = rgb[1];
      out[4 * u + 2] = rgb[2];
      out[4 * u + 3] = alpha[sums[u]];
    }
  }
  return image;
}

}  // namespace coverage
