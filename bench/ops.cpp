// Op-graph evaluation time of a lathe of about 200k triangles (a closed square profile turned
// 962 steps: 104 samples a ring, 208 triangles a step).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "ops/ops.hpp"

int main() {
  const ops::OpList list{ops::Revolve{{{1.0f, 0.0f, 0}, {2.0f, 0.0f, 1}, {2.0f, 1.0f, 2}, {1.0f, 1.0f, 3}}, 962, 1.0f}};
  double best_ms = 1e30;
  std::size_t triangles = 0;
  for (int run = 0; run < 10; ++run) {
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
  std::printf("ops_eval scene=revolve-square triangles=%zu best_of_10_ms=%.3f\n", triangles, best_ms);
  return 0;
}
