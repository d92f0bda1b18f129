/*
 * Reads a scene document from JSON into the records declared in scene_data.hpp. Scene::load reads
 * the file up to max_document_bytes, from_file_text rejects text that is not UTF-8, and parse
 * passes the text to util::json::parse, which reaches the read_into overload for each nested
 * record. Each read_into hands read_record a list of named fields. Pivot alone checks the value's
 * JSON kind itself. The Scene reader turns on finite-f32 checking for the whole document and
 * restores the earlier setting afterwards, and document_style and document_format then choose
 * between inline maps and named presets.
 */
#include "scene_data/scene_data.hpp"

#include <fmt/format.h>

#include "util/fs.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace scene_data {

using util::json::field;
using util::json::Kind;
using util::json::Need;
using util::json::read_record;
using util::json::Reader;

void read_into(Reader& r, Vec3Key& v) { read_record(r, "struct Vec3Key", {field("t", v.t), field("v", v.v)}); }
void read_into(Reader& r, QuatKey& v) { read_record(r, "struct QuatKey", {field("t", v.t), field("v", v.v)}); }
void read_into(Reader& r, ParamKey& v) { read_record(r, "struct ParamKey", {field("t", v.t), field("v", v.v)}); }

void read_into(Reader& r, Meta& v) {
  // fps is read with Need::optional and keeps its default of 30 when omitted.
  read_record(r, "struct Meta", {field("name", v.name), field("fps", v.fps, Need::optional)});
}

void read_into(Reader& r, InstanceAnim& v) {
  read_record(r, "struct InstanceAnim", {field("pos", v.pos), field("rot", v.rot), field("quat", v.quat)});
}

// Tried as a point (exactly three numbers), then as a name.
void read_into(Reader& r, Pivot& v) {
  // When peek fails, the Pivot is left as it was and the reader's own error stands.
  auto kind = r.peek();
  if (!kind) return;
  if (*kind == Kind::string) {
    if (auto name = r.string()) v.value = std::move(*name);
    return;
  }
  if (*kind == Kind::array) {
    auto tree = r.tree();
    if (!tree) return;
    // An array counts as a point only when it has exactly three elements and every one is a
    // number; any other array falls through to the variant failure.
    bool numbers = tree->size() == 3;
    for (const auto& item : *tree) numbers = numbers && item.is_number();
    if (numbers) {
      Vec3 point{};
      for (std::size_t i = 0; i < 3; ++i) {
        const auto& item = (*tree)[i];
        // Floats go through to_f32, so the finite-f32 check applies to them; whole numbers are
        // converted directly. A failed conversion returns without setting the value.
        auto value = item.is_number_float() ? r.to_f32(item.get<double>()) : std::optional(item.get<float>());
        if (!value) return;
        point[i] = *value;
      }
      v.value = point;
      return;
    }
  } else {
    // Any kind other than string or array is consumed before the failure is reported, so the
    // reader stays in step.
    r.skip();
  }
  // Reported only when no earlier error exists, so the first error is the one kept.
  if (r.ok()) r.fail_deferred("data did not match any variant of untagged enum Pivot");
}

void read_into(Reader& r, Instance& v) {
  read_record(r, "struct Instance",
              {field("glb", v.glb), field("pos", v.pos), field("rot", v.rot), field("scale", v.scale, Need::optional),
               field("animate", v.animate), field("vis", v.vis), field("role", v.role), field("pivot", v.pivot)});
}

void read_into(Reader& r, Model& v) {
  read_record(r, "struct Model",
              {field("builtin", v.builtin), field("ops", v.ops), field("glb", v.glb),
               field("instances", v.instances)});
}

void read_into(Reader& r, CamKey& v) {
  // Every camera field is optional per key, and each forms its own track during evaluation.
  constexpr Need kArray = Need::array_required;
  read_record(r, "struct CamKey",
              {field("t", v.t), field("distance", v.distance, kArray), field("yaw", v.yaw, kArray),
               field("pitch", v.pitch, kArray), field("fov", v.fov, kArray), field("target", v.target, kArray),
               field("eye", v.eye, kArray), field("look", v.look, kArray)});
}

void read_into(Reader& r, Camera& v) {
  read_record(r, "struct Camera", {field("ease", v.ease, Need::optional), field("keys", v.keys)});
}

void read_into(Reader& r, Dof& v) {
  read_record(r, "struct Dof",
              {field("aperture", v.aperture, Need::array_required), field("focus", v.focus, Need::array_required)});
}

void read_into(Reader& r, MotionBlur& v) {
  read_record(r, "struct MotionBlur", {field("shutter", v.shutter), field("samples", v.samples, Need::optional)});
}

void read_into(Reader& r, Burst& v) {
  read_record(r, "struct Burst",
              {field("center", v.center), field("params", v.params), field("ground", v.ground, Need::optional)});
}

void read_into(Reader& r, Animate& v) {
  constexpr Need kArray = Need::array_required;
  read_record(r, "struct Animate",
              {field("arc", v.arc, kArray), field("reveal", v.reveal, kArray), field("taper", v.taper, kArray),
               field("decal_ink", v.decal_ink, kArray), field("lugs", v.lugs, kArray),
               field("block_w", v.block_w, kArray), field("chamfer", v.chamfer, kArray)});
}

void read_into(Reader& r, Shot& v) {
  read_record(r, "struct Shot",
              {field("id", v.id), field("dur", v.dur, Need::optional), field("camera", v.camera), field("dof", v.dof),
               field("animate", v.animate), field("motion_blur", v.motion_blur), field("burst", v.burst)});
}

void read_into(Reader& r, Links& v) {
  read_record(r, "struct Links",
              {field("mode", v.mode), field("hub", v.hub), field("node", v.node),
               field("markers", v.markers, Need::optional), field("hub_label", v.hub_label),
               field("node_label", v.node_label)});
}

void read_into(Reader& r, Scene& v) {
  // Every f32 of a document is a length, angle, time or weight that an infinity would only spoil
  // (a black shot, "inf" written into an opened scene file): a number beyond the f32 range fails
  // naming its field and value.
  const bool was_finite = r.set_finite_f32(true);
  read_record(r, "struct Scene",
              {field("meta", v.meta), field("model", v.model), field("format", v.format), field("style", v.style),
               field("world", v.world), field("hud", v.hud), field("links", v.links),
               field("style_inline", v.style_inline), field("format_inline", v.format_inline),
               field("shots", v.shots)});
  // Restores the caller's setting so a reader used beyond this document keeps its earlier
  // finite-f32 behaviour.
  r.set_finite_f32(was_finite);
}

presets::Style document_style(const Scene& scene) {
  // An inline style wins even when style also names a preset.
  if (scene.style_inline) return presets::style_from_map(*scene.style_inline);
  return presets::load_style(scene.style.value_or("product-studio-grey"));
}

presets::Format document_format(const Scene& scene) {
  if (scene.format_inline) return presets::format_from_map(*scene.format_inline);
  if (scene.format) return presets::load_format(*scene.format);
  // With neither an inline map nor a name, a default-constructed Format is returned.
  return {};
}

std::expected<Scene, std::string> Scene::parse(std::string_view text) { return util::json::parse<Scene>(text); }

std::expected<Scene, std::string> Scene::load(const std::filesystem::path& path) {
  // Errors from the capped read are passed on unchanged.
  auto text = util::read_file(path, max_document_bytes);
  if (!text) return std::unexpected(text.error());
  return from_file_text(path, *text);
}

std::expected<Scene, std::string> Scene::from_file_text(const std::filesystem::path& path, std::string_view text) {
  // UTF-8 is checked before parsing, so this error names the path instead of a reader position.
  if (!util::is_utf8(text)) return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  auto scene = parse(text);
  if (!scene) return std::unexpected(fmt::format("parse {}: {}", path.string(), scene.error()));
  return scene;
}

}  // namespace scene_data
