// Frame loop cost: 24 frames of the default rough gem (grown once) at 64 x 48 and 1 sample, each
// traced and read back, once with a new GemTracer per frame and once through one FrameTracer;
// and the cost of one upload of the eight surface images. The frame tracer should save at least
// 80% of one upload per frame.
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/frames.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/offscreen.hpp"
#include "surface_textures/surface_textures.hpp"

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

}  // namespace

int main() {
  logging::init();
  constexpr std::uint32_t W = 64, H = 48, SPP = 1, FRAMES = 24;
  auto dq = offscreen::headless_device("bench");
  gem::GemScene scene;
  scene.render.width = W;
  scene.render.height = H;
  scene.render.samples = SPP;
  const gem::GemMesh mesh = gem::generate(scene.params);
  (void)surface_textures::builtin();  // generated once per process, outside every timing

  // Warm-up: the driver compiles the shader on first use.
  {
    auto t = gemtracer::GemTracer::create(dq.device, dq.queue, W, H, mesh);
    if (!t || !t->converge(dq.device, dq.queue, scene, 1) || !t->readback_accum(dq.device, dq.queue)) fail("warm-up failed");
  }

  auto t0 = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < FRAMES; ++i) {
    auto t = gemtracer::GemTracer::create(dq.device, dq.queue, W, H, mesh);
    if (!t) fail(t.error());
    t->salt = offscreen::frame_salt(i);
    if (!t->converge(dq.device, dq.queue, scene, SPP) || !dq.device.poll_wait()) fail("converge failed");
    if (!t->readback_accum(dq.device, dq.queue)) fail("readback failed");
  }
  const double fresh_ms = ms_since(t0) / FRAMES;

  t0 = std::chrono::steady_clock::now();
  auto frames = offscreen::FrameTracer::create(dq.device, dq.queue, W, H, nullptr);
  if (!frames) fail(frames.error());
  for (std::uint32_t i = 0; i < FRAMES; ++i)
    if (auto a = frames->render(mesh, scene, SPP, i); !a) fail(a.error());
  const double reuse_ms = ms_since(t0) / FRAMES;

  t0 = std::chrono::steady_clock::now();
  auto set = gemtracer::SurfaceSet::upload(dq.device, dq.queue);
  if (!set || !dq.device.poll_wait()) fail("upload failed");
  const double upload_ms = ms_since(t0);

  fmt::print("scene default-rough-diamond size {}x{} spp {} frames {}\n", W, H, SPP, FRAMES);
  fmt::print("fresh_tracer_ms_per_frame {:.3f}\n", fresh_ms);
  fmt::print("frame_tracer_ms_per_frame {:.3f}\n", reuse_ms);
  fmt::print("surface_upload_ms {:.3f}\n", upload_ms);
  fmt::print("saving_share_of_upload {:.3f}\n", (fresh_ms - reuse_ms) / upload_ms);
  return 0;
}
