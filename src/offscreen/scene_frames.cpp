/*
 * Builds the model's scene and mesh for one shot time, poses it with the shot's camera, burst and
 * style, and replaces the mesh with an animated tyre when the shot has an animate block. It then
 * traces the result on the caller's FrameTracer. frame_raw is the single pass. frame_blurred
 * averages several frame_raw passes at shifted times and salts. alpha_frame swaps the backdrop for
 * a flat key colour and returns a graded 8-bit image; key_pair turns a black-keyed and a
 * white-keyed pair into RGBA. A model or mesh that cannot be built returns nothing to the caller,
 * while tracer errors end the run through cli::fatal.
 */
#include "offscreen/scene_frames.hpp"

#include <algorithm>
#include <cmath>

#include "cli/cli.hpp"
#include "denoise/denoise.hpp"
#include "draft/draft.hpp"
#include "hero/hero.hpp"
#include "import/import.hpp"
#include "offscreen/look.hpp"
#include "scene/scene.hpp"
#include "tire/tire.hpp"
#include "util/num.hpp"
#include "util/xform.hpp"

namespace offscreen {
namespace {

// Both studios are built at time 0, so the studio never moves with the shot time; only the shot's
// camera animates it.
gem::GemScene imported_studio(const std::optional<std::string>& world) {
  if (world && *world == "battleground") return hero::battleground(0.0f);
  return hero::scene(0.0f, 0.0f, 6.0f);
}

// Steps shared by the raw and alpha frames: base frame, camera, explosion and style.
std::optional<std::pair<gem::GemScene, gem::GemMesh>> posed_base(const DocFrame& doc, const scene_data::Shot& shot,
                                                                 float t) {
  // Camera and burst are applied before the style, so the style sees the posed scene. A failed
  // base frame passes through as nothing.
  auto base = base_frame(*doc.model, *doc.world, shot.id, t);
  if (!base) return std::nullopt;
  scene_data::apply_camera(base->first, shot, t);
  scene_data::apply_burst(base->first, shot, t);
  doc.style->apply(base->first);
  return base;
}

}  // namespace

std::optional<std::pair<gem::GemScene, gem::GemMesh>> base_frame(const scene_data::Model& model,
                                                                 const std::optional<std::string>& world,
                                                                 std::string_view shot_id, float t) {
  // Instances win over glb, ops and builtin. An empty list still yields a studio with an empty
  // merged mesh, not nothing.
  if (model.instances) {
    import::Imported merged;
    for (const scene_data::Instance& inst : *model.instances) {
      // The window is half-open: with vis [0.2, 0.5] the instance shows at t = 0.2 and is hidden
      // at t = 0.5. A NaN t fails both comparisons, so the instance is hidden.
      if (inst.vis && !((*inst.vis)[0] <= t && t < (*inst.vis)[1])) continue;
      // Every GLB is loaded again on each call, which means once per frame. A single unreadable
      // GLB drops the whole frame, even after other instances were merged.
      auto loaded = import::load_glb(inst.glb);
      if (!loaded) return std::nullopt;
      const scene_data::InstancePose pose = inst.at(t);
      const glm::quat rotation = util::quat_xyzw(pose.rotation[0], pose.rotation[1], pose.rotation[2], pose.rotation[3]);
      merged.append_transformed(*loaded, rotation, glm::vec3(pose.position[0], pose.position[1], pose.position[2]),
                                pose.scale);
    }
    return std::pair(imported_studio(world), std::move(merged).into_gem_mesh());
  }
  if (model.glb) {
    auto loaded = import::load_glb(*model.glb);
    if (!loaded) return std::nullopt;
    return std::pair(imported_studio(world), std::move(*loaded).into_gem_mesh());
  }
  // Op lists and the builtin tyre use the tyre studio, or build_frame's own scene, and ignore
  // `world`.
  if (model.ops) {
    auto mesh = tire::mesh_from_ops_plain(*model.ops);
    if (!mesh) return std::nullopt;
    return std::pair(tire::scene(), std::move(*mesh));
  }
  if (!model.builtin) return std::nullopt;
  if (*model.builtin == "tire") {
    auto stage = scene_data::base_shot_index(model.builtin, shot_id);
    if (!stage) return std::nullopt;
    return tire::build_frame(*stage, t);
  }
  // Any builtin other than "tire" is parsed as a recipe name; an unparsable name gives nothing.
  auto recipe = scene::Recipe::parse(*model.builtin);
  if (!recipe) return std::nullopt;
  auto mesh = recipe->mesh(gem::GemScene{}, 8, t);
  if (!mesh) return std::nullopt;
  return std::pair(recipe->scene(), std::move(*mesh));
}

gem::Params track_params(const scene_data::AnimValues& v) {
  gem::Params params;
  // Lugs are rounded before the floor of 1: 11.6 becomes 12, and 0.4 rounds to 0 and becomes 1.
  if (v.lugs) params.tire_lugs = std::max(util::trunc_sat_u32(std::round(*v.lugs)), 1u);
  if (v.block_w) params.tire_block_w = *v.block_w;
  if (v.chamfer) params.tire_chamfer = *v.chamfer;
  return params;
}

std::expected<gem::GemMesh, std::string> shot_mesh(gem::GemMesh base, gem::GemScene& scene, const scene_data::Shot& shot,
                                                   float t) {
  // With an animate block the base mesh is discarded entirely: the result is always the tyre
  // rebuilt from ops, whatever the model was.
  if (!shot.animate) return base;
  const scene_data::AnimValues v = shot.animate->resolve(t);
  const gem::Params params = track_params(v);
  // Decal ink goes into the caller's scene, so the render that follows uses the tracked value.
  if (v.decal_ink) scene.decal_ink = *v.decal_ink;
  // fmax floors a zero or negative arc at 0.0001, and also replaces a NaN arc with 0.0001.
  const float arc = v.arc ? std::fmax(*v.arc, 0.0001f) : 1.0f;
  const float reveal = v.reveal.value_or(0.0f);
  const float taper = v.taper.value_or(0.3f);
  return tire::mesh_from_ops(tire::tire_ops_anim(params, arc, reveal, taper));
}

std::optional<RawFrame> frame_raw(FrameTracer& tracer, const DocFrame& doc, const scene_data::Shot& shot, bool clay,
                                  std::uint32_t spp, std::uint32_t salt_index, float t) {
  auto base = posed_base(doc, shot, t);
  if (!base) return std::nullopt;
  gem::GemScene& scene = base->first;
  // Clay can only be switched on here; false leaves the style's own value.
  if (clay) scene.shade_clay = true;
  auto mesh = shot_mesh(std::move(base->second), scene, shot, t);
  if (!mesh) return std::nullopt;
  // The size comes from the tracer, not the document, so the scene always matches the tracer's
  // targets.
  scene.render.width = tracer.width();
  scene.render.height = tracer.height();
  scene.render.samples = spp;
  // The noise seed follows the salt, so each blur sub-frame gets its own grain.
  scene.look_seed = salt_index;
  auto accum = tracer.render(*mesh, scene, spp, salt_index);
  if (!accum) cli::fatal("gem tracer", accum.error());
  return RawFrame{scene, std::move(*accum)};
}

std::vector<SubFrame> blur_schedule(const std::optional<scene_data::MotionBlur>& blur, bool draft, float t,
                                    std::uint32_t frame_index, std::uint32_t frames_in_shot) {
  // `!(shutter > 0)` also sends a NaN shutter down the single-frame path.
  if (!blur || draft || blur->samples < 2 || !(blur->shutter > 0.0f)) return {{t, frame_index}};
  const std::uint32_t n = blur->samples;
  // Span in shot time, for example shutter 0.5 and F = 11 gives 0.05. With n = 4 the offsets are
  // −0.375, −0.125, 0.125 and 0.375 times the span, that is ±0.00625 and ±0.01875 around t.
  const float span = blur->shutter / static_cast<float>(std::max(frames_in_shot, 2u) - 1u);
  std::vector<SubFrame> subs;
  subs.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    const float ti = t + ((static_cast<float>(i) + 0.5f) / static_cast<float>(n) - 0.5f) * span;
    // Frame f uses salts f·31 through f·31 + n − 1, so the salts of neighbouring frames do not
    // overlap while n ≤ 31. For example, frame 2 with 4 samples uses 62 to 65.
    subs.push_back({std::clamp(ti, 0.0f, 1.0f), frame_index * 31u + i});
  }
  return subs;
}

std::optional<RawFrame> frame_blurred(FrameTracer& tracer, const DocFrame& doc, const scene_data::Shot& shot, bool clay,
                                      std::uint32_t spp, std::uint32_t frame_index, std::uint32_t frames_in_shot,
                                      float t) {
  const auto subs = blur_schedule(shot.motion_blur, draft::active(), t, frame_index, frames_in_shot);
  // A single sub-frame skips the accumulation buffer and its copy.
  if (subs.size() == 1) return frame_raw(tracer, doc, shot, clay, spp, subs[0].salt_index, subs[0].t);
  std::optional<RawFrame> sum;
  for (const SubFrame& sub : subs) {
    auto raw = frame_raw(tracer, doc, shot, clay, spp, sub.salt_index, sub.t);
    if (!raw) return std::nullopt;
    if (!sum) {
      // The sum is sized from the first sub-frame. All passes run on one tracer, so every
      // accumulation has the same length.
      sum = RawFrame{raw->scene, std::vector<float>(raw->accum.size(), 0.0f)};
    }
    // The scene is overwritten on each pass, so the last sub-frame's scene is the one that grades
    // the mean.
    sum->scene = raw->scene;
    for (std::size_t k = 0; k < raw->accum.size(); ++k) sum->accum[k] += raw->accum[k];
  }
  // Each summed value is scaled by 1/n; 4 sub-frames give a factor of 0.25.
  const float inv = 1.0f / static_cast<float>(subs.size());
  for (float& v : sum->accum) v *= inv;
  return sum;
}

// Both backdrop ends take the key, so any gradient between them is flat.
void key_backdrop(gem::GemScene& scene, const std::array<float, 3>& key) {
  scene.back_lo = scene.back_hi = glm::vec3(key[0], key[1], key[2]);
  scene.bg_vertical = 1.0f;
  scene.grade_black = 0.0f;
  scene.grade_vignette = 0.0f;
  scene.grade_grain = 0.0f;
  scene.grade_glow = 0.0f;
  scene.floor_on = false;
  scene.keyed_backdrop = true;
}

std::optional<util::Image8> alpha_frame(FrameTracer& tracer, const DocFrame& doc, const scene_data::Shot& shot,
                                        std::uint32_t spp, std::uint32_t salt_index, const std::array<float, 3>& key,
                                        float t, bool subject) {
  auto base = posed_base(doc, shot, t);
  if (!base) return std::nullopt;
  gem::GemScene& scene = base->first;
  key_backdrop(scene, key);
  auto mesh = shot_mesh(std::move(base->second), scene, shot, t);
  if (!mesh) return std::nullopt;
  // The mesh is still built before it is emptied. The backdrop-only frame therefore fails exactly
  // when the subject frame would, and it shares the same camera and grade.
  if (!subject) *mesh = gem::GemMesh{};
  const std::uint32_t w = tracer.width(), h = tracer.height();
  scene.render.width = w;
  scene.render.height = h;
  scene.render.samples = spp;
  scene.look_seed = salt_index;
  auto accum = tracer.render(*mesh, scene, spp, salt_index);
  if (!accum) cli::fatal("gem tracer", accum.error());
  // Denoising runs on the linear accumulation, before tonemapping.
  denoise::maybe(*accum, w, h);
  return tonemap_gem(*accum, w, h, scene);
}

util::Image8 key_pair(const util::Image8& black, const util::Image8& white, const util::Image8* white_backdrop) {
  util::Image8 out;
  out.width = black.width;
  out.height = black.height;
  out.channels = 4;
  // The pixel count comes from `black`; `white` and `white_backdrop` are read at the same offsets,
  // so all three must be the same size.
  const std::size_t n = std::size_t{black.width} * black.height;
  out.pixels.resize(n * 4);
  // Values are clamped to [0, 255] and truncated, not rounded.
  auto byte = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
  for (std::size_t p = 0; p < n; ++p) {
    const std::uint8_t* b = &black.pixels[p * 3];
    const std::uint8_t* w = &white.pixels[p * 3];
    // An opaque pixel looks the same over both keys, so d = 0 and alpha = 1. A clear pixel shows 0
    // over black and 255 over white, so d = 1 and alpha = 0.
    float d = 0.2126f * (w[0] / 255.0f - b[0] / 255.0f) + 0.7152f * (w[1] / 255.0f - b[1] / 255.0f) +
              0.0722f * (w[2] / 255.0f - b[2] / 255.0f);
    if (white_backdrop) {
      const std::uint8_t* k = &white_backdrop->pixels[p * 3];
      const float step = 0.2126f * (k[0] / 255.0f) + 0.7152f * (k[1] / 255.0f) + 0.0722f * (k[2] / 255.0f);
      // For example, a difference of 0.45 against a backdrop luma of 0.9 gives d = 0.5 and alpha
      // 0.5. A step of 0 leaves d unscaled.
      if (step > 0.0f) d /= step;
    }
    d = std::clamp(d, 0.0f, 1.0f);
    const float alpha = 1.0f - d;
    for (int c = 0; c < 3; ++c)
      out.pixels[p * 4 + c] = alpha > 0.004f ? byte(std::fmin(b[c] / 255.0f / alpha, 1.0f) * 255.0f) : 0;
    out.pixels[p * 4 + 3] = byte(alpha * 255.0f);
  }
  return out;
}

std::pair<std::uint32_t, std::uint32_t> aspect_size(std::uint32_t w, std::uint32_t h, const presets::Format& format) {
  // Without an aspect, or with ah zero, negative or NaN, the size is returned unchanged.
  if (!format.aspect || !(format.aspect->second > 0.0f)) return {w, h};
  const auto [aw, ah] = *format.aspect;
  // The incoming w is ignored. For example, h = 1080 at 16:9 gives 1920.
  std::uint32_t width = util::trunc_sat_u32(std::round(static_cast<float>(h) * aw / ah));
  // A width of 3 becomes 16, 17 stays 17 here, and it then drops to 16 when made even.
  if (width < 17) width = 16;
  // Both sides are made even by clearing the low bit, so 1081 becomes 1080.
  return {width & ~1u, h & ~1u};
}

}  // namespace offscreen
