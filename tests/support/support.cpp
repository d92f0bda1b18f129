#include "support/support.hpp"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "util/env.hpp"
#include "util/process.hpp"

namespace testsupport {
namespace {
std::atomic<unsigned> run_counter{0};

// Starts the command and waits for it at most `limit`; past that it is killed and `timed_out` set.
std::expected<util::ExitStatus, std::string> run_within(const util::Command& command, std::chrono::milliseconds limit,
                                                        bool& timed_out) {
  auto child = util::spawn(command);
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto ended = child->try_wait();
    if (!ended) return std::unexpected(ended.error());
    if (*ended) return **ended;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timed_out = true;
  ::kill(child->pid(), SIGKILL);
  return child->wait();
}
}  // namespace

std::filesystem::path corpus_dir() {
  // Beside the checkout first; a nested worktree finds it further up. When it is nowhere, the
  // place beside the checkout is the one to name.
  const auto beside = (std::filesystem::path(KORVANE_SHARED_DIR) / "corpus").lexically_normal();
  for (auto up = source_dir(); up.has_relative_path(); up = up.parent_path())
    if (auto dir = up / "shared" / "corpus"; std::filesystem::is_directory(dir)) return dir;
  return beside;
}

bool corpus_required() { return util::env_on("KORVANE_REQUIRE_CORPUS"); }

ScratchDir::ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
  for (char& c : name)
    if (c == '/') c = '_';
  path_ = std::filesystem::temp_directory_path() / ("korvane-test-" + std::to_string(::getpid())) / name;
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  // The per-process parent goes with its last scratch folder (removing a non-empty folder fails
  // and leaves it for the next one).
  std::filesystem::remove(path_.parent_path(), ec);
}

RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env, std::optional<std::chrono::milliseconds> limit) {
  RunResult result;
  auto dir = std::filesystem::temp_directory_path();
  auto stem = fmt::format("korvane-run-{}-{}", ::getpid(), run_counter.fetch_add(1));
  auto out_path = dir / (stem + ".out"), err_path = dir / (stem + ".err");
  util::Command command{program.string(), args, util::Redirect::null_device(), util::Redirect::file(out_path),
                        util::Redirect::file(err_path), extra_env};
  auto status = limit ? run_within(command, *limit, result.timed_out) : util::run(command);
  if (status) result.exit_code = status->signal != 0 ? -1 : status->code;
  auto slurp = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  std::filesystem::remove(out_path);
  std::filesystem::remove(err_path);
  return result;
}

}  // namespace testsupport
