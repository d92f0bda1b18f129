/*
 * Starts child programs with posix_spawn. A bare program name is resolved against PATH here, and
 * the code builds argv, an optional merged environment, and one file action per standard stream.
 * spawn and run_capture share spawn_with_out, which differs only in whether standard output goes
 * to a pipe end. Child::wait and try_wait reap with waitpid and set the pid to -1 once the child
 * is reaped or the wait fails, so a later wait reports "no child".
 */
#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/env.hpp"

extern char** environ;

namespace util {
namespace {

// waitpid is called without WUNTRACED, so a status is either a signal death (code 0) or a normal
// exit (signal 0).
ExitStatus decode(int status) {
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status)};
  return {WEXITSTATUS(status), 0};
}

// Owns a posix_spawn_file_actions_t so every exit path destroys it.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// Returns 0 or an errno value, as the posix_spawn_file_actions calls do. Mode 0644 matters only
// when the output file is created.
int add_redirect(posix_spawn_file_actions_t* actions, int fd, const Redirect& r, bool output) {
  switch (r.kind) {
    case Redirect::Kind::inherit:
      return 0;
    case Redirect::Kind::null_device:
      return posix_spawn_file_actions_addopen(actions, fd, "/dev/null", output ? O_WRONLY : O_RDONLY, 0);
    case Redirect::Kind::file: {
      int flags = output ? (O_WRONLY | O_CREAT | (r.append ? O_APPEND : O_TRUNC)) : O_RDONLY;
      return posix_spawn_file_actions_addopen(actions, fd, r.path.c_str(), flags, 0644);
    }
  }
  // Reached only for a kind value outside the enumerators.
  return EINVAL;
}

// The first executable regular file named `program` in the search path; empty when none.
std::string find_on_path(const std::string& program) {
  const std::string path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    std::string_view dir = std::string_view(path).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry stands for the current directory: for "/bin::/usr/bin" the candidates
    // are "/bin/x", "./x", "/usr/bin/x".
    if (dir.empty()) dir = ".";
    std::string candidate(dir);
    candidate.append("/").append(program);
    struct stat st {};
    // stat follows symbolic links, so a link to an executable regular file is accepted.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (colon == std::string::npos) return {};
    start = colon + 1;
  }
}

// Declared here because spawn, defined above it, calls it.
std::expected<Child, std::string> spawn_with_out(const Command& command, int out_fd, int close_fd);

}  // namespace

std::string ExitStatus::describe() const {
  if (signal != 0) return fmt::format("killed by signal {}", signal);
  return fmt::format("exit status {}", code);
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (pid_ <= 0) return std::unexpected(std::string("wait: no child"));
  int status = 0;
  // An interrupted wait is retried; any other failure gives up on the pid, so the Child cannot
  // wait again.
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    int err = errno;
    pid_ = -1;
    return std::unexpected(fmt::format("wait: {}", std::strerror(err)));
  }
  pid_ = -1;
  return decode(status);
}

std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (pid_ <= 0) return std::unexpected(std::string("wait: no child"));
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int err = errno;
    pid_ = -1;
    return std::unexpected(fmt::format("wait: {}", std::strerror(err)));
  }
  // A result of 0 means the child still runs; the pid is kept for a later call.
  if (got == 0) return std::optional<ExitStatus>{};
  pid_ = -1;
  return std::optional<ExitStatus>{decode(status)};
}

std::expected<Child, std::string> spawn(const Command& command) { return spawn_with_out(command, -1, -1); }

namespace {

// Spawns with standard output on `out_fd` when it is not -1 (closing `close_fd` in the child).
std::expected<Child, std::string> spawn_with_out(const Command& command, int out_fd, int close_fd) {
  auto fail = [&](int err) {
    return std::unexpected(fmt::format("start {}: {}", command.program, std::strerror(err)));
  };
  // An empty name is reported as a missing program.
  if (command.program.empty()) return fail(ENOENT);
  FileActions fa;
  if (int err = add_redirect(&fa.actions, 0, command.in, false)) return fail(err);
  if (out_fd >= 0) {
    // The pipe's write end becomes the child's fd 1; the read end is closed in the child.
    if (int err = posix_spawn_file_actions_adddup2(&fa.actions, out_fd, 1)) return fail(err);
    if (close_fd >= 0)
      if (int err = posix_spawn_file_actions_addclose(&fa.actions, close_fd)) return fail(err);
  } else if (int err = add_redirect(&fa.actions, 1, command.out, true)) {
    return fail(err);
  }
  if (int err = add_redirect(&fa.actions, 2, command.err, true)) return fail(err);

  // The child starts with default signal handling and nothing blocked, whatever this process
  // ignores (an ignored SIGPIPE would otherwise leak into ffmpeg or curl).
  SpawnAttr sa;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  posix_spawnattr_setsigmask(&sa.attr, &empty);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // argv points into `storage`, which must outlive the posix_spawn call. argv[0] is the program as
  // given, not the resolved path.
  std::vector<std::string> storage;
  storage.reserve(command.args.size() + 1);
  storage.push_back(command.program);
  storage.insert(storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  char** envp = environ;
  std::vector<std::string> env_storage;
  std::vector<char*> env_ptrs;
  // The caller's entries come first, then every inherited entry whose "NAME=" no caller entry
  // starts with: {"PATH=/x"} over an environment of "PATH=/usr/bin" and "HOME=/h" gives "PATH=/x",
  // "HOME=/h".
  if (!command.env.empty()) {
    env_storage = command.env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& x : command.env) replaced = replaced || x.starts_with(name);
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (auto& e : env_storage) env_ptrs.push_back(e.data());
    env_ptrs.push_back(nullptr);
    envp = env_ptrs.data();
  }

  pid_t pid = -1;
  std::string resolved = command.program;
  // posix_spawn does no search of its own, so the name is looked up here, with PATH read through
  // util::env.
  if (command.program.find('/') == std::string::npos) {
    resolved = find_on_path(command.program);
    if (resolved.empty()) return fail(ENOENT);
  }
  int err = ::posix_spawn(&pid, resolved.c_str(), &fa.actions, &sa.attr, argv.data(), envp);
  if (err != 0) return fail(err);
  return Child(pid);
}

}  // namespace

std::expected<ExitStatus, std::string> run(const Command& command) {
  auto child = spawn(command);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::expected<Captured, std::string> run_capture(const Command& command, std::size_t max_line) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of programs this process starts; the child's copy on fd 1
  // from dup2 has no such flag.
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(fmt::format("start {}: {}", command.program, std::strerror(errno)));
  auto child = spawn_with_out(command, fds[1], fds[0]);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    return std::unexpected(child.error());
  }
  Captured captured;
  std::string line;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and read errors both end the reading, and the child is then waited for.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // With max_line 4, "abcdefg\nxy" gives "abcd" and "xy". "\n\n" gives two empty lines, and a
      // last unterminated line is kept only if it is not empty.
      if (buf[i] == '\n') {
        captured.lines.push_back(std::move(line));
        line.clear();
      } else if (line.size() < max_line) {
        line += buf[i];
      }
    }
  }
  if (!line.empty()) captured.lines.push_back(std::move(line));
  ::close(fds[0]);
  // The wait comes after the pipe is drained, so a child blocked on a full pipe is never waited
  // on.
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  captured.status = *status;
  return captured;
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size_pages = 0, resident_pages = 0;
  if (!(statm >> size_pages >> resident_pages)) return 0;
  const long page = sysconf(_SC_PAGESIZE);
  // 4096 bytes is assumed when sysconf cannot give the page size.
  return resident_pages * std::uint64_t(page > 0 ? page : 4096);
}

}  // namespace util
