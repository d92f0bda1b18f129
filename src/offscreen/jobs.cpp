/*
 * Small helpers shared by the render jobs. Each failure goes through cli::fatal with a fixed first
 * part, so callers get no error value back.
 */
#include "offscreen/jobs.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "draft/draft.hpp"
#include "logging/logging.hpp"
#include "util/png.hpp"

namespace offscreen {

bool draft_clamp(std::uint32_t& spp, std::uint32_t& w, std::uint32_t& h) {
  if (!draft::active()) return false;
  spp = std::min<std::uint32_t>(spp, 64);
  // Examples: 1920 becomes 960 and 34 becomes 17, while any side below 34, even 10, becomes 16.
  auto side = [](std::uint32_t v) { return v < 34 ? 16u : v >> 1; };
  w = side(w);
  h = side(h);
  logging::get("korvane::draft").warn("DRAFT: {} spp at {}x{}", spp, w, h);
  return true;
}

std::string frame_path(const std::string& dir, std::uint32_t index, int digits) {
  // The nested width is a minimum: index 7 with 4 digits gives frame_0007.png, and index 12345
  // gives frame_12345.png.
  return fmt::format("{}/frame_{:0{}}.png", dir, index, digits);
}

void create_frames_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // The error_code form reports failure here instead of throwing; a folder that already exists is
  // not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) cli::fatal("create frames dir", fmt::format("{}: {}", dir.string(), ec.message()));
}

void converge_in_chunks(std::uint32_t spp, const std::function<void(std::uint32_t)>& converge) {
  auto& log = logging::get("korvane::offscreen");
  std::uint32_t done = 0;
  while (done < spp) {
    // Example: 300 samples run as 128, 128 and 44; 0 samples call nothing and log nothing.
    std::uint32_t n = std::min<std::uint32_t>(spp - done, 128);
    converge(n);
    done += n;
    log.info("  sample {}/{}", done, spp);
  }
}

void write_png_or_stop(const std::filesystem::path& path, std::span<const std::uint8_t> rgb, std::uint32_t w, std::uint32_t h,
                       const char* stop_message, std::uint32_t channels) {
  auto written = util::write_png(path, rgb, w, h, channels);
  if (!written) cli::fatal(stop_message, written.error());
  logging::get("korvane::offscreen").info("wrote {}", path.string());
}

void check_png_output_or_stop(const std::filesystem::path& path, const char* stop_message) {
  if (auto ready = util::check_png_output(path); !ready) cli::fatal(stop_message, ready.error());
}

}  // namespace offscreen
