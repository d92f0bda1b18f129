#include "telemetry/telemetry.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/logging.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace telemetry {
namespace {

constexpr std::size_t kMaxLine = std::size_t(1) << 20;
constexpr std::size_t kSlowest = 5;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// What the report takes from one record.
struct Record {
  std::uint64_t ms = 0, frames = 0;
  bool failed = false;
  std::optional<std::string> cmd, tier, scene;
};

// A count field: a JSON number holding a non-negative integer, else 0.
std::uint64_t count_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return 0;
}

std::optional<std::string> text_of(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

// A line that parses as any JSON value is a record; an object gives its known fields (a repeated
// key keeps its last value).
std::optional<Record> parse_line(std::string_view line) {
  std::string fixed;
  if (!util::is_utf8(line)) {
    fixed = util::utf8_lossy(line);
    line = fixed;
  }
  util::json::Reader r(line);
  Record rec;
  auto kind = r.peek();
  if (!kind) return std::nullopt;
  if (*kind == util::json::Kind::object) {
    r.begin_object();
    while (auto key = r.next_key()) {
      auto value = r.tree();
      if (!value) break;
      if (*key == "ms") rec.ms = count_of(*value);
      else if (*key == "frames") rec.frames = count_of(*value);
      else if (*key == "ok") rec.failed = value->is_boolean() && !value->get<bool>();
      else if (*key == "cmd") rec.cmd = text_of(*value);
      else if (*key == "tier") rec.tier = text_of(*value);
      else if (*key == "scene") rec.scene = text_of(*value);
    }
    r.end_object();
  } else {
    r.skip();
  }
  r.finish();
  if (!r.ok()) return std::nullopt;
  return rec;
}

struct Slow {
  std::uint64_t ms, frames;
  std::string cmd, tier, scene;
};

class Summary {
 public:
  void add(Record&& rec) {
    ++records_;
    ms_ = sat_add(ms_, rec.ms);
    frames_ = sat_add(frames_, rec.frames);
    if (rec.failed) ++failed_;
    if (rec.tier)
      for (std::size_t t = 0; t < kTiers.size(); ++t)
        if (*rec.tier == kTiers[t]) {
          ++tier_runs_[t];
          tier_ms_[t] = sat_add(tier_ms_[t], rec.ms);
        }
    // Stable: a record enters only by beating a kept one, so equals keep file order.
    if (slowest_.size() == kSlowest && rec.ms <= slowest_.back().ms) return;
    auto at = std::upper_bound(slowest_.begin(), slowest_.end(), rec.ms, [](std::uint64_t ms, const Slow& s) { return ms > s.ms; });
    slowest_.insert(at, Slow{rec.ms, rec.frames, rec.cmd.value_or("?"), rec.tier.value_or("?"), rec.scene.value_or("")});
    if (slowest_.size() > kSlowest) slowest_.pop_back();
  }

  [[nodiscard]] std::string text() const {
    if (records_ == 0) return "session-report: empty log\n";
    std::string out = fmt::format("session-report ({} renders, {:.1f}s total)\n", records_, double(ms_) / 1000.0);
    if (frames_ > 0) out += fmt::format("  {} frames, {:.0f} ms/frame avg\n", frames_, double(ms_) / double(frames_));
    if (failed_ > 0) out += fmt::format("  \u26a0 {} failed render(s)\n", failed_);
    for (std::size_t t = 0; t < kTiers.size(); ++t)
      if (tier_runs_[t] > 0) out += fmt::format("  tier {:<8} {:>3} runs  {:.1f}s\n", kTiers[t], tier_runs_[t], double(tier_ms_[t]) / 1000.0);
    out += "  slowest:\n";
    // Names from the log, each kept on its line.
    for (const Slow& s : slowest_)
      out += fmt::format("    {:>6}ms  {} {} {}f  {}\n", s.ms, util::one_line(s.cmd), util::one_line(s.tier), s.frames, util::one_line(s.scene));
    return out;
  }

 private:
  static constexpr std::array<std::string_view, 3> kTiers = {"draft", "preview", "final"};
  std::uint64_t records_ = 0, ms_ = 0, frames_ = 0, failed_ = 0;
  std::array<std::uint64_t, 3> tier_runs_{}, tier_ms_{};
  std::vector<Slow> slowest_;
};

}  // namespace

std::string format_record(std::uint64_t ts, std::string_view cmd, std::string_view scene, std::string_view tier,
                          std::uint32_t frames, std::uint64_t ms, std::string_view note) {
  std::string out = fmt::format("{{\"ts\":{},\"cmd\":", ts);
  util::append_json_string(out, cmd);
  out += ",\"scene\":";
  util::append_json_string(out, scene);
  out += ",\"tier\":";
  util::append_json_string(out, tier);
  out += fmt::format(",\"frames\":{},\"ms\":{},\"ok\":{},\"note\":", frames, ms, frames != 0 ? "true" : "false");
  util::append_json_string(out, note);
  out += '}';
  return out;
}

std::uint64_t whole_ms(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

Timer Timer::start(std::string cmd, std::string scene, std::string tier) {
  return Timer{std::move(cmd), std::move(scene), std::move(tier), std::chrono::steady_clock::now()};
}

void Timer::done(std::uint32_t frames, std::string_view note) && {
  const std::uint64_t ms = whole_ms(std::chrono::steady_clock::now() - started);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const std::string line = format_record(secs > 0 ? std::uint64_t(secs) : 0, cmd, scene, tier, frames, ms, note) + "\n";
  std::error_code ignored;
  std::filesystem::create_directories("renders", ignored);
  const std::string path(kLogPath);
  // Non-blocking so that a FIFO in the log's place (no reader: ENXIO) cannot hold a job at its end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd >= 0) {
    // One write: O_APPEND places the whole line at the end in one step.
    ssize_t n;
    do {
      n = ::write(fd, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
  }
  logging::get("korvane::telemetry").info("telemetry: {} {} {}ms {}f", cmd, tier, ms, frames);
}

std::string summarize(std::istream& log) {
  Summary summary;
  std::string line;
  bool overlong = false;
  auto end_line = [&] {
    if (!overlong) {
      std::string_view text = line;
      if (text.ends_with('\r')) text.remove_suffix(1);
      if (auto rec = parse_line(text)) summary.add(std::move(*rec));
    }
    line.clear();
    overlong = false;
  };
  std::vector<char> buf(std::size_t(1) << 16);
  while (log) {
    log.read(buf.data(), std::streamsize(buf.size()));
    const std::size_t got = static_cast<std::size_t>(log.gcount());
    if (got == 0) break;
    std::string_view chunk(buf.data(), got);
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!overlong) {
        if (line.size() + piece.size() > kMaxLine) {
          overlong = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      end_line();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!line.empty() || overlong) end_line();
  return summary.text();
}

void report() {
  const std::string no_log = fmt::format("session-report: no telemetry yet ({})\n", kLogPath);
  // A folder opens as a stream and fails only when read, and a FIFO would wait for a writer:
  // only a regular file is a log. A read that fails part way leaves the stream bad, and a summary
  // of the part read would pass for the whole log.
  std::error_code ec;
  std::string text = no_log;
  if (std::filesystem::is_regular_file(std::string(kLogPath), ec)) {
    std::ifstream log{std::string(kLogPath), std::ios::binary};
    if (log) {
      std::string summary = summarize(log);
      if (!log.bad()) text = std::move(summary);
    }
  }
  util::put_text(stdout, text);
}

}  // namespace telemetry
