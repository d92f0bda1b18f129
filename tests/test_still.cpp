// Headless stills end to end: a scene file rendered by the program itself on the GPU.
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/gpu_support.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

// Each test gets its own scratch folder. The korvane helper runs the program with the draft and
// fast variables emptied and log styling off.
class Still : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;

  testsupport::RunResult korvane(std::vector<std::string> args) {
    return testsupport::run(testsupport::korvane_bin(), args, {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"});
  }

  std::filesystem::path scene_file(const std::string& recipe) {
    auto path = dir / (recipe + ".scene");
    auto r = korvane({"--scene-new", recipe, path.string()});
    // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT. The path is
    // returned even if creation failed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }
};

TEST_F(Still, RenderSceneWritesAPngOfTheAskedSize) {
  auto scene = scene_file("blank");
  // The renders/studio folders do not exist yet, and the render still succeeds, so missing parent
  // folders are created.
  auto out = dir / "renders" / "studio" / "out.png";
  // The trailing arguments are the sample count, width and height, as the log lines below show: 4
  // samples at 32×24.
  auto r = korvane({"--render-scene", scene.string(), out.string(), "4", "32", "24"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("gem GPU: "), std::string::npos);
  EXPECT_NE(r.err.find("tracing 4 samples at 32x24 ..."), std::string::npos);
  // The progress line shows the final sample count out of the total.
  EXPECT_NE(r.err.find("  sample 4/4"), std::string::npos);
  EXPECT_NE(r.err.find(fmt::format("wrote {}", out.string())), std::string::npos);
  auto bytes = util::read_file(out);
  ASSERT_TRUE(bytes) << bytes.error();
  auto image = util::decode_png_rgba(*bytes);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 24u);
}

TEST_F(Still, DraftClampsTheSceneFileAndZeroSamplesStillWrites) {
  auto scene = scene_file("blank");
  auto out = dir / "zero.png";
  // Unlike the helper, this run does not empty KORVANE_DRAFT. It passes --draft instead.
  auto r = testsupport::run(testsupport::korvane_bin(), {"--render-scene", scene.string(), out.string(), "0", "40", "20", "--draft"},
                            {"KORVANE_LOG_STYLE=never"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("DRAFT MODE: spp capped at 64, resolution halved"), std::string::npos) << r.err;
  // The asked 40×20 becomes 20×16. The width halves, but the height ends at 16, not 10.
  EXPECT_NE(r.err.find("DRAFT: 0 spp at 20x16"), std::string::npos) << r.err;
  // Zero samples print no progress line, yet the PNG is still written.
  EXPECT_EQ(r.err.find("  sample "), std::string::npos) << "no chunk for zero samples";
  auto bytes = util::read_file(out);
  ASSERT_TRUE(bytes);
  auto image = util::decode_png_rgba(*bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 20u);
  EXPECT_EQ(image->height, 16u);
}

TEST_F(Still, FailuresStopWithStatus101) {
  auto scene = scene_file("blank");
  // A plain file where the output folder should be: the folder cannot be made, the write fails.
  ASSERT_TRUE(util::write_file_atomic(dir / "file", std::string_view("x")));
  // The output's parent path goes through a regular file, so the folder cannot be made.
  auto r = korvane({"--render-scene", scene.string(), (dir / "file" / "out.png").string(), "1", "8", "8"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find(fmt::format("failed to write PNG: create {}: Not a directory\n", (dir / "file").string())),
            std::string::npos)
      << r.err;
  // No "wrote" line may appear after a failed write.
  EXPECT_EQ(r.err.find("wrote "), std::string::npos);

  r = korvane({"--render-scene", scene.string(), (dir / "x.png").string(), "1", "0", "8"});
  EXPECT_EQ(r.exit_code, 101);
  // A zero width is refused before rendering, with the same exit status 101.
  EXPECT_NE(r.err.find("invalid frame size 0x8"), std::string::npos) << r.err;

  // Only the scene path is given. A missing file fails while loading, and the message starts with
  // the loading step's prefix.
  r = korvane({"--render-scene", (dir / "missing.scene").string()});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.err.starts_with("load preset: ")) << r.err;
}

// A folder the user may not write to: the stop names why the output folder could not be made,
// not that the file is missing. Run as "nobody", since root writes anywhere.
TEST_F(Still, RenderSceneSaysWhyItsFolderCannotBeMade) {
  const std::filesystem::path setpriv = "/usr/bin/setpriv";
  // Needs root, both to hand the run to another user and because root would pass the permission
  // check itself.
  if (::geteuid() != 0 || !std::filesystem::exists(setpriv)) GTEST_SKIP() << "needs root and setpriv to run as another user";
  auto scene = scene_file("blank");
  std::filesystem::create_directories(dir / "ro");
  // Mode 755 on a root-owned folder lets others read and enter it but not create entries in it.
  std::filesystem::permissions(dir / "ro", std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                               std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                               std::filesystem::perms::others_exec);
  // setpriv runs the program as user and group 65534, with no supplementary groups.
  auto r = testsupport::run(setpriv,
                            {"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::korvane_bin().string(),
                             "--render-scene", scene.string(), (dir / "ro" / "sub" / "x.png").string(), "1", "8", "8"},
                            {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"});
  EXPECT_EQ(r.exit_code, 101) << r.err;
  EXPECT_NE(r.err.find(fmt::format("failed to write PNG: create {}: Permission denied\n", (dir / "ro" / "sub").string())),
            std::string::npos)
      << r.err;
  // The failed run must leave no partial folder behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "ro" / "sub"));
}

}  // namespace
