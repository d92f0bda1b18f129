#include "view/peer.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

namespace view {

namespace {

// An IPv4 address (4 bytes, network order) in its ::ffff: mapped form.
void set_mapped_v4(Endpoint& out, const void* address) {
  out.address.fill(0);
  out.address[10] = out.address[11] = 0xff;
  std::memcpy(out.address.data() + 12, address, 4);
}

bool is_mapped_v4(const Endpoint& e) {
  for (std::size_t i = 0; i < 10; ++i)
    if (e.address[i] != 0) return false;
  return e.address[10] == 0xff && e.address[11] == 0xff;
}

// The unspecified address, in either form: a listener's far end. An IPv6 socket bound to a
// mapped IPv4 address reports its far end as ::, not as ::ffff:0.0.0.0.
bool is_unspecified(const Endpoint& e) {
  for (std::size_t i = 0; i < 16; ++i)
    if (e.address[i] != 0 && !(is_mapped_v4(e) && i < 12)) return false;
  return true;
}

bool same_end(const Endpoint& a, const Endpoint& b) {
  return a == b || (a.port == b.port && is_unspecified(a) && is_unspecified(b));
}

// The whole of `text` as one unsigned number in `base`, of exactly `digits` digits when given.
template <class T>
std::optional<T> number(std::string_view text, int base, std::size_t digits = 0) {
  if (text.empty() || (digits != 0 && text.size() != digits)) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "0100007F:1EC6" (IPv4) or 32 hex digits and a port (IPv6). The kernel prints each 32-bit word of
// the address as the number it is in memory, so copying the number back in native order gives the
// address bytes on any machine; the port is printed as a plain number.
std::optional<Endpoint> parse_endpoint(std::string_view field) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view address = field.substr(0, colon);
  auto port = number<std::uint16_t>(field.substr(colon + 1), 16, 4);
  if (!port || (address.size() != 8 && address.size() != 32)) return std::nullopt;
  Endpoint out;
  out.port = *port;
  const std::size_t words = address.size() / 8;
  // An IPv4 address lands in the last word, after the ::ffff: prefix.
  const std::size_t first = words == 1 ? 12 : 0;
  if (words == 1) out.address[10] = out.address[11] = 0xff;
  for (std::size_t i = 0; i < words; ++i) {
    auto word = number<std::uint32_t>(address.substr(i * 8, 8), 16, 8);
    if (!word) return std::nullopt;
    std::memcpy(out.address.data() + first + i * 4, &*word, 4);
  }
  return out;
}

// Up to N blank-separated fields of a line into `out`; how many were found.
template <std::size_t N>
std::size_t fields_of(std::string_view line, std::array<std::string_view, N>& out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size() && count < N;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out[count++] = line.substr(start, i - start);
  }
  return count;
}

// The kernel builds these files as they are read and reports no size, so they are read to
// their end; the cap only keeps a stray huge file from being swallowed.
std::optional<std::string> read_table(const std::filesystem::path& path) {
  constexpr std::size_t cap = std::size_t(1) << 28;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() + std::size_t(n) > cap) {
      ::close(fd);
      if (n == 0) return out;
      return std::nullopt;
    }
    out.append(chunk, std::size_t(n));
  }
}

// The two ends of the socket a diagnostics message describes: its own, then its far one.
std::optional<std::pair<Endpoint, Endpoint>> ends_of(const inet_diag_msg& m) {
  Endpoint local, remote;
  if (m.idiag_family == AF_INET) {
    set_mapped_v4(local, &m.id.idiag_src[0]);
    set_mapped_v4(remote, &m.id.idiag_dst[0]);
  } else if (m.idiag_family == AF_INET6) {
    std::memcpy(local.address.data(), m.id.idiag_src, 16);
    std::memcpy(remote.address.data(), m.id.idiag_dst, 16);
  } else {
    return std::nullopt;
  }
  local.port = ntohs(m.id.idiag_sport);
  remote.port = ntohs(m.id.idiag_dport);
  return std::pair{local, remote};
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// One exact look-up: the socket with these two ends, in any state. Both ends in mapped form ask
// the IPv4 tables, which also hold the IPv6 sockets that connected to an IPv4 address.
DiagRequest diag_request(std::uint32_t seq, const Endpoint& local, const Endpoint& remote) {
  DiagRequest r{};
  r.header.nlmsg_len = sizeof r;
  r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.header.nlmsg_flags = NLM_F_REQUEST;
  r.header.nlmsg_seq = seq;
  const bool v4 = is_mapped_v4(local) && is_mapped_v4(remote);
  r.body.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.body.sdiag_protocol = IPPROTO_TCP;
  r.body.idiag_states = ~0u;
  r.body.id.idiag_sport = htons(local.port);
  r.body.id.idiag_dport = htons(remote.port);
  const std::size_t from = v4 ? 12 : 0;
  std::memcpy(r.body.id.idiag_src, local.address.data() + from, 16 - from);
  std::memcpy(r.body.id.idiag_dst, remote.address.data() + from, 16 - from);
  r.body.id.idiag_cookie[0] = r.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return r;
}

}  // namespace

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint out;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    set_mapped_v4(out, &v4.sin_addr);
    out.port = ntohs(v4.sin_port);
    return out;
  }
  if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    std::memcpy(out.address.data(), &v6.sin6_addr, 16);
    out.port = ntohs(v6.sin6_port);
    return out;
  }
  return std::nullopt;
}

DiagReply read_diag_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq, const Endpoint& local,
                          const Endpoint& remote) {
  using Kind = DiagReply::Kind;
  if (datagram.empty()) return {};
  std::size_t offset = 0;
  while (offset < datagram.size()) {
    if (datagram.size() - offset < sizeof(nlmsghdr)) return {};
    nlmsghdr header;
    std::memcpy(&header, datagram.data() + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > datagram.size() - offset) return {};
    auto body = datagram.subspan(offset + sizeof header, header.nlmsg_len - sizeof header);
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), datagram.size() - offset);
    if (header.nlmsg_seq != seq) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      int error = 0;
      if (body.size() < sizeof error) return {};
      std::memcpy(&error, body.data(), sizeof error);
      // 0 would be an acknowledgement, which was not asked for.
      if (error >= 0) return {};
      return {Kind::refused, 0, -error};
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || body.size() < sizeof(inet_diag_msg)) return {};
    inet_diag_msg message;
    std::memcpy(&message, body.data(), sizeof message);
    // The kernel may answer for a listener when the exact socket is gone; only the very pair counts.
    auto ends = ends_of(message);
    if (!ends || !same_end(ends->first, local) || !same_end(ends->second, remote)) return {};
    if (message.idiag_inode == 0) return {Kind::no_owner};
    return {Kind::owner, message.idiag_uid};
  }
  return {Kind::stale};
}

std::optional<std::uint32_t> socket_owner(std::string_view table, const Endpoint& client, const Endpoint& server) {
  // Columns: sl, local_address, rem_address, st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid,
  // timeout, inode, ...
  while (!table.empty()) {
    auto end = table.find('\n');
    std::string_view line = table.substr(0, end);
    table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
    std::array<std::string_view, 10> f;
    if (fields_of(line, f) < f.size() || parse_endpoint(f[1]) != client || parse_endpoint(f[2]) != server) continue;
    auto uid = number<std::uint32_t>(f[7], 10);
    auto inode = number<std::uint64_t>(f[9], 10);
    // Inode 0: no open file holds the socket any more, and the uid printed for it is not its owner's.
    if (uid && inode && *inode != 0) return uid;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> connection_owner(const Endpoint& client, const Endpoint& server,
                                              const std::filesystem::path& net_dir) {
  // The tables are printed a page at a time, each page resuming by position; a socket that comes
  // or goes meanwhile can push a listed one past a page boundary unseen, so a miss is read again.
  for (int pass = 0; pass < 2; ++pass) {
    for (const char* name : {"tcp", "tcp6"}) {
      auto text = read_table(net_dir / name);
      if (!text) continue;
      if (auto uid = socket_owner(*text, client, server)) return uid;
    }
  }
  return std::nullopt;
}

PeerLookup::PeerLookup(const Endpoint& listener, int reply_timeout_ms) {
  fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd_ < 0) {
    fallback_reason_ = std::string("no socket diagnostics from the kernel (") + std::strerror(errno) + ")";
    return;
  }
  // The kernel answers while the request is being sent, so the wait only bounds a lost answer.
  timeval limit{reply_timeout_ms / 1000, (reply_timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // A listening socket's far end is the unspecified address of its family, port 0.
  Endpoint unspecified;
  if (is_mapped_v4(listener)) unspecified.address[10] = unspecified.address[11] = 0xff;
  DiagReply probe = ask(listener, unspecified);
  if (probe.kind == DiagReply::Kind::owner) return;
  fallback_reason_ = probe.kind == DiagReply::Kind::refused
                         ? std::string("the kernel's socket diagnostics did not find the listener (") +
                               std::strerror(probe.error) + ")"
                         : "the kernel's socket diagnostics gave no usable answer";
  ::close(fd_);
  fd_ = -1;
}

PeerLookup::~PeerLookup() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint32_t> PeerLookup::owner(const Endpoint& client, const Endpoint& server) {
  if (fd_ < 0) return connection_owner(client, server);
  DiagReply reply = ask(client, server);
  if (reply.kind == DiagReply::Kind::owner) return reply.uid;
  return std::nullopt;
}

DiagReply PeerLookup::ask(const Endpoint& local, const Endpoint& remote) {
  const std::uint32_t seq = ++seq_;
  const DiagRequest request = diag_request(seq, local, remote);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do sent = ::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  while (sent < 0 && errno == EINTR);
  if (sent != ssize_t(sizeof request)) return {};
  // An answer to an earlier request that timed out may still be queued ahead of this one: it is
  // passed over by its sequence number, a few times at most.
  alignas(nlmsghdr) std::uint8_t buffer[8192];
  for (int datagrams = 0; datagrams < 4;) {
    sockaddr_nl from{};
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    ssize_t got = ::recvmsg(fd_, &message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};  // no answer within the time limit
    ++datagrams;
    // Only the kernel (port 0) speaks for the socket tables; a cut datagram cannot be trusted.
    if (from.nl_pid != 0 || (message.msg_flags & MSG_TRUNC)) continue;
    DiagReply reply = read_diag_reply({buffer, std::size_t(got)}, seq, local, remote);
    if (reply.kind != DiagReply::Kind::stale) return reply;
  }
  return {};
}

}  // namespace view
