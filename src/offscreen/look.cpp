#include "offscreen/look.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "logging/logging.hpp"
#include "util/check.hpp"
#include "util/parallel.hpp"

namespace offscreen {
namespace {

// Working values are kept below this ceiling. A pixel whose exposure overflowed to +inf would
// otherwise turn the running sums of the blurs into inf - inf = NaN along its whole row and
// column; capped, it simply stays white. The ceiling is far above anything the curve does not
// already map to white, and small enough that running-sum rounding stays negligible.
constexpr float kCeiling = 65504.0f;

// Pixels per parallel task: below this a loop stays on the calling thread.
constexpr std::size_t kMinPixelsPerTask = 16384;

// fmax and fmin for a bound that is never NaN: a NaN value yields the bound. Written as a compare
// and select they become single branch-free instructions; the library calls do not inline, and
// they sit in every per-pixel loop.
inline float nan_max(float v, float bound) { return v > bound ? v : bound; }
inline float nan_min(float v, float bound) { return v < bound ? v : bound; }

float cap(float v) { return v > kCeiling ? kCeiling : (v < -kCeiling ? -kCeiling : v); }

float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

bool on(float knob) { return knob > 0.0f; }  // false for 0, negatives and NaN

// Splits the rows [0, height) over threads, keeping each task at a useful size.
void for_rows(std::size_t width, std::size_t height, unsigned threads,
              const std::function<void(std::size_t, std::size_t)>& body) {
  std::size_t rows_per_task = std::max<std::size_t>(1, kMinPixelsPerTask / std::max<std::size_t>(width, 1));
  util::parallel_for(height, threads, rows_per_task, body);
}

// Floats that are all written before they are read. Unlike a vector it skips the zero fill, which
// would run on the calling thread; the pages are first touched by the threads that fill them.
class Plane {
 public:
  explicit Plane(std::size_t size) : data_(std::make_unique_for_overwrite<float[]>(size)), size_(size) {}
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  float& operator[](std::size_t i) { return data_[i]; }
  const float& operator[](std::size_t i) const { return data_[i]; }
  operator std::span<float>() { return {data_.get(), size_}; }
  operator std::span<const float>() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<float[]> data_;
  std::size_t size_;
};

// The working image: three floats per pixel, rows top-down.
struct Working {
  std::size_t w = 0;
  std::size_t h = 0;
  Plane rgb;
};

// A light-spill stage's bright mask, max(Y - threshold, 0), written by the pass that produced
// the pixels it reads (resolve or the previous stage's spill), so the image is not read again.
struct MaskOut {
  float threshold = 0.0f;
  float* mask = nullptr;  // nothing written when null
};

inline void write_mask(const MaskOut& out, std::size_t i, const float* p) {
  if (out.mask) out.mask[i] = nan_max(luma(p[0], p[1], p[2]) - out.threshold, 0.0f);
}

// Stage 1: resolve the sums, white balance, saturation, exposure.
void resolve(std::span<const float> accum, const Look& look, Working& img, const MaskOut& next, unsigned threads) {
  for_rows(img.w, img.h, threads, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t i = y0 * img.w; i < y1 * img.w; ++i) {
      const float* a = &accum[i * 4];
      float c = nan_max(a[3], 1.0f);  // a NaN count reads as 1
      float rgb[3];
      for (int k = 0; k < 3; ++k) rgb[k] = cap(a[k] / c * look.wb[k]);
      float L = luma(rgb[0], rgb[1], rgb[2]);
      for (int k = 0; k < 3; ++k) {
        float v = nan_max(L + (rgb[k] - L) * look.saturation, 0.0f) * look.exposure;
        img.rgb[i * 3 + k] = std::isnan(v) ? 0.0f : cap(v);
      }
      write_mask(next, i, &img.rgb[i * 3]);
    }
  });
}

// The vector helpers below have internal linkage and are always inlined, so the vector-argument
// ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

// Eight floats side by side. Every lane follows exactly the scalar IEEE operations (no
// contraction, no reassociation), so a pixel's value never depends on its lane or thread.
using F8 = float __attribute__((vector_size(32)));
using I8 = std::int32_t __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

[[gnu::always_inline]] inline F8 load8(const float* p) {
  F8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// e^x for x <= 0: the Cephes single-precision polynomial (within about one ulp of expf); results
// below the smallest normal float are flushed to 0, and e^0 is exactly 1.
[[gnu::always_inline]] inline F8 exp_nonpositive(F8 x) {
  const F8 lowest = F8{} - 87.3f;
  auto under = x < lowest;
  x = under ? lowest : x;
  F8 n = x * 1.44269504088896341f + 12582912.0f;  // adding 1.5 x 2^23 rounds to an integer
  n = n - 12582912.0f;
  F8 r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  F8 p = r * 1.9875691500e-4f + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * (r * r) + r + 1.0f;
  I8 bits = (__builtin_convertvector(n, I8) + 127) << 23;
  F8 result = p * std::bit_cast<F8>(bits);
  return under ? F8{} : result;
}

// Stage 2: three a-trous passes of an edge-aware 5 x 5 filter with steps 1, 2 and 4. Each pass
// reads a copy split into red, green and blue planes framed by clamped copies of the edge pixels
// (2 x step rows above and below, as many columns on each side and a vector of slack on the
// right), so every tap is a plain load and eight pixels go at a time.
struct SmoothPass {
  const float* planes;     // red, green, blue planes of the framed copy
  std::size_t plane_size;  // floats per plane
  std::size_t stride;      // floats per framed row
  std::size_t w;           // image width; rows are w rounded up to whole vectors
  std::size_t step;
  float two_sigma2;
};

constexpr float kTap[5] = {1, 4, 6, 4, 1};

// The range weight of a pixel and a neighbour depends only on their colour distance, which is
// the same bit for bit seen from either side: (a - b)^2 == (b - a)^2. So each pair is weighed
// once: 12 of the 24 neighbour offsets are "forward" (below, or level and to the right), and a
// backward tap reads the forward weight stored at its neighbour.
constexpr int kForward = 12;
constexpr std::array<std::array<int, 5>, 5> kForwardIndex = [] {
  std::array<std::array<int, 5>, 5> index{};  // [j][i]; -1 where not forward
  int n = 0;
  for (int j = 0; j < 5; ++j)
    for (int i = 0; i < 5; ++i) index[j][i] = (j > 2 || (j == 2 && i > 2)) ? n++ : -1;
  return index;
}();

// Weights exp(-d / 2 sigma^2) of framed row `row` against its forward neighbours, over the
// columns its own pixels and their backward taps need.
[[gnu::always_inline]] inline void weigh_row(const SmoothPass& pass, std::size_t row, float* const* weights) {
  const std::size_t pad = 2 * pass.step, whole = (pass.w + kLanes - 1) / kLanes * kLanes;
  const float* r = pass.planes + row * pass.stride;
  for (int j = 2; j < 5; ++j) {
    for (int i = 0; i < 5; ++i) {
      int n = kForwardIndex[j][i];
      if (n < 0) continue;
      auto di = static_cast<std::ptrdiff_t>((i - 2) * static_cast<std::ptrdiff_t>(pass.step));
      auto dj = static_cast<std::size_t>(j - 2) * pass.step;
      const std::size_t lo = pad - static_cast<std::size_t>(std::max<std::ptrdiff_t>(di, 0));
      const std::size_t hi = pad + whole + static_cast<std::size_t>(std::max<std::ptrdiff_t>(-di, 0));
      for (std::size_t x = lo; x < hi; x += kLanes) {
        const float* c = r + x;
        const float* q = r + dj * pass.stride + x + di;
        F8 dr = load8(q) - load8(c);
        F8 dg = load8(q + pass.plane_size) - load8(c + pass.plane_size);
        F8 db = load8(q + 2 * pass.plane_size) - load8(c + 2 * pass.plane_size);
        F8 d = dr * dr + dg * dg + db * db;
        F8 e = exp_nonpositive(-d / pass.two_sigma2);
        std::memcpy(weights[n] + x, &e, sizeof e);
      }
    }
  }
}

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void smooth_rows(const SmoothPass& pass, std::size_t y0, std::size_t y1, float* out) {
  const std::size_t step = pass.step, pad = 2 * step, stride = pass.stride, plane_size = pass.plane_size;
  const std::size_t w = pass.w;
  // Forward weights of the last 2 x step + 1 framed rows, row r in slot r % ring.
  const std::size_t ring = 2 * step + 1;
  Plane store(kForward * ring * stride);
  auto weights_of = [&](std::size_t row) {
    std::array<float*, kForward> at;
    for (int n = 0; n < kForward; ++n) at[n] = store.data() + (n * ring + row % ring) * stride;
    return at;
  };
  for (std::size_t row = y0; row < y0 + pad; ++row) weigh_row(pass, row, weights_of(row).data());
  for (std::size_t y = y0; y < y1; ++y) {
    const std::size_t row = y + pad;
    weigh_row(pass, row, weights_of(row).data());
    const float* centre = pass.planes + row * stride + pad;
    // Per tap, where its weights for this row start (column x at + x); null for the centre.
    const float* weight_at[5][5];
    for (int j = 0; j < 5; ++j) {
      for (int i = 0; i < 5; ++i) {
        auto di = static_cast<std::ptrdiff_t>((i - 2) * static_cast<std::ptrdiff_t>(step));
        auto dj = static_cast<std::ptrdiff_t>((j - 2) * static_cast<std::ptrdiff_t>(step));
        if (int n = kForwardIndex[j][i]; n >= 0) {
          weight_at[j][i] = weights_of(row)[n] + pad;
        } else if (int back = kForwardIndex[4 - j][4 - i]; back >= 0) {
          weight_at[j][i] = weights_of(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(row) + dj))[back] + pad + di;
        } else {
          weight_at[j][i] = nullptr;
        }
      }
    }
    for (std::size_t x = 0; x < w; x += kLanes) {
      F8 cr = load8(centre + x), cg = load8(centre + plane_size + x), cb = load8(centre + 2 * plane_size + x);
      F8 sr{}, sg{}, sb{}, total{};
      for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
          auto di = static_cast<std::ptrdiff_t>((i - 2) * static_cast<std::ptrdiff_t>(step));
          auto dj = static_cast<std::ptrdiff_t>((j - 2) * static_cast<std::ptrdiff_t>(step));
          const float* q = centre + dj * static_cast<std::ptrdiff_t>(stride) + di + x;
          F8 qr = load8(q), qg = load8(q + plane_size), qb = load8(q + 2 * plane_size);
          F8 e;
          if (weight_at[j][i]) {
            e = load8(weight_at[j][i] + x);
          } else {
            F8 dr = qr - cr, dg = qg - cg, db = qb - cb;
            F8 d = dr * dr + dg * dg + db * db;
            e = exp_nonpositive(-d / pass.two_sigma2);
          }
          F8 weight = (kTap[i] * kTap[j]) * e;
          sr += weight * qr;
          sg += weight * qg;
          sb += weight * qb;
          total += weight;
        }
      }
      F8 norm = total;
      for (std::size_t l = 0; l < kLanes; ++l) norm[l] = nan_max(norm[l], 0.000001f);
      sr /= norm;
      sg /= norm;
      sb /= norm;
      for (std::size_t l = 0; l < kLanes && x + l < w; ++l) {
        float* o = out + (y * w + x + l) * 3;
        o[0] = sr[l];
        o[1] = sg[l];
        o[2] = sb[l];
      }
    }
  }
}

void smooth(const Look& look, Working& img, unsigned threads) {
  const float sigma = 0.055f / nan_max(look.denoise, 0.05f);
  // Never 0 (a huge knob underflows the square), so -D / two_sigma2 is never 0 / 0.
  const float two_sigma2 = nan_max(2.0f * sigma * sigma, std::numeric_limits<float>::min());
  const std::size_t w = img.w, h = img.h;
  const std::size_t whole = (w + kLanes - 1) / kLanes * kLanes;
  for (std::size_t step : {1, 2, 4}) {
    const std::size_t pad = 2 * step;
    const std::size_t stride = whole + 2 * pad + kLanes;
    const std::size_t rows = h + 2 * pad;
    const std::size_t plane_size = stride * rows;
    Plane planes(3 * plane_size);
    for_rows(w, rows, threads, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t r = r0; r < r1; ++r) {
        std::size_t y = std::min(r < pad ? 0 : r - pad, h - 1);
        const float* src = &img.rgb[y * w * 3];
        for (std::size_t c = 0; c < 3; ++c) {
          float* dst = &planes[c * plane_size + r * stride];
          for (std::size_t xp = 0; xp < pad; ++xp) dst[xp] = src[c];
          for (std::size_t x = 0; x < w; ++x) dst[pad + x] = src[x * 3 + c];
          for (std::size_t xp = pad + w; xp < stride; ++xp) dst[xp] = src[(w - 1) * 3 + c];
        }
      }
    });
    const SmoothPass pass{planes.data(), plane_size, stride, w, step, two_sigma2};
    for_rows(w, h, threads, [&](std::size_t y0, std::size_t y1) { smooth_rows(pass, y0, y1, img.rgb.data()); });
  }
}

// max(Y - threshold, 0) of every pixel: the bright mask of a light-spill stage.
Plane bright_mask(const Working& img, float threshold, unsigned threads) {
  Plane mask(img.w * img.h);
  for_rows(img.w, img.h, threads, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t i = y0 * img.w; i < y1 * img.w; ++i) {
      const float* p = &img.rgb[i * 3];
      mask[i] = nan_max(luma(p[0], p[1], p[2]) - threshold, 0.0f);
    }
  });
  return mask;
}

// The spill of a stage: one blurred mask, or two mixed 0.6 : 0.4 (bloom's near and far halo).
struct Spill {
  Plane a;
  std::optional<Plane> b;
};

// Adds tint x (spill x strength) to pixels [begin, end), then writes the next stage's bright
// mask; eight pixels at a time, each lane doing the scalar steps exactly.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void spill_pixels(float* rgb, const float* a, const float* b, std::size_t begin, std::size_t end, float strength,
                  const float* tint, const MaskOut& next) {
  std::size_t i = begin;
  for (; i + kLanes <= end; i += kLanes) {
    F8 value = load8(a + i);
    if (b) value = 0.6f * value + 0.4f * load8(b + i);
    const F8 s = value * strength;
    F8 c[3];
    for (std::size_t l = 0; l < kLanes; ++l)
      for (int k = 0; k < 3; ++k) c[k][l] = rgb[(i + l) * 3 + k];
    for (int k = 0; k < 3; ++k) {
      const F8 v = c[k] + tint[k] * s;
      const F8 low = v < -kCeiling ? F8{} - kCeiling : v;
      c[k] = v > kCeiling ? F8{} + kCeiling : low;
    }
    for (std::size_t l = 0; l < kLanes; ++l)
      for (int k = 0; k < 3; ++k) rgb[(i + l) * 3 + k] = c[k][l];
    if (next.mask) {
      const F8 y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2] - next.threshold;  // luma
      const F8 m = y > 0.0f ? y : F8{};
      std::memcpy(next.mask + i, &m, sizeof m);
    }
  }
  for (; i < end; ++i) {
    const float value = b ? 0.6f * a[i] + 0.4f * b[i] : a[i];
    float s = value * strength;
    for (int k = 0; k < 3; ++k) rgb[i * 3 + k] = cap(rgb[i * 3 + k] + tint[k] * s);
    write_mask(next, i, &rgb[i * 3]);
  }
}

void add_spill(Working& img, const Spill& spill, float strength, const float tint[3], const MaskOut& next,
               unsigned threads) {
  const float* b = spill.b ? spill.b->data() : nullptr;
  for_rows(img.w, img.h, threads, [&](std::size_t y0, std::size_t y1) {
    spill_pixels(img.rgb.data(), spill.a.data(), b, y0 * img.w, y1 * img.w, strength, tint, next);
  });
}

void blur_rows(std::span<const float> in, std::span<float> out, std::size_t w, std::size_t h, std::size_t r,
               unsigned threads);
void blur_columns(std::span<const float> in, std::span<float> out, std::size_t w, std::size_t h, std::size_t r,
                  unsigned threads);

// The two blurs of the public interface, into planes that skip the zero fill.
Plane hblur_plane(std::span<const float> in, std::size_t w, std::size_t h, std::size_t r, unsigned threads) {
  Plane out(w * h);
  blur_rows(in, out, w, h, r, threads);
  return out;
}

Plane box_blur_plane(std::span<const float> in, std::size_t w, std::size_t h, std::size_t r, unsigned threads) {
  Plane scratch = hblur_plane(in, w, h, r, threads);
  Plane out(w * h);
  blur_columns(scratch, out, w, h, r, threads);
  return out;
}

// The three light-spill stages in the order they run. Each blurs its bright mask into a spill;
// the mask of the first is written by resolve (or computed after the edge-aware filter), that of
// each later one by the spill pass before it.
enum class SpillStage { bloom, glow, glare };

float mask_threshold(SpillStage stage) {
  switch (stage) {
    case SpillStage::bloom: return 1.05f;
    case SpillStage::glow: return 0.35f;
    default: return 1.1f;
  }
}

Spill spill_of(SpillStage stage, const Plane& bright, std::size_t w, std::size_t h, unsigned threads) {
  switch (stage) {
    case SpillStage::bloom: {
      std::size_t ra = std::max<std::size_t>(w / 150, 2);
      std::size_t rb = std::max<std::size_t>(w / 45, 4);
      auto a = box_blur_plane(box_blur_plane(bright, w, h, ra, threads), w, h, ra, threads);
      auto b = box_blur_plane(box_blur_plane(bright, w, h, rb, threads), w, h, rb, threads);
      return {std::move(a), std::move(b)};
    }
    case SpillStage::glow: {
      std::size_t r = std::max<std::size_t>(w / 55, 5);
      Plane g = box_blur_plane(bright, w, h, r, threads);
      for (int pass = 1; pass < 3; ++pass) g = box_blur_plane(g, w, h, r, threads);
      return {std::move(g), std::nullopt};
    }
    default: {
      std::size_t r = std::max<std::size_t>(w / 7, 10);
      return {hblur_plane(hblur_plane(bright, w, h, r, threads), w, h, r, threads), std::nullopt};
    }
  }
}

void spill_tint(SpillStage stage, const Look& look, float tint[3], float& strength) {
  static constexpr float tints[3][3] = {{1.0f, 0.97f, 0.9f}, {0.95f, 0.97f, 1.0f}, {0.55f, 0.8f, 1.15f}};
  const auto k = static_cast<std::size_t>(stage);
  for (int c = 0; c < 3; ++c) tint[c] = tints[k][c];
  strength = stage == SpillStage::bloom ? look.bloom : stage == SpillStage::glow ? look.glow : look.glare;
}

// Bilinear sample of one channel; positions beyond the border read the border. The neighbour
// index is clamped too, so an image one pixel wide or high reads only its own pixels.
inline float sample(const Working& img, int channel, float px, float py, float hx, float hy) {
  px = nan_min(nan_max(px, 0.0f), hx);
  py = nan_min(nan_max(py, 0.0f), hy);
  auto x0 = static_cast<std::size_t>(px);
  auto y0 = static_cast<std::size_t>(py);
  float fx = px - static_cast<float>(x0);
  float fy = py - static_cast<float>(y0);
  std::size_t x1 = std::min(x0 + 1, img.w - 1);
  std::size_t y1 = std::min(y0 + 1, img.h - 1);
  auto v = [&](std::size_t x, std::size_t y) { return img.rgb[(y * img.w + x) * 3 + static_cast<std::size_t>(channel)]; };
  return (1.0f - fy) * ((1.0f - fx) * v(x0, y0) + fx * v(x1, y0)) + fy * ((1.0f - fx) * v(x0, y1) + fx * v(x1, y1));
}

// The filmic curve and black level over `count` values (a multiple of kLanes), eight at a time.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void filmic_curve(float* values, std::size_t count, float black) {
  const F8 zero{};
  for (std::size_t i = 0; i < count; i += kLanes) {
    F8 v = load8(values + i);
    v = v > zero ? v : zero;  // NaN gives 0
    F8 f = v * (2.51f * v + 0.03f) / (v * (2.43f * v + 0.59f) + 0.14f);
    f = f < 1.0f ? f : 1.0f;  // NaN gives 1
    v = (f - black) / (1.0f - black);
    v = v > zero ? v : zero;
    std::memcpy(values + i, &v, sizeof v);
  }
}

using U8 = std::uint32_t __attribute__((vector_size(32)));

// A xorshift of each key, its low 16 bits scaled to 0 ... 1.
[[gnu::always_inline]] inline F8 unit_noise8(U8 v) {
  v ^= v << 13;
  v ^= v >> 17;
  v ^= v << 5;
  return __builtin_convertvector(std::bit_cast<I8>(v & 0xFFFFu), F8) / 65535.0f;
}

// The last steps of a row, eight pixels at a time: film grain, then bytes. `planes` holds the
// row's red, green and blue values after the curve, `whole` floats apart.
struct GrainRow {
  float amount;       // grain strength in levels; off unless above 0
  float cell;         // grain cell width in pixels
  std::uint32_t row_key;
};

#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void grain_and_bytes(const float* planes, std::size_t whole, std::size_t w, const GrainRow& grain, std::uint8_t* out) {
  static constexpr std::uint32_t kChannel[3] = {0x1993u, 0x3326u, 0x4CB9u};
  const F8 zero{};
  const I8 lane{0, 1, 2, 3, 4, 5, 6, 7};
  for (std::size_t x = 0; x < w; x += kLanes) {
    F8 c[3] = {load8(planes + x), load8(planes + whole + x), load8(planes + 2 * whole + x)};
    if (on(grain.amount)) {
      F8 xf = __builtin_convertvector(lane + static_cast<std::int32_t>(x), F8);
      U8 gx = std::bit_cast<U8>(__builtin_convertvector(xf / grain.cell, I8));  // floor: never negative
      U8 hash = (gx * 0x7B5u) ^ grain.row_key;
      F8 n = 2.0f * unit_noise8(hash) - 1.0f;
      F8 L = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];  // luma
      L = L > zero ? L : zero;
      L = L < 1.0f ? L : 1.0f;
      F8 spread = std::bit_cast<F8>(std::bit_cast<I8>(2.0f * L - 1.0f) & 0x7FFFFFFF);  // |2L - 1|
      F8 a = grain.amount / 255.0f * (0.4f + 0.6f * (1.0f - spread));
      for (int k = 0; k < 3; ++k) {
        F8 nk = 2.0f * unit_noise8(hash ^ kChannel[k]) - 1.0f;
        c[k] += (n + 0.5f * nk) * a;
      }
    }
    I8 bytes[3];
    for (int k = 0; k < 3; ++k) {
      F8 v = c[k] > zero ? c[k] : zero;  // clamp(v, 0, 1) x 255 truncated; NaN gives 0
      v = v < 1.0f ? v : 1.0f;
      bytes[k] = __builtin_convertvector(v * 255.0f, I8);
    }
    for (std::size_t l = 0; l < kLanes && x + l < w; ++l)
      for (int k = 0; k < 3; ++k) out[(x + l) * 3 + k] = static_cast<std::uint8_t>(bytes[k][l]);
  }
}

// What the colour steps of one row need beside the image and the look.
struct ColourRow {
  const Working& img;
  const Look& look;
  float yf;      // the row
  float cx, cy;  // image centre
  float r0;      // centre to corner
  float hx, hy;  // largest sample positions
};

[[gnu::always_inline]] inline F8 smoothstep8(float e0, float e1, F8 v) {
  F8 t = (v - e0) / (e1 - e0);
  t = t > 0.0f ? t : F8{};  // NaN gives 0
  t = t < 1.0f ? t : 1.0f;
  return t * t * (3.0f - 2.0f * t);
}

[[gnu::always_inline]] inline F8 sqrt8(F8 v) {
  for (std::size_t l = 0; l < kLanes; ++l) v[l] = std::sqrt(v[l]);
  return v;
}

// Aberration, vignette and warm shift of row y, eight pixels at a time, into red, green and blue
// planes `whole` floats apart.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void colour_row(const ColourRow& row, std::size_t y, float* planes, std::size_t whole) {
  const Working& img = row.img;
  const Look& look = row.look;
  const float wf = static_cast<float>(img.w), hf = static_cast<float>(img.h);
  const I8 lane{0, 1, 2, 3, 4, 5, 6, 7};
  for (std::size_t x = 0; x < img.w; x += kLanes) {
    const F8 xf = __builtin_convertvector(lane + static_cast<std::int32_t>(x), F8);
    F8 c[3];
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float* p = &img.rgb[(y * img.w + std::min(x + l, img.w - 1)) * 3];
      for (int k = 0; k < 3; ++k) c[k][l] = p[k];
    }
    if (on(look.ca)) {
      F8 dx = xf - row.cx;
      float dy = row.yf - row.cy;
      F8 d = sqrt8(dx * dx + dy * dy);
      d = d > 1.0f ? d : 1.0f;  // NaN gives 1
      F8 t = d / row.r0;
      F8 k = look.ca * (t * t);
      F8 ox = dx / d * k, oy = dy / d * k;
      F8 red_x = xf + ox, red_y = row.yf + oy, blue_x = xf - ox, blue_y = row.yf - oy;
      for (std::size_t l = 0; l < kLanes; ++l) {
        c[0][l] = sample(img, 0, red_x[l], red_y[l], row.hx, row.hy);
        c[2][l] = sample(img, 2, blue_x[l], blue_y[l], row.hx, row.hy);
      }
    }
    if (on(look.vignette)) {
      F8 ux = 2.0f * xf / wf - 1.0f;
      float uy = 2.0f * row.yf / hf - 1.0f;
      F8 rho = sqrt8((ux * ux + uy * uy) / 2.0f);
      F8 m = 1.0f - look.vignette * smoothstep8(0.3f, 1.15f, rho);
      for (F8& v : c) v *= m;
    }
    if (on(look.warm)) {
      F8 s = smoothstep8(0.55f, 1.5f, 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]) * look.warm;  // luma
      c[0] *= 1.0f + 0.035f * s;
      c[2] *= 1.0f - 0.045f * s;
    }
    for (std::size_t k = 0; k < 3; ++k) std::memcpy(planes + k * whole + x, &c[k], sizeof c[k]);
  }
}

// Stage 6: aberration, vignette, warm shift, filmic curve, black level, gamma, grain, bytes.
void finish(const Look& look, const Working& img, std::vector<std::uint8_t>& out, unsigned threads) {
  const float wf = static_cast<float>(img.w);
  const float hf = static_cast<float>(img.h);
  const float cx = wf / 2.0f, cy = hf / 2.0f;
  const float r0 = std::sqrt(cx * cx + cy * cy);
  const float cell = nan_max(wf / 1500.0f, 1.0f);
  const float gamma = 1.0f / 2.2f;
  // Bilinear sampling clamps positions to 0 ... side - 1.001 (0 for a side of one pixel).
  const float hx = nan_max(wf - 1.001f, 0.0f), hy = nan_max(hf - 1.001f, 0.0f);
  for_rows(img.w, img.h, threads, [&](std::size_t y0, std::size_t y1) {
    // One row after the colour steps, as red, green and blue planes padded to whole vectors.
    const std::size_t whole = (img.w + kLanes - 1) / kLanes * kLanes;
    std::vector<float> row(3 * whole, 0.0f);
    for (std::size_t y = y0; y < y1; ++y) {
      const float yf = static_cast<float>(y);
      const ColourRow colour{img, look, yf, cx, cy, r0, hx, hy};
      colour_row(colour, y, row.data(), whole);
      filmic_curve(row.data(), 3 * whole, look.black);
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t x = 0; x < img.w; ++x) {
          float& v = row[k * whole + x];
          if (v != 0.0f && v != 1.0f) v = std::pow(v, gamma);  // both are fixed points; black and clipped areas are common
        }
      }
      auto gy = static_cast<std::uint32_t>(std::floor(yf / cell));
      GrainRow grain{look.grain, cell, (gy * 0x243Du) ^ (look.seed * 0x684Bu)};
      grain_and_bytes(row.data(), whole, img.w, grain, &out[y * img.w * 3]);
    }
  });
}

// Stage 7: unsharp mask against a 3 x 3 binomial blur; differences below 1.5 levels stay as
// they are. `sums` holds each byte's weighted 3 x 3 sum and `centres` the byte itself, both as
// floats padded to whole vectors; `count` bytes of `dst` are written.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void sharpen_values(const float* sums, const float* centres, std::size_t count, float strength, std::uint8_t* dst) {
  const F8 zero{};
  for (std::size_t i = 0; i < count; i += kLanes) {
    F8 centre = load8(centres + i);
    F8 d = centre - load8(sums + i) * 0.0625f;  // exact: the sum is at most 16 x 255
    F8 magnitude = std::bit_cast<F8>(std::bit_cast<I8>(d) & 0x7FFFFFFF);
    F8 t = (magnitude - 1.5f) / (4.0f - 1.5f);  // smoothstep(1.5, 4, |d|)
    t = t > zero ? t : zero;
    t = t < 1.0f ? t : 1.0f;
    F8 weight = t * t * (3.0f - 2.0f * t);
    F8 v = centre + strength * d * weight;
    v = v > zero ? v : zero;  // NaN gives 0
    v = v < 255.0f ? v : 255.0f;
    // With no weight the byte is kept as it is, also for an infinite strength (inf x 0).
    I8 sharpened = weight == zero ? __builtin_convertvector(centre, I8) : __builtin_convertvector(v, I8);
    for (std::size_t l = 0; l < kLanes && i + l < count; ++l) dst[i + l] = static_cast<std::uint8_t>(sharpened[l]);
  }
}

std::vector<std::uint8_t> sharpen(const Look& look, std::size_t w, std::size_t h, const std::vector<std::uint8_t>& a,
                                  unsigned threads) {
  std::vector<std::uint8_t> out(a.size());
  const std::size_t count = 3 * w, whole = (count + kLanes - 1) / kLanes * kLanes;
  for_rows(w, h, threads, [&](std::size_t y0, std::size_t y1) {
    std::vector<float> sums(whole, 0.0f), centres(whole, 0.0f);
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* up = &a[(y == 0 ? 0 : y - 1) * w * 3];
      const std::uint8_t* mid = &a[y * w * 3];
      const std::uint8_t* down = &a[std::min(y + 1, h - 1) * w * 3];
      for (std::size_t x = 0; x < w; ++x) {
        const std::size_t l = (x == 0 ? 0 : x - 1) * 3, c = x * 3, r = std::min(x + 1, w - 1) * 3;
        for (std::size_t k = 0; k < 3; ++k) {
          int sum = up[l + k] + 2 * up[c + k] + up[r + k] + 2 * mid[l + k] + 4 * mid[c + k] + 2 * mid[r + k] +
                    down[l + k] + 2 * down[c + k] + down[r + k];
          sums[c + k] = static_cast<float>(sum);
          centres[c + k] = mid[c + k];
        }
      }
      sharpen_values(sums.data(), centres.data(), count, look.sharpen, &out[y * w * 3]);
    }
  });
  return out;
}

// Running sums along `rows` consecutive rows of width w, walked side by side so that the rows'
// addition chains overlap; each row gets exactly the additions of a walk of its own.
template <std::size_t rows>
void blur_row_batch(const float* in, float* out, std::size_t w, std::ptrdiff_t r, float inv) {
  const auto last = static_cast<std::ptrdiff_t>(w) - 1;
  auto at = [&](std::size_t b, std::ptrdiff_t x) { return in[b * w + static_cast<std::size_t>(std::clamp(x, std::ptrdiff_t{0}, last))]; };
  float sum[rows] = {};
  for (std::size_t b = 0; b < rows; ++b)
    for (std::ptrdiff_t k = -r; k <= r; ++k) sum[b] += at(b, k);
  auto walk = [&](std::ptrdiff_t from, std::ptrdiff_t to, auto read) {
    for (std::ptrdiff_t x = from; x < to; ++x) {
      for (std::size_t b = 0; b < rows; ++b) {
        out[b * w + static_cast<std::size_t>(x)] = sum[b] * inv;
        sum[b] += read(b, x + r + 1);
        sum[b] -= read(b, x - r);
      }
    }
  };
  // Inside [r, last - r) both reads fall within the row and skip the clamp.
  auto direct = [&](std::size_t b, std::ptrdiff_t x) { return in[b * w + static_cast<std::size_t>(x)]; };
  const std::ptrdiff_t inner_begin = std::min(r, last + 1), inner_end = std::max(inner_begin, last - r);
  walk(0, inner_begin, at);
  walk(inner_begin, inner_end, direct);
  walk(inner_end, last + 1, at);
}

// One running-sum pass along every row.
void blur_rows(std::span<const float> in, std::span<float> out, std::size_t w, std::size_t h, std::size_t r,
               unsigned threads) {
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  const auto rr = static_cast<std::ptrdiff_t>(r);
  constexpr std::size_t kBatch = 4;
  for_rows(w, h, threads, [&](std::size_t y0, std::size_t y1) {
    std::size_t y = y0;
    for (; y + kBatch <= y1; y += kBatch) blur_row_batch<kBatch>(&in[y * w], &out[y * w], w, rr, inv);
    for (; y < y1; ++y) blur_row_batch<1>(&in[y * w], &out[y * w], w, rr, inv);
  });
}

// One row of the column walk: writes sum x inv for `count` columns, then moves each sum down a
// row. Eight columns go at a time; each column's additions are unchanged.
#if defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void blur_column_step(float* sum, float* dst, const float* add, const float* sub, std::size_t count, float inv) {
  std::size_t x = 0;
  for (; x + kLanes <= count; x += kLanes) {
    F8 s = load8(sum + x);
    F8 scaled = s * inv;
    std::memcpy(dst + x, &scaled, sizeof scaled);
    s += load8(add + x);
    s -= load8(sub + x);
    std::memcpy(sum + x, &s, sizeof s);
  }
  for (; x < count; ++x) {
    dst[x] = sum[x] * inv;
    sum[x] += add[x];
    sum[x] -= sub[x];
  }
}

// One running-sum pass down every column; a task walks a strip of columns row by row so its
// reads stay in cache. Per column the additions are those of a plain column walk.
void blur_columns(std::span<const float> in, std::span<float> out, std::size_t w, std::size_t h, std::size_t r,
                  unsigned threads) {
  const float inv = 1.0f / static_cast<float>(2 * r + 1);
  const auto last = static_cast<std::ptrdiff_t>(h) - 1;
  const auto rr = static_cast<std::ptrdiff_t>(r);
  auto row_of = [&](std::ptrdiff_t y) { return &in[static_cast<std::size_t>(std::clamp(y, std::ptrdiff_t{0}, last)) * w]; };
  std::size_t min_cols = std::max<std::size_t>(64, kMinPixelsPerTask / std::max<std::size_t>(h, 1));
  util::parallel_for(w, threads, min_cols, [&](std::size_t x0, std::size_t x1) {
    std::vector<float> sum(x1 - x0, 0.0f);
    for (std::ptrdiff_t k = -rr; k <= rr; ++k) {
      const float* row = row_of(k);
      for (std::size_t x = x0; x < x1; ++x) sum[x - x0] += row[x];
    }
    for (std::ptrdiff_t y = 0; y <= last; ++y) {
      float* dst = &out[static_cast<std::size_t>(y) * w];
      const float* add = row_of(y + rr + 1);
      const float* sub = row_of(y - rr);
      blur_column_step(sum.data(), dst + x0, add + x0, sub + x0, x1 - x0, inv);
    }
  });
}

bool fits(std::span<const float> values, std::size_t w, std::size_t h, std::size_t per_pixel) {
  return w == 0 || h == 0 || values.size() / per_pixel / w >= h;
}

}  // namespace

Look look_of(const gem::GemScene& scene) {
  Look look;
  look.sharpen = scene.grade_sharpen;
  if (scene.shade_clay) {
    look.exposure = 1.6f;
    return look;
  }
  look.wb[0] = scene.grade_wb.x;
  look.wb[1] = scene.grade_wb.y;
  look.wb[2] = scene.grade_wb.z;
  look.saturation = scene.grade_sat;
  look.exposure = scene.exposure;
  look.denoise = scene.grade_denoise;
  look.bloom = scene.render.bloom;
  look.glow = scene.grade_glow;
  look.glare = scene.grade_glare;
  look.ca = scene.grade_ca;
  look.vignette = scene.grade_vignette;
  look.warm = scene.grade_warm;
  look.black = scene.grade_black;
  look.grain = scene.grade_grain;
  look.seed = scene.look_seed;
  return look;
}

util::Image8 grade(std::span<const float> accum, std::uint32_t width, std::uint32_t height, const Look& look,
               unsigned threads) {
  util::Image8 image{width, height, 3, {}};
  if (width == 0 || height == 0) return image;
  const std::size_t w = width, h = height;
  image.pixels.assign(w * h * 3, 0);
  if (!fits(accum, w, h, 4)) {
    logging::get("korvane::offscreen")
        .error("look pipeline: accumulation holds {} floats, {} x {} needs {}; output left black", accum.size(),
               width, height, w * h * 4);
    return image;
  }
  std::vector<SpillStage> stages;
  if (on(look.bloom)) stages.push_back(SpillStage::bloom);
  if (on(look.glow)) stages.push_back(SpillStage::glow);
  if (on(look.glare)) stages.push_back(SpillStage::glare);
  // A stage's bright mask is written while the pixels it reads are still in cache: by resolve
  // for the first stage (unless the edge-aware filter runs between), by the previous spill pass
  // for the others.
  const auto mask_for = [&](std::size_t k, std::optional<Plane>& plane) {
    if (k >= stages.size()) return MaskOut{};
    plane.emplace(w * h);
    return MaskOut{mask_threshold(stages[k]), plane->data()};
  };
  Working img{w, h, Plane(w * h * 3)};
  std::optional<Plane> mask;
  if (on(look.denoise)) {
    resolve(accum, look, img, MaskOut{}, threads);
    smooth(look, img, threads);
    if (!stages.empty()) mask.emplace(bright_mask(img, mask_threshold(stages[0]), threads));
  } else {
    resolve(accum, look, img, mask_for(0, mask), threads);
  }
  for (std::size_t k = 0; k < stages.size(); ++k) {
    const Spill spill = spill_of(stages[k], *mask, w, h, threads);
    float tint[3], strength = 0.0f;
    spill_tint(stages[k], look, tint, strength);
    std::optional<Plane> next;
    add_spill(img, spill, strength, tint, mask_for(k + 1, next), threads);
    mask = std::move(next);
  }
  finish(look, img, image.pixels, threads);
  if (on(look.sharpen)) image.pixels = sharpen(look, w, h, image.pixels, threads);
  return image;
}

util::Image8 tonemap_gem(std::span<const float> accum, std::uint32_t width, std::uint32_t height,
                     const gem::GemScene& scene, unsigned threads) {
  return grade(accum, width, height, look_of(scene), threads);
}

std::vector<float> hblur(std::span<const float> image, std::size_t width, std::size_t height, std::size_t radius,
                         unsigned threads) {
  KV_CHECK(fits(image, width, height, 1), "hblur: {} values for {} x {}", image.size(), width, height);
  std::vector<float> out(width * height);
  if (out.empty()) return out;
  blur_rows(image, out, width, height, radius, threads);
  return out;
}

std::vector<float> box_blur(std::span<const float> image, std::size_t width, std::size_t height,
                            std::size_t radius, unsigned threads) {
  KV_CHECK(fits(image, width, height, 1), "box_blur: {} values for {} x {}", image.size(), width, height);
  std::vector<float> out(width * height);
  if (out.empty()) return out;
  Plane scratch = hblur_plane(image, width, height, radius, threads);
  blur_columns(scratch, out, width, height, radius, threads);
  return out;
}

}  // namespace offscreen
