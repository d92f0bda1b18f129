// The viewport's control socket without a window: port rules, line handling, hostile input,
// time-outs and a closed queue, port ranges and the connection limit, against a fake executor
// that answers requests the way the window thread does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/logging.hpp"
#include "support/line_client.hpp"
#include "view/socket.hpp"

namespace {

using namespace std::chrono_literals;

// Every line the viewport logs, for the whole program (socket threads may log at any time).
std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> view_log() {
  static auto sink = [] {
    auto s = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    logging::get("korvane::view").sinks().push_back(s);
    return s;
  }();
  return sink;
}

bool logged(const std::string& text) {
  for (const auto& line : view_log()->last_formatted())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Answers "echo" with the request itself and "late" after a pause; counts what it ran.
struct FakeExecutor {
  std::shared_ptr<view::CommandQueue> queue = std::make_shared<view::CommandQueue>();
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    while (!stop) {
      for (auto& cmd : queue->take_all()) {
        ++calls;
        if (cmd.request.value("cmd", "") == "late") std::this_thread::sleep_for(1500ms);
        cmd.answer(cmd.request.dump());
      }
      std::this_thread::sleep_for(2ms);
    }
  }};
  ~FakeExecutor() {
    stop = true;
    thread.join();
  }
};

struct Server {
  FakeExecutor exec;
  view::SocketServer server;
  std::uint16_t port = 0;
  explicit Server(view::SocketOptions options = {}) {
    view_log();
    options.port = 0;
    options.explicit_port = true;
    server = view::SocketServer::start(options, exec.queue);
    port = server.bound_port().value_or(0);
  }
  ~Server() { server.stop(); }
};

TEST(ViewSocket, PortFromTheEnvironment) {
  const std::pair<std::optional<std::string>, std::optional<std::uint16_t>> cases[] = {
      {"7900", 7900}, {"+7900", 7900}, {"07900", 7900}, {"0", 0},          {"65535", 65535},
      {"", {}},       {" 7900", {}},   {"7900 ", {}},   {"-1", {}},        {"65536", {}},
      {"abc", {}},    {"+", {}},       {std::nullopt, {}}, {"++1", {}},    {"123456", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(view::parse_port(text), want) << text.value_or("(unset)");
}

TEST(ViewSocket, AnswersEachLineInOrderAndSkipsBlankOnes) {
  Server s;
  ASSERT_NE(s.port, 0);
  EXPECT_TRUE(logged("view: listening on 127.0.0.1:" + std::to_string(s.port)));
  testsupport::LineClient c(s.port);
  ASSERT_GE(c.fd, 0);
  c.send("\n   \n{\"cmd\":\"echo\",\"n\":1}\r\n{\"cmd\":\"echo\",\"n\":2}\n");
  EXPECT_EQ(c.line(), R"({"cmd":"echo","n":1})");
  EXPECT_EQ(c.line(), R"({"cmd":"echo","n":2})");
  // A last line without a line feed is answered too.
  c.send("{\"cmd\":\"echo\",\"n\":3}");
  ::shutdown(c.fd, SHUT_WR);
  EXPECT_EQ(c.line(), R"({"cmd":"echo","n":3})");
  EXPECT_TRUE(c.closed_by_server());
  EXPECT_EQ(s.exec.calls, 3);
}

TEST(ViewSocket, BadJsonAnswersAreJsonThemselves) {
  Server s;
  testsupport::LineClient c(s.port);
  std::string deep = std::string(128, '[') + std::string(128, ']');
  for (std::string bad : {std::string("{cmd:ping}"), std::string("{\"cmd\":\"a\x01\"}"), deep,
                          std::string("{\"cmd\":\"ping\"} x")}) {
    c.send(bad + "\n");
    auto reply = c.line();
    ASSERT_TRUE(reply) << bad;
    auto parsed = nlohmann::json::parse(*reply, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << *reply;
    EXPECT_EQ(parsed["ok"], false);
    EXPECT_THAT(parsed["err"].get<std::string>(), testing::StartsWith("bad json: ")) << *reply;
  }
  EXPECT_EQ(s.exec.calls, 0);
}

TEST(ViewSocket, HostileLinesCloseTheConnection) {
  Server s;
  {
    // What a browser sends when a web page points it at the port: nothing may run.
    testsupport::LineClient c(s.port);
    c.send("POST / HTTP/1.1\r\nHost: 127.0.0.1:7878\r\n\r\n{\"cmd\":\"echo\"}\n");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    testsupport::LineClient c(s.port);
    c.send(std::string(2 << 20, 'x'));
    EXPECT_EQ(c.line(), R"({"ok":false,"err":"line too long"})");
    EXPECT_TRUE(c.closed_by_server());
  }
  {
    testsupport::LineClient c(s.port);
    c.send("{\"cmd\":\"echo\",\"s\":\"\xff\"}\n");
    EXPECT_TRUE(c.closed_by_server());
  }
  EXPECT_EQ(s.exec.calls, 0);
}

TEST(ViewSocket, TimeoutAndClosedQueue) {
  view::SocketOptions options;
  options.reply_timeout = 1000ms;
  Server s(options);
  testsupport::LineClient c(s.port);
  c.send("{\"cmd\":\"late\"}\n");
  EXPECT_EQ(c.line(), R"({"ok":false,"err":"timeout"})");
  // The late answer is dropped; once the window is free again the next request gets its own.
  std::this_thread::sleep_for(1000ms);
  c.send("{\"cmd\":\"echo\"}\n");
  EXPECT_EQ(c.line(), R"({"cmd":"echo"})");
  s.exec.queue->close();
  c.send("{\"cmd\":\"echo\"}\n");
  EXPECT_EQ(c.line(), R"({"ok":false,"err":"viewport gone"})");
}

TEST(ViewSocket, ARequestDroppedUnansweredTimesOutAtOnce) {
  auto queue = std::make_shared<view::CommandQueue>();
  auto reply = std::make_shared<view::Reply>();
  queue->push(view::Cmd(nlohmann::json::object(), reply));
  auto start = std::chrono::steady_clock::now();
  queue->close();
  EXPECT_EQ(reply->wait_for(5000ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
}

// A free base port with the next seven free too, found by binding and releasing.
std::uint16_t free_range(int n) {
  for (std::uint16_t base = 40000; base < 60000; base += 16) {
    bool all = true;
    for (int i = 0; i < n && all; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(std::uint16_t(base + i));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      all = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
    }
    if (all) return base;
  }
  return 0;
}

int hold_port(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ViewSocket, TakenPortsMoveUpTheRangeOrLeaveNoSocket) {
  view_log();
  std::uint16_t base = free_range(8);
  ASSERT_NE(base, 0);
  std::vector<int> held{hold_port(base)};
  ASSERT_GE(held[0], 0);
  FakeExecutor exec;
  view::SocketOptions options;
  options.port = base;
  auto server = view::SocketServer::start(options, exec.queue);
  EXPECT_EQ(server.bound_port(), base + 1);
  EXPECT_TRUE(logged(fmt::format("view: port {} was taken (another viewport?); this one answers on {}", base, base + 1)));
  server.stop();

  for (int i = 1; i < 8; ++i) {
    held.push_back(hold_port(std::uint16_t(base + i)));
    ASSERT_GE(held.back(), 0) << "port " << base + i;
  }
  auto none = view::SocketServer::start(options, exec.queue);
  EXPECT_EQ(none.bound_port(), std::nullopt);
  EXPECT_TRUE(logged(fmt::format("view: no free port in {}..{}; this window has NO control socket", base, base + 7)));

  int status = -1;
  options.explicit_port = true;
  options.exit = [&](int s) { status = s; };
  auto explicit_taken = view::SocketServer::start(options, exec.queue);
  EXPECT_EQ(explicit_taken.bound_port(), std::nullopt);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(logged(fmt::format("view: KORVANE_VIEW_PORT={} is taken; exiting rather than running unreachable", base)));
  for (int fd : held) ::close(fd);
}

TEST(ViewSocket, TheSixtyFifthConnectionIsClosed) {
  Server s;
  std::vector<std::unique_ptr<testsupport::LineClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<testsupport::LineClient>(s.port));
    clients.back()->send("{\"cmd\":\"echo\"}\n");
    ASSERT_TRUE(clients.back()->line()) << i;  // each connection is being served
  }
  testsupport::LineClient extra(s.port);
  extra.send("{\"cmd\":\"echo\"}\n");
  EXPECT_TRUE(extra.closed_by_server());
  clients.pop_back();
  // A freed place is taken again (the server notices the close shortly).
  bool served = false;
  for (int tries = 0; tries < 250 && !served; ++tries) {
    testsupport::LineClient again(s.port);
    again.send("{\"cmd\":\"echo\"}\n");
    served = again.line().has_value();
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

}  // namespace
