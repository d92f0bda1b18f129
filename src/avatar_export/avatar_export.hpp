#pragma once
// The procedural avatar as one skinned, animated GLB for the orvelle avatar platform: the
// bind-pose mesh with one primitive per material, a skin over the avatar skeleton, one node per
// joint with its rest transform and the socket slots bound to it, and the fourteen procedural
// clips sampled into LINEAR animations (25 keys for a looping clip, 19 otherwise).
//
// Every accessor has its own view made just before it, so view and accessor indices agree. A
// material no triangle uses gets no primitive (an index accessor of count 0 is invalid glTF); the
// nine materials stay, and the later index accessors move up. Inverse bind matrices are written
// with an exact (0, 0, 0, 1) bottom row, and a vertex whose weights sum to 0 (no triangle uses it)
// is bound fully to its first joint, so the file passes the Khronos validator.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include <glm/glm.hpp>

#include "avatar_rig/avatar_rig.hpp"
#include "gem/gem.hpp"

namespace avatar_export {

inline constexpr std::size_t material_count = 9;

// The material names written, in material order.
[[nodiscard]] std::span<const std::string_view, material_count> material_names();

// What the writer reads of the avatar: one entry per vertex in every per-vertex list, triangles
// with the material lane 64 + index, exactly nine materials.
struct Avatar {
  std::span<const glm::vec3> positions;
  std::span<const glm::vec3> normals;
  std::span<const glm::vec2> uvs;
  std::span<const glm::uvec4> tris;
  std::span<const gem::PbrMat> materials;
  std::span<const std::array<std::uint16_t, 4>> joints;
  std::span<const glm::vec4> weights;
  const avatar_rig::Skeleton* skeleton = nullptr;
};

// Checks the avatar's invariants; the first broken one as one line.
[[nodiscard]] std::expected<void, std::string> check(const Avatar& avatar);

// The whole file in memory. Errors: a broken invariant, "GLB too large: {} bytes".
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> encode(const Avatar& avatar);

// Encodes and writes to `out`, its parent folder created first, then logs
// "avatar glb: {} verts, {} joints, {} clips -> {}" under "korvane::avatar_export". A folder that
// cannot be made gives "create {folder}: {reason}", a file that cannot be written the system's
// reason alone; nothing is left half-written.
[[nodiscard]] std::expected<void, std::string> write_avatar(const std::filesystem::path& out, const Avatar& avatar);

// The avatar of `params` (handed unchanged to avatar::export_data) written to `out` as above.
[[nodiscard]] std::expected<void, std::string> write(const std::filesystem::path& out, const gem::Params& params);

}  // namespace avatar_export
