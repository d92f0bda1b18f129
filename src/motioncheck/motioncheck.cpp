/*
 * The motion check runs as one chain: run has ffmpeg print a difference statistic per frame pair,
 * parse keeps the YAVG values from the captured lines, analyse turns them into min, mean, max, a
 * sparkline and two lists of positions, and report formats those, shortening long lists with
 * brief. Nothing is shared between calls, and run only reaches analyse with at least two values.
 */
#include "motioncheck/motioncheck.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "util/num.hpp"
#include "util/process.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace motioncheck {
namespace {

constexpr std::string_view kPrefix = "lavfi.signalstats.YAVG=";
constexpr std::size_t kSparkWidth = 72;
constexpr std::size_t kBriefCount = 16;

// ffmpeg reads the pattern with printf-like rules: a '%' of the folder itself is doubled.
std::string input_pattern(std::string_view dir) {
  std::string out;
  for (char c : dir) {
    out += c;
    if (c == '%') out += '%';
  }
  return out + "/frame_%04d.png";
}

}  // namespace

std::vector<float> parse(const std::vector<std::string>& lines) {
  std::vector<float> out;
  for (const std::string& raw : lines) {
    const std::string text = util::utf8_lossy(raw);
    std::string_view line = util::trim(text);
    if (!line.starts_with(kPrefix)) continue;
    if (auto v = util::parse_f32(util::trim(line.substr(kPrefix.size())), util::F32Syntax::ieee)) out.push_back(*v);
  }
  return out;
}

Analysis analyse(const std::vector<float>& d) {
  Analysis a;
  a.count = d.size();
  if (d.empty()) return a;
  a.max = 0.0f;
  a.min = std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  for (float v : d) {
    if (v > a.max) a.max = v;  // NaN compares false: passed over
    if (v < a.min) a.min = v;
    sum += v;
  }
  a.mean = sum / static_cast<float>(d.size());

  // One block per value up to 72 values; longer series are sampled, so with 144 values k picks
  // d[0], d[2], ..., d[142].
  const std::size_t n = std::min(d.size(), kSparkWidth);
  static constexpr const char* blocks[8] = {"\u2581", "\u2582", "\u2583", "\u2584", "\u2585", "\u2586", "\u2587", "\u2588"};
  for (std::size_t k = 0; k < n; ++k) {
    const float v = d[k * d.size() / n];
    int level = 0;
    // The level is v / max scaled to 0..7 and rounded: v at half of max gives 3.5, which rounds to
    // 4, the fifth block. A value at or below 0, or a max of 0, gives the lowest block.
    if (a.max > 0.0f) {
      const float x = v / a.max;
      if (x > 0.0f) level = std::min(7, static_cast<int>(std::lround(std::min(x, 1.0f) * 7.0f)));
    }
    a.sparkline += blocks[level];
  }
  // Index 0 has no predecessor and is never flagged. A spike must exceed three times the previous
  // value (floored at 0.0001) and also the mean: 0.1 then 0.5 with a mean of 0.2 is a spike.
  for (std::size_t i = 1; i < d.size(); ++i) {
    if (d[i] < 0.02f * a.max) a.stalled.push_back(static_cast<std::uint32_t>(i));
    if (d[i] > 3.0f * std::max(d[i - 1], 0.0001f) && d[i] > a.mean) a.spikes.push_back(static_cast<std::uint32_t>(i));
  }
  return a;
}

std::string brief(const std::vector<std::uint32_t>& positions) {
  std::string joined;
  for (std::size_t i = 0; i < positions.size() && i < kBriefCount; ++i) {
    if (i > 0) joined += ',';
    joined += std::to_string(positions[i]);
  }
  // Example: 20 positions give the first 16, then " … (+4 more)".
  if (positions.size() <= kBriefCount) return joined;
  return fmt::format("{} \u2026 (+{} more)", joined, positions.size() - kBriefCount);
}

std::string report(std::string_view dir, const Analysis& a) {
  std::string out = fmt::format("motioncheck {}\n", util::one_line(dir));
  out += fmt::format("  {} frame-deltas  min={:.4f} mean={:.4f} max={:.4f}\n", a.count, a.min, a.mean, a.max);
  out += fmt::format("  {}\n", a.sparkline);
  out += a.stalled.empty() ? std::string("  stalled: none\n")
                           : fmt::format("  STALLED (motion ~0) at frames: {}\n", brief(a.stalled));
  out += a.spikes.empty() ? std::string("  spikes: none\n") : fmt::format("  SPIKES (cut/jump) at frames: {}\n", brief(a.spikes));
  return out;
}

void run(const std::string& dir) {
  // The filter chain takes the difference of each frame and the one before it, makes it gray,
  // measures it with signalstats and prints the metadata to standard output. The null muxer
  // discards the video.
  util::Command ffmpeg{"ffmpeg",
                       {"-loglevel", "error", "-i", input_pattern(dir), "-vf",
                        "tblend=all_mode=difference,format=gray,signalstats,metadata=print:file=-", "-f", "null", "-"},
                       util::Redirect::null_device(),
                       {},
                       util::Redirect::null_device(),
                       {}};
  auto captured = util::run_capture(ffmpeg);
  if (!captured) {
    util::put_line(stderr, fmt::format("motioncheck: ffmpeg not run ({})", captured.error()));
    return;
  }
  const auto deltas = parse(captured->lines);
  if (deltas.size() < 2) {
    util::put_line(stderr, fmt::format("motioncheck: not enough frames in {}", dir));
    return;
  }
  util::put_text(stdout, report(dir, analyse(deltas)));
}

}  // namespace motioncheck
