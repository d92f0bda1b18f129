// The viewport's progressive frame loop: reload the scene file and the watched op graph when they
// change, pose the rig at the animation time, rebuild the mesh when the geometry key changes,
// restart accumulation when the trace key changes, add a few samples, and now and then read
// back, grade, stamp and show the picture.
#include "view/view.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "can/can.hpp"
#include "logging/logging.hpp"
#include "offscreen/look.hpp"
#include "ops/ops.hpp"
#include "tire/tire.hpp"
#include "util/fs.hpp"
#include "viewer_hud/viewer_hud.hpp"

namespace view {
namespace {

spdlog::logger& log() { return logging::get("korvane::view"); }

bool follows_loop_time(scene::Recipe r) {
  using Id = scene::Recipe::Id;
  return r.id == Id::pav || r.id == Id::mark || r.id == Id::jelly;
}

// Fractional part of elapsed / period, with the elapsed time as whole seconds plus nanoseconds
// in single precision.
float loop_position(ViewApp::Clock::duration elapsed, float period_s) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  float seconds = float(ns / 1'000'000'000) + float(ns % 1'000'000'000) / 1e9f;
  float v = seconds / period_s;
  return v - std::trunc(v);
}

}  // namespace

TraceSize trace_size(std::uint32_t w, std::uint32_t h) {
  w = std::max(w, 1u);
  h = std::max(h, 1u);
  float s = std::min(900.0f / float(std::max(w, h)), 1.0f);
  auto side = [&](std::uint32_t v) { return std::max(std::uint32_t(std::trunc(float(v) * s)), 64u); };
  return {side(w), side(h)};
}

bool ViewApp::load_scene(const std::string& path) {
  scene_path = path;
  // Only a regular file is read: a FIFO or a device put at the path would otherwise hold the
  // window thread (and with it the control socket's answers) until something writes to it.
  auto text = scene_watch.read(path, scene::max_preset_bytes);
  auto preset = text ? scene::parse_preset(*text, path)
                     : std::expected<scene::Preset, std::string>(std::unexpect, fmt::format("{}: {}", path, text.error()));
  if (!preset) {
    log().error("view: open {}: {}", path, preset.error());
    return false;
  }
  recipe = preset->recipe;
  scene = preset->scene;
  chip_t = preset->chip_t;
  cube_mat = preset->cube_mat;
  mesh.reset();
  tracer.reset();
  start_loop();
  failed_geo_key_.reset();
  log().info("view: opened {}", path);
  return true;
}

void ViewApp::start_loop() { loop_pipelines = {}; }

ViewApp::Clock::time_point ViewApp::now() const { return clock ? clock() : Clock::now(); }

void ViewApp::read_ops_file(const std::string& path) {
  auto made = ops_mesh(path);
  if (!made) {
    // While there is no mesh the file is read on every redraw: the same error about the same
    // file is logged once, and again only once the file has changed.
    OpsError seen{ops_watch.stamp(), made.error()};
    if (seen != ops_error_) log().error("view: open ops {}: {}", path, made.error());
    ops_error_ = std::move(seen);
    return;
  }
  ops_error_.reset();
  mesh = std::move(made->first);
  tracer.reset();
  start_loop();
  tracer_failed_ = false;
  log().info("view: loaded {} ({} ops)", path, made->second);
}

std::expected<std::pair<gem::GemMesh, std::size_t>, std::string> ViewApp::ops_mesh(const std::string& path) {
  // Regular files only, as for the scene file: a FIFO must not hold the window thread.
  auto text = ops_watch.read(path, max_ops_file_bytes);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path, text.error()));
  auto list = ops::parse_ops(*text);
  if (!list) return std::unexpected(std::move(list.error()));
  // A list that cannot be meshed (a Glb op naming a missing model) keeps the previous mesh.
  auto made = tire::mesh_from_ops(*list);
  if (!made) return std::unexpected(std::move(made.error()));
  return std::pair{std::move(*made), list->size()};
}

void ViewApp::poll_files() {
  // Scene file: reload when its watch says it changed (a missing file changes nothing).
  if (scene_path && scene_watch.changed(*scene_path).value_or(false)) load_scene(*scene_path);
  // Watched op graph: read again when it changed, and on every redraw while no mesh exists.
  if (ops_path) {
    const std::optional<bool> changed = ops_watch.changed(*ops_path);
    if (changed ? *changed || !mesh : !mesh) read_ops_file(*ops_path);
  }
}

float ViewApp::rig_period() const {
  if (!rig || clip >= rig->clips.size()) return rig_fallback_period_s;
  return std::max(rig->clips[clip].duration, rig_min_period_s);
}

std::optional<gem::GemScene> ViewApp::advance(gpu::Device& device, gpu::Queue& queue, TraceSize size) {
  // Held for the whole redraw, whatever a command does to the viewer's own reference.
  const std::shared_ptr<const rig_import::Rigged> held = rig;
  if (!scene || (!held && !recipe)) return std::nullopt;

  gem::GemScene work = *scene;
  if (playing) {
    if (held) {
      t = loop_position(now() - play_clock, rig_period());
    } else {
      t = loop_position(now() - play_clock, recipe_period_s);
      if (follows_loop_time(*recipe)) chip_t = t;
    }
  }
  if (held) {
    if (clay) work.shade_clay = true;
    if (!mesh || std::abs(t - posed_t) > rig_repose_dt) {
      mesh = held->pose(clip, t);
      posed_t = t;
      tracer.reset();
      tracer_failed_ = false;
    }
  } else {
    if (playing || hold) {
      if (auto animated = recipe->anim_scene(t)) work = *animated;
    }
    if (clay) work.shade_clay = true;
    // A watched op graph alone supplies the mesh: the recipe's is never built then.
    if (!ops_path) {
      std::uint64_t key = scene::geo_key(*recipe, work, chip_t, cube_mat);
      if ((!mesh || key != geo_key) && failed_geo_key_ != key) {
        auto made = recipe->mesh(work, cube_mat, chip_t);
        if (made) {
          mesh = std::move(*made);
          geo_key = key;
          failed_geo_key_.reset();
        } else {
          log().error("view: {}", made.error());
          mesh.reset();
          failed_geo_key_ = key;
        }
        tracer.reset();
        tracer_failed_ = false;
      }
    }
  }

  if (tracer && (tracer->width() != size.width || tracer->height() != size.height)) {
    tracer.reset();
    tracer_failed_ = false;
  }
  // The loop's hold opens with its first mesh, before anything of it is compiled.
  if (mesh && !loop_pipelines) {
    device.keep_recent_pipelines(recent_variants);
    loop_pipelines = device.hold_pipelines();
  }
  if (!tracer) {
    if (!mesh || tracer_failed_) return std::nullopt;
    // A bad label file never stops the viewport: the built-in label is shown, and the error is
    // logged once (the label is read again whenever the tracer is rebuilt, as on a resize).
    std::optional<util::Image8> decal;
    if (!held && recipe) {
      if (auto wanted = recipe->decal()) {
        decal = std::move(*wanted);
        decal_error_.reset();
      } else {
        if (wanted.error() != decal_error_) log().error("view: {}", wanted.error());
        decal_error_ = std::move(wanted.error());
        if (recipe->id == scene::Recipe::Id::can) decal = can::builtin_label();
      }
    }
    // The surface images go up once per device: a tracer made for every frame of a playing loop
    // would otherwise upload (and free) eight 4 MB images each time.
    if (!surfaces_ || surfaces_->first.owner_ != device.owner_) {
      auto uploaded = gemtracer::SurfaceSet::upload(device, queue);
      if (!uploaded) {
        log().error("view: {}", uploaded.error());
        tracer_failed_ = true;
        return std::nullopt;
      }
      surfaces_.emplace(device, std::move(*uploaded));
    }
    gemtracer::TracerOptions options;
    options.surfaces = &surfaces_->second;
    auto made = gemtracer::GemTracer::create(device, queue, size.width, size.height, *mesh, decal ? &*decal : nullptr,
                                             options);
    if (!made) {
      log().error("view: {}", made.error());
      tracer_failed_ = true;
      return std::nullopt;
    }
    tracer.emplace(std::move(*made));
    trace_key = 0;
  }

  std::uint64_t key = scene::trace_key(work);
  if (key != trace_key) {
    tracer->frame_index = 0;
    trace_key = key;
  }
  const std::uint32_t cap = quality_good ? good_cap : fast_cap;
  if (tracer->frame_index < cap) {
    std::uint32_t n = playing || dragging ? 1 : std::min(cap - tracer->frame_index, max_batch);
    if (auto r = tracer->converge(device, queue, work, n); !r) log().error("view: {}", r.error());
  }
  traced_scene = work;
  return work;
}

void ViewApp::redraw() {
  // Requests queued since the last redraw, in arrival order, each answered before the next.
  if (commands)
    for (auto& cmd : commands->take_all()) cmd.answer(execute(cmd.request));
  poll_files();
  if (!gfx) return;

  const TraceSize size = trace_size(gfx->config.width, gfx->config.height);
  const std::optional<gem::GemScene> work = advance(gfx->device, gfx->queue, size);
  if (!work) return present_clear();

  const std::uint32_t spp = tracer->frame_index;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - readback_clock).count();
  bool due = !gfx->frame || ((spp != shown_spp || playing) && (dragging || since > readback_interval_ms));
  if (!due) return present_existing();

  auto accum = tracer->readback_accum(gfx->device, gfx->queue);
  if (!accum) {
    log().error("view: {}", accum.error());
    return present_existing();
  }
  auto image = offscreen::tonemap_gem(*accum, size.width, size.height, *work);
  viewer_hud::stamp(image.pixels, image.width, image.height, playing, clay, t);
  shown_spp = spp;
  readback_clock = Clock::now();
  upload_frame(image.pixels, image.width, image.height);
  update_title();
}

}  // namespace view
