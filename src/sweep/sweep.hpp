#pragma once
// Curve tools for tubular and turned product parts, and the carabiner built from them.
//
// The tools (Catmull-Rom resampling, a swept tube on a rotation-minimising frame, a lathe about
// any axis, helix points and 2D value noise) are pure functions of their arguments that build
// into one intermediate mesh, `sweep::Mesh`. Degenerate input (too few points, rows or segments)
// gives an empty result rather than reading out of range. All arithmetic is single precision and
// the same arguments give the same bits.
//
// The carabiner recipe: an offset-D frame of anodized aluminium, a black gate with a knurled
// locking sleeve and a steel rivet, two braided ropes looped around the bars, its studio and the
// print on its spine. Each mesh built logs one info line on "korvane::sweep".
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "util/png.hpp"

namespace sweep {

// A triangle mesh with per-vertex normals and texture coordinates. Invariants: positions, normals
// and uvs have one entry per vertex; every triangle index is below that count. The fourth lane
// of a triangle is the tracer material id, carried through untouched.
struct Mesh {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;  // unit or zero
  std::vector<glm::vec2> uvs;
  std::vector<glm::uvec4> tris;  // a, b, c, material id

  // Appends `other`, its triangle indices raised by this mesh's vertex count before the call.
  void merge(Mesh other);
};

// Uniform Catmull-Rom through `points` (end points repeated), `samples` points per segment:
// samples · (n − 1) + 1 points from the first to the last, which are reproduced exactly.
// No points give an empty list.
[[nodiscard]] std::vector<glm::vec3> catmull(const std::vector<glm::vec3>& points, std::uint32_t samples);

// Radius along a tube at t in [0, 1] (0 at the first point, 1 at the last).
using TubeRadius = std::function<float(float t)>;
// Radius of a lathe at height w (0 .. length) and angle fraction u (0 .. 1).
using LatheRadius = std::function<float(float w, float u)>;

// A closed-section tube along the polyline with `segments` vertices per ring (no seam copy), a
// parallel-transported frame, an elliptic section (half-axes r and r · aspect) whose flanks the
// pinch presses in, and a shallow cone cap at each end. Vertex order: ring i holds i·s .. i·s + s
// − 1, then the start and end cap centres. Texture u runs around, v = uv_scale · arc length.
// n·s + 2 vertices, 2·s·(n − 1) + 2·s triangles; fewer than two points give an empty mesh.
[[nodiscard]] Mesh sweep_tube(const std::vector<glm::vec3>& points, const TubeRadius& radius, std::uint32_t segments,
                              float aspect, float pinch, float uv_scale, std::uint32_t material);

// A surface of revolution about `axis` through `centre`, `length` long, with a flat cap of its own
// vertices at each end. (rows + 1)·segments + 2·(segments + 1) vertices, 2·rows·segments +
// 2·segments triangles; zero rows or segments give an empty mesh. Side normals point towards the
// axis.
[[nodiscard]] Mesh lathe(glm::vec3 centre, glm::vec3 axis, std::uint32_t rows, std::uint32_t segments,
                         const LatheRadius& radius, float length, std::uint32_t material);

// Points on a helix of radius 0.315 about `axis` through `centre`: ⌊turns · 14⌋ + 1 points,
// `pitch` advance per turn, the first at angle `phase`. Fewer than 1/14 turns give the start point
// alone.
[[nodiscard]] std::vector<glm::vec3> helix(glm::vec3 centre, glm::vec3 axis, float turns, float pitch, float phase);

// Smooth value noise in [−1, 1] on the integer lattice (smoothstep-weighted bilinear); exact
// lattice values at integer points.
[[nodiscard]] float vnoise2(float x, float y);

// The lathe and helix frame of an axis: U = unit (a × Z), or unit (a × X) when a is along Z;
// V = a × U.
struct AxisFrame {
  glm::vec3 a, u, v;
};
[[nodiscard]] AxisFrame axis_frame(glm::vec3 axis);

// ---------------------------------------------------------------------------------------------
// Carabiner

// Tracer material ids of the carabiner's parts.
inline constexpr std::uint32_t MAT_FRAME = 14;  // coloured anodized aluminium (scene's metal_f0)
inline constexpr std::uint32_t MAT_GATE = 15;   // black anodized aluminium
inline constexpr std::uint32_t MAT_RIVET = 3;   // polished steel
inline constexpr std::uint32_t MAT_ROPE = 16;   // braided rope sheath

// Point and unit tangent on the frame's spine at curve parameter t (0 .. 1; values outside are
// clamped to the spine's ends).
struct SpinePoint {
  glm::vec3 p, t;
};
[[nodiscard]] SpinePoint frame_at(float t);

// The carabiner's tracer mesh; the seed (modulo 7) only moves the two rope loops.
[[nodiscard]] gem::GemMesh generate(std::uint32_t seed);

// The carabiner studio: portrait, no floor, dark blue backdrop, blue frame colour.
[[nodiscard]] gem::GemScene scene();

// The print on the spine: "KORVANE GEAR" in the 5 x 7 font and a bird emblem, white, coverage
// in alpha, 600 x 84.
[[nodiscard]] util::Image8 decal();

namespace detail {

// The carabiner's parts before merging, in merge order (frame, hinge end, rivet, lower rod,
// sleeve, upper rod, nose, top rope, bottom rope).
struct Part {
  std::string_view name;
  Mesh mesh;
};
[[nodiscard]] std::vector<Part> carabiner_parts(std::uint32_t seed);

// The merged mesh packed for the tracer: rows (x, y, z, u) and (nx, ny, nz, v), bounds and BVH.
[[nodiscard]] gem::GemMesh to_gem_mesh(Mesh mesh);

}  // namespace detail

}  // namespace sweep
