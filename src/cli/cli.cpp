/*
 * Reads the process arguments and starts one job from them. The readers all build on `position`,
 * which finds the first exact match, so a repeated flag only counts where it first appears. `run`
 * answers the manual and version flags first, in that order. Otherwise it picks the mode, sets the
 * draft switch from that mode, warns about unknown options, and then either opens the prism window
 * or hands the mode index to `dispatch`.
 */
#include "cli/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "draft/draft.hpp"
#include "logging/logging.hpp"
#include "manual/manual.hpp"
#include "prism_app/prism_app.hpp"
#include "util/env.hpp"
#include "util/num.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace cli {

// `find_mode` tests these in array order, so with "--cloud --view" both present the run is
// "--cloud" (index 7), not "--view" (index 11).
const std::array<std::string_view, 45> mode_flags = {
    "--bake-strike", "--scene-new",   "--export-glb",     "--avatar-export", "--render-scene", "--render",
    "--aerial-scene", "--cloud",      "--burst",          "--burstanim",     "--tire-loop",    "--view",
    "--pack",        "--open",        "--tire-build",     "--markbuild",     "--canspin",      "--rig-info",
    "--rig-export",  "--rig",         "--rigloop",        "--jellybuild",    "--jellyloop",    "--session-report",
    "--motioncheck", "--reel-shot",   "--reel",           "--darkside",      "--gem",          "--petrol",
    "--slab",        "--drop",        "--carabiner",      "--tire",          "--tire-ops",     "--ops",
    "--matlib",      "--matball",     "--set",            "--pav",           "--pavloop",      "--hero",
    "--hero-spin",   "--spin",        "--caustic",
};

std::optional<std::size_t> position(const Args& args, std::string_view flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end()) return std::nullopt;
  return static_cast<std::size_t>(it - args.begin());
}

bool has(const Args& args, std::string_view flag) { return position(args, flag).has_value(); }

std::optional<std::string> value_after(const Args& args, std::string_view flag) {
  auto pos = position(args, flag);
  if (!pos) return std::nullopt;
  // A flag given as the last entry has no entry after it, so `arg_text` returns nothing.
  return arg_text(args, *pos + 1);
}

std::optional<std::string> arg_text(const Args& args, std::size_t index) {
  if (index >= args.size()) return std::nullopt;
  return args[index];
}

void warn_unread_number(std::string_view text, std::string_view used) {
  // An option standing at a number's place is the user's modifier, not a typo of a number.
  if (text.starts_with("--")) return;
  logging::get("korvane").warn("\"{}\" does not read as a number; using {}", text, used);
}

std::uint32_t arg_u32(const Args& args, std::size_t index, std::uint32_t fallback) {
  // An index past the end is an omitted positional, which takes the fallback without a warning;
  // only an entry that is present but does not read gets one.
  if (index >= args.size()) return fallback;
  auto value = util::parse_u32(args[index]);
  if (!value) warn_unread_number(args[index], fmt::format("{}", fallback));
  return value.value_or(fallback);
}

float arg_f32(const Args& args, std::size_t index, float fallback) {
  if (index >= args.size()) return fallback;
  auto value = util::parse_f32(args[index]);
  if (!value) warn_unread_number(args[index], util::format_f32(fallback));
  return value.value_or(fallback);
}

const std::array<std::string_view, 17> modifier_flags = {
    "--draft", "--motion", "--quality", "--clay",  "--alpha", "--fps",  "--pick",    "--name",   "--in-place",
    "--norm",  "--mark-theme", "--scene", "--smoke", "--spp", "--help-ai", "--version", "--help",
};

void warn_unknown_options(const Args& args) {
  // Modifiers whose value is the next entry: that value may itself start with "--".
  constexpr std::array<std::string_view, 8> with_value = {"--motion", "--quality", "--fps",   "--pick",
                                                          "--name",   "--mark-theme", "--scene", "--smoke"};
  // Both tables together form the known set; `util::nearest` picks its suggestion from this same
  // list.
  std::vector<std::string_view> known(mode_flags.begin(), mode_flags.end());
  known.insert(known.end(), modifier_flags.begin(), modifier_flags.end());
  // The loop starts at 1 so the program path is never checked, and a bare "--" is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (!word.starts_with("--") || word.size() == 2) continue;
    if (std::find(known.begin(), known.end(), word) != known.end()) {
      // A modifier that takes a value consumes the next entry, so in "--name --x" the value "--x"
      // is not reported; "--spp" is treated the same way.
      if (std::find(with_value.begin(), with_value.end(), word) != with_value.end() || word == "--spp") ++i;
      continue;
    }
    if (auto near = util::nearest(word, known))
      logging::get("korvane").warn("unknown option {} (did you mean {}?)", word, *near);
    else
      logging::get("korvane").warn("unknown option {}", word);
  }
}

float env_f32(std::string_view name, float fallback) {
  auto text = util::env(name);
  if (!text) return fallback;
  return util::parse_f32(*text).value_or(fallback);
}

void fast_clamp(std::uint32_t& spp, std::uint32_t& w, std::uint32_t& h) {
  if (!util::env_on("KORVANE_FAST")) return;
  spp = std::min<std::uint32_t>(spp, 64);
  // Each side is halved, and a side below 34 becomes 16: 1280 gives 640, 33 gives 16, 34 gives 17.
  auto side = [](std::uint32_t v) { return v < 34 ? 16u : v / 2; };
  w = side(w);
  h = side(h);
  logging::get("korvane").warn("FAST PREVIEW: {} spp at {}x{} \u2014 do not ship", spp, w, h);
}

std::optional<std::size_t> find_mode(const Args& args) {
  for (std::size_t i = 0; i < mode_flags.size(); ++i)
    if (has(args, mode_flags[i])) return i;
  return std::nullopt;
}

bool draft_lowers(std::string_view flag) {
  constexpr std::array<std::string_view, 15> clamped = {
      "--render-scene", "--render",     "--cloud",     "--tire-loop", "--tire-build", "--markbuild", "--canspin", "--rigloop",
      "--jellybuild",   "--jellyloop",  "--reel-shot", "--reel",      "--darkside",   "--drop",      "--pavloop",
  };
  // The hero modes are lowered by the fast-preview switch rather than by the table below.
  if (flag == "--hero" || flag == "--hero-spin") return util::env_on("KORVANE_FAST");
  return std::ranges::find(clamped, flag) != clamped.end();
}

void fatal(std::string_view message, std::string_view error) {
  util::put_line(stderr, error.empty() ? std::string(message) : fmt::format("{}: {}", message, error));
  // Returns nothing: the process ends here with status 101.
  std::exit(101);
}

int dispatch(const Args& args, std::size_t mode);

int run(const Args& args) {
  if (has(args, "--help-ai")) {
    manual::print();
    return 0;
  }
  // Checked after "--help-ai" and before "--help", so "--help --version" prints only the version.
  if (has(args, "--version") || has(args, "-V")) {
    std::fputs("korvane " KORVANE_VERSION "\n", stdout);
    return 0;
  }
  if (has(args, "--help") || has(args, "-h")) {
    manual::print_help();
    return 0;
  }
  const auto mode = find_mode(args);
  // When no mode flag is present, the draft switch is told the job is not lowered.
  draft::init(args, mode && draft_lowers(mode_flags[*mode]));
  warn_unknown_options(args);
  // Unknown-option warnings are still given before the window opens.
  if (!mode) {
    prism_app::run();
    return 0;
  }
  return dispatch(args, *mode);
}

}  // namespace cli
