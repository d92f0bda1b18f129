// Viewport requests and input on a viewer without a window: the command table's answers and
// state changes, and the camera moves of keys, drags, wheel and pinch.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/logging.hpp"
#include "scene/scene.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "view/view.hpp"

namespace {

using nlohmann::json;
using window::Button;

// Parses the line before handing it to execute, so every case below reaches the command table as
// JSON and gets back the answer string exactly as execute writes it.
std::string run(view::ViewApp& app, const std::string& line) { return app.execute(json::parse(line)); }

// Starts every input test from known camera numbers: an empty scene at distance 10, yaw and pitch
// 0, aimed at the origin.
view::ViewApp with_scene() {
  view::ViewApp app;
  app.scene = gem::GemScene{};
  app.scene->camera.distance = 10.0f;
  app.scene->camera.yaw = 0.0f;
  app.scene->camera.pitch = 0.0f;
  app.scene->camera.target = {0, 0, 0};
  return app;
}

TEST(ViewCommands, AnswersWithoutAScene) {
  view::ViewApp app;
  EXPECT_EQ(run(app, R"({"cmd":"ping"})"), R"({"ok":true,"scene":"","spp":0,"quality":"fast"})");
  const std::string unknown = R"j({"ok":false,"err":"unknown cmd (ping|open|quality|snapshot|play|pause|clay|time)"})j";
  // The command name must match exactly. Wrong case, a non-object, a non-string cmd, no cmd or a
  // trailing space all get the same unknown-command answer.
  for (const char* line : {R"({"cmd":"PING"})", "[1,2]", R"({"cmd":3})", "{}", R"({"cmd":"ping "})"})
    EXPECT_EQ(run(app, line), unknown) << line;
  EXPECT_EQ(run(app, R"({"cmd":"reset"})"), R"({"ok":false,"err":"nothing open"})");
  EXPECT_EQ(run(app, R"({"cmd":"open"})"), R"({"ok":false,"err":"open needs path"})");
  EXPECT_EQ(run(app, R"({"cmd":"open","path":5})"), R"({"ok":false,"err":"open needs path"})");
  EXPECT_EQ(run(app, R"({"cmd":"snapshot"})"), R"({"ok":false,"err":"no scene loaded"})");
  // A quote and a tab in the path check that ping's answer escapes them, so the name parses back
  // unchanged.
  app.scene_path = "dir/\"odd\"\tname.scene";
  auto ping = json::parse(run(app, R"({"cmd":"ping"})"));
  EXPECT_EQ(ping["scene"], "dir/\"odd\"\tname.scene");
}

TEST(ViewCommands, PlayPauseClayTimeQuality) {
  view::ViewApp app;
  app.recipe = scene::Recipe::parse("pav");
  const std::string ok = R"({"ok":true})";
  // Set before play so the test shows that play turns good quality off.
  app.quality_good = true;
  EXPECT_EQ(run(app, R"({"cmd":"play"})"), ok);
  EXPECT_TRUE(app.playing);
  EXPECT_FALSE(app.quality_good);
  EXPECT_EQ(run(app, R"({"cmd":"pause"})"), ok);
  EXPECT_FALSE(app.playing);
  EXPECT_EQ(run(app, R"({"cmd":"clay"})"), ok);
  EXPECT_TRUE(app.clay);
  // Each request sets t and chip_t and holds the time. Here 1.5 is held at 0.999 and −2 at 0, so t
  // stays within [0, 0.999].
  const std::pair<const char*, float> times[] = {
      {R"({"cmd":"time","t":1.5})", 0.999f}, {R"({"cmd":"time","t":-2})", 0.0f}, {R"({"cmd":"time","t":0.25})", 0.25f}};
  for (auto [line, want] : times) {
    EXPECT_EQ(run(app, line), ok);
    EXPECT_FLOAT_EQ(app.t, want) << line;
    EXPECT_FLOAT_EQ(app.chip_t, want) << line;  // pav follows the loop time
    EXPECT_TRUE(app.hold);
  }
  // A string t is still answered ok but changes nothing: t keeps 0.25 from the last case.
  EXPECT_EQ(run(app, R"({"cmd":"time","t":"0.5"})"), ok);
  EXPECT_FLOAT_EQ(app.t, 0.25f);
  EXPECT_EQ(run(app, R"({"cmd":"play"})"), ok);
  EXPECT_FALSE(app.hold);
  // Each request sets the mode rather than toggling it. The mode name is compared
  // case-sensitively, so "GOOD" and a missing mode both mean fast.
  for (auto [line, good] : {std::pair{R"({"cmd":"quality","mode":"good"})", true},
                            {R"({"cmd":"quality","mode":"GOOD"})", false},
                            {R"({"cmd":"quality","mode":"good"})", true},
                            {R"({"cmd":"quality"})", false}}) {
    EXPECT_EQ(run(app, line), ok);
    EXPECT_EQ(app.quality_good, good) << line;
  }
}

TEST(ViewCommands, OpenOfAMissingFileWatchesThePath) {
  testsupport::ScratchDir dir;
  view::ViewApp app;
  auto path = (dir / "later.scene").string();
  // The load fails, yet scene_path keeps the path, which is what lets the later redraw pick the
  // file up.
  EXPECT_EQ(run(app, json{{"cmd", "open"}, {"path", path}}.dump()), R"j({"ok":false,"err":"load failed (see log)"})j");
  EXPECT_EQ(app.scene_path, path);
  EXPECT_FALSE(app.scene);
  auto blank = scene::Recipe::parse("blank");
  ASSERT_TRUE(scene::save_preset(*blank, blank->scene(), 8, path, 0.0f));
  // The preset now exists at the watched path, so this call loads it even though nothing can be
  // drawn.
  app.redraw();  // no window: the reload still happens, nothing is drawn
  EXPECT_TRUE(app.scene);
  EXPECT_EQ(run(app, R"({"cmd":"reset"})"), R"({"ok":true})");
}

// The files --open writes are named after the document: a control or direction character in its
// name becomes '_', a name that is not UTF-8 is "doc".
TEST(ViewCommands, OpenedDocumentFilesCarryNoControls) {
  EXPECT_EQ(view::document_stem("scenes/tire.json"), "tire");
  EXPECT_EQ(view::document_stem("scenes/r\xc2\x9bx\xe2\x80\xaey.json"), "r_x_y");
  EXPECT_EQ(view::document_stem("scenes/a\x1b[2J.json"), "a_[2J");
  EXPECT_EQ(view::document_stem("scenes/\xff.json"), "doc");
}

TEST(ViewInput, WheelAndPinchZoomWithinLimits) {
  struct Case {
    bool pinch, lines;
    double amount;
    float from, want;
  };
  // A line of wheel scales distance by 0.9 (10 → 9, 0.2 → 0.18) and −1 gives 11. From 0.16 the
  // scaled 0.144 stops at 0.15, and −1000 from 100 stops at 120, so distance stays within [0.15,
  // 120].
  const Case cases[] = {
      {false, true, 1, 10.0f, 9.0f},      {false, true, -1, 10.0f, 11.0f},   {false, false, 200, 10.0f, 6.7f},
      {false, true, 1, 0.2f, 0.18f},      {false, true, 1, 0.16f, 0.15f},    {false, true, -1000, 100.0f, 120.0f},
      {true, false, 0.1, 10.0f, 8.0f},    {true, false, 0.5, 10.0f, 5.0f},   {true, false, -0.5, 100.0f, 120.0f},
  };
  for (const auto& c : cases) {
    auto app = with_scene();
    app.scene->camera.distance = c.from;
    if (c.pinch) app.on_pinch(c.amount);
    else app.on_wheel(c.lines, c.amount);
    EXPECT_NEAR(app.scene->camera.distance, c.want, 1e-5) << c.amount << " from " << c.from;
  }
  // With no scene, wheel and pinch have nothing to move and must not create one.
  view::ViewApp empty;
  empty.on_wheel(true, 1);
  empty.on_pinch(0.1);
  EXPECT_FALSE(empty.scene);
}

TEST(ViewInput, DragsOrbitAndPan) {
  {  // orbit: 100 px right adds 0.5 rad of yaw; 400 px down stops at the pitch limit
    auto app = with_scene();
    app.on_cursor(10, 10);
    app.on_button(Button::left, true);
    app.on_cursor(110, 10);
    EXPECT_NEAR(app.scene->camera.yaw, 0.5f, 1e-6);
    app.on_cursor(110, 410);
    // At 0.005 rad per pixel, 400 px would add 2 rad; pitch is held at 1.4 instead.
    EXPECT_FLOAT_EQ(app.scene->camera.pitch, 1.4f);
  }
  {  // middle drag pans along the camera's right: at yaw 0 and distance 10, 100 px → x − 1.6
    auto app = with_scene();
    app.on_cursor(0, 0);
    app.on_button(Button::middle, true);
    app.on_cursor(100, 0);
    EXPECT_NEAR(app.scene->camera.target.x, -1.6f, 1e-5);
    EXPECT_NEAR(app.scene->camera.target.z, 0.0f, 1e-6);
    // Panning moves 0.016 per pixel at distance 10 (1.6 over 100 px), so 50 px down raises the
    // target by 0.8.
    app.on_cursor(100, 50);
    EXPECT_NEAR(app.scene->camera.target.y, 0.8f, 1e-5);
    // Releasing the button forgets the remembered cursor position.
    app.on_button(Button::middle, false);
    EXPECT_FALSE(app.cursor);
  }
  {  // shift turns a left drag into a pan
    auto app = with_scene();
    app.shift = true;
    // Pan is chosen from shift when the button goes down. No cursor is known yet, so the move to
    // (0,0) only records the position and the next move pans.
    app.on_button(Button::left, true);
    EXPECT_TRUE(app.pan);
    app.on_cursor(0, 0);
    app.on_cursor(10, 0);
    EXPECT_FLOAT_EQ(app.scene->camera.yaw, 0.0f);
    EXPECT_LT(app.scene->camera.target.x, 0.0f);
  }
  {  // bare moves and right drags only remember the cursor; no scene, no change
    auto app = with_scene();
    auto before = app.scene->camera;
    app.on_cursor(0, 0);
    app.on_cursor(50, 50);
    app.on_button(Button::right, true);
    app.on_cursor(90, 90);
    EXPECT_EQ(app.scene->camera.yaw, before.yaw);
    EXPECT_EQ(app.scene->camera.target, before.target);
    // Even with the right button held, moves only update the remembered position.
    EXPECT_EQ(app.cursor, (std::pair{90.0, 90.0}));
    view::ViewApp empty;
    empty.on_button(Button::left, true);
    empty.on_cursor(0, 0);
    empty.on_cursor(10, 10);
    EXPECT_FALSE(empty.scene);
  }
}

TEST(ViewInput, KeysToggleAndSnapshotWithoutASceneLogs) {
  // Catches the view logger's lines so the snapshot failure can be checked. The sink is popped
  // before the ASSERT, because an early return would otherwise leave it attached.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  logging::get("korvane::view").sinks().push_back(sink);
  view::ViewApp app;
  app.recipe = scene::Recipe::parse("jelly");
  // on_key returns whether the viewer should quit: c gives false, escape true, an unbound key
  // false.
  EXPECT_FALSE(app.on_key(window::Key::c));
  EXPECT_TRUE(app.clay);
  app.on_key(window::Key::g);
  EXPECT_TRUE(app.quality_good);
  app.on_key(window::Key::space);
  EXPECT_TRUE(app.playing);
  EXPECT_FALSE(app.quality_good);
  // r pauses and rewinds both t and chip_t to 0.
  app.t = 0.4f, app.chip_t = 0.4f;
  app.on_key(window::Key::r);
  EXPECT_FALSE(app.playing);
  EXPECT_EQ(app.t, 0.0f);
  EXPECT_EQ(app.chip_t, 0.0f);
  // With no scene, the snapshot key only logs its failure.
  app.on_key(window::Key::p);
  auto lines = sink->last_formatted();
  logging::get("korvane::view").sinks().pop_back();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::HasSubstr("view: snapshot failed: no scene loaded"));
  EXPECT_TRUE(app.on_key(window::Key::escape));
  EXPECT_FALSE(app.on_key(window::Key::other));
}

}  // namespace
