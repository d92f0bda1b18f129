// The viewport's entry point and the dispatch of window events.
#include "view/view.hpp"

#include <algorithm>
#include <cstdint>

#include "cli/cli.hpp"
#include "hero/hero.hpp"
#include "logging/logging.hpp"
#include "util/env.hpp"

namespace view {

void ViewApp::window_event(::window::EventLoop& loop, const ::window::Event& event) {
  using Kind = ::window::Event::Kind;
  switch (event.kind) {
    case Kind::resized: resize(event.size.width, event.size.height); break;
    case Kind::close_requested: loop.exit(); break;
    case Kind::key:
      if (event.state == ::window::KeyState::pressed && on_key(event.key)) loop.exit();
      break;
    case Kind::modifiers: shift = event.shift; break;
    case Kind::cursor_moved: on_cursor(event.x, event.y); break;
    case Kind::mouse_wheel: on_wheel(event.lines, event.dy); break;
    case Kind::mouse_input: on_button(event.button, event.state == ::window::KeyState::pressed); break;
    case Kind::pinch: on_pinch(event.delta); break;
    case Kind::redraw_requested: redraw(); break;
  }
}

void ViewApp::about_to_wait(::window::EventLoop&) {
  if (window) window->request_redraw();
}

namespace {

// Builds the loop and the socket, lets `setup` fill the record, and runs until the window closes.
void run_app(const std::function<void(ViewApp&)>& setup) {
  auto loop = ::window::EventLoop::create();
  if (!loop) cli::fatal("window system", loop.error());
  ViewApp app;
  auto socket = spawn_socket(app.commands);
  setup(app);
  auto result = loop->run(app);
  // Requests still queued are dropped (their clients hear "timeout"); later ones "viewport gone".
  app.commands->close();
  socket.stop();
  if (!result) cli::fatal("event loop", result.error());
}

}  // namespace

void run(std::optional<std::string> scene_path) {
  run_app([&](ViewApp& app) {
    app.scene_path = std::move(scene_path);
    app.ops_path = util::env("KORVANE_OPS_WATCH");
  });
}

void start_rig(ViewApp& app, rig_import::Rigged rig, std::size_t clip) {
  app.scene = hero::scene(30.0f, 12.0f, 7.0f);
  app.rig = std::make_shared<const rig_import::Rigged>(std::move(rig));
  app.clip = std::uint32_t(std::min<std::size_t>(clip, UINT32_MAX));
  app.scene_path.reset();
  app.ops_path.reset();
  app.recipe.reset();
}

void run_rig(rig_import::Rigged rig, std::size_t clip) {
  run_app([&](ViewApp& app) { start_rig(app, std::move(rig), clip); });
}

}  // namespace view
