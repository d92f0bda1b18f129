#pragma once
// Motion files (".anim"): a JSON document of keyframes per bone, inverse-kinematics chains with
// moving targets and poles, and rotation limits, compiled against a loaded rig into one clip
// that plays by linear interpolation alone: eased segments and solved chains are baked into keys
// at 60 Hz. Bones are the rig's node names. Compiling reads only the rig's nodes and never
// changes the rig; the same document and rig always give the same clip.
//
// Every fault of a document ends the compile with one message (".anim: ..."), checked in a fixed
// order; warnings (limits violated by keyframes, loop seams) go to a sink and never stop it.
// Documents over 64 MiB, numbers beyond the f32 range (named by place and field, as the reader
// of scene documents names them) and clips that would need more than 2^24 keys are refused, so
// no document can make the compile run away or pose a figure at infinity.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>
#include <nlohmann/json.hpp>

#include "ik/ik.hpp"
#include "rig_import/rig_import.hpp"

namespace anim {

// The curve of a segment's fraction, applied to the segment ending at a key.
enum class Ease : std::uint8_t { linear = 0, in = 1, out = 2, in_out = 3, out_back = 4 };

// Exact, case-sensitive name. Error (no ".anim: " prefix):
// "unknown ease "{}" (valid: linear, in, out, in_out, out_back)".
[[nodiscard]] std::expected<Ease, std::string> parse_ease(std::string_view name);
// The eased fraction of c, which is clamped to [0, 1] first; out_back overshoots 1 before ending there.
[[nodiscard]] float ease(Ease e, float c);

// One key of one property: 3 values (translation, scale) or a quaternion x, y, z, w.
struct Key {
  std::vector<float> values;
  float t = 0.0f;
  Ease ease = Ease::linear;
};

struct PosKey {
  float t = 0.0f;
  glm::vec3 pos{0.0f};
  Ease ease = Ease::linear;
};

// An IK target or pole: a node of the rig (its origin in the pose being solved), or keyed
// positions in armature space (non-empty, times strictly increasing, none negative).
struct Target {
  std::optional<std::size_t> node;
  std::vector<PosKey> keys;
};

struct IkSpec {
  std::vector<std::size_t> chain;  // root to tip, each the parent of the next
  Target target;
  std::optional<Target> pole;
  glm::vec3 effector_offset{0.0f};  // in the tip's local frame
  float influence = 1.0f;
};

// Where warnings go, one line each without its line end.
using WarningSink = std::function<void(std::string_view)>;
// Writes each warning and a line end to standard error.
void warn_to_stderr(std::string_view line);

// The largest document text compile reads, and the most keys a compiled clip may hold.
inline constexpr std::size_t max_document_bytes = std::size_t(64) << 20;
inline constexpr std::uint64_t max_clip_keys = std::uint64_t(1) << 24;

// A target or pole value: a node name or an array of {"t", "pos", "ease"} keys. `label` names it
// in messages ("ik[0] target").
[[nodiscard]] std::expected<Target, std::string> parse_target(const nlohmann::json& value, const std::vector<rig_import::NodeTrs>& nodes,
                                                              std::string_view label);
// The target's point at `t`: a node's world origin, or the keyed positions eased between keys.
[[nodiscard]] glm::vec3 eval_target(const Target& target, float t, const std::vector<glm::mat4>& world);

// Compiles a motion document against the rig's nodes into one clip, or gives the first fault.
[[nodiscard]] std::expected<rig_import::Clip, std::string> compile(const rig_import::Rigged& rig, std::string_view text,
                                                                   const WarningSink& warn = warn_to_stderr);

// The IK stage of compile: bakes every chain's solved rotations at n + 1 samples (n = 60 per
// second of `duration`, at least 1), FK channels applied first at each sample, chains in order.
struct IkBake {
  std::vector<float> times;
  std::vector<std::size_t> bones;               // distinct chain joints in order of first appearance
  std::vector<std::vector<float>> rotations;    // per bone, x, y, z, w per sample
};
[[nodiscard]] IkBake bake_ik(const std::vector<rig_import::NodeTrs>& nodes, const std::vector<rig_import::Channel>& fk,
                             const ik::LimitTable& limits, const std::vector<IkSpec>& specs, float duration, const WarningSink& warn);
// The number of IK samples for a duration: max(ceil(60 × duration), 1) + 1, saturating.
[[nodiscard]] std::uint64_t ik_sample_count(float duration);

}  // namespace anim
