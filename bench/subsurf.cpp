// Subsurf evaluation time: four Catmull-Clark levels over a Rock (seed 7, radius 1; 5,120
// triangles in, about two million out). Prints milliseconds per evaluation (best of 5) and
// output triangles per second.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "timing.hpp"
#include "ops/ops.hpp"

int main() {
  const ops::OpList list{ops::Subsurf{4, {ops::Rock{7, 1.0f, 0}}}};
  std::size_t triangles = 0;
  const double best_ms = bench::best_ms(5, [&] {
    auto mesh = ops::eval(list);
    if (!mesh) std::fprintf(stderr, "%s\n", mesh.error().c_str());
    else triangles = mesh->tris.size();
    return mesh.has_value();
  });
  if (best_ms < 0) return 1;
  std::printf("subsurf scene=rock-7 levels=4 triangles_in=5120 triangles_out=%zu best_of_5_ms=%.1f triangles_per_s=%.0f\n",
              triangles, best_ms, triangles / (best_ms / 1000.0));
  return 0;
}
