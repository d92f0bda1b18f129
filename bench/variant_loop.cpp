// A loop of more shader variants than the device keeps by itself: the app-card conveyor, whose
// frames pass through about a dozen gem-shader variants, rendered for three loops of 96 frames at
// 64 x 48 with 1 sample, as a frame job does (one frame tracer) and as the playing viewer does (a
// new tracer every frame under the loop's pipeline hold). Prints, for each, the variants the first
// loop compiled, the compiles of the later loops (0: each variant is compiled once), and the time
// per frame of the later loops against the first. Each runs on its own device.
// Then the viewer's own frame loop on a pav scene file, disturbed as a user does: paused and played
// again, `reset` and saved (a line that changes no variant) while playing, two saves in a row,
// forty resets in a row, paused with two saves and played again, `open` of the mark scene and back
// twice, a save after each of six scrubs and the six again, and scrubbed while paused (12 `time`
// jumps). For each disturbance it prints the compiles it caused (0: the variants were shown a
// moment ago) and the time per frame of the pass that follows, beside an undisturbed pass's.
// Usage: bench_variant_loop
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/frames.hpp"
#include "offscreen/offscreen.hpp"
#include "offscreen/sequences.hpp"
#include "pav/pav.hpp"
#include "scene/scene.hpp"
#include "util/fs.hpp"
#include "viewer_session.hpp"

namespace {

constexpr std::uint32_t kWidth = 64, kHeight = 48, kSamples = 1, kFrames = 96, kLoops = 3;

using Clock = std::chrono::steady_clock;

struct LoopFigures {
  std::uint64_t compiles = 0;
  double ms_per_frame = 0.0;
};

// Runs `frame(i)` over one loop and measures it on `device`.
template <class Frame>
bool run_loop(gpu::Device& device, Frame& frame, LoopFigures& out) {
  const std::uint64_t built = device.pipelines_built();
  const auto start = Clock::now();
  for (std::uint32_t i = 0; i < kFrames; ++i)
    if (!frame(i)) return false;
  out.ms_per_frame = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kFrames;
  out.compiles = device.pipelines_built() - built;
  return true;
}

void report(std::string_view how, const LoopFigures (&loops)[kLoops]) {
  std::uint64_t later_compiles = 0;
  double later_ms = 0.0;
  for (std::uint32_t l = 1; l < kLoops; ++l) {
    later_compiles += loops[l].compiles;
    later_ms += loops[l].ms_per_frame / (kLoops - 1);
  }
  const auto line = [&](std::string_view name, auto value) {
    fmt::print("variant_loop pav {} {}x{} spp {} frames {} {} {}\n", how, kWidth, kHeight, kSamples, kFrames, name, value);
  };
  line("compiles_first_loop", loops[0].compiles);
  line("compiles_later_loops", later_compiles);
  line("ms_per_frame_first_loop", fmt::format("{:.1f}", loops[0].ms_per_frame));
  line("ms_per_frame_later_loops", fmt::format("{:.1f}", later_ms));
}

// Runs kLoops loops of `frame(i)` (false: it failed and said why) and prints their figures.
template <class Frame>
bool measure(std::string_view how, gpu::Device& device, Frame&& frame) {
  LoopFigures loops[kLoops];
  for (auto& loop : loops)
    if (!run_loop(device, frame, loop)) return false;
  report(how, loops);
  return true;
}

// The viewer's frame loop (view::ViewApp, driven on a fake clock as the window would drive it)
// through the disturbances of a session on a pav scene file.
bool measure_disturbed() {
  auto dq = offscreen::headless_device("bench-variant-loop-disturbed");
  bench::ViewerSession session("variant-loop");
  view::ViewApp& app = session.app;
  auto& clock = session.clock;
  const auto pav = *scene::Recipe::parse("pav");
  const std::string text = scene::format_preset(pav, pav.scene(), 8, 0.0f);
  if (!session.save(text) || !app.load_scene(session.path.string())) return false;
  const view::TraceSize size{kWidth, kHeight};
  const auto command = [&](const nlohmann::json& request) { (void)app.execute(request); };
  // One redraw as the window does it, with the picture read back.
  const auto redraw = [&] {
    app.poll_files();
    if (!app.advance(dq.device, dq.queue, size) || !app.tracer) return false;
    auto accum = app.tracer->readback_accum(dq.device, dq.queue);
    if (!accum) fmt::print(stderr, "{}\n", accum.error());
    return bool(accum);
  };
  const auto period = std::chrono::milliseconds(int(view::recipe_period_s * 1000.0f));
  const auto pass = [&](LoopFigures& out) {
    auto frame = [&](std::uint32_t) {
      clock += period / kFrames;
      return redraw();
    };
    return run_loop(dq.device, frame, out);
  };
  const auto line = [&](std::string_view name, auto value) {
    fmt::print("variant_loop pav viewer_disturbed {}x{} spp {} frames {} {} {}\n", kWidth, kHeight, kSamples, kFrames,
               name, value);
  };
  const auto ms = [](double v) { return fmt::format("{:.1f}", v); };

  command({{"cmd", "play"}});
  LoopFigures first, undisturbed;
  if (!pass(first) || !pass(undisturbed)) return false;
  line("compiles_first_pass", first.compiles);
  line("ms_per_frame_first_pass", ms(first.ms_per_frame));
  line("ms_per_frame_undisturbed_pass", ms(undisturbed.ms_per_frame));

  // Each disturbance, then the pass that follows it.
  const auto disturbed = [&](std::string_view name, const std::function<bool()>& disturb) {
    const std::uint64_t before = dq.device.pipelines_built();
    LoopFigures after;
    if (!disturb() || !pass(after)) return false;
    line(fmt::format("{}_compiles", name), dq.device.pipelines_built() - before);
    line(fmt::format("{}_ms_per_frame_next_pass", name), ms(after.ms_per_frame));
    return true;
  };
  int saves = 0;
  // A save that changes no variant.
  const auto save = [&] { return session.save(text + fmt::format("exposure={}\n", 1.0 + 0.01 * ++saves)); };
  const auto redraws = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (!redraw()) return false;
    return true;
  };
  const auto open = [&](const std::filesystem::path& path) {
    return app.execute({{"cmd", "open"}, {"path", path.string()}}) == R"({"ok":true})";
  };
  const auto mark = *scene::Recipe::parse("mark");
  const auto mark_path = session.dir / "mark.scene";
  if (auto written = util::write_file_atomic(mark_path, scene::format_preset(mark, mark.scene(), 8, 0.0f)); !written) {
    fmt::print(stderr, "{}\n", written.error());
    return false;
  }
  // The mark scene's own variants, compiled on its first visit.
  LoopFigures mark_first;
  if (!open(mark_path) || !pass(mark_first) || !open(session.path)) return false;
  line("mark_first_visit_compiles", mark_first.compiles);

  const bool ok =
      disturbed("pause_play",
                [&] {
                  command({{"cmd", "pause"}});
                  if (!redraws(8)) return false;
                  command({{"cmd", "play"}});
                  return true;
                }) &&
      disturbed("reset_playing",
                [&] {
                  command({{"cmd", "reset"}});
                  return true;
                }) &&
      disturbed("save_playing", save) &&
      disturbed("two_saves_in_a_row", [&] { return save() && redraw() && save(); }) &&
      disturbed("forty_resets_in_a_row",
                [&] {
                  for (int i = 0; i < 40; ++i) {
                    command({{"cmd", "reset"}});
                    if (!redraw()) return false;
                  }
                  return true;
                }) &&
      disturbed("pause_two_saves_play",
                [&] {
                  command({{"cmd", "pause"}});
                  if (!save() || !redraws(4) || !save() || !redraws(4)) return false;
                  command({{"cmd", "play"}});
                  return true;
                }) &&
      disturbed("open_mark_and_back_twice",
                [&] {
                  for (int i = 0; i < 2; ++i) {
                    LoopFigures on_mark, on_pav;
                    if (!open(mark_path) || !pass(on_mark) || !open(session.path) || !pass(on_pav)) return false;
                  }
                  return true;
                }) &&
      disturbed("save_after_each_of_6_scrubs_twice", [&] {
        command({{"cmd", "pause"}});
        for (int i = 0; i < 12; ++i) {
          command({{"cmd", "time"}, {"t", double(i % 6) / 6.0}});
          if (!redraw() || !save() || !redraw()) return false;
        }
        command({{"cmd", "play"}});
        return true;
      });
  if (!ok) return false;

  // Twelve jumps over the paused loop, each redrawn and read back as a snapshot would be.
  command({{"cmd", "pause"}});
  const std::uint64_t before = dq.device.pipelines_built();
  const auto start = Clock::now();
  for (int i = 0; i < 12; ++i) {
    command({{"cmd", "time"}, {"t", double(i) / 12.0}});
    if (!redraw()) return false;
  }
  const double ms_per_jump = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / 12;
  line("scrub_paused_12_jumps_compiles", dq.device.pipelines_built() - before);
  line("scrub_paused_ms_per_jump", ms(ms_per_jump));
  return true;
}

}  // namespace

int main() {
  logging::init();
  const offscreen::PavLoop pav{kFrames};
  const util::Image8 atlas = pav::atlas();

  {  // A frame job: one tracer for the job, every frame swaps in its mesh.
    auto dq = offscreen::headless_device("bench-variant-loop-job");
    auto tracer = offscreen::FrameTracer::create(dq.device, dq.queue, kWidth, kHeight, &atlas);
    if (!tracer) {
      fmt::print(stderr, "frame tracer: {}\n", tracer.error());
      return 1;
    }
    const bool ok = measure("job", dq.device, [&](std::uint32_t i) {
      const offscreen::FrameInputs in = pav.frame_inputs(i);
      auto accum = tracer->render(*in.mesh, in.scene, kSamples, i);
      if (!accum) fmt::print(stderr, "frame {}: {}\n", i, accum.error());
      return bool(accum);
    });
    if (!ok) return 1;
  }

  {  // The playing viewer: a new tracer every frame (the mesh moves), the loop's hold over all.
    auto dq = offscreen::headless_device("bench-variant-loop-viewer");
    const gpu::PipelineHold hold = dq.device.hold_pipelines();
    const bool ok = measure("viewer", dq.device, [&](std::uint32_t i) {
      const offscreen::FrameInputs in = pav.frame_inputs(i);
      auto tracer = gemtracer::GemTracer::create(dq.device, dq.queue, kWidth, kHeight, *in.mesh, &atlas);
      if (!tracer) {
        fmt::print(stderr, "frame {}: {}\n", i, tracer.error());
        return false;
      }
      if (auto traced = tracer->converge(dq.device, dq.queue, in.scene, kSamples); !traced) {
        fmt::print(stderr, "frame {}: {}\n", i, traced.error());
        return false;
      }
      auto accum = tracer->readback_accum(dq.device, dq.queue);
      if (!accum) fmt::print(stderr, "frame {}: {}\n", i, accum.error());
      return bool(accum);
    });
    if (!ok) return 1;
  }

  return measure_disturbed() ? 0 : 1;
}
