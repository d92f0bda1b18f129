// Carabiner mesh speed: `sweep::generate` for the studio seed, and the share of it the BVH build
// takes. Target: everything but the BVH build costs no more than the BVH build itself.
// One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "sweep/sweep.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  double best_total = 1e9, best_bvh = 1e9;
  std::size_t tris = 0;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    const gem::GemMesh mesh = sweep::generate(7);
    const auto t1 = Clock::now();
    best_total = std::min(best_total, ms(t0, t1));
    tris = mesh.tris.size();

    // The BVH build alone, over the same merged mesh.
    sweep::Mesh all;
    for (auto& part : sweep::detail::carabiner_parts(7)) all.merge(std::move(part.mesh));
    const auto t2 = Clock::now();
    const auto nodes = gem::build_bvh(all.positions, all.tris);
    best_bvh = std::min(best_bvh, ms(t2, Clock::now()));
    if (nodes.empty()) return 1;
  }
  std::printf("sweep_generate seed=7 tris=%zu ms=%.2f\n", tris, best_total);
  std::printf("sweep_generate_bvh ms=%.2f\n", best_bvh);
  std::printf("sweep_generate_rest ms=%.2f target_ms<=bvh\n", best_total - best_bvh);
  return 0;
}
