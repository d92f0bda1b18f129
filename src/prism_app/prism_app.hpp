#pragma once
// The prism window, opened when the command line names no mode: the harness glass in a narrow
// beam, shown as the fast raster preview or (Tab) through the spectral path tracer with a photon
// caustic map that refines frame after frame. Keys change the prism, glass and beam; the mouse
// orbits and zooms. No file is read or written.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "gem/gem.hpp"
#include "harness/harness.hpp"
#include "photon/photon.hpp"
#include "renderer/renderer.hpp"
#include "tracer/tracer.hpp"
#include "window/window.hpp"

namespace prism_app {

// The two glasses G switches between, as the window's own catalogue records.
inline const gem::Glass n_bk7{"N-BK7", {1.0396122f, 0.2317923f, 1.0104694f}, {0.0060007f, 0.0200179f, 103.5606537f}};
inline const gem::Glass n_sf11{"N-SF11", {1.737597f, 0.3137474f, 1.8987811f}, {0.0131887f, 0.0623068f, 155.2362976f}};

inline constexpr std::uint32_t photons_per_frame = 2'000'000;
inline constexpr std::uint32_t caustic_res = 512;

// The scene the window starts from (and R restores).
[[nodiscard]] harness::Scene start_scene();
// FNV-style hash of every knob the keys and mouse change; a change restarts the spectral view.
[[nodiscard]] std::uint64_t knob_hash(const harness::Scene& scene);

struct App final : ::window::Handler {
  harness::Scene scene = start_scene();
  std::optional<::window::Window> window;
  std::optional<renderer::Renderer> raster;
  std::optional<tracer::Tracer> spectral_tracer;
  std::optional<photon::PhotonTracer> photons;
  std::uint64_t hash = 0;
  bool spectral = false;
  bool dragging = false;
  std::optional<std::pair<double, double>> cursor;

  void resumed(::window::EventLoop& loop) override;
  void window_event(::window::EventLoop& loop, const ::window::Event& event) override;
  void about_to_wait(::window::EventLoop& loop) override;

  // Handlers (window thread); on_key is true when the key closes the window.
  bool on_key(::window::Key key);
  void on_button(bool left, bool pressed);
  void on_cursor(double x, double y);
  void on_wheel(bool lines, double dy);
  void redraw();
};

// Opens the window and runs it until it closes; start-up failures stop the program (101).
void run();

}  // namespace prism_app
