// App-card recipe speed: the conveyor mesh (with its BVH) and the studio with its card quads at
// t = 0.15; the viewport rebuilds the mesh on every playing frame. One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "timing.hpp"
#include "pav/pav.hpp"

int main() {
  std::size_t tris = 0;
  const double mesh_ms = bench::best_ms(50, [&] { tris = pav::mesh(0.15f).tris.size(); });
  std::printf("pav_mesh t=0.15 tris=%zu ms=%.3f target_ms=5\n", tris, mesh_ms);
  float w = 0.0f;
  const double scene_ms = bench::best_ms(50, [&] { w = pav::scene(0.15f).card_o[0].w; });
  std::printf("pav_scene t=0.15 card_a_w=%.3f ms=%.3f\n", w, scene_ms);
  return 0;
}
