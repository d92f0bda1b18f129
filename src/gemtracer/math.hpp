#pragma once
// CPU twins of the gem shader's pinned maths (shaders/shared/gem_random.glsl and spectrum.glsl):
// the random generator, the per-sample seeding and the spectral weight of a wavelength. Same
// names, same operations, same results; the Sellmeier index twin is gem::ior.
#include <cstdint>

#include <glm/glm.hpp>

namespace gemtracer {

// One PCG-style hash step (u32 arithmetic with wrap-around).
[[nodiscard]] constexpr std::uint32_t pcg(std::uint32_t v) {
  const std::uint32_t state = v * 747796405u + 2891336453u;
  const std::uint32_t word = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
  return (word >> 22u) ^ word;
}

// The shader's `rand` over an explicit state: advances it, returns a float in [0, 1].
[[nodiscard]] float rand(std::uint32_t& rng_state);

// Seed of global sample number `sample_index` (frame_index + s) under `salt`.
[[nodiscard]] constexpr std::uint32_t sample_seed(std::uint32_t sample_index, std::uint32_t salt) {
  return (sample_index * 2654435761u) ^ salt;
}

// Starting generator state of pixel (x, y) for a sample seed.
[[nodiscard]] constexpr std::uint32_t pixel_state(std::uint32_t x, std::uint32_t y, std::uint32_t width,
                                                  std::uint32_t seed) {
  return pcg(x + y * width + seed * 9781u);
}

// CIE 1931 XYZ of one wavelength (nanometres), multi-lobe Gaussian fit.
[[nodiscard]] glm::vec3 wavelength_to_xyz(float lambda_nm);

// CIE XYZ to linear sRGB (D65).
[[nodiscard]] glm::vec3 xyz_to_srgb_linear(glm::vec3 xyz);

// max(xyz_to_srgb_linear(wavelength_to_xyz(λ)) × 3, 0): the tint of a path refracted into glass.
[[nodiscard]] glm::vec3 spectral_weight(float lambda_nm);

}  // namespace gemtracer
