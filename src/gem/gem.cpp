/*
 * Holds the table of named glasses with lookup by exact name, the Sellmeier index evaluation, the
 * raw-word view of the geometry knobs and the petrol preset. All of these are stateless functions
 * over the plain records declared in the header.
 */
#include "gem/gem.hpp"

#include <bit>
#include <cmath>

namespace gem {

namespace {
const std::array<Glass, 5> GLASS_TABLE{GLASS_DIAMOND, GLASS_N_BK7, GLASS_N_SF11, GLASS_EMERALD, GLASS_STAGE};
}  // namespace

std::span<const Glass> glasses() { return GLASS_TABLE; }

std::optional<Glass> find_glass(std::string_view name) {
  for (const Glass& g : GLASS_TABLE) {
    if (g.name == name) return g;
  }
  return std::nullopt;
}

// Converts nanometres to micrometres because the Sellmeier c terms are in µm²; for example, 500 nm
// gives l = 0.5 and l² = 0.25.
float ior(const Glass& glass, float wavelength_nm) {
  const float l = wavelength_nm / 1000.0f;
  const float l2 = l * l;
  const float n2 = 1.0f + glass.b.x * l2 / (l2 - glass.c.x) + glass.b.y * l2 / (l2 - glass.c.y) +
                   glass.b.z * l2 / (l2 - glass.c.z);
  return std::sqrt(n2);
}

std::array<std::uint32_t, Params::WORDS> Params::words() const {
  return std::bit_cast<std::array<std::uint32_t, WORDS>>(*this);
}

GemScene GemScene::petrol() {
  GemScene s;
  s.camera.distance = 10.6f;
  // Focus moves with the camera distance, as the defaults pair 7.4 with 7.4.
  s.focus = 10.6f;
  s.params.striation = 0.28f;
  s.back_lo = {0.002f, 0.006f, 0.007f};
  s.back_hi = {0.011f, 0.032f, 0.036f};
  s.back_pow = 0.7f;
  s.grade_vignette = 0.26f;
  s.grade_grain = 1.0f;
  return s;
}

}  // namespace gem
