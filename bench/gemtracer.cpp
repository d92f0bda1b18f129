// Gem tracer throughput on the default rough-diamond scene at 320 x 240: million samples per
// second and million path segments per second, with the device and its thread count.
// Usage: bench_gemtracer [spp] [preview.png]  (the preview is a plain Reinhard view for a look)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "util/env.hpp"
#include "util/num.hpp"
#include "util/png.hpp"

int main(int argc, char** argv) {
  logging::init();
  const std::uint32_t width = 320, height = 240;
  const std::uint32_t spp = argc > 1 ? util::parse_u32(argv[1]).value_or(16) : 16;
  auto dq = offscreen::headless_device("bench");
  const gem::GemScene scene;
  const gem::GemMesh mesh = gem::generate(scene.params);
  auto tracer = gemtracer::GemTracer::create(dq.device, dq.queue, width, height, mesh, nullptr, {.count_segments = true});
  if (!tracer) {
    fmt::print(stderr, "{}\n", tracer.error());
    return 1;
  }
  // Warm-up: the driver compiles the shader on first use.
  if (!tracer->render_batch(dq.device, dq.queue, scene, 1) || !tracer->readback_accum(dq.device, dq.queue) ||
      !tracer->take_segment_count(dq.device, dq.queue)) {
    fmt::print(stderr, "warm-up failed\n");
    return 1;
  }
  tracer->frame_index = 0;
  const auto t0 = std::chrono::steady_clock::now();
  auto converged = tracer->converge(dq.device, dq.queue, scene, spp);
  auto accum = converged ? tracer->readback_accum(dq.device, dq.queue)
                         : std::expected<std::vector<float>, std::string>(std::unexpected(converged.error()));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  auto segments = tracer->take_segment_count(dq.device, dq.queue);
  if (!accum || !segments) {
    fmt::print(stderr, "{}\n", accum ? segments.error() : accum.error());
    return 1;
  }
  const auto threads = util::env("LP_NUM_THREADS").value_or(std::to_string(std::thread::hardware_concurrency()));
  const double samples = double(width) * height * spp;
  fmt::print("scene default-rough-diamond size {}x{} spp {} tris {}\n", width, height, spp, mesh.tris.size());
  fmt::print("device {} ({} threads)\n", dq.device.adapter().name, threads);
  fmt::print("dispatch_cap {} batch {}\n", tracer->dispatch_cap, gemtracer::batch_size_from_env());
  fmt::print("seconds {:.3f}\n", seconds);
  fmt::print("msamples_per_s {:.4f}\n", samples / seconds / 1e6);
  fmt::print("msegments_per_s {:.4f}\n", double(*segments) / seconds / 1e6);
  fmt::print("segments_per_sample {:.3f}\n", double(*segments) / samples);

  if (argc > 2) {
    std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
    for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float v = (*accum)[i * 4 + c] / std::max((*accum)[i * 4 + 3], 1.0f) * scene.exposure;
        rgb[i * 3 + c] = static_cast<std::uint8_t>(std::lround(std::pow(v / (1.0f + v), 1.0f / 2.2f) * 255.0f));
      }
    }
    if (auto w = util::write_png(argv[2], rgb, width, height, 3); !w) fmt::print(stderr, "{}: {}\n", argv[2], w.error());
  }
  return 0;
}
