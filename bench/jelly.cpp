// Jelly recipe mesh speed: the studio's jelly (garnish on, mid-wobble) through the recipe
// registry, BVH included; the viewport and the loop reel rebuild it on every frame.
// One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "jelly/jelly.hpp"
#include "scene/scene.hpp"

int main() {
  using Clock = std::chrono::steady_clock;
  const scene::Recipe recipe{scene::Recipe::Id::jelly};
  const gem::GemScene scene = recipe.scene();
  double best = 1e9;
  std::size_t tris = 0;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = Clock::now();
    auto mesh = recipe.mesh(scene, 8, 0.3f);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    tris = mesh ? mesh->tris.size() : 0;
  }
  std::printf("jelly_recipe_mesh t=0.3 tris=%zu ms=%.2f target_ms=30\n", tris, best);
  return 0;
}
