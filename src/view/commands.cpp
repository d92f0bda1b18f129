// Control-socket requests, carried out on the window thread at the start of a redraw.
#include "view/view.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/json_text.hpp"

namespace view {
namespace {

// The reply of every command that has nothing else to report.
const std::string ok_reply = R"({"ok":true})";

// The loop recipes whose chip_t tracks the animation time. This is the same test frame.cpp applies
// while playing.
bool follows_loop_time(scene::Recipe r) {
  using Id = scene::Recipe::Id;
  return r.id == Id::pav || r.id == Id::mark || r.id == Id::jelly;
}

// Points into `request`, so it stays valid only as long as the request does. nullptr for a
// non-object request or a missing name; callers check the member's type themselves.
const nlohmann::json* member(const nlohmann::json& request, const char* name) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(name);
  return it == request.end() ? nullptr : &*it;
}

}  // namespace

// Runs on the window thread from redraw, so it may change viewer state directly. Each branch
// returns one complete JSON reply. A missing or non-string cmd becomes the empty name and falls
// through to the unknown-command reply.
std::string ViewApp::execute(const nlohmann::json& request) {
  const auto* cmd = member(request, "cmd");
  std::string name = cmd && cmd->is_string() ? cmd->get<std::string>() : std::string();
  const auto* path = member(request, "path");
  const bool path_is_text = path && path->is_string();

  if (name == "ping")
    return fmt::format(R"({{"ok":true,"scene":{},"spp":{},"quality":"{}"}})", util::json_string(scene_path.value_or("")),
                       tracer ? tracer->frame_index : 0u, quality_good ? "good" : "fast");
  if (name == "open") {
    if (!path_is_text) return R"({"ok":false,"err":"open needs path"})";
    // load_scene stores the path before reading it, so even a failed open changes what ping and
    // reset see.
    return load_scene(path->get<std::string>()) ? ok_reply : R"j({"ok":false,"err":"load failed (see log)"})j";
  }
  if (name == "reset") {
    if (!scene_path) return R"({"ok":false,"err":"nothing open"})";
    // The reload's result is not checked: the reply is ok either way.
    load_scene(*scene_path);
    return ok_reply;
  }
  if (name == "play") {
    playing = true;
    hold = false;
    quality_good = false;
    // Playback time comes from now() minus play_clock, so play restarts at the loop's start, not
    // at the current t.
    play_clock = now();
    return ok_reply;
  }
  if (name == "pause") {
    playing = false;
    return ok_reply;
  }
  if (name == "clay") {
    clay = !clay;
    return ok_reply;
  }
  if (name == "time") {
    const auto* value = member(request, "t");
    if (value && value->is_number()) {
      // Clamped to [0, 0.999]: 1.5 becomes 0.999 and -2 becomes 0. A non-numeric t changes nothing
      // but still gets ok.
      t = std::min(std::max(value->get<float>(), 0.0f), 0.999f);
      playing = false;
      hold = true;
      if (recipe && follows_loop_time(*recipe)) chip_t = t;
    }
    return ok_reply;
  }
  if (name == "quality") {
    const auto* mode = member(request, "mode");
    // A missing mode, or any mode other than "good", selects fast.
    quality_good = mode && mode->is_string() && mode->get<std::string>() == "good";
    // With frame_index lowered to fast_cap, advance adds no more samples in fast mode, and ping
    // reports at most fast_cap.
    if (!quality_good && tracer) tracer->frame_index = std::min(tracer->frame_index, fast_cap);
    return ok_reply;
  }
  if (name == "snapshot") {
    // Without a text path the snapshot goes to a fixed default file.
    auto shot = save_snapshot(path_is_text ? path->get<std::string>() : "renders/view-snapshot.png");
    if (!shot) return R"({"ok":false,"err":)" + util::json_string(shot.error()) + "}";
    return fmt::format(R"({{"ok":true,"path":{},"spp":{}}})", util::json_string(shot->first), shot->second);
  }
  return R"j({"ok":false,"err":"unknown cmd (ping|open|quality|snapshot|play|pause|clay|time)"})j";
}

}  // namespace view
