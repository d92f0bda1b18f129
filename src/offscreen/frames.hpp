#pragma once
// The frame tracer of a sequence job: one gem tracer per job, made once for the job's frame size
// and decal on the job's device, with the surface images uploaded once. Every frame swaps in its
// mesh and restarts accumulation from nothing with the frame's own salt, so a frame's pixels are
// the bytes a tracer made just for that frame would give. Every shader variant the frames use is
// compiled once for the job, however many the frames cycle through.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "gpu/gpu.hpp"
#include "util/png.hpp"

namespace offscreen {

// How a frame's samples reach the tracer.
enum class Sampling {
  converge,        // one `converge` of the whole budget (batches of KORVANE_BATCH)
  single_batches,  // `render_batch` with 1 sample, spp times
};

class FrameTracer {
 public:
  // A tracer for `width` x `height` (1 to the device's texture limit) with `decal` (RGBA8, may be
  // null; copied to the device here). The device and queue handles are shared with the job.
  [[nodiscard]] static std::expected<FrameTracer, std::string> create(gpu::Device& device, gpu::Queue& queue,
                                                                      std::uint32_t width, std::uint32_t height,
                                                                      const util::Image8* decal);

  // One frame: sets the mesh, the sample counter to 0 and the salt to salt_index × 0x9E3779B9,
  // adds `spp` samples of `scene`, waits for the device once and reads the accumulation back
  // (width × height × 4 floats, rows top-down, undivided).
  [[nodiscard]] std::expected<std::vector<float>, std::string> render(const gem::GemMesh& mesh, const gem::GemScene& scene,
                                                                      std::uint32_t spp, std::uint32_t salt_index,
                                                                      Sampling sampling = Sampling::converge);

  [[nodiscard]] std::uint32_t width() const { return tracer_->width(); }
  [[nodiscard]] std::uint32_t height() const { return tracer_->height(); }

 private:
  FrameTracer() = default;
  gpu::Device device_;
  gpu::Queue queue_;
  gpu::PipelineHold pipelines_;  // the job's variants, kept until its end
  gemtracer::SurfaceSet surfaces_;
  std::optional<gemtracer::GemTracer> tracer_;
};

}  // namespace offscreen
