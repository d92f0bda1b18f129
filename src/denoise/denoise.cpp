#include "denoise/denoise.hpp"

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "util/env.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace denoise {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_warned{false};

spdlog::logger& log() { return logging::get("korvane::denoise"); }

// A count that is not a number counts as 1, like a count below 1.
float divisor(float count) { return std::fmax(count, 1.0f); }

bool holds_pixels(std::span<const float> accum, std::uint32_t w, std::uint32_t h) {
  return w == 0 || h == 0 || accum.size() / 4 / w >= h;
}

void put_f32(std::string& out, float v) {
  auto bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFFu));
}

float get_f32(const char* p) {
  std::uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return std::bit_cast<float>(bits);
}

fs::path temp_root() {
  auto tmp = util::env("TMPDIR");
  fs::path root = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  std::error_code ec;
  auto absolute = fs::absolute(root, ec);
  return ec ? root : absolute;
}

// An open descriptor of a folder that only we can enter: a fresh one, or an existing real
// folder (not a symlink) owned by us with no group or other permission bits. Anything else in
// the shared temporary directory may be someone else's plant, so the pass is skipped.
int open_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    log().debug("cannot create {}: {}", dir.string(), std::strerror(errno));
    return -1;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    log().debug("cannot open {}: {}", dir.string(), std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    log().debug("{} is not a private folder of this user; skipping the denoiser", dir.string());
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Creates `name` afresh inside the folder; a planted file or symlink of that name is removed
// first and never followed.
bool write_new_file(int dir_fd, const char* name, std::string_view bytes) {
  ::unlinkat(dir_fd, name, 0);
  int fd = ::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  return ::close(fd) == 0 && ok;
}

// Reads at most `limit` bytes of a regular file `name` inside the folder. The denoiser makes
// the file: anything else it left there (a FIFO) is refused without waiting in the open.
std::optional<std::string> read_file_at(int dir_fd, const char* name, std::size_t limit) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::string executable() {
  auto name = util::env("KORVANE_OIDN");
  if (name && util::is_utf8(*name)) return *name;
  return "oidnDenoise";
}

void warn_once(const std::string& exe, const std::string& why) {
  if (!g_warned.exchange(true))
    log().warn("KORVANE_DENOISE=1 but `{}` failed/missing; rendering without OIDN", exe);
  log().debug("denoiser `{}`: {}", exe, why);
}

// Everything after the folder is set up: on any failure the accumulation stays untouched.
void exchange(std::span<float> accum, std::uint32_t w, std::uint32_t h, const fs::path& dir, int dir_fd,
              const std::string& exe) {
  ::unlinkat(dir_fd, "out.pfm", 0);  // a stale result must never be taken for this frame's
  if (!write_new_file(dir_fd, "in.pfm", encode_pfm(accum, w, h))) return;

  // Standard streams go to /dev/null: a chatty program can never block on a full pipe.
  util::Command command;
  command.program = exe;
  command.args = {"--hdr", (dir / "in.pfm").string(), "-o", (dir / "out.pfm").string(), "-q", "high"};
  auto status = util::run(command);
  if (!status || !status->success()) {
    warn_once(exe, status ? status->describe() : status.error());
    return;
  }
  const std::size_t data = std::size_t{w} * h * 12;
  auto bytes = read_file_at(dir_fd, "out.pfm", data + 4096);
  if (!bytes) return;
  auto colours = decode_pfm(*bytes, w, h);
  if (!colours) return;

  for (std::size_t row = 0; row < h; ++row) {
    const float* src = &(*colours)[(h - 1 - row) * w * 3];
    float* dst = &accum[row * w * 4];
    for (std::size_t x = 0; x < w; ++x) {
      float c = divisor(dst[x * 4 + 3]);
      for (int k = 0; k < 3; ++k) dst[x * 4 + k] = src[x * 3 + k] * c;
    }
  }
  log().info("OIDN pass applied ({})", exe);
}

}  // namespace

std::string encode_pfm(std::span<const float> accum, std::uint32_t width, std::uint32_t height) {
  std::string out = fmt::format("PF\n{} {}\n-1.0\n", width, height);
  out.reserve(std::size_t{width} * height * 12 + 32);
  for (std::size_t row = height; row-- > 0;) {
    const float* px = &accum[row * width * 4];
    for (std::size_t x = 0; x < width; ++x, px += 4) {
      float c = divisor(px[3]);
      for (int k = 0; k < 3; ++k) put_f32(out, px[k] / c);
    }
  }
  return out;
}

std::optional<std::vector<float>> decode_pfm(std::string_view bytes, std::uint32_t width, std::uint32_t height) {
  std::string_view lines[3];
  for (auto& line : lines) {
    auto end = bytes.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    line = bytes.substr(0, end);
    bytes.remove_prefix(end + 1);
    if (!util::is_utf8(line)) return std::nullopt;
    line = util::trim_unicode(line);
  }
  if (lines[0] != "PF" || lines[1] != fmt::format("{} {}", width, height)) return std::nullopt;
  const std::size_t count = std::size_t{width} * height * 3;
  if (bytes.size() / 12 < std::size_t{width} * height) return std::nullopt;
  std::vector<float> colours(count);
  for (std::size_t i = 0; i < count; ++i) colours[i] = get_f32(bytes.data() + i * 4);
  return colours;
}

void maybe(std::span<float> accum, std::uint32_t width, std::uint32_t height) {
  if (!util::env_on("KORVANE_DENOISE")) return;
  if (width == 0 || height == 0) return;  // nothing to clean
  if (!holds_pixels(accum, width, height)) {
    log().error("denoiser: accumulation holds {} floats, {} x {} needs more; left as it is", accum.size(), width,
                height);
    return;
  }
  const std::string exe = executable();
  const fs::path dir = temp_root() / fmt::format("korvane-oidn-{}", ::getpid());
  int dir_fd = open_private_dir(dir);
  if (dir_fd < 0) return;
  exchange(accum, width, height, dir, dir_fd, exe);
  ::close(dir_fd);
  std::error_code ec;
  fs::remove_all(dir, ec);  // a failure to clean up is not worth stopping for
}

namespace testing {
void reset_warn_once() { g_warned = false; }
}  // namespace testing

}  // namespace denoise
