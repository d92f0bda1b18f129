#pragma once
// Headless stills of the prism harness: the caustic-only still (the photon map alone as an
// image), and the shared filmic finish of the prism, burst and cloud stills. Failures end the
// run (status 101).
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "harness/harness.hpp"
#include "util/png.hpp"

namespace offscreen {

// The Narkowicz ACES filmic fit x(2.51x + 0.03) / (x(2.43x + 0.59) + 0.14), clamped to 0 … 1.
// Zero, negative and NaN inputs give 0 (the fit itself would turn −1 white).
[[nodiscard]] float aces_fit(float x);

// One finished channel as a byte: c^(1/2.2) × 255, truncated (c already in 0 … 1).
[[nodiscard]] std::uint8_t encode_gamma(float c);

// The caustic map (res_u = w, res_v = h, three energies a cell) as an RGB8 image: map row
// h − 1 − y becomes image row y (the map's v runs up), each channel aces_fit(4 × value / peak)
// with peak the largest value but at least 1e-6.
[[nodiscard]] util::Image8 caustic_image(std::span<const float> map, std::uint32_t w, std::uint32_t h);

// Splits `photons` into batches of at most 1,000,000: `dispatch(n)` for each, and
// `checkpoint(done)` whenever `done` reaches a multiple of 4,000,000 (the caustic still waits for
// the device and logs progress there).
void fire_photon_batches(std::uint64_t photons, const std::function<void(std::uint32_t)>& dispatch,
                         const std::function<void(std::uint64_t)>& checkpoint);

// The caustic still: a photon map of exactly w × h cells from `photons` photons of the scene's
// beam on the device "caustic-device", written as an image. Logs "  {done}/{count} photons",
// "caustic peak energy {:.1}" and "wrote {}". A zero side, or a map over the device's storage
// binding limit, stops with "invalid frame size {w}x{h}".
void render_caustic_png(const harness::Scene& scene, const std::string& out_path, std::uint64_t photons,
                        std::uint32_t w, std::uint32_t h);

}  // namespace offscreen
