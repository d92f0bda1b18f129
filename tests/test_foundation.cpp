// Logging filter, embedded resources, atomic writes and the program's version answer.
#include <fstream>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "resources/resources.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace {

using spdlog::level::level_enum;

// parse_filter reads comma-separated directives: a bare level sets the default, and target=level
// sets one target, with spaces around tokens and around the equals sign ignored. level_for walks
// up the `::` path, so korvane::gem::bvh inherits korvane::gem's debug. The parent korvane and an
// unlisted sibling both fall back to the default warn.
TEST(LogFilter, TargetsAndDefault) {
  auto f = logging::parse_filter("warn,korvane::gem=debug, korvane::view = trace");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->level_for("korvane::gem"), level_enum::debug);
  EXPECT_EQ(f->level_for("korvane::view"), level_enum::trace);
  EXPECT_EQ(f->level_for("korvane"), level_enum::warn);
  EXPECT_EQ(f->level_for("korvane::scene"), level_enum::warn);
  EXPECT_EQ(f->level_for("korvane::gem::bvh"), level_enum::debug) << "a child takes its parent's level";
}

// The built-in filter keeps the program at info and lowers korvane::vulkan to err only.
TEST(LogFilter, DefaultQuietsTheDriver) {
  auto f = logging::parse_filter(logging::default_filter);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("korvane"), level_enum::info);
  EXPECT_EQ(f->level_for("korvane::vulkan"), level_enum::err);
}

// An unknown level name fails both as a default and after a target, and so does a directive with
// an empty target. An empty string still parses to a filter.
TEST(LogFilter, Errors) {
  EXPECT_FALSE(logging::parse_filter("loud"));
  EXPECT_FALSE(logging::parse_filter("korvane=loud"));
  EXPECT_FALSE(logging::parse_filter("=debug"));
  EXPECT_TRUE(logging::parse_filter(""));
}

TEST(LogFilter, InitAppliesToExistingAndNewTargets) {
  // This logger exists before init runs, so the test shows init also reaches loggers created
  // earlier.
  auto& before = logging::get("korvane::test_before");
  {
    // EnvOverride sets KORVANE_LOG only inside this block, so the later init sees the variable
    // unset.
    util::EnvOverride o({{"KORVANE_LOG", "error,korvane::test_new=debug"}});
    logging::init();
  }
  EXPECT_EQ(before.level(), level_enum::err);
  EXPECT_EQ(logging::get("korvane::test_new").level(), level_enum::debug);
  // With KORVANE_LOG gone, init falls back to the built-in filter, which resets the old logger to
  // info.
  logging::init();
  EXPECT_EQ(before.level(), level_enum::info);
}

// Whatever a message quotes, the log writes it escaped: controls, C1, bidirectional overrides and
// stray bytes never reach a sink raw, and printable text is left alone.
TEST(LogLines, MessagesAreEscapedBeforeAnySink) {
  // LogCapture gathers each line logged to this target as "level message".
  testsupport::LogCapture capture("korvane::test_escape");
  const std::string name = "doc\x1b]0;pwned\x07 \xc2\x9b" "31m \xe2\x80\xae" "fdp.exe \x9b \xc3\xa9\xe4\xb8\xad\nsecond line";
  logging::get("korvane::test_escape").warn("open: {}", name);
  logging::get("korvane::test_escape").info("plain caf\xc3\xa9 {}", 7);
  EXPECT_EQ(capture.text(),
            "warning open: doc\\u{1b}]0;pwned\\u{7} \\u{9b}31m \\u{202e}fdp.exe \\x{9b} \xc3\xa9\xe4\xb8\xad\\nsecond line\n"
            "info plain caf\xc3\xa9 7\n");
}

// The colours the terminal sink puts around the level survive; only the message is escaped.
TEST(LogLines, ColoursStayAroundAnEscapedMessage) {
  // KORVANE_LOG holds an invalid level made of escape codes, and KORVANE_LOG_STYLE=always forces
  // colour even though stderr is a pipe.
  auto r = testsupport::run(testsupport::korvane_bin(), {"--version"},
                            {"KORVANE_LOG=\x1b[31m\xc2\x9b", "KORVANE_LOG_STYLE=always"});
  // A bad filter only warns, so --version still succeeds.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.err.find("\x1b[33m\x1b[1mwarn"), std::string::npos) << r.err;  // spdlog's own colour codes
  EXPECT_NE(r.err.find("unknown log level `\\u{1b}[31m\\u{9b}`\n"), std::string::npos) << r.err;
  // The raw escape sequence from the variable must not appear anywhere on stderr.
  EXPECT_EQ(r.err.find("\x1b[31m"), std::string::npos) << r.err;
}

TEST(Resources, KnownAndUnknown) {
  auto text = resources::text("shaders/noop.comp");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with("#version 460"));
  // get fails for a path with no resource, and its error names the requested path.
  auto missing = resources::get("shaders/none.comp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "resource not found: shaders/none.comp");
}

TEST(AtomicWrite, ReplacesWholeOrNothing) {
  testsupport::ScratchDir dir;
  auto path = dir / "out.txt";
  ASSERT_TRUE(util::write_file_atomic(path, std::string_view("first")));
  ASSERT_TRUE(util::write_file_atomic(path, std::string_view("second")));
  EXPECT_EQ(*util::read_file(path), "second");
  // A write into a missing directory fails with an error starting "write ".
  auto bad = util::write_file_atomic(dir / "no-such-dir" / "x.txt", std::string_view("x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("write "));
  // Only out.txt remains in the scratch directory, after both good writes and the failed one.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left behind";
}

TEST(Program, VersionFromAnyDirectory) {
  for (auto flag : {"--version", "-V"}) {
    // --version and -V still win when they follow another flag, and print only the name and
    // version on stdout.
    auto r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "korvane 0.3.0\n");
  }
}

}  // namespace
