#pragma once
// Shot and reel jobs on JSON scene documents: one shot as RGB frames, one shot as RGBA frames
// keyed over black and white, or every shot as one continuous sequence encoded by ffmpeg. Each
// job prints its own "scene error: …" lines and returns the number of frames it wrote (0 after
// an error it reports). Device, folder and frame-write failures end the run (status 101).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scene_data/scene_data.hpp"
#include "util/process.hpp"

namespace offscreen {

// Longest reel a job renders, in frames.
inline constexpr std::uint64_t max_reel_frames = 1'000'000;

// Frames of each shot at `fps`: round(dur · fps) in single precision, saturated, at least 1.
[[nodiscard]] std::vector<std::uint32_t> reel_frame_counts(const std::vector<scene_data::Shot>& shots, std::uint32_t fps);

// The document name as one safe folder-name piece: '/', '\', a leading '.' and whatever
// util::replace_controls replaces (control and direction characters, stray bytes) become '_';
// an empty, "." or ".." name is "reel".
[[nodiscard]] std::string reel_name(std::string_view meta_name);

// How a failed ffmpeg ended, after "ffmpeg ": "exited with status 3" or "killed by signal 9".
[[nodiscard]] std::string ffmpeg_failure(const util::ExitStatus& status);

// ffmpeg's arguments for the frames in `frames_dir` (every '%' of the folder doubled in the
// input pattern), `frames` of them, at `fps`, into `video`.
[[nodiscard]] std::vector<std::string> ffmpeg_args(std::uint32_t fps, const std::string& frames_dir, std::uint32_t frames,
                                                   const std::string& video);

// `--reel-shot`: frames of shot `shot_id` of the loaded document `doc` at t = i / max(frames − 1, 1)
// into "{dir}/frame_{:04}.png" (device "scene", progress "scene {name} :: {shot}"), with motion
// blur and the clay switch. The document comes loaded because its file may be a pipe, which can
// be read only once; `doc_path` names it in messages.
std::uint32_t render_scene_shot(const scene_data::Scene& doc, const std::string& doc_path, const std::string& shot_id,
                                const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t w,
                                std::uint32_t h, bool clay);

// `--reel-shot --alpha`: the same frames as RGBA8, each from a render over black and one over
// white (device "alpha", progress "alpha {name} :: {shot}"); no blur, no clay.
std::uint32_t render_alpha_shot(const scene_data::Scene& doc, const std::string& doc_path, const std::string& shot_id,
                                const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t w,
                                std::uint32_t h);

// `--reel`: every shot in order into "renders/{name}-frames", numbered across shots (device
// "reel"), then ffmpeg into `video` with exactly the frames written. ffmpeg is not run without
// frames; a failure to start or a failing exit leaves the frames and is printed.
std::uint32_t render_reel(const std::string& doc_path, const std::string& video, std::uint32_t fps, std::uint32_t spp,
                          std::uint32_t w, std::uint32_t h, bool clay);

}  // namespace offscreen
