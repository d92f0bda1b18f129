#pragma once
// A line-oriented TCP client for the viewport's control socket tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

namespace testsupport {

// A blocking client with a receive time-out, so a missing answer fails the test instead of hanging.
struct LineClient {
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  int fd = -1;
  std::string buffered;
  explicit LineClient(std::uint16_t port, int timeout_s = 5) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~LineClient() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(std::size_t(n));
    }
  }
  // The next line, or nothing when the server closed the connection (or the time-out passed).
  std::optional<std::string> line() {
    for (;;) {
      if (auto at = buffered.find('\n'); at != std::string::npos) {
        std::string out = buffered.substr(0, at);
        buffered.erase(0, at + 1);
        return out;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffered.append(chunk, std::size_t(n));
    }
  }
  bool closed_by_server() { return !line().has_value(); }
  // Sends one JSON command line and parses the reply; a discarded value when none came.
  nlohmann::json ask(const std::string& command) {
    send(command + "\n");
    auto reply = line();
    return reply ? nlohmann::json::parse(*reply, nullptr, false) : nlohmann::json();
  }
  // Pings the viewer until it reports `want` samples (up to four minutes); the last count seen.
  std::uint32_t wait_for_spp(std::uint32_t want) {
    std::uint32_t spp = 0;
    for (int i = 0; i < 2400 && spp < want; ++i) {
      spp = ask(R"({"cmd":"ping"})").value("spp", 0u);
      if (spp < want) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return spp;
  }
};

}  // namespace testsupport
