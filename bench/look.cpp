// Look pipeline speed: one 1920 x 1080 frame graded with every knob on (the edge-aware filter
// included), on every hardware thread and on one. Each figure is the median of 5 runs, printed
// with the thread count and the figure measured before the fused passes (109 ms, 71 ms without
// the edge-aware filter, 442 ms on one thread; idle, 8 threads). Goal: at most 40 ms on 8 threads.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "offscreen/look.hpp"
#include "timing.hpp"
#include "util/parallel.hpp"

namespace {

double ms_per_frame(const std::vector<float>& accum, std::uint32_t w, std::uint32_t h, const gem::GemScene& scene,
                    unsigned threads) {
  auto warm = offscreen::tonemap_gem(accum, w, h, scene, threads);
  std::size_t checksum = warm.pixels.size();
  const double ms = bench::median_ms(5, [&](int run) { checksum += offscreen::tonemap_gem(accum, w, h, scene, threads).pixels[run]; });
  if (checksum == 0) std::puts("");
  return ms;
}

}  // namespace

int main() {
  constexpr std::uint32_t w = 1920, h = 1080;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> accum(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    float boost = u(rng) < 0.01f ? 40.0f : 1.2f;
    for (int k = 0; k < 3; ++k) accum[i * 4 + k] = u(rng) * boost * 64.0f;
    accum[i * 4 + 3] = 64.0f;
  }
  gem::GemScene scene;
  scene.render.bloom = 0.4f;
  scene.grade_glow = 0.3f;
  scene.grade_glare = 0.2f;
  scene.grade_ca = 1.5f;
  scene.grade_vignette = 0.4f;
  scene.grade_warm = 0.5f;
  scene.grade_grain = 3.0f;
  scene.grade_denoise = 0.5f;
  scene.grade_sharpen = 0.6f;

  unsigned threads = util::default_thread_count();
  std::printf("look all-knobs %ux%u threads=%u ms_per_frame=%.1f before=109 goal=40\n", w, h, threads,
              ms_per_frame(accum, w, h, scene, threads));
  std::printf("look all-knobs %ux%u threads=1 ms_per_frame=%.1f before=442\n", w, h, ms_per_frame(accum, w, h, scene, 1));
  scene.grade_denoise = 0.0f;
  std::printf("look all-knobs-but-denoise %ux%u threads=%u ms_per_frame=%.1f before=71\n", w, h, threads,
              ms_per_frame(accum, w, h, scene, threads));
  return 0;
}
