#pragma once
// Steps that must not block on a FIFO, run with a deadline: past it the FIFO is opened for
// writing and closed again, which gives a reader blocked on it end of file, and opened for
// reading, drained and closed, which lets a writer blocked on it go on (its writes then fail with
// EPIPE: SIGPIPE is ignored from then on). A step that blocks thus fails its test instead of
// hanging the suite.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testsupport {

// Leaves a UNIX socket file at `path` (bound, then closed): a special file that cannot even be
// opened. False when the path is too long for a socket address or the bind fails.
inline bool make_socket_file(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.string().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

// True when `step` ended within `limit` on its own. Past the limit every path of `fifos` is
// opened for writing and for reading and closed until the step returns.
inline bool ends_within(std::chrono::milliseconds limit, const std::vector<std::filesystem::path>& fifos,
                        const std::function<void()>& step) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A step may open the FIFO again after each end of file: free it until it returns.
  std::signal(SIGPIPE, SIG_IGN);
  do {
    for (const auto& fifo : fifos) {
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
      fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
      }
    }
  } while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
  done.get();
  return false;
}

// Writes `text` into `fifo` once a reader has opened it; gives up when none comes within `limit`.
// True when the whole text was written.
inline bool feed_fifo(const std::filesystem::path& fifo, std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = -1;
  // Without a reader a non-blocking open for writing fails (ENXIO) instead of waiting.
  while ((fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += std::size_t(n);
  }
  ::close(fd);
  return done == text.size();
}

}  // namespace testsupport
