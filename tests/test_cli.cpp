// The command line's front door: argument readers, clamps, dispatch order, manuals, exit codes.
#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "manual/manual.hpp"
#include "offscreen/jobs.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/env.hpp"

namespace {

using cli::Args;

// A leading plus and leading zeros are accepted. Decimals, empty text, a sign alone, negatives, a
// leading space, an option word and 4294967296 give the default 7. 4294967296 is one past the
// 32-bit maximum, which itself reads.
TEST(ArgReaders, U32Table) {
  struct Case { const char* text; std::uint32_t want; };
  for (auto c : {Case{"+8", 8}, {"08", 8}, {"8", 8}, {"8.0", 7}, {"", 7}, {"-1", 7}, {" 8", 7}, {"4294967296", 7},
                 {"4294967295", 4294967295u}, {"+", 7}, {"-", 7}, {"--clay", 7}}) {
    Args args{"korvane", c.text};
    EXPECT_EQ(cli::arg_u32(args, 1, 7), c.want) << '"' << c.text << '"';
  }
  EXPECT_EQ(cli::arg_u32(Args{"korvane"}, 5, 7), 7u) << "past the end is absent";
}

TEST(ArgReaders, F32Table) {
  struct Case { const char* text; float want; };
  // Signs, exponents and a leading dot are accepted. A comma, nan, inf, a leading space and hex
  // text all give the default 9.
  for (auto c : {Case{"3.5", 3.5f}, {"-2", -2.0f}, {"+1e1", 10.0f}, {".5", 0.5f}, {"1,5", 9.0f}, {"", 9.0f}, {"nan", 9.0f},
                 {"inf", 9.0f}, {" 1", 9.0f}, {"0x10", 9.0f}}) {
    EXPECT_EQ(cli::arg_f32(Args{"k", c.text}, 1, 9.0f), c.want) << '"' << c.text << '"';
  }
  // The environment reader follows the same rule: the whole value must read, so 12.5deg gives the
  // default, as an unset name does.
  util::EnvOverride env({{"KORVANE_TEST_YAW", "12.5"}, {"KORVANE_TEST_BAD", "12.5deg"}});
  EXPECT_EQ(cli::env_f32("KORVANE_TEST_YAW", 1.0f), 12.5f);
  EXPECT_EQ(cli::env_f32("KORVANE_TEST_BAD", 1.0f), 1.0f);
  EXPECT_EQ(cli::env_f32("KORVANE_TEST_UNSET", 1.0f), 1.0f);
}

TEST(Dispatch, FirstFlagInTableOrderWins) {
  // Maps an argument list to the flag whose mode was found, or "window" when none was.
  auto mode = [](Args a) -> std::string {
    auto m = cli::find_mode(a);
    return m ? std::string(cli::mode_flags[*m]) : "window";
  };
  // --reel comes first on the line, but --render is earlier in the table and wins. A flag must
  // match in full and in case, so --render=x and --Render find nothing.
  EXPECT_EQ(mode({"korvane", "--reel", "x", "--render"}), "--render");
  EXPECT_EQ(mode({"korvane", "--render=x"}), "window");
  EXPECT_EQ(mode({"korvane", "--Render"}), "window");
  EXPECT_EQ(mode({"korvane", "--rig-info", "a.glb"}), "--rig-info") << "stems never shadow";
  EXPECT_EQ(mode({"korvane", "--tire-ops"}), "--tire-ops");
  EXPECT_EQ(mode({"--gem"}), "--gem") << "the program path is searched too";
  EXPECT_EQ(mode({}), "window");
  EXPECT_EQ(cli::mode_flags.front(), "--bake-strike");
  EXPECT_EQ(cli::mode_flags.back(), "--caustic");
}

struct ClampCase {
  std::uint32_t spp, w, h, spp_out, w_out, h_out;
};

TEST(Clamps, FastPreview) {
  // With KORVANE_FAST at 1, samples are capped at 64 and each side is halved with a floor of 16.
  // 1920x1080 gives 960x540, 33x34 gives 16x17, and 10x10 is raised to 16x16.
  for (auto c : {ClampCase{900, 1920, 1080, 64, 960, 540}, {10, 10, 10, 10, 16, 16}, {64, 33, 34, 64, 16, 17}}) {
    std::uint32_t spp = c.spp, w = c.w, h = c.h;
    {
      util::EnvOverride env({{"KORVANE_FAST", "1"}});
      cli::fast_clamp(spp, w, h);
    }
    EXPECT_EQ(std::tie(spp, w, h), std::tie(c.spp_out, c.w_out, c.h_out));
  }
  // Only the exact text 1 turns the clamp on. "1 " with a trailing space, "true" and "0" leave
  // everything unchanged.
  for (auto off : {"1 ", "true", "0"}) {
    util::EnvOverride env({{"KORVANE_FAST", off}});
    std::uint32_t spp = 900, w = 1920, h = 1080;
    cli::fast_clamp(spp, w, h);
    EXPECT_EQ(std::tie(spp, w, h), std::make_tuple(900u, 1920u, 1080u)) << off;
  }
}

TEST(Clamps, Draft) {
  // The draft clamp halves and floors sides the same way, so 40x20 gives 20x16. It keeps low
  // sample counts and returns true when it applied.
  for (auto c : {ClampCase{900, 1920, 1080, 64, 960, 540}, {8, 40, 20, 8, 20, 16}, {1, 33, 34, 1, 16, 17}, {1, 10, 10, 1, 16, 16}}) {
    util::EnvOverride env({{"KORVANE_DRAFT", "1"}});
    std::uint32_t spp = c.spp, w = c.w, h = c.h;
    EXPECT_TRUE(offscreen::draft_clamp(spp, w, h));
    EXPECT_EQ(std::tie(spp, w, h), std::tie(c.spp_out, c.w_out, c.h_out));
  }
  // With neither variable set, it returns false and changes nothing.
  util::EnvOverride env({{"KORVANE_DRAFT", std::nullopt}, {"KORVANE_FAST", std::nullopt}});
  std::uint32_t spp = 900, w = 1920, h = 1080;
  EXPECT_FALSE(offscreen::draft_clamp(spp, w, h));
  EXPECT_EQ(spp, 900u);
}

TEST(Jobs, ChunksOfAtMost128) {
  // Samples are converged in calls of at most 128, with the remainder last. 300 gives 128, 128,
  // 44, and zero makes no call at all.
  for (auto [spp, want] : {std::pair{300u, std::vector<std::uint32_t>{128, 128, 44}}, {128u, {128}}, {129u, {128, 1}}, {0u, {}}}) {
    std::vector<std::uint32_t> chunks;
    offscreen::converge_in_chunks(spp, [&](std::uint32_t n) { chunks.push_back(n); });
    EXPECT_EQ(chunks, want) << spp;
  }
}

TEST(Jobs, FrameNamesAndSalts) {
  // Frame numbers are padded to four digits by default but never cut, so 12345 stays whole. A
  // third argument sets the width, here 3.
  EXPECT_EQ(offscreen::frame_path("renders/x", 12), "renders/x/frame_0012.png");
  EXPECT_EQ(offscreen::frame_path("d", 12345), "d/frame_12345.png");
  EXPECT_EQ(offscreen::frame_path("d", 7, 3), "d/frame_007.png");
  EXPECT_EQ(offscreen::frame_salt(12), 0x6A99B4ACu);
  EXPECT_EQ(offscreen::frame_salt(0), 0u);
}

TEST(Manuals, RecipeListsAgreeAndCanspinHasItsOwnLine) {
  std::string recipes = "blank petrol emerald gem slab carabiner pav mark can jelly tire avatar";
  // The same recipe list, in the same order, must appear in both the help page and the machine
  // manual.
  EXPECT_NE(manual::help_text().find("\n  " + recipes + "\n"), std::string::npos);
  std::string machine(manual::machine_text());
  EXPECT_NE(machine.find("  Recipes: " + recipes + "\n"), std::string::npos);
  EXPECT_NE(machine.find("\n  --canspin dir"), std::string::npos);
  // "WHAT" has four lines, the third the promise alone; the mark entry has one continuation line.
  auto what = machine.substr(machine.find("WHAT\n") + 5);
  // Cuts at the first blank line but keeps its first newline, so the newline count equals the line
  // count.
  what = what.substr(0, what.find("\n\n") + 1);
  EXPECT_EQ(std::count(what.begin(), what.end(), '\n'), 4) << what;
  EXPECT_NE(what.find("\n  Same inputs, same pixels.\n"), std::string::npos) << what;
  auto mark = machine.substr(machine.find("\n  --markbuild dir"));
  // Starts after the entry's leading newline and runs through the newline before --mark-theme. Two
  // newlines mean the entry line plus one continuation.
  mark = mark.substr(1, mark.find("\n  --mark-theme"));
  EXPECT_EQ(std::count(mark.begin(), mark.end(), '\n'), 2) << mark;
  EXPECT_NE(mark.find("the finished mark; for reel outros, engine output, not a PNG\n"), std::string::npos) << mark;
  EXPECT_TRUE(machine.ends_with("\n"));
  EXPECT_TRUE(manual::help_text().starts_with("korvane 0.3.0 \u2014 a CLI-native spectral path tracer."));
  // Notes of the help page line up at column 38.
  for (auto line : {"  korvane --view [file.scene]        live", "  korvane --help-ai                  full"})
    EXPECT_EQ(std::string_view(line).rfind(' ') + 1, 37u);
  auto help = manual::help_text();
  auto url_line = help.substr(help.find("MORE\n") + 5);
  // Skips the first line after the MORE heading; the note on the next line must start at the same
  // index 37.
  url_line = url_line.substr(url_line.find('\n') + 1);
  EXPECT_EQ(url_line.find("releases and docs"), 37u);
}

TEST(Program, StartUpOrderAndExitCodes) {
  auto bin = testsupport::korvane_bin();
  auto first_line = [](const std::string& s) { return s.substr(0, s.find('\n')); };
  // When several manual flags are given, the machine manual wins. With -h and -V, the version line
  // wins over the help page.
  auto r = testsupport::run(bin, {"--help", "--version", "--help-ai"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(first_line(r.out), "KORVANE ENGINE (binary: korvane). Machine manual for AI agents.");
  r = testsupport::run(bin, {"-h", "-V"});
  EXPECT_EQ(r.out, "korvane 0.3.0\n");
  r = testsupport::run(bin, {"-h"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, manual::help_text());

  // Modes that lack a required argument still exit 0 and print one line to stderr. --render-scene
  // is the exception: it prints its usage and exits 101.
  r = testsupport::run(bin, {"--bake-strike"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "--bake-strike <out.json> <dir>: the output path is required\n");
  r = testsupport::run(bin, {"--aerial-scene"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "--aerial-scene is an internal recipe; not in a public build\n");
  r = testsupport::run(bin, {"--reel"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "--reel <scene.json>: the scene path is required\n");
  r = testsupport::run(bin, {"--render-scene"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "usage: --render-scene <file.scene> <out.png>\n");
}

}  // namespace

#include "scene/scene.hpp"

namespace {

TEST(SceneNew, WritesTheRecipeStartWithRaisedSamples) {
  testsupport::ScratchDir dir;
  auto out = dir / "nested" / "gem.scene";
  // The output's parent folder does not exist yet, so the mode must create it.
  auto r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", "gem", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto preset = scene::load_preset(out);
  ASSERT_TRUE(preset) << preset.error();
  auto start = scene::Recipe::parse("gem")->scene();
  EXPECT_EQ(preset->recipe, *scene::Recipe::parse("gem"));
  // Samples are raised to at least 4000 but never lowered, and the camera yaw stays the recipe's
  // own.
  EXPECT_EQ(preset->scene.render.samples, std::max<std::uint32_t>(start.render.samples, 4000));
  EXPECT_EQ(preset->cube_mat, 8u);
  EXPECT_EQ(preset->chip_t, 0.0f);
  EXPECT_EQ(preset->scene.camera.yaw, start.camera.yaw);

  // Recipe names are case-sensitive, so "Gem" fails like an unknown name: exit 101 and no file
  // left behind.
  for (auto bad : {"nope", "Gem"}) {
    auto path = dir / "bad.scene";
    r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", bad, path.string()});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, fmt::format("unknown recipe: {}\n", bad));
    EXPECT_FALSE(std::filesystem::exists(path));
  }
}

}  // namespace

namespace {

using testing::HasSubstr;
using testing::Not;

// Nothing changes in what runs; the user is only told what was not understood.
TEST(Warnings, NumbersThatDoNotReadAreNamed) {
  testsupport::LogCapture log("korvane");
  // Only the two unreadable numbers are logged. An option word in a number's place falls back to 7
  // without a warning, and a valid 9 logs nothing.
  EXPECT_EQ(cli::arg_u32(Args{"k", "-5"}, 1, 7), 7u);
  EXPECT_EQ(cli::arg_f32(Args{"k", "abc"}, 1, 2.5f), 2.5f);
  EXPECT_EQ(cli::arg_u32(Args{"k", "--draft"}, 1, 7), 7u);  // a modifier at a number's place
  EXPECT_EQ(cli::arg_u32(Args{"k", "9"}, 1, 7), 9u);
  EXPECT_EQ(log.text(), "warning \"-5\" does not read as a number; using 7\n"
                        "warning \"abc\" does not read as a number; using 2.5\n");
}

TEST(Warnings, UnknownOptionsAreNamedAndDispatchIsUnchanged) {
  testsupport::LogCapture log("korvane");
  // Only --hlep and --zzzzzzzz are named, and only the near miss gets a suggestion. --draft,
  // --name, --odd, -x and the -- marker draw no warning, and --zzzzzzzz is still named after --.
  cli::warn_unknown_options(Args{"korvane", "--scene-new", "gem", "--hlep", "--draft", "--name", "--odd", "--",
                                 "--zzzzzzzz", "-x"});
  EXPECT_EQ(log.text(), "warning unknown option --hlep (did you mean --help?)\n"
                        "warning unknown option --zzzzzzzz\n");

  testsupport::ScratchDir dir;
  // In the program the same warning appears, but the scene file is still written and the exit code
  // stays 0.
  auto r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", "gem", (dir / "g.scene").string(), "--hlep"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, HasSubstr("unknown option --hlep (did you mean --help?)"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "g.scene"));
}

// The still's overrides: each that does not read is named with the file's value kept, and the
// output folder is checked before any rendering.
TEST(Warnings, StillOverridesAndEarlyFolderCheck) {
  testsupport::ScratchDir dir;
  auto scene_path = dir / "s.scene";
  // The blank scene is created with the raised 4000 samples. "file" is a regular file, so no
  // output can be created under it.
  ASSERT_EQ(testsupport::run(testsupport::korvane_bin(), {"--scene-new", "blank", scene_path.string()}).exit_code, 0);
  std::ofstream(dir / "file") << "x";
  const auto out = (dir / "file" / "o.png").string();
  struct Case { std::vector<std::string> extra; std::vector<std::string> said; };
  // Each case lists the extra arguments after the output path (samples, then width and height) and
  // the warnings they must produce.
  const std::vector<Case> cases = {
      {{"abc", "32x24"}, {"\"abc\" does not read as a number; using the file's 4000 samples",
                          "\"32x24\" does not read as a number; using the file's size "}},
      {{"8", "64"}, {"a size needs a width and a height; only \"64\" given, using the file's size "}},
      {{"8", "64", "-1"}, {"\"-1\" does not read as a number; using the file's size "}},
      {{"8", "64", "48", "--draft"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--render-scene", scene_path.string(), out};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = testsupport::run(testsupport::korvane_bin(), args);
    EXPECT_EQ(r.exit_code, 101);
    for (const auto& line : c.said) EXPECT_THAT(r.err, HasSubstr(line)) << testing::PrintToString(c.extra);
    // Every case fails on the output folder with exit 101 and never reaches tracing.
    EXPECT_THAT(r.err, HasSubstr("failed to write PNG: create " + (dir / "file").string() + ": Not a directory"));
    EXPECT_THAT(r.err, Not(HasSubstr("tracing"))) << "stopped before rendering";
    // A complete, readable override list draws no "does not read" warning at all.
    if (c.said.empty()) {
      EXPECT_THAT(r.err, Not(HasSubstr("does not read")));
    }
  }
}

}  // namespace
