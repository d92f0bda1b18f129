#pragma once
// The JSON scene document: a model, presets and an ordered list of shots with camera keys and
// optional depth of field, motion blur, explosion and parameter tracks. Loaded once into plain
// read-only records; evaluating a shot at a shot time t (0 at its first frame, 1 at its last)
// writes camera, depth of field and explosion values into a gem::GemScene.
//
// Every record reads from a JSON object (fields by name, unknown names skipped) or from an array
// (fields by position, in declaration order below).
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "gem/gem.hpp"
#include "ops/ops.hpp"
#include "presets/presets.hpp"

namespace util::json {
class Reader;
}

namespace scene_data {

// Scene documents are small; a file beyond this is not one, whoever reads it.
inline constexpr std::size_t max_document_bytes = std::size_t(256) << 20;

using Vec2 = std::array<float, 2>;
using Vec3 = std::array<float, 3>;
using Vec4 = std::array<float, 4>;

// Key times are normalised shot time.
struct Vec3Key {
  float t = 0.0f;
  Vec3 v{};
};
struct QuatKey {
  float t = 0.0f;
  Vec4 v{};  // x, y, z, w; need not be normalised
};
struct ParamKey {
  float t = 0.0f;
  float v = 0.0f;
};

struct Meta {
  std::string name;
  std::uint32_t fps = 30;  // nominal; the reel job takes its rate from its own options
};

// Keyed position and rotation of a placed model; present lists replace the static values.
struct InstanceAnim {
  std::optional<std::vector<Vec3Key>> pos;
  std::optional<std::vector<Vec3Key>> rot;   // Euler degrees
  std::optional<std::vector<QuatKey>> quat;  // wins over rot
};

// Carried with the document, not interpreted: a point or a name.
struct Pivot {
  std::variant<Vec3, std::string> value;
};

// Pose of an instance at a time: rotation x, y, z, w, position, uniform scale.
struct InstancePose {
  Vec4 rotation{0.0f, 0.0f, 0.0f, 1.0f};
  Vec3 position{};
  float scale = 1.0f;
};

// One GLB model placed, animated and shown in a time window [vis[0], vis[1]).
struct Instance {
  std::string glb;
  std::optional<Vec3> pos;
  std::optional<Vec3> rot;  // Euler degrees about x, then y, then z
  float scale = 1.0f;
  std::optional<InstanceAnim> animate;
  std::optional<Vec2> vis;
  std::optional<std::string> role;
  std::optional<Pivot> pivot;

  // Ignores vis, role and pivot (the frame builder skips hidden instances first).
  [[nodiscard]] InstancePose at(float t) const;
};

// What the shots show; the frame builder uses the first present of instances, glb, ops, builtin.
struct Model {
  std::optional<std::string> builtin;
  // The inline op graph (null or absent: none).
  std::optional<ops::OpList> ops;
  std::optional<std::string> glb;
  std::optional<std::vector<Instance>> instances;
};

// One camera key; each optional field forms its own track from the keys that carry it.
struct CamKey {
  float t = 0.0f;
  std::optional<float> distance;
  std::optional<float> yaw;    // radians
  std::optional<float> pitch;  // radians
  std::optional<float> fov;    // degrees
  std::optional<Vec3> target;
  std::optional<Vec3> eye;   // replaces distance, yaw and pitch relative to the target
  std::optional<Vec3> look;  // replaces the target
};

struct Camera {
  std::string ease = "in_out";  // "linear", "out", anything else smoothstep
  std::vector<CamKey> keys;
};

struct Dof {
  std::optional<float> aperture;
  std::optional<float> focus;
};

struct MotionBlur {
  float shutter = 0.0f;  // fraction of one frame interval
  std::uint32_t samples = 8;
};

// Explosion volume: centre keys, (radius, age, emission gain) keys and a ground-burst amount.
struct Burst {
  std::vector<Vec3Key> center;
  std::vector<Vec3Key> params;
  float ground = 0.0f;
};

// Values of the parameter tracks at a time; absent when a track has no keys.
struct AnimValues {
  std::optional<float> arc, reveal, taper, decal_ink, lugs, block_w, chamfer;
};

// Parameter tracks of the tyre construction model.
struct Animate {
  std::optional<std::vector<ParamKey>> arc, reveal, taper, decal_ink, lugs, block_w, chamfer;

  [[nodiscard]] AnimValues resolve(float t) const;
};

struct Shot {
  std::string id;
  float dur = 3.0f;  // seconds
  Camera camera;
  std::optional<Dof> dof;
  std::optional<Animate> animate;
  std::optional<MotionBlur> motion_blur;
  std::optional<Burst> burst;
};

// Carried with the document, not interpreted.
struct Links {
  std::string mode;
  std::optional<std::string> hub;
  std::optional<std::string> node;
  bool markers = true;
  std::optional<std::string> hub_label;
  std::optional<std::string> node_label;
};

using TextMap = std::map<std::string, std::string>;

// Largest scene document read: documents are small; anything near this is not one.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t(256) << 20;

struct Scene {
  Meta meta;
  Model model;
  std::optional<std::string> format;  // "formats/{}.md"
  std::optional<std::string> style;   // "styles/{}.md"
  std::optional<std::string> world;
  std::optional<std::string> hud;
  std::optional<Links> links;
  std::optional<TextMap> style_inline;   // used instead of `style` when present
  std::optional<TextMap> format_inline;  // used instead of `format` when present
  std::vector<Shot> shots;

  // Reads a whole file. Errors: "read {path}: {reason}", "parse {path}: {reader message}".
  [[nodiscard]] static std::expected<Scene, std::string> load(const std::filesystem::path& path);
  // The text of a file already read from `path`, checked and read as load does after its read:
  // "read {path}: stream did not contain valid UTF-8", "parse {path}: {reader message}".
  [[nodiscard]] static std::expected<Scene, std::string> from_file_text(const std::filesystem::path& path, std::string_view text);
  // Reads a document from text; the error is the reader's message with its position. A number
  // beyond the f32 range is refused ("invalid value: floating point `1e+39`, expected f32 in field
  // `distance`"), never read as an infinity.
  [[nodiscard]] static std::expected<Scene, std::string> parse(std::string_view text);
};

// The look a document asks for: `style_inline` when present, else the preset named by `style`,
// else the preset "product-studio-grey".
[[nodiscard]] presets::Style document_style(const Scene& scene);
// The output format: `format_inline` when present, else the preset named by `format`, else none.
[[nodiscard]] presets::Format document_format(const Scene& scene);

// Record readers, one per record (found by the generic list and optional readers).
void read_into(util::json::Reader& r, Vec3Key& v);
void read_into(util::json::Reader& r, QuatKey& v);
void read_into(util::json::Reader& r, ParamKey& v);
void read_into(util::json::Reader& r, Meta& v);
void read_into(util::json::Reader& r, InstanceAnim& v);
void read_into(util::json::Reader& r, Pivot& v);
void read_into(util::json::Reader& r, Instance& v);
void read_into(util::json::Reader& r, Model& v);
void read_into(util::json::Reader& r, CamKey& v);
void read_into(util::json::Reader& r, Camera& v);
void read_into(util::json::Reader& r, Dof& v);
void read_into(util::json::Reader& r, MotionBlur& v);
void read_into(util::json::Reader& r, Burst& v);
void read_into(util::json::Reader& r, Animate& v);
void read_into(util::json::Reader& r, Shot& v);
void read_into(util::json::Reader& r, Links& v);
void read_into(util::json::Reader& r, Scene& v);

// ---------------------------------------------------------------------------------------------
// Evaluation

using EaseFn = float (*)(float);
// c = f clamped to [0, 1]: smoothstep c²(3 − 2c), and 1 − (1 − c)².
[[nodiscard]] float ease_in_out(float f);
[[nodiscard]] float ease_out(float f);
[[nodiscard]] float ease_linear(float f);
// "linear" and "out" by exact comparison; anything else smoothstep.
[[nodiscard]] EaseFn ease_fn(std::string_view name);

// One track: (time, value) pairs in document order, never sorted.
using Track = std::vector<std::pair<float, float>>;
// The keyframe rule: no pairs give nothing; at or before the first pair's time its value, at or
// after the last pair's time the last value; else the first segment holding t, eased; when no
// segment holds t (keys out of order) the last value.
[[nodiscard]] std::optional<float> eval_track(const Track& track, float t, EaseFn ease);
// The pairs (key t, field) of the keys that carry the field, in list order.
[[nodiscard]] Track track_scalar(std::span<const CamKey> keys, std::optional<float> CamKey::*field);
// Each component of a Vec3Key list at t with smoothstep; an empty list gives 0 per component.
[[nodiscard]] Vec3 interp_vec3(std::span<const Vec3Key> keys, float t);

// Writes the shot's camera, autofocus and depth of field at t.
void apply_camera(gem::GemScene& scene, const Shot& shot, float t);
// Writes the shot's explosion volume at t into expl and expl2.
void apply_burst(gem::GemScene& scene, const Shot& shot, float t);

// ---------------------------------------------------------------------------------------------
// Command-line switches of the document jobs

// A render quality tier (portrait frames).
struct Tier {
  std::string_view name;
  std::uint32_t spp;
  std::uint32_t width;
  std::uint32_t height;
};

// The tier named after the first "--quality" ("final", "preview"; anything else or nothing: draft).
[[nodiscard]] Tier tier_from_argv(std::span<const std::string> args);
// True when any argument is exactly "--clay".
[[nodiscard]] bool clay_on(std::span<const std::string> args);
// The tyre construction reel's shot number of a shot id ("lathe" 1 ... "hero" 5).
[[nodiscard]] std::expected<std::uint32_t, std::string> base_shot_index(const std::optional<std::string>& builtin,
                                                                        std::string_view shot_id);

}  // namespace scene_data
