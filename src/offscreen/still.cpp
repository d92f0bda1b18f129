/*
 * Renders single stills headlessly. Each entry point builds a mesh, with or without a decal image,
 * and hands it to render_mesh_to_png. That function validates the output path and frame size,
 * traces the scene's sample count in chunks, reads back the accumulation, denoises on request,
 * tonemaps and writes the PNG. Any failure ends the run through cli::fatal.
 */
#include "offscreen/still.hpp"

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "denoise/denoise.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/look.hpp"
#include "pav/pav.hpp"

namespace offscreen {

void render_mesh_to_png(const gem::GemScene& scene, const gem::GemMesh& mesh, const util::Image8* decal,
                        const std::string& out_path) {
  const std::uint32_t w = scene.render.width, h = scene.render.height, spp = scene.render.samples;
  // A zero side would reach texture creation; refuse it before any GPU work.
  if (w == 0 || h == 0) cli::fatal(fmt::format("invalid frame size {}x{}", w, h));
  check_png_output_or_stop(out_path);
  auto [device, queue] = headless_device("gem-device", "gem");
  // The limit check can only happen after the device exists, so it follows device creation.
  if (w > device.limits().max_texture_dimension_2d || h > device.limits().max_texture_dimension_2d)
    cli::fatal(fmt::format("invalid frame size {}x{}", w, h),
               fmt::format("the device allows at most {} pixels a side", device.limits().max_texture_dimension_2d));
  auto& log = logging::get("korvane::offscreen");
  auto tracer = gemtracer::GemTracer::create(device, queue, w, h, mesh, decal);
  if (!tracer) cli::fatal("gem tracer", tracer.error());
  log.info("tracing {} samples at {}x{} ...", spp, w, h);
  // Each chunk converges n samples and then waits for the device, so a failure is reported at the
  // chunk where it occurred.
  converge_in_chunks(spp, [&](std::uint32_t n) {
    if (auto done = tracer->converge(device, queue, scene, n); !done) cli::fatal("gem tracer", done.error());
    // A lost device must not end as a black picture reported as written.
    if (auto idle = device.poll_wait(); !idle) cli::fatal("gem tracer", idle.error());
  });
  auto accum = tracer->readback_accum(device, queue);
  if (!accum) cli::fatal("readback", accum.error());
  // Denoising runs on the raw accumulation before grading, so tonemapping sees the cleaned values.
  denoise::maybe(*accum, w, h);
  util::Image8 rgb = tonemap_gem(*accum, w, h, scene);
  write_png_or_stop(out_path, rgb.pixels, rgb.width, rgb.height);
}

void render_gem_to_png(const gem::GemScene& scene, const std::string& out_path) {
  render_mesh_to_png(scene, gem::generate(scene.params), nullptr, out_path);
}

void render_pav_to_png(const gem::GemScene& scene, const std::string& out_path, float t) {
  // The atlas is a local that outlives the call, since the tracer receives only a pointer to it.
  const util::Image8 atlas = pav::atlas();
  render_mesh_to_png(scene, pav::mesh(t), &atlas, out_path);
}

}  // namespace offscreen
