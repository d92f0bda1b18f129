// Mark recipe mesh speed, BVH included: the recipe's default mark (pattern 0, resolution 96,
// blend 1) through the registry, which the viewport rebuilds on every playing frame, and
// polygonise at the build reel's resolution 128 (blend 13/84), with the share of each stage.
// Each figure is the median of 9 runs. One figure per line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "mark/mark.hpp"
#include "scene/scene.hpp"
#include "util/parallel.hpp"

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void stages(const char* name, const std::array<float, 16>& radii, std::uint32_t resolution, float blend) {
  std::vector<double> total, field, extract, mesh;
  std::size_t tris = 0;
  for (int run = 0; run < 9; ++run) {
    mark::detail::Timings t;
    const auto t0 = std::chrono::steady_clock::now();
    const gem::GemMesh m = mark::detail::polygonise(radii, resolution, 29, blend, {.timings = &t});
    total.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    field.push_back(t.field_ms);
    extract.push_back(t.extract_ms);
    mesh.push_back(t.mesh_ms);
    tris = m.tris.size();
  }
  std::printf("%s resolution=%u tris=%zu ms=%.2f field_ms=%.2f extract_ms=%.2f normals_bvh_ms=%.2f\n", name,
              resolution, tris, median(total), median(field), median(extract), median(mesh));
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  std::printf("threads=%u\n", util::default_thread_count());
  const scene::Recipe recipe{scene::Recipe::Id::mark};
  const gem::GemScene scene = recipe.scene();
  std::vector<double> runs;
  std::size_t tris = 0;
  for (int run = 0; run < 9; ++run) {
    const auto t0 = Clock::now();
    auto mesh = recipe.mesh(scene, 0, 0.0f);
    runs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    tris = mesh ? mesh->tris.size() : 0;
  }
  std::printf("mark_recipe_mesh resolution=96 tris=%zu ms=%.2f target_ms=70\n", tris, median(runs));
  stages("mark_polygonise_default", mark::pattern_radii(0), 96, 1.0f);
  stages("mark_polygonise_reel", mark::pattern_radii(0), 128, mark::DEFAULT_BLEND);
  return 0;
}
