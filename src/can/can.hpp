#pragma once
// The can recipe: a drinks can turned on a lathe, standing on the paper-set floor while the
// camera circles it once per loop, with its printed label as the tracer's decal.
//
// The mesh is one surface of revolution in the tracer's printed-aluminium material (id 26),
// which wraps the label around the world y axis by position alone: the mesh carries no texture
// coordinates. Generators never fail; only a label file named by KORVANE_CAN_LABEL can.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "util/png.hpp"

namespace can {

// The tracer material of the can body (aluminium with the printed label).
inline constexpr std::uint32_t MATERIAL = 26;
// Lathe size: 12 profile rings of 257 columns (the last repeats the first), 11 bands.
inline constexpr std::uint32_t RINGS = 12;
inline constexpr std::uint32_t COLUMNS = 257;
// The built-in label's size; the tracer maps its width once around the can.
inline constexpr std::uint32_t LABEL_W = 2048;
inline constexpr std::uint32_t LABEL_H = 1024;
// Largest label file read, and the largest side a label file's header may declare.
inline constexpr std::size_t LABEL_FILE_MAX_BYTES = std::size_t(256) << 20;
inline constexpr std::uint32_t LABEL_MAX_SIDE = 16384;

// The can mesh for the scene's params; only `params.spin` is read (a tilt about +z, after which
// the can is lifted back onto y = 0). 3,084 vertices, 5,632 triangles, normals pointing inward.
[[nodiscard]] gem::GemMesh generate(const gem::Params& params);

// The label image as RGBA8: the PNG named by KORVANE_CAN_LABEL when that is set to valid
// UTF-8 (taken verbatim as a path, the empty text included), else the built-in label.
// Error "KORVANE_CAN_LABEL {path}: {reason}" for a file that cannot be read or decoded; only a
// regular file is read (a FIFO or a device: "not a regular file", never waited on).
[[nodiscard]] std::expected<util::Image8, std::string> label();

// The built-in label (2048 × 1024, opaque), drawn once per process and copied out.
[[nodiscard]] util::Image8 builtin_label();

// The can's paper studio without a camera: floor, sun-lit paper set and the three softboxes. The
// mark's can theme stands in the same light.
void paper_studio(gem::GemScene& s);

// The can studio at loop time `t`: one full camera orbit as t runs from 0 to 1 (not wrapped).
[[nodiscard]] gem::GemScene scene_at(float t);

namespace detail {

// The lathe before normals and BVH: positions and triangles in build order.
struct Lathe {
  std::vector<glm::vec3> positions;
  std::vector<glm::uvec4> tris;
};
[[nodiscard]] Lathe lathe(const gem::Params& params);

// Checks a PNG header before decoding: a tiny file can declare a huge image. Bytes that are not
// a PNG pass (the decoder words their error). Error "image too large ({w}x{h})".
[[nodiscard]] std::expected<void, std::string> check_png_header(const std::string& bytes);

}  // namespace detail

}  // namespace can
