// Document packs, run as the user runs them: presets copied in, names that are not plain file
// names refused, sorted output, in-place packing and every error a single line with status 0.
#include <filesystem>
#include <fstream>
#include <sstream>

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
      {R"({"meta":{"name":"a"}})", "packed out.korva (style '-', format '-' inlined)\n", "", false, false},
      {R"({"style":"warm","format":"wide"})", "packed out.korva (style 'warm', format 'wide' inlined)\n", "", true, true},
      {R"({"style":"bare","format":"tall"})", "packed out.korva (style 'bare', format 'tall' inlined)\n",
       "pack: WARNING style 'bare' not found; not inlined\n", false, false},
      {R"({"style":"../secret"})", "packed out.korva (style '../secret', format '-' inlined)\n",
       "pack: WARNING style '../secret' not found; not inlined\n", false, false},
      {R"({"style":"x","format":"../secret"})", "packed out.korva (style 'x', format '../secret' inlined)\n",
       "pack: WARNING style 'x' not found; not inlined\n", false, false},
      {R"({"style":5})", "packed out.korva (style '-', format '-' inlined)\n", "", false, false},
  };
  for (const Case& c : cases) {
    doc("doc.json", c.doc);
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
  doc("doc.json", R"({"style":"warm","format":"wide","z":[1.50,2],"a":{"y":1,"b":2}})");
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
  doc("doc.json", R"({"style":"gone","style_inline":{"mine":"1"}})");
  ASSERT_EQ(korvane({"--pack", "doc.json", "a.korva"}).exit_code, 0);
  EXPECT_EQ(packed("a.korva")["style_inline"], (nlohmann::json{{"mine", "1"}}));
  doc("doc.json", R"({"style":"warm","style_inline":{"mine":"1"}})");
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
  doc("scenes/demo/doc.json", "[3, 1]");
  auto r = korvane({"--pack", "scenes/demo/doc.json"});
  EXPECT_EQ(r.out, "packed scenes/demo/scene.korva (style '-', format '-' inlined)\n");
  EXPECT_EQ(read_text(dir / "scenes/demo/scene.korva"), "[\n  3,\n  1\n]");
  EXPECT_EQ(pack::default_output("doc.json"), fs::path("scene.korva"));

  struct Err {
    std::vector<std::string> args;
    std::string err;
  };
  doc("bad.json", "{\"a\":\n  tru}");
  doc("doc.json", "{}");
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

}  // namespace
