#pragma once
// Rig clip export: a copy of a rigged GLB with one more animation. Everything the input holds
// (nodes, meshes, skins, materials, images, its animations and all of its binary data) is
// carried over; the clip's key times and values are appended to the BIN chunk as new views and
// accessors numbered after the input's own, and the clip becomes the last animation, one LINEAR
// sampler and one channel per clip channel.
//
// Refused before anything is written, so the output is never an invalid file: an input whose
// views could point elsewhere than its BIN chunk (several buffers, or a buffer with a "uri"), a
// top-level value that is not an object, and clips glTF cannot carry (see check_clip).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "glb_write/glb_write.hpp"
#include "rig_import/rig_import.hpp"

namespace rig_export {

// The largest difference from 1 that a rotation key's length may have (the validator's own).
inline constexpr double unit_tolerance = 0.00769;

// Appends `values` as f32 in a view without target and an accessor of count
// values / components; with `with_bounds`, per-component "min" and "max". Gives the accessor.
std::size_t push_f32(glb_write::Buffer& bin, std::span<const float> values, std::uint32_t components, std::string_view type,
                     bool with_bounds);

// Whether the clip can go into a file with `node_count` nodes. Errors name the clip and the
// channel: no channels; a channel without keys, with an unknown path, with a node outside the
// file, or animating a node and path an earlier channel animates; key times not finite,
// negative or not rising; values not keys × components or not finite; a rotation key whose
// length is off 1 by more than unit_tolerance.
[[nodiscard]] std::expected<void, std::string> check_clip(const rig_import::Clip& clip, std::size_t node_count);

// Writes `in` with the clip added to `out` (which may be `in`: the input is read whole first).
// Errors: "{in}: {reason}" (unreadable), the GLB splitter's texts, the refusals above,
// "GLB too large: {} bytes", "create {folder}: {reason}" when the output folder cannot be made,
// "{out}: {reason}" when the file cannot be written. Logs one line under
// "korvane::rig_export" on success.
[[nodiscard]] std::expected<void, std::string> export_clip(const std::filesystem::path& in, const std::filesystem::path& out,
                                                         const rig_import::Clip& clip);

}  // namespace rig_export
