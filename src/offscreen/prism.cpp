/*
 * Turns photon maps and spectral accumulations into 8-bit PNG stills. The caustic still fires
 * photons through fire_photon_batches, waits for the device, reads the map back and maps it to an
 * image with caustic_image. The spectral still first fills a caustic map, hands it to the tracer,
 * renders `spp` passes into a throwaway target and finishes the accumulation readback with
 * finish_spectral. The finish runs exposure, add_bloom, the optional hero grade and contrast,
 * aces_fit and encode_gamma in that order, and every failure goes through cli::fatal.
 */
#include "offscreen/prism.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/offscreen.hpp"
#include "photon/photon.hpp"
#include "tracer/tracer.hpp"

namespace offscreen {
namespace {

// Photons per dispatch; render_to_png fires whole batches of this size, so 60 batches are
// 60,000,000 photons, which is why its log prints the batch count followed by "M".
constexpr std::uint32_t PHOTON_BATCH = 1'000'000;
// A multiple of PHOTON_BATCH, so `done` lands on it exactly while every earlier batch was full.
constexpr std::uint64_t PHOTON_PROGRESS = 4'000'000;

}  // namespace

float aces_fit(float x) {
  // Below zero the rational fit climbs back towards 1 (−1 would map to white): no light is black.
  if (!(x > 0.0f)) return 0.0f;
  // Worked value: x = 1 gives 2.54 / 3.16 ≈ 0.804.
  const float c = (x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f);
  // Also turns a NaN quotient into 0.
  if (!(c > 0.0f)) return 0.0f;
  return std::min(c, 1.0f);
}

std::uint8_t encode_gamma(float c) {
  // Truncates rather than rounds: c = 0.5 gives 0.7297 × 255 ≈ 186.07, stored as 186.
  const float v = std::pow(c, 0.45454544f) * 255.0f;
  // Zero and NaN (from a negative c) both become 0.
  if (!(v > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::min(v, 255.0f));
}

util::Image8 caustic_image(std::span<const float> map, std::uint32_t w, std::uint32_t h) {
  const std::size_t cells = std::size_t{w} * h;
  float peak = 1e-6f;
  // Only the first w × h × 3 values count, and never past the end of the map; the 1e-6 floor keeps
  // the division finite on an all-zero map.
  for (std::size_t i = 0; i < cells * 3 && i < map.size(); ++i) peak = std::max(peak, map[i]);
  util::Image8 img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.assign(cells * 3, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Flips vertically: image row 0 reads the last map row.
    const std::size_t src_row = std::size_t{h - 1 - y} * w * 3;
    const std::size_t dst_row = std::size_t{y} * w * 3;
    for (std::size_t i = 0; i < std::size_t{w} * 3; ++i) {
      // A map shorter than w × h × 3 pads the missing cells with black.
      const float value = src_row + i < map.size() ? map[src_row + i] : 0.0f;
      // A cell at the peak maps to aces_fit(4) ≈ 0.973, byte 251; a quarter of the peak maps to
      // aces_fit(1) ≈ 0.804, byte 230.
      img.pixels[dst_row + i] = encode_gamma(aces_fit(4.0f * value / peak));
    }
  }
  return img;
}

// Example: 10,500,000 photons give ten dispatches of 1,000,000 and one of 500,000, with
// checkpoints at 4,000,000 and 8,000,000 only; zero photons dispatch nothing, so the caller must
// still wait after the loop.
void fire_photon_batches(std::uint64_t photons, const std::function<void(std::uint32_t)>& dispatch,
                         const std::function<void(std::uint64_t)>& checkpoint) {
  std::uint64_t done = 0;
  while (done < photons) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(photons - done, PHOTON_BATCH));
    dispatch(n);
    done += n;
    if (done % PHOTON_PROGRESS == 0) checkpoint(done);
  }
}

void render_caustic_png(const harness::Scene& scene, const std::string& out_path, std::uint64_t photons,
                        std::uint32_t w, std::uint32_t h) {
  // Built before any check so that both the zero-side stop and a failed map creation report the
  // requested size.
  const std::string bad_size = fmt::format("invalid frame size {}x{}", w, h);
  if (w == 0 || h == 0) cli::fatal(bad_size);
  check_png_output_or_stop(out_path, "write caustic png");
  // The device is opened only after the size and output path checks have passed.
  auto [device, queue] = headless_device("caustic-device", "caustic");
  auto& log = logging::get("korvane::offscreen");
  auto tracer = photon::PhotonTracer::create(device, w, h);
  if (!tracer) cli::fatal(bad_size, tracer.error());
  if (auto ok = tracer->clear(device, queue); !ok) cli::fatal("caustic", ok.error());
  fire_photon_batches(
      photons,
      [&](std::uint32_t n) {
        if (auto ok = tracer->dispatch(device, queue, scene, n); !ok) cli::fatal("caustic", ok.error());
      },
      [&](std::uint64_t done) {
        // Waits for the queued dispatches so the logged count is work the device has finished.
        if (auto idle = device.poll_wait(); !idle) cli::fatal("caustic", idle.error());
        log.info("  {}/{} photons", done, photons);
      });
  // Covers the batches after the last checkpoint; the readback must see every dispatch.
  if (auto idle = device.poll_wait(); !idle) cli::fatal("caustic", idle.error());
  auto map = tracer->readback(device, queue);
  if (!map) cli::fatal("caustic readback", map.error());
  // Peak over the whole readback, only for the log; caustic_image computes its own over the first
  // w × h × 3 values.
  float peak = 1e-6f;
  for (float v : *map) peak = std::max(peak, v);
  log.info("caustic peak energy {:.1f}", peak);
  const util::Image8 img = caustic_image(*map, w, h);
  write_png_or_stop(out_path, img.pixels, w, h, "write caustic png");
}

void add_bloom(std::span<float> hdr, std::uint32_t w, std::uint32_t h, float strength) {
  // A NaN strength also returns here.
  if (!(strength > 0.0f) || w == 0 || h == 0) return;
  // Quarter size rounded up: w = 10 gives qw = 3, and the last block covers columns 8 and 9 only.
  const std::uint32_t qw = (w + 3) / 4, qh = (h + 3) / 4;
  std::vector<float> a(std::size_t{qw} * qh * 3, 0.0f), b(a.size(), 0.0f);
  // Bright pass: the mean over the block's pixels inside the image.
  for (std::uint32_t by = 0; by < qh; ++by) {
    for (std::uint32_t bx = 0; bx < qw; ++bx) {
      float sum[3] = {0.0f, 0.0f, 0.0f};
      // Counts only in-image pixels so edge blocks average over their partial area; it is at least
      // 1 because every block starts inside the image.
      int n = 0;
      for (std::uint32_t y = by * 4; y < std::min(by * 4 + 4, h); ++y) {
        for (std::uint32_t x = bx * 4; x < std::min(bx * 4 + 4, w); ++x) {
          const float* px = &hdr[(std::size_t{y} * w + x) * 3];
          for (int c = 0; c < 3; ++c) sum[c] += px[c] > 1.0f ? px[c] - 1.0f : 0.0f;  // NaN adds nothing
          ++n;
        }
      }
      for (int c = 0; c < 3; ++c) a[(std::size_t{by} * qw + bx) * 3 + c] = sum[c] / float(n);
    }
  }
  float weight[31];
  float z = 0.0f;
  // Weights e^(−i²/72), about 0.044 at the ends; z is their sum, so each pass divides by it to
  // keep total energy.
  for (int i = -15; i <= 15; ++i) z += weight[i + 15] = std::exp(-0.5f * (float(i) / 6.0f) * (float(i) / 6.0f));
  // Horizontal pass from `a` into `b`; the vertical pass writes back into `a`, which then holds
  // the blurred quarter image.
  for (std::uint32_t y = 0; y < qh; ++y) {
    for (std::uint32_t x = 0; x < qw; ++x) {
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (int i = -15; i <= 15; ++i) {
        // Clamping repeats the border texel instead of reading outside the row.
        const auto sx = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{x} + i, 0, qw - 1));
        for (int c = 0; c < 3; ++c) acc[c] += weight[i + 15] * a[(std::size_t{y} * qw + sx) * 3 + c];
      }
      for (int c = 0; c < 3; ++c) b[(std::size_t{y} * qw + x) * 3 + c] = acc[c] / z;
    }
  }
  for (std::uint32_t y = 0; y < qh; ++y) {
    for (std::uint32_t x = 0; x < qw; ++x) {
      float acc[3] = {0.0f, 0.0f, 0.0f};
      for (int i = -15; i <= 15; ++i) {
        const auto sy = static_cast<std::uint32_t>(std::clamp<std::int64_t>(std::int64_t{y} + i, 0, qh - 1));
        for (int c = 0; c < 3; ++c) acc[c] += weight[i + 15] * b[(std::size_t{sy} * qw + x) * 3 + c];
      }
      for (int c = 0; c < 3; ++c) a[(std::size_t{y} * qw + x) * 3 + c] = acc[c] / z;
    }
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    // The cap keeps y0 at most qh − 2 so y1 is a real texel: h = 10, qh = 3, y = 9 gives 2.25,
    // capped to 1.999, so y0 = 1, y1 = 2.
    const float fy = std::min(0.25f * float(y), float(qh) - 1.001f);
    for (std::uint32_t x = 0; x < w; ++x) {
      const float fx = std::min(0.25f * float(x), float(qw) - 1.001f);
      // A quarter image one texel wide or tall gives a negative limit: stay on texel 0.
      const float cx = std::max(fx, 0.0f), cy = std::max(fy, 0.0f);
      const std::uint32_t x0 = std::uint32_t(cx), y0 = std::uint32_t(cy);
      const std::uint32_t x1 = std::min(x0 + 1, qw - 1), y1 = std::min(y0 + 1, qh - 1);
      const float tx = cx - float(x0), ty = cy - float(y0);
      for (int c = 0; c < 3; ++c) {
        auto at = [&](std::uint32_t xx, std::uint32_t yy) { return a[(std::size_t{yy} * qw + xx) * 3 + c]; };
        const float top = at(x0, y0) * (1.0f - tx) + at(x1, y0) * tx;
        const float bottom = at(x0, y1) * (1.0f - tx) + at(x1, y1) * tx;
        // Adds to the existing HDR value; the source image is not replaced.
        hdr[(std::size_t{y} * w + x) * 3 + c] += strength * (top * (1.0f - ty) + bottom * ty);
      }
    }
  }
}

glm::vec3 hero_grade(glm::vec3 c) {
  c.x *= 0.98f;
  c.z *= 1.025f;
  const float luma = 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
  return glm::vec3(luma) + 0.8f * (c - glm::vec3(luma));
}

float hero_contrast(float c) {
  // Maps 0.012 to 0 and 1 to 1; c = 0.5 gives z ≈ 0.494 and a result of about 0.493.
  const float z = std::max((c - 0.012f) / 0.988f, 0.0f);
  return 0.7f * z + 0.3f * z * z * (3.0f - 2.0f * z);
}

util::Image8 finish_spectral(std::span<const float> accum, std::uint32_t w, std::uint32_t h, float bloom, bool hero) {
  const std::size_t pixels = std::size_t{w} * h;
  std::vector<float> hdr(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    // The fourth value is the sample count; the floor of 1 avoids dividing by zero on unsampled
    // pixels. `accum` must hold w × h × 4 values.
    const float count = std::max(accum[i * 4 + 3], 1.0f);
    for (int c = 0; c < 3; ++c) hdr[i * 3 + c] = accum[i * 4 + c] / count * 3.0f;
  }
  add_bloom(hdr, w, h, bloom);
  util::Image8 img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    glm::vec3 c{hdr[i * 3], hdr[i * 3 + 1], hdr[i * 3 + 2]};
    if (hero) c = hero_grade(c);
    for (int k = 0; k < 3; ++k) {
      float v = aces_fit(c[k]);  // NaN becomes 0 here
      // Applied after the fit, where the channel is already in 0 … 1 as the curve expects.
      if (hero) v = hero_contrast(v);
      img.pixels[i * 3 + k] = encode_gamma(v);
    }
  }
  return img;
}

void render_to_png(const harness::Scene& scene, const std::string& out_path, std::uint32_t spp, std::uint32_t w,
                   std::uint32_t h, bool hero, const SpectralOptions& options) {
  // Clamped first, so every size message and check below sees the clamped size.
  draft_clamp(spp, w, h);
  const std::string bad_size = fmt::format("invalid frame size {}x{}", w, h);
  if (w == 0 || h == 0) cli::fatal(bad_size);
  check_png_output_or_stop(out_path);
  auto [device, queue] = headless_device("headless-device", "headless");
  // The side limit comes from the device, so this check can only run once it is open.
  const std::uint32_t max_dim = device.limits().max_texture_dimension_2d;
  if (w > max_dim || h > max_dim) cli::fatal(bad_size, fmt::format("the device allows at most {} pixels a side", max_dim));
  auto& log = logging::get("korvane::offscreen");

  const std::uint32_t map_u = hero ? 2048 : 512, map_v = hero ? 1024 : 512;
  auto photons = photon::PhotonTracer::create(device, map_u, map_v);
  if (!photons) cli::fatal("caustic", photons.error());
  if (auto ok = photons->clear(device, queue); !ok) cli::fatal("caustic", ok.error());
  const std::uint32_t batches = options.photon_batches.value_or(hero ? 150 : 60);
  log.info("firing {}M photons for caustic ...", batches);
  // All batches are queued without waiting; the single poll_wait after the loop waits for them
  // before the tracer reads the map.
  for (std::uint32_t i = 0; i < batches; ++i) {
    if (auto ok = photons->dispatch(device, queue, scene, PHOTON_BATCH); !ok) cli::fatal("caustic", ok.error());
  }
  if (auto idle = device.poll_wait(); !idle) cli::fatal("caustic", idle.error());

  constexpr auto present_format = gpu::TextureFormat::rgba8_unorm_srgb;
  auto tracer = tracer::Tracer::create(device, present_format, w, h, photons->caustic(), map_u, map_v);
  if (!tracer) cli::fatal("spectral tracer", tracer.error());
  tracer->mode = hero ? 1 : 0;
  // The render needs an attachment of the present format, but the image is taken from the
  // accumulation readback, never from this texture.
  auto target = device.create_texture({"dummy-target", w, h, present_format, gpu::TextureUsage::render_attachment});
  if (!target) cli::fatal("spectral tracer", target.error());
  auto target_view = target->create_view("dummy-target-view");
  if (!target_view) cli::fatal("spectral tracer", target_view.error());

  log.info("rendering {} samples at {}x{} ...", spp, w, h);
  for (std::uint32_t m = 0; m < spp; ++m) {
    if (auto ok = tracer->render(device, queue, scene, *target_view); !ok) cli::fatal("spectral tracer", ok.error());
    // Waits and logs at m = 0, 64, 128 …; the logged number is the zero-based index of the sample
    // just queued.
    if (m % 64 == 0) {
      if (auto idle = device.poll_wait(); !idle) cli::fatal("spectral tracer", idle.error());
      log.info("  sample {}/{}", m, spp);
    }
  }
  // The final wait must come before the accumulation readback.
  if (auto idle = device.poll_wait(); !idle) cli::fatal("spectral tracer", idle.error());
  auto accum = tracer->readback_accum(device, queue);
  if (!accum) cli::fatal("readback", accum.error());
  const util::Image8 img = finish_spectral(*accum, w, h, scene.bloom, hero);
  write_png_or_stop(out_path, img.pixels, w, h);
}

}  // namespace offscreen
