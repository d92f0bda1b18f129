/*
 * Runs the interactive prism window. On the first resume, App builds the raster renderer, then the
 * photon tracer on that renderer's device, then the spectral tracer reading the photon caustic
 * map, in that order. Window events go to key, button, cursor and wheel handlers, which edit the
 * scene in place. In spectral mode each redraw adds a batch of photons and path-traces one frame.
 * knob_hash spots scene edits between frames and restarts the accumulation with a cleared caustic
 * map. about_to_wait asks for a redraw whenever the loop is about to wait, so frames keep coming.
 */
#include "prism_app/prism_app.hpp"

#include <algorithm>
#include <bit>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "util/env.hpp"

namespace prism_app {
namespace {

spdlog::logger& log() { return logging::get("korvane"); }

float clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

}  // namespace

harness::Scene start_scene() {
  harness::Scene s;
  s.shape = harness::Shape::Prism;
  s.glass = n_sf11;
  s.sides = 3;
  s.roll = 0.52f;
  s.beam_origin = {-5.0f, 0.0f, 0.0f};
  s.beam_dir = {1.0f, 0.05f, 0.0f};
  s.beam_radius = 0.3f;
  s.camera = harness::CameraParams{};  // the spectral still's view
  return s;
}

std::uint64_t knob_hash(const harness::Scene& s) {
  // Each value is xor-ed in and then multiplied. Floats go in by bit pattern, so any change to a
  // float, even 0 to −0, changes the hash.
  std::uint64_t h = 0x14650fb0739d0383ull;
  auto feed = [&](std::uint64_t v) {
    h ^= v;
    h *= 0x100000001b3ull;
  };
  auto f = [&](float v) { feed(std::bit_cast<std::uint32_t>(v)); };
  f(s.camera.yaw), f(s.camera.pitch), f(s.camera.distance), f(s.camera.fov_y);
  f(s.radius), f(s.length), f(s.roll);
  // The glass counts only through b.x and the name length; those two differ between the two
  // catalogue glasses ("N-BK7" has 5 characters, "N-SF11" 6).
  f(s.glass.b.x);
  feed(s.sides);
  feed(std::uint64_t(s.glass.name.size()));
  feed(std::uint32_t(s.shape));
  f(s.beam_origin.x), f(s.beam_origin.y), f(s.beam_origin.z);
  f(s.beam_dir.x), f(s.beam_dir.y), f(s.beam_dir.z);
  f(s.beam_radius);
  return h;
}

bool App::on_key(::window::Key key) {
  using ::window::Key;
  switch (key) {
    // The beam radius moves in steps of 0.03 and never drops below 0.03.
    case Key::left_bracket: scene.beam_radius = std::max(scene.beam_radius - 0.03f, 0.03f); break;
    case Key::right_bracket: scene.beam_radius += 0.03f; break;
    case Key::a: scene.beam_origin.y += 0.15f; break;
    case Key::d: scene.beam_origin.y -= 0.15f; break;
    case Key::w: scene.beam_dir.y += 0.02f; break;
    case Key::s: scene.beam_dir.y -= 0.02f; break;
    // Sides stay within 3..8. max(sides, 4) − 1 keeps 3 at 3 and avoids unsigned wrap-around: 5
    // becomes 4, 3 stays 3.
    case Key::arrow_up: scene.sides = std::min(scene.sides + 1, 8u); break;
    case Key::arrow_down: scene.sides = std::max(scene.sides, 4u) - 1; break;
    case Key::arrow_right: scene.roll += 0.06f; break;
    case Key::arrow_left: scene.roll -= 0.06f; break;
    case Key::g:
      // Any glass not named "N-BK7" switches to N-BK7, so the start glass N-SF11 goes to N-BK7
      // first.
      scene.glass = scene.glass.name == "N-BK7" ? n_sf11 : n_bk7;
      log().info("glass -> {}", scene.glass.name);
      break;
    case Key::t:
      // Any shape other than Prism, a pyramid included, switches to Prism.
      scene.shape = scene.shape == harness::Shape::Prism ? harness::Shape::Tetrahedron : harness::Shape::Prism;
      log().info("shape -> {}", harness::debug_name(scene.shape));
      break;
    // Restores the camera as well as the prism and beam.
    case Key::r: scene = start_scene(); break;
    case Key::tab:
      spectral = !spectral;
      // Tab resets the tracer's frame count itself, because the mode is not part of knob_hash.
      if (spectral_tracer) spectral_tracer->frame_index = 0;
      if (window) window->set_title(spectral ? "korvane · prism · spectral (path traced)" : "korvane · prism · raster (fast)");
      log().info("mode -> {}", spectral ? "SPECTRAL (path traced)" : "raster");
      break;
    case Key::escape: return true;
    default: break;
  }
  return false;
}

void App::on_button(bool left, bool pressed) {
  if (!left) return;
  dragging = pressed;
  // Forgetting the position on release means a press with no motion since then records a fresh
  // position before it moves the camera.
  if (!pressed) cursor.reset();
}

void App::on_cursor(double x, double y) {
  if (dragging && cursor) {
    float dx = float(x - cursor->first), dy = float(y - cursor->second);
    scene.camera.yaw += dx * 0.005f;
    // 0.005 radians per pixel: a 100-pixel horizontal drag turns the view by 0.5. Pitch is kept
    // within ±1.4 so the view stops short of straight up or down.
    scene.camera.pitch = clamp(scene.camera.pitch - dy * 0.005f, -1.4f, 1.4f);
  }
  cursor = std::pair{x, y};
}

void App::on_wheel(bool lines, double dy) {
  // Line-based wheels count whole notches; pixel deltas are scaled by 0.02, so 50 pixels act like
  // one line.
  float s = lines ? float(dy) : float(dy) * 0.02f;
  // Each unit of scroll shortens the distance by 10%: one line at distance 10 gives 9, clamped to
  // 2..40.
  scene.camera.distance = clamp(scene.camera.distance * (1.0f - 0.1f * s), 2.0f, 40.0f);
}

void App::resumed(::window::EventLoop& loop) {
  // A second resume keeps the window and GPU objects already built.
  if (window) return;
  // Only the exact value "spectral" starts in spectral mode.
  spectral = util::env("KORVANE_MODE") == std::optional<std::string>("spectral");
  auto made = loop.create_window("korvane \u2014 prism (phase 1)", 1280, 800);
  if (!made) cli::fatal("create window", made.error());
  auto size = made->inner_size();
  auto r = renderer::Renderer::create(made->handle(), size.width, size.height, loop.required_vulkan_extensions(), scene);
  if (!r) cli::fatal(r.error());
  raster.emplace(std::move(*r));
  auto p = photon::PhotonTracer::create(raster->device, caustic_res, caustic_res);
  if (!p) cli::fatal("photon pass", p.error());
  photons.emplace(std::move(*p));
  auto t = tracer::Tracer::create(raster->device, raster->config.format, raster->config.width, raster->config.height,
                                  photons->caustic(), caustic_res, caustic_res);
  if (!t) cli::fatal("spectral tracer", t.error());
  spectral_tracer.emplace(std::move(*t));
  // Seeding the hash with the start scene keeps the first spectral frame from counting as a
  // change.
  hash = knob_hash(scene);
  window = std::move(*made);
}

void App::redraw() {
  if (!spectral) return raster->render(scene);
  auto& device = raster->device;
  auto& queue = raster->queue;
  // A changed knob restarts the accumulation from frame 0 and empties the caustic map; a failed
  // clear is logged and the frame goes on.
  if (std::uint64_t h = knob_hash(scene); h != hash) {
    hash = h;
    spectral_tracer->frame_index = 0;
    if (auto c = photons->clear(device, queue); !c) log().error("{}", c.error());
  }
  if (auto d = photons->dispatch(device, queue, scene, photons_per_frame); !d) log().error("{}", d.error());
  auto frame = raster->acquire();
  // Without a surface image the frame is skipped, though this frame's photons were already
  // dispatched.
  if (!frame) return;
  if (auto r = spectral_tracer->render(device, queue, scene, frame->view); !r) log().error("{}", r.error());
  raster->present();
}

void App::window_event(::window::EventLoop& loop, const ::window::Event& event) {
  // Events that arrive before resumed has built the renderer are ignored.
  if (!raster) return;
  using Kind = ::window::Event::Kind;
  switch (event.kind) {
    case Kind::close_requested: loop.exit(); break;
    case Kind::resized:
      raster->resize(event.size.width, event.size.height);
      // The tracer is given at least 1 × 1, while the renderer itself ignores a zero size.
      if (spectral_tracer)
        if (auto r = spectral_tracer->resize(raster->device, std::max(event.size.width, 1u), std::max(event.size.height, 1u)); !r)
          log().error("{}", r.error());
      break;
    case Kind::key:
      // Only presses count; on_key is true only for Escape.
      if (event.state == ::window::KeyState::pressed && on_key(event.key)) loop.exit();
      break;
    case Kind::mouse_input:
      on_button(event.button == ::window::Button::left, event.state == ::window::KeyState::pressed);
      break;
    case Kind::cursor_moved: on_cursor(event.x, event.y); break;
    case Kind::mouse_wheel: on_wheel(event.lines, event.dy); break;
    case Kind::redraw_requested: redraw(); break;
    default: break;
  }
}

void App::about_to_wait(::window::EventLoop&) {
  if (window) window->request_redraw();
}

void run() {
  auto loop = ::window::EventLoop::create();
  if (!loop) cli::fatal("window system", loop.error());
  App app;
  if (auto r = loop->run(app); !r) cli::fatal("event loop", r.error());
}

}  // namespace prism_app
