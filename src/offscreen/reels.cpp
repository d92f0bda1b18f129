// The shot, alpha-shot and reel jobs.
#include "offscreen/reels.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "denoise/denoise.hpp"
#include "logging/logging.hpp"
#include "offscreen/frames.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/look.hpp"
#include "offscreen/offscreen.hpp"
#include "offscreen/scene_frames.hpp"
#include "progress/progress.hpp"
#include "tire/tire.hpp"
#include "util/num.hpp"
#include "util/process.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace offscreen {
namespace {

// All job messages go to standard error, one line each.
void say(std::string_view line) { util::put_line(stderr, line); }

// Spreads t evenly over 0 … 1: five frames give 0, 0.25, 0.5, 0.75, 1; one frame gives t = 0, and
// the max avoids a division by zero.
float shot_time(std::uint32_t i, std::uint32_t frames) {
  return static_cast<float>(i) / static_cast<float>(std::max(frames, 2u) - 1u);
}

// Used when a shot that built at t = 0 fails at a later time.
void say_unbuildable_later(const std::string& shot_id, float t) {
  say(fmt::format("scene error: model or shot '{}' cannot be built at t={}", shot_id, util::format_f32_fixed(t)));
}

// Size, draft clamp, device, frame folder and the tyre lettering decal: the frame tracer every
// frame of the job renders on.
FrameTracer open_job(std::string_view label, const std::string& dir, const scene_data::Scene& doc, std::uint32_t& spp,
                     std::uint32_t& w, std::uint32_t& h) {
  // `spp`, `w` and `h` are references, so the caller goes on with the aspect-fitted, draft-clamped
  // values.
  std::tie(w, h) = aspect_size(w, h, scene_data::document_format(doc));
  draft_clamp(spp, w, h);
  if (w == 0 || h == 0) cli::fatal(fmt::format("invalid frame size {}x{}", w, h));
  auto [device, queue] = headless_device(label);
  // The side limit is known only once the device exists.
  const std::uint32_t max_side = device.limits().max_texture_dimension_2d;
  if (w > max_side || h > max_side)
    cli::fatal(fmt::format("invalid frame size {}x{}", w, h),
               fmt::format("the device allows at most {} pixels a side", max_side));
  // The frame folder is created only after the size and device checks pass.
  create_frames_dir(dir);
  const util::Image8 decal = tire::decal();
  auto tracer = FrameTracer::create(device, queue, w, h, &decal);
  if (!tracer) cli::fatal("gem tracer", tracer.error());
  return std::move(*tracer);
}

// Returns the first shot with the id, so a later duplicate is never rendered by id; null when none
// matches.
const scene_data::Shot* find_shot(const scene_data::Scene& doc, std::string_view id) {
  for (const scene_data::Shot& s : doc.shots)
    if (s.id == id) return &s;
  return nullptr;
}

std::string model_label(const scene_data::Model& model) { return model.builtin.value_or("(inline ops)"); }

}  // namespace

// Example: 2.5 s at 24 fps gives 60 frames; 0.01 s rounds to 0 and is raised to 1, so every shot
// contributes a frame.
std::vector<std::uint32_t> reel_frame_counts(const std::vector<scene_data::Shot>& shots, std::uint32_t fps) {
  std::vector<std::uint32_t> counts;
  counts.reserve(shots.size());
  for (const scene_data::Shot& s : shots)
    counts.push_back(std::max(util::trunc_sat_u32(std::round(s.dur * static_cast<float>(fps))), 1u));
  return counts;
}

// Example: "../x" becomes ".._x" after the slash pass and "_._x" after the leading-dot rule, so
// the folder stays under renders/ and is not hidden.
std::string reel_name(std::string_view meta_name) {
  if (meta_name.empty() || meta_name == "." || meta_name == "..") return "reel";
  // Controls, direction overrides and stray bytes would reach file listings and ffmpeg's own
  // lines about the files raw.
  std::string name = util::replace_controls(meta_name, '_');
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  if (name.front() == '.') name.front() = '_';
  return name;
}

// A signal death uses the status's own description; otherwise the exit code is shown.
std::string ffmpeg_failure(const util::ExitStatus& status) {
  if (status.signal != 0) return status.describe();
  return fmt::format("exited with status {}", status.code);
}

std::vector<std::string> ffmpeg_args(std::uint32_t fps, const std::string& frames_dir, std::uint32_t frames,
                                     const std::string& video) {
  // Doubling '%' keeps a percent sign in the folder name literal in ffmpeg's numbered-file
  // pattern: "out%d" becomes "out%%d/frame_%04d.png".
  std::string pattern;
  for (char c : frames_dir) {
    pattern += c;
    if (c == '%') pattern += '%';
  }
  pattern += "/frame_%04d.png";
  // "-frames:v" stops at the frames written by this run, so higher-numbered frames left in the
  // folder are not encoded; "-y" overwrites the video.
  return {"-y",      "-framerate", std::to_string(fps), "-i",   pattern, "-c:v", "libx264",
          "-pix_fmt", "yuv420p",   "-crf",              "18",   "-frames:v", std::to_string(frames), video};
}

// Returns the number of frames written, or 0 after a message on standard error.
std::uint32_t render_scene_shot(const scene_data::Scene& doc, const std::string& doc_path, const std::string& shot_id,
                                const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t w,
                                std::uint32_t h, bool clay) {
  const scene_data::Shot* shot = find_shot(doc, shot_id);
  if (!shot) {
    say(fmt::format("scene error: no shot '{}' in {}", shot_id, doc_path));
    return 0;
  }
  // The shot is test-built at t = 0 before the device is opened, so a bad document fails without
  // touching the GPU.
  if (!base_frame(doc.model, doc.world, shot->id, 0.0f)) {
    say(fmt::format("scene error: unknown model '{}' or shot '{}'", model_label(doc.model), shot_id));
    return 0;
  }
  const presets::Style style = scene_data::document_style(doc);
  FrameTracer tracer = open_job("scene", dir, doc, spp, w, h);
  const DocFrame frame_doc{&doc.model, &doc.world, &style};
  auto reporter = progress::Progress::start(fmt::format("scene {} :: {}", doc.meta.name, shot_id), "frame", frames, dir);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float t = shot_time(i, frames);
    auto raw = frame_blurred(tracer, frame_doc, *shot, clay, spp, i, frames, t);
    if (!raw) {
      say_unbuildable_later(shot_id, t);
      return 0;
    }
    // Denoising runs on the raw accumulation, before tonemapping.
    denoise::maybe(raw->accum, w, h);
    const util::Image8 rgb = tonemap_gem(raw->accum, w, h, raw->scene);
    write_png_or_stop(frame_path(dir, i), rgb.pixels, rgb.width, rgb.height, "write frame");
    reporter.tick(i + 1);
  }
  reporter.finish();
  logging::get("korvane::offscreen").info("scene {} shot {} done: {} frames in {}", doc.meta.name, shot_id, frames, dir);
  return frames;
}

// Each frame takes three renders: over black, over white, and over white with the last flag false;
// key_pair turns them into RGBA. Each is tried only if the previous one built, and any failure
// ends the job with 0.
std::uint32_t render_alpha_shot(const scene_data::Scene& doc, const std::string& doc_path, const std::string& shot_id,
                                const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t w,
                                std::uint32_t h) {
  const scene_data::Shot* shot = find_shot(doc, shot_id);
  if (!shot || !base_frame(doc.model, doc.world, shot->id, 0.0f)) {
    say(fmt::format("scene error: bad model/shot for {}:{}", doc_path, shot_id));
    return 0;
  }
  const presets::Style style = scene_data::document_style(doc);
  FrameTracer tracer = open_job("alpha", dir, doc, spp, w, h);
  const DocFrame frame_doc{&doc.model, &doc.world, &style};
  auto reporter = progress::Progress::start(fmt::format("alpha {} :: {}", doc.meta.name, shot_id), "frame", frames, dir);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const float t = shot_time(i, frames);
    auto black = alpha_frame(tracer, frame_doc, *shot, spp, i, {0.0f, 0.0f, 0.0f}, t);
    auto white = black ? alpha_frame(tracer, frame_doc, *shot, spp, i, {1.0f, 1.0f, 1.0f}, t) : std::nullopt;
    auto backdrop = white ? alpha_frame(tracer, frame_doc, *shot, spp, i, {1.0f, 1.0f, 1.0f}, t, false) : std::nullopt;
    if (!backdrop) {
      say_unbuildable_later(shot_id, t);
      return 0;
    }
    const util::Image8 rgba = key_pair(*black, *white, &*backdrop);
    // Written with four channels, unlike the RGB frames of the other jobs.
    write_png_or_stop(frame_path(dir, i), rgba.pixels, rgba.width, rgba.height, "write frame", 4);
    reporter.tick(i + 1);
  }
  reporter.finish();
  logging::get("korvane::offscreen").info("alpha {} shot {} done: {} frames in {}", doc.meta.name, shot_id, frames, dir);
  return frames;
}

std::uint32_t render_reel(const std::string& doc_path, const std::string& video, std::uint32_t fps, std::uint32_t spp,
                          std::uint32_t w, std::uint32_t h, bool clay) {
  auto doc = scene_data::Scene::load(doc_path);
  if (!doc) {
    say(fmt::format("scene error: {}", doc.error()));
    return 0;
  }
  const std::vector<std::uint32_t> counts = reel_frame_counts(doc->shots, fps);
  // Summed in 64 bits so the total cannot wrap before the limit check.
  std::uint64_t total = 0;
  for (std::uint32_t n : counts) total += n;
  // Rejected before the device is opened or any frame is written.
  if (total > max_reel_frames) {
    say(fmt::format("scene error: reel of {} frames is too long (limit {})", total, max_reel_frames));
    return 0;
  }
  const presets::Style style = scene_data::document_style(*doc);
  const std::string dir = fmt::format("renders/{}-frames", reel_name(doc->meta.name));
  FrameTracer tracer = open_job("reel", dir, *doc, spp, w, h);
  const DocFrame frame_doc{&doc->model, &doc->world, &style};
  auto reporter = progress::Progress::start(fmt::format("reel {} ({} shots)", doc->meta.name, doc->shots.size()), "frame",
                                            static_cast<std::uint32_t>(total), dir);
  // Running frame number across all shots: it names the files and is the frame index passed to
  // frame_blurred, while t restarts for each shot.
  std::uint32_t g = 0;
  for (std::size_t s = 0; s < doc->shots.size(); ++s) {
    const scene_data::Shot& shot = doc->shots[s];
    // Checked only when the shot's turn comes, so a bad later shot stops the reel after earlier
    // shots' frames are already on disk.
    if (!base_frame(doc->model, doc->world, shot.id, 0.0f)) {
      say(fmt::format("scene error: unknown model '{}' or shot '{}'", model_label(doc->model), shot.id));
      return 0;
    }
    const std::uint32_t n = counts[s];
    for (std::uint32_t i = 0; i < n; ++i) {
      const float t = shot_time(i, n);
      auto raw = frame_blurred(tracer, frame_doc, shot, clay, spp, g, n, t);
      if (!raw) {
        say_unbuildable_later(shot.id, t);
        return 0;
      }
      denoise::maybe(raw->accum, w, h);
      const util::Image8 rgb = tonemap_gem(raw->accum, w, h, raw->scene);
      write_png_or_stop(frame_path(dir, g), rgb.pixels, rgb.width, rgb.height, "write frame");
      ++g;
      reporter.tick(g);
    }
  }
  reporter.finish();
  // Without frames there is nothing to encode; an old video of the same name must not pass as new.
  if (g == 0) {
    say(fmt::format("ffmpeg not run (no frames); frames left in {}", dir));
    return 0;
  }
  // Directory errors are ignored here; ffmpeg reports it if it cannot write the video.
  std::error_code ignored;
  const std::filesystem::path parent = std::filesystem::path(video).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent, ignored);
  // Standard input is the null device so ffmpeg cannot wait on terminal input; its output and
  // errors go to the terminal.
  util::Command ffmpeg{"ffmpeg", ffmpeg_args(fps, dir, g, video), util::Redirect::null_device(),
                       util::Redirect::inherit(), util::Redirect::inherit(), {}};
  auto status = util::run(ffmpeg);
  if (!status)
    say(fmt::format("ffmpeg not run ({}); frames left in {}", status.error(), dir));
  else if (!status->success())
    say(fmt::format("ffmpeg {}; frames left in {}", ffmpeg_failure(*status), dir));
  else
    logging::get("korvane::offscreen").info("reel {}: {} frames -> {}", doc->meta.name, g, video);
  // Returns the frames written even when ffmpeg failed or did not run; the frames stay in the
  // folder in every case.
  return g;
}

}  // namespace offscreen
