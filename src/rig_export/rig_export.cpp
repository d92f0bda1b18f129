/*
 * Appends one animation clip to a copy of a GLB file. export_clip reads and splits the input, then
 * refuses it through check_buffers and check_clip (which runs check_channel on each channel)
 * before anything is written. It then seeds a glb_write::Buffer with the BIN chunk and the
 * existing views and accessors, and push_f32 appends each channel's times and values. The grown
 * arrays and the new animation go back into the document, which is written with one buffer of the
 * new length. path_info ties each rig_import path to its glTF name, component count and accessor
 * type.
 */
#include "rig_export/rig_export.hpp"

#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "import/import.hpp"
#include "logging/logging.hpp"
#include "util/fs.hpp"

namespace rig_export {
namespace {

// The glTF spelling of an animated property: the target path name, the floats per key, and the
// accessor type string.
struct PathInfo {
  std::string_view name;
  std::uint32_t components;
  std::string_view type;
};

// Only the three transform paths map. Any other value gives nullopt, which check_channel reports
// as an unknown path.
std::optional<PathInfo> path_info(std::uint8_t path) {
  switch (path) {
    case rig_import::path_translation: return PathInfo{"translation", 3, "VEC3"};
    case rig_import::path_rotation: return PathInfo{"rotation", 4, "VEC4"};
    case rig_import::path_scale: return PathInfo{"scale", 3, "VEC3"};
    default: return std::nullopt;
  }
}

// Returns the first problem as text, or an empty string when the channel passes. The checks run in
// order, so a channel with an unknown path is never checked for its node or keys, and the value
// count is compared only after every time passes.
std::string check_channel(const rig_import::Channel& ch, std::size_t node_count) {
  auto info = path_info(ch.path);
  if (!info) return fmt::format("unknown path {}", ch.path);
  if (ch.node >= node_count) return fmt::format("node {} is outside the file's {} nodes", ch.node, node_count);
  if (ch.times.empty()) return "no keys";
  for (std::size_t k = 0; k < ch.times.size(); ++k) {
    const float t = ch.times[k];
    if (!std::isfinite(t)) return fmt::format("key {} time is not finite", k);
    if (t < 0.0f) return fmt::format("key {} time {} is negative", k, t);
    // Strictly rising: an equal time fails too, since !(t > prev) is true for t == prev. A NaN
    // time was already caught above.
    if (k > 0 && !(t > ch.times[k - 1])) return fmt::format("key {} time {} does not rise after {}", k, t, ch.times[k - 1]);
  }
  // For example, 5 rotation keys need exactly 20 values; 19 or 21 are refused.
  if (ch.values.size() != ch.times.size() * info->components)
    return fmt::format("{} values for {} keys of {} components", ch.values.size(), ch.times.size(), info->components);
  for (std::size_t i = 0; i < ch.values.size(); ++i)
    if (!std::isfinite(ch.values[i])) return fmt::format("value {} is not finite", i);
  if (ch.path == rig_import::path_rotation)
    for (std::size_t k = 0; k < ch.times.size(); ++k) {
      // Summed in double. A key (0, 0, 0, 2) has length 2 and is refused, while (0, 0, 0, 1.005)
      // passes.
      double sum = 0.0;
      for (int c = 0; c < 4; ++c) sum += double(ch.values[k * 4 + c]) * double(ch.values[k * 4 + c]);
      const double length = std::sqrt(sum);
      if (std::abs(length - 1.0) > unit_tolerance) return fmt::format("key {} rotation has length {} (not unit)", k, length);
    }
  return {};
}

// Zero when "nodes" is missing or not an array, so every channel of the clip then fails the node
// check.
std::size_t node_count_of(const nlohmann::json& doc) {
  auto it = doc.find("nodes");
  return it != doc.end() && it->is_array() ? it->size() : 0;
}

// Returned by value, so the caller can grow the array without touching doc until the result is
// stored back.
nlohmann::json array_or_empty(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_array() ? *it : nlohmann::json::array();
}

// The input's views must all point into its BIN chunk, which the output keeps at buffer 0.
std::expected<void, std::string> check_buffers(const nlohmann::json& doc, const std::filesystem::path& in) {
  // A document without a "buffers" array passes. A single buffer without a uri is the GLB's BIN
  // chunk.
  auto it = doc.find("buffers");
  if (it == doc.end() || !it->is_array()) return {};
  if (it->size() > 1)
    return std::unexpected(fmt::format("{}: {} buffers; only a GLB whose one buffer is its BIN chunk can take a clip",
                                       in.string(), it->size()));
  if (it->size() == 1 && (*it)[0].is_object() && (*it)[0].contains("uri"))
    return std::unexpected(fmt::format("{}: buffer 0 has a uri; only a GLB whose one buffer is its BIN chunk can take a clip",
                                       in.string()));
  return {};
}

}  // namespace

// Returns the accessor index glb_write gives, which comes after the accessors the buffer was
// seeded with.
std::size_t push_f32(glb_write::Buffer& bin, std::span<const float> values, std::uint32_t components, std::string_view type,
                     bool with_bounds) {
  if (!with_bounds) return bin.f32_accessor(values, components, type);
  auto b = glb_write::bounds(values, components);
  return bin.f32_accessor(values, components, type, std::nullopt, b.min, b.max);
}

// Fails on the first channel that has a problem. The error names the clip, the channel index, the
// node, and the path name, or "?" when the path is unknown.
std::expected<void, std::string> check_clip(const rig_import::Clip& clip, std::size_t node_count) {
  if (clip.channels.empty()) return std::unexpected(fmt::format("clip \"{}\" has no channels", clip.name));
  for (std::size_t i = 0; i < clip.channels.size(); ++i) {
    const auto& ch = clip.channels[i];
    std::string problem = check_channel(ch, node_count);
    // The duplicate scan runs only for channels that passed their own checks, comparing each
    // against every earlier channel.
    if (problem.empty())
      for (std::size_t j = 0; j < i; ++j)
        if (clip.channels[j].node == ch.node && clip.channels[j].path == ch.path) {
          problem = fmt::format("animates the same node and path as channel {}", j);
          break;
        }
    if (!problem.empty()) {
      auto info = path_info(ch.path);
      return std::unexpected(fmt::format("clip \"{}\" channel {} (node {} {}): {}", clip.name, i, ch.node,
                                         info ? info->name : std::string_view("?"), problem));
    }
  }
  return {};
}

std::expected<void, std::string> export_clip(const std::filesystem::path& in, const std::filesystem::path& out,
                                           const rig_import::Clip& clip) {
  // The whole input is read into memory, capped at the importer's file limit, and non-regular
  // files are refused; this is what lets out be the same path as in.
  auto file = util::read_file_or_reason(in, import::max_file_bytes, util::Source::regular_only);
  if (!file) return std::unexpected(fmt::format("{}: {}", in.string(), file.error()));
  auto glb = import::split_glb(std::as_bytes(std::span(file->data(), file->size())));
  if (!glb) return std::unexpected(glb.error());
  // The raw file bytes are dropped here because glb's JSON and BIN are what the rest of the
  // function uses.
  file->clear();
  file->shrink_to_fit();

  nlohmann::json& doc = glb->doc;
  // A null document is treated as an empty object. With no nodes, any clip then fails the node
  // check.
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return std::unexpected(fmt::format("{}: the glTF JSON is not an object", in.string()));
  // Both checks run before the output is touched, so a refused export leaves out as it was.
  if (auto ok = check_buffers(doc, in); !ok) return std::unexpected(ok.error());
  if (auto ok = check_clip(clip, node_count_of(doc)); !ok) return std::unexpected(ok.error());

  // The buffer starts from the input's BIN bytes, views and accessors. New entries get indices
  // after the existing ones, and existing offsets stay valid.
  glb_write::Buffer bin;
  bin.bytes = std::move(glb->bin);
  bin.views = array_or_empty(doc, "bufferViews");
  bin.accessors = array_or_empty(doc, "accessors");
  nlohmann::json channels = nlohmann::json::array(), samplers = nlohmann::json::array();
  for (std::size_t i = 0; i < clip.channels.size(); ++i) {
    const auto& ch = clip.channels[i];
    // check_clip has refused unknown paths, so path_info returns a value here.
    const PathInfo info = *path_info(ch.path);
    // glTF requires min and max on an animation sampler's input accessor, so only the times carry
    // bounds.
    const std::size_t times = push_f32(bin, ch.times, 1, "SCALAR", true);
    const std::size_t values = push_f32(bin, ch.values, info.components, info.type, false);
    // Sampler i and channel i pair up: there is one sampler per channel, referred to by its index
    // within this new animation.
    samplers.push_back({{"input", times}, {"interpolation", "LINEAR"}, {"output", values}});
    channels.push_back({{"sampler", i}, {"target", {{"node", ch.node}, {"path", info.name}}}});
  }
  // Padding comes after every append, so the byteLength written below includes it.
  bin.pad();

  // Existing animations are kept and the clip goes last, so its index equals the input's animation
  // count.
  nlohmann::json animations = array_or_empty(doc, "animations");
  animations.push_back({{"channels", std::move(channels)}, {"name", clip.name}, {"samplers", std::move(samplers)}});
  doc["animations"] = std::move(animations);
  doc["bufferViews"] = std::move(bin.views);
  doc["accessors"] = std::move(bin.accessors);
  // One buffer without a uri, which glTF reads as the GLB's BIN chunk. Its length is the padded
  // byte count.
  doc["buffers"] = nlohmann::json::array({{{"byteLength", bin.bytes.size()}}});
  // Added only when missing; an input's own asset block is kept as it is.
  if (!doc.contains("asset")) doc["asset"] = {{"version", "2.0"}};

  auto json = glb_write::to_json(doc);
  if (!json) return std::unexpected(json.error());
  // Errors are worded by stage: a failed folder creation names the folder, a write failure names
  // the output path, and any other stage returns glb_write's reason unchanged.
  if (auto done = glb_write::write_glb(out, *json, bin.bytes); !done) {
    using Stage = glb_write::WriteError::Stage;
    if (done.error().stage == Stage::create_directory)
      return std::unexpected(fmt::format("create {}: {}", done.error().folder.string(), done.error().reason));
    if (done.error().stage != Stage::write) return std::unexpected(done.error().reason);
    return std::unexpected(fmt::format("{}: {}", out.string(), done.error().reason));
  }
  // The logged duration is the clip's own field and is not recomputed from the key times.
  logging::get("korvane::rig_export")
      .info("rig-export: clip \"{}\" ({} channels, {:.2f}s) -> {}", clip.name, clip.channels.size(), clip.duration,
            out.string());
  return {};
}

}  // namespace rig_export
