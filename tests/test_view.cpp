// The viewport's window and presentation: surface extents, window sizes from the environment,
// presenting and resizing under a private X server, what reaches the screen, and the program's
// own window.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "gpu/gpu.hpp"
#include "support/fifo.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/line_client.hpp"
#include "support/support.hpp"
#include "support/xserver.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/process.hpp"
#include "scene/scene.hpp"
#include "view/view.hpp"
#include "window/window.hpp"

namespace {

// Checks the viewer in three layers. First, pure helpers are checked against case tables:
// swapchain extent clamping, the window side read from the environment, the trace size, the title
// text and the surface format choice. Second, a view::ViewApp is driven turn by turn by a
// window::EventLoop inside this process on a private X server. Third, the korvane binary is run
// with --view as a child process. The in-process fixture needs a shared GPU and an X server,
// points DISPLAY at that server before the loop exists, and checks after each test that no new GPU
// validation messages appeared. The child-process tests find the window with xdotool, read the
// control port the viewer logs to stderr, and drive it with JSON lines and key presses.
TEST(SurfaceExtent, ClampsIntoTheSurfaceRangeAndBuildsNothingAtZero) {
  // One table row holds the requested window size, the surface's minimum and maximum extents, and
  // the extent expected back, or nullopt when no swapchain should be built.
  struct Case {
    std::uint32_t w, h, min_w, min_h, max_w, max_h;
    std::optional<gpu::Extent> want;
  };
  // A size inside the range passes through, and a width of 5000 is cut to the 4096 maximum. A
  // surface fixed at 800 x 600 returns that even for 640 x 480, because its minimum lifts the
  // request. A zero width or height, or a surface whose maximum is zero, yields no extent.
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
    // The message names the failing row by its request and maximum width, since the loop keeps no
    // index.
    EXPECT_EQ(gpu::swapchain_extent(c.w, c.h, caps), c.want) << c.w << "x" << c.h << " in " << c.max_w;
  }
}

TEST(ViewWindow, SideFromTheEnvironment) {
  // Each row pairs the variable's text (nullopt for unset) with the side expected back. Only
  // finite positive numbers up to 16384 are taken, fractions such as 720.5 included. Empty,
  // non-numeric, zero, negative, infinite, NaN and out-of-range text such as 1e300 or 16385 fall
  // back to 760.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 760}, {"1280", 1280}, {"720.5", 720.5}, {"abc", 760}, {"", 760},  {"0", 760},
      {"-5", 760},         {"inf", 760},   {"nan", 760},     {"1e300", 760}, {"16384", 16384}, {"16385", 760},
  };
  for (const auto& [text, want] : cases) {
    util::EnvOverride env({{"KORVANE_VIEW_W", text}}, true);
    EXPECT_EQ(view::window_side_from_env("KORVANE_VIEW_W"), want) << text.value_or("(unset)");
  }
}

TEST(ViewFrameLoop, TraceSizeTable) {
  // The expectations scale the longer side down to 900 and keep the aspect ratio: 1920 x 1080
  // gives 1080 * 900 / 1920 = 506.25, kept as 506. Sizes already within 900 pass through, as 300 x
  // 200 does. A side below 64 is raised to 64, so 2000 x 100 gives 900 x 64 rather than 900 x 45,
  // and both 0 x 0 and 40 x 30 give 64 x 64.
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, view::TraceSize> cases[] = {
      {{1800, 1000}, {900, 500}}, {{300, 200}, {300, 200}}, {{2000, 100}, {900, 64}}, {{40, 30}, {64, 64}},
      {{1920, 1080}, {900, 506}}, {{2560, 1440}, {900, 506}}, {{1800, 1200}, {900, 600}}, {{0, 0}, {64, 64}},
      {{1520, 1520}, {900, 900}},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(view::trace_size(in.first, in.second), want) << in.first << "x" << in.second;
}

TEST(ViewTitle, ComposesNameStateSamplesQualityAndCamera) {
  gem::OrbitCamera cam;
  // The camera values are chosen so the title prints round numbers; fov_y is pi/4 radians and
  // shows as 45°.
  cam.distance = 7.4f, cam.yaw = 0.0f, cam.pitch = 0.2f, cam.fov_y = 0.7853982f, cam.target = {0, 0, 0};
  view::TitleInputs in;
  in.scene_path = "scenes/work.scene";
  in.spp = 64;
  in.camera = cam;
  // With playing unset the title shows the paused state, and with quality_good unset it shows
  // fast. The scene name drops the folder and the .scene suffix.
  EXPECT_EQ(view::title_text(in),
            "korvane — work · ❚❚ paused · 64 spp · fast · d 7.40 · yaw 0.000 "
            "· pitch 0.200 · fov 45° · tgt 0.00,0.00,0.00");
  view::TitleInputs play;
  play.scene_path = "look.final.scene";
  play.playing = true;
  play.t = 0.25f;
  play.clay = true;
  play.quality_good = true;
  // Only the final .scene goes, so look.final.scene keeps look.final. CLAY appears when clay is
  // set, and the playback fraction t = 0.25 prints as 25%.
  EXPECT_EQ(view::title_text(play), "korvane — look.final · ▶ playing 25% · CLAY · 0 spp · good");
  play.t = 0.3f;
  // The percentage is t * 100 printed without rounding to an integer, so the float 0.3f comes out
  // as 30.000002.
  EXPECT_THAT(view::title_text(play), testing::HasSubstr("playing 30.000002%"));
  view::TitleInputs rig;
  rig.rig_clip_name = "rig";
  // With no scene path the rig clip name fills the name slot; with neither set the slot reads
  // (empty).
  EXPECT_THAT(view::title_text(rig), testing::StartsWith("korvane — rig ·"));
  EXPECT_THAT(view::title_text(view::TitleInputs{}), testing::StartsWith("korvane — (empty) ·"));
}

TEST(ViewWindow, SurfaceFormatPrefersTheFirstSrgb) {
  using F = gpu::TextureFormat;
  // bgra8_unorm_srgb wins over the earlier plain bgra8_unorm and the later rgba8_unorm_srgb, so
  // the first sRGB entry is taken, not the first entry.
  EXPECT_EQ(view::pick_surface_format(std::vector{F::bgra8_unorm, F::bgra8_unorm_srgb, F::rgba8_unorm_srgb}),
            F::bgra8_unorm_srgb);
  // When no format is sRGB the first listed one is used, and an empty list gives nullopt.
  EXPECT_EQ(view::pick_surface_format(std::vector{F::rgba8_unorm, F::bgra8_unorm}), F::rgba8_unorm);
  EXPECT_EQ(view::pick_surface_format(std::vector<F>{}), std::nullopt);
}

// The viewport in this process, on the private server. GLFW reads DISPLAY from the process
// environment itself, so this program (and only it) sets it.
class ViewInProcess : public ::testing::Test {
 protected:
  // The GPU check comes first, so a machine without a device never starts an X server. DISPLAY is
  // set before EventLoop::create so the loop connects to the private server. The validation
  // counter is read here so that TearDown judges only messages raised during this test.
  void SetUp() override {
    std::string why;
    if (!testsupport::shared_gpu(&why)) {
      // When testsupport::gpu_required() is set, a missing GPU fails the test instead of skipping
      // it; the X server check below follows the same rule.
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
    // The app is dropped before the event loop. Validation is checked only when SetUp got as far
    // as starting a server, since server_ stays empty otherwise.
    app_.reset();
    loop_.reset();
    if (server_) testsupport::expect_no_validation_since(validation_before_);
  }
  void turns(int n) {
    for (int i = 0; i < n; ++i) loop_->turn(*app_);
  }
  // The window's pixels as the X server shows them.
  util::Image8 grab(const std::string& name) {
    // The capture rectangle is the window's position on the server plus its inner size, so the
    // grabbed image has the window's width and height.
    int x = 0, y = 0;
    glfw_window_pos(x, y);
    auto size = app_->window->inner_size();
    auto dir = testsupport::bin_dir() / "view-e2e";
    std::filesystem::create_directories(dir);
    auto out = dir / name;
    // Removing the old file first means a failed ffmpeg run cannot leave an earlier picture behind
    // to be read back.
    std::filesystem::remove(out);
    auto run = testsupport::run("ffmpeg",
                                {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size",
                                 std::to_string(size.width) + "x" + std::to_string(size.height), "-i",
                                 server_->display() + "+" + std::to_string(x) + "," + std::to_string(y),
                                 "-frames:v", "1", out.string()},
                                {server_->env()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return testsupport::read_png(out);
  }
  void glfw_window_pos(int& x, int& y);

  // These are optional so SetUp can bail out before starting anything and TearDown can tell what
  // was started.
  std::optional<testsupport::XServer> server_;
  std::optional<window::EventLoop> loop_;
  // app_ is built in place when the fixture is constructed, before SetUp runs; TearDown resets it
  // ahead of the loop.
  std::optional<view::ViewApp> app_{std::in_place};
  std::uint64_t validation_before_ = 0;
};

}  // namespace

// Outside the anonymous namespace only to keep GLFW's header out of the fixture above.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
void ViewInProcess::glfw_window_pos(int& x, int& y) { glfwGetWindowPos(app_->window->handle(), &x, &y); }

namespace {

// Returns the first three channels of pixel (x, y) whatever the channel count. With 3 channels and
// width 320, pixel (160, 120) starts at byte (120 * 320 + 160) * 3 = 115680. y is widened to
// size_t before the multiplication.
std::array<int, 3> pixel(const util::Image8& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * image.channels];
  return {p[0], p[1], p[2]};
}

void expect_near(std::array<int, 3> got, std::array<int, 3> want, const std::string& where) {
  // Each channel may differ from the expected value by at most one.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 1) << where << " channel " << c;
}

}  // namespace

TEST_F(ViewInProcess, PresentsAndRebuildsOnceAfterAResize) {
  util::EnvOverride env({{"KORVANE_VIEW_W", "320"}, {"KORVANE_VIEW_H", "240"}});
  // Twenty turns give the app time to create its graphics state and size the surface from the
  // environment.
  turns(20);
  ASSERT_TRUE(app_->gfx);
  EXPECT_EQ(app_->gfx->config.width, 320u);
  EXPECT_EQ(app_->gfx->config.height, 240u);
  auto builds = app_->gfx->surface.swapchain_builds();
  // Exactly one build for the first size lets the later check demand exactly one more after the
  // resize.
  EXPECT_EQ(builds, 1u);

  app_->window->set_size(400, 300);
  // The window system delivers the resize when it gets to it; a loaded machine can take seconds.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       app_->gfx->config.width != 400 && std::chrono::steady_clock::now() < until;) {
    turns(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The extra turns let pending events settle; a second rebuild during them would break the builds
  // + 1 check.
  turns(20);
  EXPECT_EQ(app_->gfx->config.width, 400u);
  EXPECT_EQ(app_->gfx->config.height, 300u);
  EXPECT_EQ(app_->gfx->surface.swapchain_builds(), builds + 1);
  // Acquiring and presenting an image shows that the rebuilt swapchain works at 400 x 300, not
  // only that its config changed.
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
  // Waiting on the device and then sleeping gives the X server time to show the presented frame
  // before ffmpeg captures it.
  ASSERT_TRUE(app_->gfx->device.poll_wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto empty = grab("background.png");
  ASSERT_EQ(empty.width, 320u);
  // The linear clear colour through the sRGB surface.
  expect_near(pixel(empty, 160, 120), {47, 48, 51}, "background");

  // 64 x 48: red on top, blue below.
  std::vector<std::uint8_t> rgb(64 * 48 * 3, 0);
  // Rows 0 to 23 set the red byte and rows 24 to 47 the blue byte; every other byte stays zero.
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) rgb[(y * 64 + x) * 3 + (y < 24 ? 0 : 2)] = 255;
  app_->upload_frame(rgb, 64, 48);
  ASSERT_TRUE(app_->gfx->device.poll_wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto shown = grab("red-on-top.png");
  ASSERT_EQ(shown.height, 240u);
  // The 64 x 48 frame is stretched five times to 320 x 240, so source row 24, the first blue row,
  // lands at window row 120. Window rows 100 and 110 (source rows 20 and 22) must be red and row
  // 130 (source row 26) blue. This shows the first buffer row is drawn at the top and the picture
  // spans the full width.
  for (auto [x, y] : {std::pair{4u, 4u}, {315u, 4u}, {160u, 100u}, {315u, 110u}})
    expect_near(pixel(shown, x, y), {255, 0, 0}, "top " + std::to_string(x) + "," + std::to_string(y));
  for (auto [x, y] : {std::pair{4u, 235u}, {315u, 235u}, {160u, 130u}})
    expect_near(pixel(shown, x, y), {0, 0, 255}, "bottom " + std::to_string(x) + "," + std::to_string(y));

  // Clearing the presentation drops the uploaded frame.
  app_->present_clear();
  EXPECT_FALSE(app_->gfx->frame);
}

TEST_F(ViewInProcess, MirrorsTheSceneFileSettlesAtTheCapAndSnapshots) {
  testsupport::ScratchDir dir;
  // A 48 x 40 window lies below the 64-pixel trace floor, which the tracer width check later
  // relies on.
  util::EnvOverride env({{"KORVANE_VIEW_W", "48"}, {"KORVANE_VIEW_H", "40"}});
  auto file = (dir / "cube.scene").string();
  auto blank = scene::Recipe::parse("blank");
  auto start = blank->scene();
  ASSERT_TRUE(scene::save_preset(*blank, start, 8, file, 0.0f));
  app_->scene_path = file;

  // Before the first turn no scene is loaded, so the snapshot is refused with exactly this text.
  EXPECT_EQ(app_->save_snapshot((dir / "early.png").string()).error(), "no scene loaded");
  turns(1);  // resumed loads the file
  ASSERT_TRUE(app_->scene);
  // At most 40 turns wait for the tracer to reach 64 frames, leaving early once it does.
  for (int i = 0; i < 40 && (!app_->tracer || app_->tracer->frame_index < 64); ++i) turns(1);
  ASSERT_TRUE(app_->tracer);
  EXPECT_EQ(app_->tracer->frame_index, 64u);  // quality "fast" stops at 64
  EXPECT_EQ(app_->tracer->width(), 64u);      // a 48 x 40 window traces at the 64-pixel floor
  // Further turns leave the count at 64, showing that accumulation stops at the cap.
  turns(3);
  EXPECT_EQ(app_->tracer->frame_index, 64u);
  // The pause and one more turn let the last readback arrive, after which shown_spp reports the 64
  // samples on screen.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  turns(1);
  EXPECT_EQ(app_->shown_spp, 64u);

  // The folders out/a/b do not exist yet, and the snapshot creates them. The result's second
  // member is the sample count at the time of the shot.
  auto shot = app_->save_snapshot((dir / "out/a/b/shot.png").string());
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->second, 64u);
  auto bytes = util::read_file(dir / "out/a/b/shot.png");
  ASSERT_TRUE(bytes);
  auto image = util::decode_png_rgba(*bytes);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 64u);
  // The file is written at the trace size, 64 x 64, not at the 48 x 40 window size.
  EXPECT_EQ(image->height, 64u);
  // Paths without a .png extension are refused and leave no file behind.
  for (const char* bad : {"shot.jpg", "shot"}) {
    auto failed = app_->save_snapshot((dir / bad).string());
    EXPECT_FALSE(failed) << bad;
    EXPECT_FALSE(std::filesystem::exists(dir / bad)) << bad;
  }
  // A folder that cannot be made is named with its reason; a failed write of the file itself is
  // the system's text alone, without the path.
  EXPECT_EQ(app_->save_snapshot((dir / "cube.scene" / "shot.png").string()).error(),
            "create " + (dir / "cube.scene").string() + ": Not a directory");
  std::filesystem::create_directories(dir / "taken.png");
  // taken.png exists as a directory, so opening it as the output file fails.
  EXPECT_EQ(app_->save_snapshot((dir / "taken.png").string()).error(), "Is a directory");
  // The window never waits on a path: a FIFO without a reader or a device is refused at once, and
  // the control socket's answer names the cause.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", dir / "null.png");
  // Each row pairs a special file with the exact JSON the command returns. The FIFO's answer
  // carries no path, while the symlink's names its target, /dev/null.
  const std::pair<const char*, const char*> specials[] = {
      {"pipe.png", R"({"ok":false,"err":"not a regular file"})"},
      {"null.png", R"({"ok":false,"err":"/dev/null: not a regular file"})"},
  };
  for (const auto& [name, answer] : specials) {
    std::string got;
    // ends_within bounds each snapshot command to 10 seconds; going over fails the check with the
    // message below.
    EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(10), {dir / name}, [&] {
      got = app_->execute(nlohmann::json{{"cmd", "snapshot"}, {"path", (dir / name).string()}});
    })) << name << ": the snapshot waited";
    EXPECT_EQ(got, answer) << name;
  }
  // The refused snapshot left the FIFO in place and did not disturb the 64 accumulated frames.
  EXPECT_TRUE(std::filesystem::is_fifo(dir / "pipe.png"));
  EXPECT_EQ(app_->tracer->frame_index, 64u);

  // A broken save keeps the picture; a fixed one reloads and restarts accumulation.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The file is replaced atomically with an unparsable recipe; across the next turns the viewer
  // keeps its scene and its 64 frames.
  ASSERT_TRUE(util::write_file_atomic(file, std::string("recipe=nope\n")));
  turns(2);
  EXPECT_TRUE(app_->tracer);
  EXPECT_EQ(app_->tracer->frame_index, 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  start.camera.yaw = 0.5f;
  // A valid save with a changed yaw reloads on the next turn. A frame index of at most 8 shows
  // that accumulation restarted.
  ASSERT_TRUE(scene::save_preset(*blank, start, 8, file, 0.0f));
  turns(1);
  ASSERT_TRUE(app_->tracer);
  EXPECT_LE(app_->tracer->frame_index, 8u);
  EXPECT_FLOAT_EQ(app_->scene->camera.yaw, 0.5f);
  // A deleted file changes nothing.
  std::filesystem::remove(file);
  turns(2);
  // After the file is removed, the last loaded scene stays in place.
  EXPECT_TRUE(app_->scene);
}

TEST_F(ViewInProcess, AClaySnapshotIsThePictureTheWindowShows) {
  testsupport::ScratchDir dir;
  // The trace size equals the window, so the window shows the graded frame pixel for pixel.
  util::EnvOverride env({{"KORVANE_VIEW_W", "160"}, {"KORVANE_VIEW_H", "120"}});
  auto file = (dir / "cube.scene").string();
  auto blank = scene::Recipe::parse("blank");
  ASSERT_TRUE(scene::save_preset(*blank, blank->scene(), 8, file, 0.0f));
  app_->scene_path = file;
  app_->clay = true;
  turns(1);
  for (int i = 0; i < 40 && (!app_->tracer || app_->tracer->frame_index < 64); ++i) turns(1);
  ASSERT_TRUE(app_->tracer);
  ASSERT_EQ(app_->tracer->frame_index, 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  turns(1);
  ASSERT_EQ(app_->shown_spp, 64u);
  ASSERT_TRUE(app_->gfx->device.poll_wait());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The window is captured only once the device is idle and the 64-sample frame is on screen, so
  // the grab and the snapshot below come from the same accumulated image.
  const util::Image8 shown = grab("clay-window.png");
  ASSERT_EQ(shown.width, 160u);
  ASSERT_EQ(shown.height, 120u);

  auto shot = app_->save_snapshot((dir / "clay.png").string());
  ASSERT_TRUE(shot) << shot.error();
  const util::Image8 snap = testsupport::read_png(dir / "clay.png");
  ASSERT_EQ(snap.width, 160u);
  ASSERT_EQ(snap.height, 120u);
  // Counts pixels whose first three channels differ at all. The window has 160 * 120 = 19200
  // pixels, and none may differ.
  int differing = 0;
  for (std::uint32_t y = 0; y < 120; ++y)
    for (std::uint32_t x = 0; x < 160; ++x) differing += pixel(snap, x, y) != pixel(shown, x, y);
  EXPECT_EQ(differing, 0) << "of 19200 pixels";
}

namespace {

struct Started {
  util::Child child;
  std::filesystem::path err;
};

// Polls xdotool until the program's window exists; its id, or empty.
// Waits for a window whose name matches: up to 90 s, as a loaded machine can take long to bring a
// viewer up (device, shaders), while a window that never comes still fails the test.
std::string find_window(const testsupport::XServer& x, const std::string& name = "^korvane view$") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    auto found = testsupport::run("xdotool", {"search", "--name", name}, {x.env()});
    // xdotool prints one window id per line, and the first match is returned.
    if (found.exit_code == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

std::string window_geometry(const testsupport::XServer& x, std::vector<std::string> env) {
  testsupport::ScratchDir dir;
  env.push_back(x.env());
  // The child's stdin and stdout go to the null device and its stderr to a scratch file. The
  // caller's variables plus the server's display variable are passed as the environment.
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
    // getwindowgeometry prints a line containing Geometry: WxH. The 10 characters of that label
    // are skipped and the rest of the line is kept, for example 1280x720. Without the label the
    // whole output is used. The first line of the window name is appended after a space.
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
  // abc is not a number, so the width falls back to 760 while the valid height of 500 is kept.
  EXPECT_EQ(window_geometry(x, {"KORVANE_VIEW_W=abc", "KORVANE_VIEW_H=500"}), "760x500 korvane view");
}

TEST(ViewProgram, WithoutADisplayStopsWithOneLine) {
  // Both display variables are set empty; the viewer must exit with status 101 and a single line
  // of error text that mentions the display.
  auto run = testsupport::run(testsupport::korvane_bin(), {"--view"}, {"DISPLAY=", "WAYLAND_DISPLAY="});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_THAT(run.err, testing::HasSubstr("display")) << run.err;
}

namespace {

// The port a viewer logged, waiting for its log line.
std::uint16_t logged_port(const std::filesystem::path& err) {
  // 1800 polls 50 ms apart give up after about 90 seconds and return 0, which the caller treats as
  // failure.
  for (int i = 0; i < 1800; ++i) {
    auto text = util::read_file(err);
    if (text) {
      auto at = text->find("listening on 127.0.0.1:");
      if (at != std::string::npos) return std::uint16_t(std::stoi(text->substr(at + 23)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

TEST(ViewProgram, DrivenThroughItsSocketAndKeys) {
  KV_XSERVER_OR_SKIP(x);
  testsupport::ScratchDir dir;
  auto blank = scene::Recipe::parse("blank");
  ASSERT_TRUE(scene::save_preset(*blank, blank->scene(), 8, dir / "tiny.scene", 0.0f));
  util::Command command{testsupport::korvane_bin().string(),
                        {"--view", (dir / "tiny.scene").string()},
                        util::Redirect::null_device(),
                        util::Redirect::null_device(),
                        util::Redirect::file(dir / "err.txt"),
                        {x.env(), "KORVANE_VIEW_PORT=0", "KORVANE_VIEW_W=128", "KORVANE_VIEW_H=96"}};
  auto child = util::spawn(command);
  ASSERT_TRUE(child) << child.error();
  // Kills and reaps the viewer on any exit from the test if it is still running; try_wait yielding
  // false means the child has not ended. A run that reaches the end has already stopped it with
  // Escape.
  struct Kill {
    util::Child& c;
    ~Kill() {
      if (auto done = c.try_wait(); done && !*done) {
        ::kill(c.pid(), SIGKILL);
        (void)c.wait();
      }
    }
  } kill_at_end{*child};
  std::uint16_t port = logged_port(dir / "err.txt");
  ASSERT_NE(port, 0) << util::read_file(dir / "err.txt").value_or("");

  testsupport::LineClient client(port, 120);
  ASSERT_GE(client.fd, 0);
  auto ask = [&](const std::string& line) { return client.ask(line); };
  // Blocks until the viewer reports 64 samples per pixel through the socket.
  std::uint32_t spp = client.wait_for_spp(64);
  ASSERT_EQ(spp, 64u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last readback shows 64
  auto e2e = testsupport::bin_dir() / "view-e2e";
  std::filesystem::create_directories(e2e);
  auto shot_path = (dir / "a/b/shot.png").string();
  auto shot = ask(nlohmann::json{{"cmd", "snapshot"}, {"path", shot_path}}.dump());
  ASSERT_EQ(shot.value("ok", false), true) << shot.dump();
  EXPECT_EQ(shot["spp"], 64);
  auto snap = testsupport::read_png(shot_path);
  // The snapshot has the window's 128 x 96 size, as a window within 900 pixels traces at its own
  // size.
  ASSERT_EQ(snap.width, 128u);
  ASSERT_EQ(snap.height, 96u);
  std::filesystem::copy_file(shot_path, e2e / "snapshot.png", std::filesystem::copy_options::overwrite_existing);
  std::string id = find_window(x, "^korvane");
  ASSERT_FALSE(id.empty());
  auto grab_to = e2e / "snapshot-grab.png";
  // Captures 128 x 96 from the screen's top-left corner, so the comparison assumes the window sits
  // at 0,0.
  auto grabbed = testsupport::run("ffmpeg", {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "128x96", "-i",
                                             x.display() + "+0,0", "-frames:v", "1", grab_to.string()},
                                  {x.env()});
  ASSERT_EQ(grabbed.exit_code, 0) << grabbed.err;
  auto grab = testsupport::read_png(grab_to);
  ASSERT_EQ(grab.width, 128u);
  int worst = 0;
  // Both images are indexed at four bytes per pixel, and only the three colour channels are
  // compared; the largest difference may be at most 2.
  for (std::uint32_t y = 0; y < 96; ++y)
    for (std::uint32_t px = 0; px < 128; ++px)
      for (int c = 0; c < 3; ++c)
        worst = std::max(worst, std::abs(int(snap.pixels[(y * 128 + px) * 4 + c]) - int(grab.pixels[(y * 128 + px) * 4 + c])));
  EXPECT_LE(worst, 2);

  // Switching to good quality lifts the 64-sample cap. Pings then read the spp field every 100 ms,
  // up to 2400 times, until it passes 64.
  EXPECT_EQ(ask(R"({"cmd":"quality","mode":"good"})").dump(), R"({"ok":true})");
  for (int i = 0; i < 2400 && spp <= 64; ++i) {
    spp = ask(R"({"cmd":"ping"})").value("spp", 0u);
    if (spp <= 64) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_GT(spp, 64u);

  // A second viewer asked for the first one's port explicitly gives up with status 2.
  auto second = testsupport::run(testsupport::korvane_bin(), {"--view"},
                                 {x.env(), "KORVANE_VIEW_PORT=" + std::to_string(port)});
  EXPECT_EQ(second.exit_code, 2) << second.err;

  // Focusing the window and pressing Escape must make the viewer quit by itself with status 0 and
  // no signal.
  auto esc = testsupport::run("xdotool", {"windowfocus", "--sync", id, "key", "Escape"}, {x.env()});
  EXPECT_EQ(esc.exit_code, 0) << esc.err;
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(status->signal, 0);
}
