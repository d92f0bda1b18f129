/*
 * Adapts GLFW to the handler interface. GLFW callbacks turn raw input into `Event` values and
 * queue them in the per-window `State`. `EventLoop::turn` then polls GLFW and drains each window's
 * queue into the handler in order, followed by one redraw event when one was asked for. Each
 * window's `State` is shared by the loop's list and every `Window` copy, and the native window's
 * user pointer points back at it so the callbacks find their queue. Destroying the loop terminates
 * GLFW.
 */
#include "window/window.hpp"

#include <cmath>
#include <deque>
#include <mutex>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

namespace window {

// Owned through shared_ptr by the loop and by each Window copy; the native window is destroyed
// only when the last owner lets go.
struct Window::State {
  GLFWwindow* glfw = nullptr;
  std::deque<Event> events;  // filled by the callbacks during a poll
  bool redraw = false;
  // The last shift state reported, so a modifiers event is queued only when it changes.
  bool shift = false;
  ~State() {
    if (glfw) glfwDestroyWindow(glfw);
  }
};

struct EventLoop::State {
  std::vector<std::shared_ptr<Window::State>> windows;
  bool exiting = false;
  // Set on the first turn so that `resumed` reaches the handler only once.
  bool resumed = false;
};

namespace {

// GLFW keeps one error text per thread; the last one explains a failed call.
std::string last_glfw_error(std::string_view fallback) {
  const char* text = nullptr;
  // glfwGetError returns and clears the thread's last error; when there is none, the caller's
  // fallback text is used instead.
  int code = glfwGetError(&text);
  if (code == GLFW_NO_ERROR || !text) return std::string(fallback);
  std::string out(text);
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();  // "… display " when unnamed
  return out;
}

// Valid only for windows made by create_window, which sets the user pointer before installing any
// callback.
Window::State& state_of(GLFWwindow* w) { return *static_cast<Window::State*>(glfwGetWindowUserPointer(w)); }

Key key_of(int key) {
  switch (key) {
    case GLFW_KEY_A: return Key::a;
    case GLFW_KEY_C: return Key::c;
    case GLFW_KEY_D: return Key::d;
    case GLFW_KEY_G: return Key::g;
    case GLFW_KEY_P: return Key::p;
    case GLFW_KEY_R: return Key::r;
    case GLFW_KEY_S: return Key::s;
    case GLFW_KEY_T: return Key::t;
    case GLFW_KEY_W: return Key::w;
    case GLFW_KEY_SPACE: return Key::space;
    case GLFW_KEY_ESCAPE: return Key::escape;
    case GLFW_KEY_TAB: return Key::tab;
    case GLFW_KEY_LEFT_BRACKET: return Key::left_bracket;
    case GLFW_KEY_RIGHT_BRACKET: return Key::right_bracket;
    case GLFW_KEY_UP: return Key::arrow_up;
    case GLFW_KEY_DOWN: return Key::arrow_down;
    case GLFW_KEY_LEFT: return Key::arrow_left;
    case GLFW_KEY_RIGHT: return Key::arrow_right;
    case GLFW_KEY_LEFT_SHIFT: return Key::shift_left;
    case GLFW_KEY_RIGHT_SHIFT: return Key::shift_right;
    default: return Key::other;
  }
}

void on_key(GLFWwindow* w, int key, int, int action, int) {
  auto& s = state_of(w);
  Event e;
  e.kind = Event::Kind::key;
  e.key = key_of(key);
  // GLFW_REPEAT counts as pressed, with `repeat` set, so a held key reads as a series of repeated
  // presses.
  e.state = action == GLFW_RELEASE ? KeyState::released : KeyState::pressed;
  e.repeat = action == GLFW_REPEAT;
  s.events.push_back(e);
  // Shift is read after the key event is queued. Pressing Shift therefore yields its key event
  // followed by a modifiers event with shift true, and releasing it gives the same pair with shift
  // false.
  bool shift = glfwGetKey(w, GLFW_KEY_LEFT_SHIFT) == GLFW_PRESS || glfwGetKey(w, GLFW_KEY_RIGHT_SHIFT) == GLFW_PRESS;
  if (shift != s.shift) {
    s.shift = shift;
    Event m;
    m.kind = Event::Kind::modifiers;
    m.shift = shift;
    s.events.push_back(m);
  }
}

void on_framebuffer_size(GLFWwindow* w, int width, int height) {
  Event e;
  e.kind = Event::Kind::resized;
  // Negative sizes are clamped to zero before the unsigned conversion.
  e.size = {std::uint32_t(std::max(width, 0)), std::uint32_t(std::max(height, 0))};
  state_of(w).events.push_back(e);
}

void on_close(GLFWwindow* w) {
  Event e;
  e.kind = Event::Kind::close_requested;
  state_of(w).events.push_back(e);
  // Clearing the flag keeps the window open until the handler acts on close_requested.
  glfwSetWindowShouldClose(w, GLFW_FALSE);  // the handler decides
}

void on_cursor(GLFWwindow* w, double x, double y) {
  Event e;
  e.kind = Event::Kind::cursor_moved;
  // GLFW reports screen coordinates; events speak window (framebuffer) pixels.
  int ww = 0, wh = 0, fw = 0, fh = 0;
  glfwGetWindowSize(w, &ww, &wh);
  glfwGetFramebufferSize(w, &fw, &fh);
  // Scales by the framebuffer-to-window ratio: with a window 800 units wide and a 1600-pixel
  // framebuffer, x = 100 becomes 200. A zero window size passes the value through unscaled.
  e.x = ww > 0 ? x * fw / ww : x;
  e.y = wh > 0 ? y * fh / wh : y;
  state_of(w).events.push_back(e);
}

void on_scroll(GLFWwindow* w, double dx, double dy) {
  Event e;
  e.kind = Event::Kind::mouse_wheel;
  // GLFW scroll offsets are in lines, so `lines` is always set here.
  e.lines = true;
  e.dx = dx;
  e.dy = dy;
  state_of(w).events.push_back(e);
}

void on_button(GLFWwindow* w, int button, int action, int) {
  Event e;
  e.kind = Event::Kind::mouse_input;
  e.button = button == GLFW_MOUSE_BUTTON_LEFT     ? Button::left
             : button == GLFW_MOUSE_BUTTON_RIGHT  ? Button::right
             : button == GLFW_MOUSE_BUTTON_MIDDLE ? Button::middle
                                                  : Button::other;
  e.state = action == GLFW_RELEASE ? KeyState::released : KeyState::pressed;
  state_of(w).events.push_back(e);
}

}  // namespace

PhysicalSize Window::inner_size() const {
  int w = 0, h = 0;
  // Reports the framebuffer size, not the window size, so it matches the physical pixels that
  // events use.
  glfwGetFramebufferSize(state_->glfw, &w, &h);
  return {std::uint32_t(std::max(w, 0)), std::uint32_t(std::max(h, 0))};
}

// Only sets a flag; the next turn delivers one redraw_requested event, however many requests came
// in.
void Window::request_redraw() { state_->redraw = true; }

void Window::set_title(std::string_view title) { glfwSetWindowTitle(state_->glfw, std::string(title).c_str()); }

GLFWwindow* Window::handle() const { return state_->glfw; }

void Window::set_size(std::uint32_t width, std::uint32_t height) {
  glfwSetWindowSize(state_->glfw, int(width), int(height));
}

std::expected<EventLoop, std::string> EventLoop::create() {
  if (glfwInit() != GLFW_TRUE) return std::unexpected(last_glfw_error("the window system did not start"));
  EventLoop loop;
  loop.state_ = std::make_unique<State>();
  return loop;
}

EventLoop::EventLoop(EventLoop&&) noexcept = default;
EventLoop& EventLoop::operator=(EventLoop&&) noexcept = default;

EventLoop::~EventLoop() {
  if (!state_) return;
  // The loop's references are dropped first, so windows owned only by the loop are destroyed
  // before glfwTerminate. A moved-from loop has no state and skips both steps.
  state_->windows.clear();
  glfwTerminate();
}

std::expected<Window, std::string> EventLoop::create_window(std::string_view title, double width, double height) {
  glfwDefaultWindowHints();
  // No client API means no OpenGL context is made. Scaling to the monitor makes the requested size
  // count in logical pixels.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
  // The size is already range-checked by the caller; GLFW takes whole screen coordinates.
  int w = int(std::lround(std::max(1.0, width))), h = int(std::lround(std::max(1.0, height)));
  GLFWwindow* glfw = glfwCreateWindow(w, h, std::string(title).c_str(), nullptr, nullptr);
  if (!glfw) return std::unexpected(last_glfw_error("the window could not be created"));
  auto state = std::make_shared<Window::State>();
  state->glfw = glfw;
  // The user pointer is set before any callback is installed, because every callback reaches the
  // State through it.
  glfwSetWindowUserPointer(glfw, state.get());
  glfwSetKeyCallback(glfw, on_key);
  glfwSetFramebufferSizeCallback(glfw, on_framebuffer_size);
  glfwSetWindowCloseCallback(glfw, on_close);
  glfwSetCursorPosCallback(glfw, on_cursor);
  glfwSetScrollCallback(glfw, on_scroll);
  glfwSetMouseButtonCallback(glfw, on_button);
  state_->windows.push_back(state);
  Window out;
  out.state_ = std::move(state);
  return out;
}

std::vector<std::string> EventLoop::required_vulkan_extensions() const {
  std::uint32_t n = 0;
  // GLFW returns null when Vulkan is unavailable, which gives an empty list.
  const char** names = glfwGetRequiredInstanceExtensions(&n);
  std::vector<std::string> out;
  for (std::uint32_t i = 0; names && i < n; ++i) out.emplace_back(names[i]);
  return out;
}

void EventLoop::exit() { state_->exiting = true; }

bool EventLoop::exiting() const { return state_->exiting; }

void EventLoop::turn(Handler& handler) {
  if (!state_->resumed) {
    state_->resumed = true;
    handler.resumed(*this);
  }
  glfwPollEvents();
  // Windows made by the handler during this turn are included; the list may grow meanwhile.
  for (std::size_t i = 0; i < state_->windows.size() && !state_->exiting; ++i) {
    // Copied rather than referenced. A window created by the handler grows the vector, which may
    // reallocate, and the copy keeps this State alive meanwhile.
    auto window = state_->windows[i];
    // `exiting` is checked before each event, so exit() from the handler stops delivery at once
    // and the remaining events stay queued.
    while (!window->events.empty() && !state_->exiting) {
      Event e = window->events.front();
      window->events.pop_front();
      handler.window_event(*this, e);
    }
    if (window->redraw && !state_->exiting) {
      // Cleared before the handler runs, so a request made while redrawing is delivered on the
      // next turn.
      window->redraw = false;
      // A default Event has kind redraw_requested.
      handler.window_event(*this, Event{});
    }
  }
  if (!state_->exiting) handler.about_to_wait(*this);
}

std::expected<void, std::string> EventLoop::run(Handler& handler) {
  while (!state_->exiting) turn(handler);
  // Returns success once exit() ends the loop; no path here yields an error.
  return {};
}

}  // namespace window
