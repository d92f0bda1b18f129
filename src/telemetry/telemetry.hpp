#pragma once
// The telemetry log of the shot and reel jobs and the session report that reads it back.
//
// Every timed run appends one JSON record line to "renders/.telemetry.jsonl" in one write(2) on
// an O_APPEND descriptor, so concurrent runs never interleave their lines on a local file
// system. Text fields are written as valid JSON whatever their bytes (ill-formed UTF-8 becomes
// U+FFFD). Nothing here ever stops the program: file errors are dropped.
#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

namespace telemetry {

inline constexpr std::string_view kLogPath = "renders/.telemetry.jsonl";

// One record line without its newline: {"ts":…,"cmd":…,"scene":…,"tier":…,"frames":…,"ms":…,
// "ok":…,"note":…}, no spaces, "ok" true when frames is not 0.
[[nodiscard]] std::string format_record(std::uint64_t ts, std::string_view cmd, std::string_view scene,
                                        std::string_view tier, std::uint32_t frames, std::uint64_t ms,
                                        std::string_view note);

// Whole milliseconds of a duration, rounded down (0 for a negative one).
[[nodiscard]] std::uint64_t whole_ms(std::chrono::nanoseconds elapsed);

// One timed run: "reel", "reel-shot" or "alpha-shot", the document path as typed, the tier.
struct Timer {
  std::string cmd, scene, tier;
  std::chrono::steady_clock::time_point started;

  [[nodiscard]] static Timer start(std::string cmd, std::string scene, std::string tier);
  // Appends the record (creating "renders" and the log, mode 0666 before the umask) and logs
  // "telemetry: {cmd} {tier} {ms}ms {frames}f" under "korvane::telemetry" either way.
  void done(std::uint32_t frames, std::string_view note) &&;
};

// The session report of a log read as a stream: lines over 1 MiB or that do not parse as JSON
// are skipped; sums saturate; the five slowest are kept in file order among equals. Gives
// "session-report: empty log\n" when no line parses.
[[nodiscard]] std::string summarize(std::istream& log);

// The whole `--session-report` mode: prints the summary of kLogPath, or
// "session-report: no telemetry yet (renders/.telemetry.jsonl)" when it is not a regular file
// or cannot be read to its end.
void report();

}  // namespace telemetry
