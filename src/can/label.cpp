// The can's label: the built-in artwork, drawn by code, and the optional label file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "can/can.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace can {
namespace {

// Label pixels are 1.24 times wider on the can than they are tall (a 2 : 1 image wraps a
// circumference of 2π · 0.68 over a band 1.72 high), so round shapes are drawn that much narrower.
constexpr float LABEL_STRETCH = 1.24f;

glm::vec3 mix3(glm::vec3 a, glm::vec3 b, float t) { return a + (b - a) * t; }

// Coverage of an edge at signed distance `d` pixels (inside negative), over about one pixel.
float cover(float d) { return std::clamp(0.5f - d, 0.0f, 1.0f); }

// The label colour at pixel centre (x, y).
glm::vec3 label_colour(float x, float y) {
  const float v = y / float(LABEL_H);
  // Body: a warm gradient from coral at the top to deep crimson at the bottom.
  glm::vec3 c = mix3({0.96f, 0.42f, 0.30f}, {0.52f, 0.05f, 0.16f}, v);
  // Cream bands at the top and bottom edge, each with a gold rule on its inner side.
  const float edge = std::min(v, 1.0f - v);
  c = mix3(c, {0.95f, 0.90f, 0.78f}, cover((edge - 0.11f) * float(LABEL_H)));
  const float rule = std::fabs(edge - 0.135f) * float(LABEL_H);
  c = mix3(c, {0.86f, 0.66f, 0.22f}, cover(rule - 6.0f));
  // A wave band across the middle, offset by a slow sine around the can.
  const float wave = 0.62f + 0.05f * std::sin(x / float(LABEL_W) * 6.2831855f * 3.0f);
  c = mix3(c, {0.99f, 0.80f, 0.36f}, 0.35f * cover((std::fabs(v - wave) - 0.03f) * float(LABEL_H)));
  // Two round emblems, one on each side of the can.
  for (float cx : {0.25f * float(LABEL_W), 0.75f * float(LABEL_W)}) {
    const float dx = (x - cx) * LABEL_STRETCH;
    const float dy = y - 0.42f * float(LABEL_H);
    const float r = std::sqrt(dx * dx + dy * dy);
    c = mix3(c, {0.97f, 0.95f, 0.90f}, cover(r - 230.0f));
    c = mix3(c, {0.86f, 0.66f, 0.22f}, cover(std::fabs(r - 200.0f) - 10.0f));
    c = mix3(c, {0.70f, 0.10f, 0.18f}, cover(r - 150.0f));
    // A star of four petals inside the emblem.
    const float ang = std::atan2(dy, dx);
    const float petal = 110.0f * (0.55f + 0.45f * std::fabs(std::cos(2.0f * ang)));
    c = mix3(c, {0.99f, 0.84f, 0.42f}, cover(r - petal));
  }
  return c;
}

util::Image8 draw_label() {
  util::Image8 img;
  img.width = LABEL_W;
  img.height = LABEL_H;
  img.channels = 4;
  img.pixels.resize(std::size_t(LABEL_W) * LABEL_H * 4);
  for (std::uint32_t y = 0; y < LABEL_H; ++y) {
    for (std::uint32_t x = 0; x < LABEL_W; ++x) {
      const glm::vec3 c = label_colour(float(x) + 0.5f, float(y) + 0.5f);
      std::uint8_t* px = &img.pixels[(std::size_t(y) * LABEL_W + x) * 4];
      for (int k = 0; k < 3; ++k) px[k] = std::uint8_t(std::lround(std::clamp(c[k], 0.0f, 1.0f) * 255.0f));
      px[3] = 255;
    }
  }
  return img;
}

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

namespace detail {

std::expected<void, std::string> check_png_header(const std::string& bytes) {
  static constexpr char SIGNATURE[] = "\x89PNG\r\n\x1a\n";
  if (bytes.size() < 24 || std::memcmp(bytes.data(), SIGNATURE, 8) != 0 || bytes.compare(12, 4, "IHDR") != 0) return {};
  const std::uint32_t w = read_be32(bytes, 16), h = read_be32(bytes, 20);
  if (w > LABEL_MAX_SIDE || h > LABEL_MAX_SIDE) return std::unexpected(fmt::format("image too large ({}x{})", w, h));
  return {};
}

}  // namespace detail

util::Image8 builtin_label() {
  static const util::Image8 drawn = draw_label();
  return drawn;
}

std::expected<util::Image8, std::string> label() {
  const auto path = util::env("KORVANE_CAN_LABEL");
  if (!path || !util::is_utf8(*path)) return builtin_label();
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("KORVANE_CAN_LABEL {}: {}", *path, why));
  };
  // Regular files only: a FIFO at the path would hold the job, or the window, until written to.
  auto bytes = util::read_file_or_reason(*path, LABEL_FILE_MAX_BYTES, util::Source::regular_only);
  if (!bytes) return fail(bytes.error());
  if (auto header = detail::check_png_header(*bytes); !header) return fail(header.error());
  auto image = util::decode_png_rgba(*bytes);
  if (!image) return fail(image.error());
  return std::move(*image);
}

}  // namespace can
