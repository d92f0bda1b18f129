// The spectral prism tracer and its present pass on the CPU Vulkan driver, its record, and the
// spectral stills (finish, bloom, grade, command-line positionals, a real tiny still).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "cli/cli.hpp"
#include "harness/harness.hpp"
#include "logging/logging.hpp"
#include "offscreen/prism.hpp"
#include "photon/photon.hpp"
#include "support/gpu_probe.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/spectrum_band.hpp"
#include "support/support.hpp"
#include "tracer/tracer.hpp"
#include "tracer/uniforms.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using testsupport::GpuTest;
using testsupport::must;

// ---------------------------------------------------------------------------------------------
// Record

tracer::TracerUniforms pack(const harness::Scene& s, std::uint32_t frame = 0, std::uint32_t mode = 0) {
  return tracer::pack_uniforms(s, {16, 16, frame, mode, 8, 8});
}

// Frame 0 seeds with 0, and frame 2's seed is frame 1's doubled and wrapped to 32 bits
// (0x13C6EF362 keeps 0x3C6EF362), which fits a seed that steps by a fixed amount per frame; a
// two-sided scene is packed as three sides.
TEST(TracerPack, SeedsAndSides) {
  const harness::Scene s;
  EXPECT_EQ(pack(s, 0).seed, 0u);
  EXPECT_EQ(pack(s, 1).seed, 0x9E3779B1u);
  EXPECT_EQ(pack(s, 2).seed, 0x3C6EF362u);
  harness::Scene two = s;
  two.sides = 2;
  EXPECT_EQ(pack(two).prism_sides, 3u);
  EXPECT_EQ(pack(s).beam_glow, 0.55f);
  EXPECT_EQ(pack(s).fan_glow, 0.9f);
  EXPECT_EQ(pack(s).glow_sigma, 0.01f);
}

// Asking for dark studio (mode 1) when the beam misses the glass must drop back to mode 0, with
// both fans' weights, points and wavelengths zeroed and their directions set to +x.
TEST(TracerPack, DarkStudioWithoutFanFallsBackToClassic) {
  harness::Scene s;
  s.beam_origin = {-5.0f, 10.0f, 0.0f};
  s.beam_dir = {1.0f, 0.0f, 0.0f};  // passes far above the glass
  const auto u = pack(s, 0, 1);
  EXPECT_EQ(u.mode, 0u);
  EXPECT_EQ(u.fan_w1, 0.0f);
  EXPECT_EQ(u.fan_w2, 0.0f);
  // Zero points and unit +x directions are what a missing fan packs, so no stale or NaN geometry
  // reaches the shader.
  for (const glm::vec3& p : {u.fan_origin, u.fan_entry, u.fan2_origin, u.fan2_entry}) EXPECT_EQ(p, glm::vec3(0.0f));
  for (const glm::vec3& d : {u.fan_dir_red, u.fan_dir_violet, u.fan2_dir_red, u.fan2_dir_violet})
    EXPECT_EQ(d, glm::vec3(1.0f, 0.0f, 0.0f));
  EXPECT_EQ(u.fan_lam_lo, 0.0f);
  EXPECT_EQ(u.fan2_lam_lo, 0.0f);
  // With the default beam the fan exists and dark studio stays on.
  EXPECT_EQ(pack(harness::Scene{}, 0, 1).mode, 1u);
  EXPECT_EQ(pack(harness::Scene{}, 0, 1).fan_w1, 1.0f);
}

// The softbox's side vectors are its half-extents scaled onto its own frame: a panel aimed
// straight down has u along x by its width 2 and v along z by its height 1.5.
TEST(TracerPack, SoftboxFrame) {
  harness::Scene s;
  s.softbox = {{0.0f, 5.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 2.0f, 1.5f, 3.0f};  // aimed straight down
  const auto u = pack(s);
  EXPECT_EQ(u.light_u, glm::vec3(2.0f, 0.0f, 0.0f));
  EXPECT_EQ(u.light_v, glm::vec3(0.0f, 0.0f, 1.5f));
  EXPECT_EQ(u.light_emit, glm::vec3(3.0f));
  // An aimed panel faces its aim point: cross(u, v) points along pos → aim.
  s.softbox = {{-1.8f, 5.2f, 3.4f}, {1.6f, 0.5f, 0.0f}, 2.4f, 1.8f, 5.5f};
  const auto a = pack(s);
  const glm::vec3 n = glm::normalize(glm::cross(a.light_u, a.light_v));
  const glm::vec3 f = glm::normalize(s.softbox.aim - s.softbox.pos);
  // For any aim, the panel's normal cross(u, v) must point from its position toward its aim point,
  // so the emitting side faces the scene.
  EXPECT_NEAR(glm::dot(n, f), 1.0f, 1e-5f);
}

// Zero-length beam and wall-normal vectors must pack as zero rather than as the NaN a plain
// normalize would give.
TEST(TracerPack, DegenerateInputsStayFinite) {
  harness::Scene s;
  s.beam_dir = glm::vec3(0.0f);
  s.wall_normal = glm::vec3(0.0f);
  const auto zero = pack(s);
  EXPECT_EQ(zero.beam_dir, glm::vec3(0.0f));
  EXPECT_EQ(zero.wall_normal, glm::vec3(0.0f));
  // A camera pitched straight up or down makes forward parallel to world up, where cross(fwd, up)
  // is zero; the packed basis must still be finite.
  for (float pitch : {float(std::numbers::pi / 2), -float(std::numbers::pi / 2)}) {
    harness::Scene up;
    up.camera.pitch = pitch;
    const auto u = pack(up);
    for (const glm::vec3& v : {u.cam_fwd, u.cam_right, u.cam_up})
      EXPECT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << pitch;
  }
  // Every other camera packs the plain formula's bits.
  const harness::Scene d;
  const auto u = pack(d);
  const glm::vec3 eye = d.camera.eye();
  const glm::vec3 fwd = glm::normalize(d.camera.target - eye);
  const glm::vec3 right = glm::normalize(glm::cross(fwd, glm::vec3(0.0f, 1.0f, 0.0f)));
  EXPECT_EQ(u.cam_pos, eye);
  EXPECT_EQ(u.cam_fwd, fwd);
  EXPECT_EQ(u.cam_right, right);
  EXPECT_EQ(u.cam_up, glm::cross(right, fwd));
  EXPECT_EQ(u.tan_half_fov, std::tan(d.camera.fov_y * 0.5f));
}

TEST_F(GpuTest, TracerRecordRoundTrips) {
  // Builds a compute shader that copies every uniform word into an output buffer, so the GLSL
  // block's layout can be compared with the host struct word for word.
  std::string src = "#version 460\n#extension GL_GOOGLE_include_directive : require\nlayout(local_size_x = 1) in;\n"
                    "#include \"shared/tracer_uniforms.glsl\"\nlayout(set = 0, binding = 1) buffer Out { uint o[]; };\n"
                    "uint w(float v) { return floatBitsToUint(v); }\nuint w(uint v) { return v; }\nvoid main() {\n";
  // Members in record order with their word counts; the block must put each where the host does.
  const std::pair<const char*, int> members[] = {
      {"cam_pos", 3}, {"_p0", 1}, {"cam_fwd", 3}, {"_p1", 1}, {"cam_right", 3}, {"_p2", 1}, {"cam_up", 3},
      {"tan_half_fov", 1}, {"sellmeier_b", 3}, {"prism_radius", 1}, {"sellmeier_c", 3}, {"prism_half_len", 1},
      {"prism_sides", 1}, {"prism_roll", 1}, {"frame_index", 1}, {"seed", 1}, {"beam_origin", 3}, {"beam_radius", 1},
      {"beam_dir", 3}, {"beam_lo_nm", 1}, {"beam_hi_nm", 1}, {"width", 1}, {"height", 1}, {"shape", 1},
      {"wall_point", 3}, {"wall_half_u", 1}, {"wall_normal", 3}, {"wall_half_v", 1}, {"wall_res_u", 1},
      {"wall_res_v", 1}, {"caustic_scale", 1}, {"mode", 1}, {"prism_center", 3}, {"beam_glow", 1},
      {"fan_origin", 3}, {"fan_glow", 1}, {"fan_dir_red", 3}, {"glow_sigma", 1}, {"fan_dir_violet", 3},
      {"prism_bevel", 1}, {"fan_entry", 3}, {"prism_yaw", 1}, {"light_pos", 3}, {"fan_lam_lo", 1},
      {"light_u", 3}, {"_p9", 1}, {"light_v", 3}, {"_p10", 1}, {"light_emit", 3}, {"_p11", 1},
      {"fan2_origin", 3}, {"fan_w1", 1}, {"fan2_dir_red", 3}, {"fan2_lam_lo", 1}, {"fan2_dir_violet", 3},
      {"fan_w2", 1}, {"fan2_entry", 3}, {"_p12", 1}};
  // word counts 32-bit slots; vec3 members write one word per component through u.name[c], scalars
  // write the whole member.
  int word = 0;
  for (const auto& [name, words] : members) {
    for (int c = 0; c < words; ++c, ++word) {
      src += "  o[" + std::to_string(word) + "] = w(u." + name + (words > 1 ? "[" + std::to_string(c) + "]" : "") + ");\n";
    }
  }
  src += "}\n";
  // 104 words, 416 bytes, must be the whole record; a member added on one side only changes this
  // count.
  ASSERT_EQ(word, 104);
  std::vector<std::uint32_t> record(104);
  // Each word is an ordinary finite float in [2, 4) (103 × 977 stays far below the mantissa's
  // range), so floatBitsToUint returns the same bits, and the distinct values show any member
  // landing in the wrong word.
  for (std::uint32_t i = 0; i < record.size(); ++i) record[i] = 0x40000000u + i * 977u;
  EXPECT_EQ(testsupport::run_probe(device, queue, src, std::as_bytes(std::span(record)), record.size()), record);
}

// ---------------------------------------------------------------------------------------------
// Accumulation and present

// The classic scene with the camera turned away from the glass and the screen.
harness::Scene sky_only() {
  harness::Scene s;
  // The camera looks away from the glass and screen, so every primary ray misses and takes the
  // environment colour.
  s.camera = {{2.5f, 0.0f, 30.0f}, 14.0f, -1.571f, 0.18f, 0.8028514f};
  return s;
}

// Holds the photon tracer with the tracer that samples its caustic, plus the present target the
// tracer draws into.
struct Rig {
  photon::PhotonTracer photons;
  tracer::Tracer tracer;
  gpu::Texture target;
  gpu::TextureView view;
};

// w × h is the tracer's accumulation size and tw × th the present target's; the two differ when a
// test checks stretching.
Rig make_rig(gpu::Device& device, std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th) {
  auto photons = must(photon::PhotonTracer::create(device, 8, 8));
  auto t = must(tracer::Tracer::create(device, gpu::TextureFormat::rgba8_unorm_srgb, w, h, photons.caustic(), 8, 8));
  // The target needs copy_src so tests can read its pixels back after the present pass.
  auto target = must(device.create_texture({"test-target", tw, th, gpu::TextureFormat::rgba8_unorm_srgb,
                                            gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src}));
  auto view = must(target.create_view());
  return {std::move(photons), std::move(t), target, view};
}

// The accumulation is RGBA floats with the sample count in the fourth slot; this collects that
// slot for every pixel.
std::vector<float> counts(const std::vector<float>& accum) {
  std::vector<float> c;
  for (std::size_t i = 3; i < accum.size(); i += 4) c.push_back(accum[i]);
  return c;
}

bool all_equal(const std::vector<float>& v, float x) {
  return std::all_of(v.begin(), v.end(), [x](float a) { return a == x; });
}

// Each render adds one sample to every pixel, so counts read 1 and then 2 while frame_index tracks
// the renders done.
TEST_F(GpuTest, CountsRestartAndResize) {
  Rig rig = make_rig(device, 16, 16, 16, 16);
  const harness::Scene s;
  must(rig.tracer.render(device, queue, s, rig.view));
  EXPECT_TRUE(all_equal(counts(must(rig.tracer.readback_accum(device, queue))), 1.0f));
  must(rig.tracer.render(device, queue, s, rig.view));
  EXPECT_TRUE(all_equal(counts(must(rig.tracer.readback_accum(device, queue))), 2.0f));
  EXPECT_EQ(rig.tracer.frame_index, 2u);

  // Setting frame_index to 0 restarts accumulation: the next render overwrites rather than adds,
  // and counts return to 1.
  rig.tracer.frame_index = 0;
  must(rig.tracer.render(device, queue, s, rig.view));
  EXPECT_TRUE(all_equal(counts(must(rig.tracer.readback_accum(device, queue))), 1.0f));

  // Resizing to the current size or with a zero side leaves the accumulation and frame_index
  // untouched; only a real change to 12 × 8 restarts it, and the mode survives.
  must(rig.tracer.resize(device, 16, 16));  // same size: kept
  must(rig.tracer.resize(device, 0, 9));    // zero side: ignored
  EXPECT_EQ(rig.tracer.frame_index, 1u);
  EXPECT_EQ(rig.tracer.width(), 16u);
  rig.tracer.mode = 1;
  must(rig.tracer.resize(device, 12, 8));
  EXPECT_EQ(rig.tracer.frame_index, 0u);
  EXPECT_EQ(rig.tracer.mode, 1u);
  must(rig.tracer.render(device, queue, s, rig.view));
  const auto accum = must(rig.tracer.readback_accum(device, queue));
  // A 12 × 8 accumulation holds 12 × 8 × 4 = 384 floats.
  EXPECT_EQ(accum.size(), 12u * 8 * 4);
  EXPECT_TRUE(all_equal(counts(accum), 1.0f));
}

TEST_F(GpuTest, CreateRefusesBadSizes) {
  auto photons = must(photon::PhotonTracer::create(device, 8, 8));
  const std::uint32_t too_big = device.limits().max_texture_dimension_2d + 1;
  // Zero sides and sides above the device's largest 2D texture are refused at creation rather than
  // failing later.
  for (auto [w, h] : {std::pair{0u, 8u}, std::pair{8u, 0u}, std::pair{too_big, 8u}}) {
    EXPECT_FALSE(tracer::Tracer::create(device, gpu::TextureFormat::rgba8_unorm_srgb, w, h, photons.caustic(), 8, 8))
        << w << "x" << h;
  }
  // A caustic resolution of 64 × 64 does not match the 8 × 8 photon tracer's caustic, and creation
  // is refused.
  EXPECT_FALSE(tracer::Tracer::create(device, gpu::TextureFormat::rgba8_unorm_srgb, 8, 8, photons.caustic(), 64, 64));
}

// The standard sRGB transfer function: linear below 0.0031308, a 2.4 power curve above.
float srgb_encode(float c) {
  return c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
}

// A rational tone curve clamped to [0, 1]; at 0 it gives 0 / 0.14 = 0.
float aces(float x) { return std::clamp((x * (2.51f * x + 0.03f)) / (x * (2.43f * x + 0.59f) + 0.14f), 0.0f, 1.0f); }

TEST_F(GpuTest, PresentStretchesNearestTexelsTheRightWayUp) {
  // A 4 × 4 accumulation is presented on an 8 × 8 target, so each texel must cover a 2 × 2 block
  // of pixels.
  Rig rig = make_rig(device, 4, 4, 8, 8);
  const harness::Scene s = sky_only();
  for (int i = 0; i < 3; ++i) must(rig.tracer.render(device, queue, s, rig.view));
  const auto accum = must(rig.tracer.readback_accum(device, queue));
  const auto px = must(gpu::read_texture_rgba8(device, queue, rig.target));
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Nearest sampling maps pixel (x, y) to texel (x / 2, y / 2); pixel (5, 3) reads texel index
      // 1 × 4 + 2 = 6.
      const float* texel = &accum[((y / 2) * 4 + x / 2) * 4];
      for (int c = 0; c < 3; ++c) {
        // The expected byte divides the sum by the count (at least 1), scales by 3, tone maps,
        // sRGB encodes and scales to 255; one step of rounding is allowed.
        const float want = srgb_encode(aces(texel[c] / std::max(texel[3], 1.0f) * 3.0f)) * 255.0f;
        EXPECT_NEAR(px[(y * 8 + x) * 4 + c], want, 1.0) << x << "," << y << " channel " << c;
      }
    }
  }
  // The sky brightens upwards: the top row of the target is brighter than the bottom row.
  int top = 0, bottom = 0;
  // Blue is summed along the top and bottom rows; the top must be brighter, which catches a
  // present pass that flips the image.
  for (int x = 0; x < 8; ++x) top += px[x * 4 + 2], bottom += px[(7 * 8 + x) * 4 + 2];
  EXPECT_GT(top, bottom);
}

// The classic environment, as the shader computes it.
glm::vec3 classic_env(glm::vec3 dir) {
  // t maps dir.y from [-1, 1] onto [0, 1] to blend from the dark ground colour up to the sky
  // colour.
  const float t = std::clamp(dir.y * 0.5f + 0.5f, 0.0f, 1.0f);
  const glm::vec3 sky = glm::mix(glm::vec3(0.02f, 0.02f, 0.025f), glm::vec3(0.12f, 0.14f, 0.2f), t);
  // r is 1 at dir.y = -0.15 and reaches 0 once |dir.y + 0.15| ≥ 0.02; at dir.y = -0.16 it is -0.01
  // / -0.02 = 0.5, so smoothstep adds 0.025 of grey.
  const float r = std::clamp((std::abs(dir.y + 0.15f) - 0.02f) / (0.0f - 0.02f), 0.0f, 1.0f);
  return sky + glm::vec3(0.05f * r * r * (3.0f - 2.0f * r));
}

TEST_F(GpuTest, ClassicMissPixelsShowTheSky) {
  const std::uint32_t w = 32, h = 24;
  Rig rig = make_rig(device, w, h, w, h);
  const harness::Scene s = sky_only();
  must(rig.tracer.render(device, queue, s, rig.view));
  const auto accum = must(rig.tracer.readback_accum(device, queue));
  // Packing the same scene and size gives the camera basis the shader used, so rays can be rebuilt
  // on the CPU.
  const auto u = tracer::pack_uniforms(s, {w, h, 0, 0, 8, 8});
  const float aspect = float(w) / float(h);
  int line_pixels = 0;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The sample's jitter is anywhere in the pixel: the value must lie within the twin's range
      // over a fine grid of the pixel's footprint (give or take 1e-3: the driver's normalize and
      // divisions are not correctly rounded, and the horizon line is steep).
      glm::vec3 lo(1e9f), hi(-1e9f);
      // A 9 × 9 grid from the pixel's corner to its far corner samples every point the jitter
      // could land on.
      for (int j = 0; j <= 8; ++j) {
        for (int i = 0; i <= 8; ++i) {
          const glm::vec2 ndc = (glm::vec2(x + i / 8.0f, y + j / 8.0f) / glm::vec2(w, h)) * 2.0f - 1.0f;
          // NDC y grows downward in the image, so up is subtracted; x is widened by the aspect
          // ratio.
          const glm::vec3 dir = glm::normalize(u.cam_fwd + u.cam_right * (ndc.x * aspect * u.tan_half_fov) -
                                               u.cam_up * (ndc.y * u.tan_half_fov));
          const glm::vec3 e = classic_env(dir);
          lo = glm::min(lo, e);
          hi = glm::max(hi, e);
        }
      }
      // A pixel whose red range exceeds 0.02 straddles the horizon band, where the check is
      // tightest.
      line_pixels += hi.x - lo.x > 0.02f;
      for (int c = 0; c < 3; ++c) {
        const float v = accum[(y * w + x) * 4 + c];
        EXPECT_GE(v, lo[c] - 1e-3f) << x << "," << y;
        EXPECT_LE(v, hi[c] + 1e-3f) << x << "," << y;
      }
    }
  }
  // Without at least one such pixel the test would pass on the smooth sky alone.
  EXPECT_GT(line_pixels, 0) << "the horizon line at dir.y = -0.15 is not in view";
}

// ---------------------------------------------------------------------------------------------
// The spectral still's finish

TEST(SpectralFinish, BloomZeroLeavesTheImageAlone) {
  // Bloom strength zero or negative must leave every value exactly as it was.
  std::vector<float> hdr(12 * 9 * 3);
  for (std::size_t i = 0; i < hdr.size(); ++i) hdr[i] = float(i % 7) * 0.9f;
  const auto before = hdr;
  offscreen::add_bloom(hdr, 12, 9, 0.0f);
  EXPECT_EQ(hdr, before);
  offscreen::add_bloom(hdr, 12, 9, -1.0f);
  EXPECT_EQ(hdr, before);
}

TEST(SpectralFinish, OneBrightSpotBloomsSymmetrically) {
  const std::uint32_t w = 36, h = 36;
  std::vector<float> hdr(w * h * 3, 0.0f);
  // A 4 × 4 spot of green at 50, from (16, 16) to (19, 19), with every other value zero.
  for (std::uint32_t y = 16; y < 20; ++y)
    for (std::uint32_t x = 16; x < 20; ++x) hdr[(y * w + x) * 3 + 1] = 50.0f;
  const auto before = hdr;
  offscreen::add_bloom(hdr, w, h, 0.5f);
  auto added = [&](std::uint32_t x, std::uint32_t y) { return hdr[(y * w + x) * 3 + 1] - before[(y * w + x) * 3 + 1]; };
  EXPECT_GT(added(16, 16), 0.0f);
  // Bloom reaches 12 pixels away, and the same offset along x or y adds the same amount.
  EXPECT_GT(added(16, 4), 0.0f);
  EXPECT_EQ(added(16, 4), added(4, 16));
  // Offsets either side of (16, 16) must add equal amounts along both axes, and the amount must
  // not grow moving right.
  for (std::uint32_t d = 1; d <= 12; ++d) {
    EXPECT_NEAR(added(16 - d, 16), added(16 + d, 16), 1e-5f) << d;
    EXPECT_NEAR(added(16, 16 - d), added(16, 16 + d), 1e-5f) << d;
    EXPECT_LT(added(16 + d, 16), added(16 + d - 1, 16) + 1e-7f) << d;
  }
  // Each channel blooms on its own, so a spot with no red adds no red anywhere.
  EXPECT_EQ(hdr[(4 * w + 4) * 3 + 0], 0.0f);  // a green spot blooms green only
}

TEST(SpectralFinish, HeroGradeAndCurves) {
  // Grading a neutral 3 lowers red and raises blue a little, tinting the still cool.
  const glm::vec3 g = offscreen::hero_grade(glm::vec3(3.0f));
  EXPECT_NEAR(g.x, 2.95053f, 1e-5f);
  EXPECT_NEAR(g.y, 2.99853f, 1e-5f);
  EXPECT_NEAR(g.z, 3.05853f, 1e-5f);
  EXPECT_EQ(offscreen::hero_contrast(0.0f), 0.0f);
  // The contrast curve keeps 0 and 1 fixed.
  EXPECT_NEAR(offscreen::hero_contrast(1.0f), 1.0f, 1e-6f);
  // NaN and infinity in the accumulation encode as black, never as a stray bright pixel.
  const std::vector<float> accum = {NAN, 1.0f, INFINITY, 1.0f, 0.1f, 0.1f, 0.1f, 1.0f};
  const auto img = offscreen::finish_spectral(accum, 2, 1, 0.0f, true);
  EXPECT_EQ(img.pixels[0], 0);
  EXPECT_EQ(img.pixels[2], 0);
  EXPECT_GT(img.pixels[3], 0);
}

TEST(SpectralArgs, RenderAndDarkside) {
  // The second argument is the index of the flag; with no positionals the still goes to out.png at
  // 256 samples and 1280 × 800.
  const auto r = cli::render_args({"korvane", "--render"}, 1);
  EXPECT_EQ(r.out, "out.png");
  EXPECT_EQ(r.spp, 256u);
  EXPECT_EQ(r.w, 1280u);
  EXPECT_EQ(r.h, 800u);
  // Positionals are file, samples, width and height; a width given without a height changes only
  // the width.
  const auto r2 = cli::render_args({"korvane", "--render", "r.png", "32", "320"}, 1);
  EXPECT_EQ(r2.spp, 32u);
  EXPECT_EQ(r2.w, 320u);
  EXPECT_EQ(r2.h, 800u);

  struct Case {
    std::vector<std::string> tail;
    harness::Shape shape;
    float yaw;
    std::uint32_t spp, w, h;
  };
  using harness::Shape;
  // Dark side defaults to 1024 samples at 1536 × 1024; width and height apply only as a valid
  // pair, a bad sample count keeps 1024, the shape word must be "pyramid" or "pyr" in lower case,
  // and the yaw is read in degrees and stored in radians.
  const Case cases[] = {
      {{}, Shape::Prism, 0.0f, 1024, 1536, 1024},
      {{"d.png", "64", "384", "256"}, Shape::Prism, 0.0f, 64, 384, 256},
      {{"d.png", "64", "384"}, Shape::Prism, 0.0f, 64, 1536, 1024},       // +3 alone keeps the size
      {{"d.png", "64", "384", "x"}, Shape::Prism, 0.0f, 64, 1536, 1024},  // one bad side discards both
      {{"d.png", "x", "384", "256", "pyramid"}, Shape::Pyramid, 0.0f, 1024, 384, 256},
      {{"d.png", "8", "8", "8", "pyr", "60"}, Shape::Pyramid, 60.0f * 0.017453292f, 8, 8, 8},
      {{"d.png", "8", "8", "8", "py", "60"}, Shape::Prism, 0.0f, 8, 8, 8},
      {{"d.png", "8", "8", "8", "Pyramid", "60"}, Shape::Prism, 0.0f, 8, 8, 8},
      {{"d.png", "8", "8", "8", "pyramid", "nan"}, Shape::Pyramid, 0.0f, 8, 8, 8},
  };
  for (const Case& c : cases) {
    cli::Args args = {"korvane", "--darkside"};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    const auto a = cli::darkside_args(args, 1);
    // Failures name the shape word when present, otherwise the number of positionals.
    const std::string name = c.tail.size() > 4 ? c.tail[4] : std::to_string(c.tail.size());
    EXPECT_EQ(a.scene.shape, c.shape) << name;
    EXPECT_EQ(a.scene.yaw, c.yaw) << name;
    EXPECT_EQ(a.spp, c.spp) << name;
    EXPECT_EQ(a.w, c.w) << name;
    EXPECT_EQ(a.h, c.h) << name;
    // The sample count is mirrored into the scene as well as the arguments.
    EXPECT_EQ(a.scene.spp, c.spp) << name;
    EXPECT_EQ(a.out, c.tail.empty() ? "darkside.png" : "d.png");
    // The pyramid sits lower and larger than the prism: radius 1.15 centred at y 0, against radius
    // 1 centred at y 0.5.
    if (c.shape == Shape::Pyramid) {
      EXPECT_EQ(a.scene.radius, 1.15f);
      EXPECT_EQ(a.scene.center, glm::vec3(1.6f, 0.0f, 0.0f));
    } else {
      EXPECT_EQ(a.scene.radius, 1.0f);
      EXPECT_EQ(a.scene.center, glm::vec3(1.6f, 0.5f, 0.0f));
    }
  }
  // The dark-side scene turns the caustic off and uses the stage glass, a 5.5 softbox and a narrow
  // field of view.
  const auto d = cli::darkside_scene();
  EXPECT_EQ(d.glass.name, "stage");
  EXPECT_EQ(d.caustic_scale, 0.0f);
  EXPECT_EQ(d.softbox.emit, 5.5f);
  EXPECT_EQ(d.camera.fov_y, 0.418879f);
}

// Captures what the offscreen jobs log while it lives.
class LogCapture {
 public:
  // text_ is declared before sink_, so the stream exists when the sink is built around it; the
  // "%v" pattern keeps only the message text.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    sink_->set_pattern("%v");
    logging::get("korvane::offscreen").sinks().push_back(sink_);
  }
  // The sink is removed from the logger in the destructor's body, before text_ is destroyed, so
  // the logger never writes into a dead stream.
  ~LogCapture() { std::erase(logging::get("korvane::offscreen").sinks(), sink_); }
  [[nodiscard]] std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The default scene's spectral still at w × h, rendered in a scratch folder and read back.
util::Image8 default_still(std::uint32_t spp, std::uint32_t w, std::uint32_t h, std::uint32_t photon_batches) {
  // The PNG goes to a scratch folder, then is read back and decoded, which covers the file path
  // end to end.
  testsupport::ScratchDir dir;
  const auto out = dir / "r.png";
  offscreen::render_to_png(harness::headless_scene(), out.string(), spp, w, h, false, {.photon_batches = photon_batches});
  return must(util::decode_png_rgba(must(util::read_file(out))));
}

TEST(SpectralStill, RealTinyStill) {
  std::string why;
  // Without a GPU the test is skipped, unless the environment requires a GPU, in which case it
  // fails.
  if (!testsupport::shared_gpu(&why)) {
    if (testsupport::gpu_required()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  LogCapture log;
  const auto img = default_still(65, 16, 10, 1);
  const std::string text = log.text();
  // One photon batch logs one million photons; progress shows the first and last of 65 samples but
  // not sample 1, so progress is not printed for every sample.
  EXPECT_NE(text.find("firing 1M photons for caustic ..."), std::string::npos) << text;
  EXPECT_NE(text.find("rendering 65 samples at 16x10 ..."), std::string::npos) << text;
  EXPECT_NE(text.find("  sample 0/65\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  sample 64/65\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("  sample 1/65"), std::string::npos) << text;
  EXPECT_EQ(img.width, 16u);
  EXPECT_EQ(img.height, 10u);
}

// The default still shows the glass and, below it, the spectrum on the screen.
TEST(SpectralStill, DefaultViewShowsTheSpectrumBelowTheGlass) {
  std::string why;
  if (!testsupport::shared_gpu(&why)) {
    if (testsupport::gpu_required()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // 16 samples at 160 × 100 with 4 photon batches is enough for the screen's red and cyan bands to
  // be found.
  const auto img = default_still(16, 160, 100, 4);
  const auto band = testsupport::spectrum_band(img);
  EXPECT_TRUE(band.seen()) << band.red << " red pixels at row " << band.red_row << ", " << band.cyan
                           << " cyan at row " << band.cyan_row;
  // The glass: its single-wavelength samples speckle the sky's grey-blue in the upper half.
  int speckled = 0;
  // The first half of the bytes is the top 50 rows; a pixel counts as speckled when its brightest
  // and dimmest channels differ by more than 60.
  for (std::size_t i = 0; i < img.pixels.size() / 2; i += 4)
    speckled += std::max({img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]}) -
                    std::min({img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]}) > 60;
  EXPECT_GT(speckled, 10);
}

TEST(SpectralStill, ZeroSideStopsBeforeTheDevice) {
  testsupport::ScratchDir dir;
  const auto out = dir / "r.png";
  // A zero width on the command line must fail with exit code 101 and a size message before any
  // GPU work starts.
  const auto r = testsupport::run(testsupport::korvane_bin(), {"--render", out.string(), "1", "0", "10"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("invalid frame size 0x10"), std::string::npos) << r.err;
  // No "GPU:" text on stderr shows the check ran before the device was opened, and no file may be
  // left behind.
  EXPECT_EQ(r.err.find("GPU:"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
