// Document packs, run as the user runs them: presets copied in, names that are not plain file
// names refused, sorted output, in-place packing, documents the scene reader refuses never
// packed, and every error a single line with status 0.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pack/pack.hpp"
#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Pack : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir;

  void SetUp() override {
    fs::create_directories(dir / "styles");
    fs::create_directories(dir / "formats");
    std::ofstream(dir / "styles" / "warm.md") << "---\nexposure: 1.2 # brighter\nexposure: 1.4\nsat: 0.9\n---\nbody\n";
    std::ofstream(dir / "styles" / "bare.md") << "no front matter here\n";
    std::ofstream(dir / "formats" / "wide.md") << "---\naspect: 16:9\n---\n";
    std::ofstream(dir / "secret.md") << "---\nkey: leaked\n---\n";
  }

  testsupport::RunResult korvane(std::vector<std::string> args) {
    // The preset folders resolve against the working directory: run inside the scratch folder.
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    auto r = testsupport::run(testsupport::korvane_bin(), args, {"KORVANE_LOG_STYLE=never"});
    fs::current_path(old);
    return r;
  }
  void doc(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  // A scene document the scene reader takes, with `members` (",\"k\":v..." or empty) added.
  void scene_doc(const std::string& name, const std::string& members) {
    doc(name, R"({"meta":{"name":"a"},"model":{"builtin":"blank"},"shots":[])" + members + "}");
  }
  nlohmann::json packed(const std::string& name) { return nlohmann::json::parse(read_text(dir / name)); }
};

TEST_F(Pack, InlinesTheNamedPresetsAndReportsBothNames) {
  struct Case {
    std::string doc;
    std::string line;        // standard output
    std::string warning;     // standard error, empty for none
    bool style_inlined, format_inlined;
  };
  const std::vector<Case> cases = {
      {"", "packed out.korva (style '-', format '-' inlined)\n", "", false, false},
      {R"(,"style":"warm","format":"wide")", "packed out.korva (style 'warm', format 'wide' inlined)\n", "", true, true},
      {R"(,"style":"bare","format":"tall")", "packed out.korva (style 'bare', format 'tall' inlined)\n",
       "pack: WARNING style 'bare' not found; not inlined\n", false, false},
      {R"(,"style":"../secret")", "packed out.korva (style '../secret', format '-' inlined)\n",
       "pack: WARNING style '../secret' not found; not inlined\n", false, false},
      {R"(,"style":"x","format":"../secret")", "packed out.korva (style 'x', format '../secret' inlined)\n",
       "pack: WARNING style 'x' not found; not inlined\n", false, false},
  };
  for (const Case& c : cases) {
    scene_doc("doc.json", c.doc);
    auto r = korvane({"--pack", "doc.json", "out.korva"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.line) << c.doc;
    EXPECT_EQ(r.err, c.warning) << c.doc;
    const auto j = packed("out.korva");
    EXPECT_EQ(j["korva"], 1);
    EXPECT_EQ(j.contains("style_inline"), c.style_inlined) << c.doc;
    EXPECT_EQ(j.contains("format_inline"), c.format_inlined) << c.doc;
  }
  // Raw text values, the later of two keys, the comment kept as text.
  scene_doc("doc.json", R"(,"style":"warm","format":"wide","z":[1.50,2],"a":{"y":1,"b":2})");
  ASSERT_EQ(korvane({"--pack", "doc.json", "out.korva"}).exit_code, 0);
  const std::string text = read_text(dir / "out.korva");
  EXPECT_EQ(text.back(), '}') << "no newline at the end";
  EXPECT_EQ(text, nlohmann::json::parse(text).dump(2)) << "sorted keys, two spaces";
  const auto j = packed("out.korva");
  EXPECT_EQ(j["style_inline"], (nlohmann::json{{"exposure", "1.4"}, {"sat", "0.9"}}));
  EXPECT_EQ(j["format_inline"], (nlohmann::json{{"aspect", "16:9"}}));
  EXPECT_EQ(j["z"], (nlohmann::json{1.5, 2}));
}

TEST_F(Pack, KeepsOrReplacesAnInlineStyleAndRepacksToTheSameBytes) {
  scene_doc("doc.json", R"(,"style":"gone","style_inline":{"mine":"1"})");
  ASSERT_EQ(korvane({"--pack", "doc.json", "a.korva"}).exit_code, 0);
  EXPECT_EQ(packed("a.korva")["style_inline"], (nlohmann::json{{"mine", "1"}}));
  scene_doc("doc.json", R"(,"style":"warm","style_inline":{"mine":"1"})");
  ASSERT_EQ(korvane({"--pack", "doc.json", "a.korva"}).exit_code, 0);
  EXPECT_FALSE(packed("a.korva")["style_inline"].contains("mine"));
  const std::string first = read_text(dir / "a.korva");
  // Packing the pack onto itself: the file is replaced whole, never lost.
  auto r = korvane({"--pack", "a.korva", "a.korva"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_text(dir / "a.korva"), first);
}

TEST_F(Pack, DefaultOutputsArraysAndErrors) {
  fs::create_directories(dir / "scenes" / "demo");
  // A document in the reader's array form (fields by position) is written back without the marker.
  doc("scenes/demo/doc.json", R"([{"name":"a"},{},null,null,null,null,null,null,null,[]])");
  auto r = korvane({"--pack", "scenes/demo/doc.json"});
  EXPECT_EQ(r.out, "packed scenes/demo/scene.korva (style '-', format '-' inlined)\n");
  EXPECT_EQ(read_text(dir / "scenes/demo/scene.korva"),
            "[\n  {\n    \"name\": \"a\"\n  },\n  {},\n  null,\n  null,\n  null,\n  null,\n  null,\n  null,\n  null,\n  []\n]");
  EXPECT_EQ(pack::default_output("doc.json"), fs::path("scene.korva"));

  struct Err {
    std::vector<std::string> args;
    std::string err;
  };
  doc("bad.json", "{\"a\":\n  tru}");
  scene_doc("doc.json", "");
  for (const Err& e : {Err{{"--pack"}, "usage: korvane --pack <scene.json> [out.korva]\n"},
                       Err{{"--pack", "missing.json", "o.korva"}, "pack: read missing.json: "},
                       Err{{"--pack", "bad.json", "o.korva"}, "pack: parse bad.json: "},
                       Err{{"--pack", "doc.json", "no/such/dir/o.korva"}, "pack: write no/such/dir/o.korva: "}}) {
    auto run = korvane(e.args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.rfind(e.err, 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(dir / "o.korva"));
  // A failed write names the output once, then the system's reason.
  auto w = korvane({"--pack", "doc.json", "no/such/dir/o.korva"});
  EXPECT_EQ(w.err, "pack: write no/such/dir/o.korva: No such file or directory\n");
  EXPECT_NE(korvane({"--pack", "bad.json", "o.korva"}).err.find("line 2 column"), std::string::npos);
}

// A pack is made to be opened: a document that --open and --reel-shot would refuse is refused
// with their reader's message, and nothing is written (an older pack at the output stays).
TEST_F(Pack, ADocumentTheSceneReaderRefusesIsNotPacked) {
  const std::string shot = R"({"id":"a","camera":{"keys":[{"t":0,"distance":1e39}]}})";
  struct Case {
    std::string doc;
    std::string err;
  };
  const std::vector<Case> cases = {
      {R"({"meta":{"name":"a"},"model":{"builtin":"blank"},"shots":[)" + shot + "]}",
       "pack: parse doc.json: invalid value: floating point `1e+39`, expected f32 in field `distance` at line 1 column 108\n"},
      {R"({"meta":{"name":"a"},"model":{},"shots":[],"style":5})",
       "pack: parse doc.json: invalid type: integer `5`, expected a string at line 1 column 52\n"},
      {"{}", "pack: parse doc.json: missing field `meta` at line 1 column 2\n"},
      {"[3, 1]", "pack: parse doc.json: invalid type: integer `3`, expected struct Meta at line 1 column 2\n"},
      {"{\"meta\":{\"name\":\"\xff\"}}", "pack: read doc.json: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    doc("doc.json", c.doc);
    doc("old.korva", "old");
    auto r = korvane({"--pack", "doc.json", "old.korva"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, c.err) << c.doc;
    EXPECT_EQ(r.out, "") << c.doc;
    EXPECT_EQ(read_text(dir / "old.korva"), "old") << c.doc;
    auto fresh = korvane({"--pack", "doc.json"});
    EXPECT_EQ(fresh.err, c.err) << c.doc;
    EXPECT_FALSE(fs::exists(dir / "scene.korva")) << c.doc;
  }
}

// Presets are read only as regular files: a pipe in a preset's place is named in a warning and
// the pack is written without it, never waiting for a writer.
TEST_F(Pack, PresetsThatAreNotRegularFilesAreNotWaitedFor) {
  ASSERT_EQ(::mkfifo((dir / "styles" / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "formats" / "pipe.md").c_str(), 0600), 0);
  fs::create_directory(dir / "formats" / "folder.md");
  scene_doc("doc.json", R"(,"style":"pipe","format":"pipe")");
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto r = testsupport::run(testsupport::korvane_bin(), {"--pack", "doc.json", "out.korva"}, {"KORVANE_LOG_STYLE=never"},
                            std::chrono::seconds(20));
  fs::current_path(old);
  ASSERT_FALSE(r.timed_out) << "the pack waited on a pipe";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "packed out.korva (style 'pipe', format 'pipe' inlined)\n");
  EXPECT_EQ(r.err,
            "pack: WARNING style 'pipe' cannot be read: styles/pipe.md: not a regular file; not inlined\n"
            "pack: WARNING format 'pipe' cannot be read: formats/pipe.md: not a regular file; not inlined\n");
  const auto j = packed("out.korva");
  EXPECT_FALSE(j.contains("style_inline"));
  EXPECT_FALSE(j.contains("format_inline"));

  scene_doc("doc.json", R"(,"style":"warm","format":"folder")");
  r = korvane({"--pack", "doc.json", "out.korva"});
  EXPECT_EQ(r.err, "pack: WARNING format 'folder' cannot be read: formats/folder.md: Is a directory; not inlined\n");
  EXPECT_TRUE(packed("out.korva").contains("style_inline"));
}

}  // namespace
