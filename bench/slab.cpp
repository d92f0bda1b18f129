// Slab world mesh speed: slab::generate at the default knobs (stone at 6 subdivision steps on the
// 421 x 317 concrete block, about 412K triangles), rebuilt for every frame of a drop sequence,
// and how much of it is the BVH build. One figure per line, best of five runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "gem/gem.hpp"
#include "logging/logging.hpp"
#include "slab/slab.hpp"
#include "util/env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  logging::get("korvane::slab").set_level(spdlog::level::warn);
  logging::get("korvane::gem").set_level(spdlog::level::warn);
  util::EnvOverride env({}, /*isolated=*/true);
  const gem::Params params = slab::scene().params;
  (void)slab::relief();  // made once per process; not part of a frame

  double best_total = 1e30, best_bvh = 1e30, best_stone = 1e30, best_block = 1e30;
  std::size_t tris = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    const gem::GemMesh mesh = slab::generate(params, 0.5f);
    best_total = std::min(best_total, ms_since(t0));
    tris = mesh.tris.size();

    // The parts on their own: the stone, the block, and a BVH over the same triangles.
    t0 = Clock::now();
    (void)gem::generate(params);
    best_stone = std::min(best_stone, ms_since(t0));
    t0 = Clock::now();
    slab::BlockMesh block;
    slab::block(block, slab::BlockShape{}, params.seed);
    best_block = std::min(best_block, ms_since(t0));
    std::vector<glm::vec3> positions;
    positions.reserve(mesh.verts.size());
    for (const glm::vec4& v : mesh.verts) positions.emplace_back(v);
    std::vector<glm::uvec4> t = mesh.tris;
    t0 = Clock::now();
    (void)gem::build_bvh(positions, t);
    best_bvh = std::min(best_bvh, ms_since(t0));
  }
  std::printf("slab::generate triangles: %zu\n", tris);
  std::printf("slab::generate ms: %.1f\n", best_total);
  std::printf("  bvh build ms: %.1f (%.0f%%)\n", best_bvh, 100.0 * best_bvh / best_total);
  std::printf("  everything but the bvh ms: %.1f\n", best_total - best_bvh);
  std::printf("  of which stone (gem::generate) ms: %.1f\n", best_stone);
  std::printf("  of which block ms: %.1f\n", best_block);
  return 0;
}
