// Prism harness throughput on the default scene: photons per second of the caustic pass
// (batches of 1,000,000 photons into a 512 x 512 map, as the spectral still fires them), and
// samples per second of the spectral tracer's classic view at 320 x 200 (one sample a render).
// Usage: bench_prism [batches] [spp]
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "harness/harness.hpp"
#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "photon/photon.hpp"
#include "tracer/tracer.hpp"
#include "util/env.hpp"
#include "util/num.hpp"

int main(int argc, char** argv) {
  logging::init();
  // Reads the batch count from the first argument. It falls back to 10 when the argument is absent
  // or parse_u32 gives no value.
  const std::uint32_t batches = argc > 1 ? util::parse_u32(argv[1]).value_or(10) : 10;
  auto dq = offscreen::headless_device("bench");
  const harness::Scene scene = harness::headless_scene();
  // The 512 x 512 caustic map is the one the tracer below samples.
  auto photons = photon::PhotonTracer::create(dq.device, 512, 512);
  if (!photons) {
    fmt::print(stderr, "{}\n", photons.error());
    return 1;
  }
  // Warm-up: the driver compiles the shader on first use.
  if (!photons->clear(dq.device, dq.queue) || !photons->dispatch(dq.device, dq.queue, scene, 1000) ||
      !dq.device.poll_wait() || !photons->clear(dq.device, dq.queue) || !dq.device.poll_wait()) {
    fmt::print(stderr, "warm-up failed\n");
    return 1;
  }
  // The timer starts only after the warm-up has finished and the map has been cleared, so it
  // leaves out shader compilation.
  const auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < batches; ++i) {
    if (auto ok = photons->dispatch(dq.device, dq.queue, scene, 1'000'000); !ok) {
      fmt::print(stderr, "{}\n", ok.error());
      return 1;
    }
  }
  // The dispatches may return before the GPU finishes. This wait makes the time cover the
  // completed work rather than just the submissions.
  if (auto idle = dq.device.poll_wait(); !idle) {
    fmt::print(stderr, "{}\n", idle.error());
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The thread figure comes from LP_NUM_THREADS when it is set, or from hardware_concurrency
  // otherwise. It is only printed.
  const auto threads = util::env("LP_NUM_THREADS").value_or(std::to_string(std::thread::hardware_concurrency()));
  fmt::print("scene default-prism caustic map 512x512 batches {} x 1000000 photons\n", batches);
  fmt::print("device {} ({} threads)\n", dq.device.adapter().name, threads);
  fmt::print("photon_seconds {:.3f}\n", seconds);
  // Equals batches per second in millions of photons. For example, 10 batches in 2.0 s prints
  // 5.000.
  fmt::print("mphotons_per_s {:.3f}\n", double(batches) * 1e6 / seconds / 1e6);

  // The sample count comes from the second argument, with a default of 64 and the same fallback as
  // the batch count.
  const std::uint32_t spp = argc > 2 ? util::parse_u32(argv[2]).value_or(64) : 64;
  const std::uint32_t w = 320, h = 200;
  // The tracer reads the caustic texture made by the photon pass, at the same 512 x 512 size.
  auto tracer = tracer::Tracer::create(dq.device, gpu::TextureFormat::rgba8_unorm_srgb, w, h, photons->caustic(), 512, 512);
  auto target = dq.device.create_texture({"bench-target", w, h, gpu::TextureFormat::rgba8_unorm_srgb,
                                          gpu::TextureUsage::render_attachment});
  // When the texture failed, its error is carried into a failed view result, so the single check
  // below covers both.
  auto view = target ? target->create_view() : gpu::Result<gpu::TextureView>(std::unexpected(target.error()));
  // One render and wait serve as the tracer's warm-up, outside the timing.
  if (!tracer || !view || !tracer->render(dq.device, dq.queue, scene, *view) || !dq.device.poll_wait()) {
    fmt::print(stderr, "tracer warm-up failed\n");
    return 1;
  }
  // Resets the frame counter the warm-up render advanced, so the timed renders start from frame
  // zero.
  tracer->frame_index = 0;
  const auto t1 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < spp; ++i) {
    if (auto ok = tracer->render(dq.device, dq.queue, scene, *view); !ok) {
      fmt::print(stderr, "{}\n", ok.error());
      return 1;
    }
  }
  if (!dq.device.poll_wait()) return 1;
  const double trace_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  fmt::print("scene default-prism classic size {}x{} spp {}\n", w, h, spp);
  fmt::print("trace_seconds {:.3f}\n", trace_seconds);
  // Each render is 320 × 200 = 64,000 samples. At the default 64 renders that is 4,096,000
  // samples, divided by the time and by one million.
  fmt::print("msamples_per_s {:.3f}\n", double(w) * h * spp / trace_seconds / 1e6);
  return 0;
}
