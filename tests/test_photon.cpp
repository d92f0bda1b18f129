// The photon caustic pass on the CPU Vulkan driver, its record, and the caustic still built on it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.hpp"
#include "harness/harness.hpp"
#include "offscreen/prism.hpp"
#include "photon/photon.hpp"
#include "support/gpu_probe.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using testsupport::GpuTest;
using testsupport::must;

// ---------------------------------------------------------------------------------------------
// Record

TEST(PhotonPack, SeedsFollowTheDispatchCount) {
  const harness::Scene s;
  EXPECT_EQ(photon::pack_uniforms(s, 4, 4, 0, 10).seed, 0x85EBCA77u);
  // Only the fourth argument differs between the two calls, so the seed changes with the dispatch
  // index.
  EXPECT_EQ(photon::pack_uniforms(s, 4, 4, 1, 10).seed, 0x0BD794EEu);
}

TEST(PhotonPack, FieldsFromTheScene) {
  harness::Scene s;
  s.sides = 2;
  s.beam_dir = {2.0f, 0.0f, 0.0f};
  s.wall_normal = {0.0f, 0.0f, 0.0f};
  s.shape = harness::Shape::Pyramid;
  const auto p = photon::pack_uniforms(s, 512, 256, 3, 1000);
  // Two sides is raised to 3 and 500 is capped at harness::max_sides. The beam direction comes out
  // with unit length.
  EXPECT_EQ(p.prism_sides, 3u);
  EXPECT_EQ(p.beam_dir, glm::vec3(1.0f, 0.0f, 0.0f));
  // A zero wall normal stays zero and does not turn into NaN, and a NaN beam direction below is
  // packed as zero.
  EXPECT_EQ(p.wall_normal, glm::vec3(0.0f));
  EXPECT_EQ(p.prism_half_len, 1.5f);
  EXPECT_EQ(p.shape, 2u);
  EXPECT_EQ(p.wall_res_u, 512u);
  EXPECT_EQ(p.wall_res_v, 256u);
  EXPECT_EQ(p.photons_per_dispatch, 1000u);
  s.sides = 500;
  EXPECT_EQ(photon::pack_uniforms(s, 1, 1, 0, 1).prism_sides, harness::max_sides);
  s.beam_dir = {NAN, 0.0f, 0.0f};
  EXPECT_EQ(photon::pack_uniforms(s, 1, 1, 0, 1).beam_dir, glm::vec3(0.0f));
}

TEST(PhotonPack, WorkgroupGrid) {
  struct Case {
    std::uint32_t photons, x, y;
  };
  // Workgroups hold 64 photons and x stops at 65535. 4,194,240 = 65535 × 64 fits in one row, and
  // one photon more spills into a second row. 0xFFFFFFFF photons need 67,108,864 groups, which is
  // 1025 rows.
  const Case cases[] = {{0, 0, 0},           {1, 1, 1},           {64, 1, 1},           {100, 2, 1},
                        {4'194'240, 65535, 1}, {4'194'241, 65535, 2}, {0xFFFFFFFFu, 65535, 1025}};
  for (const Case& c : cases) {
    const auto g = photon::workgroup_grid(c.photons);
    EXPECT_EQ(g.x, c.x) << c.photons;
    EXPECT_EQ(g.y, c.y) << c.photons;
    EXPECT_GE(std::uint64_t{g.x} * g.y * 64, c.photons);
  }
}

// The shader reads every word of the record where the host writes it.
TEST_F(GpuTest, PhotonRecordRoundTrips) {
  const std::string src = R"(#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
#include "shared/photon_uniforms.glsl"
layout(set = 0, binding = 1) buffer Out { uint o[]; };
uint w(float v) { return floatBitsToUint(v); }
uint w(uint v) { return v; }
void main() {
  o[0] = w(u.sellmeier_b.x); o[1] = w(u.sellmeier_b.y); o[2] = w(u.sellmeier_b.z); o[3] = w(u.prism_radius);
  o[4] = w(u.sellmeier_c.x); o[5] = w(u.sellmeier_c.y); o[6] = w(u.sellmeier_c.z); o[7] = w(u.prism_half_len);
  o[8] = w(u.prism_sides); o[9] = w(u.prism_roll); o[10] = w(u.photons_per_dispatch); o[11] = w(u.seed);
  o[12] = w(u.beam_origin.x); o[13] = w(u.beam_origin.y); o[14] = w(u.beam_origin.z); o[15] = w(u.beam_radius);
  o[16] = w(u.beam_dir.x); o[17] = w(u.beam_dir.y); o[18] = w(u.beam_dir.z); o[19] = w(u.beam_lo_nm);
  o[20] = w(u.beam_hi_nm); o[21] = w(u.divergence); o[22] = w(u._pad0a); o[23] = w(u._pad0b);
  o[24] = w(u.wall_point.x); o[25] = w(u.wall_point.y); o[26] = w(u.wall_point.z); o[27] = w(u.wall_half_u);
  o[28] = w(u.wall_normal.x); o[29] = w(u.wall_normal.y); o[30] = w(u.wall_normal.z); o[31] = w(u.wall_half_v);
  o[32] = w(u.wall_res_u); o[33] = w(u.wall_res_v); o[34] = w(u.shape); o[35] = w(u._pad1);
  o[36] = w(u.prism_center.x); o[37] = w(u.prism_center.y); o[38] = w(u.prism_center.z); o[39] = w(u.prism_bevel);
}
)";
  std::vector<std::uint32_t> record(40);
  // Forty distinct words. Each reads as a finite float near 2, so a trip through a float field
  // keeps its bits, and a field read at the wrong offset shows up as a word in the wrong place.
  for (std::uint32_t i = 0; i < record.size(); ++i) record[i] = 0x40000000u + i * 977u;
  const auto words = testsupport::run_probe(device, queue, src, std::as_bytes(std::span(record)), record.size());
  EXPECT_EQ(words, record);
}

// ---------------------------------------------------------------------------------------------
// The pass on the GPU

harness::Scene direct_beam_scene() {
  harness::Scene s;
  s.center = {0.0f, 50.0f, 0.0f};  // the glass out of the way
  // Moves the wall to x = 7.5.
  s.wall_point = {7.5f, 0.0f, 0.0f};
  return s;
}

double total(const std::vector<std::uint32_t>& words) {
  // Adds the words as doubles, so a sum over many cells cannot wrap the way a 32-bit total would.
  return std::accumulate(words.begin(), words.end(), 0.0, [](double a, std::uint32_t w) { return a + w; });
}

TEST_F(GpuTest, NewMapIsZeroAndClearRestartsTheSeeds) {
  auto photons = must(photon::PhotonTracer::create(device, 8, 4));
  const auto fresh = must(photons.readback_words(device, queue));
  // Each cell holds three words, one per colour channel, so an 8 × 4 map has 96 words.
  EXPECT_EQ(fresh.size(), 8u * 4 * 3);
  EXPECT_EQ(total(fresh), 0.0);

  harness::Scene off = direct_beam_scene();
  // With caustic_scale at zero the dispatch fires nothing: the count stays at 0 and the map stays
  // empty.
  off.caustic_scale = 0.0f;
  must(photons.dispatch(device, queue, off, 10'000));
  EXPECT_EQ(photons.dispatch_count(), 0u);
  EXPECT_EQ(total(must(photons.readback_words(device, queue))), 0.0);

  must(photons.dispatch(device, queue, direct_beam_scene(), 10'000));
  must(photons.dispatch(device, queue, direct_beam_scene(), 10'000));
  EXPECT_EQ(photons.dispatch_count(), 2u);
  EXPECT_GT(total(must(photons.readback_words(device, queue))), 0.0);
  // clear zeroes the map and resets the dispatch count. The seeds come from that count, so
  // clearing restarts the seeds.
  must(photons.clear(device, queue));
  EXPECT_EQ(photons.dispatch_count(), 0u);
  EXPECT_EQ(total(must(photons.readback_words(device, queue))), 0.0);
}

TEST_F(GpuTest, SameBatchesAfterClearGiveTheSameWords) {
  auto photons = must(photon::PhotonTracer::create(device, 64, 32));
  const harness::Scene s;
  auto run = [&] {
    must(photons.clear(device, queue));
    for (std::uint32_t n : {30'000u, 17'000u}) must(photons.dispatch(device, queue, s, n));
    return must(photons.readback_words(device, queue));
  };
  const auto first = run();
  EXPECT_GT(total(first), 0.0);
  // Clearing and firing the same batches again must give identical words, since the seeds restart
  // from the dispatch count.
  EXPECT_EQ(run(), first);
  const auto energies = must(photons.readback(device, queue));
  // readback turns each word into energy by dividing it by 4096. The test checks every 97th entry.
  for (std::size_t i = 0; i < first.size(); i += 97) EXPECT_EQ(energies[i], float(first[i]) / 4096.0f);
}

// A beam of one wavelength lands where the analytic fan puts that wavelength on the default screen.
TEST_F(GpuTest, OneWavelengthBeamsLandWhereTheFanSays) {
  const std::uint32_t res = 64;
  auto photons = must(photon::PhotonTracer::create(device, res, res));
  for (float nm : {680.0f, 410.0f}) {
    harness::Scene s;
    s.beam_lo_nm = s.beam_hi_nm = nm;
    const auto fan = s.fan_pair().fan1;
    ASSERT_TRUE(fan);
    // Intersects the analytic fan ray with the wall plane x = wall_point.x, then scales the height
    // at which it lands by the wall's half height into the −1..1 screen coordinate.
    const float t = (s.wall_point.x - fan->origin.x) / fan->dir_red.x;
    const float expected_sv = (fan->origin.y + t * fan->dir_red.y - s.wall_point.y) / s.wall_half_v;

    must(photons.clear(device, queue));
    must(photons.dispatch(device, queue, s, 100'000));
    const auto words = must(photons.readback_words(device, queue));
    double sum = 0.0, weighted = 0.0;
    for (std::uint32_t iv = 0; iv < res; ++iv) {
      for (std::uint32_t iu = 0; iu < res; ++iu) {
        const std::size_t base = (std::size_t{iv} * res + iu) * 3;
        const double e = double(words[base]) + words[base + 1] + words[base + 2];
        sum += e;
        // Maps row iv to the centre of its cell in −1..1; with 64 rows, row 0 lands at −0.984. The
        // weighted mean is then the beam's landing height.
        weighted += e * ((iv + 0.5) / res * 2.0 - 1.0);
      }
    }
    ASSERT_GT(sum, 0.0) << nm << " nm never reached the screen";
    EXPECT_NEAR(weighted / sum, expected_sv, 0.05) << nm << " nm";
  }
}

// A single cell in the direct beam takes about a billion units a batch: its sums pass 2^32
// within a few batches and must stick at the top instead of wrapping to small values.
TEST_F(GpuTest, CellSumsSaturateInsteadOfWrapping) {
  auto photons = must(photon::PhotonTracer::create(device, 1, 1));
  const harness::Scene s = direct_beam_scene();
  std::vector<std::uint32_t> last(3, 0);
  for (int batch = 0; batch < 6; ++batch) {
    must(photons.dispatch(device, queue, s, 1'000'000));
    const auto words = must(photons.readback_words(device, queue));
    // The sums may never go down from one batch to the next; a wrap past 2^32 would show as a
    // drop.
    for (int c = 0; c < 3; ++c) EXPECT_GE(words[c], last[c]) << "batch " << batch << " channel " << c;
    if (batch == 0) {
      EXPECT_GT(words[0], 100000000u);  // every photon of the batch arrived
    }
    last = words;
  }
  EXPECT_EQ(*std::max_element(last.begin(), last.end()), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------------------------
// The caustic still

TEST(CausticStill, BatchesAndProgress) {
  struct Case {
    std::uint64_t photons;
    std::vector<std::uint32_t> batches;
    std::vector<std::uint64_t> progress;
  };
  // Batches hold at most 1,000,000 photons, and progress is reported after each 4,000,000 fired.
  // 2,500,000 photons therefore never report progress, and 4,000,001 reports once before its last
  // batch of 1.
  std::vector<std::uint32_t> twenty(20, 1'000'000);
  const Case cases[] = {
      {20'000'000, twenty, {4'000'000, 8'000'000, 12'000'000, 16'000'000, 20'000'000}},
      {2'500'000, {1'000'000, 1'000'000, 500'000}, {}},
      {0, {}, {}},
      {4'000'001, {1'000'000, 1'000'000, 1'000'000, 1'000'000, 1}, {4'000'000}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> batches;
    std::vector<std::uint64_t> progress;
    offscreen::fire_photon_batches(
        c.photons, [&](std::uint32_t n) { batches.push_back(n); }, [&](std::uint64_t d) { progress.push_back(d); });
    EXPECT_EQ(batches, c.batches) << c.photons;
    EXPECT_EQ(progress, c.progress) << c.photons;
  }
}

TEST(CausticStill, ImageFlipsRowsAndScalesByPeak) {
  const std::vector<float> empty(4 * 3 * 3, 0.0f);
  const auto black = offscreen::caustic_image(empty, 4, 3);
  EXPECT_EQ(black.width, 4u);
  EXPECT_EQ(black.height, 3u);
  EXPECT_TRUE(std::all_of(black.pixels.begin(), black.pixels.end(), [](std::uint8_t b) { return b == 0; }));

  std::vector<float> map(4 * 3 * 3, 0.0f);
  // Map row 2 is written to image row 0. Values scale so that the peak of 8 becomes 4.0 and 0.5
  // becomes 0.25, and the map's empty cell, now at row 2, stays 0.
  map[(2 * 4 + 1) * 3 + 0] = 8.0f;  // the last map row, column 1, red: the peak
  map[(0 * 4 + 3) * 3 + 2] = 0.5f;  // the first map row, column 3, blue
  const auto img = offscreen::caustic_image(map, 4, 3);
  EXPECT_EQ(img.pixels[(0 * 4 + 1) * 3 + 0], offscreen::encode_gamma(offscreen::aces_fit(4.0f)));
  EXPECT_EQ(img.pixels[(2 * 4 + 3) * 3 + 2], offscreen::encode_gamma(offscreen::aces_fit(0.25f)));
  EXPECT_EQ(img.pixels[(2 * 4 + 1) * 3 + 0], 0);
}

TEST(CausticStill, FilmicFit) {
  EXPECT_EQ(offscreen::aces_fit(0.0f), 0.0f);
  EXPECT_EQ(offscreen::aces_fit(-1.0f), 0.0f);
  EXPECT_EQ(offscreen::aces_fit(NAN), 0.0f);
  EXPECT_EQ(offscreen::aces_fit(INFINITY), 0.0f);  // inf/inf: not a number, encoded black
  EXPECT_EQ(offscreen::aces_fit(1e6f), 1.0f);
  // At 1 the fit evaluates to 2.54 / 3.16. Large inputs clamp to 1, while negative values, NaN and
  // infinity all encode as 0.
  EXPECT_NEAR(offscreen::aces_fit(1.0f), 2.54f / 3.16f, 1e-6f);
  EXPECT_EQ(offscreen::encode_gamma(1.0f), 255);
  EXPECT_EQ(offscreen::encode_gamma(0.0f), 0);
  EXPECT_EQ(offscreen::encode_gamma(0.5f), 186);  // 0.5^(1/2.2) × 255 = 186.1
}

TEST(CausticStill, CommandLinePositionals) {
  struct Case {
    std::vector<std::string> tail;
    std::uint64_t photons;
  };
  const Case cases[] = {
      {{}, 20'000'000},
      {{"c.png"}, 20'000'000},
      {{"x", "3"}, 3'000'000},
      {{"x", "+3"}, 3'000'000},
      {{"x", "0"}, 0},
      {{"x", "three"}, 20'000'000},
      {{"x", "-3"}, 20'000'000},
      {{"x", "18446744073709"}, 18'446'744'073'709'000'000ull},
      {{"x", "18446744073710"}, 20'000'000},        // × 10^6 passes 64 bits
      {{"x", "18446744073709551616"}, 20'000'000},  // past 64 bits already
  };
  for (const Case& c : cases) {
    cli::Args args = {"korvane", "--caustic"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    const auto a = cli::caustic_args(args, 1);
    EXPECT_EQ(a.photons, c.photons) << (c.tail.size() > 1 ? c.tail[1] : "(none)");
    EXPECT_EQ(a.out, c.tail.empty() ? "caustic.png" : c.tail[0]);
  }
  const auto sized = cli::caustic_args({"korvane", "--caustic", "o.png", "1", "64", "48"}, 1);
  EXPECT_EQ(sized.w, 64u);
  EXPECT_EQ(sized.h, 48u);
  // Without size arguments the frame is 800 × 600.
  EXPECT_EQ(cli::caustic_args({"korvane", "--caustic"}, 1).w, 800u);
  EXPECT_EQ(cli::caustic_args({"korvane", "--caustic"}, 1).h, 600u);
}

TEST(CausticStill, BinaryWritesTheSpectrumOnTheDefaultScreen) {
  std::string why;
  // With no GPU the test is skipped, unless a GPU is required, in which case it fails.
  if (!testsupport::shared_gpu(&why)) {
    if (testsupport::gpu_required()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  testsupport::ScratchDir dir;
  const auto out = dir / "c.png";
  const auto r = testsupport::run(testsupport::korvane_bin(), {"--caustic", out.string(), "1", "64", "48"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("caustic GPU: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("caustic peak energy"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wrote "), std::string::npos) << r.err;
  const auto img = must(util::decode_png_rgba(must(util::read_file(out))));
  EXPECT_EQ(img.width, 64u);
  EXPECT_EQ(img.height, 48u);
  // Not black: the default fan lands on the default screen.
  int lit = 0;
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) lit += std::max({img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]}) > 40;
  EXPECT_GT(lit, 50);
}

TEST(CausticStill, BadSizesStopBeforeRendering) {
  testsupport::ScratchDir dir;
  const auto out = dir / "c.png";
  // A zero width is rejected with exit code 101 even without a GPU, before any rendering starts.
  const auto zero = testsupport::run(testsupport::korvane_bin(), {"--caustic", out.string(), "1", "0", "48"});
  EXPECT_EQ(zero.exit_code, 101);
  EXPECT_NE(zero.err.find("invalid frame size 0x48"), std::string::npos) << zero.err;
  std::string why;
  // The oversized frame is only checked when a GPU is present, since its error names the storage
  // binding limit.
  if (testsupport::shared_gpu(&why)) {
    const auto huge = testsupport::run(testsupport::korvane_bin(), {"--caustic", out.string(), "1", "100000", "100000"});
    EXPECT_EQ(huge.exit_code, 101);
    EXPECT_NE(huge.err.find("invalid frame size 100000x100000"), std::string::npos) << huge.err;
    EXPECT_NE(huge.err.find("storage binding limit"), std::string::npos) << huge.err;
  }
  // Neither failed run may leave an output file behind.
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
