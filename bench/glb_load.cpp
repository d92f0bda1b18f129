// GLB import speed: a generated height-field grid of about 4.5 million triangles with normals,
// texture coordinates and 32-bit indices, loaded with load_glb and turned into a tracer mesh.
// Each figure is the median of 5 runs, printed with the thread count and the figure measured
// before the parallel loader (51 MB/s and 2.38 s, idle, 8 threads). One figure per line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "../tests/support/glb_builder.hpp"
#include "import/import.hpp"
#include "logging/logging.hpp"
#include "util/parallel.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  logging::get("korvane::import").set_level(spdlog::level::warn);
  constexpr std::uint32_t SIDE = 1500;
  const auto path = std::filesystem::temp_directory_path() / ("korvane-bench-" + std::to_string(::getpid()) + ".glb");
  testsupport::wavy_grid(SIDE).write(path);
  const double mb = double(std::filesystem::file_size(path)) / (1024.0 * 1024.0);

  std::vector<double> loads, meshes;
  std::size_t tris = 0;
  for (int run = 0; run < 5; ++run) {
    auto t0 = Clock::now();
    auto model = import::load_glb(path);
    loads.push_back(seconds_since(t0));
    if (!model) {
      std::fprintf(stderr, "load failed: %s\n", model.error().c_str());
      std::filesystem::remove(path);
      return 1;
    }
    tris = model->tris.size();
    t0 = Clock::now();
    auto mesh = std::move(*model).into_gem_mesh();
    meshes.push_back(seconds_since(t0));
  }
  std::filesystem::remove(path);
  const unsigned threads = util::default_thread_count();
  const double load = median(loads), mesh = median(meshes);
  std::printf("glb_load model=grid tris=%zu threads=%u file_mb=%.1f seconds=%.3f mb_per_s=%.0f before=51 goal=200\n", tris,
              threads, mb, load, mb / load);
  std::printf("glb_into_gem_mesh model=grid tris=%zu threads=%u seconds=%.3f mtris_per_s=%.2f before=1.89 goal=5\n", tris,
              threads, mesh, tris / mesh / 1e6);
  return 0;
}
