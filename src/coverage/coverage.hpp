#pragma once
// Coverage drawing for decals: shapes are set on a canvas of on/off cells at four times the
// image's size in each direction, then each 4 x 4 block resolves to one RGBA8 pixel whose alpha
// is the block's coverage (255 · 0.0625 · cells set, nearest integer with halves away from zero)
// over one fixed colour. A cell holds one byte: the same image as a canvas of floats in a
// quarter of the memory (the tyre's 8192 x 1280 canvas takes 10 MiB instead of 40).
#include <array>
#include <cstdint>
#include <vector>

#include "util/png.hpp"

namespace coverage {

// Cells per image pixel along each axis.
inline constexpr std::uint32_t SUPERSAMPLE = 4;

// The canvas. Its sides are multiples of SUPERSAMPLE; row y grows like image rows (top first).
// Drawing outside the canvas is clipped silently.
class Canvas {
 public:
  Canvas(std::uint32_t width, std::uint32_t height);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

  // Sets one cell; a cell outside the canvas is skipped.
  void set(std::int64_t x, std::int64_t y);
  // Sets every cell with x0 <= x < x1 and y0 <= y < y1 that lies inside the canvas.
  void fill(std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1);
  [[nodiscard]] bool covered(std::int64_t x, std::int64_t y) const;

  // The image of width / 4 by height / 4 pixels, RGBA8, every pixel's colour `rgb`, alpha the
  // coverage of its 4 x 4 block.
  [[nodiscard]] util::Image8 resolve(std::array<std::uint8_t, 3> rgb) const;

 private:
  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> cells_;  // 0 or 1, row-major
};

// Alpha of a block with `cells_set` of its 16 cells set (0..16; more clamp to 255).
[[nodiscard]] std::uint8_t block_alpha(std::uint32_t cells_set);

}  // namespace coverage
