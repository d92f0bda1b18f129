#pragma once
// Shared test fixtures: where the sources, the shared corpus and the built programs are, and a
// fresh scratch folder per test.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

inline std::filesystem::path source_dir() { return KORVANE_SOURCE_DIR; }
// The shared folder sits beside the checkout; from a nested worktree it is found further up.
std::filesystem::path corpus_dir();
// True when KORVANE_REQUIRE_CORPUS=1 (CI): a missing outside input then fails instead of skipping.
bool corpus_required();
inline std::filesystem::path bin_dir() { return KORVANE_TEST_BIN_DIR; }
inline std::filesystem::path korvane_bin() { return KORVANE_BIN; }

// An empty folder named after the running test, removed when the fixture goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program with arguments (no shell), capturing standard output and error. With a time
// limit, a program still running when it passes is killed and reported as timed out, so a run
// that would block (on a pipe, say) fails its test instead of hanging the suite.
struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
};
RunResult run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const std::vector<std::string>& extra_env = {},
              std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace testsupport

// Declares `var` as the shared corpus folder `sub` (e.g. "glb"). When it is absent the test is skipped
// with one line naming where it looked, or fails when the corpus is required.
#define KV_CORPUS_OR_SKIP(var, sub)                                                                  \
  const std::filesystem::path var = testsupport::corpus_dir() / (sub);                                \
  if (!std::filesystem::is_directory(var)) {                                                         \
    if (testsupport::corpus_required()) FAIL() << "shared corpus missing (KORVANE_REQUIRE_CORPUS=1): " << var; \
    GTEST_SKIP() << "shared corpus not found at " << var << "; test skipped";                          \
  }
