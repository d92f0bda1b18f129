// The particle burst: its record and dispatch plan, the grade of an empty film, determinism on the
// GPU, and the still and sequence modes as a user runs them.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "burst/burst.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

// Each pair is a time and the substep count it must give. 3.5 gives 131 and 6.0 the top of 180.
// Negative values, NaN and negative infinity give 0, and positive infinity is clamped to 180.
TEST(BurstRecord, StepsEnergyAndSequenceTimes) {
  const std::pair<float, std::uint32_t> steps[] = {
      {3.5f, 131}, {0.0f, 40}, {6.0f, 180}, {-2.0f, 0}, {NAN, 0}, {INFINITY, 180}, {-INFINITY, 0}};
  for (auto [t, want] : steps) EXPECT_EQ(burst::substeps(t), want) << t;
  EXPECT_FLOAT_EQ(burst::energy(1500000), 0.008f);
  // A zero particle count must give the same energy as one particle.
  EXPECT_FLOAT_EQ(burst::energy(0), burst::energy(1));
  // A one-frame sequence is placed at the end time 4.0, not at the start. With 150 frames the
  // first is at 0.12 and the last at 4.0.
  EXPECT_EQ(burst::anim_time(0, 1), 4.0f);
  EXPECT_FLOAT_EQ(burst::anim_time(0, 150), 0.12f);
  EXPECT_FLOAT_EQ(burst::anim_time(149, 150), 4.0f);
  auto first = burst::pack(720, 1280, 1500000, 7, burst::anim_time(0, 150), 0);
  // These cases fit field_time = 0.1 * t + 0.006 * frame. Frame 0 at t 0.12 gives 0.012, frame 149
  // at t 4.0 gives 0.4 + 0.894, and the still at 3.5 with no frame given gives 0.35.
  EXPECT_FLOAT_EQ(first.field_time, 0.012f);
  auto last = burst::pack(720, 1280, 1500000, 7, 4.0f, 149);
  EXPECT_FLOAT_EQ(last.field_time, 0.4f + 0.006f * 149);
  EXPECT_FLOAT_EQ(burst::pack(720, 1280, 10, 7, 3.5f).field_time, 0.35f);
}

TEST(BurstRecord, DispatchPlanSplitsPastTheWorkgroupLimit) {
  using D = burst::Dispatch;
  // Zero particles yield no dispatch at all, not a dispatch of zero groups.
  EXPECT_TRUE(burst::plan(0).empty());
  // One group covers 256 particles, so 257 needs two groups. One dispatch holds at most 65535
  // groups (16776960 particles), and the next particle opens a second dispatch at that offset.
  EXPECT_EQ(burst::plan(256), (std::vector<D>{{0, 1}}));
  EXPECT_EQ(burst::plan(257), (std::vector<D>{{0, 2}}));
  EXPECT_EQ(burst::plan(16776960), (std::vector<D>{{0, 65535}}));
  EXPECT_EQ(burst::plan(16776961), (std::vector<D>{{0, 65535}, {16776960, 1}}));
  // For the largest 32-bit count the split dispatches together must hold exactly ceil(n / 256) =
  // 16777216 groups.
  auto biggest = burst::plan(4294967295u);
  std::uint64_t groups = 0;
  for (const auto& d : biggest) groups += d.groups;
  EXPECT_EQ(groups, (4294967295ull + 255) / 256);
}

TEST(BurstGrade, AnEmptyFilmIsBlackButForTheGrain) {
  std::vector<float> film(37 * 23 * 3, 0.0f);
  // The film is three floats per pixel, and the graded image keeps that size. With nothing
  // exposed, each byte may be at most 1, the room the grain is given.
  auto image = burst::grade(film, 37, 23);
  ASSERT_EQ(image.pixels.size(), film.size());
  for (auto b : image.pixels) EXPECT_LE(b, 1);
  // The grain is static: the same picture twice, NaN in the film gives no undefined bytes.
  EXPECT_EQ(burst::grade(film, 37, 23).pixels, image.pixels);
  film[5] = NAN;
  film[9] = INFINITY;
  // Only the size is checked: NaN and infinity in two samples must still yield a full image.
  auto hostile = burst::grade(film, 37, 23);
  EXPECT_EQ(hostile.pixels.size(), film.size());
}

class BurstGpu : public testsupport::GpuTest {};

util::Image8 load(const std::filesystem::path& path) { return testsupport::read_png(path); }

TEST_F(BurstGpu, RunsAreIdenticalAndNoParticlesLeaveTheFilmBlack) {
  testsupport::ScratchDir dir;
  // a and b share every argument. c differs only in 8 where the others have 7, and none has zero
  // particles.
  ASSERT_TRUE(burst::render_burst_to_png((dir / "a.png").string(), 5000, 64, 64, 7, 3.5f));
  ASSERT_TRUE(burst::render_burst_to_png((dir / "b.png").string(), 5000, 64, 64, 7, 3.5f));
  ASSERT_TRUE(burst::render_burst_to_png((dir / "c.png").string(), 5000, 64, 64, 8, 3.5f));
  ASSERT_TRUE(burst::render_burst_to_png((dir / "none.png").string(), 0, 64, 64, 7, 3.5f));
  auto a = load(dir / "a.png"), b = load(dir / "b.png"), c = load(dir / "c.png"), none = load(dir / "none.png");
  EXPECT_EQ(a.pixels, b.pixels);
  EXPECT_NE(a.pixels, c.pixels);
  int lit = 0;
  // The PNG is read back as four bytes per pixel, and only the first byte of each is counted. More
  // than 100 of the 4096 pixels must be above 40.
  for (std::size_t i = 0; i < a.pixels.size(); i += 4) lit += a.pixels[i] > 40;
  EXPECT_GT(lit, 100);
  // With no particles every colour byte stays at most 1, the grain alone; the fourth byte is
  // skipped.
  for (std::size_t i = 0; i < none.pixels.size(); i += 4)
    for (int ch = 0; ch < 3; ++ch) EXPECT_LE(none.pixels[i + ch], 1);
}

TEST(BurstProgram, SequenceFramesAndStops) {
  testsupport::ScratchDir dir;
  // The frame count 3 comes first, followed by the particle count, width and height that the still
  // mode also takes.
  auto seq = testsupport::run(testsupport::korvane_bin(), {"--burstanim", (dir / "frames").string(), "3", "2000", "48", "32"});
  ASSERT_EQ(seq.exit_code, 0) << seq.err;
  // Frame names are zero-padded to four digits, and no fourth frame may be written.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::filesystem::exists(dir / "frames" / ("frame_000" + std::to_string(i) + ".png")));
  EXPECT_FALSE(std::filesystem::exists(dir / "frames" / "frame_0003.png"));
  // The logged times match anim_time for three frames: the first at 0.12, the last at 4.00.
  EXPECT_THAT(seq.err, testing::HasSubstr("frame 0/3  t=0.12"));
  EXPECT_THAT(seq.err, testing::HasSubstr("frame 2/3  t=4.00"));
  EXPECT_THAT(seq.err, testing::HasSubstr("wrote 3 frames to"));

  auto missing = testsupport::run(testsupport::korvane_bin(), {"--burst", (dir / "no/such/b.png").string(), "100", "32", "32"});
  // An unwritable output path, a zero width and an oversized frame each exit with 101.
  EXPECT_EQ(missing.exit_code, 101);
  EXPECT_THAT(missing.err, testing::HasSubstr("failed to write PNG"));
  auto zero = testsupport::run(testsupport::korvane_bin(), {"--burst", (dir / "z.png").string(), "100", "0", "32"});
  EXPECT_EQ(zero.exit_code, 101);
  EXPECT_THAT(zero.err, testing::HasSubstr("invalid frame size 0x32"));
  // The zero size is rejected before the GPU is touched, so no GPU line is logged.
  EXPECT_THAT(zero.err, testing::Not(testing::HasSubstr("GPU:")));
  auto huge = testsupport::run(testsupport::korvane_bin(), {"--burst", (dir / "h.png").string(), "100", "100000", "100000"});
  EXPECT_EQ(huge.exit_code, 101);
  EXPECT_THAT(huge.err, testing::HasSubstr("invalid frame size 100000x100000"));
}

}  // namespace
