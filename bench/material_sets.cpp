// Resident memory of one device over an editing session that shows ever new material sets, as the
// viewer does when `cube_mat` is edited or a watched op graph gains new materials: each set is a
// cube of that material at 64 x 48, traced by a new tracer for 4 samples (each set compiles its
// own tracer pipeline), with no pipeline hold, as in a paused viewer. Prints the resident memory
// after the first 4 sets, after 20 and after all 40, after going back over the first 4 again, and
// the growth from 4 to 40 and from 20 to 40 sets (a session holds a bounded number of pipelines
// however many sets it shows: after 40 stays within 48 MB of after 20 and 192 MB of after 4).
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
constexpr std::uint32_t kSets = 40;

// The set shown i-th: forty material ids of the tracer (all but the default clay, 8), each a
// different shader specialisation.
std::uint32_t material(std::uint32_t i) { return i < 8 ? i : i + 1; }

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
  double after_4 = 0.0, after_20 = 0.0;
  for (std::uint32_t i = 0; i < kSets; ++i) {
    if (!show(material(i))) return 1;
    if (i + 1 == 4) after_4 = resident_mb();
    if (i + 1 == 20) after_20 = resident_mb();
  }
  const double after_40 = resident_mb();
  for (std::uint32_t i = 0; i < 4; ++i)
    if (!show(material(i))) return 1;
  const double revisited = resident_mb();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto line = [](std::string_view name, double value) {
    fmt::print("material_sets cube {}x{} spp {} {} {:.0f}\n", kWidth, kHeight, kSamples, name, value);
  };
  line("rss_mb_after_4_sets", after_4);
  line("rss_mb_after_20_sets", after_20);
  line("rss_mb_after_40_sets", after_40);
  line("rss_mb_after_revisiting_4", revisited);
  line("rss_mb_growth_4_to_40_sets", after_40 - after_4);
  line("rss_mb_growth_20_to_40_sets", after_40 - after_20);
  fmt::print("material_sets cube {}x{} spp {} seconds {:.1f}\n", kWidth, kHeight, kSamples, seconds);
  return 0;
}
