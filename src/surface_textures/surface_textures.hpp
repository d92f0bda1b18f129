#pragma once
// The gem tracer's eight built-in surface images (cast concrete, dark granite, brushed metal),
// made by deterministic, tileable hash noise rather than shipped as scans. The same label and
// size always give the same bytes. Normal maps come from finite differences of a height field;
// roughness maps stay inside the ranges the shader clamps them to.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace surface_textures {

// Side of the built-in images, in texels.
inline constexpr std::uint32_t SIZE = 1024;

// Labels in upload order (the tracer's bindings 8, 9, 13 to 18).
inline constexpr std::array<std::string_view, 8> LABELS = {
    "cc-albedo", "cc-rough", "rock-alb", "rock-rgh", "rock-nrm", "met-alb", "met-rgh", "met-nrm"};

// One RGBA8 image, rows top first. `srgb` marks colour images (sampled as sRGB); the others are
// linear data (roughness in r = g = b, or a tangent-space normal as rgb = n × 0.5 + 0.5).
struct Texture {
  std::string_view label;
  bool srgb = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Tileable value noise in [0, 1) at (x, y) in lattice cells, smootherstep-eased; the lattice
// repeats every `px` by `py` cells (powers of two), so a field sampled with a whole number of
// periods across an image wraps without a seam. Also the source of the slab's relief image.
[[nodiscard]] float value_noise(float x, float y, std::uint32_t px, std::uint32_t py, std::uint32_t seed);

// Generates one image by label at size × size (size 1 to 8192); "unknown surface texture {}"
// for any other label.
[[nodiscard]] std::expected<Texture, std::string> generate(std::string_view label, std::uint32_t size);

// The eight images at SIZE, in LABELS order: generated on first use (thread-safe) and shared
// by every tracer for the rest of the process.
[[nodiscard]] const std::array<Texture, 8>& builtin();

}  // namespace surface_textures
