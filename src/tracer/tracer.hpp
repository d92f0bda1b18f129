#pragma once
// The spectral prism tracer: renders the prism harness progressively with shaders/tracer.comp,
// one single-wavelength eye path per pixel per render call, into an RGBA32F accumulation
// (rgb = radiance sums, a = sample count), and draws a present pass (average, exposure × 3, ACES
// fit) into a target view of the format given at creation. It binds the photon pass's caustic
// buffer read-only and shows it on the screen plane.
//
// Reproducibility: a sample's seed depends only on the pixel and frame_index, so a render is the
// same for a given scene and sample count. frame_index 0 makes the next render overwrite the
// accumulation instead of adding to it.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "gpu/gpu.hpp"
#include "harness/harness.hpp"

namespace tracer {

// The accumulation texture "accum" (rgba32float, storage binding and copy source) and its view.
struct Accum {
  gpu::Texture texture;
  gpu::TextureView view;
};
[[nodiscard]] std::expected<Accum, std::string> make_accum(gpu::Device& device, std::uint32_t width,
                                                           std::uint32_t height);

class Tracer {
 public:
  // Width and height from 1 to the device's 2D texture limit; `caustic` holds res_u × res_v × 3
  // words (photon::PhotonTracer::caustic).
  [[nodiscard]] static std::expected<Tracer, std::string> create(gpu::Device& device, gpu::TextureFormat target_format,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 const gpu::Buffer& caustic, std::uint32_t wall_res_u,
                                                                 std::uint32_t wall_res_v);

  // Adds one sample per pixel and draws the present pass into `target` (cleared first). Returns
  // without waiting.
  [[nodiscard]] std::expected<void, std::string> render(gpu::Device& device, gpu::Queue& queue,
                                                        const harness::Scene& scene, const gpu::TextureView& target);

  // A new, empty accumulation of the new size (frame_index 0; mode kept). A zero side or the
  // current size changes nothing.
  [[nodiscard]] std::expected<void, std::string> resize(gpu::Device& device, std::uint32_t width, std::uint32_t height);

  // Waits for all submitted work; width × height × 4 floats, rows top-down, undivided.
  [[nodiscard]] std::expected<std::vector<float>, std::string> readback_accum(gpu::Device& device, gpu::Queue& queue);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

  // Samples accumulated; write 0 to restart.
  std::uint32_t frame_index = 0;
  // 0 classic wall demo, 1 dark studio (used only when the beam meets the glass).
  std::uint32_t mode = 0;

 private:
  Tracer() = default;
  [[nodiscard]] std::expected<void, std::string> bind(gpu::Device& device);

  gpu::Buffer uniforms_;                // "tracer-uniforms"
  gpu::Buffer caustic_;                 // shared with the photon pass
  Accum accum_;                         // "accum"
  gpu::BindGroupLayout compute_layout_;  // "compute-bgl"
  gpu::BindGroupLayout present_layout_;  // "present-bgl"
  gpu::ComputePipeline compute_;        // "tracer-compute"
  gpu::RenderPipeline present_;         // "present"
  gpu::BindGroup compute_bg_;           // "compute-bg"
  gpu::BindGroup present_bg_;           // "present-bg"
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t wall_res_u_ = 0;
  std::uint32_t wall_res_v_ = 0;
};

}  // namespace tracer
