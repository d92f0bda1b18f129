#pragma once
// The live viewport: one window on a scene, refined progressively by the gem tracer. ViewApp holds
// all of the viewport's state and is the window loop's application handler; Gfx holds its GPU
// objects (surface, device, the blit pass and the frame texture that the blit stretches over the
// window).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "gpu/gpu.hpp"
#include "rig_import/rig_import.hpp"
#include "scene/scene.hpp"
#include "scene_data/scene_data.hpp"
#include "view/socket.hpp"
#include "view/watch.hpp"
#include "window/window.hpp"

namespace view {

// The clear colour under every presentation (linear; the surface format is sRGB).
inline constexpr gpu::Color background{0.028, 0.03, 0.033, 1.0};
inline constexpr double default_window_side = 760.0;

// The last graded picture on the GPU, at the trace size.
struct FrameTexture {
  gpu::Texture texture;       // "view-frame", rgba8unorm-srgb
  gpu::BindGroup bind_group;  // "view-frame-bg": the texture's view and the blit sampler
  std::uint32_t width = 0, height = 0;
};

struct Gfx {
  gpu::Instance instance;
  gpu::Surface surface;
  gpu::Device device;  // "view-device"
  gpu::Queue queue;
  gpu::RenderPipeline pipeline;            // "view-blit"
  gpu::BindGroupLayout bind_group_layout;  // "view-blit-bgl"
  gpu::Sampler sampler;
  gpu::SurfaceConfiguration config;  // width and height: the window in physical pixels, each >= 1
  std::optional<FrameTexture> frame;
};

// Frame-loop constants.
inline constexpr float recipe_period_s = 12.0f;
inline constexpr std::uint32_t fast_cap = 64;
inline constexpr std::uint32_t good_cap = 4096;
inline constexpr std::uint32_t max_batch = 8;
inline constexpr std::int64_t readback_interval_ms = 140;
// A rig loops over its clip's duration, at least this long; over this when the clip index lies
// beyond the rig's clips; and is posed again only when t moved by more than this.
inline constexpr float rig_min_period_s = 0.001f;
inline constexpr float rig_fallback_period_s = 1.0f;
inline constexpr float rig_repose_dt = 1e-6f;
// The viewer's device keeps this many of the pipelines it used last besides the loop on screen:
// what was shown a moment ago (the card conveyor's dozen variants, the blit and another scene's
// variant), so reloads, resets and `open` back and forth compile none of it again. On a CPU driver
// a variant is about 10 MB, so this also bounds what an editing session keeps: more would take an
// editing session past 190 MB over its first few sets.
inline constexpr std::size_t recent_variants = 14;
// Largest watched op-graph file read.
inline constexpr std::size_t max_ops_file_bytes = std::size_t(64) << 20;

// The size the tracer renders at for a window of w x h physical pixels: at most 900 on the longer
// side, at least 64 on each (1800 x 1000 -> 900 x 500, 40 x 30 -> 64 x 64).
struct TraceSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const TraceSize&, const TraceSize&) = default;
};
[[nodiscard]] TraceSize trace_size(std::uint32_t w, std::uint32_t h);

// What the window title shows.
struct TitleInputs {
  std::optional<std::string> scene_path;
  std::optional<std::string> rig_clip_name;  // a rig viewer: the clip's name, or "rig" beyond the clips
  bool playing = false;
  float t = 0.0f;
  bool clay = false;
  std::uint32_t spp = 0;
  bool quality_good = false;
  std::optional<gem::OrbitCamera> camera;  // when a scene is stored
};
// "korvane — work · ❚❚ paused · 64 spp · fast · d 7.40 · yaw 0.000 · pitch 0.200 · fov 45° · tgt 0.00,0.00,0.00"
[[nodiscard]] std::string title_text(const TitleInputs& in);

// A window side from KORVANE_VIEW_W or KORVANE_VIEW_H: a decimal number from 1 to 16384, else
// the default (a value that parses but lies outside that range also warns).
[[nodiscard]] double window_side_from_env(std::string_view name);

// The surface format the viewport configures: the first sRGB format offered, else the first.
[[nodiscard]] std::optional<gpu::TextureFormat> pick_surface_format(std::span<const gpu::TextureFormat> formats);

struct ViewApp final : ::window::Handler {
  using Clock = std::chrono::steady_clock;

  std::optional<::window::Window> window;
  std::optional<Gfx> gfx;
  // Control-socket requests waiting for the window thread (absent: no socket).
  std::shared_ptr<CommandQueue> commands = std::make_shared<CommandQueue>();
  std::optional<std::string> scene_path;
  std::optional<std::string> ops_path;
  // A rig viewer's model, shared read-only with whoever loaded it.
  std::shared_ptr<const rig_import::Rigged> rig;
  std::optional<gem::GemMesh> mesh;
  std::optional<gemtracer::GemTracer> tracer;
  // Every shader variant the loop on screen has shown, playing, paused or scrubbed, so each is
  // compiled once however often the loop comes round or stops. The loop is the scene as loaded:
  // reading the scene file or the watched op graph again starts a new one. What older loops
  // showed stays while it is among the device's `recent_variants` most recently used pipelines.
  gpu::PipelineHold loop_pipelines;
  std::optional<std::pair<double, double>> cursor;
  // The scene file and the watched op graph as last read (their stamps and bytes), so that every
  // save is read, even one that keeps the modification time or lands while a read is under way.
  FileWatch scene_watch;
  FileWatch ops_watch;
  std::optional<gem::GemScene> scene;
  // The working scene of the last redraw that traced: the accumulation holds its samples and the
  // window grades them with its look (clay or the scene's own), so snapshots grade with it too.
  std::optional<gem::GemScene> traced_scene;
  std::uint32_t clip = 0;
  std::uint64_t geo_key = 0;
  std::uint64_t trace_key = 0;
  float posed_t = 0.0f;
  float chip_t = 0.0f;
  std::uint32_t cube_mat = 0;
  float t = 0.0f;
  std::uint32_t shown_spp = 0;
  Clock::time_point play_clock = Clock::now();
  Clock::time_point readback_clock = Clock::now();
  bool playing = false;
  bool hold = false;
  bool clay = false;
  bool quality_good = false;
  bool dragging = false;
  bool pan = false;
  bool shift = false;
  std::optional<scene::Recipe> recipe;
  // The animation clock; empty reads the steady clock (tests put a fake here).
  std::function<Clock::time_point()> clock;

  // Reads a `.scene` file into the stored scene; false (logged, nothing else changed) when it
  // cannot be read.
  bool load_scene(const std::string& path);
  // One turn of the progressive frame loop (a redraw request).
  void redraw();
  // A new loop starts (the scene or the op graph was read again): the current loop's hold is let
  // go, and what it showed stays as long as it is among the variants used most recently.
  void start_loop();
  // The frame loop's file steps: reloads the scene file and reads the watched op graph when their
  // watches say they changed (the op graph also on every call while there is no mesh). Only
  // regular files are read; anything else at a watched path is an unreadable file, logged once
  // per change.
  void poll_files();
  // The frame loop from the working scene to the samples, on `device` at `size`: animation time,
  // rig pose or recipe mesh, tracer, accumulation restart and one batch. The working scene, or
  // nothing when the window shows the background alone (no scene, no mesh, no tracer).
  std::optional<gem::GemScene> advance(gpu::Device& device, gpu::Queue& queue, TraceSize size);
  // What the title shows now.
  [[nodiscard]] TitleInputs title_inputs() const;
  // The loop period of the rig's current clip, in seconds.
  [[nodiscard]] float rig_period() const;
  [[nodiscard]] Clock::time_point now() const;
  // Writes the window title from the current state (nothing before the first tracer).
  void update_title();
  // Writes the picture as the window shows it (graded, status band burnt in) as a PNG; the path
  // and the sample count, or the reason it failed ("create {folder}: {reason}" for a folder that
  // cannot be made). A path that holds anything but a regular file (a FIFO, a device) is refused
  // with "not a regular file", never waited on.
  [[nodiscard]] std::expected<std::pair<std::string, std::uint32_t>, std::string> save_snapshot(const std::string& path);

  // Carries out one control-socket request and gives the answer line.
  [[nodiscard]] std::string execute(const nlohmann::json& request);

  // Input (window thread): keys by physical position, buttons, cursor, wheel and pinch.
  // A key press (or repeat); true when it asks to close the viewport (Escape).
  bool on_key(::window::Key key);
  void on_button(::window::Button button, bool pressed);
  void on_cursor(double x, double y);
  void on_wheel(bool lines, double dy);
  void on_pinch(double delta);

  // Window-loop handlers.
  void resumed(::window::EventLoop& loop) override;
  void window_event(::window::EventLoop& loop, const ::window::Event& event) override;
  void about_to_wait(::window::EventLoop& loop) override;

  // Reconfigures the surface for a new window size (physical pixels; each side at least 1).
  void resize(std::uint32_t width, std::uint32_t height);
  // Draws the frame texture (if any) over the background and presents; silently skipped when no
  // surface image can be taken.
  void present_existing();
  // Drops the frame texture and presents the background alone.
  void present_clear();
  // Uploads a tightly packed 8-bit RGB picture of tw x th into the frame texture (recreated when
  // its size differs) and presents it.
  void upload_frame(std::span<const std::uint8_t> rgb, std::uint32_t tw, std::uint32_t th);

 private:
  void read_ops_file(const std::string& path);
  // The watched op graph's mesh and its number of nodes, or the reader's, parser's or mesher's error.
  std::expected<std::pair<gem::GemMesh, std::size_t>, std::string> ops_mesh(const std::string& path);

  // The last op-graph error logged, with the file's stamp then (absent: unreadable).
  using OpsError = std::pair<std::optional<FileStamp>, std::string>;
  std::optional<OpsError> ops_error_;

  // The geometry key whose mesh could not be built (logged once, not retried every redraw).
  std::optional<std::uint64_t> failed_geo_key_;
  // The tracer could not be made for this mesh and size (logged once).
  bool tracer_failed_ = false;
  // The last decal error logged (an unreadable label file), so a rebuild does not repeat it.
  std::optional<std::string> decal_error_;
  // The surface images every tracer of this viewer samples, on the device they were made on.
  std::optional<std::pair<gpu::Device, gemtracer::SurfaceSet>> surfaces_;
};

// Opens the viewer window on an optional scene file and runs it until the window closes.
// Failures to start (no display, no GPU) stop the program with status 101.
void run(std::optional<std::string> scene_path);

// Opens the viewer on a rigged model in the hero studio (yaw 30°, pitch 12°, distance 7), showing
// clip `clip`; no scene file and no watched op graph.
void run_rig(rig_import::Rigged rig, std::size_t clip);
// The rig viewer's starting record (what run_rig runs).
void start_rig(ViewApp& app, rig_import::Rigged rig, std::size_t clip);

// ---------------------------------------------------------------------------------------------
// Opening a scene document

// The starting scene of a document's model for one shot at time 0, or nothing when the model or
// the shot cannot be built.
using BaseFrame = std::function<std::optional<gem::GemScene>(const scene_data::Scene& doc, const std::string& shot_id)>;

// What an opening wrote: the scene file the viewport mirrors, the op-graph file it watches (an
// inline op graph only; KORVANE_OPS_WATCH then names it) and the shot shown.
struct OpenedDoc {
  std::string scene_path;
  std::optional<std::string> ops_path;
  std::string shot;
};

// The temporary directory: TMPDIR when set and not empty, else /tmp.
[[nodiscard]] std::filesystem::path private_temp_root();
// "korvane-view-{uid}" in the temporary directory, made 0700 when missing, and used only when it
// is a real folder of this user without group or other permission bits. Error: the reason.
[[nodiscard]] std::expected<std::filesystem::path, std::string> private_temp_dir();
// The document's file stem with control and direction characters as '_' (the names of the files
// made for it), or "doc" when it has none or it is not UTF-8.
[[nodiscard]] std::string document_stem(const std::string& path);

// Everything of opening a document up to the window: load it, pick the shot (KORVANE_SHOT when a
// shot has that id, else the first), build its base frame, apply the shot's camera at 0 and the
// document's look, write "{stem}.ops.json" (inline op graphs) and "{stem}.scene" (recipe blank,
// cube material 8) into the private folder, each through a temporary file and a rename (whatever
// else stands at those names is removed first, never followed). The error is the whole line:
// "open: {}", "open: {} has no shots", "open: cannot build model/shot '{}' from {}",
// "open: write {}: {}".
[[nodiscard]] std::expected<OpenedDoc, std::string> prepare_doc(const std::string& path, const BaseFrame& base_frame);

// prepare_doc, then the viewport on the scene file until its window closes; a failure prints its
// line on standard error and opens nothing.
void open_doc(const std::string& path, const BaseFrame& base_frame);

}  // namespace view
