#pragma once
// The avatar recipe: a stylised humanoid figure built from a handful of knobs (gender blend, skin,
// eye and hair colours, hair style), posed rigidly from one of the fourteen built-in clips for
// the tracer, and handed with its skeleton and per-vertex skinning to the avatar GLB writer.
//
// The bind mesh is a triangle soup (no vertex shared between triangles) of elliptical lofts,
// ellipsoids and swept hair strands; it stands on y = 0, faces −z, and its left side (joint
// suffix "_l") lies at negative x. Every vertex follows exactly one joint with weight 1.
//
// Everything here is a pure function of its arguments: no randomness, no files, nothing cached,
// no failure. All arithmetic is single precision and equal knobs give equal bits.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "avatar_rig/avatar_rig.hpp"
#include "gem/gem.hpp"
#include "sweep/sweep.hpp"

namespace avatar {

// The nine materials, in the order of the material list (triangle id = 64 + index).
enum Material : std::uint32_t { Skin, Hair, EyeWhite, Eyes, Pupil, FaceDark, Cloth, ClothDark, HairDark };
inline constexpr std::size_t MATERIAL_COUNT = 9;
// The material names the GLB writer gives them, by index.
inline constexpr std::array<const char*, MATERIAL_COUNT> MATERIAL_NAMES{
    "Skin", "Hair", "Eye_White", "Eyes", "Pupil", "Face_Dark", "Cloth", "Cloth_Dark", "Hair_Dark"};

// The shortest-arc rotation taking unit vector u to unit vector v: the identity when they agree
// to within 2 ulp of 1, a half turn about an axis perpendicular to u when they are opposite.
[[nodiscard]] glm::quat shortest_arc(glm::vec3 u, glm::vec3 v);

// One vertex handed to `Builder::tri`.
struct Vertex {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  glm::vec2 uv{0.0f};
};

// A mesh under construction. Unindexed: every triangle appends three new vertices, so vertex k
// belongs to triangle k / 3.
struct Builder {
  sweep::Mesh mesh;

  // Appends one triangle with id 64 | material; b and c swap when the winding disagrees with the
  // sum of the normals. Normals are stored unit or zero.
  void tri(std::uint32_t material, Vertex a, Vertex b, Vertex c);
  // segments · (2 · rings − 2) triangles; rotation stored x, y, z, w.
  void ellipsoid(glm::vec3 centre, glm::vec3 radii, std::uint32_t material, std::uint32_t segments,
                 std::uint32_t rings, glm::quat rotation);
  // An open elliptical tube about the y axis through rings (y, rx, rz): 2 · segments · (K − 1)
  // triangles.
  void loft(std::span<const glm::vec3> rings, std::uint32_t material, std::uint32_t segments);
  // One strand along a Catmull-Rom curve through (x, y, z, thickness scale) points with a root
  // cap: 120 · (n − 1) + 10 triangles.
  void hair_curve(std::span<const glm::vec4> points, glm::vec3 reference, std::uint32_t material, float width,
                  float thickness);
};

// The figure in its rest pose with its nine materials (albedo and roughness from the knobs).
struct Bind {
  sweep::Mesh mesh;
  std::vector<gem::PbrMat> materials;  // nine, in Material order
};
[[nodiscard]] Bind build_bind(const gem::Params& params);

// The joint a bind vertex of material `part` at (x, y) follows (z does not count).
[[nodiscard]] std::size_t dominant_joint(const avatar_rig::Skeleton& skeleton, std::uint32_t part, float x, float y);

// The bind mesh posed rigidly: each vertex moved by its dominant joint's posed world matrix times
// the inverse of its rest world matrix, normals by the upper 3 x 3; packed with the materials
// into a tracer mesh with its BVH.
[[nodiscard]] gem::GemMesh pose_blockout(const Bind& bind, const avatar_rig::Skeleton& skeleton,
                                         std::span<const avatar_rig::LocalTransform> pose);

// The figure posed by clip `avatar.anim` mod 14 at time `avatar.anim_t`.
[[nodiscard]] gem::GemMesh generate(const gem::Params& params);

// What the avatar GLB writer needs: the bind mesh (ids 64 to 72), its nine materials, one rigid
// joint binding per vertex (joint first, weight (1, 0, 0, 0)) and the skeleton of the hair style.
struct ExportData {
  sweep::Mesh mesh;
  std::vector<gem::PbrMat> materials;
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<glm::vec4> weights;
  avatar_rig::Skeleton skeleton;
};
[[nodiscard]] ExportData export_data(const gem::Params& params);

// The avatar studio: 900 x 1100 at 2048 samples, vertical backdrop, no floor.
[[nodiscard]] gem::GemScene scene();

namespace detail {

// The body-plan row (1 to 22) each triangle range of the bind mesh came from, in build order;
// mirrored rows appear once per side.
struct RowRange {
  int row;
  float side;  // −1, +1, or 0 for rows outside a mirrored group (and per strand for rows 21, 22)
  std::size_t first_tri, end_tri;
};
[[nodiscard]] std::pair<Bind, std::vector<RowRange>> build_bind_rows(const gem::Params& params);

}  // namespace detail

}  // namespace avatar
