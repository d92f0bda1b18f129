// Op-graph evaluation time of a lathe of about 200k triangles (a closed square profile turned
// 962 steps: 104 samples a ring, 208 triangles a step).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "timing.hpp"
#include "ops/ops.hpp"

int main() {
  const ops::OpList list{ops::Revolve{{{1.0f, 0.0f, 0}, {2.0f, 0.0f, 1}, {2.0f, 1.0f, 2}, {1.0f, 1.0f, 3}}, 962, 1.0f}};
  std::size_t triangles = 0;
  const double best_ms = bench::best_ms(10, [&] {
    auto mesh = ops::eval(list);
    if (!mesh) std::fprintf(stderr, "%s\n", mesh.error().c_str());
    else triangles = mesh->tris.size();
    return mesh.has_value();
  });
  if (best_ms < 0) return 1;
  std::printf("ops_eval scene=revolve-square triangles=%zu best_of_10_ms=%.3f\n", triangles, best_ms);
  return 0;
}
