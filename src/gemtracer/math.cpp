/*
 * Computes the random step and the colour of one wavelength. A wavelength goes through sums of
 * asymmetric Gaussian lobes to CIE XYZ, then through a fixed matrix to linear sRGB, and
 * spectral_weight scales that by 3 and clamps negatives.
 */
#include "gemtracer/math.hpp"

#include <cmath>

namespace gemtracer {

float rand(std::uint32_t& rng_state) {
  rng_state = pcg(rng_state);
  // The float conversion keeps 24 bits, so a state within about 128 of 2^32 rounds up and returns
  // exactly 1.0; the range is closed.
  return static_cast<float>(rng_state) * (1.0f / 4294967296.0f);
}

namespace {

float cie_lobe(float lambda_nm, float mu, float sigma_lo, float sigma_hi) {
  // Below the peak the lobe uses sigma_lo, above it sigma_hi; at lambda == mu, t is 0 and the lobe
  // is 1.
  const float t = (lambda_nm - mu) / (lambda_nm < mu ? sigma_lo : sigma_hi);
  return std::exp(-t * t / 2.0f);
}

}  // namespace

glm::vec3 wavelength_to_xyz(float lambda_nm) {
  const float x = 1.056f * cie_lobe(lambda_nm, 599.8f, 37.9f, 31.0f) +
                  0.362f * cie_lobe(lambda_nm, 442.0f, 16.0f, 26.7f) -
                  0.065f * cie_lobe(lambda_nm, 501.1f, 20.4f, 26.2f);
  const float y = 0.821f * cie_lobe(lambda_nm, 568.8f, 46.9f, 40.5f) +
                  0.286f * cie_lobe(lambda_nm, 530.9f, 16.3f, 31.1f);
  const float z = 1.217f * cie_lobe(lambda_nm, 437.0f, 11.8f, 36.0f) +
                  0.681f * cie_lobe(lambda_nm, 459.0f, 26.0f, 13.8f);
  return {x, y, z};
}

glm::vec3 xyz_to_srgb_linear(glm::vec3 c) {
  return {3.2406f * c.x - 1.5372f * c.y - 0.4986f * c.z, -0.9689f * c.x + 1.8758f * c.y + 0.0415f * c.z,
          0.0557f * c.x - 0.2040f * c.y + 1.0570f * c.z};
}

glm::vec3 spectral_weight(float lambda_nm) {
  return glm::max(xyz_to_srgb_linear(wavelength_to_xyz(lambda_nm)) * 3.0f, glm::vec3(0.0f));
}

}  // namespace gemtracer
