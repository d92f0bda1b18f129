// Subjects in motion: a rig playing one clip, the gem turntable and the hero arc spin.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "offscreen/sequence_loop.hpp"
#include "offscreen/sequences.hpp"
#include "tire/tire.hpp"

namespace offscreen {
namespace {

// A full turn in radians as a float; frame phases and spin turns are scaled by it.
constexpr float TAU = 6.2831855f;
// Converts degrees to radians; the yaw, base yaw and roll knobs are all given in degrees.
constexpr float DEG = 0.017453292f;

// A mesh owned elsewhere that outlives the job.
std::shared_ptr<const gem::GemMesh> borrow(const gem::GemMesh& mesh) {
  // The no-op deleter lets the shared_ptr point at the caller's mesh without owning or copying it,
  // so that mesh must stay alive until every frame has used it.
  return std::shared_ptr<const gem::GemMesh>(&mesh, [](const gem::GemMesh*) {});
}

}  // namespace

// ----- rig loop --------------------------------------------------------------------------------

float RigLoop::clip_seconds(std::uint32_t i) const {
  // A clip index past the end falls back to a one-second duration instead of reading outside the
  // clip list.
  const float duration = clip < rig->clips.size() ? rig->clips[clip].duration : 1.0f;
  // The fractional part of the loop time picks the point in the clip; e.g. phase 0.25 of a 2 s
  // clip samples at 0.5 s.
  return std::fmod(loop_time(i, frames), 1.0f) * duration;
}

FrameInputs RigLoop::frame_inputs(std::uint32_t i) const {
  import::Imported posed = rig->world_mesh_raw(clip, clip_seconds(i));
  // Centre and scale come from the rig itself, so every posed frame is framed the same way
  // whatever the clip does.
  for (glm::vec3& p : posed.positions) p = (p - rig->centre) * rig->scale;
  // Each frame builds a new gem mesh from its posed positions, while the scene is the same fixed
  // hero scene for every frame.
  return {hero::scene(30.0f, 12.0f, 7.0f), std::make_shared<const gem::GemMesh>(std::move(posed).into_gem_mesh())};
}

void render_rig_loop(const rig_import::Rigged& rig, std::size_t clip, const std::string& dir, std::uint32_t frames,
                     std::uint32_t spp, std::uint32_t width, std::uint32_t height) {
  // The frame callback captures member by reference, so it has to stay alive for the whole
  // run_sequence call.
  const RigLoop member{&rig, clip, frames};
  run_sequence({.device_label = "rig", .progress_label = "rig-loop"}, dir, frames, spp, width, height, {},
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("rig loop: {} frames in {}", frames, dir);
}

// ----- turntable -------------------------------------------------------------------------------

FrameInputs Turntable::frame_inputs(std::uint32_t i) const {
  FrameInputs in{scene, nullptr};
  // Spin sweeps one full turn over the loop; e.g. a loop time of 0.5 gives a spin of π.
  in.scene.params.spin = loop_time(i, frames) * TAU;
  // The gem is regenerated from the spun parameters rather than rotating an existing mesh.
  in.mesh = std::make_shared<const gem::GemMesh>(gem::generate(in.scene.params));
  return in;
}

void render_gem_turntable(const gem::GemScene& scene, const std::string& dir, std::uint32_t frames) {
  const Turntable member{scene, frames};
  run_sequence({.device_label = "turntable-device", .line_prefix = "turntable", .draft_clamp = false}, dir, frames,
               scene.render.samples, scene.render.width, scene.render.height, {},
               [&](std::uint32_t i) { return std::optional(member.frame_inputs(i)); });
  logging::get("korvane::offscreen").info("turntable done: {} frames in {}", frames, dir);
}

// ----- arc spin --------------------------------------------------------------------------------

ArcKnobs ArcKnobs::from_env(const gem::GemScene& scene) {
  // Each knob reads an environment variable with a fallback; because dist_end falls back to the
  // camera's own distance, the arc keeps a constant distance unless HERO_DIST_END is set.
  ArcKnobs k;
  k.roll_deg = cli::env_f32("HERO_ROLL", 0.0f);
  k.roll_start = cli::env_f32("HERO_ROLL_START", 0.35f);
  k.roll_end = cli::env_f32("HERO_ROLL_END", 0.75f);
  k.dist_end = cli::env_f32("HERO_DIST_END", scene.camera.distance);
  return k;
}

// Turns positions and normals by phi about Z and keeps w. Bounds and the BVH are rebuilt from the
// turned positions because both depend on where the vertices now sit. Triangles and materials are
// carried over unchanged.
gem::GemMesh roll_mesh(const gem::GemMesh& mesh, float phi) {
  const float c = std::cos(phi), s = std::sin(phi);
  auto turn = [&](const glm::vec4& r) { return glm::vec4(r.x * c - r.y * s, r.x * s + r.y * c, r.z, r.w); };
  gem::GemMesh out;
  out.verts.reserve(mesh.verts.size());
  out.norms.reserve(mesh.norms.size());
  for (const glm::vec4& v : mesh.verts) out.verts.push_back(turn(v));
  for (const glm::vec4& n : mesh.norms) out.norms.push_back(turn(n));
  std::vector<glm::vec3> positions;
  positions.reserve(out.verts.size());
  constexpr float big = std::numeric_limits<float>::max();
  // Bounds start inverted so that the first vertex sets both of them; an empty mesh leaves them
  // inverted.
  out.bmin = glm::vec3(big);
  out.bmax = glm::vec3(-big);
  for (const glm::vec4& v : out.verts) {
    positions.emplace_back(v);
    out.bmin = glm::min(out.bmin, glm::vec3(v));
    out.bmax = glm::max(out.bmax, glm::vec3(v));
  }
  out.tris = mesh.tris;
  out.nodes = gem::build_bvh(positions, out.tris);
  out.pbr_mats = mesh.pbr_mats;
  return out;
}

float ArcSpin::arc_u(std::uint32_t i) const {
  // The mapping includes both ends, so the last frame lands exactly on the end of the arc; e.g. 5
  // frames give 0, 0.25, 0.5, 0.75, 1. Fewer than two frames stay at 0, which avoids dividing by
  // zero.
  return frames < 2 ? 0.0f : static_cast<float>(i) / static_cast<float>(frames - 1);
}

float ArcSpin::roll_span() const {
  // Forces the roll window to be at least 0.001 wide, so the division in frame_inputs never sees a
  // zero or negative span; e.g. start 0.35 and end 0.2 give a span of 0.001.
  const float upper = std::fmax(knobs.roll_end, knobs.roll_start + 0.001f);
  // fmax only gives NaN when both are NaN.
  return std::isnan(upper) ? knobs.roll_end - knobs.roll_start : upper - knobs.roll_start;
}

std::optional<FrameInputs> ArcSpin::frame_inputs(std::uint32_t i) const {
  FrameInputs in{scene, nullptr};
  const float u = arc_u(i);
  in.scene.camera.yaw = hero::spin_yaw(u, base_yaw_deg) * DEG;
  // A spin subject wins and is posed at turns × TAU × u; otherwise the fixed mesh is borrowed;
  // with neither, the frame has no inputs.
  if (spin)
    in.mesh = std::make_shared<const gem::GemMesh>(spin->mesh_at(turns * TAU * u));
  else if (mesh)
    in.mesh = borrow(*mesh);
  else
    return std::nullopt;
  const float d0 = in.scene.camera.distance;
  // Distance eases from the scene's distance to dist_end, and focus is set to the same value so it
  // follows the camera.
  const float d = d0 + (knobs.dist_end - d0) * tire::smootherstep(std::min(u, 1.0f));
  in.scene.camera.distance = d;
  in.scene.focus = d;
  // A roll of zero skips rebuilding the mesh and its BVH.
  if (knobs.roll_deg != 0.0f) {
    // Roll progress runs from 0 to 1 between roll_start and roll_end and is clamped outside that
    // window; e.g. the defaults 0.35 and 0.75 at u = 0.55 give r = 0.5, so half of roll_deg is
    // applied.
    const float r = std::clamp((u - knobs.roll_start) / roll_span(), 0.0f, 1.0f);
    const float phi = tire::smootherstep(r) * knobs.roll_deg * DEG;
    // Rolling makes a new mesh, so a borrowed mesh is never altered.
    in.mesh = std::make_shared<const gem::GemMesh>(roll_mesh(*in.mesh, phi));
  }
  return in;
}

void render_hero_arc_spin(const gem::GemScene& scene, const gem::GemMesh* mesh, const hero::SpinSubject* spin,
                          const util::Image8* texture, const std::string& dir, float turns, float base_yaw_deg,
                          std::uint32_t frames) {
  // The environment knobs are read once here, before any frame is rendered.
  ArcSpin member{scene, mesh, spin, turns, base_yaw_deg, frames, ArcKnobs::from_env(scene)};
  run_sequence({.device_label = "hero",
                .draft_clamp = false,
                .frame_word = "hero frame",
                .denoise = false,
                .sampling = Sampling::single_batches,
                .no_frame_message = "render_hero_arc_spin: no mesh"},
               dir, frames, scene.render.samples, scene.render.width, scene.render.height,
               [&]() -> std::optional<util::Image8> {
                 // Without a texture the decal source yields nothing; otherwise it returns a copy
                 // of the image.
                 if (!texture) return std::nullopt;
                 return *texture;
               },
               [&](std::uint32_t i) { return member.frame_inputs(i); });
}

}  // namespace offscreen
