// The window title and the snapshot: what the window holds, in words and as a file.
#include "view/view.hpp"

#include <filesystem>
#include <span>

#include <fmt/format.h>

#include "offscreen/look.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/text.hpp"
#include "util/num.hpp"
#include "viewer_hud/viewer_hud.hpp"

namespace view {

std::string title_text(const TitleInputs& in) {
  std::string name = "(empty)";
  std::string stem;
  if (in.scene_path) stem = std::filesystem::path(*in.scene_path).stem().string();
  if (in.scene_path && util::is_utf8(stem))
    name = stem;
  else if (in.rig_clip_name)
    name = *in.rig_clip_name;
  std::string play = in.playing ? "\u25B6 playing " + util::format_f32_fixed(in.t * 100.0f) + "%"
                                : "\u275A\u275A paused";
  std::string out = fmt::format("korvane \u2014 {} \u00B7 {}{} \u00B7 {} spp \u00B7 {}", name, play,
                                in.clay ? " \u00B7 CLAY" : "", in.spp, in.quality_good ? "good" : "fast");
  if (in.camera) {
    const auto& c = *in.camera;
    out += fmt::format(" \u00B7 d {:.2f} \u00B7 yaw {:.3f} \u00B7 pitch {:.3f} \u00B7 fov {}\u00B0 \u00B7 tgt {:.2f},{:.2f},{:.2f}",
                       c.distance, c.yaw, c.pitch, util::format_f32_fixed(c.fov_y * 57.29578f), c.target.x, c.target.y,
                       c.target.z);
  }
  return out;
}

TitleInputs ViewApp::title_inputs() const {
  TitleInputs in;
  in.scene_path = scene_path;
  if (rig) in.rig_clip_name = clip < rig->clips.size() ? rig->clips[clip].name : std::string("rig");
  in.playing = playing;
  in.t = t;
  in.clay = clay;
  in.spp = tracer ? tracer->frame_index : 0;
  in.quality_good = quality_good;
  if (scene) in.camera = scene->camera;
  return in;
}

void ViewApp::update_title() {
  if (!window || !tracer) return;
  window->set_title(title_text(title_inputs()));
}

std::expected<std::pair<std::string, std::uint32_t>, std::string> ViewApp::save_snapshot(const std::string& path) {
  if (!gfx || !tracer || !scene) return std::unexpected("no scene loaded");
  auto accum = tracer->readback_accum(gfx->device, gfx->queue);
  if (!accum) return std::unexpected(accum.error());
  std::uint32_t w = tracer->width(), h = tracer->height();
  auto image = offscreen::tonemap_gem(*accum, w, h, traced_scene ? *traced_scene : *scene);
  if (image.pixels.size() != std::size_t(w) * h * 3) return std::unexpected("hud stamp size mismatch");
  viewer_hud::stamp(image.pixels, w, h, playing, clay, t);
  std::filesystem::path target(path);
  std::string ext = target.extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png")
    return std::unexpected(ext.empty() ? "the image format could not be determined from the file name"
                                       : fmt::format("the image format \"{}\" is not supported", ext.substr(1)));
  // A folder that cannot be made is named with its reason ("create {folder}: {reason}"): the
  // requested path alone would not say which of its folders failed.
  if (auto made = util::make_parent_folder(target); !made) return std::unexpected(made.error());
  // A failed write of the file itself is the system's text alone: the path is the one asked for.
  // Only a regular file (or a new one) is written: the window never waits on a FIFO's reader.
  auto png = util::encode_png(image.pixels, w, h, 3);
  if (!png) return std::unexpected(png.error());
  if (auto r = util::write_file_atomic_or_reason(target, std::as_bytes(std::span(*png)), util::Special::refuse); !r)
    return std::unexpected(r.error());
  return std::pair{path, tracer->frame_index};
}

}  // namespace view
