#pragma once
// Op graphs as GLB files other 3D tools open: the graph is evaluated, every kept triangle gets
// its own three corners with the face normal (flat shading), triangles are grouped by material
// id into one primitive each (ascending id), and the result is optionally centred on its box and
// fitted to a size. Triangles without area are dropped and counted. Needs no GPU.
#include <array>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ops/ops.hpp"

namespace mesh_export {

// What was written, for the summary lines.
struct Report {
  std::size_t triangles = 0;
  std::size_t vertices = 0;  // corners: three per triangle
  std::size_t materials = 0;
  std::size_t dropped = 0;   // zero-area triangles left out
  std::array<float, 3> size{};  // sides of the written bounds
};

// Evaluates `ops` and writes the GLB. `norm` > 0 scales the largest side of the box to `norm`;
// `center` moves the box centre to the origin. Errors (the whole line a caller prints):
// the evaluator's, "the op graph evaluated to an empty mesh" (nothing touched),
// "serialize glTF JSON: {}", "GLB too large: {} bytes", "create output directory: {folder}: {}"
// and "write GLB: {}" with the system's reason. A failure never leaves a partial file.
[[nodiscard]] std::expected<Report, std::string> write(std::span<const ops::Op> ops, const std::filesystem::path& out,
                                                     std::string_view name, float norm, bool center);

// The same from an evaluated mesh. A triangle naming a vertex beyond the positions is an error;
// a vertex without an entry in `uvs` gets (0, 0).
[[nodiscard]] std::expected<Report, std::string> write_mesh(const ops::Mesh& mesh, const std::filesystem::path& out,
                                                          std::string_view name, float norm, bool center);

// "wrote {out}: {} triangles, {} vertices, {} material(s), bounds {:.4} x {:.4} x {:.4}\n", and
// the note line on dropped triangles when there were any.
[[nodiscard]] std::string summary(const Report& report, std::string_view out);

}  // namespace mesh_export
