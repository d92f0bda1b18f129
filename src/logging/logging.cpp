/*
 * Holds one process-wide State behind a function-local static: a mutex, the current Filter, a
 * single stderr colour sink and the map of loggers by target. share() finds or creates an
 * EscapingLogger for a target under that mutex and sets its level from the filter. init()
 * re-parses the environment and pushes fresh levels into every logger already made, so targets
 * created before or after it follow the same filter. Filter::level_for walks a target's "::"
 * prefixes to find its level.
 */
#include "logging/logging.hpp"

#include <memory>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_color_sinks.h>

#include "util/env.hpp"
#include "util/text.hpp"

using util::trim;

namespace logging {
namespace {

// A logger whose messages reach every sink escaped (util::one_line): a name or path quoted from a
// file can neither drive the terminal nor split the line. The escape is made here, before the
// sinks, so that the colour codes the terminal sink puts around the level stay intact and every
// sink, a test's capture included, sees the same text.
class EscapingLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  // An unchanged message passes through without a copy; otherwise a copy of the log_msg points its
  // payload at `escaped`, which lives until the base call, and with it every sink, has returned.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    std::string escaped = util::one_line(text);
    if (escaped == text) return spdlog::logger::sink_it_(msg);
    spdlog::details::log_msg copy = msg;
    copy.payload = escaped;
    spdlog::logger::sink_it_(copy);
  }
};

struct State {
  State() {
    filter = *parse_filter(default_filter);
    // One sink serves every logger, so init() can change the colour mode for all of them in one
    // place; %^…%$ marks the padded level as the coloured span.
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
    sink->set_pattern("[%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n] %v");
  }
  std::mutex mutex;
  Filter filter;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink;
  // std::less<> lets find() take a string_view target without building a std::string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State s;
  return s;
}

std::expected<spdlog::level::level_enum, std::string> parse_level(std::string_view word) {
  static const std::pair<std::string_view, spdlog::level::level_enum> names[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug}, {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},   {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"err", spdlog::level::err},     {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (auto [name, level] : names)
    if (name == word) return level;
  return std::unexpected(fmt::format("unknown log level `{}`", word));
}

}  // namespace

// For "korvane::import::glb" it tries that name, then "korvane::import", then "korvane", then the
// fallback; the nearest named ancestor wins.
spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  std::string_view name = target;
  for (;;) {
    if (auto it = targets.find(name); it != targets.end()) return it->second;
    auto cut = name.rfind("::");
    if (cut == std::string_view::npos) return fallback;
    name = name.substr(0, cut);
  }
}

// Items are split on commas and trimmed, and empty items are skipped, so "info,, gem = debug,"
// parses; the first bad item fails the whole text.
std::expected<Filter, std::string> parse_filter(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(item);
      if (!level) return std::unexpected(level.error());
      filter.fallback = *level;
      continue;
    }
    auto target = trim(item.substr(0, eq));
    auto level = parse_level(trim(item.substr(eq + 1)));
    if (target.empty()) return std::unexpected(fmt::format("log filter entry `{}` names no target", item));
    if (!level) return std::unexpected(level.error());
    filter.targets[std::string(target)] = *level;
  }
  return filter;
}

void init() {
  auto& s = state();
  std::string warning;
  {
    std::lock_guard lock(s.mutex);
    auto text = util::env("KORVANE_LOG");
    auto parsed = parse_filter(text ? *text : std::string(default_filter));
    if (parsed) {
      s.filter = std::move(*parsed);
      // A user filter that says nothing about the driver still keeps its chatter down.
      if (!s.filter.targets.contains("korvane::vulkan") && s.filter.fallback < spdlog::level::err)
        s.filter.targets["korvane::vulkan"] = spdlog::level::err;
    } else {
      s.filter = *parse_filter(default_filter);
      warning = fmt::format("KORVANE_LOG ignored: {}", parsed.error());
    }
    auto style = util::env("KORVANE_LOG_STYLE").value_or("auto");
    s.sink->set_color_mode(style == "always"  ? spdlog::color_mode::always
                           : style == "never" ? spdlog::color_mode::never
                                              : spdlog::color_mode::automatic);
    for (auto& [name, logger] : s.loggers) logger->set_level(s.filter.level_for(name));
  }
  // Logged only after the lock is released, because get() goes through share(), which takes the
  // same non-recursive mutex.
  if (!warning.empty()) get().warn("{}", warning);
}

std::shared_ptr<spdlog::logger> share(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> logger = std::make_shared<EscapingLogger>(std::string(target), s.sink);
  logger->set_level(s.filter.level_for(target));
  logger->flush_on(spdlog::level::warn);
  s.loggers.emplace(std::string(target), logger);
  return logger;
}

spdlog::logger& get(std::string_view target) { return *share(target); }

}  // namespace logging
