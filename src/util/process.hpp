#pragma once
// Child programs (ffmpeg, curl, the denoiser): started with posix_spawn and an argument vector,
// never through a shell, so no argument is ever reinterpreted. Standard streams go to
// /dev/null unless the caller names a file or keeps its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace util {

// Where one standard stream of a child goes.
struct Redirect {
  enum class Kind { null_device, inherit, file };
  Kind kind = Kind::null_device;
  std::filesystem::path path;  // for Kind::file
  bool append = false;         // output files: append instead of truncate

  [[nodiscard]] static Redirect null_device() { return {}; }
  [[nodiscard]] static Redirect inherit() { return {Kind::inherit, {}, false}; }
  [[nodiscard]] static Redirect file(std::filesystem::path path, bool append = false) {
    return {Kind::file, std::move(path), append};
  }
};

// One program start. `program` containing a '/' is used as a path; otherwise it is looked up
// on the search path (PATH, read through util::env so tests can place stand-ins first). `args` are the arguments after the program name.
struct Command {
  std::string program;
  std::vector<std::string> args;
  Redirect in;   // read only; a file must exist
  Redirect out;  // created with mode 0644 before the umask when missing
  Redirect err;
  // "NAME=value" entries that replace (or add to) the inherited environment.
  std::vector<std::string> env;
};

// How a child ended: a normal exit with its code, or the signal that killed it.
struct ExitStatus {
  int code = 0;    // meaningful when signal == 0
  int signal = 0;  // non-zero when killed by a signal

  [[nodiscard]] bool success() const { return signal == 0 && code == 0; }
  // "exit status 3" or "killed by signal 9".
  [[nodiscard]] std::string describe() const;
};

// A started child. Move-only; it is not waited for when dropped (a fire-and-forget child is
// reaped by a later try_wait or stays a zombie until the process ends).
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Blocks until the child ends. Error when there is no child to wait for.
  [[nodiscard]] std::expected<ExitStatus, std::string> wait();
  // The status once the child has ended; an empty optional while it still runs.
  [[nodiscard]] std::expected<std::optional<ExitStatus>, std::string> try_wait();

 private:
  pid_t pid_ = -1;
};

// Starts the command. Error: "start {program}: {reason}" (missing program, unopenable file).
[[nodiscard]] std::expected<Child, std::string> spawn(const Command& command);

// Starts the command and waits for it to end.
[[nodiscard]] std::expected<ExitStatus, std::string> run(const Command& command);

// A child's standard output, split into lines at '\n' (the newline not kept).
struct Captured {
  ExitStatus status;
  std::vector<std::string> lines;
};
// Starts the command with its standard output on a pipe (`command.out` is not used), reads the
// pipe line by line to its end, then waits for the child. A line longer than `max_line` bytes
// keeps its first `max_line` bytes; the rest of it is dropped, so memory stays bounded per line.
[[nodiscard]] std::expected<Captured, std::string> run_capture(const Command& command, std::size_t max_line = 64 * 1024);

// This process's resident memory in bytes (the second field of /proc/self/statm, in pages), or 0
// where it cannot be read. For benchmarks and tests that check memory does not grow with work.
[[nodiscard]] std::uint64_t resident_bytes();

}  // namespace util
