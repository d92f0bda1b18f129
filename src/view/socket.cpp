#include "view/socket.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "util/env.hpp"
#include "util/json_reader.hpp"
#include "util/json_text.hpp"
#include "util/text.hpp"
#include "view/peer.hpp"

namespace view {

void Reply::send(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (!line_ && !dropped_) line_ = std::move(line);
  }
  cv_.notify_all();
}

void Reply::drop() {
  {
    std::lock_guard lock(mutex_);
    dropped_ = true;
  }
  cv_.notify_all();
}

std::optional<std::string> Reply::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return line_.has_value() || dropped_; });
  // A later answer is discarded: the client has had its "timeout" by then.
  dropped_ = true;
  return line_;
}

Cmd::~Cmd() {
  if (reply_) reply_->drop();
}

void Cmd::answer(std::string line) {
  if (!reply_) return;
  reply_->send(std::move(line));
  reply_.reset();
}

bool CommandQueue::push(Cmd cmd) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  items_.push_back(std::move(cmd));
  return true;
}

std::vector<Cmd> CommandQueue::take_all() {
  std::lock_guard lock(mutex_);
  std::vector<Cmd> out;
  out.reserve(items_.size());
  for (auto& c : items_) out.push_back(std::move(c));
  items_.clear();
  return out;
}

void CommandQueue::close() {
  std::deque<Cmd> dropped;  // their clients hear "timeout" as these go
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
  }
}

std::optional<std::uint16_t> parse_port(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + std::uint32_t(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return std::uint16_t(v);
}

struct SocketServer::State {
  SocketOptions options;
  std::shared_ptr<CommandQueue> queue;
  std::shared_ptr<spdlog::logger> log = logging::share("korvane::view");
  std::mutex mutex;
  std::condition_variable cv;
  bool settled = false;
  std::optional<std::uint16_t> port;
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  bool ended = false;  // the listener has closed its socket (guarded by mutex)
  std::optional<std::chrono::steady_clock::time_point> last_refusal;  // listener thread only
};

namespace {

using State = SocketServer::State;

const std::string timeout_reply = R"({"ok":false,"err":"timeout"})";
const std::string gone_reply = R"({"ok":false,"err":"viewport gone"})";
const std::string too_long_reply = R"({"ok":false,"err":"line too long"})";

// "GET / HTTP/1.1" and the like: what a browser sends when a page points it at this port.
bool looks_like_http(std::string_view l) {
  std::size_t i = 0;
  while (i < l.size() && l[i] >= 'A' && l[i] <= 'Z') ++i;
  if (i == 0 || i >= l.size() || l[i] != ' ') return false;
  std::size_t j = ++i;
  while (j < l.size() && !util::is_space(l[j])) ++j;
  if (j == i || j >= l.size() || l[j] != ' ') return false;
  std::string_view rest = l.substr(j + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return rest.size() == 8 && rest.starts_with("HTTP/") && digit(rest[5]) && rest[6] == '.' && digit(rest[7]);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

// The answer to one line, or nothing when the connection must close without one.
std::optional<std::string> answer_line(State& s, std::string_view line) {
  if (!util::is_utf8(line)) return std::nullopt;
  std::string_view text = util::trim(line);
  if (text.empty()) return std::string();
  if (looks_like_http(text)) {
    s.log->warn("view: closing a control connection that sent an HTTP request line");
    return std::nullopt;
  }
  util::json::Reader reader(text);
  auto tree = reader.tree();
  if (reader.ok()) reader.finish();
  if (!reader.ok() || !tree) return R"({"ok":false,"err":)" + util::json_string("bad json: " + reader.error()) + "}";
  auto reply = std::make_shared<Reply>();
  if (!s.queue->push(Cmd(std::move(*tree), reply))) return gone_reply;
  auto got = reply->wait_for(s.options.reply_timeout);
  return got ? *got : timeout_reply;
}

void serve(std::shared_ptr<State> s, int fd) {
  std::string pending;
  char buffer[8192];
  auto handle = [&](std::string_view line) -> bool {
    auto answer = answer_line(*s, line);
    if (!answer) return false;
    if (answer->empty()) return true;  // a blank line gets no answer
    return send_all(fd, *answer + "\n");
  };
  bool open = true;
  while (open) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The last line may come without a line feed.
      if (n == 0 && !pending.empty() && pending.size() <= s->options.max_line) handle(pending);
      break;
    }
    pending.append(buffer, std::size_t(n));
    std::size_t from = 0;
    for (std::size_t at; open && (at = pending.find('\n', from)) != std::string::npos; from = at + 1) {
      std::string_view line(pending.data() + from, at - from);
      if (line.size() > s->options.max_line) {
        send_all(fd, too_long_reply + "\n");
        open = false;
        break;
      }
      if (line.ends_with('\r')) line.remove_suffix(1);
      open = handle(line);
    }
    pending.erase(0, from);
    if (open && pending.size() > s->options.max_line) {
      send_all(fd, too_long_reply + "\n");
      open = false;
    }
  }
  ::close(fd);
  --s->connections;
}

// Whether the socket that connected belongs to this process's effective user. Any local program
// can reach the loopback port, and a request runs with the viewer's rights (snapshot writes a
// file, open reads one), so another user's connection is refused before a byte of it is read.
// Runs on the accepting thread: one bounded kernel query, whatever the other user does.
bool from_own_user(State& s, PeerLookup& lookup, int conn, const sockaddr_storage& peer) {
  std::optional<std::uint32_t> uid;
  sockaddr_storage self{};
  socklen_t len = sizeof self;
  if (::getsockname(conn, reinterpret_cast<sockaddr*>(&self), &len) == 0) {
    auto client = endpoint_of(peer);
    auto server = endpoint_of(self);
    if (client && server) uid = lookup.owner(*client, *server);
  }
  if (uid == ::geteuid()) return true;
  // One line a second at most, so a flood of connections cannot flood the log.
  auto now = std::chrono::steady_clock::now();
  if (!s.last_refusal || now - *s.last_refusal >= std::chrono::seconds(1)) {
    s.last_refusal = now;
    if (uid)
      s.log->warn("view: refused a connection from uid {}: the control port serves only its own user", *uid);
    else
      s.log->warn(
          "view: refused a connection from an unknown user (its client may have closed before it could be traced): "
          "the control port serves only its own user");
  }
  return false;
}

void settle(State& s, std::optional<std::uint16_t> port) {
  {
    std::lock_guard lock(s.mutex);
    s.settled = true;
    s.port = port;
  }
  s.cv.notify_all();
}

int bind_loopback(std::uint16_t port, std::string& why) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

void listen_loop(std::shared_ptr<State> s) {
  const auto& o = s->options;
  const std::uint32_t count = o.explicit_port ? 1 : std::max<std::uint32_t>(o.range, 1);
  int fd = -1;
  std::uint16_t port = 0;
  for (std::uint32_t i = 0; i < count && fd < 0; ++i) {
    if (std::uint32_t(o.port) + i > 65535) break;
    std::string why;
    fd = bind_loopback(std::uint16_t(o.port + i), why);
    if (fd < 0) {
      s->log->warn("view: cannot bind {}: {}", o.port + i, why);
      continue;
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    port = ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 ? ntohs(addr.sin_port)
                                                                              : std::uint16_t(o.port + i);
    s->log->info("view: listening on 127.0.0.1:{}", port);
    if (i > 0) s->log->warn("view: port {} was taken (another viewport?); this one answers on {}", o.port, o.port + i);
  }
  if (fd < 0) {
    if (o.explicit_port) {
      s->log->error("view: KORVANE_VIEW_PORT={} is taken; exiting rather than running unreachable", o.port);
      if (o.exit) {
        o.exit(2);
        return settle(*s, std::nullopt);
      }
      s->log->flush();
      std::fflush(stderr);
      ::_exit(2);  // not exit(): destructors would run under the window thread
    }
    s->log->error("view: no free port in {}..{}; this window has NO control socket", o.port, o.port + count - 1);
    return settle(*s, std::nullopt);
  }
  // Made before the first connection is taken: it tries the kernel's socket diagnostics on the
  // listener itself.
  Endpoint listener{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}, port};  // 127.0.0.1
  PeerLookup lookup(listener);
  if (!lookup.uses_netlink())
    s->log->warn("view: {}; connections are traced through /proc/net instead, which slows with every socket on the machine",
                 lookup.fallback_reason());
  s->listen_fd = fd;
  settle(*s, port);
  while (!s->stopping) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    int conn = ::accept4(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (conn < 0) {
      if (s->stopping) break;
      // A failed accept is not the listener's end; a short pause keeps a persistent failure
      // (out of descriptors) from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Checked straight away: once a client has closed its socket, the socket no longer names its owner.
    if (!from_own_user(*s, lookup, conn, peer) || s->connections >= o.max_connections) {
      ::close(conn);
      continue;
    }
    ++s->connections;
    try {
      std::thread(serve, s, conn).detach();
    } catch (const std::system_error& e) {
      --s->connections;
      ::close(conn);
      s->log->error("failed to spawn thread: {}", e.what());
      break;
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(s->mutex);
    s->ended = true;
  }
  s->cv.notify_all();
}

}  // namespace

SocketServer SocketServer::start(SocketOptions options, std::shared_ptr<CommandQueue> queue) {
  SocketServer server;
  server.state_ = std::make_shared<State>();
  server.state_->options = std::move(options);
  server.state_->queue = std::move(queue);
  try {
    std::thread(listen_loop, server.state_).detach();
  } catch (const std::system_error& e) {
    cli::fatal("failed to spawn thread", e.what());
  }
  return server;
}

std::optional<std::uint16_t> SocketServer::bound_port() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->settled; });
  return state_->port;
}

void SocketServer::stop() {
  state_->stopping = true;
  if (int fd = state_->listen_fd.exchange(-1); fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);  // wakes the blocked accept; the listener closes the socket
    std::unique_lock lock(state_->mutex);
    state_->cv.wait_for(lock, std::chrono::seconds(2), [&] { return state_->ended; });
  }
}

SocketServer spawn_socket(std::shared_ptr<CommandQueue> queue) {
  SocketOptions options;
  if (auto port = parse_port(util::env("KORVANE_VIEW_PORT"))) {
    options.port = *port;
    options.explicit_port = true;
  }
  return SocketServer::start(std::move(options), std::move(queue));
}

}  // namespace view
