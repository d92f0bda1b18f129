// Gem tracer throughput at 320 x 240: million samples per second and million path segments per
// second for three scenes (the default rough diamond in the studio, a glass cube in the studio,
// the diamond on the sunlit paper set), each at 1 and at 8 driver threads.
// Each line also gives the processor time of all threads and segments per processor-second,
// the steadier figure on a busy machine, and the resident memory the timed samples added, per
// sample (it should be about 0: a long render must hold no more than a short one).
// Usage: bench_gemtracer [spp] [preview-folder]
//   (the previews are plain Reinhard views, one PNG per scene, for a look)
// Internally it starts itself once per thread count: the CPU driver reads LP_NUM_THREADS when
// the device opens. `bench_gemtracer --one THREADS SCENE SPP [preview.png]` runs one case.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "util/num.hpp"
#include "util/png.hpp"
#include "util/process.hpp"

#include <sys/resource.h>

namespace {

constexpr std::uint32_t kWidth = 320, kHeight = 240;
constexpr std::string_view kScenes[] = {"diamond", "glass-cube", "set-diamond"};

struct Case {
  gem::GemScene scene;
  gem::GemMesh mesh;
};

// Processor time of this process, every thread: on a busy machine it tracks the work done more
// steadily than the wall clock does.
double cpu_seconds() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

Case make_case(std::string_view name) {
  Case c;
  if (name == "glass-cube") {
    c.mesh = gem::cube(0, 1.0f, 0.5f);
  } else {
    c.mesh = gem::generate(c.scene.params);
  }
  if (name == "set-diamond") {
    // The sunlit paper set of `make run`.
    c.scene.set.on = true;
    c.scene.set.sun_dir = {0.62f, 0.52f, -0.42f};
    c.scene.set.sun_color = {1.4f, 1.37f, 1.12f};
    c.scene.set.sun_ambient = 0.32f;
    c.scene.set.floor_tint = {0.78f, 0.74f, 0.66f};
  }
  return c;
}

int run_one(std::uint32_t threads, std::string_view name, std::uint32_t spp, const char* preview) {
  auto dq = offscreen::headless_device("bench");
  const Case c = make_case(name);
  auto tracer = gemtracer::GemTracer::create(dq.device, dq.queue, kWidth, kHeight, c.mesh, nullptr, {.count_segments = true});
  if (!tracer) {
    fmt::print(stderr, "{}\n", tracer.error());
    return 1;
  }
  // Warm-up: the driver compiles the shader on first use.
  if (auto warm = tracer->render_batch(dq.device, dq.queue, c.scene, 1); !warm) {
    fmt::print(stderr, "warm-up: {}\n", warm.error());
    return 1;
  }
  if (!tracer->readback_accum(dq.device, dq.queue) || !tracer->take_segment_count(dq.device, dq.queue)) {
    fmt::print(stderr, "warm-up failed\n");
    return 1;
  }
  tracer->frame_index = 0;
  const std::uint64_t rss0 = util::resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  auto converged = tracer->converge(dq.device, dq.queue, c.scene, spp);
  auto accum = converged ? tracer->readback_accum(dq.device, dq.queue)
                         : std::expected<std::vector<float>, std::string>(std::unexpected(converged.error()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  const double kb_per_sample = (double(util::resident_bytes()) - double(rss0)) / 1024.0 / spp;
  auto segments = tracer->take_segment_count(dq.device, dq.queue);
  if (!accum || !segments) {
    fmt::print(stderr, "{}\n", accum ? segments.error() : accum.error());
    return 1;
  }
  const double samples = double(kWidth) * kHeight * spp;
  fmt::print("{:<12} threads {} tris {:>6} spp {:>3} seconds {:7.3f} msamples_per_s {:.4f} msegments_per_s {:.4f} "
             "segments_per_sample {:.3f} cpu_seconds {:7.3f} msegments_per_cpu_s {:.4f} rss_kb_per_sample {:.1f}\n",
             name, threads, c.mesh.tris.size(), spp, seconds, samples / seconds / 1e6, double(*segments) / seconds / 1e6,
             double(*segments) / samples, cpu, double(*segments) / cpu / 1e6, kb_per_sample);
  if (preview) {
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    for (std::size_t i = 0; i < std::size_t{kWidth} * kHeight; ++i) {
      for (int ch = 0; ch < 3; ++ch) {
        const float v = (*accum)[i * 4 + ch] / std::max((*accum)[i * 4 + 3], 1.0f) * c.scene.exposure;
        rgb[i * 3 + ch] = static_cast<std::uint8_t>(std::lround(std::pow(v / (1.0f + v), 1.0f / 2.2f) * 255.0f));
      }
    }
    if (auto w = util::write_png(preview, rgb, kWidth, kHeight, 3); !w) fmt::print(stderr, "{}: {}\n", preview, w.error());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  logging::init();
  if (argc > 4 && std::string_view(argv[1]) == "--one") {
    return run_one(util::parse_u32(argv[2]).value_or(0), argv[3], util::parse_u32(argv[4]).value_or(16),
                   argc > 5 ? argv[5] : nullptr);
  }
  const std::uint32_t spp = argc > 1 ? util::parse_u32(argv[1]).value_or(16) : 16;
  const std::string folder = argc > 2 ? argv[2] : "";
  int status = 0;
  for (std::uint32_t threads : {8u, 1u}) {
    for (std::string_view name : kScenes) {
      // One thread traces an eighth as many samples in a comparable time.
      const std::uint32_t n = threads == 1 ? std::max(spp / 8, 1u) : spp;
      util::Command cmd;
      cmd.program = argv[0];
      cmd.args = {"--one", std::to_string(threads), std::string(name), std::to_string(n)};
      if (!folder.empty() && threads == 8) cmd.args.push_back(fmt::format("{}/{}.png", folder, name));
      cmd.out = util::Redirect::inherit();
      cmd.err = util::Redirect::inherit();
      cmd.env = {fmt::format("LP_NUM_THREADS={}", threads)};
      auto done = util::run(cmd);
      if (!done || !done->success()) {
        fmt::print(stderr, "{} at {} threads: {}\n", name, threads, done ? done->describe() : done.error());
        status = 1;
      }
      std::fflush(stdout);
    }
  }
  return status;
}
