// Eases, IK targets and the IK stage of the motion compiler.
#include "anim/anim.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "anim/number.hpp"
#include "util/num.hpp"
#include "util/term.hpp"
#include "util/xform.hpp"

namespace anim {

std::expected<Ease, std::string> parse_ease(std::string_view name) {
  if (name == "linear") return Ease::linear;
  if (name == "in") return Ease::in;
  if (name == "out") return Ease::out;
  if (name == "in_out") return Ease::in_out;
  if (name == "out_back") return Ease::out_back;
  return std::unexpected(fmt::format("unknown ease \"{}\" (valid: linear, in, out, in_out, out_back)", name));
}

// c is clamped first, so every ease runs from 0 at c = 0 to 1 at c = 1. in is c³, out mirrors it,
// in_out is the quintic 6c⁵ − 15c⁴ + 10c³, and out_back passes 1 before settling. Example:
// out_back at c = 0.8 gives 1 − 0.0216 + 0.0681 ≈ 1.046.
float ease(Ease e, float c) {
  c = std::min(std::max(c, 0.0f), 1.0f);
  switch (e) {
    case Ease::linear: return c;
    case Ease::in: return c * c * c;
    case Ease::out: {
      const float d = 1.0f - c;
      return 1.0f - d * d * d;
    }
    case Ease::in_out: return c * c * c * (c * (6.0f * c - 15.0f) + 10.0f);
    case Ease::out_back: {
      const float d = c - 1.0f;
      return 1.0f + 2.70158f * d * d * d + 1.70158f * d * d;
    }
  }
  // Reached only for a value outside the enumerators, which then acts as linear.
  return c;
}

void warn_to_stderr(std::string_view line) { util::put_line(stderr, line); }

// A string resolves to the first node of that exact name. An array needs at least one object key.
// Each key needs a numeric "t" that is not negative and exceeds the previous one, and a "pos" of
// three finite numbers. A string "ease" must be a known name; anything else leaves the key linear.
std::expected<Target, std::string> parse_target(const nlohmann::json& value, const std::vector<rig_import::NodeTrs>& nodes,
                                                std::string_view label) {
  Target target;
  if (value.is_string()) {
    const auto& name = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i].name == name) {
        target.node = i;
        return target;
      }
    return std::unexpected(fmt::format(".anim: {}: unknown node \"{}\"", label, name));
  }
  if (!value.is_array()) return std::unexpected(fmt::format(".anim: {} must be a node name or an array of pos keys", label));
  if (value.empty()) return std::unexpected(fmt::format(".anim: {}: empty key array", label));
  for (const auto& key : value) {
    const nlohmann::json* t = key.is_object() && key.contains("t") ? &key["t"] : nullptr;
    if (!t || !t->is_number()) return std::unexpected(fmt::format(".anim: {} key missing \"t\"", label));
    PosKey k;
    auto t_read = document_f32(*t, 0.0f, [&] { return std::string(label); }, "t");
    if (!t_read) return std::unexpected(t_read.error());
    k.t = *t_read;
    if (k.t < 0.0f) return std::unexpected(fmt::format(".anim: {} key t={} < 0", label, util::format_f32_fixed(k.t)));
    if (!target.keys.empty() && !(k.t > target.keys.back().t))
      return std::unexpected(fmt::format(".anim: {} keys must be sorted by increasing t", label));
    const auto pos = key.find("pos");
    if (pos == key.end() || !pos->is_array() || pos->size() != 3)
      return std::unexpected(fmt::format(".anim: {} key at t={} needs \"pos\" [x,y,z]", label, util::format_f32_fixed(k.t)));
    auto read = document_vec3(*pos, [&] { return fmt::format("{} key t={}", label, util::format_f32_fixed(k.t)); }, "pos");
    if (!read) return std::unexpected(read.error());
    k.pos = *read;
    if (auto e = key.find("ease"); e != key.end() && e->is_string()) {
      auto parsed = parse_ease(e->get_ref<const std::string&>());
      if (!parsed) return std::unexpected(parsed.error());
      k.ease = *parsed;
    }
    target.keys.push_back(k);
  }
  return target;
}

// Node targets read column 3 of the node's world matrix, its origin. Keyed targets hold the first
// position up to the first key and the last position from the last key on. Between them, the
// segment is eased by its later key's ease. Example: (0, 0, 0) at 0 and (0, 2, 0) at 1 with ease
// out give (0, 1.75, 0) at 0.5.
glm::vec3 eval_target(const Target& target, float t, const std::vector<glm::mat4>& world) {
  if (target.node) return glm::vec3(world[*target.node][3]);
  const auto& keys = target.keys;
  if (keys.empty()) return glm::vec3(0.0f);
  if (keys.size() == 1 || !(t > keys.front().t)) return keys.front().pos;
  if (!(t < keys.back().t)) return keys.back().pos;
  // The first key later than t, and the one before it.
  std::size_t k = static_cast<std::size_t>(
      std::upper_bound(keys.begin(), keys.end(), t, [](float v, const PosKey& key) { return v < key.t; }) - keys.begin());
  // The clamp keeps both indices in range, and the span floor below keeps the division finite.
  k = std::clamp<std::size_t>(k, 1, keys.size() - 1);
  const PosKey &k0 = keys[k - 1], &k1 = keys[k];
  const float c = (t - k0.t) / std::max(k1.t - k0.t, 1e-9f);
  const float v = ease(k1.ease, c);
  return k0.pos * (1.0f - v) + k1.pos * v;
}

// Example: 1.5 s gives ceil(90) = 90 intervals and 91 samples; 0.001 s gives 1 interval and 2
// samples.
std::uint64_t ik_sample_count(float duration) {
  const float n = std::max(std::ceil(60.0f * duration), 1.0f);
  if (!(n < 4294967296.0f)) return 4294967296ull;  // u32 saturates at 2^32 - 1, plus the sample at 0
  return static_cast<std::uint64_t>(n) + 1;
}

// Bones are gathered in first-appearance order, as compile gathers them, so rotation b matches
// compile's bone b. Each sample starts from the rest pose, applies every FK channel at t with
// rotations normalized, then solves the chains in order on that one pose.
IkBake bake_ik(const std::vector<rig_import::NodeTrs>& nodes, const std::vector<rig_import::Channel>& fk, const ik::LimitTable& limits,
               const std::vector<IkSpec>& specs, float duration, const WarningSink& warn) {
  IkBake out;
  for (const auto& spec : specs)
    for (std::size_t j : spec.chain)
      if (std::find(out.bones.begin(), out.bones.end(), j) == out.bones.end()) out.bones.push_back(j);
  out.rotations.resize(out.bones.size());
  const std::uint64_t samples = ik_sample_count(duration);
  out.times.reserve(samples);
  for (auto& r : out.rotations) r.reserve(samples * 4);

  const rig_import::LocalPose rest = ik::rest_pose(nodes);
  rig_import::LocalPose pose;
  for (std::uint64_t k = 0; k < samples; ++k) {
    // Samples fall every 1/60 s, with the last clamped onto the duration. Example: 1.01 s gives 62
    // samples, the last at 1.01 s instead of 61/60.
    const float t = std::min(static_cast<float>(k) / 60.0f, duration);
    pose = rest;
    for (const auto& ch : fk) {
      const auto v = rig_import::sample(ch, rig_import::path_components(ch.path), t);
      auto& x = pose[ch.node];
      if (ch.path == rig_import::path_rotation) x.rotation = util::quat_normalize(util::quat_xyzw(v[0], v[1], v[2], v[3]));
      else if (ch.path == rig_import::path_translation) x.translation = {v[0], v[1], v[2]};
      else x.scale = {v[0], v[1], v[2]};
    }
    for (const auto& spec : specs) {
      // World matrices are rebuilt before each chain, so each chain and each node target sees the
      // pose as the chains before it left it.
      const std::vector<glm::mat4> world = rig_import::world_matrices(nodes, pose);
      const glm::vec3 target = eval_target(spec.target, t, world);
      std::optional<glm::vec3> pole;
      if (spec.pole) pole = eval_target(*spec.pole, t, world);
      ik::solve(nodes, pose, {spec.chain, spec.effector_offset, spec.influence}, target, pole, limits, rest);
    }
    out.times.push_back(t);
    for (std::size_t b = 0; b < out.bones.size(); ++b) {
      const auto q = util::to_xyzw(pose[out.bones[b]].rotation);
      out.rotations[b].insert(out.rotations[b].end(), q.begin(), q.end());
    }
  }

  // Uses the same q/-q rule as track seams but a looser 0.01 threshold. At least 2 samples always
  // exist, so each list holds at least 8 floats.
  for (std::size_t b = 0; b < out.bones.size(); ++b) {
    const auto& r = out.rotations[b];
    const std::size_t last = r.size() - 4;
    float sum = 0.0f;
    for (int c = 0; c < 4; ++c) sum += std::min(std::abs(r[c] - r[last + c]), std::abs(r[c] + r[last + c]));
    if (sum > 0.01f)
      warn(fmt::format(".anim: ik chain bone \"{}\" first/last solved rotations differ \u2014 loop seam will pop", nodes[out.bones[b]].name));
  }
  return out;
}

}  // namespace anim
