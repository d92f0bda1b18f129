#pragma once
// Reading back the PNGs the program writes, and the one-call recipe still every recipe's tests use.
#include <gtest/gtest.h>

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

// `korvane --scene-new {recipe}` then `--render-scene` at `spp` samples and w x h, as a user runs
// them (draft and fast tiers off). The PNG, or a test failure and an empty image.
inline util::Image8 render_recipe_scene(const ScratchDir& dir, const std::string& recipe, int spp, int w, int h) {
  const auto scene_path = (dir / (recipe + ".scene")).string(), out = (dir / (recipe + ".png")).string();
  const std::vector<std::string> env = {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"};
  auto r = run(korvane_bin(), {"--scene-new", recipe, scene_path}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {};
  r = run(korvane_bin(), {"--render-scene", scene_path, out, std::to_string(spp), std::to_string(w), std::to_string(h)},
          env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.exit_code != 0) return {};
  return read_png(out);
}

}  // namespace testsupport
