// Hero arc-spin frame speed: a generated model of about 1M triangles (a body grid of ~900K and a
// spin part of ~100K) loaded with hero::load_with_spin, then one frame's mesh_at (copy, turn the
// spin part, build the BVH) beside into_gem_mesh alone on a ready copy. Best of five runs; one
// figure per line. Target: mesh_at <= 1.2 x into_gem_mesh.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "../tests/support/glb_builder.hpp"
#include "hero/hero.hpp"
#include "logging/logging.hpp"
#include "util/env.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  logging::get("korvane::import").set_level(spdlog::level::warn);
  util::EnvOverride env({}, /*isolated=*/true);
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-hero-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  testsupport::wavy_grid(672).write(dir / "body.glb");  // 2·671² = 900,482 triangles
  testsupport::wavy_grid(225, 1.2f).write(dir / "spin.glb");  // 2·224² = 100,352 triangles
  auto subject = hero::load_with_spin(dir / "body.glb", dir / "spin.glb", false);
  std::filesystem::remove_all(dir);
  if (!subject) {
    std::fprintf(stderr, "%s\n", subject.error().c_str());
    return 1;
  }

  double best_frame = 1e30, best_convert = 1e30;
  std::size_t tris = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    const gem::GemMesh frame = subject->mesh_at(0.4f * float(run + 1));
    best_frame = std::min(best_frame, ms_since(t0));
    tris = frame.tris.size();
    import::Imported copy = subject->mesh;
    t0 = Clock::now();
    (void)std::move(copy).into_gem_mesh();
    best_convert = std::min(best_convert, ms_since(t0));
  }
  std::printf("hero model triangles: %zu (spin part %zu vertices)\n", tris, subject->spin_end - subject->spin_start);
  std::printf("mesh_at ms: %.1f\n", best_frame);
  std::printf("into_gem_mesh ms: %.1f\n", best_convert);
  std::printf("mesh_at / into_gem_mesh: %.2f\n", best_frame / best_convert);
  return 0;
}
