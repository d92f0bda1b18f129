// The cloud deck still: its environment knobs, the draft rules, the tone map, batch independence
// on the GPU and the command line's transport word.
#include <cmath>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cloud/cloud.hpp"
#include "support/gpu_support.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace {

TEST(Cloud, KnobsFromTheEnvironment) {
  // Only "2.5" parses. Unset, non-numeric, leading-space, "nan" and empty text all fall back to
  // the default of 1.6.
  const std::pair<std::optional<std::string>, float> cases[] = {
      {std::nullopt, 1.6f}, {"abc", 1.6f}, {" 2", 1.6f}, {"2.5", 2.5f}, {"nan", 1.6f}, {"", 1.6f}};
  for (const auto& [text, want] : cases) {
    util::EnvOverride env({{"CLOUD_EXPOSURE", text}}, true);
    EXPECT_EQ(cloud::envf("CLOUD_EXPOSURE", 1.6f), want) << text.value_or("(unset)");
  }
}

TEST(Cloud, DraftRules) {
  {
    util::EnvOverride env({{"KORVANE_DRAFT", "1"}}, true);
    // With draft on, spp 512 is capped at 64, 1920x1080 is halved to 960x540, and mode 1 is
    // lowered to 0.
    auto p = cloud::plan(1, 512, 1920, 1080);
    EXPECT_EQ(p.mode, 0u);
    EXPECT_EQ(p.spp, 64u);
    EXPECT_EQ(p.width, 960u);
    EXPECT_EQ(p.height, 540u);
    // Halving 20x20 would give 10x10, but each side stays at 16. An spp of 8 is already under the
    // cap and is kept.
    auto small = cloud::plan(0, 8, 20, 20);
    EXPECT_EQ(small.width, 16u);
    EXPECT_EQ(small.height, 16u);
    EXPECT_EQ(small.spp, 8u);
  }
  // With no draft variable, plan hands back its inputs unchanged.
  util::EnvOverride env({}, true);
  auto p = cloud::plan(1, 512, 1920, 1080);
  EXPECT_EQ(p.mode, 1u);
  EXPECT_EQ(p.spp, 512u);
  EXPECT_EQ(p.width, 1920u);
}

TEST(Cloud, ToneMapCountsAndNaN) {
  // Each pixel is four floats: the RGB sums, then the sample count.
  std::vector<float> accum = {0, 0, 0, 0,  // no samples: black
                              NAN, 1, 1, 1,  // NaN channel: 0
                              2, 2, 2, 2,    // 1.0 per sample
                              1e30f, 0, 0, 1};
  // The output holds three bytes per pixel, so byte 3 is the red of the NaN pixel and byte 9 is
  // the red of the 1e30 pixel.
  auto image = cloud::tone_map(accum, 4, 1, 1.6f);
  EXPECT_EQ(image.pixels[0], 0);
  EXPECT_EQ(image.pixels[3], 0);
  EXPECT_GT(image.pixels[4], 0);
  EXPECT_EQ(image.pixels[6], image.pixels[7]);
  // A red of 1e30 over one sample saturates to 255.
  EXPECT_EQ(image.pixels[9], 255);
}

class CloudGpu : public testsupport::GpuTest {};

// Batch sizes 1, 7 and 16 must give byte-identical PNGs in both modes.
TEST_F(CloudGpu, BatchSizeNeverChangesThePixels) {
  testsupport::ScratchDir dir;
  for (std::uint32_t mode : {0u, 1u}) {
    std::vector<std::string> images;
    for (const char* batch : {"1", "7", "16"}) {
      util::EnvOverride env({{"KORVANE_BATCH", batch}});
      auto path = dir / fmt::format("m{}-b{}.png", mode, batch);
      auto done = cloud::render_cloud_to_png(mode, path.string(), 8, 16, 8);
      ASSERT_TRUE(done) << done.error();
      // A failed read turns into an empty string, which is why the check below also requires the
      // image to be non-empty.
      images.push_back(util::read_file(path).value_or(""));
    }
    EXPECT_EQ(images[0], images[1]) << mode;
    EXPECT_EQ(images[0], images[2]) << mode;
    EXPECT_FALSE(images[0].empty());
  }
}

TEST(CloudProgram, TransportWordAndStops) {
  testsupport::ScratchDir dir;
  // The arguments are path, transport word, spp, width and height. "pink" is reported as the path
  // transport.
  auto pink = testsupport::run(testsupport::korvane_bin(), {"--cloud", (dir / "p.png").string(), "pink", "2", "16", "8"});
  EXPECT_EQ(pink.exit_code, 0) << pink.err;
  EXPECT_THAT(pink.err, testing::HasSubstr("cloud [path] 2 spp at 16x8"));
  // An empty transport word falls back to march.
  auto empty = testsupport::run(testsupport::korvane_bin(), {"--cloud", (dir / "m.png").string(), "", "2", "16", "8"});
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_THAT(empty.err, testing::HasSubstr("cloud [march] 2 spp at 16x8"));
  EXPECT_THAT(empty.err, testing::HasSubstr("CLOUD_DONE mode=march 2spp 16x8"));
  // A missing parent folder and a zero width both stop with exit code 101 and a message naming the
  // cause.
  auto missing = testsupport::run(testsupport::korvane_bin(), {"--cloud", (dir / "no/x.png").string(), "march", "1", "8", "8"});
  EXPECT_EQ(missing.exit_code, 101);
  EXPECT_THAT(missing.err, testing::HasSubstr("write cloud png"));
  auto zero = testsupport::run(testsupport::korvane_bin(), {"--cloud", (dir / "z.png").string(), "march", "1", "0", "8"});
  EXPECT_EQ(zero.exit_code, 101);
  EXPECT_THAT(zero.err, testing::HasSubstr("invalid frame size 0x8"));
}

}  // namespace
