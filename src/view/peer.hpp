#pragma once
// Who is on the other end of a loopback TCP connection. TCP carries no credentials, but on one
// machine the connecting socket is itself known to the kernel, with its owner's uid, under its own
// end as the local address and our end as the remote one. `PeerLookup` asks the kernel's socket
// diagnostics (netlink) for exactly that socket: one small answer however many sockets the machine
// holds. Where the kernel offers no socket diagnostics it reads the socket tables (/proc/net/tcp
// and tcp6) instead, whose cost grows with every socket on the machine.
// A socket that no open file holds any more (closed by its program, or waiting out its close) is
// listed as owned by root with inode 0, so such a socket names no owner at all; neither does one
// that is not found. Callers treat both as an unknown owner.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

namespace view {

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped IPv6 form, so a socket
// of either family compares the same way.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint of an IPv4 or IPv6 socket address; nothing for other families.
[[nodiscard]] std::optional<Endpoint> endpoint_of(const sockaddr_storage& address);

// What one datagram from the socket-diagnostics netlink socket says about the socket asked for.
struct DiagReply {
  enum class Kind {
    owner,     // the socket, held by an open file of `uid`
    no_owner,  // the socket, but no open file holds it (inode 0)
    refused,   // the kernel answered with an error: `error` (ENOENT: no such socket)
    stale,     // nothing for this request (another sequence number): read on
    malformed  // cut short, another family or another socket than the one asked for
  };
  Kind kind = Kind::malformed;
  std::uint32_t uid = 0;
  int error = 0;
  bool operator==(const DiagReply&) const = default;
};

// Reads the kernel's answer to request `seq` for the socket whose own end is `local` and whose far
// end is `remote`. Every length is checked against the buffer before it is read.
[[nodiscard]] DiagReply read_diag_reply(std::span<const std::uint8_t> datagram, std::uint32_t seq, const Endpoint& local,
                                        const Endpoint& remote);

// The uid owning the socket whose own end is `client` and whose far end is `server`, from the text
// of one kernel table (as /proc/net/tcp or tcp6 prints it). Nothing when no well-formed line has
// that pair of ends, or when the matching socket has no open file. Malformed lines are skipped.
[[nodiscard]] std::optional<std::uint32_t> socket_owner(std::string_view table, const Endpoint& client, const Endpoint& server);

// As socket_owner, over the tcp and tcp6 tables in `net_dir`; a table that cannot be read is
// passed over.
[[nodiscard]] std::optional<std::uint32_t> connection_owner(const Endpoint& client, const Endpoint& server,
                                                            const std::filesystem::path& net_dir = "/proc/net");

// Finds the owners of the connections a listener accepts. Made once per listener, by the thread
// that accepts, and used by that thread only. Each look-up is one netlink request and its answer,
// waited for at most `reply_timeout_ms`; a lost or unreadable answer is an unknown owner.
class PeerLookup {
 public:
  // Tries the netlink query on the listening socket itself (`listener`, its bound address): when
  // the kernel finds it, connections are looked up that way; otherwise through the tables, and
  // `fallback_reason` says why, as a phrase for the log.
  explicit PeerLookup(const Endpoint& listener, int reply_timeout_ms = 100);
  ~PeerLookup();
  PeerLookup(const PeerLookup&) = delete;
  PeerLookup& operator=(const PeerLookup&) = delete;

  [[nodiscard]] std::optional<std::uint32_t> owner(const Endpoint& client, const Endpoint& server);
  [[nodiscard]] bool uses_netlink() const { return fd_ >= 0; }
  [[nodiscard]] const std::string& fallback_reason() const { return fallback_reason_; }

 private:
  DiagReply ask(const Endpoint& local, const Endpoint& remote);

  int fd_ = -1;
  std::uint32_t seq_ = 0;
  std::string fallback_reason_;
};

}  // namespace view
