#pragma once
// Frame sequences: recipes in motion (can orbit, card conveyor, spinning tyre, wobbling jelly,
// jelly and tyre construction, stone drop), a rig playing one clip, the gem turntable and the
// hero arc spin. Every job owns one device and one FrameTracer for all its frames and writes
// "{dir}/frame_{:04}.png" (the drop: three digits). Frame lines go to the log (standard error).
//
// Each member is a small record whose pure `frame_inputs(i)` gives frame i's scene and mesh; the
// jobs run them through one shared loop. Failures (no adapter, a refused device, a frame size of
// 0 or past the device's limit, a folder that cannot be made, a frame that cannot be written)
// end the run with status 101; frames written before stay.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gem/gem.hpp"
#include "hero/hero.hpp"
#include "physics/physics.hpp"
#include "rig_import/rig_import.hpp"
#include "util/png.hpp"

namespace offscreen {

// Time of loop frame i: i / frames in single precision (frame `frames` would equal frame 0).
[[nodiscard]] float loop_time(std::uint32_t i, std::uint32_t frames);
// Time of build frame i: i / max(frames − 1, 1), so the last frame shows time 1 and a single
// frame time 0.
[[nodiscard]] float build_time(std::uint32_t i, std::uint32_t frames);

// One frame's scene and mesh. The mesh may be shared between frames (made once per job).
struct FrameInputs {
  gem::GemScene scene;
  std::shared_ptr<const gem::GemMesh> mesh;
};

// ----- recipe members --------------------------------------------------------------------------

// The can orbit: can::scene_at(t) around one can grown once at t = 0.
struct CanSpin {
  std::uint32_t frames = 64;
  std::shared_ptr<const gem::GemMesh> can;  // can::generate(can::scene_at(0).params)
  [[nodiscard]] static CanSpin make(std::uint32_t frames);
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The card conveyor: pav::scene and pav::mesh at t; the grain seed is the frame index.
struct PavLoop {
  std::uint32_t frames = 360;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The first card quad of the tyre studio turned in its own plane by `theta`.
void turn_tire_card(gem::GemScene& scene, float theta);

// The spinning tyre: θ = i / frames × 2π, the studio with its first card turned by θ, the tyre
// spun by θ; the grain seed is the frame index.
struct TireLoop {
  std::uint32_t frames = 90;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The wobbling jelly: the given scene unchanged, the jelly squished by scene::jelly_squish.
struct JellyLoop {
  gem::GemScene scene;
  std::uint32_t frames = 48;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The jelly construction: jelly::build_frame at the build time.
struct JellyBuild {
  std::uint32_t frames = 64;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The product-mark construction's sixteen cell weights (row-major, 4·row + column) at build
// position u: the start pattern swells out of faint blobs in a diagonal wave, then melts into
// the end pattern in the same wave.
[[nodiscard]] std::array<float, 16> mark_weights(float u);

// The mark construction: mark::theme's studio and material every frame, the weights at
// u = min(i / max(frames − 1, 1), 1) fused at grid 128, the camera framed so a half-extent of
// 2.45 fits across and up at width x height (0 on either side: the theme's own camera).
struct MarkBuild {
  std::uint32_t frames = 60;
  std::string theme = "tire";
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  [[nodiscard]] float arc(std::uint32_t i) const;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// One shot of the tyre construction: tire::build_frame(shot, build time); grain seed i.
struct TireBuild {
  std::uint32_t shot = 1;
  std::uint32_t frames = 60;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The stone drop: the given slab scene, the stone lifted by the offset after step k + 1 of the
// drop. The simulation runs along with the frames, so the first frame of any count comes at once;
// asking for an earlier frame than the last runs it again from the start.
class DropSequence {
 public:
  DropSequence(gem::GemScene scene, const physics::Drop& start) : scene_(std::move(scene)), start_(start), now_(start) {}
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t k) const;
  // The offset of the latest frame asked for.
  [[nodiscard]] float offset() const { return offset_; }

 private:
  gem::GemScene scene_;
  physics::Drop start_;
  // The simulation as far as the frames asked so far: a cache that leaves each frame's result
  // the same whatever was asked before.
  mutable physics::Drop now_;
  mutable std::uint64_t steps_ = 0;
  mutable float offset_ = 0.0f;
};

// ----- rig, turntable and arc spin -------------------------------------------------------------

// The rig loop: the clip played once over the sequence (t = (i / frames mod 1) × duration; an
// index past the clips poses at rest for a duration of 1), centred and scaled as fitted, in the
// hero studio at yaw 30°, pitch 12°, distance 7.
struct RigLoop {
  const rig_import::Rigged* rig = nullptr;
  std::size_t clip = 0;
  std::uint32_t frames = 48;
  // Seconds into the clip of frame i.
  [[nodiscard]] float clip_seconds(std::uint32_t i) const;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;  // scene: hero::scene(30, 12, 7)
};

// The gem turntable: the scene with params.spin = i / frames × 2π and the gem grown from it.
struct Turntable {
  gem::GemScene scene;
  std::uint32_t frames = 180;
  [[nodiscard]] FrameInputs frame_inputs(std::uint32_t i) const;
};

// The environment knobs of the arc spin, read once per job.
struct ArcKnobs {
  float roll_deg = 0.0f;     // HERO_ROLL; 0 switches the roll off
  float roll_start = 0.35f;  // HERO_ROLL_START
  float roll_end = 0.75f;    // HERO_ROLL_END
  float dist_end = 0.0f;     // HERO_DIST_END, default the scene's camera.distance
  [[nodiscard]] static ArcKnobs from_env(const gem::GemScene& scene);
};

// The subject turned by `phi` radians about z (positions and normals; the texture lane stays),
// with a rebuilt BVH and new bounds; materials copied.
[[nodiscard]] gem::GemMesh roll_mesh(const gem::GemMesh& mesh, float phi);

// The hero arc spin: the camera swings along hero::spin_yaw from the base yaw, dollies to the end
// distance, the spin part turns `turns` revolutions and the subject rolls between the two roll
// positions. Exactly one of `mesh` and `spin` is used (the spin subject first).
struct ArcSpin {
  gem::GemScene scene;
  const gem::GemMesh* mesh = nullptr;
  const hero::SpinSubject* spin = nullptr;
  float turns = 0.8f;
  float base_yaw_deg = 232.0f;
  std::uint32_t frames = 96;
  ArcKnobs knobs;
  // Arc position of frame i: 0 below two frames, else i / (frames − 1).
  [[nodiscard]] float arc_u(std::uint32_t i) const;
  // max(end, start + 0.001) − start (end − start when the maximum is not a number).
  [[nodiscard]] float roll_span() const;
  // Fails only without a subject ("render_hero_arc_spin: no mesh").
  [[nodiscard]] std::optional<FrameInputs> frame_inputs(std::uint32_t i) const;
};

// ----- the jobs --------------------------------------------------------------------------------

void render_can_spin(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                     std::uint32_t height);
void render_pav_loop(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                     std::uint32_t height);
void render_tire_loop(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                      std::uint32_t height);
// Samples and size from the scene's render knobs.
void render_jelly_loop(const gem::GemScene& scene, const std::string& dir, std::uint32_t frames);
void render_jelly_build(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                        std::uint32_t height);
// The mark construction ("mark" device, progress "mark-build"); a frame whose mark has no
// triangles is skipped with a warning and still counted. Closing line "mark build: {} frames in {}".
void render_mark_build(const std::string& dir, std::uint32_t frames, std::uint32_t spp, std::uint32_t width,
                       std::uint32_t height, const std::string& theme);
void render_tire_build(const std::string& dir, std::uint32_t shot, std::uint32_t frames, std::uint32_t spp,
                       std::uint32_t width, std::uint32_t height);
// `frames` frames of the drop, one step each; samples and size from the scene's render knobs.
// Sets SLAB_DROP to the last offset once the device is gone.
void render_drop_sequence(const gem::GemScene& scene, const physics::Drop& drop, std::uint32_t frames,
                          const std::string& dir);

// Plays clip `clip` of a rig loaded with the fit size 2.2 once over `frames` frames ("rig"
// device, draft clamp, progress "rig-loop"); closing line "rig loop: {} frames in {}".
void render_rig_loop(const rig_import::Rigged& rig, std::size_t clip, const std::string& dir, std::uint32_t frames,
                     std::uint32_t spp, std::uint32_t width, std::uint32_t height);

// Turns the rough gem once round over `frames` frames; samples and size from the scene's render
// knobs, no draft clamp. Lines "frame {}/{} ({}s left)" and "turntable done: {} frames in {}".
void render_gem_turntable(const gem::GemScene& scene, const std::string& dir, std::uint32_t frames);

// The hero arc spin on `scene` (hero::scene with the dispatcher's camera, samples and size; no
// draft clamp). `mesh` or `spin` gives the subject (neither: the run ends with
// "render_hero_arc_spin: no mesh"); `texture` is every frame's decal. Reads HERO_ROLL,
// HERO_ROLL_START, HERO_ROLL_END and HERO_DIST_END once; spp single-sample batches per frame, no
// denoiser; lines "hero frame {}/{} ({}s left)".
void render_hero_arc_spin(const gem::GemScene& scene, const gem::GemMesh* mesh, const hero::SpinSubject* spin,
                          const util::Image8* texture, const std::string& dir, float turns, float base_yaw_deg,
                          std::uint32_t frames);

}  // namespace offscreen
