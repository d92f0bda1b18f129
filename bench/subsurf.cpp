// Subsurf evaluation time: four Catmull-Clark levels over a Rock (seed 7, radius 1; 5,120
// triangles in, about two million out). Prints milliseconds per evaluation (best of 5) and
// output triangles per second.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ops/ops.hpp"

int main() {
  const ops::OpList list{ops::Subsurf{4, {ops::Rock{7, 1.0f, 0}}}};
  double best_ms = 1e30;
  std::size_t triangles = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto mesh = ops::eval(list);
    const auto stop = std::chrono::steady_clock::now();
    if (!mesh) {
      std::fprintf(stderr, "%s\n", mesh.error().c_str());
      return 1;
    }
    triangles = mesh->tris.size();
    best_ms = std::min(best_ms, std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::printf("subsurf scene=rock-7 levels=4 triangles_in=5120 triangles_out=%zu best_of_5_ms=%.1f triangles_per_s=%.0f\n",
              triangles, best_ms, triangles / (best_ms / 1000.0));
  return 0;
}
