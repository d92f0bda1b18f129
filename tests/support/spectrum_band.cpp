/*
 * Scans the lower half of an RGBA image, counting strongly red and strongly cyan pixels and
 * summing their rows, then turns each sum into a mean row.
 */
#include "support/spectrum_band.hpp"

namespace testsupport {

SpectrumBand spectrum_band(const util::Image8& image) {
  SpectrumBand band;
  for (std::uint32_t y = image.height / 2; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::uint8_t* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
      const int r = p[0], g = p[1], b = p[2];
      if (r > 200 && g < 100 && b < 100) {
        ++band.red;
        band.red_row += y;
      } else if (g > 200 && b > 200 && r < 100) {
        ++band.cyan;
        band.cyan_row += y;
      }
    }
  }
  // Guarded so a colour with no pixels keeps mean row 0.
  if (band.red > 0) band.red_row /= band.red;
  if (band.cyan > 0) band.cyan_row /= band.cyan;
  return band;
}

}  // namespace testsupport
