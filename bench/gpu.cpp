// GPU layer overheads on the device a headless job would get: the cost of one empty compute
// dispatch (record, submit, wait) and the readback bandwidth of a full-HD accumulation image.
#include <chrono>
#include <cstdio>

#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the milliseconds elapsed since t0 as a double, so the sub-millisecond average of one
// dispatch is not rounded away.
double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Unwraps a gpu::Result. On failure it prints the error under the bench_gpu prefix and exits with
// status 1, so each setup step below reads as a plain value.
template <class T>
T must(gpu::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "bench_gpu: %s\n", r.error().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

// The Result<void> form of must. It only checks the result and exits on failure.
void must(gpu::Result<void> r) {
  if (!r) {
    std::fprintf(stderr, "bench_gpu: %s\n", r.error().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  logging::init();
  auto [device, queue] = offscreen::headless_device("bench");

  auto module = must(device.create_shader_module(
      {"empty.comp", gpu::Stage::compute, "#version 460\nlayout(local_size_x = 8, local_size_y = 8) in;\nvoid main() {}\n", {}}));
  auto pipeline = must(device.create_compute_pipeline({"empty", {}, module}));
  // Each call records a new encoder with one compute pass of a single 8x8 workgroup, submits it
  // and blocks in poll_wait. One call therefore covers the whole record, submit and wait round
  // trip.
  auto dispatch_once = [&] {
    auto enc = must(device.create_command_encoder("empty-enc"));
    auto pass = enc.begin_compute_pass("empty-pass");
    pass.set_pipeline(pipeline);
    pass.dispatch_workgroups(1);
    pass.end();
    must(queue.submit(must(enc.finish())));
    must(device.poll_wait());
  };
  dispatch_once();  // the driver compiles on first use
  const int dispatches = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < dispatches; ++i) dispatch_once();
  // The total for the 200 calls divided by 200 gives the average time of one round trip.
  std::printf("gpu empty-dispatch 1x1x1 submit+wait: %.4f ms\n", ms_since(t0) / dispatches);

  const std::uint32_t w = 1920, h = 1080;
  // copy_src is the usage that lets read_texture_rgba32f copy the image out.
  auto accum = must(device.create_texture({"bench-accum", w, h, gpu::TextureFormat::rgba32_float,
                                           gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src}));
  (void)must(gpu::read_texture_rgba32f(device, queue, accum));
  const int reads = 10;
  t0 = Clock::now();
  for (int i = 0; i < reads; ++i) (void)must(gpu::read_texture_rgba32f(device, queue, accum));
  double seconds = ms_since(t0) / 1000.0 / reads;
  // Each pixel is four 32-bit floats, so one image is 1920 × 1080 × 16 = 33,177,600 bytes, about
  // 33.2 MB in decimal megabytes.
  double mb = double(w) * h * 16 / 1e6;
  std::printf("gpu readback rgba32f %ux%u: %.1f MB/s (%.2f ms)\n", w, h, mb / seconds, seconds * 1000.0);
  return 0;
}
