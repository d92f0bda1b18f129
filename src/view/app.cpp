// The viewport's entry point and the dispatch of window events.
#include "view/view.hpp"

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "util/env.hpp"

namespace view {

void ViewApp::window_event(::window::EventLoop& loop, const ::window::Event& event) {
  using Kind = ::window::Event::Kind;
  switch (event.kind) {
    case Kind::resized: resize(event.size.width, event.size.height); break;
    case Kind::close_requested: loop.exit(); break;
    case Kind::redraw_requested: redraw(); break;
    default: break;
  }
}

void ViewApp::about_to_wait(::window::EventLoop&) {
  if (window) window->request_redraw();
}

void run(std::optional<std::string> scene_path) {
  auto loop = ::window::EventLoop::create();
  if (!loop) cli::fatal("window system", loop.error());
  ViewApp app;
  app.scene_path = std::move(scene_path);
  app.ops_path = util::env("KORVANE_OPS_WATCH");
  if (auto r = loop->run(app); !r) cli::fatal("event loop", r.error());
}

}  // namespace view
