// Tyre recipe speed: the default tyre mesh (tire::generate, 1200 x 1200 studio knobs) with the
// share of its BVH build, and auto-smooth of a flat fan of one million triangles around one hub
// vertex. Targets: generate minus its BVH no slower than the BVH build; the fan under 1 s.
// Best of three runs; one figure per line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "gem/gem.hpp"
#include "logging/logging.hpp"
#include "ops/ops.hpp"
#include "tire/tire.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  logging::get("korvane::tire").set_level(spdlog::level::warn);
  const gem::GemScene scene = tire::scene();

  double generate_ms = 1e9, bvh_ms = 1e9;
  std::size_t tris = 0;
  for (int run = 0; run < 3; ++run) {
    auto t0 = Clock::now();
    const gem::GemMesh mesh = tire::generate(scene);
    generate_ms = std::min(generate_ms, ms_since(t0));
    tris = mesh.tris.size();
    // The BVH alone, over the same positions and triangles.
    std::vector<glm::vec3> positions;
    for (const auto& v : mesh.verts) positions.emplace_back(v);
    std::vector<glm::uvec4> order = mesh.tris;
    t0 = Clock::now();
    (void)gem::build_bvh(positions, order);
    bvh_ms = std::min(bvh_ms, ms_since(t0));
  }
  std::printf("tire_generate tris=%zu ms=%.1f\n", tris, generate_ms);
  std::printf("tire_generate_bvh ms=%.1f\n", bvh_ms);
  std::printf("tire_generate_without_bvh ms=%.1f target_ms<=%.1f\n", generate_ms - bvh_ms, bvh_ms);

  constexpr std::uint32_t FAN = 1'000'000;
  std::vector<glm::vec3> fan{{0.0f, 0.0f, 0.0f}};
  std::vector<glm::uvec4> fan_tris;
  for (std::uint32_t k = 0; k < FAN; ++k) {
    const float a = 6.2831855f * static_cast<float>(k) / static_cast<float>(FAN);
    fan.emplace_back(std::cos(a), std::sin(a), 0.0f);
  }
  for (std::uint32_t k = 0; k < FAN; ++k) fan_tris.emplace_back(0, 1 + k, 1 + (k + 1) % FAN, 0);
  double fan_ms = 1e9;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    const auto smoothed = tire::auto_smooth(fan, fan_tris);
    fan_ms = std::min(fan_ms, ms_since(t0));
    if (!smoothed) {
      std::printf("auto_smooth_fan failed: %s\n", smoothed.error().c_str());
      return 1;
    }
  }
  std::printf("auto_smooth_fan tris=%u ms=%.1f target_ms<1000\n", FAN, fan_ms);
  return 0;
}
