// CPU side of the gem tracer: the uniform record packer, the twins of the shader's pinned maths
// and the generated surface textures.
#include <cmath>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "gem/gem.hpp"
#include "gemtracer/math.hpp"
#include "gemtracer/uniforms.hpp"
#include "surface_textures/surface_textures.hpp"

namespace {

using gemtracer::GemUniforms;

// Reads 4 bytes at a byte offset through memcpy, which avoids aliasing and alignment problems with
// the packed struct.
float f32_at(const GemUniforms& g, std::size_t offset) {
  float v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&g) + offset, 4);
  return v;
}

std::uint32_t u32_at(const GemUniforms& g, std::size_t offset) {
  std::uint32_t v;
  std::memcpy(&v, reinterpret_cast<const std::byte*>(&g) + offset, 4);
  return v;
}

// Three consecutive floats starting at offset.
glm::vec3 vec3_at(const GemUniforms& g, std::size_t offset) {
  return {f32_at(g, offset), f32_at(g, offset + 4), f32_at(g, offset + 8)};
}

// A scene whose every packed field holds its own recognisable value.
gem::GemScene marker_scene() {
  // Values are chosen to be distinct, so a field packed at the wrong offset shows up as the wrong
  // number.
  gem::GemScene s;
  s.glass = gem::GLASS_N_BK7;
  s.floor_y = -0.25f;
  s.floor_gloss = 321.0f;
  s.floor_albedo = 0.031f;
  s.aperture = 0.05f;
  s.focus = 6.5f;
  s.floor_on = false;
  s.decal_rect = {1.0f, 2.0f, 3.0f, 4.0f};
  s.env_tint = {0.11f, 0.12f, 0.13f};
  s.back_pow = 2.9f;
  s.back_lo = {0.21f, 0.22f, 0.23f};
  s.decal_ink = 0.66f;
  s.back_hi = {0.31f, 0.32f, 0.33f};
  s.set.on = true;
  s.set.sun_softness = 0.07f;
  s.set.sun_ambient = 0.4f;
  s.set.floor_rough = 0.9f;
  // Length 5; the test expects (0, 0.6, 0.8) at offset 480, so the packer normalises sun_dir.
  s.set.sun_dir = {0.0f, 3.0f, 4.0f};
  s.set.sky_mix = 0.55f;
  s.set.sun_color = {5.0f, 6.0f, 7.0f};
  s.set.floor_tint = {0.5f, 0.6f, 0.7f};
  // The test expects the four scalars at 528..540 and the leading 2-vector at 544..548, followed
  // by 2.0 and 9.0.
  s.set.gobo = {{0.8f, 0.6f}, 1.5f, 0.45f, 0.12f, 0.3f, 2.0f, 9.0f};
  // tooth, tooth_scale, mottle and gobo_depth are expected together in the paper vec4 at 560.
  s.set.tooth = 0.2f;
  s.set.tooth_scale = 3.0f;
  s.set.mottle = 0.15f;
  s.set.gobo_depth = 0.75f;
  s.gem_absorb = {0.41f, 0.42f, 0.43f};
  s.shade_clay = true;
  for (std::size_t i = 0; i < gem::CARD_COUNT; ++i) {
    const float k = static_cast<float>(i);
    // Card i gets k, k+0.1, k+0.2, k+0.3, so card_o[6] reads 6.0 at 592 + 96 = 688 and 6.3 at 700.
    s.card_o[i] = {k, k + 0.1f, k + 0.2f, k + 0.3f};
    s.card_u[i] = {-k, -k - 0.1f, -k - 0.2f, -k - 0.3f};
    s.card_v[i] = {10 + k, 10.1f + k, 10.2f + k, 10.3f + k};
  }
  s.metal_f0 = {0.71f, 0.72f, 0.73f};
  s.metal_gloss = 777.0f;
  s.bg_vertical = 1.0f;
  s.smoke_t = 1.25f;
  s.gem_absorb_hi = {0.51f, 0.52f, 0.53f};
  s.gem_grad = 1.0f;
  s.gem_grad_y0 = 0.2f;
  s.gem_grad_y1 = 1.7f;
  s.glass_rough = 0.03f;
  s.glass_milk = 0.4f;
  s.bg_backlit = 1.0f;
  s.expl = {1.0f, 2.0f, 3.0f, 0.5f};
  s.expl2 = {0.25f, 4.0f, 1.0f, 0.0f};
  s.haze = {0.6f, 0.7f, 0.8f, 0.02f};
  return s;
}

TEST(GemUniforms, EveryFieldLandsAtItsOffset) {
  const gem::GemScene s = marker_scene();
  // Packs with width 64, height 48 and frame 5. The tests expect salt 7 at 952 and batch 9 at 948.
  const GemUniforms g = gemtracer::pack_uniforms(s, {64, 48, 5, 7, 9});

  struct F32 {
    std::size_t offset;
    float value;
  };
  // 390 and 720 at 112 and 116 are the wavelength range, and 12 at 128 is the radiance clamp.
  // floor_on false packs as 0.0 at 140. Card entries: 704 is card_u[0].x (-0), 800 is card_u[6].x,
  // and 924 is card_v[6].w.
  const F32 floats[] = {
      {76, -0.25f},  {92, 321.0f},  {112, 390.0f}, {116, 720.0f}, {124, 0.031f}, {128, 12.0f},
      {132, 0.05f},  {136, 6.5f},   {140, 0.0f},   {144, 1.0f},   {156, 4.0f},   {160, 0.11f},
      {168, 0.13f},  {172, 2.9f},   {176, 0.21f},  {188, 0.66f},  {192, 0.31f},  {200, 0.33f},
      {468, 0.07f},  {472, 0.4f},   {476, 0.9f},   {480, 0.0f},   {484, 0.6f},   {488, 0.8f},
      {492, 0.55f},  {496, 5.0f},   {504, 7.0f},   {512, 0.5f},   {520, 0.7f},   {528, 1.5f},
      {532, 0.45f},  {536, 0.12f},  {540, 0.3f},   {544, 0.8f},   {548, 0.6f},   {552, 2.0f},
      {556, 9.0f},   {560, 0.2f},   {564, 3.0f},   {568, 0.15f},  {572, 0.75f},  {576, 0.41f},
      {584, 0.43f},  {588, 1.0f},   {592, 0.0f},   {604, 0.3f},   {688, 6.0f},   {700, 6.3f},
      {704, -0.0f},  {800, -6.0f},  {816, 10.0f},  {924, 16.3f},  {928, 0.71f},  {936, 0.73f},
      {940, 777.0f}, {944, 1.0f},   {956, 1.25f},  {960, 0.51f},  {968, 0.53f},  {972, 1.0f},
      {976, 0.2f},   {980, 1.7f},   {984, 0.03f},  {988, 0.4f},   {992, 1.0f},   {1008, 1.0f},
      {1020, 0.5f},  {1024, 0.25f}, {1028, 4.0f},  {1032, 1.0f},  {1040, 0.6f},  {1052, 0.02f},
      {64, gem::GLASS_N_BK7.b.x},   {72, gem::GLASS_N_BK7.b.z},   {80, gem::GLASS_N_BK7.c.x},
      {88, gem::GLASS_N_BK7.c.z},
  };
  for (const F32& f : floats) EXPECT_FLOAT_EQ(f32_at(g, f.offset), f.value) << "offset " << f.offset;

  struct U32 {
    std::size_t offset;
    std::uint32_t value;
  };
  // The seed word is (5 * 0x9E3779B1u) ^ 7, because * binds tighter than ^. The default lights
  // give a count of 3, and set.on packs as set_mode 1.
  const U32 words[] = {
      {96, 64}, {100, 48}, {104, 5}, {108, 5u * 0x9E3779B1u ^ 7u}, {120, 3}, {464, 1}, {948, 9}, {952, 7},
  };
  for (const U32& w : words) EXPECT_EQ(u32_at(g, w.offset), w.value) << "offset " << w.offset;

  // Pad words stay zero.
  for (std::size_t pad : {28u, 44u, 60u, 204u, 508u, 524u, 996u, 1000u, 1004u}) {
    // Every padding word must stay zero.
    EXPECT_EQ(u32_at(g, pad), 0u) << "pad at " << pad;
  }
  // Offset 12 holds the tangent of half the vertical field of view.
  EXPECT_FLOAT_EQ(f32_at(g, 12), std::tan(s.camera.fov_y * 0.5f));
}

TEST(GemUniforms, DefaultCameraIsAnOrthonormalOrbitFrame) {
  const gem::GemScene s;
  const GemUniforms g = gemtracer::pack_uniforms(s, {64, 48, 0, 0, 1});
  const glm::vec3 pos = vec3_at(g, 0), fwd = vec3_at(g, 16), right = vec3_at(g, 32), up = vec3_at(g, 48);
  // The camera sits exactly distance away from its target.
  EXPECT_NEAR(glm::length(pos - s.camera.target), s.camera.distance, 1e-5);
  EXPECT_NEAR(glm::length(glm::normalize(s.camera.target - pos) - fwd), 0.0f, 1e-6);
  EXPECT_NEAR(glm::dot(fwd, right), 0.0f, 1e-6);
  EXPECT_NEAR(glm::dot(fwd, up), 0.0f, 1e-6);
  EXPECT_NEAR(glm::length(right), 1.0f, 1e-6);
  EXPECT_GT(up.y, 0.9f);      // the picture's top is up
  EXPECT_NEAR(right.x, 1.0f, 1e-4);  // yaw π/2: the camera sits on +z looking down −z
  // The batch word at 948 holds the last field passed to the packer.
  EXPECT_EQ(u32_at(g, 948), 1u);
}

TEST(GemUniforms, VerticalOrZeroDistanceCameraKeepsAFiniteFrame) {
  // Target x and z large enough that the tiny horizontal offset of a vertical view rounds away.
  for (float pitch : {1.5707964f, -1.5707964f}) {
    gem::OrbitCamera cam;
    // Far from the origin, the horizontal offset of the eye is lost in rounding, so the frame
    // cannot be taken from the eye-to-target direction.
    cam.target = {100.0f, 0.0f, 100.0f};
    cam.pitch = pitch;
    cam.yaw = 0.3f;
    const auto f = gemtracer::camera_frame(cam);
    for (glm::vec3 v : {f.fwd, f.right, f.up}) {
      ASSERT_TRUE(std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z)) << pitch;
      EXPECT_NEAR(glm::length(v), 1.0f, 1e-5);
    }
    // The limit of the frames just short of vertical.
    gem::OrbitCamera near = cam;
    near.target = {0.0f, 0.0f, 0.0f};
    near.pitch = pitch * 0.999f;
    // The frame just short of vertical, with the target at the origin, must have the same right
    // vector within 1e-4.
    EXPECT_NEAR(glm::length(gemtracer::camera_frame(near).right - f.right), 0.0f, 1e-4) << pitch;
  }
  gem::OrbitCamera zero;
  // A distance of 0 puts the eye on the target, so there is no view direction; the frame must
  // still be finite.
  zero.distance = 0.0f;
  const auto f = gemtracer::camera_frame(zero);
  EXPECT_TRUE(std::isfinite(f.fwd.x) && std::isfinite(f.right.x) && std::isfinite(f.up.y));
}

TEST(GemUniforms, LightsPackIntoConsecutiveSlots) {
  gem::GemScene s;
  s.lights[0].radiance = {0.0f, 0.0f, 0.0f};
  s.lights[1].radiance = {2.0f, 2.0f, 2.0f};
  s.lights[2].radiance = {0.0f, 0.0f, 0.0f};
  const GemUniforms g = gemtracer::pack_uniforms(s, {8, 8, 0, 0, 1});
  // Lights with zero radiance are left out, and light 1 moves up to slot 0.
  EXPECT_EQ(g.light_count, 1u);
  EXPECT_EQ(g.lights[0].pos, s.lights[1].pos);
  EXPECT_EQ(g.lights[0].emit, glm::vec3(2.0f));
  for (int slot = 1; slot < 4; ++slot) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&g.lights[slot]);
    // Unused slots are zero in every byte.
    EXPECT_TRUE(std::all_of(bytes, bytes + sizeof(gemtracer::GpuLight), [](unsigned char b) { return b == 0; }));
  }
}

TEST(GemUniforms, PanelFrameFacesTheAim) {
  // Straight down from above its target: u along +x, v along +z, emitting downward.
  const gem::Light down{{1.0f, 5.0f, 2.0f}, {1.0f, 0.0f, 2.0f}, 0.5f, 0.25f, {1.0f, 1.0f, 1.0f}};
  const auto l = gemtracer::pack_light(down);
  ASSERT_TRUE(l);
  EXPECT_NEAR(glm::length(l->u - glm::vec3(0.5f, 0.0f, 0.0f)), 0.0f, 1e-6);
  EXPECT_NEAR(glm::length(l->v - glm::vec3(0.0f, 0.0f, 0.25f)), 0.0f, 1e-6);
  // (0.5,0,0) × (0,0,0.25) = (0,-0.125,0): the panel emits straight down.
  EXPECT_NEAR(glm::normalize(glm::cross(l->u, l->v)).y, -1.0f, 1e-6);

  // A sideways light's normal points from its position towards its aim.
  const gem::GemScene s;
  for (const gem::Light& light : s.lights) {
    const auto p = gemtracer::pack_light(light);
    // Lights that pack_light refuses are skipped.
    if (!p) continue;
    const glm::vec3 n = glm::normalize(glm::cross(p->u, p->v));
    EXPECT_NEAR(glm::dot(n, glm::normalize(light.aim - light.pos)), 1.0f, 1e-5);
    // The length of u is the half width of the panel.
    EXPECT_NEAR(glm::length(p->u), light.half_w, 1e-5);
  }
}

TEST(GemUniforms, LightsWithoutAPanelAreNotPacked) {
  const float nan = std::nanf("");
  const gem::Light base{{0.0f, 4.0f, 3.0f}, {0.0f, 1.0f, 0.0f}, 1.0f, 1.0f, {3.0f, 3.0f, 3.0f}};
  std::vector<gem::Light> bad(5, base);
  bad[0].aim = bad[0].pos;       // no direction
  bad[1].half_w = 0.0f;          // no area
  bad[2].half_h = 0.0f;
  bad[3].pos.x = nan;
  bad[4].radiance = {nan, 1.0f, 1.0f};
  // Each bad light is refused: no direction, no area in either axis, or a NaN position or
  // radiance.
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(gemtracer::pack_light(bad[i])) << i;
  EXPECT_TRUE(gemtracer::pack_light(base));

  gem::GemScene s;
  s.lights[0] = bad[0];
  s.set.sun_dir = {0.0f, 0.0f, 0.0f};
  const GemUniforms g = gemtracer::pack_uniforms(s, {8, 8, 0, 0, 1});
  // Replacing one of the three default lights with a bad one leaves 2.
  EXPECT_EQ(g.light_count, 2u);
  // A zero sun direction stays zero rather than becoming NaN from normalising.
  EXPECT_EQ(g.sun_dir, glm::vec3(0.0f));
}

TEST(GemTracerMath, GeneratorAndSeedsArePinned) {
  // Fixed outputs, so any change to the generator fails here as well as in the shader comparison.
  EXPECT_EQ(gemtracer::pcg(0), 129708002u);
  EXPECT_EQ(gemtracer::pcg(1), 2831084092u);
  EXPECT_EQ(gemtracer::pcg(0xffffffffu), 3861530882u);
  // Pixel (2, 1) of a 19-wide image, sample 3, salt 5.
  EXPECT_EQ(gemtracer::pixel_state(2, 1, 19, gemtracer::sample_seed(3, 5)), 500293096u);
  std::uint32_t state = 0;
  const float r = gemtracer::rand(state);
  // rand steps the state through pcg and returns the new state divided by 2^32, a value in [0, 1).
  EXPECT_EQ(state, 129708002u);
  EXPECT_FLOAT_EQ(r, 129708002.0f / 4294967296.0f);
}

TEST(GemTracerMath, SpectralWeightIsNonNegativeAndHueFollowsWavelength) {
  // Checks every whole nanometre across the traced range.
  for (float nm = 390.0f; nm <= 720.0f; nm += 1.0f) {
    const glm::vec3 w = gemtracer::spectral_weight(nm);
    EXPECT_GE(std::min({w.x, w.y, w.z}), 0.0f) << nm;
  }
  const glm::vec3 blue = gemtracer::spectral_weight(450.0f);
  const glm::vec3 green = gemtracer::spectral_weight(540.0f);
  const glm::vec3 red = gemtracer::spectral_weight(640.0f);
  EXPECT_GT(blue.z, std::max(blue.x, blue.y));
  EXPECT_GT(green.y, std::max(green.x, green.z));
  EXPECT_GT(red.x, std::max(red.y, red.z));
  // Y peaks near 555 nm.
  EXPECT_GT(gemtracer::wavelength_to_xyz(555.0f).y, 0.95f);
}

// ---------------------------------------------------------------------------------------------
// Surface textures

struct TextureStats {
  // min starts at 1 and max at 0, so the first texel sets both, given values in 0..1.
  float min = 1.0f, max = 0.0f, mean = 0.0f, stddev = 0.0f;
};

TextureStats channel_stats(const surface_textures::Texture& t, int channel) {
  TextureStats s;
  // The product is formed in size_t, so it cannot overflow 32 bits.
  const std::size_t n = std::size_t{t.width} * t.height;
  double sum = 0.0, sum2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const float v = t.rgba[i * 4 + channel] / 255.0f;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    sum += v;
    sum2 += double(v) * v;
  }
  s.mean = static_cast<float>(sum / n);
  // Variance as E[v²] − E[v]², clamped at 0 against rounding.
  s.stddev = static_cast<float>(std::sqrt(std::max(0.0, sum2 / n - (sum / n) * (sum / n))));
  return s;
}

TEST(SurfaceTextures, BuiltinSetHasEveryImageWithinTheShadersRanges) {
  const auto& set = surface_textures::builtin();
  // Two calls return the same object.
  ASSERT_EQ(&set, &surface_textures::builtin()) << "generated once and shared";
  struct Expect {
    std::string_view label;
    bool srgb;
    float lo, hi;  // allowed range of the red channel as 0..1 (roughness maps: the shader's clamp)
  };
  const Expect table[] = {
      {"cc-albedo", true, 0.0f, 1.0f}, {"cc-rough", false, 0.35f, 0.98f}, {"rock-alb", true, 0.0f, 1.0f},
      {"rock-rgh", false, 0.35f, 1.0f}, {"rock-nrm", false, 0.0f, 1.0f},  {"met-alb", true, 0.0f, 1.0f},
      {"met-rgh", false, 0.10f, 0.85f}, {"met-nrm", false, 0.0f, 1.0f},
  };
  for (std::size_t i = 0; i < set.size(); ++i) {
    const auto& t = set[i];
    SCOPED_TRACE(std::string(t.label));
    // The table is matched by position, so the builtin set must keep this order.
    EXPECT_EQ(t.label, table[i].label);
    EXPECT_EQ(t.srgb, table[i].srgb);
    // Only the width is compared with SIZE; the height is checked through the size of rgba.
    ASSERT_EQ(t.width, surface_textures::SIZE);
    ASSERT_EQ(t.rgba.size(), std::size_t{t.width} * t.height * 4);
    const TextureStats r = channel_stats(t, 0);
    EXPECT_GE(r.min, table[i].lo);
    EXPECT_LE(r.max, table[i].hi);
    const float spread = std::max({r.stddev, channel_stats(t, 1).stddev, channel_stats(t, 2).stddev});
    EXPECT_GT(spread, 0.005f) << "a surface image is never flat";
    // A minimum alpha of 1.0 means every texel is fully opaque (255).
    EXPECT_EQ(channel_stats(t, 3).min, 1.0f);
  }
  // Albedos read as their materials: dark granite darker than concrete, metal brightest.
  EXPECT_LT(channel_stats(set[2], 0).mean, channel_stats(set[0], 0).mean);
  // set[5] is met-alb and set[0] is cc-albedo.
  EXPECT_GT(channel_stats(set[5], 0).mean, channel_stats(set[0], 0).mean);
}

TEST(SurfaceTextures, NormalMapsAreUnitAndPointOut) {
  for (std::string_view label : {"rock-nrm", "met-nrm"}) {
    const auto t = surface_textures::generate(label, 128);
    ASSERT_TRUE(t) << t.error();
    for (std::size_t i = 0; i < t->rgba.size(); i += 4) {
      // Maps bytes 0..255 to -1..1. The 0.03 tolerance on the length absorbs the 8-bit rounding.
      const glm::vec3 n = glm::vec3(t->rgba[i], t->rgba[i + 1], t->rgba[i + 2]) / 255.0f * 2.0f - 1.0f;
      ASSERT_NEAR(glm::length(n), 1.0f, 0.03f) << label << " texel " << i / 4;
      // A z above 0.3 keeps every normal pointing out of the surface.
      ASSERT_GT(n.z, 0.3f) << label;
    }
  }
}

TEST(SurfaceTextures, SameLabelAndSizeGiveSameBytesAndImagesTile) {
  for (std::string_view label : surface_textures::LABELS) {
    const auto a = surface_textures::generate(label, 96);
    const auto b = surface_textures::generate(label, 96);
    ASSERT_TRUE(a && b);
    // Generation is deterministic for a given label and size.
    EXPECT_EQ(a->rgba, b->rgba) << label;
    // Across the wrap seam (last column to first, last row to first) the image changes no more
    // than between neighbours inside it.
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return float(a->rgba[(y * 96 + x) * 4]); };
    double seam = 0.0, inner = 0.0;
    for (std::uint32_t k = 0; k < 96; ++k) {
      // Differences across the wrap: column 95 against column 0, and row 95 against row 0.
      seam += std::abs(at(95, k) - at(0, k)) + std::abs(at(k, 95) - at(k, 0));
      // The same measure between the two middle columns and the two middle rows, as a reference.
      inner += std::abs(at(47, k) - at(48, k)) + std::abs(at(k, 47) - at(k, 48));
    }
    // The +96 adds about one grey level of slack per k, so images that barely change inside still
    // pass.
    EXPECT_LT(seam, 3.0 * inner + 96.0) << label;
  }
  // An unknown label and a size of 0 both fail.
  EXPECT_FALSE(surface_textures::generate("cc-normal", 16));
  EXPECT_FALSE(surface_textures::generate("cc-albedo", 0));
}

}  // namespace
