/*
 * create builds the per-job state once: copies of the device and queue handles, a pipeline hold,
 * the uploaded surface set, and a gem tracer that points at those surfaces and starts with an
 * empty mesh. render is then called once per frame and reuses that tracer, so create must succeed
 * first; every successful create sets tracer_.
 */
#include "offscreen/frames.hpp"

#include "offscreen/jobs.hpp"

namespace offscreen {

std::expected<FrameTracer, std::string> FrameTracer::create(gpu::Device& device, gpu::Queue& queue, std::uint32_t width,
                                                            std::uint32_t height, const util::Image8* decal) {
  FrameTracer f;
  f.device_ = device;
  f.queue_ = queue;
  f.pipelines_ = device.hold_pipelines();
  auto surfaces = gemtracer::SurfaceSet::upload(device, queue);
  if (!surfaces) return std::unexpected(surfaces.error());
  f.surfaces_ = std::move(*surfaces);
  gemtracer::TracerOptions options;
  options.surfaces = &f.surfaces_;
  auto tracer = gemtracer::GemTracer::create(device, queue, width, height, gem::GemMesh{}, decal, options);
  if (!tracer) return std::unexpected(tracer.error());
  f.tracer_.emplace(std::move(*tracer));
  return f;
}

std::expected<std::vector<float>, std::string> FrameTracer::render(const gem::GemMesh& mesh, const gem::GemScene& scene,
                                                                   std::uint32_t spp, std::uint32_t salt_index,
                                                                   Sampling sampling) {
  gemtracer::GemTracer& t = *tracer_;
  // A failed mesh swap returns before the sample counter or the salt is touched.
  if (auto set = t.set_mesh(device_, queue_, mesh); !set) return std::unexpected(set.error());
  t.frame_index = 0;
  t.salt = frame_salt(salt_index);
  // No sample adds nothing: the image a new tracer would read back is all zeros, whatever an
  // earlier frame left in the accumulation.
  if (spp == 0) return std::vector<float>(std::size_t{t.width()} * t.height() * 4, 0.0f);
  if (sampling == Sampling::converge) {
    if (auto done = t.converge(device_, queue_, scene, spp); !done) return std::unexpected(done.error());
  } else {
    for (std::uint32_t s = 0; s < spp; ++s)
      if (auto done = t.render_batch(device_, queue_, scene, 1); !done) return std::unexpected(done.error());
  }
  // One wait covers all batches before the readback; any failed batch has already returned, with
  // no readback.
  if (auto idle = device_.poll_wait(); !idle) return std::unexpected(idle.error());
  return t.readback_accum(device_, queue_);
}

}  // namespace offscreen
