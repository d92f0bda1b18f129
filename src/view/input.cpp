// Keys and mouse in the viewport: clay, quality, play, snapshot, reset and quit; orbit, pan and
// zoom of the stored scene's camera (the next redraw restarts accumulation through the trace key).
#include "view/view.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "logging/logging.hpp"

namespace view {
namespace {

// Orbit turns the camera by this many radians per pixel of drag, so a 200-pixel drag turns it by
// one radian.
constexpr float orbit_per_px = 0.005f;
// This caps pitch just below a quarter turn (about 1.571), so the camera never reaches straight up
// or straight down.
constexpr float pitch_limit = 1.4f;
// Pan moves the target by distance times this per pixel, so at distance 10 one pixel moves it
// 0.016.
constexpr float pan_per_px = 0.0016f;
constexpr float zoom_per_line = 0.1f;
constexpr float zoom_per_px = 0.0032f;
// Each wheel event changes the distance by at most 33%; for example, 5 lines give z = 0.5, which
// is clamped to 0.33, so distance 10 becomes 6.7.
constexpr float zoom_step_limit = 0.33f;
constexpr float pinch_step_limit = 0.25f;
constexpr float min_distance = 0.15f, max_distance = 120.0f;

spdlog::logger& log() { return logging::get("korvane::view"); }

// min(max(v, lo), hi), written out so a NaN step leaves the value NaN-free at lo.
float limit(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

// Only escape returns true, and that tells the caller to quit.
bool ViewApp::on_key(::window::Key key) {
  using ::window::Key;
  switch (key) {
    case Key::c: clay = !clay; break;
    case Key::g:
      quality_good = !quality_good;
      update_title();
      break;
    case Key::p: {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      // Clamped at 0 so that a clock set before the epoch never puts a minus sign in the file
      // name.
      auto seconds = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count(), 0);
      auto shot = save_snapshot("renders/view-" + std::to_string(seconds) + ".png");
      if (shot)
        log().info("view: snapshot {} at {} spp", shot->first, shot->second);
      else
        log().error("view: snapshot failed: {}", shot.error());
      break;
    }
    case Key::r:
      playing = false;
      t = 0.0f;
      chip_t = 0.0f;
      if (scene_path) load_scene(*scene_path);
      break;
    case Key::space:
      playing = !playing;
      // Starting playback drops quality_good and restarts play_clock from now.
      if (playing) {
        quality_good = false;
        play_clock = now();
      }
      update_title();
      break;
    case Key::escape: return true;
    default: break;
  }
  return false;
}

void ViewApp::on_button(::window::Button button, bool pressed) {
  using ::window::Button;
  if (button != Button::left && button != Button::middle) return;
  dragging = pressed;
  // The middle button always pans; the left button pans only if shift is held when it is pressed.
  pan = button == Button::middle ? true : shift;
  // Forgetting the cursor on release means the next drag starts from its first move instead of
  // jumping from an old position.
  if (!pressed) cursor.reset();
}

void ViewApp::on_cursor(double x, double y) {
  if (dragging && scene && cursor) {
    float dx = float(x - cursor->first), dy = float(y - cursor->second);
    auto& cam = scene->camera;
    if (pan || shift) {
      float k = cam.distance * pan_per_px;
      cam.target.x -= dx * k * std::cos(cam.yaw);
      cam.target.z += dx * k * std::sin(cam.yaw);
      cam.target.y += dy * k;
    } else {
      cam.yaw += dx * orbit_per_px;
      // Yaw accumulates without bound, while pitch is clamped.
      cam.pitch = limit(cam.pitch + dy * orbit_per_px, -pitch_limit, pitch_limit);
    }
  }
  cursor = std::pair{x, y};
}

void ViewApp::on_wheel(bool lines, double dy) {
  float z = lines ? float(dy) * zoom_per_line : float(dy) * zoom_per_px;
  if (!scene) return;
  z = limit(z, -zoom_step_limit, zoom_step_limit);
  scene->camera.distance = limit(scene->camera.distance * (1.0f - z), min_distance, max_distance);
}

void ViewApp::on_pinch(double delta) {
  if (!scene) return;
  // Doubling after the clamp keeps the distance factor between 0.5 and 1.5 per pinch event.
  float z = limit(float(delta), -pinch_step_limit, pinch_step_limit) * 2.0f;
  scene->camera.distance = limit(scene->camera.distance * (1.0f - z), min_distance, max_distance);
}

}  // namespace view
