// What the viewport shows besides a scene file's recipe: a watched op-graph file and a rigged
// model. The frame loop runs headless on the shared device (no window), with a fake animation
// clock; the program itself is driven under a private X server.
#include <array>
#include <chrono>
#include <fstream>
#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ops/ops.hpp"
#include "scene/scene.hpp"
#include "scene_data/scene_data.hpp"
#include "support/fifo.hpp"
#include "support/gpu_support.hpp"
#include "support/line_client.hpp"
#include "support/log_capture.hpp"
#include "support/must.hpp"
#include "support/rig_bar.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "support/xserver.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/process.hpp"
#include "view/view.hpp"

namespace {

using testsupport::must;
using testsupport::ScratchDir;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Writes a file and moves its modification time on by `step` seconds from the last one, so that
// a rewrite within the file system's time granularity still counts as a change.
void write_file(const std::filesystem::path& path, std::string_view text, int step) {
  must(util::write_file_atomic(path, text));
  std::filesystem::last_write_time(path, std::filesystem::file_time_type(std::chrono::seconds(1'000'000 + step)));
}

class ViewSources : public testsupport::GpuTest {
 protected:
  const view::TraceSize size{64, 48};
};

TEST_F(ViewSources, WatchedOpGraphReplacesTheRecipeMeshAndKeepsItOnErrors) {
  ScratchDir dir;
  testsupport::LogCapture log("korvane::view");
  const auto path = dir / "graph.ops.json";
  view::ViewApp app;
  auto blank = *scene::Recipe::parse("blank");
  app.recipe = blank;
  app.scene = blank.scene();
  app.ops_path = path.string();

  // No file and no mesh: the background, and the error tried on every redraw but logged once.
  for (int i = 0; i < 3; ++i) {
    app.poll_files();
    EXPECT_FALSE(app.advance(device, queue, size));
  }
  EXPECT_FALSE(app.mesh) << "the recipe's mesh is never built while a file is watched";
  EXPECT_EQ(count(log.text(), "error view: open ops " + path.string() + ": "), 1u) << log.text();

  write_file(path,
             R"([{"Cube": {"size": 1, "mat": 1}},
                 {"Transform": {"translate": [0, 0, 1], "rotate": [0, 0, 0], "scale": 0.5, "sub": [{"Cube": {"size": 1, "mat": 2}}]}}])",
             1);
  for (int i = 0; i < 3; ++i) {
    app.poll_files();
    ASSERT_TRUE(app.advance(device, queue, size));
  }
  EXPECT_EQ(count(log.text(), "info view: loaded " + path.string() + " (2 ops)"), 1u) << log.text();
  ASSERT_TRUE(app.tracer);
  EXPECT_EQ(app.tracer->frame_index, 24u);
  const std::size_t tris = app.mesh->tris.size();

  // An object is no op list; a Glb op naming a missing model cannot be meshed. Either way the
  // error is logged once and the same tracer keeps adding samples.
  write_file(path, R"({"Cube": {"size": 1, "mat": 1}})", 2);
  app.poll_files();
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_EQ(count(log.text(), "error view: open ops "), 2u) << log.text();
  write_file(path, R"([{"Glb": {"path": "no/such/model.glb", "mat": 0, "norm": 1}}])", 3);
  for (int i = 0; i < 2; ++i) {
    app.poll_files();
    ASSERT_TRUE(app.advance(device, queue, size));
  }
  EXPECT_EQ(count(log.text(), "error view: open ops "), 3u) << log.text();
  EXPECT_NE(log.text().find("no/such/model.glb"), std::string::npos);
  EXPECT_EQ(app.mesh->tris.size(), tris);
  EXPECT_EQ(app.tracer->frame_index, 48u) << "accumulation went on: the tracer was kept";

  // Deleted while shown: nothing is read and nothing logged.
  const std::string before = log.text();
  std::filesystem::remove(path);
  app.poll_files();
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_EQ(log.text(), before);
}

// The card conveyor passes through about a dozen shader variants a loop, more than the device keeps
// by itself. The viewer keeps every variant of the loop on screen and those it showed a moment
// ago, so once the loop has come round nothing a user does to it compiles again: pausing,
// scrubbing and playing again, reloads in a row (resets, saves, saves between scrubs) and `open` of
// another scene and back.
TEST_F(ViewSources, WhatWasShownAMomentAgoIsNotCompiledAgain) {
  ScratchDir dir;
  const auto path = dir / "pav.scene", other = dir / "mark.scene";
  const auto pav = *scene::Recipe::parse("pav"), mark = *scene::Recipe::parse("mark");
  const std::string text = scene::format_preset(pav, pav.scene(), 8, 0.0f);
  int saves = 0;
  write_file(path, text, ++saves);
  write_file(other, scene::format_preset(mark, mark.scene(), 8, 0.0f), 0);
  view::ViewApp app;
  auto clock = view::ViewApp::Clock::time_point(std::chrono::seconds(100));
  app.clock = [&] { return clock; };
  ASSERT_TRUE(app.load_scene(path.string()));
  const auto command = [&](const nlohmann::json& request) { EXPECT_EQ(app.execute(request), R"({"ok":true})"); };
  const auto redraw = [&] {
    app.poll_files();
    EXPECT_TRUE(app.advance(device, queue, size));
  };
  // A save that changes no variant, its time moved on as an editor's would be.
  const auto save = [&] {
    ++saves;
    write_file(path, text + fmt::format("exposure={}\n", 1.0 + 0.01 * saves), saves);
  };

  constexpr int kSteps = 12;
  const auto period = std::chrono::milliseconds(int(view::recipe_period_s * 1000.0f));
  // One period played in kSteps redraws; the compiles of `step` and of the pass after it.
  const auto play_pass = [&] {
    for (int i = 0; i < kSteps; ++i) {
      clock += period / kSteps;
      redraw();
    }
  };
  const auto compiles = [&](const std::function<void()>& step) {
    const std::uint64_t before = device.pipelines_built();
    step();
    play_pass();
    return device.pipelines_built() - before;
  };

  command({{"cmd", "play"}});
  EXPECT_GT(compiles([] {}), 4u) << "the loop passes through more variants than the device keeps by itself";
  EXPECT_EQ(compiles([] {}), 0u) << "the second pass compiled its variants again";
  // A first visit of the other scene compiles its own variants.
  command({{"cmd", "open"}, {"path", other.string()}});
  play_pass();
  command({{"cmd", "open"}, {"path", path.string()}});

  const auto scrub = [&] {
    for (int i = 0; i < kSteps; ++i) {
      command({{"cmd", "time"}, {"t", double(i) / kSteps}});
      redraw();
    }
  };
  struct Case {
    const char* what;
    std::function<void()> disturb;
  };
  const Case cases[] = {
      {"pause, scrub and play again",
       [&] {
         command({{"cmd", "pause"}});
         scrub();
         command({{"cmd", "play"}});
       }},
      {"reset while playing", [&] { command({{"cmd", "reset"}}); }},
      {"two saves in a row",
       [&] {
         save();
         redraw();
         save();
       }},
      {"forty resets in a row",
       [&] {
         for (int i = 0; i < 40; ++i) {
           command({{"cmd", "reset"}});
           redraw();
         }
       }},
      {"pause, two saves, play",
       [&] {
         command({{"cmd", "pause"}});
         save();
         redraw();
         save();
         redraw();
         command({{"cmd", "play"}});
       }},
      {"open of another scene and back, twice",
       [&] {
         for (int i = 0; i < 2; ++i) {
           command({{"cmd", "open"}, {"path", other.string()}});
           play_pass();
           command({{"cmd", "open"}, {"path", path.string()}});
           play_pass();
         }
       }},
      {"a save after each of six scrubs, then the six again",
       [&] {
         command({{"cmd", "pause"}});
         for (int round = 0; round < 2; ++round) {
           for (int i = 0; i < 6; ++i) {
             command({{"cmd", "time"}, {"t", double(i) / 6}});
             redraw();
             save();
             redraw();
           }
         }
         command({{"cmd", "play"}});
       }},
  };
  for (const Case& c : cases) EXPECT_EQ(compiles(c.disturb), 0u) << c.what;
}

// An editing session keeps what it showed a moment ago, not every material set it showed: once
// more sets than the viewer keeps have been shown since, the first one is compiled anew.
TEST_F(ViewSources, AnEditingSessionLetsOlderSetsGo) {
  ScratchDir dir;
  const auto path = dir / "blank.scene";
  const auto blank = *scene::Recipe::parse("blank");
  view::ViewApp app;
  int saves = 0;
  const auto show = [&](std::uint32_t material) {
    write_file(path, scene::format_preset(blank, blank.scene(), material, 0.0f), ++saves);
    const std::uint64_t before = device.pipelines_built();
    app.poll_files();
    if (!app.scene_path) {
      EXPECT_TRUE(app.load_scene(path.string()));
    }
    EXPECT_TRUE(app.advance(device, queue, size));
    return device.pipelines_built() - before;
  };
  const std::uint32_t sets = view::recent_variants + 2;
  for (std::uint32_t material = 0; material < sets; ++material) EXPECT_GT(show(material), 0u) << material;
  EXPECT_EQ(show(sets - 3), 0u) << "a set shown a moment ago was compiled again";
  EXPECT_GT(show(0), 0u) << "the first set is still kept after " << sets - 1 << " others";
}

TEST(ViewSourcesFiles, OversizedOrDeepOpFilesAreRefused) {
  ScratchDir dir;
  testsupport::LogCapture log("korvane::view");
  const auto path = dir / "g.json";
  view::ViewApp app;
  auto blank = *scene::Recipe::parse("blank");
  app.recipe = blank;
  app.scene = blank.scene();
  app.ops_path = path.string();
  // Transforms nested 200 deep: refused by the reader's depth limit before anything is built.
  std::string deep = R"({"Cube": {"size": 1, "mat": 1}})";
  for (int i = 0; i < 200; ++i)
    deep = R"({"Transform": {"translate": [0, 0, 0], "rotate": [0, 0, 0], "scale": 1, "sub": [)" + deep + "]}}";
  write_file(path, "[" + deep + "]", 1);
  app.poll_files();
  EXPECT_EQ(count(log.text(), "error view: open ops "), 1u) << log.text();
  EXPECT_NE(log.text().find("recursion limit exceeded"), std::string::npos) << log.text();
  {
    std::ofstream(path, std::ios::binary).put('[');
  }
  std::filesystem::resize_file(path, view::max_ops_file_bytes + 1);
  app.poll_files();
  EXPECT_EQ(count(log.text(), "error view: open ops "), 2u);
  EXPECT_NE(log.text().find("too large"), std::string::npos) << log.text();
  EXPECT_FALSE(app.mesh);
}

// A watched path that is not a regular file is an unreadable file: refused without waiting on it,
// logged once for each state the path takes, the scene or mesh already shown kept.
TEST(ViewSourcesFiles, WatchedPathsThatAreNoRegularFilesNeverBlock) {
  ScratchDir dir;
  testsupport::LogCapture log("korvane::view");
  const auto scene_file = dir / "s.scene", ops_file = dir / "g.json";
  view::ViewApp app;
  app.scene_path = scene_file.string();
  app.ops_path = ops_file.string();
  auto polls = [&] {
    EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(5), {scene_file, ops_file}, [&] {
      for (int i = 0; i < 3; ++i) app.poll_files();
    })) << "a redraw waited on a watched path";
  };
  write_file(scene_file, "recipe=can\n", 1);
  write_file(ops_file, R"([{"Cube": {"size": 1, "mat": 1}}])", 1);
  polls();
  ASSERT_TRUE(app.recipe);
  ASSERT_TRUE(app.mesh);

  // Each path in turn: a FIFO, a link to a device, a folder, then a regular file again.
  struct Step {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    std::string reason;
  };
  const Step steps[] = {
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }, "Is a directory"},
  };
  for (const Step& step : steps) {
    for (const auto& path : {scene_file, ops_file}) {
      std::filesystem::remove_all(path);
      step.make(path);
    }
    const std::size_t before = log.text().size();
    polls();
    const std::string fresh = log.text().substr(before);
    EXPECT_EQ(count(fresh, "error view: open "), 2u) << step.what << "\n" << fresh;
    EXPECT_EQ(count(fresh, "error view: open " + scene_file.string() + ": " + scene_file.string() + ": " + step.reason), 1u)
        << step.what;
    EXPECT_EQ(count(fresh, "error view: open ops " + ops_file.string() + ": read " + ops_file.string() + ": " + step.reason), 1u)
        << step.what;
    EXPECT_EQ(app.recipe->id, scene::Recipe::Id::can) << step.what;
    EXPECT_TRUE(app.mesh) << step.what;
  }
  for (const auto& path : {scene_file, ops_file}) std::filesystem::remove_all(path);
  write_file(scene_file, "recipe=blank\n", 2);
  write_file(ops_file, R"([{"Cube": {"size": 1, "mat": 1}}])", 2);
  polls();
  EXPECT_EQ(app.recipe->id, scene::Recipe::Id::blank);
  EXPECT_EQ(count(log.text(), "info view: loaded " + ops_file.string()), 2u) << log.text();
  EXPECT_EQ(count(log.text(), "error view: open "), 6u) << log.text();
}

// The can's label file is read like the other loaded paths: a FIFO at KORVANE_CAN_LABEL never
// holds the window, its error is logged once however often the tracer is rebuilt (each new size
// rebuilds it), and the can wears the built-in label.
TEST_F(ViewSources, ACanLabelThatIsNoRegularFileIsLoggedOnceAndThePlainLabelStays) {
  ScratchDir dir;
  testsupport::LogCapture log("korvane::view");
  const auto fifo = dir / "label.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto can = *scene::Recipe::parse("can");
  auto traced = [&](std::optional<std::string> label) {
    util::EnvOverride env({{"KORVANE_CAN_LABEL", label}});
    view::ViewApp app;
    app.recipe = can;
    app.scene = can.scene();
    std::vector<float> accum;
    EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(20), {fifo}, [&] {
      for (view::TraceSize each : {size, view::TraceSize{72, 40}, size}) ASSERT_TRUE(app.advance(device, queue, each));
      accum = must(app.tracer->readback_accum(device, queue));
    })) << "the viewport waited on the label";
    return accum;
  };
  const auto plain = traced(std::nullopt);
  const auto with_fifo = traced(fifo.string());
  EXPECT_EQ(count(log.text(), "error view: "), 1u) << log.text();
  EXPECT_EQ(count(log.text(), "error view: KORVANE_CAN_LABEL " + fifo.string() + ": not a regular file"), 1u) << log.text();
  ASSERT_FALSE(plain.empty());
  EXPECT_EQ(with_fifo, plain) << "the can wears the built-in label";
}

// With no mesh the op graph is read on every redraw: the same error is logged once, and again
// when the file has changed, even to the same error.
TEST(ViewSourcesFiles, ARepeatedOpGraphErrorIsLoggedOncePerFileChange) {
  ScratchDir dir;
  testsupport::LogCapture log("korvane::view");
  const auto path = dir / "g.json";
  view::ViewApp app;
  app.ops_path = path.string();
  auto redraws = [&] {
    for (int i = 0; i < 4; ++i) app.poll_files();
  };
  redraws();
  EXPECT_EQ(count(log.text(), "error view: open ops " + path.string() + ": read " + path.string() + ": No such file"), 1u)
      << log.text();
  write_file(path, "{", 1);
  redraws();
  write_file(path, "{", 2);
  redraws();
  EXPECT_EQ(count(log.text(), "error view: open ops "), 3u) << log.text();
  std::filesystem::remove(path);
  redraws();
  EXPECT_EQ(count(log.text(), "No such file"), 2u) << log.text();
  EXPECT_FALSE(app.mesh);
}

// Writes a file in place (truncated, then written: the same file, as many editors and shells
// save) and sets its modification time to `step`, so that a later write can keep the time.
void write_in_place(const std::filesystem::path& path, std::string_view text, int step) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::last_write_time(path, std::filesystem::file_time_type(std::chrono::seconds(1'000'000 + step)));
}

// A save is never lost: a read that saw the file empty or half written is followed by the file as
// it ends up, even when the finished file keeps the modification time of the read (a clock too
// coarse to move, or an editor that sets it), and a change that leaves the bytes as they were (a
// chmod) reloads nothing, so the camera the user moved stays.
TEST(ViewSourcesFiles, AFileReadWhileBeingWrittenIsReadAgainAsItEndsUp) {
  ScratchDir dir;
  testsupport::LogCapture log("korvane::view");
  const auto blank = *scene::Recipe::parse("blank");
  const std::string whole = scene::format_preset(blank, blank.scene(), 3, 0.0f) + "exposure=1.75\n";
  struct Case {
    const char* what;
    std::string first;  // what the viewer read
    std::string last;   // what the file ended up as, with the same modification time
  };
  const Case cases[] = {
      {"empty", "", whole},
      {"cut after the recipe", whole.substr(0, whole.find("\n", whole.find("recipe=")) + 1), whole},
      {"the same size", "recipe=blank\nexposure=1.25\n", "recipe=blank\nexposure=1.75\n"},
  };
  for (const Case& c : cases) {
    const auto path = dir / (std::string(c.what) + ".scene");
    view::ViewApp app;
    app.scene_path = path.string();
    write_in_place(path, c.first, 1);
    app.poll_files();
    write_in_place(path, c.last, 1);
    app.poll_files();
    ASSERT_TRUE(app.scene) << c.what << "\n" << log.text();
    EXPECT_EQ(app.scene->exposure, 1.75f) << c.what;
  }

  // The watched op graph: read empty, then the whole list with the same time.
  const auto ops_file = dir / "g.json";
  view::ViewApp app;
  app.ops_path = ops_file.string();
  write_in_place(ops_file, "", 1);
  app.poll_files();
  EXPECT_FALSE(app.mesh);
  write_in_place(ops_file, R"([{"Cube": {"size": 1, "mat": 1}}])", 1);
  app.poll_files();
  EXPECT_TRUE(app.mesh) << log.text();

  // Only the status moved: nothing is loaded again and the moved camera stays.
  const auto path = dir / "kept.scene";
  write_in_place(path, whole, 1);
  ASSERT_TRUE(app.load_scene(path.string()));
  app.scene->camera.yaw = 2.5f;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  app.poll_files();
  app.poll_files();
  EXPECT_EQ(app.scene->camera.yaw, 2.5f);
  EXPECT_EQ(count(log.text(), "info view: opened " + path.string()), 1u) << log.text();
}

TEST_F(ViewSources, RigViewerLoopsOnTheClipAndPosesOnlyWhenTMoves) {
  ScratchDir dir;
  auto rig = must(rig_import::load(testsupport::write_rig_bar(dir / "rig.glb", 2.5f, "wave"), 2.2f));
  rig.clips.push_back(rig.clips[0]);
  rig.clips[1].name = "copy";
  view::ViewApp app;
  view::start_rig(app, std::move(rig), 0);
  EXPECT_FALSE(app.recipe);
  EXPECT_FALSE(app.scene_path);
  EXPECT_FALSE(app.ops_path);
  EXPECT_EQ(app.title_inputs().rig_clip_name, "wave");

  auto clock = view::ViewApp::Clock::time_point(std::chrono::seconds(100));
  app.clock = [&] { return clock; };
  app.playing = true;
  app.play_clock = clock;
  clock += std::chrono::milliseconds(1250);
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_FLOAT_EQ(app.t, 0.5f) << "a 2.5 s clip at 1.25 s";
  EXPECT_FLOAT_EQ(app.posed_t, 0.5f);
  ASSERT_TRUE(app.tracer);
  EXPECT_EQ(app.tracer->frame_index, 1u) << "one sample a redraw while playing";
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_EQ(app.tracer->frame_index, 2u) << "t did not move: same pose, same tracer";

  clock += std::chrono::milliseconds(250);
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_FLOAT_EQ(app.t, 0.6f);
  EXPECT_EQ(app.tracer->frame_index, 1u) << "a new pose builds a new tracer";

  // Clay restarts the accumulation of the same tracer and pose.
  app.clay = true;
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_EQ(app.tracer->frame_index, 1u);
  app.clay = false;

  // A clip index beyond the rig's clips loops over one second and names the viewer "rig".
  app.clip = 3;
  app.play_clock = clock;
  clock += std::chrono::milliseconds(1250);
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_FLOAT_EQ(app.t, 0.25f);
  EXPECT_EQ(app.title_inputs().rig_clip_name, "rig");
  EXPECT_TRUE(view::title_text(app.title_inputs()).starts_with("korvane \u2014 rig \u00B7")) << view::title_text(app.title_inputs());

  // R stops and rewinds; there is no file to load.
  app.on_key(::window::Key::r);
  EXPECT_FALSE(app.playing);
  EXPECT_EQ(app.t, 0.0f);
  EXPECT_FALSE(app.scene_path);
  ASSERT_TRUE(app.advance(device, queue, size));
  EXPECT_EQ(app.posed_t, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// The program under a private X server

struct Viewer {
  util::Child child;
  std::filesystem::path err;
  std::uint16_t port = 0;

  ~Viewer() {
    if (auto done = child.try_wait(); done && !*done) {
      ::kill(child.pid(), SIGKILL);
      (void)child.wait();
    }
  }
};

std::uint16_t logged_port(const std::filesystem::path& err) {
  for (int i = 0; i < 600; ++i) {
    auto text = util::read_file(err);
    if (text) {
      auto at = text->find("listening on 127.0.0.1:");
      if (at != std::string::npos) return std::uint16_t(std::stoi(text->substr(at + 23)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

util::Image8 read_png(const std::filesystem::path& path) {
  auto bytes = must(util::read_file(path));
  return must(util::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

// How far the picture's centre (where the fitted model stands) lies from its four corners (the
// studio backdrop): the mean absolute difference per channel.
double centre_contrast(const util::Image8& image) {
  auto mean = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t side) {
    std::array<double, 3> sum{};
    for (std::uint32_t y = y0; y < y0 + side; ++y)
      for (std::uint32_t x = x0; x < x0 + side; ++x)
        for (int c = 0; c < 3; ++c) sum[c] += image.pixels[(std::size_t(y) * image.width + x) * image.channels + c];
    for (auto& v : sum) v /= double(side * side);
    return sum;
  };
  const std::uint32_t s = std::min(image.width, image.height) / 8;
  const auto centre = mean(image.width / 2 - s / 2, image.height / 2 - s / 2, s);
  double diff = 0;
  for (auto [x, y] : {std::pair{0u, 0u}, {image.width - s, 0u}, {0u, image.height - s}, {image.width - s, image.height - s}}) {
    const auto corner = mean(x, y, s);
    for (int c = 0; c < 3; ++c) diff += std::abs(centre[c] - corner[c]);
  }
  return diff / 12.0;
}

TEST(ViewSourcesProgram, RigViewerSnapshotShowsTheRig) {
  KV_XSERVER_OR_SKIP(x);
  ScratchDir dir;
  const auto glb = testsupport::write_rig_bar(dir / "rig.glb");
  util::Command command{testsupport::korvane_bin().string(), {"--view", glb.string(), "0"},
                        util::Redirect::null_device(), util::Redirect::null_device(), util::Redirect::file(dir / "err.txt"),
                        {x.env(), "KORVANE_VIEW_PORT=0", "KORVANE_VIEW_W=96", "KORVANE_VIEW_H=72", "KORVANE_LOG_STYLE=never"}};
  auto child = util::spawn(command);
  ASSERT_TRUE(child) << child.error();
  Viewer viewer{std::move(*child), dir / "err.txt"};
  viewer.port = logged_port(viewer.err);
  ASSERT_NE(viewer.port, 0) << util::read_file(viewer.err).value_or("");
  testsupport::LineClient client(viewer.port, 120);
  ASSERT_GE(client.fd, 0);
  auto ask = [&](const std::string& line) { return client.ask(line); };
  const std::uint32_t spp = client.wait_for_spp(16);
  ASSERT_GE(spp, 16u);
  const auto shot = dir / "rig.png";
  auto reply = ask(nlohmann::json{{"cmd", "snapshot"}, {"path", shot.string()}}.dump());
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  const auto e2e = testsupport::bin_dir() / "view-e2e";
  std::filesystem::create_directories(e2e);
  std::filesystem::copy_file(shot, e2e / "rig-viewer.png", std::filesystem::copy_options::overwrite_existing);
  const auto image = read_png(shot);
  EXPECT_EQ(image.width, 96u);
  EXPECT_GT(centre_contrast(image), 8.0) << "the rig stands out of the studio backdrop";
}

TEST(ViewSourcesProgram, OpenedDocumentShowsItsOpGraphAndFollowsItsFile) {
  KV_XSERVER_OR_SKIP(x);
  ScratchDir dir;
  std::filesystem::create_directories(dir / "tmp");
  const auto doc = dir / "cube.json";
  must(util::write_file_atomic(doc, std::string_view(R"({"meta": {"name": "cube"},
      "model": {"ops": [{"Cube": {"size": 1.2, "mat": 3}}, {"Cube": {"size": 0.6, "mat": 6}}]},
      "shots": [{"id": "front", "camera": {"keys": [{"t": 0, "distance": 5, "yaw": 0.6, "pitch": 0.3}]}}]})")));
  util::Command command{testsupport::korvane_bin().string(), {"--open", doc.string()},
                        util::Redirect::null_device(), util::Redirect::null_device(), util::Redirect::file(dir / "err.txt"),
                        {x.env(), "KORVANE_VIEW_PORT=0", "KORVANE_VIEW_W=96", "KORVANE_VIEW_H=72", "KORVANE_LOG_STYLE=never",
                         "TMPDIR=" + (dir / "tmp").string()}};
  auto child = util::spawn(command);
  ASSERT_TRUE(child) << child.error();
  Viewer viewer{std::move(*child), dir / "err.txt"};
  viewer.port = logged_port(viewer.err);
  ASSERT_NE(viewer.port, 0) << util::read_file(viewer.err).value_or("");
  testsupport::LineClient client(viewer.port, 120);
  ASSERT_GE(client.fd, 0);
  auto ask = [&](const std::string& line) { return client.ask(line); };
  const std::uint32_t spp = client.wait_for_spp(16);
  ASSERT_GE(spp, 16u) << util::read_file(viewer.err).value_or("");
  const auto shot = dir / "doc.png";
  auto reply = ask(nlohmann::json{{"cmd", "snapshot"}, {"path", shot.string()}}.dump());
  ASSERT_EQ(reply.value("ok", false), true) << reply.dump();
  const auto e2e = testsupport::bin_dir() / "view-e2e";
  std::filesystem::create_directories(e2e);
  std::filesystem::copy_file(shot, e2e / "open-document.png", std::filesystem::copy_options::overwrite_existing);
  EXPECT_GT(centre_contrast(read_png(shot)), 8.0) << "the op graph stands in the picture";

  // The op file named in the log is watched: a rewrite is read again.
  const std::string log = must(util::read_file(viewer.err));
  const std::string ops_file = (dir / "tmp" / fmt::format("korvane-view-{}", ::geteuid()) / "cube.ops.json").string();
  EXPECT_NE(log.find(fmt::format("view: loaded {} (2 ops)", ops_file)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("open: {} :: shot 'front' -> ", doc.string())), std::string::npos) << log;
  write_file(ops_file, R"([{"Cube": {"size": 1, "mat": 6}}])", 7);
  bool reloaded = false;
  for (int i = 0; i < 600 && !reloaded; ++i) {
    reloaded = util::read_file(viewer.err).value_or("").find(fmt::format("view: loaded {} (1 ops)", ops_file)) != std::string::npos;
    if (!reloaded) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(reloaded) << util::read_file(viewer.err).value_or("");
}

// ---------------------------------------------------------------------------------------------
// Opening a document, up to the window

// A stand-in base frame: the blank recipe's scene for every model, nothing for the shot "broken".
std::optional<gem::GemScene> blank_frame(const scene_data::Scene&, const std::string& shot) {
  if (shot == "broken") return std::nullopt;
  return scene::Recipe::parse("blank")->scene();
}

class OpenDoc : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::filesystem::path tmp = dir / "tmp";
  std::filesystem::path styles = dir / "work";
  std::optional<testsupport::InDir> in;
  void SetUp() override {
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(styles / "styles");
    must(util::write_file_atomic(styles / "styles" / "night.md", std::string_view("---\nexposure: 0.5\n---\n")));
    in.emplace(styles);
  }
  std::string doc(const std::string& name, const std::string& text) {
    const auto path = dir / name;
    must(util::write_file_atomic(path, text));
    return path.string();
  }
  std::filesystem::path private_dir() const { return tmp / fmt::format("korvane-view-{}", ::geteuid()); }
};

constexpr const char* kShots =
    R"("shots": [{"id": "intro", "camera": {"keys": [{"t": 0, "distance": 3, "yaw": 0.25}]}},
                 {"id": "hero", "camera": {"keys": [{"t": 0, "distance": 5, "yaw": 0.5}]}},
                 {"id": "broken", "camera": {"keys": []}}])";

TEST_F(OpenDoc, ShotChoiceCameraAndLook) {
  const std::string path = doc("looks.korva", std::string(R"({"meta": {"name": "a"}, "model": {"glb": "m.glb"}, "style": "night",)") + kShots + "}");
  util::EnvOverride env({{"TMPDIR", tmp.string()}, {"KORVANE_SHOT", "hero"}, {"KORVANE_OPS_WATCH", std::nullopt}});
  auto opened = must(view::prepare_doc(path, blank_frame));
  EXPECT_EQ(opened.shot, "hero");
  EXPECT_EQ(opened.scene_path, (private_dir() / "looks.scene").string());
  EXPECT_FALSE(opened.ops_path) << "a GLB model shows the blank geometry";
  EXPECT_FALSE(util::env("KORVANE_OPS_WATCH"));
  auto preset = must(scene::load_preset(opened.scene_path));
  EXPECT_EQ(preset.recipe.id, scene::Recipe::Id::blank);
  EXPECT_EQ(preset.cube_mat, 8u);
  // The base frame with the shot's camera at 0 and the named style on top.
  auto doc_loaded = must(scene_data::Scene::load(path));
  gem::GemScene want = *blank_frame(doc_loaded, "hero");
  scene_data::apply_camera(want, doc_loaded.shots[1], 0.0f);
  scene_data::document_style(doc_loaded).apply(want);
  EXPECT_EQ(preset.scene.camera.distance, want.camera.distance);
  EXPECT_EQ(preset.scene.camera.yaw, want.camera.yaw);
  EXPECT_EQ(preset.scene.focus, want.focus);
  EXPECT_EQ(preset.scene.exposure, 0.5f);
  struct stat st {};
  ASSERT_EQ(::lstat(private_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  {
    util::EnvOverride miss({{"KORVANE_SHOT", "nope"}});
    EXPECT_EQ(must(view::prepare_doc(path, blank_frame)).shot, "intro") << "an unknown shot opens the first";
  }
  {
    util::EnvOverride broken({{"KORVANE_SHOT", "broken"}});
    EXPECT_EQ(view::prepare_doc(path, blank_frame).error(), fmt::format("open: cannot build model/shot 'broken' from {}", path));
  }
  // An inline style beats the named one.
  const std::string inline_style =
      doc("inline.json", std::string(R"({"meta": {"name": "a"}, "model": {}, "style": "night", "style_inline": {"exposure": "2"},)") + kShots + "}");
  EXPECT_EQ(must(scene::load_preset(must(view::prepare_doc(inline_style, blank_frame)).scene_path)).scene.exposure, 2.0f);
}

TEST_F(OpenDoc, FailuresAreOneLine) {
  util::EnvOverride env({{"TMPDIR", tmp.string()}, {"KORVANE_SHOT", std::nullopt}});
  const std::string none = doc("none.json", R"({"meta": {"name": "a"}, "model": {}, "shots": []})");
  EXPECT_EQ(view::prepare_doc(none, blank_frame).error(), fmt::format("open: {} has no shots", none));
  EXPECT_TRUE(view::prepare_doc((dir / "missing.json").string(), blank_frame).error().starts_with("open: read "));
  EXPECT_FALSE(std::filesystem::exists(private_dir() / "none.scene"));
  // The program itself prints the line and opens no window (no display is needed to tell).
  auto r = testsupport::run(testsupport::korvane_bin(), {"--open", none}, {"DISPLAY=", "TMPDIR=" + tmp.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, fmt::format("open: {} has no shots\n", none));
}

TEST_F(OpenDoc, InlineOpsAreWatchedThroughAPrivateFolder) {
  const std::string path = doc("ring.korva", std::string(R"({"meta": {"name": "a"},
      "model": {"ops": [{"Cube": {"size": 1, "mat": 1}}, {"Cube": {"size": 0.5, "mat": 2}}]},)") + kShots + "}");
  util::EnvOverride env({{"TMPDIR", tmp.string()}, {"KORVANE_SHOT", std::nullopt}, {"KORVANE_OPS_WATCH", std::nullopt}});
  // Plants: a symbolic link where the scene file goes, pointing at a file that must stay as it is.
  ASSERT_TRUE(view::private_temp_dir());
  must(util::write_file_atomic(dir / "victim.txt", std::string_view("keep me")));
  std::filesystem::create_symlink(dir / "victim.txt", private_dir() / "ring.scene");
  std::filesystem::create_symlink(dir / "victim.txt", private_dir() / "ring.ops.json");

  auto opened = must(view::prepare_doc(path, blank_frame));
  ASSERT_TRUE(opened.ops_path);
  EXPECT_EQ(*opened.ops_path, (private_dir() / "ring.ops.json").string());
  EXPECT_EQ(util::env("KORVANE_OPS_WATCH"), opened.ops_path);
  const std::string text = must(util::read_file(*opened.ops_path));
  EXPECT_NE(text.find("\n  {"), std::string::npos) << "two-space indentation: " << text;
  auto doc_loaded = must(scene_data::Scene::load(path));
  EXPECT_EQ(must(ops::parse_ops(text)), *doc_loaded.model.ops);
  EXPECT_FALSE(std::filesystem::is_symlink(opened.scene_path));
  EXPECT_FALSE(std::filesystem::is_symlink(*opened.ops_path));
  EXPECT_EQ(must(util::read_file(dir / "victim.txt")), "keep me");
}

TEST_F(OpenDoc, AFolderOthersCanEnterIsNotUsed) {
  const std::string path = doc("ring.korva", std::string(R"({"meta": {"name": "a"}, "model": {"ops": [{"Cube": {"size": 1, "mat": 1}}]},)") + kShots + "}");
  util::EnvOverride env({{"TMPDIR", tmp.string()}, {"KORVANE_SHOT", std::nullopt}, {"KORVANE_OPS_WATCH", std::nullopt}});
  std::filesystem::create_directories(private_dir());
  ::chmod(private_dir().c_str(), 0770);
  auto refused = view::prepare_doc(path, blank_frame);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(fmt::format("open: write {}: ", (private_dir() / "ring.ops.json").string()))) << refused.error();
  EXPECT_FALSE(util::env("KORVANE_OPS_WATCH"));
  EXPECT_FALSE(std::filesystem::exists(private_dir() / "ring.scene"));

  // A symbolic link in the folder's place (to a folder of ours) is refused too.
  std::filesystem::remove_all(private_dir());
  std::filesystem::create_directories(dir / "elsewhere");
  ::chmod((dir / "elsewhere").c_str(), 0700);
  std::filesystem::create_directory_symlink(dir / "elsewhere", private_dir());
  EXPECT_FALSE(view::prepare_doc(path, blank_frame));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

}  // namespace
