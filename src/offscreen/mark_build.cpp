// The product-mark construction: sixteen cell weights swell from faint blobs into the start
// pattern and melt into the end pattern in one diagonal wave.
#include <cmath>

#include "logging/logging.hpp"
#include "mark/mark.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/sequence_loop.hpp"
#include "offscreen/sequences.hpp"

namespace offscreen {
namespace {

constexpr float K = 0.547619045f;
constexpr float START[16] = {K, 0, K, 0, 0, K, 0, K, K, 0, K, 0, 0, K, 0, K};
constexpr float END[16] = {0, K, K, 0, K, K, K, K, 0, K, K, 0, K, 0, 0, K};

}  // namespace

std::array<float, 16> mark_weights(float u) {
  const float T = 3.0f * u;
  const float tau = std::fmin(T, 1.35f);
  std::array<float, 16> w{};
  for (std::uint32_t n = 0; n < 16; ++n) {
    const float d = static_cast<float>(n / 4 + n % 4) * 0.05f;
    const float s = START[n], e = END[n];
    float v = tau <= d ? 0.12f * s : s + (0.12f * s - s) * std::exp(-7.0f * (tau - d));
    if (T >= 1.35f) {
      const float sigma = T - 1.35f;
      if (sigma > d) v = e + (v - e) * std::exp(-7.0f * (sigma - d));
    }
    w[n] = v;
  }
  return w;
}

float MarkBuild::arc(std::uint32_t i) const { return std::fmin(build_time(i, frames), 1.0f); }

FrameInputs MarkBuild::frame_inputs(std::uint32_t i) const {
  // Looked up every frame, so an unknown theme warns every frame.
  const mark::Theme look = mark::theme(theme);
  FrameInputs in{look.scene, nullptr};
  const std::array<float, 16> w = mark_weights(arc(i));
  in.mesh = std::make_shared<const gem::GemMesh>(mark::polygonise(w, 128, look.material, 0.15476191f));
  if (width != 0 && height != 0) {
    const float a = static_cast<float>(width) / static_cast<float>(height);
    const float h = std::tan(in.scene.camera.fov_y / 2.0f);
    float dist = std::fmax(2.45f / h, 2.45f / (a * h));
    if (std::isnan(dist)) dist = 2.45f / h;
    in.scene.camera.distance = dist;
    in.scene.focus = dist;
  }
  return in;
}

void render_mark_build(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                       std::uint32_t height, const std::string& theme) {
  // The camera is framed for the clamped size, so the clamp runs here rather than in the loop.
  draft_clamp(spp, width, height);
  const MarkBuild member{frames, theme, width, height};
  run_sequence({.device_label = "mark", .draft_clamp = false, .progress_label = "mark-build", .skip_empty = true,
                .empty_name = "mark build"},
               dir,
               frames, spp, width, height, {}, [&](std::uint32_t i) {
                 return std::optional(member.frame_inputs(i));
               });
  logging::get("korvane::offscreen").info("mark build: {} frames in {}", frames, dir);
}

}  // namespace offscreen
