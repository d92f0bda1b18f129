// The viewport's control socket without a window: port rules, line handling, hostile input,
// time-outs and a closed queue, port ranges, the connection limit and other users' connections,
// against a fake executor that answers requests the way the window thread does.
#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "logging/logging.hpp"
#include "support/line_client.hpp"
#include "support/support.hpp"
#include "view/peer.hpp"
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

// Answers "echo" with the request itself and "late" after a pause, writes the file a "snapshot"
// names; counts what it ran.
struct FakeExecutor {
  std::shared_ptr<view::CommandQueue> queue = std::make_shared<view::CommandQueue>();
  std::atomic<int> calls{0};
  std::atomic<bool> stop{false};
  std::thread thread{[this] {
    while (!stop) {
      for (auto& cmd : queue->take_all()) {
        ++calls;
        if (cmd.request.value("cmd", "") == "late") std::this_thread::sleep_for(1500ms);
        if (cmd.request.value("cmd", "") == "snapshot") std::ofstream(cmd.request.value("path", "")) << "png";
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

// A socket address from its printed address (IPv4 or IPv6) and a port.
sockaddr_storage socket_address(const char* address, std::uint16_t port) {
  sockaddr_storage storage{};
  if (sockaddr_in v4{}; ::inet_pton(AF_INET, address, &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&storage, &v4, sizeof v4);
  } else {
    sockaddr_in6 v6{};
    EXPECT_EQ(::inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&storage, &v6, sizeof v6);
  }
  return storage;
}

// An endpoint from its printed address, through the same conversion an accepted connection takes.
view::Endpoint endpoint(const char* address, std::uint16_t port) {
  return view::endpoint_of(socket_address(address, port)).value();
}

TEST(ViewSocket, TheConnectingSocketsOwnerComesFromTheKernelTables) {
  // The lines as a little-endian kernel prints them (each address word is a native number).
  if (std::endian::native != std::endian::little) GTEST_SKIP() << "fixture lines are little-endian";
  const std::string v4_head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      // the listener on 127.0.0.1:7878, and its end of the connection from port 49191
      "   0: 0100007F:1EC6 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 2228 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1EC6 0100007F:C027 01 00000000:00000000 00:00000000 00000000     0        0 40496 1 0 20 4 30 10 -1\n"
      // the client's port with another far end, and another near address with the right far end
      "   2: 0100007F:C027 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 111 1 0 20 4 30 10 -1\n"
      "   3: 0200007F:C027 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  1002        0 112 1 0 20 4 30 10 -1\n"
      // malformed: cut short, a bad digit, a short address
      "   4: 0100007F:C027 0100007F:1EC6 01 00000000:00000000\n"
      "   5: 0100007G:C027 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  1003        0 113 1\n"
      "   6: 00007F:C027 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  1004        0 114 1\n";
  const std::string v4_match =
      "   7: 0100007F:C027 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  1000        0 32114 1 0 20 4 30 10 -1\n";
  // Closed by its program: no file holds it, and the kernel prints root as its owner.
  const std::string v4_orphan =
      "   7: 0100007F:C027 0100007F:1EC6 05 00000000:00000000 00:00000000 00000000     0        0 0 1 0 20 4 30 10 -1\n";
  const std::string v4_bad_uid =
      "   7: 0100007F:C027 0100007F:1EC6 01 00000000:00000000 00:00000000 00000000  10x0        0 32114 1\n";
  const std::string v6_head =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:C027 00000000000000000000000001000000:1EC6 01 00000000:00000000 00:00000000 00000000  2000        0 7001 1\n";
  // An IPv6 socket that reached the IPv4 port: both ends in their mapped form.
  const std::string v6_mapped =
      "   1: 0000000000000000FFFF00000100007F:C027 0000000000000000FFFF00000100007F:1EC6 01 00000000:00000000 00:00000000 00000000  2001        0 7002 1\n";
  const auto client = endpoint("127.0.0.1", 49191);
  const auto server = endpoint("127.0.0.1", 7878);
  struct Case {
    const char* what;
    std::optional<std::string> tcp, tcp6;
    view::Endpoint client, server;
    std::optional<std::uint32_t> owner;
  };
  const Case cases[] = {
      {"IPv4, the match last", v4_head + v4_match, v6_head, client, server, 1000},
      {"no socket with that port", v4_head + v4_match, v6_head, endpoint("127.0.0.1", 49192), server, {}},
      {"far end differs", v4_head + v4_match, v6_head, client, endpoint("127.0.0.1", 7879), {}},
      {"closed by its program", v4_head + v4_orphan, v6_head, client, server, {}},
      {"malformed uid", v4_head + v4_bad_uid, v6_head, client, server, {}},
      {"mapped IPv6 socket", v4_head, v6_head + v6_mapped, client, server, 2001},
      {"mapped IPv6 socket, no IPv4 table", std::nullopt, v6_head + v6_mapped, client, server, 2001},
      {"IPv6 loopback", v4_head + v4_match, v6_head, endpoint("::1", 49191), endpoint("::1", 7878), 2000},
      {"IPv4 match, no IPv6 table", v4_head + v4_match, std::nullopt, client, server, 1000},
      {"no tables", std::nullopt, std::nullopt, client, server, {}},
      {"empty tables", "", "", client, server, {}},
  };
  testsupport::ScratchDir dir;
  int n = 0;
  for (const auto& c : cases) {
    auto net = dir / std::to_string(n++);
    std::filesystem::create_directories(net);
    if (c.tcp) std::ofstream(net / "tcp") << *c.tcp;
    if (c.tcp6) std::ofstream(net / "tcp6") << *c.tcp6;
    EXPECT_EQ(view::connection_owner(c.client, c.server, net), c.owner) << c.what;
  }
}

// One socket-diagnostics answer for the socket with ends `local` and `remote`, as the kernel writes
// it: the message, then one attribute (the kernel always adds a few).
std::vector<std::uint8_t> diag_message(std::uint32_t seq, std::uint8_t family, const view::Endpoint& local,
                                       const view::Endpoint& remote, std::uint32_t uid, std::uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = family;
  m.idiag_state = 1;  // established
  m.id.idiag_sport = htons(local.port);
  m.id.idiag_dport = htons(remote.port);
  const std::size_t from = family == AF_INET ? 12 : 0;
  std::memcpy(m.id.idiag_src, local.address.data() + from, 16 - from);
  std::memcpy(m.id.idiag_dst, remote.address.data() + from, 16 - from);
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  const std::uint8_t attribute[8] = {5, 0, INET_DIAG_SHUTDOWN, 0, 0, 0, 0, 0};
  nlmsghdr h{};
  h.nlmsg_len = std::uint32_t(NLMSG_LENGTH(sizeof m + sizeof attribute));
  h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  h.nlmsg_seq = seq;
  std::vector<std::uint8_t> out(NLMSG_HDRLEN + sizeof m + sizeof attribute);
  std::memcpy(out.data(), &h, sizeof h);
  std::memcpy(out.data() + NLMSG_HDRLEN, &m, sizeof m);
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof m, attribute, sizeof attribute);
  return out;
}

// A header of `type` announcing `length` bytes, followed by `body` (which may say otherwise).
std::vector<std::uint8_t> netlink_message(std::uint16_t type, std::uint32_t seq, std::uint32_t length,
                                          const std::vector<std::uint8_t>& body) {
  nlmsghdr h{};
  h.nlmsg_len = length;
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  std::vector<std::uint8_t> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<std::uint8_t> error_message(std::uint32_t seq, int error) {
  nlmsgerr e{};
  e.error = error;
  std::vector<std::uint8_t> body(sizeof e);
  std::memcpy(body.data(), &e, sizeof e);
  return netlink_message(NLMSG_ERROR, seq, std::uint32_t(NLMSG_LENGTH(sizeof e)), body);
}

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ViewSocket, SocketDiagnosticsAnswersAreReadStrictly) {
  using K = view::DiagReply::Kind;
  const auto client = endpoint("127.0.0.1", 49191);
  const auto server = endpoint("127.0.0.1", 7878);
  const auto answer = diag_message(7, AF_INET, client, server, 1000, 4242);
  std::vector<std::uint8_t> cut(answer.begin(), answer.end() - 1);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    view::DiagReply want;
  };
  const Case cases[] = {
      {"the socket", answer, {K::owner, 1000}},
      {"an IPv6 socket that reached the IPv4 port", diag_message(7, AF_INET6, client, server, 1001, 4243), {K::owner, 1001}},
      {"closed by its program", diag_message(7, AF_INET, client, server, 0, 0), {K::no_owner}},
      {"no such socket", error_message(7, -ENOENT), {K::refused, 0, ENOENT}},
      {"an acknowledgement nobody asked for", error_message(7, 0), {K::malformed}},
      {"an error cut short", netlink_message(NLMSG_ERROR, 7, NLMSG_LENGTH(2), {0, 0}), {K::malformed}},
      {"cut short", cut, {K::malformed}},
      {"too short for a socket", netlink_message(SOCK_DIAG_BY_FAMILY, 7, NLMSG_LENGTH(8), std::vector<std::uint8_t>(8)), {K::malformed}},
      {"a length below the header's own", netlink_message(SOCK_DIAG_BY_FAMILY, 7, 8, {}), {K::malformed}},
      {"half a header", std::vector<std::uint8_t>(answer.begin(), answer.begin() + 8), {K::malformed}},
      {"another family", diag_message(7, AF_UNIX, client, server, 1000, 4242), {K::malformed}},
      {"the listener instead", diag_message(7, AF_INET, server, endpoint("0.0.0.0", 0), 1000, 4242), {K::malformed}},
      {"another far end", diag_message(7, AF_INET, client, endpoint("127.0.0.1", 7879), 1000, 4242), {K::malformed}},
      {"the end of a listing", netlink_message(NLMSG_DONE, 7, NLMSG_LENGTH(4), {0, 0, 0, 0}), {K::malformed}},
      {"an answer to another request", diag_message(6, AF_INET, client, server, 1000, 4242), {K::stale}},
      {"an earlier answer, then this one", diag_message(6, AF_INET, client, server, 1002, 1) + answer, {K::owner, 1000}},
      {"nothing", {}, {K::malformed}},
  };
  for (const auto& c : cases) {
    auto got = view::read_diag_reply(c.datagram, 7, client, server);
    EXPECT_EQ(int(got.kind), int(c.want.kind)) << c.what;
    EXPECT_EQ(got.uid, c.want.uid) << c.what;
    EXPECT_EQ(got.error, c.want.error) << c.what;
  }
  // A listener bound to a mapped address through an IPv6 socket has :: as its far end.
  const auto any = endpoint("0.0.0.0", 0);
  EXPECT_EQ(view::read_diag_reply(diag_message(7, AF_INET6, server, endpoint("::", 0), 1000, 5), 7, server, any),
            (view::DiagReply{K::owner, 1000}));
  const auto v6_client = endpoint("::1", 49191), v6_server = endpoint("::1", 7878);
  EXPECT_EQ(view::read_diag_reply(diag_message(7, AF_INET6, v6_client, v6_server, 2000, 9), 7, v6_client, v6_server),
            (view::DiagReply{K::owner, 2000}));
}

// A loopback listener and one connection to it: the client's and the accepted end, and both ends'
// addresses as the accepting side sees them.
struct LoopbackPair {
  int listener = -1, client = -1, accepted = -1;
  view::Endpoint listener_end, client_end, server_end;
  LoopbackPair(const LoopbackPair&) = delete;
  // `listen_at` and `connect_to` are printed addresses; the client's family follows `connect_to`.
  LoopbackPair(const char* listen_at, const char* connect_to) {
    auto size_of = [](const sockaddr_storage& s) {
      return socklen_t(s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    };
    sockaddr_storage at = socket_address(listen_at, 0);
    listener = ::socket(at.ss_family, SOCK_STREAM, 0);
    socklen_t len = sizeof at;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&at), size_of(at)) != 0 || ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    listener_end = view::endpoint_of(at).value();
    sockaddr_storage to = socket_address(connect_to, listener_end.port);
    client = ::socket(to.ss_family, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), size_of(to)) != 0) return;
    sockaddr_storage peer{}, self{};
    socklen_t peer_len = sizeof peer, self_len = sizeof self;
    accepted = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (accepted < 0 || ::getsockname(accepted, reinterpret_cast<sockaddr*>(&self), &self_len) != 0) return;
    client_end = view::endpoint_of(peer).value();
    server_end = view::endpoint_of(self).value();
  }
  bool ok() const { return accepted >= 0; }
  void close_client() {
    ::close(client);
    client = -1;
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
};

bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(ViewSocket, TheKernelNamesTheOwnerOfALiveConnection) {
  struct Case {
    const char* what;
    const char* listen_at;
    const char* connect_to;
  };
  const Case cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1"},
      {"an IPv6 client of an IPv4 listener", "127.0.0.1", "::ffff:127.0.0.1"},
      {"an IPv4 client of an IPv6 listener", "::ffff:127.0.0.1", "127.0.0.1"},
      {"IPv6", "::1", "::1"},
  };
  for (const auto& c : cases) {
    LoopbackPair pair(c.listen_at, c.connect_to);
    if (!pair.ok() && !has_ipv6_loopback()) continue;
    ASSERT_TRUE(pair.ok()) << c.what;
    view::PeerLookup lookup(pair.listener_end);
    if (!lookup.uses_netlink()) GTEST_SKIP() << "no socket diagnostics here: " << lookup.fallback_reason();
    EXPECT_EQ(lookup.owner(pair.client_end, pair.server_end), ::geteuid()) << c.what;
    view::Endpoint elsewhere = pair.server_end;
    ++elsewhere.port;
    EXPECT_EQ(lookup.owner(pair.client_end, elsewhere), std::nullopt) << c.what;
    // Closed: the kernel may keep the socket for a while, but no file of anyone's holds it.
    pair.close_client();
    EXPECT_EQ(lookup.owner(pair.client_end, pair.server_end), std::nullopt) << c.what;
  }
}

TEST(ViewSocket, WithoutSocketDiagnosticsTheKernelTablesAreRead) {
  LoopbackPair pair("127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(pair.ok());
  // Nothing listens at port 0, so the netlink query cannot be confirmed and the tables stand in.
  view::PeerLookup lookup(endpoint("127.0.0.1", 0));
  EXPECT_FALSE(lookup.uses_netlink());
  EXPECT_THAT(lookup.fallback_reason(), testing::HasSubstr("socket diagnostics"));
  EXPECT_EQ(lookup.owner(pair.client_end, pair.server_end), ::geteuid());
  pair.close_client();
  EXPECT_EQ(lookup.owner(pair.client_end, pair.server_end), std::nullopt);
}

// In a forked child: becomes uid and gid 65534, asks for `request` and reads. Exit status 0 when
// the server closed the connection without a byte, 2 when it answered, 3 on the time-out, 1 when
// the child could not get that far. Then opens and drops `storm` more connections. Only system
// calls here: the parent has threads.
[[noreturn]] void request_as_nobody(std::uint16_t port, const std::string& request, int storm) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
    ::_exit(1);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto open = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(1);
    return fd;
  };
  int fd = open();
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) ::_exit(1);
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  // Closing with the request unread resets the connection instead of ending it: closed all the same.
  int status = n > 0 ? 2 : n == 0 || errno == ECONNRESET ? 0 : 3;
  ::close(fd);
  for (int i = 0; i < storm; ++i) ::close(open());
  ::_exit(status);
}

// The child's exit status, or -1 when it had to be killed after `limit`.
int wait_child(pid_t child, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ViewSocket, ServesOnlyItsOwnUser) {
  Server s;
  testsupport::ScratchDir dir;
  auto snapshot = [](const std::filesystem::path& path) {
    return nlohmann::json{{"cmd", "snapshot"}, {"path", path.string()}}.dump();
  };
  auto lines_with = [](std::string_view text) {
    int n = 0;
    for (const auto& line : view_log()->last_formatted()) n += line.find(text) != std::string::npos;
    return n;
  };
  {
    testsupport::LineClient own(s.port);
    EXPECT_EQ(own.ask(snapshot(dir / "own.png")).value("path", ""), (dir / "own.png").string());
    EXPECT_TRUE(std::filesystem::exists(dir / "own.png"));
  }
  // A client that hangs up at once can no longer be traced to its user (unless the listener was
  // quicker): refused, with a line that says why.
  const std::string unknown =
      "view: refused a connection from an unknown user (its client may have closed before it could be traced): "
      "the control port serves only its own user";
  const int unknown_before = lines_with(unknown);
  for (int i = 0; i < 20 && lines_with(unknown) == unknown_before; ++i) {
    { testsupport::LineClient gone(s.port); }
    testsupport::LineClient own(s.port);  // answered only after the listener has dealt with the other
    EXPECT_EQ(own.ask(R"({"cmd":"ping"})").value("cmd", ""), "ping");
  }
  EXPECT_EQ(lines_with(unknown), unknown_before + 1);
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root; skipped";

  // A second apart from the refusal above, so that the next one is logged.
  std::this_thread::sleep_for(1100ms);
  auto refusals = [&] { return lines_with("view: refused a connection"); };
  const int refused_before = refusals();
  const int calls_before = s.exec.calls;
  const std::string request = snapshot(dir / "theirs.png") + "\n";
  auto start = std::chrono::steady_clock::now();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) request_as_nobody(s.port, request, 10);
  EXPECT_EQ(wait_child(child, 30s), 0) << "0: closed unanswered, 2: answered, 3: left open";
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();

  // The listener takes connections in turn, so this answer also means it has dealt with the child's.
  testsupport::LineClient own(s.port);
  EXPECT_EQ(own.ask(R"({"cmd":"ping"})").value("cmd", ""), "ping");
  EXPECT_EQ(s.exec.calls, calls_before + 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "theirs.png"));
  EXPECT_TRUE(logged("view: refused a connection from uid 65534: the control port serves only its own user"));
  // Eleven refusals in a moment make one log line (one more for each second they took).
  EXPECT_GE(refusals() - refused_before, 1);
  EXPECT_LE(refusals() - refused_before, 1 + seconds);
}

}  // namespace
