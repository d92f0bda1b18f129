// The draft switch: exactly "1" in KORVANE_DRAFT, else KORVANE_FAST; "--draft" turns it on.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "draft/draft.hpp"
#include "support/log_capture.hpp"
#include "util/env.hpp"

namespace {

using Opt = std::optional<std::string>;

// Draft is on when either variable is exactly "1". A "0" in one does not cancel a "1" in the
// other.
TEST(Draft, ActiveTable) {
  struct Case {
    Opt draft, fast;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, false}, {"1", std::nullopt, true}, {std::nullopt, "1", true},
      {"0", "1", true},                    {"1", "0", true},          {" 1", std::nullopt, false},
      {"01", std::nullopt, false},         {"true", "", false},       {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A nullopt entry unsets that variable for the case.
    util::EnvOverride env({{"KORVANE_DRAFT", c.draft}, {"KORVANE_FAST", c.fast}});
    EXPECT_EQ(draft::active(), c.on) << c.draft.value_or("<unset>") << " / " << c.fast.value_or("<unset>");
  }
}

// Only the exact token "--draft", at any position and even repeated, turns draft on. The switch is
// passed on by setting KORVANE_DRAFT.
TEST(Draft, InitSetsTheVariableOnlyForTheExactFlag) {
  struct Case {
    std::vector<std::string> args;
    bool on;
  };
  const Case cases[] = {
      {{"korvane"}, false},
      {{"korvane", "--render-scene", "a.scene", "--draft"}, true},
      {{"korvane", "--draft", "--draft"}, true},
      {{"korvane", "--Draft"}, false},
      {{"korvane", "-draft"}, false},
      {{"korvane", "--draft=1"}, false},
  };
  for (const Case& c : cases) {
    util::EnvOverride env({{"KORVANE_DRAFT", std::nullopt}, {"KORVANE_FAST", std::nullopt}});
    // Passing true as the second argument means the job would be lowered, which only affects the
    // start-up message here.
    draft::init(c.args, true);
    EXPECT_EQ(draft::active(), c.on) << c.args.back();
    EXPECT_EQ(util::env("KORVANE_DRAFT").has_value(), c.on) << c.args.back();
  }
}

// The start-up line says what the switch does to the job about to run, and nothing when it is off.
TEST(Draft, InitSaysWhetherTheJobIsLowered) {
  struct Case {
    Opt draft;
    bool lowers;
    const char* said;
  };
  // One message names the limits when the job is lowered, another says the job is unchanged, and
  // nothing is logged while draft is off.
  const Case cases[] = {
      {"1", true, "warning DRAFT MODE: spp capped at 64, resolution halved, volumes go march. Validate, never ship.\n"},
      {"1", false, "warning draft mode does not change this job\n"},
      {std::nullopt, true, ""},
      {std::nullopt, false, ""},
  };
  for (const Case& c : cases) {
    util::EnvOverride env({{"KORVANE_DRAFT", c.draft}, {"KORVANE_FAST", std::nullopt}});
    testsupport::LogCapture log("korvane::draft");
    // With no flag given, the result depends only on the environment.
    draft::init(std::vector<std::string>{"korvane"}, c.lowers);
    EXPECT_EQ(log.text(), c.said) << c.draft.value_or("<unset>") << " " << c.lowers;
  }
}

}  // namespace
