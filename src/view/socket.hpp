#pragma once
// The viewport's control socket: newline-delimited JSON on 127.0.0.1. One listener thread and one
// thread per connection parse each line and hand it to the window thread through the command
// queue, then wait (bounded) for that request's own one-shot answer. The socket threads never
// touch viewport state; they hold shares of the queue and the logger, so the process may end
// while they block. Only connections from the process's own effective user are served; others
// are closed unread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace view {

// A one-shot channel for one answer line.
class Reply {
 public:
  void send(std::string line);
  // The request was dropped unanswered (the window went or discarded it).
  void drop();
  // The answer, or nothing when none came within `timeout` or the request was dropped.
  std::optional<std::string> wait_for(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<std::string> line_;
  bool dropped_ = false;
};

// One request on its way to the window thread. Dropping it unanswered tells the waiting client.
class Cmd {
 public:
  Cmd(nlohmann::json request, std::shared_ptr<Reply> reply) : request(std::move(request)), reply_(std::move(reply)) {}
  Cmd(Cmd&&) noexcept = default;
  Cmd& operator=(Cmd&&) noexcept = default;
  ~Cmd();
  void answer(std::string line);

  nlohmann::json request;

 private:
  std::shared_ptr<Reply> reply_;
};

// Unbounded, many senders, one receiver; closing drops what waits and refuses new requests.
class CommandQueue {
 public:
  // False when the queue is closed.
  bool push(Cmd cmd);
  // Everything waiting, in arrival order, without blocking.
  std::vector<Cmd> take_all();
  void close();

 private:
  std::mutex mutex_;
  std::deque<Cmd> items_;
  bool closed_ = false;
};

// KORVANE_VIEW_PORT's value as an explicit port: digits only with an optional leading "+", 0 to
// 65535. Anything else (unset, empty, spaces, sign, too large) is no explicit port.
[[nodiscard]] std::optional<std::uint16_t> parse_port(const std::optional<std::string>& text);

struct SocketOptions {
  std::uint16_t port = 7878;
  bool explicit_port = false;  // one port only; failing to bind it ends the program
  std::uint16_t range = 8;     // ports tried from `port` when not explicit
  std::chrono::milliseconds reply_timeout{15000};
  std::size_t max_line = std::size_t(1) << 20;
  int max_connections = 64;
  // Called when an explicit port cannot be bound; the default flushes the log and ends the
  // process with the status at once.
  std::function<void(int)> exit = nullptr;
};

// A running listener. Its threads are detached; `stop` closes the listening socket.
class SocketServer {
 public:
  static SocketServer start(SocketOptions options, std::shared_ptr<CommandQueue> queue);
  // Waits until the listener has bound (the port) or given up (nothing).
  [[nodiscard]] std::optional<std::uint16_t> bound_port() const;
  void stop();

  struct State;
  std::shared_ptr<State> state_;
};

// Reads KORVANE_VIEW_PORT and starts the socket for the viewport.
SocketServer spawn_socket(std::shared_ptr<CommandQueue> queue);

}  // namespace view
