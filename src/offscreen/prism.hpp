#pragma once
// Headless stills of the prism harness: the caustic-only still (the photon map alone as an
// image), and the shared filmic finish of the prism, burst and cloud stills. Failures end the
// run (status 101).
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <glm/glm.hpp>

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

// Quarter-resolution bloom, in place on w × h × 3 HDR floats: the mean of max(channel − 1, 0) over
// each 4 × 4 block, a separable 31-tap Gaussian (σ 6 taps, edges clamped), added back bilinearly
// times `strength`. Nothing happens for a strength of 0 or less.
void add_bloom(std::span<float> hdr, std::uint32_t w, std::uint32_t h, float strength);

// The dark studio's colour grade: red × 0.98, blue × 1.025, then saturation 0.8 about Rec. 709 luma.
[[nodiscard]] glm::vec3 hero_grade(glm::vec3 c);
// The dark studio's contrast curve on a finished channel: lift the blacks by 0.012, then 70 %
// linear and 30 % smoothstep.
[[nodiscard]] float hero_contrast(float c);

// The spectral still's finish of an accumulation (w × h × 4: sums and count): exposure × 3, bloom
// when `bloom` > 0, the hero grade and contrast when `hero`, the filmic fit and gamma 1/2.2.
[[nodiscard]] util::Image8 finish_spectral(std::span<const float> accum, std::uint32_t w, std::uint32_t h, float bloom,
                                           bool hero);

// What a test may change of the spectral still.
struct SpectralOptions {
  // Photon batches of 1,000,000 before tracing; unset: 150 with the hero switch, 60 without.
  std::optional<std::uint32_t> photon_batches;
};

// The spectral still: the draft clamp, the device "headless-device", a photon caustic map
// (2048 × 1024 with the hero switch, else 512 × 512), then `spp` tracer renders (one sample each;
// progress every 64), readback, finish and write. The hero switch turns on the dark studio.
// A zero side stops with "invalid frame size {w}x{h}" before the device; a side over the device's
// limit once it is open.
void render_to_png(const harness::Scene& scene, const std::string& out_path, std::uint32_t spp, std::uint32_t w,
                   std::uint32_t h, bool hero, const SpectralOptions& options = {});

}  // namespace offscreen
