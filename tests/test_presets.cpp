// Style and format presets: front matter, value syntax, applying a style, loading by name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "presets/presets.hpp"
#include "support/fifo.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"

namespace {

using presets::TextMap;

// Each case gives frontmatter_text a whole document and expects either the key/value map from the
// block opened by "---" or nullopt. Text before the opening fence is skipped and fences may carry
// spaces. Only the first colon splits a line, and key and value are trimmed. CRLF endings are
// accepted and lines with no colon are dropped. A block never closed still yields its keys, and a
// lone "---" gives an empty map. No fence, empty input or bytes that are not UTF-8 give nullopt.
TEST(FrontMatter, Table) {
  struct Case {
    const char* text;
    std::optional<TextMap> want;
  };
  const Case cases[] = {
      {"---\na: 1\nb:2\n---\nc: 3\n", TextMap{{"a", "1"}, {"b", "2"}}},
      {"# title\n\n  ---  \nkey : x: y \n---", TextMap{{"key", "x: y"}}},
      {"---\r\nexposure: 1.2\r\nno colon here\r\n\r\n---\r\n", TextMap{{"exposure", "1.2"}}},
      {"---\na: 1\na: 2\n", TextMap{{"a", "2"}}},  // never closed; a later key wins
      {"---", TextMap{}},
      {"a: 1\n-- -\n", std::nullopt},
      {"", std::nullopt},
      {"---\nname: \xff\n---\n", std::nullopt},  // not UTF-8 text
  };
  // EXPECT_EQ on the optionals checks presence first and then the maps, so a wrong nullopt and a
  // wrong map both fail; streaming c.text names the failing document.
  for (const auto& c : cases) EXPECT_EQ(presets::frontmatter_text(c.text), c.want) << c.text;
}

// style_from_map parses each key on its own: a value that fails leaves only that field unset, and
// unknown keys are ignored. The checks below show the rules. Numbers must be finite plain
// decimals, so a unit word, nan, inf and 1e39 (beyond float range) are refused. env_tint takes
// three comma-separated parts with stray spaces, while "1, 2" for grade_wb is refused.
TEST(StylePreset, ValuesAndApply) {
  const auto style = presets::style_from_map({
      {"exposure", "1.2 stops"},  // a unit word: ignored
      {"grade_sat", "0.5"},
      {"grade_grain", "nan"},
      {"grade_glow", "inf"},
      {"grade_warm", "1e39"},
      {"grade_wb", "1, 2"},
      {"env_tint", " 0.1,0.2 ,0.3"},
      {"glass", "N-BK7"},
      {"floor_on", "True"},
      {"light_key", "4,4,4"},
      {"light_size", "2"},
      {"gem_absorb_hi", "1,0,0"},
      {"unknown", "9"},
  });
  EXPECT_FALSE(style.exposure);
  EXPECT_EQ(style.grade_sat, 0.5f);
  EXPECT_FALSE(style.grade_grain) << "preset numbers are finite decimals only";
  EXPECT_FALSE(style.grade_glow);
  EXPECT_FALSE(style.grade_warm);
  EXPECT_FALSE(style.grade_wb);
  EXPECT_EQ(style.env_tint, glm::vec3(0.1f, 0.2f, 0.3f));
  EXPECT_FALSE(style.glass) << "styles spell that glass bk7";
  // "True" is not an accepted spelling, yet floor_on holds false rather than staying unset: an
  // unrecognised word reads as false (see "2" and "ON" below).
  EXPECT_EQ(style.floor_on, false);
  // metal_gloss was never in the map, so it stays unset.
  EXPECT_FALSE(style.metal_gloss);

  // apply copies only the fields that are set, so exposure and grade_wb, refused above, keep the
  // base scene's values while grade_sat and floor_on take the style's.
  const gem::GemScene base;
  gem::GemScene scene = base;
  style.apply(scene);
  EXPECT_EQ(scene.exposure, base.exposure);
  EXPECT_EQ(scene.grade_wb, base.grade_wb);
  EXPECT_EQ(scene.grade_sat, 0.5f);
  EXPECT_FALSE(scene.floor_on);
  EXPECT_EQ(scene.lights[0].radiance, glm::vec3(4.0f));
  EXPECT_EQ(scene.lights[1].radiance, base.lights[1].radiance);
  EXPECT_EQ(scene.gem_grad, 1.0f);
  // light_size multiplies every light's half width and half height by its value (2 here);
  // light_key, checked above, changed only the first light's radiance.
  for (std::size_t i = 0; i < gem::LIGHT_COUNT; ++i) {
    EXPECT_EQ(scene.lights[i].half_w, 2.0f * base.lights[i].half_w);
    EXPECT_EQ(scene.lights[i].half_h, 2.0f * base.lights[i].half_h);
  }

  // The glass value is trimmed before lookup: bk7 and sf11 map to N-BK7 and N-SF11, and stage,
  // diamond and emerald keep their own names.
  for (auto [text, name] : {std::pair{"bk7", "N-BK7"}, {" sf11 ", "N-SF11"}, {"stage", "stage"}, {"diamond", "diamond"}, {"emerald", "emerald"}}) {
    auto glass = presets::style_from_map({{"glass", text}}).glass;
    ASSERT_TRUE(glass) << text;
    EXPECT_EQ(glass->name, name);
  }
  // Only 1, on, yes and true, lowercase and after trimming, give true; any other value, including
  // "2" and "ON", gives false.
  for (auto [text, on] : {std::pair{"1", true}, {"on", true}, {" yes", true}, {"true", true}, {"2", false}, {"ON", false}})
    EXPECT_EQ(presets::style_from_map({{"floor_on", text}}).floor_on, on) << text;
}

// aspect needs two finite numbers joined by one colon, with spaces allowed around each. "16x9", a
// third part and nan are refused, while 0:0 is accepted as written.
TEST(FormatPreset, Values) {
  using Aspect = std::optional<std::pair<float, float>>;
  for (auto [text, want] : {std::pair{"16:9", Aspect{{16.0f, 9.0f}}}, {"16x9", Aspect{}}, {"0:0", Aspect{{0.0f, 0.0f}}},
                            {" 4 : 5 ", Aspect{{4.0f, 5.0f}}}, {"1:2:3", Aspect{}}, {"nan:1", Aspect{}}})
    EXPECT_EQ(presets::format_from_map({{"aspect", text}}).aspect, want) << text;
  // fps takes an unsigned integer with an optional leading plus. "24.0" and 4294967296 (one past
  // the 32-bit range) leave it unset. motion_blur uses the same true words as styles and stays
  // unset when absent.
  auto f = presets::format_from_map({{"fps", "+24"}, {"motion_blur", "yes"}});
  EXPECT_EQ(f.fps, 24u);
  EXPECT_EQ(f.motion_blur, true);
  EXPECT_FALSE(presets::format_from_map({{"fps", "24.0"}}).fps);
  EXPECT_FALSE(presets::format_from_map({{"fps", "4294967296"}}).fps);
  EXPECT_FALSE(presets::format_from_map({}).motion_blur);
}

// Presets are found under styles/<name>.md and formats/<name>.md relative to the working
// directory, which InDir sets to the scratch folder. Only the front matter counts, so the heading
// and notes around it are ignored, and an absent name gives an empty style.
TEST(PresetFiles, LoadByPlainNameOnly) {
  testsupport::ScratchDir dir;
  std::filesystem::create_directories(dir / "styles/sub");
  std::ofstream(dir / "styles/sub/studio.md") << "---\nexposure: 3\n---\n";
  std::filesystem::create_directories(dir / "formats");
  std::ofstream(dir / "styles/studio.md") << "# Studio\n---\nexposure: 2.5\n---\nNotes.\n";
  std::ofstream(dir / "formats/reel.md") << "---\nfps: 24\naspect: 9:16\n---\n";
  std::ofstream(dir / "outside.md") << "---\nexposure: 9\n---\n";
  testsupport::InDir in(dir.path());
  EXPECT_EQ(presets::load_style("studio").exposure, 2.5f);
  EXPECT_FALSE(presets::load_style("absent").exposure);
  auto format = presets::load_format("reel");
  EXPECT_EQ(format.fps, 24u);
  EXPECT_EQ(format.aspect, (std::pair{9.0f, 16.0f}));
  // Names come from documents: anything but one plain file name is refused.
  for (const char* name : {"../outside", "..", "sub/studio", "..\\outside", ""}) {
    EXPECT_FALSE(presets::load_style(name).exposure) << name;
    EXPECT_FALSE(presets::load_format(name).fps) << name;
  }
}

// Only regular files are presets. Whatever else stands in a preset's place (a pipe, a device, a
// socket, a folder) is a preset that cannot be read: the job is never held waiting for a writer,
// the warning says why, and the look falls back as for a missing file.
TEST(PresetFiles, OnlyRegularFilesAreRead) {
  namespace fs = std::filesystem;
  // One entry per kind of file: a regular preset, a symlink to it that must load like the file,
  // FIFOs in both folders, a symlink to a character device, a folder, a file without front matter
  // and a Unix socket.
  testsupport::ScratchDir dir;
  fs::create_directories(dir / "styles");
  fs::create_directories(dir / "formats");
  std::ofstream(dir / "styles/real.md") << "---\nexposure: 2\n---\n";
  fs::create_symlink("real.md", dir / "styles/linked.md");
  ASSERT_EQ(::mkfifo((dir / "styles/pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "formats/pipe.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "styles/device.md");
  fs::create_directory(dir / "styles/folder.md");
  std::ofstream(dir / "styles/plain.md") << "no front matter\n";
  ASSERT_TRUE(testsupport::make_socket_file(dir / "styles/socket.md"));
  testsupport::InDir in(dir.path());
  // The FIFO paths go to ends_within with each load; a load that has not ended within five seconds
  // fails its case with "the load waited".
  const std::vector<fs::path> fifos = {dir / "styles/pipe.md", dir / "formats/pipe.md"};

  struct Case {
    const char* name;
    std::optional<float> exposure;
    std::string warning;  // empty: none
  };
  // Every style warning ends with this suffix; a format warning ends with "; using defaults"
  // instead.
  const std::string builtin = "; using the builtin look";
  // A regular file without front matter warns like an absent one, "not found". Special files say
  // "cannot be read" with the path and a reason, and a folder's reason is the system's error text
  // rather than "not a regular file".
  const std::vector<Case> cases = {
      {"real", 2.0f, ""},
      {"linked", 2.0f, ""},
      {"pipe", std::nullopt, "style 'pipe' cannot be read: styles/pipe.md: not a regular file" + builtin},
      {"device", std::nullopt, "style 'device' cannot be read: styles/device.md: not a regular file" + builtin},
      {"socket", std::nullopt, "style 'socket' cannot be read: styles/socket.md: not a regular file" + builtin},
      {"folder", std::nullopt, "style 'folder' cannot be read: styles/folder.md: Is a directory" + builtin},
      {"missing", std::nullopt, "style 'missing' not found" + builtin},
      {"plain", std::nullopt, "style 'plain' not found" + builtin},
  };
  for (const Case& c : cases) {
    // A fresh capture per case, so each case's log is compared alone: one "warning <message>"
    // line, or nothing at all.
    testsupport::LogCapture log("korvane::presets");
    presets::Style style;
    EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(5), fifos, [&] { style = presets::load_style(c.name); }))
        << c.name << ": the load waited";
    EXPECT_EQ(style.exposure, c.exposure) << c.name;
    EXPECT_EQ(log.text(), c.warning.empty() ? "" : "warning " + c.warning + "\n") << c.name;
  }

  testsupport::LogCapture log("korvane::presets");
  presets::Format format;
  EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(5), fifos, [&] { format = presets::load_format("pipe"); }));
  // A format whose file cannot be read keeps every field unset.
  EXPECT_FALSE(format.fps || format.aspect || format.motion_blur);
  EXPECT_EQ(log.text(), "warning format 'pipe' cannot be read: formats/pipe.md: not a regular file; using defaults\n");
  std::optional<presets::TextMap> map;
  // Reading front matter straight from the FIFO must also return at once, with nullopt.
  EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(5), fifos, [&] { map = presets::frontmatter("styles/pipe.md"); }));
  EXPECT_FALSE(map);
  EXPECT_TRUE(fs::is_fifo(dir / "styles/pipe.md")) << "the pipe is left as it was";
}

}  // namespace
