// Resident memory of one device over an editing session that shows ever new material sets, as the
// viewer does when `cube_mat` is edited or a watched op graph gains new materials: each set is a
// cube of that material at 64 x 48, traced by a new tracer for 4 samples (each set compiles its
// own tracer pipeline). Prints the resident memory after the first 4 sets, after all 20, after
// going back over the first 4 again, and the growth from 4 to 20 sets (it should stay well under
// 64 MB: a session holds a bounded number of pipelines however many sets it shows).
// Usage: bench_material_sets
#include <chrono>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "util/process.hpp"

namespace {

constexpr std::uint32_t kWidth = 64, kHeight = 48, kSamples = 4;
// Twenty material ids of the tracer, each a different shader specialisation.
constexpr std::uint32_t kMaterials[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 12, 14, 15, 16, 21, 22, 23, 24, 25, 26};

double resident_mb() { return double(util::resident_bytes()) / 1048576.0; }

}  // namespace

int main() {
  logging::init();
  auto dq = offscreen::headless_device("bench-material-sets");
  const gem::GemScene scene;
  auto show = [&](std::uint32_t material) -> bool {
    auto tracer = gemtracer::GemTracer::create(dq.device, dq.queue, kWidth, kHeight, gem::cube(material, 1.6f, 0.4f));
    auto traced = tracer ? tracer->converge(dq.device, dq.queue, scene, kSamples)
                         : std::expected<void, std::string>(std::unexpected(tracer.error()));
    if (!traced) {
      fmt::print(stderr, "material {}: {}\n", material, traced.error());
      return false;
    }
    auto accum = tracer->readback_accum(dq.device, dq.queue);
    if (!accum) fmt::print(stderr, "material {}: {}\n", material, accum.error());
    return bool(accum);
  };
  const auto t0 = std::chrono::steady_clock::now();
  double after_4 = 0.0;
  for (std::size_t i = 0; i < std::size(kMaterials); ++i) {
    if (!show(kMaterials[i])) return 1;
    if (i == 3) after_4 = resident_mb();
  }
  const double after_20 = resident_mb();
  for (std::size_t i = 0; i < 4; ++i)
    if (!show(kMaterials[i])) return 1;
  const double revisited = resident_mb();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("material_sets cube {}x{} spp {} rss_mb_after_4_sets {:.0f}\n", kWidth, kHeight, kSamples, after_4);
  fmt::print("material_sets cube {}x{} spp {} rss_mb_after_20_sets {:.0f}\n", kWidth, kHeight, kSamples, after_20);
  fmt::print("material_sets cube {}x{} spp {} rss_mb_after_revisiting_4 {:.0f}\n", kWidth, kHeight, kSamples, revisited);
  fmt::print("material_sets cube {}x{} spp {} rss_mb_growth_4_to_20_sets {:.0f}\n", kWidth, kHeight, kSamples,
             after_20 - after_4);
  fmt::print("material_sets cube {}x{} spp {} seconds {:.1f}\n", kWidth, kHeight, kSamples, seconds);
  return 0;
}
