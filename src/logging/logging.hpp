#pragma once
// The logger facade. Named loggers are the log targets ("korvane", "korvane::view", ...); a
// target is made on first use with the level the filter gives it. The filter comes from
// KORVANE_LOG in spdlog's level syntax ("info,korvane::gem=debug"); the colour style from
// KORVANE_LOG_STYLE ("auto", "always", "never"). Everything goes to standard error. Every
// message is escaped with util::one_line before any sink sees it: control characters, C1 controls,
// bidirectional overrides and stray bytes from a quoted file never reach the terminal raw.
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace logging {

// Level per target. A target not named takes the level of its nearest named parent
// ("korvane=debug" covers "korvane::view"), else the default.
struct Filter {
  spdlog::level::level_enum fallback = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;

  [[nodiscard]] spdlog::level::level_enum level_for(std::string_view target) const;
};

// The filter used when KORVANE_LOG is unset: info, Vulkan driver messages at error only.
inline constexpr std::string_view default_filter = "info,korvane::vulkan=error";

// Parses "level", "target=level" and comma-separated lists of both; later entries win.
[[nodiscard]] std::expected<Filter, std::string> parse_filter(std::string_view text);

// Reads KORVANE_LOG and KORVANE_LOG_STYLE and (re)configures every target. A bad filter falls
// back to the default with one warning. Safe to call more than once.
void init();

// The logger of a target, created on first use.
[[nodiscard]] spdlog::logger& get(std::string_view target = "korvane");
// The same logger as a share, for threads that may outlive the program's static objects.
[[nodiscard]] std::shared_ptr<spdlog::logger> share(std::string_view target = "korvane");

}  // namespace logging
