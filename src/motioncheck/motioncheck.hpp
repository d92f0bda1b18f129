#pragma once
// The motion check: ffmpeg measures the mean brightness of the difference between successive
// frames of a sequence ("frame_0000.png", ...); the report shows a sparkline of those
// differences and the positions that look stalled (nothing moves) or jumpy (a cut or spike).
// It reads the frames and writes nothing; it never changes the exit status.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace motioncheck {

// The differences in ffmpeg's metadata output: every line "lavfi.signalstats.YAVG={value}"
// (surrounding blanks and a CR dropped, ill-formed UTF-8 replaced) whose value reads as a
// float; all other lines are passed over.
[[nodiscard]] std::vector<float> parse(const std::vector<std::string>& lines);

// Statistics, sparkline and suspicious positions of at least two differences.
struct Analysis {
  std::size_t count = 0;
  float min = 0, mean = 0, max = 0;
  std::string sparkline;  // at most 72 block characters U+2581 to U+2588
  std::vector<std::uint32_t> stalled, spikes;
};
[[nodiscard]] Analysis analyse(const std::vector<float>& deltas);

// The first 16 positions joined by ","; past 16, followed by " … (+{n} more)".
[[nodiscard]] std::string brief(const std::vector<std::uint32_t>& positions);

// The report text of an analysis of `dir` (what `run` prints to standard output).
[[nodiscard]] std::string report(std::string_view dir, const Analysis& a);

// The whole `--motioncheck` mode: runs ffmpeg over "{dir}/frame_%04d.png" and prints the report,
// or one line on standard error ("motioncheck: ffmpeg not run ({})", "motioncheck: not enough
// frames in {}").
void run(const std::string& dir);

}  // namespace motioncheck
