#include "offscreen/look.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

gem::GemScene neutral() {
  gem::GemScene s;
  s.grade_wb = {1, 1, 1};
  s.grade_sat = 1;
  s.exposure = 1;
  s.grade_black = 0;
  return s;
}

// Every knob on, at values a product shot would use.
gem::GemScene everything_on() {
  gem::GemScene s;
  s.render.bloom = 0.4f;
  s.grade_glow = 0.3f;
  s.grade_glare = 0.2f;
  s.grade_ca = 1.5f;
  s.grade_vignette = 0.4f;
  s.grade_warm = 0.5f;
  s.grade_grain = 3;
  s.grade_denoise = 0.5f;
  s.grade_sharpen = 0.6f;
  s.look_seed = 7;
  return s;
}

// An accumulation of uniform `value` with one sample per pixel.
std::vector<float> flat(std::size_t w, std::size_t h, float value) {
  std::vector<float> a(w * h * 4, value);
  for (std::size_t i = 3; i < a.size(); i += 4) a[i] = 1;
  return a;
}

// Random radiance sums with a few very bright pixels, counts from 1 to 16.
std::vector<float> noisy(std::size_t w, std::size_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> a(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    float count = 1 + std::floor(u(rng) * 16);
    float boost = u(rng) < 0.02f ? 50 : 1.5f;
    for (int k = 0; k < 3; ++k) a[i * 4 + k] = u(rng) * boost * count;
    a[i * 4 + 3] = count;
  }
  return a;
}

std::uint8_t byte_at(const util::Image8& img, std::size_t x, std::size_t y, int k) {
  return img.pixels[(y * img.width + x) * 3 + static_cast<std::size_t>(k)];
}

}  // namespace

TEST(Look, NeutralKnobsOnOnePixel) {
  struct Case {
    float r, g, b, count;
    std::uint8_t expected;
  };
  // Bytes from the filmic curve and gamma 2.2: f(1) = 2.54 / 3.16, f(0.18) = 0.0867 / 0.3249.
  const Case cases[] = {
      {0, 0, 0, 1, 0},          {1, 1, 1, 1, 230},         {0.18f, 0.18f, 0.18f, 1, 139},
      {4, 4, 4, 4, 230},        {1, 1, 1, 0, 230},         {1, 1, 1, 0.5f, 230},  // counts below 1 divide by 1
      {1, 1, 1, NAN, 230},      {1e4f, 1e4f, 1e4f, 1, 255}, {0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<float> a = {c.r, c.g, c.b, c.count};
    auto img = offscreen::tonemap_gem(a, 1, 1, neutral());
    ASSERT_EQ(img.pixels.size(), 3u);
    EXPECT_EQ(img.channels, 3u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(img.pixels[k], c.expected) << c.r << " / " << c.count;
  }
  // A not-a-number channel makes the luma NaN and so the whole pixel black; an infinite sum is
  // white.
  std::vector<float> odd = {NAN, 1, 1, 1, INFINITY, INFINITY, INFINITY, 1};
  auto img = offscreen::tonemap_gem(odd, 2, 1, neutral());
  EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255}));
}

TEST(Look, EmptyAndShortInputs) {
  for (auto [w, h] : {std::pair{0u, 5u}, {5u, 0u}, {0u, 0u}}) {
    auto img = offscreen::tonemap_gem({}, w, h, everything_on());
    EXPECT_TRUE(img.pixels.empty());
  }
  // One float short of 4 x 3: refused with a black picture of the asked size, never read past.
  auto a = flat(4, 3, 1.0f);
  a.pop_back();
  auto img = offscreen::tonemap_gem(a, 4, 3, neutral());
  EXPECT_EQ(img.width, 4u);
  EXPECT_EQ(img.height, 3u);
  EXPECT_EQ(img.pixels, std::vector<std::uint8_t>(4 * 3 * 3, 0));
}

TEST(Look, ClayIgnoresEveryGradeKnobButSharpen) {
  auto a = noisy(40, 30, 1);
  gem::GemScene plain;
  plain.shade_clay = true;
  auto graded = everything_on();
  graded.shade_clay = true;
  graded.exposure = 9;
  graded.grade_wb = {0.2f, 3, 0.5f};
  graded.grade_sat = 0;
  graded.grade_black = 0.4f;
  graded.grade_sharpen = 0;
  EXPECT_EQ(offscreen::tonemap_gem(a, 40, 30, plain).pixels, offscreen::tonemap_gem(a, 40, 30, graded).pixels);
  graded.grade_sharpen = 2;
  EXPECT_NE(offscreen::tonemap_gem(a, 40, 30, plain).pixels, offscreen::tonemap_gem(a, 40, 30, graded).pixels);
  // The clay look is exposure 1.6 with every other knob neutral.
  auto n = neutral();
  n.exposure = 1.6f;
  EXPECT_EQ(offscreen::tonemap_gem(a, 40, 30, plain).pixels, offscreen::tonemap_gem(a, 40, 30, n).pixels);
}

TEST(Look, LightSpillFootprintsOfOneImpulse) {
  // 64 x 48, one bright pixel at (32, 24) on black: the spill reaches exactly as far as the blur
  // radii (sized from the width), in the stage's tint. (A far brighter impulse leaves running-sum
  // rounding of a level or so beyond the footprint.)
  constexpr std::size_t w = 64, h = 48, cx = 32, cy = 24;
  auto a = flat(w, h, 0.0f);
  for (int k = 0; k < 3; ++k) a[(cy * w + cx) * 4 + k] = 400;
  struct Case {
    const char* stage;
    std::size_t half_w, half_h;  // footprint half extents
    int hot, mid, cold;          // channel order of the tint, strongest first
  };
  const Case cases[] = {
      {"bloom", 2 * 4, 2 * 4, 0, 1, 2},  // rB = max(64 / 45, 4)
      {"glow", 3 * 5, 3 * 5, 2, 1, 0},   // r = max(64 / 55, 5), three blurs
      {"glare", 2 * 10, 0, 2, 1, 0},     // r = max(64 / 7, 10), horizontal only
  };
  for (const auto& c : cases) {
    auto s = neutral();
    std::string stage = c.stage;
    (stage == "bloom" ? s.render.bloom : stage == "glow" ? s.grade_glow : s.grade_glare) = 1;
    auto img = offscreen::tonemap_gem(a, w, h, s);
    bool tinted = false;
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        bool inside = (x >= cx - c.half_w && x <= cx + c.half_w && y >= cy - c.half_h && y <= cy + c.half_h);
        bool lit = byte_at(img, x, y, 0) + byte_at(img, x, y, 1) + byte_at(img, x, y, 2) > 0;
        ASSERT_TRUE(inside || !lit) << c.stage << " at " << x << "," << y;
        bool rim = (y == cy && (x == cx - c.half_w || x == cx + c.half_w)) ||
                   (x == cx && (y == cy - c.half_h || y == cy + c.half_h));
        EXPECT_TRUE(lit || !rim) << c.stage << " at " << x << "," << y;
        if (!inside || (x == cx && y == cy)) continue;
        EXPECT_GE(byte_at(img, x, y, c.hot), byte_at(img, x, y, c.mid)) << c.stage;
        EXPECT_GE(byte_at(img, x, y, c.mid), byte_at(img, x, y, c.cold)) << c.stage;
        tinted = tinted || byte_at(img, x, y, c.hot) > byte_at(img, x, y, c.cold);
      }
    }
    EXPECT_TRUE(tinted) << c.stage;
  }
}

TEST(Look, OverflowedPixelStaysWhiteUnderSpill) {
  // A sum near the float limit overflows under exposure; it must neither go black nor spread
  // NaN along its row and column through the running sums.
  constexpr std::size_t w = 64, h = 8;
  auto a = flat(w, h, 0.3f);
  for (int k = 0; k < 3; ++k) a[(4 * w + 20) * 4 + k] = 3e38f;
  for (int k = 0; k < 3; ++k) a[(2 * w + 40) * 4 + k] = INFINITY;
  auto s = neutral();
  s.exposure = 1.55f;
  s.render.bloom = 0.5f;
  s.grade_glow = 0.5f;
  s.grade_glare = 0.5f;
  auto img = offscreen::tonemap_gem(a, w, h, s);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(byte_at(img, 20, 4, k), 255);
    EXPECT_EQ(byte_at(img, 40, 2, k), 255);
  }
  auto plain = offscreen::tonemap_gem(flat(w, h, 0.3f), w, h, s);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) ASSERT_GE(img.pixels[i], plain.pixels[i]) << i;
}

TEST(Look, GrainFollowsTheSeed) {
  auto a = flat(48, 8, 0.2f);
  auto s = neutral();
  s.grade_grain = 8;
  s.look_seed = 11;
  auto first = offscreen::tonemap_gem(a, 48, 8, s);
  EXPECT_EQ(first.pixels, offscreen::tonemap_gem(a, 48, 8, s).pixels);
  EXPECT_NE(first.pixels, offscreen::tonemap_gem(a, 48, 8, neutral()).pixels);
  s.look_seed = 12;
  EXPECT_NE(first.pixels, offscreen::tonemap_gem(a, 48, 8, s).pixels);

  // From 3000 pixels wide the grain cells are 2 x 2 pixels.
  constexpr std::size_t w = 3000, h = 4;
  auto wide = offscreen::tonemap_gem(flat(w, h, 0.2f), w, h, s);
  bool cells_differ = false;
  for (std::size_t y = 0; y < h; y += 2) {
    for (std::size_t x = 0; x < w; x += 2) {
      for (int k = 0; k < 3; ++k) {
        auto v = byte_at(wide, x, y, k);
        ASSERT_EQ(v, byte_at(wide, x + 1, y, k));
        ASSERT_EQ(v, byte_at(wide, x, y + 1, k));
        ASSERT_EQ(v, byte_at(wide, x + 1, y + 1, k));
        cells_differ = cells_differ || (x > 0 && v != byte_at(wide, x - 1, y, k));
      }
    }
  }
  EXPECT_TRUE(cells_differ);
}

TEST(Look, SharpenTouchesOnlyEdgesAndNeverWraps) {
  // Left: black; middle: a gentle ramp (about one level per pixel); right: white.
  constexpr std::size_t w = 90, h = 6;
  std::vector<float> a(w * h * 4, 0.0f);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float v = x < 30 ? 0.0f : x < 60 ? 0.3f + 0.005f * static_cast<float>(x - 30) : 1e4f;
      for (int k = 0; k < 3; ++k) a[(y * w + x) * 4 + k] = v;
      a[(y * w + x) * 4 + 3] = 1;
    }
  }
  auto s = neutral();
  auto soft = offscreen::tonemap_gem(a, w, h, s);
  s.grade_sharpen = 50;
  auto sharp = offscreen::tonemap_gem(a, w, h, s);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) {
        bool edge = x == 29 || x == 30 || x == 59 || x == 60;
        if (!edge) {
          EXPECT_EQ(byte_at(sharp, x, y, k), byte_at(soft, x, y, k)) << x;
        }
      }
    }
  }
  // Across the ramp-to-white edge the white side stays 255 (not wrapped) and the dark side drops.
  EXPECT_EQ(byte_at(sharp, 60, 2, 0), 255);
  EXPECT_LT(byte_at(sharp, 59, 2, 0), byte_at(soft, 59, 2, 0));
  EXPECT_EQ(byte_at(sharp, 29, 2, 0), 0);  // black beside the ramp stays black
}

TEST(Look, AberrationAndVignetteSpareTheCentre) {
  constexpr std::size_t w = 41, h = 31;
  auto a = noisy(w, h, 3);
  auto s = neutral();
  auto plain = offscreen::tonemap_gem(a, w, h, s);
  s.grade_ca = 3;
  auto shifted = offscreen::tonemap_gem(a, w, h, s);
  EXPECT_NE(shifted.pixels, plain.pixels);
  // The centre pixel (20.5, 15.5 is the centre; pixel 20, 15 is within one pixel) keeps its own
  // green everywhere.
  for (std::size_t i = 1; i < plain.pixels.size(); i += 3) ASSERT_EQ(shifted.pixels[i], plain.pixels[i]);

  s = neutral();
  s.grade_vignette = 1;
  auto dark = offscreen::tonemap_gem(flat(w, h, 0.5f), w, h, s);
  auto flat_plain = offscreen::tonemap_gem(flat(w, h, 0.5f), w, h, neutral());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float ux = 2.0f * x / w - 1, uy = 2.0f * y / h - 1;
      if (std::sqrt((ux * ux + uy * uy) / 2) <= 0.3f) {
        ASSERT_EQ(byte_at(dark, x, y, 0), byte_at(flat_plain, x, y, 0));
      }
    }
  }
  EXPECT_LT(byte_at(dark, 0, 0, 0), byte_at(flat_plain, 0, 0, 0));

  // One pixel wide or high: sampling stays inside the image (a uniform column stays uniform).
  s = neutral();
  s.grade_ca = 5;
  for (auto [cw, ch] : {std::pair{1u, 1u}, {1u, 7u}, {7u, 1u}}) {
    auto img = offscreen::tonemap_gem(flat(cw, ch, 0.4f), cw, ch, s);
    auto ref = offscreen::tonemap_gem(flat(cw, ch, 0.4f), cw, ch, neutral());
    EXPECT_EQ(img.pixels, ref.pixels) << cw << "x" << ch;
  }
}

// The edge-aware filter on linear colours, written plainly with std::exp.
std::vector<float> smooth_reference(std::vector<float> rgb, std::size_t w, std::size_t h, float knob) {
  const float k[5] = {1, 4, 6, 4, 1};
  const float sigma = 0.055f / std::fmax(knob, 0.05f);
  for (std::ptrdiff_t s : {1, 2, 4}) {
    const auto copy = rgb;
    for (std::ptrdiff_t y = 0; y < static_cast<std::ptrdiff_t>(h); ++y) {
      for (std::ptrdiff_t x = 0; x < static_cast<std::ptrdiff_t>(w); ++x) {
        const float* c = &copy[(y * w + x) * 3];
        float sum[3] = {0, 0, 0}, total = 0;
        for (int j = -2; j <= 2; ++j) {
          for (int i = -2; i <= 2; ++i) {
            auto qx = std::clamp<std::ptrdiff_t>(x + i * s, 0, w - 1), qy = std::clamp<std::ptrdiff_t>(y + j * s, 0, h - 1);
            const float* q = &copy[(qy * w + qx) * 3];
            float d = (q[0] - c[0]) * (q[0] - c[0]) + (q[1] - c[1]) * (q[1] - c[1]) + (q[2] - c[2]) * (q[2] - c[2]);
            float weight = k[i + 2] * k[j + 2] * std::exp(-d / (2 * sigma * sigma));
            for (int ch = 0; ch < 3; ++ch) sum[ch] += weight * q[ch];
            total += weight;
          }
        }
        for (int ch = 0; ch < 3; ++ch) rgb[(y * w + x) * 3 + ch] = sum[ch] / std::fmax(total, 0.000001f);
      }
    }
  }
  return rgb;
}

TEST(Look, EdgeAwareFilterMatchesThePlainFormula) {
  // Noise on two flat halves: the filter must agree with the plain formula to within one level,
  // smooth the noise and keep the edge.
  constexpr std::size_t w = 37, h = 13;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-0.03f, 0.03f);
  std::vector<float> accum(w * h * 4), rgb(w * h * 3);
  for (std::size_t i = 0; i < w * h; ++i) {
    float base = i % w < 18 ? 0.1f : 0.8f;
    for (int k = 0; k < 3; ++k) accum[i * 4 + k] = rgb[i * 3 + k] = base + u(rng);
    accum[i * 4 + 3] = 1;
  }
  for (float knob : {0.2f, 1.0f, 5.0f}) {
    auto smoothed = smooth_reference(rgb, w, h, knob);
    std::vector<float> expected_accum(w * h * 4, 1.0f);
    for (std::size_t i = 0; i < w * h; ++i)
      for (int k = 0; k < 3; ++k) expected_accum[i * 4 + k] = smoothed[i * 3 + k];
    auto expected = offscreen::tonemap_gem(expected_accum, w, h, neutral());
    auto s = neutral();
    s.grade_denoise = knob;
    auto got = offscreen::tonemap_gem(accum, w, h, s);
    for (std::size_t i = 0; i < got.pixels.size(); ++i)
      ASSERT_LE(std::abs(got.pixels[i] - expected.pixels[i]), 1) << "knob " << knob << " byte " << i;
  }
  auto s = neutral();
  s.grade_denoise = 0.2f;
  auto noisy_img = offscreen::tonemap_gem(accum, w, h, neutral());
  auto clean = offscreen::tonemap_gem(accum, w, h, s);
  auto spread = [&](const util::Image8& img) {
    auto [lo, hi] = std::minmax_element(img.pixels.begin(), img.pixels.begin() + 3 * 15);  // row 0, dark half
    return *hi - *lo;
  };
  EXPECT_LT(spread(clean), spread(noisy_img));
  EXPECT_LT(byte_at(clean, 17, 6, 1) + 60, byte_at(clean, 18, 6, 1));
}

TEST(Look, ThreadCountNeverChangesTheBytes) {
  constexpr std::uint32_t w = 203, h = 157;
  auto a = noisy(w, h, 5);
  auto s = everything_on();
  auto serial = offscreen::tonemap_gem(a, w, h, s, 1);
  for (unsigned threads : {2u, 3u, 8u, 0u}) EXPECT_EQ(offscreen::tonemap_gem(a, w, h, s, threads).pixels, serial.pixels) << threads;
}

TEST(LookBlur, RunningSumsMatchNaiveSums) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> value(0, 20);
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {1, 9}, {9, 1}, {17, 11}, {64, 40}}) {
    std::vector<float> img(w * h);
    for (float& v : img) v = static_cast<float>(value(rng));
    for (std::size_t r : {0u, 1u, 3u, 25u}) {
      const float inv = 1.0f / static_cast<float>(2 * r + 1);
      auto clamp = [](std::ptrdiff_t i, std::size_t n) { return std::clamp<std::ptrdiff_t>(i, 0, static_cast<std::ptrdiff_t>(n) - 1); };
      std::vector<float> rows(w * h), both(w * h);
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          double sum = 0;  // integers: exact in any order
          for (std::ptrdiff_t k = -static_cast<std::ptrdiff_t>(r); k <= static_cast<std::ptrdiff_t>(r); ++k)
            sum += img[y * w + clamp(static_cast<std::ptrdiff_t>(x) + k, w)];
          rows[y * w + x] = static_cast<float>(sum) * inv;
        }
      for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
          double sum = 0;
          for (std::ptrdiff_t k = -static_cast<std::ptrdiff_t>(r); k <= static_cast<std::ptrdiff_t>(r); ++k)
            sum += rows[clamp(static_cast<std::ptrdiff_t>(y) + k, h) * w + x];
          both[y * w + x] = static_cast<float>(sum * inv);
        }
      EXPECT_EQ(offscreen::hblur(img, w, h, r), rows) << w << "x" << h << " r" << r;
      auto got = offscreen::box_blur(img, w, h, r, 3);
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], both[i], 1e-4f) << w << "x" << h << " r" << r;
      EXPECT_EQ(got, offscreen::box_blur(img, w, h, r, 1));
    }
  }
}

namespace {

// The exact bytes of the pipeline, pinned so that speed work on it can never change a pixel. The
// inputs come from a fixed integer generator; when a grading change is meant to move bytes, the
// constants are recomputed and the reason goes in the commit.
std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) hash = (hash ^ b) * 0x100000001b3ull;
  return hash;
}

// Sums with counts 1 to 16 and a few very bright pixels; with `hostile`, also NaN, infinities,
// huge and negative values and zero or NaN counts.
std::vector<float> pinned_input(std::size_t w, std::size_t h, bool hostile) {
  std::uint32_t state = 0x9E3779B9u;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<float>(state >> 8) / 16777216.0f;
  };
  std::vector<float> a(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    float count = 1 + std::floor(next() * 16);
    float boost = next() < 0.02f ? 50 : 1.5f;
    for (int k = 0; k < 3; ++k) a[i * 4 + k] = next() * boost * count;
    a[i * 4 + 3] = count;
  }
  if (hostile) {
    const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 3e38f, -5.0f, 0.0f};
    for (std::size_t i = 0; i < a.size(); i += 7) a[i] = special[(i / 7) % std::size(special)];
  }
  return a;
}

}  // namespace

TEST(Look, PinnedBytes) {
  gem::GemScene clay = everything_on();
  clay.shade_clay = true;
  struct Case {
    std::uint32_t w, h;
    bool hostile;
    const char* knobs;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {1, 1, false, "all", 0xf4f9e51c72ea8edbull},       {7, 3, false, "all", 0xc01eef1d8e64894eull},
      {97, 61, false, "all", 0xf4a67b2e448a0f59ull},     {300, 200, false, "all", 0xc5b457db9cf8f368ull},
      {97, 61, true, "all", 0x28f88100cebc7c8dull},      {300, 200, true, "all", 0x53aa79800074474cull},
      {97, 61, false, "clay", 0x86f84029ff4fce7eull},    {300, 200, true, "clay", 0xc9517af054027e10ull},
      {1, 1, false, "defaults", 0x55182c1b87549ae8ull},  {7, 3, true, "defaults", 0xd1e9212f7b11c388ull},
      {300, 200, false, "defaults", 0xeafe19cf8ec70c29ull},
      // Extreme single knobs over default grading.
      {61, 37, true, "sharpen inf", 0x1dac712c852b8833ull},  {61, 37, true, "sharpen 37", 0x2a7f11ef840311feull},
      {61, 37, true, "denoise 1e30", 0x63d332ed4c41b808ull}, {61, 37, true, "denoise 1e-30", 0x878800f641a36102ull},
      {61, 37, true, "grain inf", 0x15b4038aecc41827ull},    {61, 37, true, "grain 37", 0x582bb8d9d3008e24ull},
      // Each light-spill stage alone over default grading, and every knob but one ("all:").
      {61, 37, false, "bloom 0.4", 0x1e26cb3fe912e299ull},                  {61, 37, false, "glow 0.3", 0x54b28e8059a5f826ull},
      {61, 37, false, "glare 0.2", 0x7f60f4696db21825ull},                  {97, 61, false, "all:denoise 0", 0x5fd3740115d87a52ull},
      {300, 200, false, "all:denoise 0", 0xb8cb943cd0504757ull},            {97, 61, false, "all:bloom 0", 0xf6fafe56e96bc1c5ull},
      {97, 61, false, "all:glow 0", 0x2f66ebe3f5dd7798ull},                 {97, 61, false, "all:glare 0", 0x4fe49db95a100c76ull},
  };
  for (const Case& c : cases) {
    std::string knobs = c.knobs;
    const bool over_all = knobs.starts_with("all:");
    if (over_all) knobs = knobs.substr(4);
    gem::GemScene scene = over_all || knobs == "all" ? everything_on() : knobs == "clay" ? clay : gem::GemScene{};
    if (auto blank = knobs.find(' '); blank != std::string::npos) {
      float value = std::stof(knobs.substr(blank + 1));
      std::string name = knobs.substr(0, blank);
      float& knob = name == "sharpen"   ? scene.grade_sharpen
                    : name == "denoise" ? scene.grade_denoise
                    : name == "bloom"   ? scene.render.bloom
                    : name == "glow"    ? scene.grade_glow
                    : name == "glare"   ? scene.grade_glare
                                        : scene.grade_grain;
      knob = value;
    }
    auto input = pinned_input(c.w, c.h, c.hostile);
    for (unsigned threads : {1u, 8u}) {
      auto hash = fnv1a(offscreen::tonemap_gem(input, c.w, c.h, scene, threads).pixels);
      EXPECT_EQ(hash, c.hash) << c.w << "x" << c.h << (c.hostile ? " hostile " : " ") << knobs << " threads "
                              << threads << std::hex << " hash 0x" << hash;
    }
  }
}
