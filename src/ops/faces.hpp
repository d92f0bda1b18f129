#pragma once
// Face modifiers: face recovery from a triangle soup, ExtrudeNormals, Bevel and Catmull-Clark
// subdivision.
//
// Face recovery welds positions on a 1e-4 grid, groups the triangles by plane (normal and offset
// on a 1/80 grid), splits each plane group into edge-connected pieces, and traces each piece's
// outline into one closed loop. Degenerate triangles join no face. A piece whose outline is not
// one simple loop (a face with a hole) gives one three-vertex face per triangle instead, so no
// fill ever covers a hole. Every order is fixed: the same mesh always gives the same faces.
//
// Every result is a fresh mesh whose uvs are all (0, 0); every triangle carries the material of
// the face it comes from. Sizes are charged to the evaluation budget before anything is built.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "ops/ops.hpp"

namespace ops {

// A value times `scale`, rounded half away from zero, as a signed 64-bit key: saturated at both
// ends of the range, NaN as 0.
[[nodiscard]] std::int64_t key_of(float value, float scale);

// v scaled by the reciprocal of its length when that is a finite positive number, else zero.
[[nodiscard]] glm::vec3 unit_or_zero(glm::vec3 v);

// Polygonal faces over welded positions. Loops are kept flat: face f's loop is
// loop_data[loop_start[f] .. loop_start[f + 1]); loop_start has one entry more than there are
// faces. Every loop has at least three vertices.
struct Faces {
  std::vector<glm::vec3> positions;
  std::vector<std::uint32_t> loop_start{0};
  std::vector<std::uint32_t> loop_data;
  std::vector<std::uint32_t> mats;
  std::vector<glm::vec3> normals;  // unit-or-zero normal of each face's first triangle

  [[nodiscard]] std::size_t size() const { return mats.size(); }
  [[nodiscard]] std::uint32_t loop_size(std::size_t f) const { return loop_start[f + 1] - loop_start[f]; }
  [[nodiscard]] const std::uint32_t* loop(std::size_t f) const { return loop_data.data() + loop_start[f]; }
};

// Welded positions and traced faces of a triangle soup.
[[nodiscard]] Faces mesh_faces(const Mesh& mesh);

// One recovered face as ExtrudeNormals sees it: a side face has |normal.z| < 0.6.
struct ExtrudeNormalsFace {
  std::vector<std::uint32_t> loop;
  glm::vec3 normal{0.0f};
  glm::vec3 centroid{0.0f};
  std::uint32_t mat = 0;
  bool side = false;
};

// The faces of `faces` with centroids and side flags, and which of them ExtrudeNormals raises:
// every side face, or with `checker` those whose column (angle about Z) plus row (height) is even.
[[nodiscard]] std::vector<ExtrudeNormalsFace> extrude_normals_faces(const Faces& faces);
[[nodiscard]] std::vector<bool> extrude_normals_selection(const std::vector<ExtrudeNormalsFace>& faces, bool checker);

// Raises each selected side face along its normal by `amount` into a prism whose top is inset
// toward the face centre by the fraction `inset`; every other face is re-emitted flat.
[[nodiscard]] std::expected<Mesh, std::string> extrude_normals(const Mesh& mesh, float amount, float inset,
                                                               bool checker);

// Appends (a, b, c, mat), flipped to (a, c, b) when its normal points against `direction`.
void bevel_tri_out(Mesh& out, std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t mat,
                   glm::vec3 direction);

// Shrinks every face toward its centre by up to `amount` (at most 0.9 of the way), closes each
// edge shared by two faces with a strip and each vertex shared by three or more with a fan.
[[nodiscard]] std::expected<Mesh, std::string> bevel(const Mesh& mesh, float amount);

// One Catmull-Clark level of a polygon mesh: vertex points, then face points, then edge points;
// every face of L vertices becomes L quads with its material.
[[nodiscard]] Faces cc_level(const Faces& level);

// `iters` levels (at most 4) of Catmull-Clark subdivision over the recovered faces, each final
// quad as two triangles. A mesh without faces comes back unchanged.
[[nodiscard]] std::expected<Mesh, std::string> subsurf(const Mesh& mesh, std::uint32_t iters);

}  // namespace ops
