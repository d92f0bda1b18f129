#include "offscreen/prism.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/offscreen.hpp"
#include "photon/photon.hpp"

namespace offscreen {
namespace {

constexpr std::uint32_t PHOTON_BATCH = 1'000'000;
constexpr std::uint64_t PHOTON_PROGRESS = 4'000'000;

}  // namespace

float aces_fit(float x) {
  // Below zero the rational fit climbs back towards 1 (−1 would map to white): no light is black.
  if (!(x > 0.0f)) return 0.0f;
  const float c = (x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f);
  if (!(c > 0.0f)) return 0.0f;
  return std::min(c, 1.0f);
}

std::uint8_t encode_gamma(float c) {
  const float v = std::pow(c, 0.45454544f) * 255.0f;
  if (!(v > 0.0f)) return 0;
  return static_cast<std::uint8_t>(std::min(v, 255.0f));
}

util::Image8 caustic_image(std::span<const float> map, std::uint32_t w, std::uint32_t h) {
  const std::size_t cells = std::size_t{w} * h;
  float peak = 1e-6f;
  for (std::size_t i = 0; i < cells * 3 && i < map.size(); ++i) peak = std::max(peak, map[i]);
  util::Image8 img;
  img.width = w;
  img.height = h;
  img.channels = 3;
  img.pixels.assign(cells * 3, 0);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::size_t src_row = std::size_t{h - 1 - y} * w * 3;
    const std::size_t dst_row = std::size_t{y} * w * 3;
    for (std::size_t i = 0; i < std::size_t{w} * 3; ++i) {
      const float value = src_row + i < map.size() ? map[src_row + i] : 0.0f;
      img.pixels[dst_row + i] = encode_gamma(aces_fit(4.0f * value / peak));
    }
  }
  return img;
}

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
  const std::string bad_size = fmt::format("invalid frame size {}x{}", w, h);
  if (w == 0 || h == 0) cli::fatal(bad_size);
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
        if (auto idle = device.poll_wait(); !idle) cli::fatal("caustic", idle.error());
        log.info("  {}/{} photons", done, photons);
      });
  if (auto idle = device.poll_wait(); !idle) cli::fatal("caustic", idle.error());
  auto map = tracer->readback(device, queue);
  if (!map) cli::fatal("caustic readback", map.error());
  float peak = 1e-6f;
  for (float v : *map) peak = std::max(peak, v);
  log.info("caustic peak energy {:.1f}", peak);
  const util::Image8 img = caustic_image(*map, w, h);
  write_png_or_stop(out_path, img.pixels, w, h, "write caustic png");
}

}  // namespace offscreen
