/*
 * Starts Xvfb with -displayfd 1, so it writes its own display number into a temp file. start polls
 * that file every 20 ms for up to 10 s. The pid is the only handle to the server: the move
 * constructor takes it and leaves -1 behind. The destructor sends SIGTERM, reaps the child and
 * deletes the file.
 */
#include "support/xserver.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/process.hpp"

namespace testsupport {

std::optional<XServer> XServer::start(std::string* why) {
  XServer server;
  // The counter keeps output names distinct within one process, and the pid keeps them distinct
  // across processes.
  static int counter = 0;
  server.out_ = std::filesystem::temp_directory_path() /
                ("korvane-xvfb-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".out");
  util::Command command{"Xvfb",
                        {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"},
                        util::Redirect::null_device(),
                        util::Redirect::file(server.out_),
                        util::Redirect::null_device(),
                        {}};
  auto child = util::spawn(command);
  if (!child) {
    if (why) *why = child.error();
    return std::nullopt;
  }
  server.pid_ = child->pid();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(server.out_);
    std::string line;
    // The number is written followed by a newline once the server accepts clients.
    if (std::getline(in, line) && !in.eof() && !line.empty()) {
      server.display_ = ":" + line;
      return server;
    }
    if (auto done = child->try_wait(); done && *done) {
      if (why) *why = "Xvfb ended at start: " + done->value().describe();
      // The child is already reaped, so -1 stops the destructor from signalling or waiting on it.
      server.pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (why) *why = "Xvfb gave no display number within 10 s";
  return std::nullopt;  // the destructor stops it
}

XServer::XServer(XServer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), display_(std::move(other.display_)), out_(std::move(other.out_)) {}

XServer::~XServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!out_.empty()) {
    std::error_code ec;
    std::filesystem::remove(out_, ec);
  }
}

}  // namespace testsupport
