// A loop of more shader variants than the device keeps by itself: the app-card conveyor, whose
// frames pass through about a dozen gem-shader variants, rendered for three loops of 96 frames at
// 64 x 48 with 1 sample, as a frame job does (one frame tracer) and as the playing viewer does (a
// new tracer every frame under the loop's pipeline hold). Prints, for each, the variants the first
// loop compiled, the compiles of the later loops (0: each variant is compiled once), and the time
// per frame of the later loops against the first. Each runs on its own device.
// Usage: bench_variant_loop
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "gemtracer/gemtracer.hpp"
#include "logging/logging.hpp"
#include "offscreen/frames.hpp"
#include "offscreen/offscreen.hpp"
#include "offscreen/sequences.hpp"
#include "pav/pav.hpp"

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
  return 0;
}
