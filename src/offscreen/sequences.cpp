// The recipe members of the frame sequences and the one loop every sequence job runs.
#include "offscreen/sequences.hpp"

#include <chrono>
#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "can/can.hpp"
#include "cli/cli.hpp"
#include "denoise/denoise.hpp"
#include "jelly/jelly.hpp"
#include "logging/logging.hpp"
#include "offscreen/frames.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/look.hpp"
#include "offscreen/offscreen.hpp"
#include "offscreen/sequence_loop.hpp"
#include "pav/pav.hpp"
#include "progress/progress.hpp"
#include "scene/scene.hpp"
#include "slab/slab.hpp"
#include "tire/tire.hpp"
#include "util/env.hpp"
#include "util/num.hpp"

namespace offscreen {
namespace {

// 2π in single precision. Loop times in [0, 1) scale it to an angle short of a full turn.
constexpr float TAU = 6.2831855f;

// The mesh is wrapped as shared and const, so one mesh can serve every frame (as in CanSpin) or
// each frame can own a fresh one.
std::shared_ptr<const gem::GemMesh> own(gem::GemMesh mesh) {
  return std::make_shared<const gem::GemMesh>(std::move(mesh));
}

}  // namespace

// For example, 4 frames give 0, 0.25, 0.5 and 0.75. The loop stops before 1, so the first and last
// frames never show the same pose.
float loop_time(std::uint32_t i, std::uint32_t frames) {
  return static_cast<float>(i) / static_cast<float>(frames);
}

// 5 frames give 0, 0.25, 0.5, 0.75 and 1. A single frame divides by 1 and gets 0.
float build_time(std::uint32_t i, std::uint32_t frames) {
  return static_cast<float>(i) / static_cast<float>(std::max(frames, 2u) - 1u);
}

void run_sequence(const SequenceSpec& spec, const std::string& dir, std::uint32_t frames, std::uint32_t spp,
                  std::uint32_t width, std::uint32_t height, const DecalMaker& make_decal, const FrameFn& frame_at) {
  // The draft clamp may shrink spp and size before any size check, so the checks see the clamped
  // values.
  if (spec.draft_clamp) draft_clamp(spp, width, height);
  // A zero side would reach texture creation; stop before any GPU work, as the still does.
  if (width == 0 || height == 0) cli::fatal(fmt::format("invalid frame size {}x{}", width, height));
  // The device is opened only after the zero-size check, and the folder is made only after the
  // device limit check. A refused device or size therefore leaves no folder behind.
  auto [device, queue] = headless_device(spec.device_label, spec.line_prefix);
  const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
  if (width > max_side || height > max_side)
    cli::fatal(fmt::format("invalid frame size {}x{}", width, height),
               fmt::format("the device allows at most {} pixels a side", max_side));
  create_frames_dir(dir);
  std::optional<util::Image8> decal;
  // The decal maker runs after the device and folder exist, and may itself end the run (the can
  // label does).
  if (make_decal) decal = make_decal();
  auto tracer = FrameTracer::create(device, queue, width, height, decal ? &*decal : nullptr);
  if (!tracer) cli::fatal("gem tracer", tracer.error());
  // The image is dropped once the tracer exists, so the tracer can rely on it only during create.
  decal.reset();

  auto& log = logging::get("korvane::offscreen");
  std::optional<progress::Progress> reporter;
  // With a label the reporter ticks; without one, each frame logs a line with time left.
  if (!spec.progress_label.empty()) reporter.emplace(progress::Progress::start(spec.progress_label, "frame", frames, dir));
  const auto started = std::chrono::steady_clock::now();
  for (std::uint32_t i = 0; i < frames; ++i) {
    // frame_at is called with 0, 1, 2 and so on in order. DropSequence relies on this order to
    // advance one step per frame.
    std::optional<FrameInputs> in = frame_at(i);
    if (!in || !in->mesh) cli::fatal(spec.no_frame_message);
    // Samples and size overwrite whatever the member's scene carried.
    in->scene.render.samples = spp;
    in->scene.render.width = width;
    in->scene.render.height = height;
    // A skipped frame writes no PNG but still ticks, which leaves a gap in the numbered files.
    if (spec.skip_empty && in->mesh->tris.empty()) {
      log.warn("{}: frame {} is empty, skipped", spec.empty_name, i);
    } else {
      // The frame index is the tracer's salt.
      auto accum = tracer->render(*in->mesh, in->scene, spp, i, spec.sampling);
      if (!accum) cli::fatal("gem tracer", accum.error());
      if (spec.denoise) denoise::maybe(*accum, width, height);
      const util::Image8 rgb = tonemap_gem(*accum, width, height, in->scene);
      write_png_or_stop(frame_path(dir, i, spec.digits), rgb.pixels, rgb.width, rgb.height, "write frame");
    }
    if (reporter) {
      reporter->tick(i + 1);
    } else {
      const std::uint32_t done = i + 1;
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      // For example, 4 of 10 frames done in 8 s gives 6 × 2 = 12 s left.
      const double left = static_cast<double>(frames - done) * (elapsed / done);
      log.info("{} {}/{} ({:.0f}s left)", spec.frame_word, done, frames, left);
    }
  }
  if (reporter) reporter->finish();
}

// ----- members ---------------------------------------------------------------------------------

CanSpin CanSpin::make(std::uint32_t frames) {
  // The can mesh is grown once from the t = 0 parameters and shared by every frame; only the scene
  // moves.
  return CanSpin{frames, own(can::generate(can::scene_at(0.0f).params))};
}

FrameInputs CanSpin::frame_inputs(std::uint32_t i) const { return {can::scene_at(loop_time(i, frames)), can}; }

FrameInputs PavLoop::frame_inputs(std::uint32_t i) const {
  const float t = loop_time(i, frames);
  // A new mesh is built for each frame; the frame index seeds the grain.
  FrameInputs in{pav::scene(t), own(pav::mesh(t))};
  in.scene.look_seed = i;
  return in;
}

// The quad's axes (a, b) are rotated by θ within their own plane: θ = 0 gives u = a and v = b, and
// θ = π/2 gives u = b and v = −a. The fourth component is 0.
void turn_tire_card(gem::GemScene& scene, float theta) {
  // A and B are the quad's own axes as the tyre studio sets them (B's x and z are 0.5311862 and
  // -0.8472551 times 0.4077604, written as the studio writes them so θ = 0 is its quad exactly).
  const glm::vec3 a(0.8472551f, 0.0f, 0.5311862f);
  const glm::vec3 b(0.21659672f, 0.9130889f, -0.3454771f);
  const float c = std::cos(theta), s = std::sin(theta);
  scene.card_u[0] = glm::vec4(a * c + b * s, 0.0f);
  scene.card_v[0] = glm::vec4(b * c - a * s, 0.0f);
}

FrameInputs TireLoop::frame_inputs(std::uint32_t i) const {
  // At 90 frames the steps are 4°, and the last frame sits at 356°.
  const float theta = loop_time(i, frames) * TAU;
  FrameInputs in{tire::scene(), nullptr};
  turn_tire_card(in.scene, theta);
  in.scene.look_seed = i;
  // The tyre is spun by the same θ as the card and built from the turned scene.
  in.mesh = own(tire::generate_spun(in.scene, theta));
  return in;
}

FrameInputs JellyLoop::frame_inputs(std::uint32_t i) const {
  // All build stages are held at full; only the squish follows the wave at the loop time.
  const float squish = scene::jelly_squish(scene.params.wave, loop_time(i, frames));
  return {scene, own(jelly::generate_build(scene, jelly::Stages{1.0f, 1.0f, 1.0f, squish, 0.0f}))};
}

FrameInputs JellyBuild::frame_inputs(std::uint32_t i) const {
  auto [s, m] = jelly::build_frame(build_time(i, frames));
  return {s, own(std::move(m))};
}

FrameInputs TireBuild::frame_inputs(std::uint32_t i) const {
  auto [s, m] = tire::build_frame(shot, build_time(i, frames));
  // The grain seed is the frame index.
  s.look_seed = i;
  return {s, own(std::move(m))};
}

FrameInputs DropSequence::frame_inputs(std::uint32_t k) const {
  // Asking for a frame earlier than the steps already taken restarts the simulation from the start
  // pose.
  if (steps_ > k) {
    now_ = start_;
    steps_ = 0;
  }
  // Steps continue until k + 1 are done: frame 0 takes one step, and each following frame in order
  // costs one more.
  for (; steps_ <= k; ++steps_) offset_ = now_.step();
  return {scene_, own(slab::generate(scene_.params, offset_))};
}

// ----- jobs ------------------------------------------------------------------------------------

void render_can_spin(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                     std::uint32_t height) {
  // The member is made inside the decal maker, which run_sequence calls before its frame loop, so
  // the frame lambda finds it set.
  std::optional<CanSpin> member;
  run_sequence({.device_label = "can", .progress_label = "can-spin"}, dir, frames, spp, width, height,
               [&]() -> std::optional<util::Image8> {
                 member = CanSpin::make(frames);
                 auto label = can::label();
                 // A label that cannot be made ends the run.
                 if (!label) cli::fatal(label.error());
                 return std::move(*label);
               },
               [&](std::uint32_t i) { return std::optional(member->frame_inputs(i)); });
  logging::get("korvane::offscreen").info("can spin: {} frames in {}", frames, dir);
}

void render_pav_loop(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                     std::uint32_t height) {
  const PavLoop member{frames};
  // There is no progress label, so this job logs "frame {done}/{frames}" lines instead.
  run_sequence({.device_label = "pav-device", .line_prefix = "pav"}, dir, frames, spp, width, height,
               [] { return std::optional(pav::atlas()); },
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("pav loop done: {} frames in {}", frames, dir);
}

void render_tire_loop(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                      std::uint32_t height) {
  const TireLoop member{frames};
  run_sequence({.device_label = "tire-loop-device", .line_prefix = "tire loop", .progress_label = "tire-loop"}, dir,
               frames, spp, width, height, [] { return std::optional(tire::decal()); },
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("tire loop done: {} frames in {}", frames, dir);
}

void render_jelly_loop(const gem::GemScene& scene, const std::string& dir, std::uint32_t frames) {
  const JellyLoop member{scene, frames};
  // Samples and size come from the scene, and the draft clamp (on by default) still applies to
  // them.
  run_sequence({.device_label = "jelly", .progress_label = "jelly-loop"}, dir, frames, scene.render.samples,
               scene.render.width, scene.render.height, {},
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("jelly loop: {} frames in {}", frames, dir);
}

void render_jelly_build(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                        std::uint32_t height) {
  const JellyBuild member{frames};
  run_sequence({.device_label = "jelly-build", .progress_label = "jelly-build"}, dir, frames, spp, width, height, {},
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("jelly build: {} frames in {}", frames, dir);
}

void render_tire_build(const std::string& dir, std::uint32_t shot, std::uint32_t frames, std::uint32_t spp,
                       std::uint32_t width, std::uint32_t height) {
  const TireBuild member{shot, frames};
  // The progress label carries the shot number, for example "tire-build s3".
  run_sequence({.device_label = "tire-build", .progress_label = fmt::format("tire-build s{}", shot)}, dir, frames, spp,
               width, height, [] { return std::optional(tire::decal()); },
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("tire build shot {} done: {} frames in {}", shot, frames, dir);
}

void render_drop_sequence(const gem::GemScene& scene, const physics::Drop& drop, std::uint32_t frames,
                          const std::string& dir) {
  const DropSequence member{scene, drop};
  // The stone's height goes to the mesh builder directly: changing the environment while the
  // device's worker threads run is not safe. The variable is set once the device is gone.
  run_sequence({.device_label = "drop", .progress_label = "drop", .digits = 3}, dir, frames, scene.render.samples,
               scene.render.width, scene.render.height, {},
               [&](std::uint32_t k) { return std::optional(member.frame_inputs(k)); });
  // run_sequence has returned, so its device has been destroyed before the environment changes.
  // With 0 frames nothing is stepped and SLAB_DROP is left unset.
  if (frames > 0) util::set_env("SLAB_DROP", util::format_f32_fixed(member.offset()));
  logging::get("korvane::offscreen").info("drop: wrote {} frames to {}", frames, dir);
}

}  // namespace offscreen
