#pragma once
// Finding the prism harness's spectrum in a picture of the default view: the band falls on the
// screen in the lower half of the frame, saturated red at its top and saturated cyan further
// down. (The glass, in the upper half, speckles with single-wavelength samples of every hue.)
#include "util/png.hpp"

namespace testsupport {

struct SpectrumBand {
  int red = 0;   // pixels of each colour in the lower half
  int cyan = 0;
  double red_row = 0.0;  // their mean rows, top down
  double cyan_row = 0.0;

  // Both colours present, red above cyan.
  [[nodiscard]] bool seen() const { return red >= 2 && cyan >= 2 && red_row < cyan_row; }
};

[[nodiscard]] SpectrumBand spectrum_band(const util::Image8& image);

}  // namespace testsupport
