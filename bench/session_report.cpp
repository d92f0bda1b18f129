// The session report over a generated telemetry log of 1,000,000 records (about 150 MB): seconds
// to summarise it and the peak resident memory of the process. Target: under 2 s and 64 MB.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include "telemetry/telemetry.hpp"

int main() {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("korvane-bench-telemetry-{}.jsonl", ::getpid());
  {
    std::ofstream out(path, std::ios::binary);
    const char* tiers[] = {"draft", "preview", "final"};
    for (std::uint32_t i = 0; i < 1'000'000; ++i)
      out << telemetry::format_record(1700000000 + i, i % 2 ? "reel" : "reel-shot", fmt::format("scenes/shot-{}.json", i % 97),
                                      tiers[i % 3], i % 240, (i * 7919u) % 100000, "lathe")
          << '\n';
  }
  const auto start = std::chrono::steady_clock::now();
  std::ifstream in(path, std::ios::binary);
  const std::string text = telemetry::summarize(in);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(path);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("session_report records=1000000 seconds=%.3f\n", seconds);
  std::printf("session_report records=1000000 peak_rss_mb=%.1f\n", double(usage.ru_maxrss) / 1024.0);
  return text.starts_with("session-report (1000000 renders") ? 0 : 1;
}
