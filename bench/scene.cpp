// Scene-model speed: BVH build over a 1-million-triangle random soup, and the rough diamond at
// the default 6 subdivision steps. Each figure is the median of 5 runs, printed with the thread
// count and the figure measured before the parallel builder (1.52 M triangles/s, idle, 8 threads).
// One figure per line.
#include <cstdio>
#include <random>
#include <vector>

#include "gem/gem.hpp"
#include "logging/logging.hpp"
#include "timing.hpp"
#include "util/parallel.hpp"

int main() {
  logging::get("korvane::gem").set_level(spdlog::level::warn);
  const unsigned threads = util::default_thread_count();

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
  std::size_t nodes = 0;
  std::vector<glm::uvec4> tris;
  const double ms = bench::median_ms(5, [&] {
    tris = soup;  // the copy is part of each run, as small as the build's own reorder
    nodes = gem::build_bvh(verts, tris).size();
  });
  std::printf("bvh_build soup=random tris=%u threads=%u nodes=%zu seconds=%.3f mtris_per_s=%.2f before=1.52 goal=10\n",
              TRIS, threads, nodes, ms / 1e3, TRIS / ms / 1e3);

  const gem::Params params;  // default stone: seed 7, subdiv 6
  std::size_t verts_out = 0;
  const double stone_ms = bench::median_ms(5, [&] { verts_out = gem::generate(params).verts.size(); });
  std::printf("gem_generate seed=%u subdiv=%u threads=%u verts=%zu ms=%.1f\n", params.seed, params.subdiv, threads,
              verts_out, stone_ms);
  return 0;
}
