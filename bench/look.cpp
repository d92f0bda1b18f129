// Look pipeline speed: one 1920 x 1080 frame graded with every knob on (the edge-aware filter
// included), on every hardware thread and on one. Target: at most 100 ms per frame on 8 cores.
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "offscreen/look.hpp"
#include "util/parallel.hpp"

namespace {

double ms_per_frame(const std::vector<float>& accum, std::uint32_t w, std::uint32_t h, const gem::GemScene& scene,
                    unsigned threads, int frames) {
  auto warm = offscreen::tonemap_gem(accum, w, h, scene, threads);
  auto start = std::chrono::steady_clock::now();
  std::size_t checksum = warm.pixels.size();
  for (int i = 0; i < frames; ++i) checksum += offscreen::tonemap_gem(accum, w, h, scene, threads).pixels[i];
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (checksum == 0) std::puts("");
  return seconds * 1000.0 / frames;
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
  std::printf("look all-knobs %ux%u threads=%u: %.1f ms/frame\n", w, h, threads, ms_per_frame(accum, w, h, scene, threads, 10));
  std::printf("look all-knobs %ux%u threads=1: %.1f ms/frame\n", w, h, ms_per_frame(accum, w, h, scene, 1, 2));
  scene.grade_denoise = 0.0f;
  std::printf("look all-knobs-but-denoise %ux%u threads=%u: %.1f ms/frame\n", w, h, threads,
              ms_per_frame(accum, w, h, scene, threads, 10));
  return 0;
}
