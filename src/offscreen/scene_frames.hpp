#pragma once
// JSON scene documents to pictures, one frame at a time: the model's starting scene and mesh for
// one shot at a time t (`base_frame`, also the viewport's document opening), the animated tyre of
// a shot with parameter tracks (`shot_mesh`), one rendered frame (`frame_raw`), its motion-blurred
// mean (`frame_blurred`) and a graded frame over a flat key colour (`alpha_frame`), whose black
// and white pair gives an RGBA frame (`key_pair`). Frames render on the job's FrameTracer, so
// their pixels are those of a new tracer per frame.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gem/gem.hpp"
#include "offscreen/frames.hpp"
#include "presets/presets.hpp"
#include "scene_data/scene_data.hpp"
#include "util/png.hpp"

namespace offscreen {

// The model's scene and mesh for shot `shot_id` at shot time t. The first present of instances,
// glb, ops and builtin decides: instances (an empty list counts) merge the GLBs visible at t
// (vis window [start, end)) posed at t; a GLB alone; an op list in the tyre studio; builtin
// "tire" by the shot's construction stage; any other builtin by its recipe, grown from the
// default geometry parameters. Instances and GLBs sit in the battleground when `world` is exactly
// "battleground", else in the hero studio (yaw 0, pitch 0, distance 6). Nothing when the model
// cannot be built (an unreadable GLB, an unknown stage or recipe, no model); nothing is printed.
[[nodiscard]] std::optional<std::pair<gem::GemScene, gem::GemMesh>> base_frame(const scene_data::Model& model,
                                                                               const std::optional<std::string>& world,
                                                                               std::string_view shot_id, float t);

// The shot's mesh: `base` unchanged without an animate block; with one, the animated tyre of the
// tracks at t (default parameters, lugs rounded and at least 1, block width, chamfer, arc at least
// 0.0001 or 1, reveal or 0, taper or 0.3), and `decal_ink` written into the scene when tracked.
// Error: the tyre graph's evaluation error (for example past its budget).
[[nodiscard]] std::expected<gem::GemMesh, std::string> shot_mesh(gem::GemMesh base, gem::GemScene& scene,
                                                                 const scene_data::Shot& shot, float t);

// The tyre's geometry parameters for a shot's track values: the defaults, lugs rounded, at least
// 1 and saturated, block width and chamfer as tracked.
[[nodiscard]] gem::Params track_params(const scene_data::AnimValues& values);

// What the frame functions read from the document besides the shot.
struct DocFrame {
  const scene_data::Model* model = nullptr;
  const std::optional<std::string>* world = nullptr;
  const presets::Style* style = nullptr;
};

// A rendered frame: the scene as rendered and its accumulation (w·h·4 floats).
struct RawFrame {
  gem::GemScene scene;
  std::vector<float> accum;
};

// One frame of `shot` at t: base frame, camera and explosion, style, clay, shot mesh, size and
// samples, noise seed = salt index; traced with the salt index. Nothing when the model or the
// shot's mesh cannot be built at t. GPU failures end the run.
[[nodiscard]] std::optional<RawFrame> frame_raw(FrameTracer& tracer, const DocFrame& doc, const scene_data::Shot& shot,
                                                bool clay, std::uint32_t spp, std::uint32_t salt_index, float t);

// One sub-frame of a blurred frame.
struct SubFrame {
  float t = 0.0f;
  std::uint32_t salt_index = 0;
};
// The sub-frames of frame `frame_index` at t: with motion blur (a block, draft off, at least 2
// samples, shutter above 0) n sub-frames t + ((i + 0.5)/n − 0.5)·shutter/max(F − 1, 1) clamped to
// [0, 1], salt indices frame_index·31 + i; otherwise the one frame at t with salt frame_index.
[[nodiscard]] std::vector<SubFrame> blur_schedule(const std::optional<scene_data::MotionBlur>& blur, bool draft, float t,
                                                  std::uint32_t frame_index, std::uint32_t frames_in_shot);

// The mean of the blur schedule's raw frames (sums scaled by 1/n, one sub-frame's sample count),
// with the last sub-frame's scene. Nothing when any sub-frame cannot be built.
[[nodiscard]] std::optional<RawFrame> frame_blurred(FrameTracer& tracer, const DocFrame& doc,
                                                    const scene_data::Shot& shot, bool clay, std::uint32_t spp,
                                                    std::uint32_t frame_index, std::uint32_t frames_in_shot, float t);

// The backdrop of an alpha frame: a flat `key` colour that only the camera sees (straight on or
// through glass), no floor, no black lift, vignette, grain or glow.
void key_backdrop(gem::GemScene& scene, const std::array<float, 3>& key);

// A graded frame of `shot` at t over the flat `key` colour (no clay, no blur), denoised on
// request. Without `subject`, the same frame with an empty mesh: the backdrop alone. Nothing when
// the model or the shot's mesh cannot be built at t.
[[nodiscard]] std::optional<util::Image8> alpha_frame(FrameTracer& tracer, const DocFrame& doc,
                                                      const scene_data::Shot& shot, std::uint32_t spp,
                                                      std::uint32_t salt_index, const std::array<float, 3>& key,
                                                      float t, bool subject = true);

// RGBA8 from a frame over black (`black`) and over white (`white`), both RGB8 of one size: the
// coverage is 1 − d with d the Rec. 709 luma of their difference; colour is black's divided by
// the coverage. A graded white key is not pure white (the tone curve and the backdrop's darker
// corners keep it below 255), so with `white_backdrop` (the white-keyed backdrop alone, graded
// the same way) d is measured against that pixel's own full key step instead of against 1.
[[nodiscard]] util::Image8 key_pair(const util::Image8& black, const util::Image8& white,
                                    const util::Image8* white_backdrop = nullptr);

// The frame size for a format: with an aspect (aw, ah), ah > 0, the height stays and the width
// becomes round(h·aw/ah) (saturated, at least 16 when below 17, made even); h is made even too.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> aspect_size(std::uint32_t w, std::uint32_t h,
                                                                  const presets::Format& format);

}  // namespace offscreen
