#pragma once
// The tyre recipe: the one recipe whose geometry is an op graph built in code, a lathe of a fixed
// 48-point cross-section and a ring of tread lugs shaped by the scene's four tyre knobs. The op
// list is evaluated, posed with a fixed presentation tilt, given smooth normals that keep sharp
// creases and packed into a tracer mesh with its BVH. The same posing and smoothing serve op
// lists from outside (the op-graph still, the viewport's watched file, scene documents).
//
// Guarantees: nothing is cached and nothing fails for the recipe's own op list (`generate`,
// `generate_spun`, `build_frame` give plain meshes); user op lists come back as the evaluator's
// error text. All arithmetic is single precision and the same arguments give the same bits.
// Each mesh built logs one info line on "korvane::tire".
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "ops/ops.hpp"
#include "util/png.hpp"

namespace tire {

// Tread lugs per row: the knob is raised to 3 and capped here (with a warning) so that a `.scene`
// file cannot ask for millions of lugs.
inline constexpr std::uint32_t MAX_LUGS = 4096;

// The fixed cross-section: 48 points in the (s, z) half plane with their material ids.
[[nodiscard]] std::vector<ops::ProfPt> profile();

// The two-op list: the revolved profile (360 segments, `arc` of a turn) and the tread lugs
// (`reveal` of them grown, `taper` of their sides) from the params' tyre knobs.
[[nodiscard]] ops::OpList tire_ops_anim(const gem::Params& params, float arc, float reveal, float taper);

// The tyre pose at spin angle `spin`: a turn about the tyre's own Z axis, then the fixed tilt.
[[nodiscard]] glm::vec3 pose(glm::vec3 p, float spin);
// The tilt alone (the pose's steps after the spin): the tyre's own axes into the world.
[[nodiscard]] glm::vec3 tilt(glm::vec3 p);

// Smooth normals with creases kept: one vertex per smooth group of each input vertex.
struct Smoothed {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;  // unit or zero
  std::vector<glm::uvec4> tris;    // same order and material ids as the input
};

// Pair tests (incident-triangle comparisons) one smoothing may do before it refuses the mesh.
inline constexpr std::uint64_t MAX_SMOOTH_PAIR_TESTS = std::uint64_t{1} << 31;

// Faces within about 33° of a triangle's face (dot > 0.838) average into its corner normal;
// corner normals within about 2.6° (dot > 0.999) share one vertex. A zero-area triangle gets its
// own vertices with the zero normal. Every index must be below `positions.size()`. Fails with
// "auto-smooth: too much work (vertex {} has {} triangles)" when the creased vertices would need
// more than `max_pair_tests` comparisons; vertices whose faces all lie within 15° of each other
// take a linear path and cost nothing against that budget.
[[nodiscard]] std::expected<Smoothed, std::string> auto_smooth(std::span<const glm::vec3> positions,
                                                                std::span<const glm::uvec4> tris,
                                                                std::uint64_t max_pair_tests = MAX_SMOOTH_PAIR_TESTS);

// Poses (turned by `spin`, then tilted), smooths, bounds and packs an evaluated op mesh with its
// BVH; logs "tire: {} verts, {} tris". Fails only with auto_smooth's message.
[[nodiscard]] std::expected<gem::GemMesh, std::string> build_rotated(const ops::Mesh& mesh, float spin);

// The tyre of the scene's params (arc 1, reveal 1, taper 0.3), at spin 0 or turned by `angle`
// radians about its axis.
[[nodiscard]] gem::GemMesh generate(const gem::GemScene& scene);
[[nodiscard]] gem::GemMesh generate_spun(const gem::GemScene& scene, float angle);

// A user's op list evaluated and packed like the tyre (posed) or as it stands (plain, logged as
// "inline ops: {} verts, {} tris"). Errors are the evaluator's message, or auto_smooth's.
[[nodiscard]] std::expected<gem::GemMesh, std::string> mesh_from_ops(std::span<const ops::Op> ops);
[[nodiscard]] std::expected<gem::GemMesh, std::string> mesh_from_ops_plain(std::span<const ops::Op> ops);

// The tyre studio: camera, lights, backdrop and grade, and the tyre frame in card slot a (which
// the tracer reads to wrap the sidewall lettering round the tyre).
[[nodiscard]] gem::GemScene scene();

// The construction reel. Shots 1 to 5 are lathe, array, knobs, material and hero; any other
// number plays as shot 2. `t` is the time within the shot, nominally 0..1.
struct FramePlan {
  gem::Params params;  // knobs of the op list
  float arc = 1.0f;
  float reveal = 1.0f;
  float taper = 0.3f;
  float turn = 0.0f;  // spin about the tyre axis before the tilt (hero shot)
  gem::GemScene scene;
};
[[nodiscard]] FramePlan frame_plan(std::uint32_t shot, float t);
[[nodiscard]] std::pair<gem::GemScene, gem::GemMesh> build_frame(std::uint32_t shot, float t);

// Smootherstep ((6x − 15)x + 10)x³ in single precision.
[[nodiscard]] float smootherstep(float x);

// The sidewall lettering: 2048 x 320 RGBA8, colour (40, 38, 36) everywhere, ink coverage in
// alpha. Columns run once round the tyre, rows from the band's inner edge (row 0) outward.
[[nodiscard]] util::Image8 decal();

}  // namespace tire
