#pragma once
// Reading back the PNGs the program writes, and the one-call recipe still every recipe's tests use.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace testsupport {

// The PNG at `path` as 8-bit RGBA; a test failure and an empty image when it cannot be read.
inline util::Image8 read_png(const std::filesystem::path& path) {
  auto bytes = util::read_file(path);
  EXPECT_TRUE(bytes) << path << ": " << (bytes ? std::string() : bytes.error());
  if (!bytes) return {};
  auto image = util::decode_png_rgba(*bytes);
  EXPECT_TRUE(image) << path << ": " << (image ? std::string() : image.error());
  return image ? std::move(*image) : util::Image8{};
}

// What a recipe still made from the command line left: the picture and the render's log.
struct RecipeStill {
  util::Image8 image;
  std::string log;
  // Sum of the red, green and blue bytes over every pixel.
  [[nodiscard]] std::uint64_t rgb_sum() const {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i + 2 < image.pixels.size(); i += 4)
      sum += image.pixels[i] + image.pixels[i + 1] + image.pixels[i + 2];
    return sum;
  }
};

// `korvane --scene-new {recipe}` into dir/{recipe}.scene, then `--render-scene` at `spp` samples
// and w x h, as a user runs them (draft and fast tiers off). A failed step is a test failure and
// leaves the image empty.
inline RecipeStill render_recipe_scene(const ScratchDir& dir, const std::string& recipe, int spp, int w, int h) {
  const auto scene_path = (dir / (recipe + ".scene")).string(), out = (dir / (recipe + ".png")).string();
  const std::vector<std::string> env = {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"};
  auto r = run(korvane_bin(), {"--scene-new", recipe, scene_path}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {{}, r.err};
  r = run(korvane_bin(), {"--render-scene", scene_path, out, std::to_string(spp), std::to_string(w), std::to_string(h)},
          env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {{}, r.err};
  return {read_png(out), r.err};
}

}  // namespace testsupport
