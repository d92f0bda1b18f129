#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace util {
namespace {

namespace fs = std::filesystem;

// Beside the errno values: the target is not a regular file and the writer refuses such targets.
constexpr int kNotRegular = -1;

std::string errno_text(int err) { return err == kNotRegular ? std::string(not_regular_file) : std::strerror(err); }

// Where the bytes for `asked` go: the end of its chain of symbolic links.
struct Target {
  fs::path path;              // the file actually written (== asked when no link was followed)
  bool exists = false;
  struct stat st {};          // valid when exists
  bool in_place = false;      // not a regular file, or reached through /proc: write through the name
  int error = 0;              // resolving failed (a loop, an unreadable link)
};

Target resolve(const fs::path& asked) {
  Target t;
  t.path = asked;
  // Hops are followed by hand so the rename lands on the final target and the link survives.
  for (int hops = 0;; ++hops) {
    struct stat lst {};
    if (::lstat(t.path.c_str(), &lst) != 0) break;  // missing: created at this name
    if (!S_ISLNK(lst.st_mode)) break;
    if (hops == 40) {
      t.error = ELOOP;
      return t;
    }
    char buf[4096];
    ssize_t n = ::readlink(t.path.c_str(), buf, sizeof buf);
    if (n < 0 || n == ssize_t(sizeof buf)) {
      t.error = n < 0 ? errno : ENAMETOOLONG;
      return t;
    }
    fs::path link(std::string(buf, std::size_t(n)));
    // /proc's links (/dev/stdout -> /proc/self/fd/1 -> "pipe:[…]") only work when opened
    // through their own name.
    if (t.path.string().starts_with("/proc/")) {
      t.in_place = true;
      break;
    }
    t.path = link.is_absolute() ? link : t.path.parent_path() / link;
  }
  if (t.in_place) {
    t.path = asked;
    t.exists = ::stat(asked.c_str(), &t.st) == 0;
    return t;
  }
  t.exists = ::stat(t.path.c_str(), &t.st) == 0;
  if (t.exists && !S_ISREG(t.st.st_mode)) t.in_place = true;
  return t;
}

std::string failure(const fs::path& asked, const fs::path& failed, int err) {
  if (failed == asked) return fmt::format("write {}: {}", asked.string(), errno_text(err));
  return fmt::format("write {}: {}: {}", asked.string(), failed.string(), errno_text(err));
}

using Parts = std::span<const std::span<const std::byte>>;

// Writes all of every part to `fd`, in order; returns 0 or the errno.
int write_all(int fd, Parts parts) {
  for (const auto& bytes : parts) {
    const std::byte* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return 0;
}

// Writes through the target's own name: devices and FIFOs as they are, a regular file truncated.
// A refusing writer takes regular files only and never waits in the open.
int write_in_place(const Target& t, Parts bytes, Special special) {
  const bool regular = t.exists && S_ISREG(t.st.st_mode);
  const bool refuse = special == Special::refuse;
  if (refuse && t.exists && !regular) return S_ISDIR(t.st.st_mode) ? EISDIR : kNotRegular;
  int fd = ::open(t.path.c_str(), O_WRONLY | O_CLOEXEC | (regular ? O_TRUNC : 0) | (refuse ? O_NONBLOCK : 0));
  // Something else may have taken the file's place since it was looked at: a FIFO without a
  // reader (ENXIO), or one with a reader, is refused all the same.
  if (fd < 0) return refuse && errno == ENXIO ? kNotRegular : errno;
  if (refuse) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return kNotRegular;
    }
  }
  int err = write_all(fd, bytes);
  // Devices and pipes cannot be synced; only a regular file's data must reach the disk.
  if (err == 0 && regular && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0 && regular) err = errno;
  return err;
}

// A short fixed-length name beside the target, so any name the folder accepts can be written.
int create_temp(const fs::path& dir, fs::path& tmp, mode_t mode) {
  static std::atomic<std::uint32_t> counter{0};
  int err = EEXIST;
  for (int attempt = 0; attempt < 64 && err == EEXIST; ++attempt) {
    std::uint64_t seed = (std::uint64_t(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    seed ^= seed >> 29;
    tmp = dir / fmt::format(".korvane-{:08x}.tmp", std::uint32_t(seed * 0xBF58476D1CE4E5B9ull >> 32));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    err = errno;
  }
  errno = err;
  return -1;
}

bool is_permission(int err) { return err == EACCES || err == EPERM; }

fs::path folder_of(const fs::path& p) {
  auto dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

namespace {

// Which file failed (the target, a link's target or the temporary file) and the errno.
struct WriteFault {
  fs::path failed;
  int err = 0;
};

std::optional<WriteFault> write_atomic(const fs::path& path, Parts bytes, Special special) {
  const Target t = resolve(path);
  if (t.error != 0) return WriteFault{t.path, t.error};
  if (t.in_place) {
    if (int err = write_in_place(t, bytes, special)) return WriteFault{t.path, err};
    return std::nullopt;
  }
  fs::path tmp;
  int fd = create_temp(folder_of(t.path), tmp, 0666);
  if (fd < 0) {
    int err = errno;
    // A writable file in a folder the user cannot write to is still theirs to overwrite.
    if (is_permission(err) && t.exists && ::access(t.path.c_str(), W_OK) == 0) {
      if (int in_place = write_in_place(t, bytes, special)) return WriteFault{t.path, in_place};
      return std::nullopt;
    }
    return WriteFault{t.path, err};
  }
  auto drop = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return WriteFault{t.path, err};
  };
  if (int err = write_all(fd, bytes)) return drop(err);
  // A replaced file keeps its permission bits.
  if (t.exists && ::fchmod(fd, t.st.st_mode & 07777) != 0) return drop(errno);
  if (::fsync(fd) != 0) return drop(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return WriteFault{t.path, err};
  }
  if (::rename(tmp.c_str(), t.path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return WriteFault{t.path, err};
  }
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::span<const std::byte> bytes, Special special) {
  const std::span<const std::byte> one[] = {bytes};
  if (auto fault = write_atomic(path, one, special)) return std::unexpected(failure(path, fault->failed, fault->err));
  return {};
}

std::expected<void, std::string> write_file_atomic_or_reason(const fs::path& path, std::span<const std::byte> bytes,
                                                             Special special) {
  const std::span<const std::byte> one[] = {bytes};
  return write_file_atomic_or_reason(path, std::span<const std::span<const std::byte>>(one), special);
}

std::expected<void, std::string> write_file_atomic_or_reason(const fs::path& path,
                                                             std::span<const std::span<const std::byte>> parts,
                                                             Special special) {
  auto fault = write_atomic(path, parts, special);
  if (!fault) return {};
  if (fault->failed == path) return std::unexpected(errno_text(fault->err));
  return std::unexpected(fmt::format("{}: {}", fault->failed.string(), errno_text(fault->err)));
}

std::expected<void, std::string> write_file_atomic(const fs::path& path, std::string_view text, Special special) {
  return write_file_atomic(path, std::as_bytes(std::span(text.data(), text.size())), special);
}

std::expected<void, std::string> make_folder(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  return {};
}

std::expected<void, std::string> make_parent_folder(const fs::path& path) { return make_folder(path.parent_path()); }

std::expected<void, std::string> check_output(const fs::path& path) {
  const Target t = resolve(path);
  if (t.error != 0) return std::unexpected(failure(path, t.path, t.error));
  // A FIFO is not opened here: that would wait for a reader.
  if (t.in_place) {
    if (::access(t.path.c_str(), W_OK) != 0) return std::unexpected(failure(path, t.path, errno));
    return {};
  }
  fs::path tmp;
  int fd = create_temp(folder_of(t.path), tmp, 0600);
  if (fd < 0) {
    int err = errno;
    if (is_permission(err) && t.exists && ::access(t.path.c_str(), W_OK) == 0) return {};
    return std::unexpected(failure(path, t.path, err));
  }
  ::close(fd);
  ::unlink(tmp.c_str());
  return {};
}

std::expected<std::string, std::string> read_file(const fs::path& path, std::size_t max_bytes, Source source) {
  auto text = read_file_or_reason(path, max_bytes, source);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  return text;
}

std::expected<std::string, std::string> read_file_or_reason(const fs::path& path, std::size_t max_bytes, Source source) {
  auto fail = [](std::string_view why) { return std::unexpected(std::string(why)); };
  // A regular file's size is known; a stream is only read one byte past the cap.
  auto too_large = [&](std::uint64_t size) {
    return fail(fmt::format("file too large ({} bytes, limit {})", size, max_bytes));
  };
  auto stream_too_large = [&] { return fail(fmt::format("file too large (more than the limit of {} bytes)", max_bytes)); };
  // A FIFO is opened blocking when it is to be read (it waits for its writer, as cat does);
  // otherwise O_NONBLOCK keeps the open from hanging before fstat refuses it.
  struct stat pre {};
  const bool fifo_read = source == Source::streams && ::stat(path.c_str(), &pre) == 0 && S_ISFIFO(pre.st_mode);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo_read ? 0 : O_NONBLOCK));
  if (fd < 0) {
    // A socket cannot be opened at all (ENXIO, "No such device or address"): say what it is.
    const int err = errno;
    struct stat st {};
    const bool socket = err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    return fail(errno_text(socket ? kNotRegular : err));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  const bool stream = S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode);
  if (!S_ISREG(st.st_mode) && !(stream && source == Source::streams)) return fail(not_regular_file);
  if (stream) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  } else if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return too_large(static_cast<std::uint64_t>(st.st_size));
  }
  std::string out;
  if (!stream) out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (stream && got == out.size()) {
      // One byte past the cap tells a stream that is too large from one that ends at the cap.
      std::size_t room = std::min<std::size_t>(max_bytes - std::min(max_bytes, got) + 1, std::size_t(1) << 20);
      if (got > max_bytes) return stream_too_large();
      out.resize(got + room);
    }
    if (got == out.size()) break;
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) return stream_too_large();
  out.resize(got);
  return out;
}

}  // namespace util
