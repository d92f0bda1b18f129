// Control port under another user's storm: the owner's ping latency on new connections while
// uid/gid 65534 holds many loopback sockets and connects and hangs up in a loop from several
// processes. Needs root (to become the other user); loopback only, bounded in time and count.
//
//   bench_control_storm [port [held [loops [seconds]]]]
//
// port 0 (the default) starts a control socket in this process whose window answers at once, so
// the figures are the socket's own; another port drives a running viewer (`korvane --view`).
// Defaults: 8000 held sockets, 16 loops, 20 seconds of storm. Prints a line for the quiet port and
// one for the storm: pings, p50/p90/max milliseconds from connect to answer, how many took over a
// second (a connection the kernel turned away is retried after 1 s), failures (no answer within
// 30 s), and the other user's connections per second.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "view/socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t arg(int argc, char** argv, int i, std::uint32_t fallback) {
  if (argc <= i) return fallback;
  std::string_view s = argv[i];
  std::uint32_t v = fallback;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : fallback;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// In a forked child (the parent has threads: system calls only from here on).
void become_nobody() {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(1);
}

// Holds `held` loopback sockets (a listener's connections to itself, both ends) until killed.
pid_t spawn_holder(std::uint32_t held, int ready) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  rlimit files{held + 64, held + 64};
  ::setrlimit(RLIMIT_NOFILE, &files);
  become_nobody();
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 128) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    ::_exit(1);
  for (std::uint32_t i = 0; i + 1 < held; i += 2) {
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0 || ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::accept(listener, nullptr, nullptr) < 0)
      ::_exit(1);
  }
  char one = 1;
  if (::write(ready, &one, 1) != 1) ::_exit(1);
  for (;;) ::pause();
}

// Connects to the port and hangs up at once, until `until` or `cap` connections; writes how many
// connections were made to `report`.
pid_t spawn_stormer(std::uint16_t port, Clock::time_point until, std::uint64_t cap, int report) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  become_nobody();
  sockaddr_in a = loopback(port);
  std::uint64_t made = 0;
  for (std::uint64_t i = 0; i < cap && Clock::now() < until; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) continue;
    made += ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
  }
  ssize_t n = ::write(report, &made, sizeof made);
  ::_exit(n == ssize_t(sizeof made) ? 0 : 1);
}

// Milliseconds from connect to the ping's answer on a new connection; negative when it failed.
double ping_ms(std::uint16_t port, int limit_s) {
  const auto start = Clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  timeval tv{limit_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  const char request[] = "{\"cmd\":\"ping\"}\n";
  ok = ok && ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == ssize_t(sizeof request - 1);
  char buffer[512];
  bool answered = false;
  while (ok && !answered) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ok = n > 0;
    answered = ok && std::memchr(buffer, '\n', std::size_t(n)) != nullptr;
  }
  ::close(fd);
  if (!answered) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pings on new connections, one every 20 ms, until `until` and at least `min_pings` times.
struct Pings {
  std::vector<double> ms;  // the answered ones, sorted
  int failed = 0;
};

Pings ping_until(std::uint16_t port, Clock::time_point until, int min_pings) {
  Pings out;
  while (Clock::now() < until || int(out.ms.size()) + out.failed < min_pings) {
    double t = ping_ms(port, 30);
    if (t < 0) ++out.failed; else out.ms.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::sort(out.ms.begin(), out.ms.end());
  return out;
}

void print(const char* label, const Pings& p, double connects_per_s) {
  auto at = [&](double q) {
    return p.ms.empty() ? 0.0 : p.ms[std::size_t(std::max(0.0, std::ceil(q * double(p.ms.size())) - 1))];
  };
  const auto over_1s = std::count_if(p.ms.begin(), p.ms.end(), [](double ms) { return ms > 1000; });
  std::printf("control_storm %s pings=%zu p50_ms=%.1f p90_ms=%.1f max_ms=%.1f over_1s=%td failed=%d "
              "other_user_connects_per_s=%.0f\n",
              label, p.ms.size(), at(0.5), at(0.9), p.ms.empty() ? 0.0 : p.ms.back(), over_1s, p.failed, connects_per_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::printf("control_storm skipped: becoming another user needs root\n");
    return 0;
  }
  std::uint16_t port = std::uint16_t(arg(argc, argv, 1, 0));
  const std::uint32_t held = arg(argc, argv, 2, 8000);
  const std::uint32_t loops = arg(argc, argv, 3, 16);
  const std::uint32_t seconds = arg(argc, argv, 4, 20);

  // Without a port: the control socket alone, with a window that answers every ping at once.
  auto queue = std::make_shared<view::CommandQueue>();
  std::atomic<bool> stop{false};
  std::thread window;
  view::SocketServer server;
  if (port == 0) {
    window = std::thread([&] {
      while (!stop) {
        for (auto& cmd : queue->take_all()) cmd.answer(R"({"ok":true})");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    view::SocketOptions options;
    options.port = 0;
    options.explicit_port = true;
    server = view::SocketServer::start(options, queue);
    port = server.bound_port().value_or(0);
    if (port == 0) return 1;
  }

  print("quiet", ping_until(port, Clock::now() + std::chrono::seconds(2), 50), 0);

  int ready[2], report[2];
  if (::pipe(ready) != 0 || ::pipe(report) != 0) return 1;
  pid_t holder = spawn_holder(held, ready[1]);
  ::close(ready[1]);  // a holder that fails ends the read below
  char byte;
  if (holder < 0 || ::read(ready[0], &byte, 1) != 1) {
    std::fprintf(stderr, "control_storm: the other user could not hold %u sockets\n", held);
    return 1;
  }
  const auto begin = Clock::now();
  const auto until = begin + std::chrono::seconds(seconds);
  std::vector<pid_t> stormers;
  for (std::uint32_t i = 0; i < loops; ++i)
    if (pid_t p = spawn_stormer(port, until, 10'000'000, report[1]); p > 0) stormers.push_back(p);
  ::close(report[1]);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let the storm build up
  Pings storm = ping_until(port, until, 1);
  std::uint64_t connects = 0;
  for (pid_t p : stormers) {
    std::uint64_t made = 0;
    if (::read(report[0], &made, sizeof made) == ssize_t(sizeof made)) connects += made;
    ::waitpid(p, nullptr, 0);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  std::printf("control_storm held=%u loops=%u seconds=%u\n", held, loops, seconds);
  print("storm", storm, double(connects) / elapsed);
  if (window.joinable()) {
    server.stop();
    stop = true;
    window.join();
  }
  return 0;
}
