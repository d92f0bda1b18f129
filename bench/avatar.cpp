// Avatar mesh speed: `avatar::generate` for the studio's knobs in the walk clip, BVH included;
// the viewport regrows the figure on every `avatar.anim_t` step while scrubbing.
// One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "avatar/avatar.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  gem::Params params = avatar::scene().params;
  params.avatar_anim = 1;
  double best = 1e9;
  std::size_t tris = 0, verts = 0;
  for (int run = 0; run < 20; ++run) {
    params.avatar_anim_t = 0.05f * static_cast<float>(run);
    const auto t0 = Clock::now();
    const gem::GemMesh mesh = avatar::generate(params);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    tris = mesh.tris.size();
    verts = mesh.verts.size();
  }
  std::printf("avatar_generate walk tris=%zu verts=%zu ms=%.2f target_ms=40\n", tris, verts, best);
  return 0;
}
