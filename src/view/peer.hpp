#pragma once
// Who is on the other end of a loopback TCP connection. TCP carries no credentials, but on one
// machine the connecting socket is itself listed in the kernel's socket tables (/proc/net/tcp and
// tcp6) with its owner's uid, under its own end as the local address and our end as the remote
// one. A socket that no open file holds any more (closed by its program, or waiting out its close)
// is listed as owned by root, so such a line names no owner at all.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <sys/socket.h>

namespace view {

// One end of a TCP connection. IPv4 addresses are held in their IPv4-mapped IPv6 form, so a socket
// listed in either table compares the same way.
struct Endpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// The endpoint of an IPv4 or IPv6 socket address; nothing for other families.
[[nodiscard]] std::optional<Endpoint> endpoint_of(const sockaddr_storage& address);

// The uid owning the socket whose own end is `client` and whose far end is `server`, from the text
// of one kernel table (as /proc/net/tcp or tcp6 prints it). Nothing when no well-formed line has
// that pair of ends, or when the matching socket has no open file. Malformed lines are skipped.
[[nodiscard]] std::optional<std::uint32_t> socket_owner(std::string_view table, const Endpoint& client, const Endpoint& server);

// As socket_owner, over the tcp and tcp6 tables in `net_dir`; a table that cannot be read is
// passed over.
[[nodiscard]] std::optional<std::uint32_t> connection_owner(const Endpoint& client, const Endpoint& server,
                                                            const std::filesystem::path& net_dir = "/proc/net");

}  // namespace view
