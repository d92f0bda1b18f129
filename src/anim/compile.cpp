// The motion compiler: document checks in a fixed order, FK channels with eased segments baked at
// 60 Hz, then the IK stage, whose rotation channels replace the FK rotations of its bones.
#include "anim/anim.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

#include "anim/number.hpp"
#include "util/json_reader.hpp"
#include "util/num.hpp"
#include "util/xform.hpp"

namespace anim {
namespace {

using nlohmann::json;

// Document rotations and limits are given in degrees and turned into radians when read. The
// reverse factor is used only to print limit warnings in degrees.
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kDegreesPerRadian = 57.29578f;

// Gives the member named key, or a shared static null when object is not an object or lacks the
// key. Callers can then look up nested members and test their type without checking that each
// level exists.
const json& member(const json& object, std::string_view key) {
  static const json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

std::string fixed(float t) { return util::format_f32_fixed(t); }

// The conjugate, which for a unit quaternion is its inverse. limit_warnings uses it to measure a
// keyed rotation from the bone's rest rotation.
glm::quat conj(const glm::quat& q) { return util::quat_xyzw(-q.x, -q.y, -q.z, q.w); }

// Bone names to the first node of that name.
class Bones {
 public:
  // try_emplace keeps the first index, so when several nodes share a name only the earliest is
  // ever found.
  explicit Bones(const std::vector<rig_import::NodeTrs>& nodes) : nodes_(nodes) {
    for (std::size_t i = 0; i < nodes.size(); ++i) first_.try_emplace(nodes[i].name, i);
  }
  // On a miss, the message lists every node name in node order, duplicates included. That list is
  // built only when the lookup fails.
  [[nodiscard]] std::expected<std::size_t, std::string> find(std::string_view label, const std::string& name) const {
    if (auto it = first_.find(name); it != first_.end()) return it->second;
    std::string valid;
    for (const auto& n : nodes_) {
      if (!valid.empty()) valid += ", ";
      valid += n.name;
    }
    return std::unexpected(fmt::format(".anim: {}: unknown bone \"{}\" (valid: {})", label, name, valid));
  }

 private:
  const std::vector<rig_import::NodeTrs>& nodes_;
  std::unordered_map<std::string, std::size_t> first_;
};

// State shared by the readers, which compile calls in a fixed order: read_limits first, because
// read_track's limit warnings consult the table, then each track, then each chain. duration grows
// to the latest key time seen, and baked_keys sums the sub-key bounds of every track read so far.
struct Compiler {
  const std::vector<rig_import::NodeTrs>& nodes;
  const WarningSink& warn;
  // Members initialize in declaration order, so nodes is bound before bones is built from it.
  // Moving this field above nodes would build from an unbound reference.
  Bones bones{nodes};
  ik::LimitTable limits{};
  std::vector<rig_import::Channel> channels{};
  std::vector<IkSpec> specs{};
  float duration = 0.0f;
  std::uint64_t baked_keys = 0;  // eased sub-keys so far

  std::expected<void, std::string> read_limits(const json& doc);
  std::expected<void, std::string> read_track(const std::string& bone, const json& keys);
  std::expected<void, std::string> read_chain(const json& element, std::size_t index);
  void limit_warnings(const std::string& bone, std::size_t node, const std::vector<Key>& keys);
  void seam_warning(const std::string& bone, std::uint8_t path, const std::vector<Key>& keys);
  rig_import::Channel build_channel(std::size_t node, std::uint8_t path, const std::vector<Key>& keys) const;
};

std::expected<void, std::string> too_many_keys(std::uint64_t count) {
  return std::unexpected(fmt::format(".anim: clip would need {} keys (limit {})", count, max_clip_keys));
}

// A missing or non-object "limits" means no limits. Each bone must resolve and carry a "rotate"
// object with only x, y or z members, each a pair [min, max] in degrees; a non-number element
// falls back to -180 or 180. Example: {"x": [-45, 90]} stores about -0.785 and 1.571 radians for
// axis 0.
std::expected<void, std::string> Compiler::read_limits(const json& doc) {
  const json& table = member(doc, "limits");
  if (!table.is_object()) return {};
  for (const auto& [bone, value] : table.items()) {
    auto node = bones.find("limits", bone);
    if (!node) return std::unexpected(node.error());
    const json& rotate = member(value, "rotate");
    if (!rotate.is_object()) return std::unexpected(fmt::format(".anim: limits \"{}\": only \"rotate\" limits are supported", bone));
    ik::Limit limit;
    for (const auto& [axis, range] : rotate.items()) {
      int a = axis == "x" ? 0 : axis == "y" ? 1 : axis == "z" ? 2 : -1;
      if (a < 0) return std::unexpected(fmt::format(".anim: limits \"{}\": unknown axis \"{}\"", bone, axis));
      if (!range.is_array() || range.size() != 2)
        return std::unexpected(fmt::format(".anim: limits \"{}\" {}: need [min, max]", bone, axis));
      auto where = [&] { return fmt::format("limits \"{}\"", bone); };
      auto lo = document_f32(range[0], -180.0f, where, axis);
      if (!lo) return std::unexpected(lo.error());
      auto hi = document_f32(range[1], 180.0f, where, axis);
      if (!hi) return std::unexpected(hi.error());
      limit.min[a] = *lo * kRadiansPerDegree;
      limit.max[a] = *hi * kRadiansPerDegree;
    }
    limits[*node] = limit;
  }
  return {};
}

// Warns for every keyed rotation outside its bone's limit by more than 0.001 radian.
void Compiler::limit_warnings(const std::string& bone, std::size_t node, const std::vector<Key>& keys) {
  // Limits bound the offset from rest, not the absolute rotation: each key is taken relative to
  // the rest rotation and split into XYZ Euler angles. Example: a key turned 40° about x from
  // rest, under limit x [-45, 30], reports 40.0° outside [-45.0, 30.0], and the key is kept as
  // written.
  auto it = limits.find(node);
  if (it == limits.end()) return;
  const ik::Limit& limit = it->second;
  for (const auto& key : keys) {
    const glm::quat q = util::quat_xyzw(key.values[0], key.values[1], key.values[2], key.values[3]);
    const glm::vec3 angles = util::euler_xyz_from_quat(conj(nodes[node].rotation) * q);
    for (int a = 0; a < 3; ++a)
      if (angles[a] < limit.min[a] - 0.001f || angles[a] > limit.max[a] + 0.001f)
        warn(fmt::format(".anim: \"{}\" key t={} violates limit {}: {:.1f}\u00b0 outside [{:.1f}, {:.1f}]", bone, fixed(key.t),
                         "xyz"[a], angles[a] * kDegreesPerRadian, limit.min[a] * kDegreesPerRadian, limit.max[a] * kDegreesPerRadian));
  }
}

// For rotations, each component adds the smaller of |a - b| and |a + b|, since q and -q are the
// same rotation. A single key compares with itself and never warns. Example: translate [0, 0, 0]
// first and [0, 0.002, 0] last sum to 0.002, which warns.
void Compiler::seam_warning(const std::string& bone, std::uint8_t path, const std::vector<Key>& keys) {
  const auto& a = keys.front().values;
  const auto& b = keys.back().values;
  float sum = 0.0f;
  for (std::size_t c = 0; c < std::min(a.size(), b.size()); ++c)
    sum += path == rig_import::path_rotation ? std::min(std::abs(a[c] - b[c]), std::abs(a[c] + b[c])) : std::abs(a[c] - b[c]);
  if (sum > 0.001f) warn(fmt::format(".anim: \"{}\" first/last keys differ, loop seam will pop", bone));
}

// The number of sub-keys an eased segment gets: an upper bound, exact while the times are small
// enough for 1/60 steps to register.
std::uint64_t sub_key_bound(const Key& k0, const Key& k1) {
  // Uses the same float test as build_channel, so both agree which segments get sub-keys. Example:
  // times 0 and 0.5 give ceil(30) + 1 = 31, while build_channel emits 29, from 1/60 to 29/60.
  // Counts of 1.8e19 or more saturate, since converting a double beyond the u64 range is
  // undefined.
  if (k1.ease == Ease::linear || !(k0.t + 1.0f / 60.0f < k1.t)) return 0;
  const double n = std::ceil((double(k1.t) - double(k0.t)) * 60.0) + 1.0;
  return n >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

rig_import::Channel Compiler::build_channel(std::size_t node, std::uint8_t path, const std::vector<Key>& keys) const {
  rig_import::Channel ch;
  ch.node = node;
  ch.path = path;
  ch.times.push_back(keys.front().t);
  ch.values.insert(ch.values.end(), keys.front().values.begin(), keys.front().values.end());
  for (std::size_t k = 1; k < keys.size(); ++k) {
    const Key &k0 = keys[k - 1], &k1 = keys[k];
    if (k1.ease != Ease::linear && k0.t + 1.0f / 60.0f < k1.t) {
      for (std::uint32_t i = 1;; ++i) {
        const float s = k0.t + static_cast<float>(i) / 60.0f;
        if (!(s < k1.t)) break;
        const float v = ease(k1.ease, (s - k0.t) / (k1.t - k0.t));
        ch.times.push_back(s);
        if (path == rig_import::path_rotation) {
          const glm::quat q0 = util::quat_xyzw(k0.values[0], k0.values[1], k0.values[2], k0.values[3]);
          const glm::quat q1 = util::quat_xyzw(k1.values[0], k1.values[1], k1.values[2], k1.values[3]);
          const auto q = util::to_xyzw(util::slerp_shorter(q0, q1, v));
          ch.values.insert(ch.values.end(), q.begin(), q.end());
        } else {
          for (std::size_t c = 0; c < std::min(k0.values.size(), k1.values.size()); ++c)
            ch.values.push_back(k0.values[c] + (k1.values[c] - k0.values[c]) * v);
        }
      }
    }
    ch.times.push_back(k1.t);
    ch.values.insert(ch.values.end(), k1.values.begin(), k1.values.end());
  }
  return ch;
}

// Each key needs a numeric "t" that is not negative and is strictly above the previous time. A key
// may carry any subset of translate, rotate and scale. Each property present becomes a key of its
// own channel, sharing that time and ease, so properties can be keyed at different times.
std::expected<void, std::string> Compiler::read_track(const std::string& bone, const json& track) {
  auto node = bones.find("tracks", bone);
  if (!node) return std::unexpected(node.error());
  if (!track.is_array()) return std::unexpected(fmt::format(".anim: track \"{}\" must be an array of keys", bone));
  if (track.empty()) return std::unexpected(fmt::format(".anim: track \"{}\" has no keys", bone));
  // Both this array and names below are indexed by the path code, so the three codes must be 0, 1
  // and 2 in that order.
  std::vector<Key> lists[3];  // by path code: translation, rotation, scale
  std::optional<float> previous;
  for (const auto& key : track) {
    const json& t_value = member(key, "t");
    if (!t_value.is_number()) return std::unexpected(fmt::format(".anim: \"{}\" key missing \"t\"", bone));
    auto t_read = document_f32(t_value, 0.0f, [&] { return fmt::format("track \"{}\"", bone); }, "t");
    if (!t_read) return std::unexpected(t_read.error());
    const float t = *t_read;
    if (t < 0.0f) return std::unexpected(fmt::format(".anim: \"{}\" key t={} < 0", bone, fixed(t)));
    if (previous && !(t > *previous)) return std::unexpected(fmt::format(".anim: \"{}\" keys must be sorted by increasing t", bone));
    previous = t;
    Ease e = Ease::linear;
    // A missing or non-string "ease" leaves the key linear.
    if (const json& name = member(key, "ease"); name.is_string()) {
      auto parsed = parse_ease(name.get_ref<const std::string&>());
      if (!parsed) return std::unexpected(parsed.error());
      e = *parsed;
    }
    bool any = false;
    for (std::uint8_t path : {rig_import::path_translation, rig_import::path_rotation, rig_import::path_scale}) {
      static constexpr const char* names[] = {"translate", "rotate", "scale"};
      const char* property = names[path];
      auto it = key.find(property);
      if (it == key.end()) continue;
      if (!it->is_array()) return std::unexpected(fmt::format(".anim: \"{}\" \"{}\" must be an array", bone, property));
      if (it->size() != 3)
        return std::unexpected(fmt::format(".anim: \"{}\" \"{}\" needs 3 numbers, got {}", bone, property, it->size()));
      auto read = document_vec3(*it, [&] { return fmt::format("track \"{}\" key t={}", bone, fixed(t)); }, property);
      if (!read) return std::unexpected(read.error());
      const glm::vec3 v = *read;
      Key k;
      k.t = t;
      k.ease = e;
      if (path == rig_import::path_rotation) {
        // Rotations are written as XYZ Euler degrees and stored as a quaternion x, y, z, w.
        const auto q = util::to_xyzw(util::quat_from_euler_xyz(v * kRadiansPerDegree));
        k.values.assign(q.begin(), q.end());
      } else {
        k.values = {v.x, v.y, v.z};
      }
      lists[path].push_back(std::move(k));
      any = true;
    }
    if (!any) return std::unexpected(fmt::format(".anim: \"{}\" key at t={} has no rotate/translate/scale", bone, fixed(t)));
  }
  duration = std::max(duration, *previous);

  // Counted before anything is built, so a document cannot ask for endless sub-keys.
  for (const auto& keys : lists)
    for (std::size_t k = 1; k < keys.size(); ++k) {
      const std::uint64_t n = sub_key_bound(keys[k - 1], keys[k]);
      baked_keys = n > UINT64_MAX - baked_keys ? UINT64_MAX : baked_keys + n;
    }
  // The check runs on the running total after each track. The first track that pushes it over the
  // limit ends the compile before its channels are built.
  if (baked_keys > max_clip_keys) return too_many_keys(baked_keys);

  // Each bone's channels are appended in the order translation, rotation, scale. Only rotation
  // keys get limit warnings, while every property present gets a seam check.
  for (std::uint8_t path : {rig_import::path_translation, rig_import::path_rotation, rig_import::path_scale}) {
    const auto& keys = lists[path];
    if (keys.empty()) continue;
    if (path == rig_import::path_rotation) limit_warnings(bone, *node, keys);
    seam_warning(bone, path, keys);
    channels.push_back(build_channel(*node, path, keys));
  }
  return {};
}

// "chain" must be an array of at least two known bone names, each the direct child of the one
// before. Then come the effector, a required "target", an optional "pole", and "influence", which
// is 1 when absent or not a number. Node targets have no keys and leave the duration alone.
std::expected<void, std::string> Compiler::read_chain(const json& element, std::size_t index) {
  const std::string label = fmt::format("ik[{}]", index);
  IkSpec spec;
  const json& chain = member(element, "chain");
  if (!chain.is_array()) return std::unexpected(fmt::format(".anim: {} needs \"chain\" [root..tip]", label));
  if (chain.size() < 2) return std::unexpected(fmt::format(".anim: {} chain needs at least 2 bones", label));
  for (const auto& entry : chain) {
    if (!entry.is_string()) return std::unexpected(fmt::format(".anim: {} chain entries are bone names", label));
    auto node = bones.find(label, entry.get_ref<const std::string&>());
    if (!node) return std::unexpected(node.error());
    spec.chain.push_back(*node);
  }
  // Example: ["hip", "knee", "foot"] requires knee's parent to be hip and foot's parent to be
  // knee.
  for (std::size_t k = 1; k < spec.chain.size(); ++k)
    if (nodes[spec.chain[k]].parent != spec.chain[k - 1])
      return std::unexpected(fmt::format(".anim: {}: \"{}\" is not a direct child of \"{}\"", label, nodes[spec.chain[k]].name,
                                         nodes[spec.chain[k - 1]].name));

  const json& offset = member(element, "effector_offset");
  const json& effector = member(element, "effector");
  // A numeric "effector_offset" array wins over an "effector" bone name. With neither, the offset
  // stays zero, the tip's own origin.
  if (offset.is_array()) {
    if (offset.size() != 3) return std::unexpected(fmt::format(".anim: {} effector_offset needs [x,y,z]", label));
    auto read = document_vec3(offset, [&] { return label; }, "effector_offset");
    if (!read) return std::unexpected(read.error());
    spec.effector_offset = *read;
  } else if (effector.is_string()) {
    auto node = bones.find(label, effector.get_ref<const std::string&>());
    if (!node) return std::unexpected(node.error());
    // The effector bone's rest position in the tip's rest frame; a singular tip frame gives 0.
    const auto rest = rig_import::world_matrices(nodes, ik::rest_pose(nodes));
    const glm::mat4& tip = rest[spec.chain.back()];
    if (glm::determinant(tip) != 0.0f) {
      const glm::vec3 p(glm::inverse(tip) * glm::vec4(glm::vec3(rest[*node][3]), 1.0f));
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) spec.effector_offset = p;
    }
  }

  // An element that is not an object fails here with the same message as one without a target.
  if (!element.is_object() || !element.contains("target")) return std::unexpected(fmt::format(".anim: {} needs \"target\"", label));
  auto target = parse_target(element["target"], nodes, label + " target");
  if (!target) return std::unexpected(target.error());
  spec.target = std::move(*target);
  if (element.contains("pole")) {
    auto pole = parse_target(element["pole"], nodes, label + " pole");
    if (!pole) return std::unexpected(pole.error());
    spec.pole = std::move(*pole);
  }
  auto influence = document_f32(member(element, "influence"), 1.0f, [&] { return label; }, "influence");
  if (!influence) return std::unexpected(influence.error());
  spec.influence = *influence;
  for (const Target* t : {&spec.target, spec.pole ? &*spec.pole : nullptr})
    if (t && !t->keys.empty()) duration = std::max(duration, t->keys.back().t);
  specs.push_back(std::move(spec));
  return {};
}

}  // namespace

// Faults are checked in this order: size, JSON syntax, "space", limits, the presence of tracks or
// chains, tracks, chains, "duration", then the total key count with IK. nlohmann::json keeps
// object members sorted, so tracks are read in bone-name order. A missing or non-string "name"
// gives "motion".
std::expected<rig_import::Clip, std::string> compile(const rig_import::Rigged& rig, std::string_view text, const WarningSink& warn) {
  if (text.size() > max_document_bytes) return std::unexpected(".anim: document over 64 MiB");
  util::json::Reader reader(text);
  auto parsed = reader.tree();
  // finish runs only while the reader is still ok, so the first parse error is the one reported.
  if (reader.ok()) reader.finish();
  if (!reader.ok() || !parsed) return std::unexpected(".anim: " + reader.error());
  const json& doc = *parsed;

  rig_import::Clip clip;
  const json& name = member(doc, "name");
  clip.name = name.is_string() ? name.get<std::string>() : "motion";
  if (const json& space = member(doc, "space"); space.is_string() && space != "armature")
    return std::unexpected(fmt::format(".anim: space \"{}\" unsupported (only \"armature\")", space.get_ref<const std::string&>()));

  Compiler c{rig.nodes, warn};
  if (auto done = c.read_limits(doc); !done) return std::unexpected(done.error());
  const json& tracks = member(doc, "tracks");
  const json& chains = member(doc, "ik");
  const bool has_tracks = tracks.is_object() && !tracks.empty();
  const bool has_chains = chains.is_array() && !chains.empty();
  if (!has_tracks && !has_chains) return std::unexpected(".anim: no tracks and no ik chains");
  if (has_tracks)
    for (const auto& [bone, keys] : tracks.items())
      if (auto done = c.read_track(bone, keys); !done) return std::unexpected(done.error());
  if (has_chains)
    for (std::size_t i = 0; i < chains.size(); ++i)
      if (auto done = c.read_chain(chains[i], i); !done) return std::unexpected(done.error());

  // A numeric "duration" replaces the computed one even when it is shorter. Anything else is
  // ignored.
  float duration = c.duration;
  if (const json& explicit_duration = member(doc, "duration"); explicit_duration.is_number()) {
    auto read = document_f32(explicit_duration, 0.0f, [] { return std::string(); }, "duration");
    if (!read) return std::unexpected(read.error());
    duration = *read;
  }
  // The floor keeps sampling non-empty: a single key at t=0 gives 0.001 s, which still yields 2 IK
  // samples.
  duration = std::max(duration, 0.001f);

  // IK keys are counted before baking, with bones gathered exactly as bake_ik gathers them. Every
  // chain has at least two bones, so the division below never divides by zero. Example: 2 s over 3
  // distinct bones gives 121 samples and 363 keys.
  if (!c.specs.empty()) {
    std::vector<std::size_t> ik_bones;
    for (const auto& spec : c.specs)
      for (std::size_t j : spec.chain)
        if (std::find(ik_bones.begin(), ik_bones.end(), j) == ik_bones.end()) ik_bones.push_back(j);
    const std::uint64_t samples = ik_sample_count(duration);
    const std::uint64_t ik_keys = samples > UINT64_MAX / ik_bones.size() ? UINT64_MAX : samples * ik_bones.size();
    const std::uint64_t total = ik_keys > UINT64_MAX - c.baked_keys ? UINT64_MAX : ik_keys + c.baked_keys;
    if (total > max_clip_keys) return std::unexpected(fmt::format(".anim: clip would need {} keys (limit {})", total, max_clip_keys));

    IkBake baked = bake_ik(rig.nodes, c.channels, c.limits, c.specs, duration, warn);
    // FK rotation channels of IK bones are dropped only after baking, since bake_ik starts each
    // sample from them. Translation and scale channels stay.
    std::erase_if(c.channels, [&](const rig_import::Channel& ch) {
      return ch.path == rig_import::path_rotation && std::find(baked.bones.begin(), baked.bones.end(), ch.node) != baked.bones.end();
    });
    // Baked channels follow the FK ones in bake_ik's bone order, each with its own copy of the
    // sample times.
    for (std::size_t b = 0; b < baked.bones.size(); ++b) {
      rig_import::Channel ch;
      ch.node = baked.bones[b];
      ch.path = rig_import::path_rotation;
      ch.times = baked.times;
      ch.values = std::move(baked.rotations[b]);
      c.channels.push_back(std::move(ch));
    }
  }
  clip.channels = std::move(c.channels);
  clip.duration = duration;
  return clip;
}

}  // namespace anim
