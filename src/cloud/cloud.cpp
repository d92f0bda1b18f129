/*
 * Renders the fixed cloud still on a headless GPU device and writes it as a PNG. plan settles the
 * transport, samples and size under the draft rules. render_cloud_to_png then checks the size and
 * the output, and builds one accumulation texture, one uniform buffer and a compute pipeline. It
 * dispatches the shader per batch of samples, using the running sample count as frame index and
 * seed source. The texture is read back whole, and tone_map turns its per-pixel sums and counts
 * into 8-bit RGB; each failure comes back as an error string.
 */
#include "cloud/cloud.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "draft/draft.hpp"
#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/offscreen.hpp"
#include "resources/resources.hpp"
#include "util/num.hpp"

namespace cloud {
namespace {

spdlog::logger& log() { return logging::get("korvane::cloud"); }

// Only 0 is "march"; every other mode value is logged as "path".
const char* mode_name(std::uint32_t mode) { return mode == 0 ? "march" : "path"; }

}  // namespace

float envf(std::string_view name, float fallback) { return util::envf(name, fallback); }

// Each texel's fourth float holds its sample count and the first three its sums. Worked: a red sum
// of 2.0 over 4 samples at exposure 1.6 gives x = 0.8, then the fit gives 1.6304 / 2.1672 =
// 0.7523. The 1/2.2 power gives 0.8786, and 255 · 0.8786 truncates to byte 224.
util::Image8 tone_map(std::span<const float> accum, std::uint32_t width, std::uint32_t height, float exposure) {
  const std::size_t n = std::size_t(width) * height;
  util::Image8 out{width, height, 3, std::vector<std::uint8_t>(n * 3, 0)};
  // A readback shorter than four floats per pixel yields the all-black image rather than reading
  // past its end.
  if (accum.size() < n * 4) return out;
  for (std::size_t i = 0; i < n; ++i) {
    // A pixel that took no samples divides by 1 instead of 0, so it stays black.
    const float count = std::fmax(accum[i * 4 + 3], 1.0f);
    for (int c = 0; c < 3; ++c) {
      // Capped so a huge sum stays white: the fit's quotient of two infinities would be NaN (black).
      float x = accum[i * 4 + c] / count * exposure;
      if (std::isnan(x)) x = 0.0f;
      x = std::fmin(x, 65504.0f);
      float y = x * (2.51f * x + 0.03f) / (x * (2.43f * x + 0.59f) + 0.14f);
      y = std::fmin(std::fmax(y, 0.0f), 1.0f);  // NaN gives 0
      float v = std::pow(y, 0.4545454f);
      out.pixels[i * 3 + c] = std::uint8_t(std::fmin(std::fmax(255.0f * v, 0.0f), 255.0f));
    }
  }
  return out;
}

Plan plan(std::uint32_t mode, std::uint32_t spp, std::uint32_t width, std::uint32_t height) {
  // Only the path transport is switched: march stays as asked. The clamp then works on the plan's
  // own copies, which are the values the render uses.
  if (mode != 0 && draft::active()) {
    logging::get("korvane::draft").warn("DRAFT: cloud transport path -> march (ground truth needs a non-draft run)");
    mode = 0;
  }
  offscreen::draft_clamp(spp, width, height);
  return {mode, spp, width, height};
}

std::expected<void, std::string> render_cloud_to_png(std::uint32_t mode_in, const std::string& out,
                                                     std::uint32_t spp_in, std::uint32_t width_in,
                                                     std::uint32_t height_in) {
  const Plan p = plan(mode_in, spp_in, width_in, height_in);
  // The size and the output are checked before the device opens, so a bad command costs no GPU
  // setup.
  if (p.width == 0 || p.height == 0) return std::unexpected(fmt::format("invalid frame size {}x{}", p.width, p.height));
  if (auto ready = util::check_png_output(out); !ready) return std::unexpected("write cloud png: " + ready.error());
  auto dq = offscreen::open_headless_device("cloud");
  if (!dq) return std::unexpected(dq.error());
  auto& device = dq->device;
  auto& queue = dq->queue;
  // Either side above the device's 2D texture limit is refused, with the limit in the message,
  // before any texture is made.
  if (p.width > device.limits().max_texture_dimension_2d || p.height > device.limits().max_texture_dimension_2d)
    return std::unexpected(fmt::format("invalid frame size {}x{}: the device's limit is {}", p.width, p.height,
                                       device.limits().max_texture_dimension_2d));
  // Float RGBA storage lets every dispatch add into the same sums; copy_src is needed for the
  // readback after the last batch.
  auto accum = device.create_texture({"cloud-accum", p.width, p.height, gpu::TextureFormat::rgba32_float,
                                      gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src});
  if (!accum) return std::unexpected(accum.error());
  auto view = accum->create_view();
  if (!view) return std::unexpected(view.error());
  auto uniforms = device.create_buffer({"cloud-uniforms", sizeof(Uniforms), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!uniforms) return std::unexpected(uniforms.error());
  auto layout = device.create_bind_group_layout(
      {"cloud-bgl",
       {{0, gpu::Stage::compute, gpu::BindingType::uniform_buffer},
        {1, gpu::Stage::compute, gpu::BindingType::storage_texture, gpu::TextureFormat::rgba32_float}}});
  if (!layout) return std::unexpected(layout.error());
  auto source = resources::text("shaders/cloud.comp");
  if (!source) return std::unexpected(source.error());
  auto module = device.create_shader_module({"cloud.comp", gpu::Stage::compute, *source, {}});
  if (!module) return std::unexpected(module.error());
  auto pipeline = device.create_compute_pipeline({"cloud-compute", {*layout}, *module});
  if (!pipeline) return std::unexpected(pipeline.error());
  auto group = device.create_bind_group({"cloud-bg", *layout, {{0, gpu::BufferBinding{*uniforms}}, {1, *view}}});
  if (!group) return std::unexpected(group.error());

  Uniforms u;
  u.exposure = envf("CLOUD_EXPOSURE", 1.6f);
  u.sigma = envf("CLOUD_SIGMA", 0.7f);
  u.mode = p.mode;
  u.width = p.width;
  u.height = p.height;
  log().info("cloud [{}] {} spp at {}x{} (sigma {}, exposure {})", mode_name(p.mode), p.spp, p.width, p.height,
             u.sigma, u.exposure);
  // Mesa's CPU driver ends every loop of an invocation group after 65,535 iterations in all and
  // a few samples already reach that: there each dispatch carries one sample (same bits).
  const std::uint32_t cap = device.adapter().type == gpu::DeviceType::cpu ? 1u : 0u;
  std::uint32_t batch = gemtracer::batch_size_from_env();
  auto started = std::chrono::steady_clock::now();
  std::uint32_t done = 0;
  for (std::uint32_t n : gemtracer::plan_batches(p.spp, batch)) {
    // With cap 0 the inner split limit is the batch `n` itself, so the batch is not split further;
    // on a CPU adapter each part is one sample.
    for (std::uint32_t part : gemtracer::plan_batches(n, cap == 0 ? n : cap)) {
      // The frame index and seed come from the count of samples already done, not from a batch
      // number, so a sample's numbers stay the same however samples are grouped. The uniform
      // buffer is rewritten before each submit.
      u.frame_index = done;
      u.seed = done * 0x9E3779B9u + 1u;
      u.batch = part;
      if (auto w = queue.write_buffer(*uniforms, 0, std::as_bytes(std::span(&u, 1))); !w) return w;
      auto enc = device.create_command_encoder("cloud-enc");
      if (!enc) return std::unexpected(enc.error());
      auto pass = enc->begin_compute_pass("cloud");
      pass.set_pipeline(*pipeline);
      pass.set_bind_group(0, *group);
      // Rounding up covers partial 8 x 8 tiles: 1600 x 900 needs 200 x 113 groups.
      pass.dispatch_workgroups((p.width + 7) / 8, (p.height + 7) / 8);
      pass.end();
      auto cb = enc->finish();
      if (!cb) return std::unexpected(cb.error());
      if (auto r = queue.submit(*cb); !r) return r;
      done += part;
    }
    // The device is waited on only when a batch ends on a multiple of 64 samples, or at the end.
    // This keeps the queue from running far ahead and paces the progress log.
    if (done % 64 == 0 || done >= p.spp) {
      if (auto w = device.poll_wait(); !w) return w;
      log().info("  sample {}/{}", done, p.spp);
    }
  }
  if (auto w = device.poll_wait(); !w) return w;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // Whole seconds and the remainder are converted separately, so a long run keeps the sub-second
  // precision that one float of the nanosecond count would lose.
  float elapsed = float(ns / 1'000'000'000) + float(ns % 1'000'000'000) / 1e9f;

  auto pixels = gpu::read_texture_rgba32f(device, queue, *accum);
  if (!pixels) return std::unexpected(pixels.error());
  // The exposure used is the one the uniforms carried, so CLOUD_EXPOSURE is read once for both
  // shader and tone map.
  auto image = tone_map(*pixels, p.width, p.height, u.exposure);
  if (auto w = util::write_png(out, image.pixels, p.width, p.height, 3); !w)
    return std::unexpected("write cloud png: " + w.error());
  log().info("CLOUD_DONE mode={} {}spp {}x{} in {:.2f}s ({:.1f} ms/sample) -> {}", mode_name(p.mode), p.spp, p.width,
             p.height, elapsed, p.spp > 0 ? elapsed * 1000.0f / float(p.spp) : 0.0f, out);
  return {};
}

}  // namespace cloud
