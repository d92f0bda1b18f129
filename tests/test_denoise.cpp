/*
 * Checks the optional pass that sends an accumulation buffer to an outside denoiser program
 * through PFM files, then writes the answer back. Exchange gives each test its own TMPDIR and a
 * symlink to a test double named after a behaviour. The double leaves a behaviour.log in the
 * scratch folder, so its presence shows the program ran and its text shows the arguments it got.
 * The tests cover the on switch, the round-trip arithmetic and row order, failures that leave the
 * buffer untouched, the once-only warning, refusal of foreign folders and planted files, and PFM
 * parsing.
 */
#include "denoise/denoise.hpp"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/env.hpp"

namespace fs = std::filesystem;
using testsupport::ScratchDir;

namespace {

// Reads the whole file as bytes. A missing file gives an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Packs the values as raw floats, four bytes each in host order, for comparison with PFM payloads.
std::string floats(std::initializer_list<float> values) {
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

using testsupport::LogCapture;

// A scratch temporary directory and a denoiser double started under the name of a behaviour.
struct Exchange {
  ScratchDir scratch;
  fs::path tmp = scratch / "tmp";
  // The exchange folder the pass uses is keyed by process id under TMPDIR. Tests expect it to be
  // gone afterwards.
  fs::path dir = tmp / ("korvane-oidn-" + std::to_string(::getpid()));

  Exchange() { fs::create_directories(tmp); }

  fs::path program(const std::string& behaviour) const {
    auto link = scratch / behaviour;
    // The check uses symlink_status so that a link already made for this behaviour is reused and
    // not created twice.
    if (!fs::exists(fs::symlink_status(link))) fs::create_symlink(testsupport::bin_dir() / "oidn_double", link);
    return link;
  }
  // A denoise value of "1" switches the pass on. Callers keep the returned override in a local for
  // the length of the test.
  util::EnvOverride env(const std::string& behaviour, std::optional<std::string> denoise = "1") const {
    return util::EnvOverride{{"KORVANE_DENOISE", denoise}, {"KORVANE_OIDN", program(behaviour).string()},
                             {"TMPDIR", tmp.string()}};
  }
  bool ran(const std::string& behaviour) const { return fs::exists(scratch / (behaviour + ".log")); }
  std::string log(const std::string& behaviour) const { return slurp(scratch / (behaviour + ".log")); }
};

// 2 x 2: sums with counts 2, 0, NaN and 0.5.
std::vector<float> sample_accum() {
  // Pixel 1 has sums 0.5, 0.25, 0 with a count of 0. Pixel 2's count is NaN.
  return {2, 4, 6, 2, 0.5f, 0.25f, 0, 0, 3, 6, 9, NAN, 1, 2, 3, 0.5f};
}

}  // namespace

TEST(Denoise, OnlyExactlyOneSwitchesThePassOn) {
  Exchange ex;
  // Every value other than exactly "1" leaves the buffer alone, and the double is never started.
  for (std::optional<std::string> value : {std::optional<std::string>{}, {"true"}, {"01"}, {"1 "}, {""}}) {
    auto env = ex.env("ok", value);
    auto accum = sample_accum();
    denoise::maybe(accum, 2, 2);
    // The comparison uses memcmp, not ==, so the NaN count matches bit for bit.
    EXPECT_EQ(std::memcmp(accum.data(), sample_accum().data(), accum.size() * 4), 0) << value.value_or("unset");
  }
  EXPECT_FALSE(ex.ran("ok"));
}

TEST(Denoise, RoundTripRestoresDenoisedColourTimesCount) {
  Exchange ex;
  auto env = ex.env("ok");
  LogCapture log("korvane::denoise");
  auto accum = sample_accum();
  denoise::maybe(accum, 2, 2);

  // The double answers resolved x 0.5 + 0.25; the pass multiplies back by max(count, 1).
  const auto before = sample_accum();
  // Pixel 0 works out as (2,4,6)/2 = (1,2,3), which the double turns into (0.75,1.25,1.75), and
  // times 2 gives (1.5,2.5,3.5). The zero and NaN counts both use c = 1 because fmax ignores NaN.
  for (std::size_t p = 0; p < 4; ++p) {
    float c = std::fmax(before[p * 4 + 3], 1.0f);
    for (int k = 0; k < 3; ++k) EXPECT_FLOAT_EQ(accum[p * 4 + k], (before[p * 4 + k] / c * 0.5f + 0.25f) * c) << p;
  }
  // Counts are left as they were, NaN included.
  EXPECT_EQ(accum[3], 2.0f);
  EXPECT_EQ(accum[7], 0.0f);
  EXPECT_TRUE(std::isnan(accum[11]));
  EXPECT_EQ(accum[15], 0.5f);

  // The double writes one argument per line, then the exchange folder's mode. 700 means only the
  // owner can enter it.
  const std::string expected_args = "--hdr\n" + (ex.dir / "in.pfm").string() + "\n-o\n" + (ex.dir / "out.pfm").string() +
                                    "\n-q\nhigh\ndir-mode 700\n";
  EXPECT_EQ(ex.log("ok"), expected_args);
  EXPECT_NE(log.text().find("info OIDN pass applied (" + ex.program("ok").string() + ")"), std::string::npos);
  EXPECT_FALSE(fs::exists(ex.dir));
}

TEST(Denoise, InputFileIsBottomRowFirst) {
  Exchange ex;
  auto env = ex.env("ok");
  // 2 x 1: pixel (0, 0) then (1, 0), resolved by their counts.
  std::vector<float> wide = {2, 4, 6, 2, 1, 2, 3, 0};
  denoise::maybe(wide, 2, 1);
  // Only RGB goes into the file, divided by max(count, 1). Pixel 1 is (1,2,3)/1. The -1.0 scale
  // marks the data as little-endian.
  EXPECT_EQ(slurp(ex.scratch / "ok.in.pfm"), "PF\n2 1\n-1.0\n" + floats({1, 2, 3, 1, 2, 3}));
  // 1 x 2: the bottom pixel (row 1) comes first.
  std::vector<float> tall = {1, 2, 3, 1, 7, 8, 9, 1};
  denoise::maybe(tall, 1, 2);
  // The top pixel (1,2,3) is written after the bottom pixel (7,8,9).
  EXPECT_EQ(slurp(ex.scratch / "ok.in.pfm"), "PF\n1 2\n-1.0\n" + floats({7, 8, 9, 1, 2, 3}));
}

TEST(Denoise, OutputFileRowsAreFlippedBack) {
  Exchange ex;
  auto env = ex.env("index");
  std::vector<float> tall = {0, 0, 0, 1, 0, 0, 0, 2};
  // The top pixel takes file pixel 1 (1, 1.25, 1.5) times count 1. The bottom pixel takes file
  // pixel 0 (0, 0.25, 0.5) times count 2, giving (0, 0.5, 1).
  denoise::maybe(tall, 1, 2);
  // The top pixel takes the second pixel of the file (index 1), the bottom one the first.
  EXPECT_EQ(tall, (std::vector<float>{1, 1.25f, 1.5f, 1, 0, 0.5f, 1, 2}));
}

TEST(Denoise, FailuresLeaveTheAccumulationAsItWas) {
  struct Case {
    const char* behaviour;
    bool applied;
  };
  // The first four behaviours must change the buffer and the rest must leave it bit-identical. In
  // every case the double runs and the folder is removed.
  const Case cases[] = {
      {"ok", true},       {"crlf", true},   {"extra", true},   {"chatter", true},  {"exit-3", false},
      {"kill", false},    {"none", false},  {"short", false},  {"badheader", false},
  };
  Exchange ex;
  for (const auto& c : cases) {
    auto env = ex.env(c.behaviour);
    auto accum = sample_accum();
    denoise::maybe(accum, 2, 2);
    bool same = std::memcmp(accum.data(), sample_accum().data(), accum.size() * 4) == 0;
    EXPECT_EQ(same, !c.applied) << c.behaviour;
    EXPECT_TRUE(ex.ran(c.behaviour)) << c.behaviour;
    EXPECT_FALSE(fs::exists(ex.dir)) << c.behaviour;
  }
}

TEST(Denoise, FailureWarnsOncePerProcess) {
  Exchange ex;
  // The reset stops a warning logged by an earlier test from hiding this one.
  denoise::testing::reset_warn_once();
  LogCapture log("korvane::denoise");
  const std::string missing = (ex.scratch / "no-such-denoiser").string();
  {
    util::EnvOverride env{{"KORVANE_DENOISE", "1"}, {"KORVANE_OIDN", missing}, {"TMPDIR", ex.tmp.string()}};
    // Three frames fail on a missing program, then another program fails with exit-1. Only the
    // first warning is logged, and it names the missing path.
    for (int frame = 0; frame < 3; ++frame) {
      auto accum = sample_accum();
      denoise::maybe(accum, 2, 2);
      EXPECT_EQ(std::memcmp(accum.data(), sample_accum().data(), accum.size() * 4), 0);
      EXPECT_FALSE(fs::exists(ex.dir));
    }
  }
  {
    auto env = ex.env("exit-1");
    auto accum = sample_accum();
    denoise::maybe(accum, 2, 2);
  }
  const std::string warning = "warning KORVANE_DENOISE=1 but `" + missing + "` failed/missing; rendering without OIDN";
  auto text = log.text();
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  // The search looks for any second "warning" after the first.
  EXPECT_EQ(text.find("warning", text.find(warning) + 1), std::string::npos) << text;
}

TEST(Denoise, ForeignOrOpenFolderIsNeverUsed) {
  Exchange ex;
  auto env = ex.env("ok");
  // A folder others can enter.
  fs::create_directory(ex.dir);
  ::chmod(ex.dir.c_str(), 0755);
  auto accum = sample_accum();
  denoise::maybe(accum, 2, 2);
  EXPECT_FALSE(ex.ran("ok"));
  EXPECT_EQ(std::memcmp(accum.data(), sample_accum().data(), accum.size() * 4), 0);
  EXPECT_TRUE(fs::is_directory(ex.dir));  // not ours to remove
  fs::remove(ex.dir);

  // A symlink in its place, pointing at a folder of ours.
  fs::create_directory(ex.scratch / "elsewhere");
  ::chmod((ex.scratch / "elsewhere").c_str(), 0700);
  // A symlink in place of the folder is refused too, and nothing is written into its target.
  fs::create_directory_symlink(ex.scratch / "elsewhere", ex.dir);
  denoise::maybe(accum, 2, 2);
  EXPECT_FALSE(ex.ran("ok"));
  EXPECT_TRUE(fs::is_empty(ex.scratch / "elsewhere"));
}

TEST(Denoise, PlantedFilesInOurFolderAreNotFollowedNorReused) {
  Exchange ex;
  fs::create_directory(ex.dir);
  ::chmod(ex.dir.c_str(), 0700);
  // A stale result of an earlier run and an input name that points elsewhere.
  const auto victim = ex.scratch / "victim";
  std::ofstream(victim) << "keep";
  // The planted in.pfm link points at the victim file, and the stale out.pfm holds all 100s.
  fs::create_symlink(victim, ex.dir / "in.pfm");
  auto stale = sample_accum();
  for (float& v : stale) v = 100;
  std::ofstream(ex.dir / "out.pfm", std::ios::binary) << denoise::encode_pfm(stale, 2, 2);

  // The "none" double still runs, but the stale output must not be read back and the link must not
  // be written through.
  auto env = ex.env("none");
  auto accum = sample_accum();
  denoise::maybe(accum, 2, 2);
  EXPECT_TRUE(ex.ran("none"));
  EXPECT_EQ(std::memcmp(accum.data(), sample_accum().data(), accum.size() * 4), 0);
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_FALSE(fs::exists(ex.dir));
}

TEST(Denoise, ShortAccumulationIsRefused) {
  Exchange ex;
  auto env = ex.env("ok");
  // A buffer of 15 floats is refused before any program runs, since 2 x 2 needs 16.
  std::vector<float> accum(15, 1.0f);  // one float short of 2 x 2
  denoise::maybe(accum, 2, 2);
  EXPECT_FALSE(ex.ran("ok"));
  EXPECT_EQ(accum, std::vector<float>(15, 1.0f));
}

TEST(DenoisePfm, HeaderAndDataChecks) {
  const std::string data = floats({1, 2, 3, 4, 5, 6});
  struct Case {
    std::string bytes;
    bool accepted;
  };
  // CRLF line ends, a positive scale, stray whitespace and trailing bytes are accepted. A
  // lowercase "Pf", a double space, swapped dimensions, a payload one byte short, a missing
  // payload and a non-numeric scale are refused.
  const Case cases[] = {
      {"PF\n2 1\n-1.0\n" + data, true},
      {"PF\r\n2 1\r\n1.0\r\n" + data, true},
      {" PF \n 2 1\t\n-1.0\n" + data + "more", true},
      {"Pf\n2 1\n-1.0\n" + data, false},
      {"PF\n2  1\n-1.0\n" + data, false},
      {"PF\n1 2\n-1.0\n" + data, false},
      {"PF\n2 1\n-1.0\n" + data.substr(1), false},
      {"PF\n2 1\n", false},
      {"PF\n2 1\n\xff\n" + data, false},
  };
  for (const auto& c : cases) {
    auto got = denoise::decode_pfm(c.bytes, 2, 1);
    EXPECT_EQ(got.has_value(), c.accepted) << c.bytes.substr(0, 12);
    if (got) {
      EXPECT_EQ(*got, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    }
  }
}
