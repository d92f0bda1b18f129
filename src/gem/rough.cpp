// The rough-diamond generator.
#include "gem.hpp"
#include "util/check.hpp"

namespace gem {

GemRng::GemRng(std::uint32_t seed) : state(seed * 747796405u + 2891336453u) {}

std::uint32_t GemRng::next_u32() {
  state = state * 747796405u + 2891336453u;
  const std::uint32_t w = ((state >> ((state >> 28) + 4u)) ^ state) * 277803737u;
  return w ^ (w >> 22);
}

float GemRng::next_f32() { return static_cast<float>(next_u32()) * 2.3283064e-10f; }

float vnoise(glm::vec3, std::uint32_t) { KV_CHECK(false, "gem::vnoise: not built yet"); }
float fbm(glm::vec3, float, std::uint32_t) { KV_CHECK(false, "gem::fbm: not built yet"); }
GemMesh generate(const Params&) { KV_CHECK(false, "gem::generate: not built yet"); }

}  // namespace gem
