// Logging filter, embedded resources, atomic writes and the program's version answer.
#include <fstream>

#include <gtest/gtest.h>

#include "logging/logging.hpp"
#include "resources/resources.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace {

using spdlog::level::level_enum;

TEST(LogFilter, TargetsAndDefault) {
  auto f = logging::parse_filter("warn,korvane::gem=debug, korvane::view = trace");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->level_for("korvane::gem"), level_enum::debug);
  EXPECT_EQ(f->level_for("korvane::view"), level_enum::trace);
  EXPECT_EQ(f->level_for("korvane"), level_enum::warn);
  EXPECT_EQ(f->level_for("korvane::scene"), level_enum::warn);
  EXPECT_EQ(f->level_for("korvane::gem::bvh"), level_enum::debug) << "a child takes its parent's level";
}

TEST(LogFilter, DefaultQuietsTheDriver) {
  auto f = logging::parse_filter(logging::default_filter);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("korvane"), level_enum::info);
  EXPECT_EQ(f->level_for("korvane::vulkan"), level_enum::err);
}

TEST(LogFilter, Errors) {
  EXPECT_FALSE(logging::parse_filter("loud"));
  EXPECT_FALSE(logging::parse_filter("korvane=loud"));
  EXPECT_FALSE(logging::parse_filter("=debug"));
  EXPECT_TRUE(logging::parse_filter(""));
}

TEST(LogFilter, InitAppliesToExistingAndNewTargets) {
  auto& before = logging::get("korvane::test_before");
  {
    util::EnvOverride o({{"KORVANE_LOG", "error,korvane::test_new=debug"}});
    logging::init();
  }
  EXPECT_EQ(before.level(), level_enum::err);
  EXPECT_EQ(logging::get("korvane::test_new").level(), level_enum::debug);
  logging::init();
  EXPECT_EQ(before.level(), level_enum::info);
}

TEST(Resources, KnownAndUnknown) {
  auto text = resources::text("shaders/noop.comp");
  ASSERT_TRUE(text) << text.error();
  EXPECT_TRUE(text->starts_with("#version 460"));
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
  auto bad = util::write_file_atomic(dir / "no-such-dir" / "x.txt", std::string_view("x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("write "));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary left behind";
}

TEST(Program, VersionFromAnyDirectory) {
  for (auto flag : {"--version", "-V"}) {
    auto r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", flag});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "korvane 0.3.0\n");
  }
}

}  // namespace
