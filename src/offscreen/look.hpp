#pragma once
// The look pipeline: turns a converged accumulation (RGB radiance sums and a sample count per
// pixel) into the graded 8-bit picture of a still, a reel frame or a viewport refresh. Every
// stage is a pure function of the accumulation, the size and the grade knobs, so equal inputs
// always give equal bytes, whatever the thread count.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gem/gem.hpp"
#include "util/png.hpp"

namespace offscreen {

// The knobs the pipeline acts on. A stage whose strength is 0, negative or not a number is
// skipped.
struct Look {
  float wb[3] = {1, 1, 1};  // white-balance multipliers, red, green, blue
  float saturation = 1;     // about Rec. 709 luma; 1 = unchanged, 0 = grey
  float exposure = 1;       // linear, after saturation
  float denoise = 0;        // edge-aware smoothing; larger = narrower range weight
  float bloom = 0;
  float glow = 0;
  float glare = 0;
  float ca = 0;             // chromatic-aberration shift in pixels at the corners
  float vignette = 0;
  float warm = 0;
  float black = 0;          // curve output that becomes black
  float grain = 0;          // amplitude in 8-bit steps
  float sharpen = 0;
  std::uint32_t seed = 0;   // grain pattern
};

// The scene's grade knobs, or the neutral clay look (exposure 1.6, everything else neutral,
// only the sharpening kept) when the scene asks for clay shading.
[[nodiscard]] Look look_of(const gem::GemScene& scene);

// The whole pipeline for an explicit look; see tonemap_gem.
[[nodiscard]] util::Image8 grade(std::span<const float> accum, std::uint32_t width, std::uint32_t height, const Look& look,
                             unsigned threads = 0);

// Grades `accum` into an sRGB picture with three channels (width x height x 4 floats, rows top-down, undivided sums then the count) with
// the knobs of `scene`. Threads: 0 uses every hardware thread; the bytes never depend on it.
// An accumulation shorter than width x height x 4 is refused with an error log and a black
// picture; it is never read past.
[[nodiscard]] util::Image8 tonemap_gem(std::span<const float> accum, std::uint32_t width, std::uint32_t height,
                                   const gem::GemScene& scene, unsigned threads = 0);

// Separable box blurs of a one-value-per-pixel image with clamp-to-edge sampling, computed with
// running sums so the cost per pixel does not depend on the radius. `box_blur` blurs
// horizontally then vertically, `hblur` horizontally only. `image` holds width x height values.
[[nodiscard]] std::vector<float> box_blur(std::span<const float> image, std::size_t width, std::size_t height,
                                          std::size_t radius, unsigned threads = 0);
[[nodiscard]] std::vector<float> hblur(std::span<const float> image, std::size_t width, std::size_t height,
                                       std::size_t radius, unsigned threads = 0);

}  // namespace offscreen
