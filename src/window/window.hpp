#pragma once
// One top-level window over GLFW and the event loop that drives it through an application
// handler: `resumed` once the loop may create windows, `window_event` for every event of a
// polling turn (and a redraw when one was asked for), then `about_to_wait` at the end of the
// turn. Sizes in events and `inner_size` are physical pixels; windows are created in logical
// (scale-independent) pixels. The loop polls: it never sleeps between turns.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GLFWwindow;

namespace window {

// Physical keys the programs react to; every other key is `other`.
enum class Key : std::uint8_t {
  a, c, d, g, p, r, s, t, w, space, escape, tab, left_bracket, right_bracket,
  arrow_up, arrow_down, arrow_left, arrow_right, shift_left, shift_right, other
};
enum class KeyState : std::uint8_t { pressed, released };
enum class Button : std::uint8_t { left, right, middle, other };

struct PhysicalSize {
  std::uint32_t width = 0, height = 0;
};

// One window event; only the fields of its kind are meaningful.
struct Event {
  enum class Kind : std::uint8_t {
    resized,           // size
    close_requested,
    key,               // key, state, repeat
    modifiers,         // shift
    cursor_moved,      // x, y (window pixels)
    mouse_wheel,       // lines (dx, dy in lines) or pixels (dx, dy in pixels)
    mouse_input,       // button, state
    pinch,             // delta (magnification change)
    redraw_requested,
  };
  Kind kind = Kind::redraw_requested;
  PhysicalSize size;
  Key key = Key::other;
  KeyState state = KeyState::pressed;
  bool repeat = false;
  bool shift = false;
  double x = 0, y = 0;
  bool lines = true;
  double dx = 0, dy = 0;
  Button button = Button::other;
  double delta = 0;
};

class EventLoop;

// A window of the loop. Copies share it; it closes when the loop ends.
class Window {
 public:
  [[nodiscard]] PhysicalSize inner_size() const;
  void request_redraw();
  void set_title(std::string_view title);
  [[nodiscard]] GLFWwindow* handle() const;
  // Resizes the window (logical pixels), as a user would.
  void set_size(std::uint32_t width, std::uint32_t height);

  struct State;
  std::shared_ptr<State> state_;
};

// The application-handler interface the event loop drives.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void resumed(EventLoop& loop) = 0;
  virtual void window_event(EventLoop& loop, const Event& event) = 0;
  virtual void about_to_wait(EventLoop& loop) = 0;
};

class EventLoop {
 public:
  // Fails with the window system's text (no display, for example).
  [[nodiscard]] static std::expected<EventLoop, std::string> create();
  EventLoop(EventLoop&&) noexcept;
  EventLoop& operator=(EventLoop&&) noexcept;
  ~EventLoop();

  // A window with the title and inner size in logical pixels.
  [[nodiscard]] std::expected<Window, std::string> create_window(std::string_view title, double width,
                                                                 double height);
  // Instance extensions a Vulkan surface for these windows needs.
  [[nodiscard]] std::vector<std::string> required_vulkan_extensions() const;
  // Ends the loop after the current turn.
  void exit();
  [[nodiscard]] bool exiting() const;

  // Runs turns until exit(). Turns: poll events, hand them to the handler, then a redraw when
  // asked for, then about_to_wait.
  [[nodiscard]] std::expected<void, std::string> run(Handler& handler);
  // One turn, for tests that drive the loop themselves; `resumed` is called on the first.
  void turn(Handler& handler);

  struct State;

 private:
  EventLoop() = default;
  std::unique_ptr<State> state_;
};

}  // namespace window
