// Resident memory over an editing session that shows ever new material sets, as the viewer does
// when `cube_mat` is edited: the viewer's own frame loop (view::ViewApp on a fake clock) on a blank
// scene file at 64 x 48, saved with 60 material ids in turn, each shown until the accumulation
// restarted and reached 4 samples. Each set is its own shader variant and every save starts a new
// loop. The session runs paused and then playing, each in a process of its own, and prints for
// each the resident memory after the first 4 sets, after 20, 40 and all 60, after going back over
// the first 4 again, and the growth from 4 to 40, from 20 to 40 and from 40 to 60 sets. The viewer
// keeps its loop's variants and the few it used last, so the memory stays bounded however many
// sets a session shows: paused, after 40 stays within 48 MB of after 20; playing, within 64 MB;
// both within 192 MB of after 4, and after 60 within 48 MB of after 40.
// Usage: bench_material_sets
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "scene/scene.hpp"
#include "util/process.hpp"
#include "viewer_session.hpp"

namespace {

constexpr std::uint32_t kWidth = 64, kHeight = 48, kSamples = 4;
constexpr std::uint32_t kSets = 60;

// The set shown i-th: sixty material ids of the tracer (all but the default clay, 8), each a
// different shader specialisation.
std::uint32_t material(std::uint32_t i) { return i < 8 ? i : i + 1; }

double resident_mb() { return double(util::resident_bytes()) / 1048576.0; }

// One session; false when something failed (and said why).
bool session(bool playing) {
  const std::string_view mode = playing ? "playing" : "paused";
  auto dq = offscreen::headless_device("bench-material-sets");
  bench::ViewerSession viewer("material-sets");
  view::ViewApp& app = viewer.app;
  const auto blank = *scene::Recipe::parse("blank");
  if (playing) (void)app.execute({{"cmd", "play"}});
  const view::TraceSize size{kWidth, kHeight};
  // Saves the scene with `material`, then redraws until its accumulation has kSamples.
  auto show = [&](std::uint32_t material) -> bool {
    if (!viewer.save(scene::format_preset(blank, blank.scene(), material, 0.0f))) return false;
    if (!app.scene_path && !app.load_scene(viewer.path.string())) return false;
    app.poll_files();
    if (app.cube_mat != material) {
      fmt::print(stderr, "material {}: the save was not read\n", material);
      return false;
    }
    do {
      viewer.clock += std::chrono::milliseconds(40);
      if (!app.advance(dq.device, dq.queue, size) || !app.tracer) {
        fmt::print(stderr, "material {}: nothing traced\n", material);
        return false;
      }
    } while (app.tracer->frame_index < kSamples);
    auto accum = app.tracer->readback_accum(dq.device, dq.queue);
    if (!accum) fmt::print(stderr, "material {}: {}\n", material, accum.error());
    return bool(accum);
  };
  const auto t0 = std::chrono::steady_clock::now();
  double after_4 = 0.0, after_20 = 0.0, after_40 = 0.0;
  for (std::uint32_t i = 0; i < kSets; ++i) {
    if (!show(material(i))) return false;
    if (i + 1 == 4) after_4 = resident_mb();
    if (i + 1 == 20) after_20 = resident_mb();
    if (i + 1 == 40) after_40 = resident_mb();
  }
  const double after_60 = resident_mb();
  for (std::uint32_t i = 0; i < 4; ++i)
    if (!show(material(i))) return false;
  const double revisited = resident_mb();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto line = [&](std::string_view name, double value) {
    fmt::print("material_sets blank {} {}x{} spp {} {} {:.0f}\n", mode, kWidth, kHeight, kSamples, name, value);
  };
  line("rss_mb_after_4_sets", after_4);
  line("rss_mb_after_20_sets", after_20);
  line("rss_mb_after_40_sets", after_40);
  line("rss_mb_after_60_sets", after_60);
  line("rss_mb_after_revisiting_4", revisited);
  line("rss_mb_growth_4_to_40_sets", after_40 - after_4);
  line("rss_mb_growth_20_to_40_sets", after_40 - after_20);
  line("rss_mb_growth_40_to_60_sets", after_60 - after_40);
  fmt::print("material_sets blank {} {}x{} spp {} seconds {:.1f}\n", mode, kWidth, kHeight, kSamples, seconds);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main() {
  bool ok = true;
  // Each session in a fresh process, so neither starts from the other's resident memory.
  for (const bool playing : {false, true}) {
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      logging::init();
      ::_exit(session(playing) ? 0 : 1);
    }
    int status = 0;
    const bool done = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ok = ok && done;
  }
  return ok ? 0 : 1;
}
