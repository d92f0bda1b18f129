// The viewport's window and presentation: surface extents, window sizes from the environment,
// presenting and resizing under a private X server, what reaches the screen, and the program's
// own window.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "gpu/gpu.hpp"
#include "support/gpu_support.hpp"
#include "support/support.hpp"
#include "support/xserver.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/process.hpp"
#include "view/view.hpp"
#include "window/window.hpp"

namespace {

TEST(SurfaceExtent, ClampsIntoTheSurfaceRangeAndBuildsNothingAtZero) {
  struct Case {
    std::uint32_t w, h, min_w, min_h, max_w, max_h;
    std::optional<gpu::Extent> want;
  };
  const Case cases[] = {
      {800, 600, 1, 1, 4096, 4096, gpu::Extent{800, 600}},
      {5000, 600, 1, 1, 4096, 4096, gpu::Extent{4096, 600}},
      {800, 600, 800, 600, 800, 600, gpu::Extent{800, 600}},
      {640, 480, 800, 600, 800, 600, gpu::Extent{800, 600}},  // a fixed-size surface wins
      {0, 600, 1, 1, 4096, 4096, std::nullopt},
      {800, 0, 1, 1, 4096, 4096, std::nullopt},
      {800, 600, 0, 0, 0, 0, std::nullopt},  // minimised: the surface allows nothing
  };
  for (const auto& c : cases) {
    gpu::SurfaceCapabilities caps;
    caps.min_width = c.min_w, caps.min_height = c.min_h, caps.max_width = c.max_w, caps.max_height = c.max_h;
    EXPECT_EQ(gpu::swapchain_extent(c.w, c.h, caps), c.want) << c.w << "x" << c.h << " in " << c.max_w;
  }
}

TEST(ViewWindow, SideFromTheEnvironment) {
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 760}, {"1280", 1280}, {"720.5", 720.5}, {"abc", 760}, {"", 760},  {"0", 760},
      {"-5", 760},         {"inf", 760},   {"nan", 760},     {"1e300", 760}, {"16384", 16384}, {"16385", 760},
  };
  for (const auto& [text, want] : cases) {
    util::EnvOverride env({{"KORVANE_VIEW_W", text}}, true);
    EXPECT_EQ(view::window_side_from_env("KORVANE_VIEW_W"), want) << text.value_or("(unset)");
  }
}

TEST(ViewWindow, SurfaceFormatPrefersTheFirstSrgb) {
  using F = gpu::TextureFormat;
  EXPECT_EQ(view::pick_surface_format(std::vector{F::bgra8_unorm, F::bgra8_unorm_srgb, F::rgba8_unorm_srgb}),
            F::bgra8_unorm_srgb);
  EXPECT_EQ(view::pick_surface_format(std::vector{F::rgba8_unorm, F::bgra8_unorm}), F::rgba8_unorm);
  EXPECT_EQ(view::pick_surface_format(std::vector<F>{}), std::nullopt);
}

// The viewport in this process, on the private server. GLFW reads DISPLAY from the process
// environment itself, so this program (and only it) sets it.
class ViewInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testsupport::shared_gpu(&why)) {
      if (testsupport::gpu_required()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    if (auto started = testsupport::XServer::start(&why)) server_.emplace(std::move(*started));
    if (!server_) {
      if (testsupport::gpu_required()) FAIL() << "no X server: " << why;
      GTEST_SKIP() << "no X server: " << why;
    }
    ::setenv("DISPLAY", server_->display().c_str(), 1);
    validation_before_ = gpu::validation_message_count();
    auto loop = window::EventLoop::create();
    ASSERT_TRUE(loop) << loop.error();
    loop_.emplace(std::move(*loop));
  }
  void TearDown() override {
    app_.reset();
    loop_.reset();
    if (server_) testsupport::expect_no_validation_since(validation_before_);
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) loop_->turn(*app_);
  }
  // The window's pixels as the X server shows them.
  util::Image8 grab(const std::string& name) {
    int x = 0, y = 0;
    glfw_window_pos(x, y);
    auto size = app_->window->inner_size();
    auto dir = testsupport::bin_dir() / "view-e2e";
    std::filesystem::create_directories(dir);
    auto out = dir / name;
    std::filesystem::remove(out);
    auto run = testsupport::run("ffmpeg",
                                {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                 std::to_string(size.width) + "x" + std::to_string(size.height), "-i",
                                 server_->display() + "+" + std::to_string(x) + "," + std::to_string(y),
                                 "-frames:v", "1", out.string()},
                                {server_->env()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    auto bytes = util::read_file(out);
    EXPECT_TRUE(bytes) << out;
    if (!bytes) return {};
    auto image = util::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
    EXPECT_TRUE(image) << image.error();
    return image ? *image : util::Image8{};
  }
  void glfw_window_pos(int& x, int& y);

  std::optional<testsupport::XServer> server_;
  std::optional<window::EventLoop> loop_;
  std::optional<view::ViewApp> app_{std::in_place};
  std::uint64_t validation_before_ = 0;
};

}  // namespace

// Outside the anonymous namespace only to keep GLFW's header out of the fixture above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
void ViewInProcess::glfw_window_pos(int& x, int& y) { glfwGetWindowPos(app_->window->handle(), &x, &y); }

namespace {

std::array<int, 3> pixel(const util::Image8& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * image.channels];
  return {p[0], p[1], p[2]};
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, const std::string& where) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1) << where << " channel " << c;
}

}  // namespace

TEST_F(ViewInProcess, PresentsAndRebuildsOnceAfterAResize) {
  util::EnvOverride env({{"KORVANE_VIEW_W", "320"}, {"KORVANE_VIEW_H", "240"}});
  turns(20);
  ASSERT_TRUE(app_->gfx);
  EXPECT_EQ(app_->gfx->config.width, 320u);
  EXPECT_EQ(app_->gfx->config.height, 240u);
  auto builds = app_->gfx->surface.swapchain_builds();
  EXPECT_EQ(builds, 1u);

  app_->window->set_size(400, 300);
  for (int i = 0; i < 200 && app_->gfx->config.width != 400; ++i) {
    turns(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  turns(20);
  EXPECT_EQ(app_->gfx->config.width, 400u);
  EXPECT_EQ(app_->gfx->config.height, 300u);
  EXPECT_EQ(app_->gfx->surface.swapchain_builds(), builds + 1);
  auto image = app_->gfx->surface.acquire();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 400u);
  EXPECT_EQ(image->height(), 300u);
  ASSERT_TRUE(app_->gfx->surface.present(app_->gfx->queue));
}

TEST_F(ViewInProcess, TheFrameIsStretchedOverTheWindowTopRowFirst) {
  util::EnvOverride env({{"KORVANE_VIEW_W", "320"}, {"KORVANE_VIEW_H", "240"}});
  turns(3);
  ASSERT_TRUE(app_->gfx);
  ASSERT_TRUE(app_->gfx->device.poll_wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto empty = grab("background.png");
  ASSERT_EQ(empty.width, 320u);
  // The linear clear colour through the sRGB surface.
  expect_near(pixel(empty, 160, 120), {47, 48, 51}, "background");

  // 64 x 48: red on top, blue below.
  std::vector<std::uint8_t> rgb(64 * 48 * 3, 0);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) rgb[(y * 64 + x) * 3 + (y < 24 ? 0 : 2)] = 255;
  app_->upload_frame(rgb, 64, 48);
  ASSERT_TRUE(app_->gfx->device.poll_wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto shown = grab("red-on-top.png");
  ASSERT_EQ(shown.height, 240u);
  for (auto [x, y] : {std::pair{4u, 4u}, {315u, 4u}, {160u, 100u}, {315u, 110u}})
    expect_near(pixel(shown, x, y), {255, 0, 0}, "top " + std::to_string(x) + "," + std::to_string(y));
  for (auto [x, y] : {std::pair{4u, 235u}, {315u, 235u}, {160u, 130u}})
    expect_near(pixel(shown, x, y), {0, 0, 255}, "bottom " + std::to_string(x) + "," + std::to_string(y));

  app_->present_clear();
  EXPECT_FALSE(app_->gfx->frame);
}

namespace {

struct Started {
  util::Child child;
  std::filesystem::path err;
};

// Polls xdotool until the program's window exists; its id, or empty.
std::string find_window(const testsupport::XServer& x) {
  for (int i = 0; i < 300; ++i) {
    auto found = testsupport::run("xdotool", {"search", "--name", "^korvane view$"}, {x.env()});
    if (found.exit_code == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::string window_geometry(const testsupport::XServer& x, std::vector<std::string> env) {
  testsupport::ScratchDir dir;
  env.push_back(x.env());
  util::Command command{testsupport::korvane_bin().string(), {"--view"}, util::Redirect::null_device(),
                        util::Redirect::null_device(), util::Redirect::file(dir / "err.txt"), env};
  auto child = util::spawn(command);
  EXPECT_TRUE(child) << child.error();
  if (!child) return {};
  std::string id = find_window(x);
  std::string out;
  if (!id.empty()) {
    auto geometry = testsupport::run("xdotool", {"getwindowgeometry", id}, {x.env()});
    auto name = testsupport::run("xdotool", {"getwindowname", id}, {x.env()});
    auto at = geometry.out.find("Geometry: ");
    out = (at == std::string::npos ? geometry.out : geometry.out.substr(at + 10, geometry.out.find('\n', at) - at - 10)) +
          " " + name.out.substr(0, name.out.find('\n'));
  }
  ::kill(child->pid(), SIGTERM);
  (void)child->wait();
  return out;
}

}  // namespace

TEST(ViewProgram, OpensItsWindowAtTheSizeTheEnvironmentAsks) {
  KV_XSERVER_OR_SKIP(x);
  EXPECT_EQ(window_geometry(x, {"KORVANE_VIEW_W=1280", "KORVANE_VIEW_H=720"}), "1280x720 korvane view");
  EXPECT_EQ(window_geometry(x, {"KORVANE_VIEW_W=abc", "KORVANE_VIEW_H=500"}), "760x500 korvane view");
}

TEST(ViewProgram, WithoutADisplayStopsWithOneLine) {
  auto run = testsupport::run(testsupport::korvane_bin(), {"--view"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.err, testing::HasSubstr("display")) << run.err;
}
