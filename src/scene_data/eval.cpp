// Keyframe tracks and shot evaluation, and the command-line switches of the document jobs.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "scene_data/scene_data.hpp"
#include "util/xform.hpp"

namespace scene_data {
namespace {

// Every easing function clamps first, so a key layout that yields f outside [0, 1] still gives a
// weight between the two key values.
float clamp01(float f) { return std::clamp(f, 0.0f, 1.0f); }

// Builds one scalar track per axis in list order; axis must be 0, 1 or 2 because it indexes the
// key's Vec3 unchecked.
Track vec3_component(std::span<const Vec3Key> keys, int axis) {
  Track track;
  track.reserve(keys.size());
  for (const auto& key : keys) track.emplace_back(key.t, key.v[axis]);
  return track;
}

// The three component tracks of a vector camera field, present or absent together.
std::optional<glm::vec3> camera_vec3(std::span<const CamKey> keys, std::optional<Vec3> CamKey::*field, float t,
                                     EaseFn ease) {
  // Only keys that carry the field contribute, and each such key adds to all three axes, so the
  // three tracks always have equal length.
  Track axes[3];
  for (const auto& key : keys) {
    if (!(key.*field)) continue;
    for (int a = 0; a < 3; ++a) axes[a].emplace_back(key.t, (*(key.*field))[a]);
  }
  // Checking axis 0 is enough because the tracks have equal length, and this check also keeps the
  // dereference below from seeing an empty track.
  if (axes[0].empty()) return std::nullopt;
  glm::vec3 out;
  for (int a = 0; a < 3; ++a) out[a] = *eval_track(axes[a], t, ease);
  return out;
}

// An absent list gives an empty track, which eval_track turns into nullopt, so the matching
// AnimValues member stays absent.
Track param_track(const std::optional<std::vector<ParamKey>>& keys) {
  Track track;
  if (keys) {
    for (const auto& key : *keys) track.emplace_back(key.t, key.v);
  }
  return track;
}

// Normalised; a key without a finite, non-zero length is taken as the identity.
glm::quat key_quat(const QuatKey& key) { return util::quat_normalize(util::quat_xyzw(key.v)); }

// Follows the same keyframe rule as eval_track but always eases with smoothstep and slerps along
// the shorter arc; an empty list gives the identity instead of nothing.
glm::quat quat_track(std::span<const QuatKey> keys, float t) {
  if (keys.empty()) return util::quat_identity();
  if (keys.size() == 1 || t <= keys.front().t) return key_quat(keys.front());
  if (t >= keys.back().t) return key_quat(keys.back());
  for (std::size_t k = 0; k + 1 < keys.size(); ++k) {
    const float t0 = keys[k].t, t1 = keys[k + 1].t;
    if (!(t0 <= t && t <= t1)) continue;
    // A zero-length segment uses f = 0, the earlier key, which avoids a division by zero.
    const float f = t1 > t0 ? (t - t0) / (t1 - t0) : 0.0f;
    return util::slerp_shorter(key_quat(keys[k]), key_quat(keys[k + 1]), ease_in_out(f));
  }
  return key_quat(keys.back());
}

// Converts degrees to radians per axis (90 becomes π/2) and composes the rotation in x, y, z
// order.
glm::quat euler_degrees(const Vec3& degrees) {
  glm::vec3 radians;
  for (int a = 0; a < 3; ++a) radians[a] = degrees[a] * util::kPi / 180.0f;
  return util::quat_from_euler_xyz(radians);
}

}  // namespace

float ease_linear(float f) { return clamp01(f); }

// Fast start, slow end: f = 0.5 gives 1 − 0.25 = 0.75.
float ease_out(float f) {
  const float c = clamp01(f);
  return 1.0f - (1.0f - c) * (1.0f - c);
}

// Smoothstep: f = 0.25 gives 0.0625 × 2.5 = 0.15625, and f = 0.5 gives 0.5.
float ease_in_out(float f) {
  const float c = clamp01(f);
  return c * c * (3.0f - 2.0f * c);
}

// Misspelled names, "in_out" and the empty string all fall back to smoothstep without an error.
EaseFn ease_fn(std::string_view name) {
  if (name == "linear") return ease_linear;
  if (name == "out") return ease_out;
  return ease_in_out;
}

// Example: track (0, 10), (1, 20) at t = 0.25 with ease_in_out gives 10 + 10 × 0.15625 = 11.5625;
// at t = 2 it gives 20.
std::optional<float> eval_track(const Track& track, float t, EaseFn ease) {
  if (track.empty()) return std::nullopt;
  if (track.size() == 1 || t <= track.front().first) return track.front().second;
  if (t >= track.back().first) return track.back().second;
  for (std::size_t k = 0; k + 1 < track.size(); ++k) {
    const auto [t0, v0] = track[k];
    const auto [t1, v1] = track[k + 1];
    // Segments are scanned in document order and the first one that holds t wins, so with unsorted
    // keys some t fall in no segment and reach the final return.
    if (!(t0 <= t && t <= t1)) continue;
    const float f = t1 > t0 ? (t - t0) / (t1 - t0) : 0.0f;
    return v0 + (v1 - v0) * ease(f);
  }
  return track.back().second;
}

Track track_scalar(std::span<const CamKey> keys, std::optional<float> CamKey::*field) {
  Track track;
  for (const auto& key : keys) {
    if (key.*field) track.emplace_back(key.t, *(key.*field));
  }
  return track;
}

Vec3 interp_vec3(std::span<const Vec3Key> keys, float t) {
  Vec3 out{};
  // A list with no keys makes every component 0.
  for (int a = 0; a < 3; ++a) out[a] = eval_track(vec3_component(keys, a), t, ease_in_out).value_or(0.0f);
  return out;
}

void apply_camera(gem::GemScene& scene, const Shot& shot, float t) {
  const auto& keys = shot.camera.keys;
  // With no keys and no depth of field, the camera and focus keep whatever the scene already held;
  // otherwise focus is always rewritten below.
  if (keys.empty() && !shot.dof) return;
  const EaseFn ease = ease_fn(shot.camera.ease);
  auto& cam = scene.camera;
  // Each field forms its own track, so a field that no key carries leaves the scene's current
  // value.
  if (auto v = eval_track(track_scalar(keys, &CamKey::distance), t, ease)) cam.distance = *v;
  if (auto v = eval_track(track_scalar(keys, &CamKey::yaw), t, ease)) cam.yaw = *v;
  if (auto v = eval_track(track_scalar(keys, &CamKey::pitch), t, ease)) cam.pitch = *v;
  // fov keys are in degrees and fov_y is stored in radians.
  if (auto v = eval_track(track_scalar(keys, &CamKey::fov), t, ease)) cam.fov_y = *v * util::kRadiansPerDegree;
  if (auto v = camera_vec3(keys, &CamKey::target, t, ease)) cam.target = *v;
  // Applied after target, so look wins when both are keyed.
  if (auto v = camera_vec3(keys, &CamKey::look, t, ease)) cam.target = *v;
  // Converts the eye to distance, pitch and yaw about the target just set. The floor on r keeps
  // the divisions finite when eye equals target. Example: an eye at target + (0, 0, 5) gives r =
  // 5, pitch 0, yaw π/2.
  if (auto eye = camera_vec3(keys, &CamKey::eye, t, ease)) {
    const glm::vec3 d = *eye - cam.target;
    const float r = std::max(std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z), 0.0001f);
    cam.distance = r;
    cam.pitch = std::asin(std::clamp(d.y / r, -1.0f, 1.0f));
    cam.yaw = std::atan2(d.z / r, d.x / r);
    scene.focus = r;
  } else {
    // Autofocus at the camera distance, which may be a keyed value or the scene's earlier one.
    scene.focus = cam.distance;
  }
  // Runs after autofocus, so an explicit focus replaces it.
  if (shot.dof) {
    if (shot.dof->aperture) scene.aperture = *shot.dof->aperture;
    if (shot.dof->focus) scene.focus = *shot.dof->focus;
  }
}

// Packs the centre xyz and the radius into expl, and the age, emission gain and ground amount into
// expl2.
void apply_burst(gem::GemScene& scene, const Shot& shot, float t) {
  if (!shot.burst) return;
  const Vec3 c = interp_vec3(shot.burst->center, t);
  const Vec3 p = interp_vec3(shot.burst->params, t);
  scene.expl = {c[0], c[1], c[2], p[0]};
  scene.expl2 = {p[1], p[2], shot.burst->ground, 0.0f};
}

// A keyed position beats the static one, and neither leaves the origin. Rotation prefers quat
// keys, then Euler keys, then the static Euler angles, then identity. Scale is never animated.
InstancePose Instance::at(float t) const {
  InstancePose pose;
  if (animate && animate->pos) pose.position = interp_vec3(*animate->pos, t);
  else if (pos) pose.position = *pos;

  glm::quat rotation;
  if (animate && animate->quat) rotation = quat_track(*animate->quat, t);
  else if (animate && animate->rot) rotation = euler_degrees(interp_vec3(*animate->rot, t));
  else rotation = euler_degrees(rot.value_or(Vec3{}));
  pose.rotation = util::to_xyzw(rotation);
  pose.scale = scale;
  return pose;
}

// Each parameter is read with smoothstep, and a parameter with no list comes back absent.
AnimValues Animate::resolve(float t) const {
  auto value = [t](const std::optional<std::vector<ParamKey>>& keys) {
    return eval_track(param_track(keys), t, ease_in_out);
  };
  return AnimValues{value(arc),     value(reveal),  value(taper),  value(decal_ink),
                    value(lugs),    value(block_w), value(chamfer)};
}

// Only the first "--quality" counts; when it is the last argument, with no value after it, the
// draft tier is returned.
Tier tier_from_argv(std::span<const std::string> args) {
  static constexpr Tier kDraft{"draft", 64, 1080, 1920};
  static constexpr Tier kPreview{"preview", 220, 720, 1280};
  static constexpr Tier kFinal{"final", 900, 1080, 1920};
  auto flag = std::find(args.begin(), args.end(), "--quality");
  if (flag == args.end() || flag + 1 == args.end()) return kDraft;
  if (flag[1] == "final") return kFinal;
  if (flag[1] == "preview") return kPreview;
  return kDraft;
}

bool clay_on(std::span<const std::string> args) {
  return std::find(args.begin(), args.end(), "--clay") != args.end();
}

// Only the builtin "tire" has shots, so "knobs" gives 3; an absent builtin reports an empty name.
std::expected<std::uint32_t, std::string> base_shot_index(const std::optional<std::string>& builtin,
                                                          std::string_view shot_id) {
  if (builtin && *builtin == "tire") {
    static constexpr std::pair<std::string_view, std::uint32_t> kShots[] = {
        {"lathe", 1}, {"array", 2}, {"knobs", 3}, {"material", 4}, {"hero", 5}};
    for (const auto& [id, number] : kShots) {
      if (id == shot_id) return number;
    }
    return std::unexpected(fmt::format("unknown tire shot id '{}'", shot_id));
  }
  return std::unexpected(fmt::format("unknown builtin model '{}' (M0 supports: tire)", builtin.value_or("")));
}

}  // namespace scene_data
