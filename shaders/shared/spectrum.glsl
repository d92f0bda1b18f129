// Spectral colour of one wavelength and the Sellmeier index of a glass. The C++ twins live in
// src/gemtracer_math.hpp.

// Sellmeier with the wavelength in nanometres and C in square micrometres.
float sellmeier_ior(float lambda_nm, vec3 b, vec3 c) {
  float l = lambda_nm / 1000.0;
  float l2 = l * l;
  float n2 = 1.0 + b.x * l2 / (l2 - c.x) + b.y * l2 / (l2 - c.y) + b.z * l2 / (l2 - c.z);
  return sqrt(n2);
}

// One lobe of the piecewise-Gaussian fit of the CIE 1931 matching functions (Wyman, Sloan and
// Shirley, 2013).
float cie_lobe(float lambda_nm, float mu, float sigma_lo, float sigma_hi) {
  float t = (lambda_nm - mu) / (lambda_nm < mu ? sigma_lo : sigma_hi);
  return exp(-t * t / 2.0);
}

vec3 wavelength_to_xyz(float lambda_nm) {
  float x = 1.056 * cie_lobe(lambda_nm, 599.8, 37.9, 31.0) + 0.362 * cie_lobe(lambda_nm, 442.0, 16.0, 26.7) -
            0.065 * cie_lobe(lambda_nm, 501.1, 20.4, 26.2);
  float y = 0.821 * cie_lobe(lambda_nm, 568.8, 46.9, 40.5) + 0.286 * cie_lobe(lambda_nm, 530.9, 16.3, 31.1);
  float z = 1.217 * cie_lobe(lambda_nm, 437.0, 11.8, 36.0) + 0.681 * cie_lobe(lambda_nm, 459.0, 26.0, 13.8);
  return vec3(x, y, z);
}

// CIE XYZ to linear sRGB (D65).
vec3 xyz_to_srgb_linear(vec3 c) {
  return vec3(3.2406 * c.x - 1.5372 * c.y - 0.4986 * c.z,
              -0.9689 * c.x + 1.8758 * c.y + 0.0415 * c.z,
              0.0557 * c.x - 0.2040 * c.y + 1.0570 * c.z);
}

// The colour a path takes when it refracts into glass: one wavelength stands in for the whole
// band (hence the 3), negative lobes clipped.
vec3 spectral_weight(float lambda_nm) {
  return max(xyz_to_srgb_linear(wavelength_to_xyz(lambda_nm)) * 3.0, vec3(0.0));
}
