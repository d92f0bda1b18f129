// Scene-model speed: BVH build over a 1-million-triangle random soup, and the rough diamond at
// the default 6 subdivision steps. One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "gem/gem.hpp"
#include "logging/logging.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  logging::get("korvane::gem").set_level(spdlog::level::warn);

  constexpr std::uint32_t TRIS = 1'000'000;
  std::mt19937 gen(42);
  std::uniform_real_distribution<float> centre(-50.0f, 50.0f), jitter(-0.5f, 0.5f);
  std::vector<glm::vec3> verts;
  verts.reserve(3 * TRIS);
  std::vector<glm::uvec4> soup;
  soup.reserve(TRIS);
  for (std::uint32_t i = 0; i < TRIS; ++i) {
    const glm::vec3 c{centre(gen), centre(gen), centre(gen)};
    for (int k = 0; k < 3; ++k) verts.push_back(c + glm::vec3(jitter(gen), jitter(gen), jitter(gen)));
    soup.emplace_back(3 * i, 3 * i + 1, 3 * i + 2, 0);
  }
  double best = 1e9;
  std::size_t nodes = 0;
  for (int run = 0; run < 3; ++run) {
    std::vector<glm::uvec4> tris = soup;
    const auto t0 = Clock::now();
    nodes = gem::build_bvh(verts, tris).size();
    best = std::min(best, seconds_since(t0));
  }
  std::printf("bvh_build soup=random tris=%u nodes=%zu seconds=%.3f mtris_per_s=%.2f\n", TRIS, nodes, best,
              TRIS / best / 1e6);

  const gem::Params params;  // default stone: seed 7, subdiv 6
  best = 1e9;
  std::size_t verts_out = 0;
  for (int run = 0; run < 3; ++run) {
    const auto t0 = Clock::now();
    verts_out = gem::generate(params).verts.size();
    best = std::min(best, seconds_since(t0));
  }
  std::printf("gem_generate seed=%u subdiv=%u verts=%zu ms=%.1f\n", params.seed, params.subdiv, verts_out,
              best * 1e3);
  return 0;
}
