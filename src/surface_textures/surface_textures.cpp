#include "surface_textures/surface_textures.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "util/num.hpp"

namespace surface_textures {
namespace {

// ---------------------------------------------------------------------------------------------
// Tileable value noise. Lattice coordinates wrap at the period, so a field sampled over the
// image with a whole number of cells per side repeats seamlessly under the repeat sampler.

std::uint32_t hash32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

float lattice(std::uint32_t ix, std::uint32_t iy, std::uint32_t seed) {
  const std::uint32_t h = hash32(ix * 0x8da6b343U ^ hash32(iy * 0xd8163841U ^ seed * 0xcb1ab31fU));
  return static_cast<float>(h >> 8) * (1.0f / 16777216.0f);  // [0, 1)
}

}  // namespace

float value_noise(float x, float y, std::uint32_t px, std::uint32_t py, std::uint32_t seed) {
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float tx = x - fx;
  const float ty = y - fy;
  const auto ix = static_cast<std::uint32_t>(util::trunc_sat_i32(fx));
  const auto iy = static_cast<std::uint32_t>(util::trunc_sat_i32(fy));
  const std::uint32_t x0 = ix & (px - 1);
  const std::uint32_t y0 = iy & (py - 1);
  const std::uint32_t x1 = (ix + 1) & (px - 1);
  const std::uint32_t y1 = (iy + 1) & (py - 1);
  const float wx = tx * tx * tx * (tx * (tx * 6.0f - 15.0f) + 10.0f);
  const float wy = ty * ty * ty * (ty * (ty * 6.0f - 15.0f) + 10.0f);
  const float a = lattice(x0, y0, seed);
  const float b = lattice(x1, y0, seed);
  const float c = lattice(x0, y1, seed);
  const float d = lattice(x1, y1, seed);
  const float top = a + (b - a) * wx;
  const float bottom = c + (d - c) * wx;
  return top + (bottom - top) * wy;
}

namespace {

// A fractal noise field over the unit square, sampled at texel centres.
struct Field {
  std::uint32_t cells_x;  // lattice cells across the image at the first octave (a power of two)
  std::uint32_t cells_y;
  int octaves;            // frequency doubling, amplitude halving
  std::uint32_t seed;     // also the field's identity in a FieldCache
};

// Runs body(row) for every row, split over a few threads. Rows are independent, so the bytes
// equal a serial run.
void for_rows(std::uint32_t rows, const std::function<void(std::uint32_t)>& body) {
  const std::uint32_t threads = std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
  if (threads == 1 || rows < 64) {
    for (std::uint32_t y = 0; y < rows; ++y) body(y);
    return;
  }
  std::vector<std::thread> pool;
  for (std::uint32_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::uint32_t y = t; y < rows; y += threads) body(y);
    });
  }
  for (auto& th : pool) th.join();
}

// Fields sampled once per size and shared by every image that reads them (albedo, roughness
// and height of one material come from the same fields).
class FieldCache {
 public:
  explicit FieldCache(std::uint32_t size) : size_(size) {}
  std::uint32_t size() const { return size_; }

  // The field at texel (x, y), normalised to [0, 1).
  const std::vector<float>& operator()(const Field& f) {
    auto [it, fresh] = fields_.try_emplace(f.seed);
    if (fresh) it->second = sample(f);
    return it->second;
  }

 private:
  std::vector<float> sample(const Field& f) const {
    std::vector<float> out(std::size_t{size_} * size_);
    const float inv = 1.0f / static_cast<float>(size_);
    for_rows(size_, [&](std::uint32_t y) {
      const float t = (static_cast<float>(y) + 0.5f) * inv;
      for (std::uint32_t x = 0; x < size_; ++x) {
        const float s = (static_cast<float>(x) + 0.5f) * inv;
        float sum = 0.0f;
        float norm = 0.0f;
        float amp = 1.0f;
        std::uint32_t cx = f.cells_x;
        std::uint32_t cy = f.cells_y;
        for (int k = 0; k < f.octaves; ++k) {
          sum += amp * value_noise(s * static_cast<float>(cx), t * static_cast<float>(cy), cx, cy,
                                   f.seed + static_cast<std::uint32_t>(k) * 1013U);
          norm += amp;
          amp *= 0.5f;
          cx *= 2;
          cy *= 2;
        }
        out[std::size_t{y} * size_ + x] = sum / norm;
      }
    });
    return out;
  }

  std::uint32_t size_;
  std::map<std::uint32_t, std::vector<float>> fields_;
};

float smooth01(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

std::uint8_t unorm8(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

std::uint8_t srgb8(float linear) {
  const float c = std::clamp(linear, 0.0f, 1.0f);
  const float e = c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f;
  return unorm8(e);
}

// Per-texel images: `texel(i)` gives linear RGB (or a scalar) for texel index i = y × size + x.
template <class F>
std::vector<float> per_texel(std::uint32_t size, int channels, F texel) {
  std::vector<float> out(std::size_t{size} * size * channels);
  for_rows(size, [&](std::uint32_t y) {
    for (std::size_t i = std::size_t{y} * size; i < std::size_t{y + 1} * size; ++i) {
      const auto c = texel(i);
      for (int k = 0; k < channels; ++k) out[i * channels + k] = c[k];
    }
  });
  return out;
}

Texture pack(std::string_view label, bool srgb, std::uint32_t size, int channels, const std::vector<float>& v) {
  Texture tex{label, srgb, size, size, std::vector<std::uint8_t>(std::size_t{size} * size * 4)};
  for_rows(size, [&](std::uint32_t y) {
    for (std::size_t i = std::size_t{y} * size; i < std::size_t{y + 1} * size; ++i) {
      for (int c = 0; c < 3; ++c) {
        const float x = v[i * channels + (channels == 1 ? 0 : c)];
        tex.rgba[i * 4 + c] = srgb ? srgb8(x) : unorm8(x);
      }
      tex.rgba[i * 4 + 3] = 255;
    }
  });
  return tex;
}

// Tangent-space normal map of a wrapping height field (height units per texel times
// `strength`): n = normalize(−dh/dx, −dh/dy, 1), stored as n × 0.5 + 0.5.
Texture normal_map(std::string_view label, std::uint32_t size, const std::vector<float>& h, float strength) {
  const auto at = [&](std::uint32_t x, std::uint32_t y) { return h[std::size_t{y % size} * size + (x % size)]; };
  const auto rgb = per_texel(size, 3, [&](std::size_t i) {
    const auto x = static_cast<std::uint32_t>(i % size);
    const auto y = static_cast<std::uint32_t>(i / size);
    const float dx = (at(x + 1, y) - at(x + size - 1, y)) * 0.5f * strength;
    const float dy = (at(x, y + 1) - at(x, y + size - 1)) * 0.5f * strength;
    const float inv_len = 1.0f / std::sqrt(dx * dx + dy * dy + 1.0f);
    return std::array<float, 3>{-dx * inv_len * 0.5f + 0.5f, -dy * inv_len * 0.5f + 0.5f, inv_len * 0.5f + 0.5f};
  });
  return pack(label, false, size, 3, rgb);
}

// Heights are authored for SIZE texels across; a smaller image has larger steps between
// neighbours, scaled back so every size shows the same slopes.
float slope_scale(std::uint32_t size) {
  return static_cast<float>(size) / static_cast<float>(SIZE);
}

// ---------------------------------------------------------------------------------------------
// Cast concrete: grey cement with a broad mottle, fine grain and small dark pores.

const Field CC_MOTTLE{4, 4, 5, 11};
const Field CC_GRAIN{256, 256, 2, 12};
const Field CC_PORES{128, 128, 2, 13};

Texture concrete(FieldCache& f, bool albedo) {
  const auto& mottle = f(CC_MOTTLE);
  const auto& grain = f(CC_GRAIN);
  const auto& pores = f(CC_PORES);
  const auto pore = [&](std::size_t i) { return smooth01(0.70f, 0.82f, pores[i]); };
  if (albedo) {
    return pack(LABELS[0], true, f.size(), 3, per_texel(f.size(), 3, [&](std::size_t i) {
      const float grey = (0.17f + 0.16f * mottle[i] + 0.05f * (grain[i] - 0.5f)) * (1.0f - 0.55f * pore(i));
      return std::array<float, 3>{grey * 1.02f, grey, grey * 0.96f};
    }));
  }
  return pack(LABELS[1], false, f.size(), 1, per_texel(f.size(), 1, [&](std::size_t i) {
    return std::array<float, 1>{std::clamp(
        0.62f + 0.22f * (0.5f - mottle[i]) + 0.06f * (grain[i] - 0.5f) + 0.15f * pore(i), 0.40f, 0.96f)};
  }));
}

// ---------------------------------------------------------------------------------------------
// Dark granite: near-black ground with grey grains and a scatter of pale feldspar specks.

const Field ROCK_BASE{8, 8, 4, 21};
const Field ROCK_GRAIN{128, 128, 2, 22};
const Field ROCK_SPECK{64, 64, 2, 23};

Texture granite(FieldCache& f, int which) {
  const auto& base = f(ROCK_BASE);
  const auto& grain = f(ROCK_GRAIN);
  const auto& specks = f(ROCK_SPECK);
  const auto speck = [&](std::size_t i) { return smooth01(0.66f, 0.74f, specks[i]); };
  if (which == 0) {
    return pack(LABELS[2], true, f.size(), 3, per_texel(f.size(), 3, [&](std::size_t i) {
      const float grey = 0.018f + 0.02f * base[i] + 0.05f * smooth01(0.45f, 0.75f, grain[i]);
      const float r = grey + speck(i) * (0.30f - grey);
      return std::array<float, 3>{r, r * 1.01f, r * 1.06f};
    }));
  }
  if (which == 1) {
    return pack(LABELS[3], false, f.size(), 1, per_texel(f.size(), 1, [&](std::size_t i) {
      return std::array<float, 1>{std::clamp(0.72f - 0.25f * speck(i) + 0.18f * (base[i] - 0.5f), 0.40f, 0.95f)};
    }));
  }
  const auto height = per_texel(f.size(), 1, [&](std::size_t i) {
    return std::array<float, 1>{2.0f * grain[i] + 1.5f * speck(i) + 4.0f * base[i]};
  });
  return normal_map(LABELS[4], f.size(), height, 0.35f * slope_scale(f.size()));
}

// ---------------------------------------------------------------------------------------------
// Brushed metal: long streaks along x (few cells across, many down), a faint blotch.

const Field MET_STREAK{4, 512, 3, 31};
const Field MET_FINE{8, 1024, 1, 32};
const Field MET_BLOTCH{4, 4, 4, 33};

Texture brushed_metal(FieldCache& f, int which) {
  const auto& streak = f(MET_STREAK);
  const auto& blotch = f(MET_BLOTCH);
  if (which == 0) {
    return pack(LABELS[5], true, f.size(), 3, per_texel(f.size(), 3, [&](std::size_t i) {
      const float v = 0.50f + 0.10f * (streak[i] - 0.5f) + 0.08f * (blotch[i] - 0.5f);
      return std::array<float, 3>{v, v * 1.005f, v * 1.02f};
    }));
  }
  if (which == 1) {
    return pack(LABELS[6], false, f.size(), 1, per_texel(f.size(), 1, [&](std::size_t i) {
      return std::array<float, 1>{
          std::clamp(0.28f + 0.18f * (blotch[i] - 0.5f) + 0.10f * (streak[i] - 0.5f), 0.15f, 0.60f)};
    }));
  }
  const auto& fine = f(MET_FINE);
  const auto height = per_texel(f.size(), 1, [&](std::size_t i) {
    return std::array<float, 1>{1.6f * streak[i] + 0.8f * fine[i] + 2.0f * blotch[i]};
  });
  return normal_map(LABELS[7], f.size(), height, 0.25f * slope_scale(f.size()));
}

std::expected<Texture, std::string> generate_with(FieldCache& fields, std::string_view label) {
  if (label == "cc-albedo") return concrete(fields, true);
  if (label == "cc-rough") return concrete(fields, false);
  if (label == "rock-alb") return granite(fields, 0);
  if (label == "rock-rgh") return granite(fields, 1);
  if (label == "rock-nrm") return granite(fields, 2);
  if (label == "met-alb") return brushed_metal(fields, 0);
  if (label == "met-rgh") return brushed_metal(fields, 1);
  if (label == "met-nrm") return brushed_metal(fields, 2);
  return std::unexpected(fmt::format("unknown surface texture {}", label));
}

}  // namespace

std::expected<Texture, std::string> generate(std::string_view label, std::uint32_t size) {
  if (size == 0 || size > 8192) return std::unexpected(fmt::format("surface texture size {} out of range", size));
  FieldCache fields(size);
  return generate_with(fields, label);
}

const std::array<Texture, 8>& builtin() {
  static const std::array<Texture, 8> textures = [] {
    FieldCache fields(SIZE);
    std::array<Texture, 8> out;
    for (std::size_t i = 0; i < LABELS.size(); ++i) out[i] = *generate_with(fields, LABELS[i]);
    return out;
  }();
  return textures;
}

}  // namespace surface_textures
