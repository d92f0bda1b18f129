#include "view/peer.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

namespace view {

namespace {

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

}  // namespace

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address) {
  Endpoint out;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    out.address[10] = out.address[11] = 0xff;
    std::memcpy(out.address.data() + 12, &v4.sin_addr, 4);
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

}  // namespace view
