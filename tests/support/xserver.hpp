#pragma once
// A private X server for window tests: Xvfb picks a free display itself and writes its number,
// so test programs run side by side under `ctest -j` never collide. Stopped by its pid.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace testsupport {

class XServer {
 public:
  // Starts Xvfb (1280 x 1024 x 24, no TCP) and waits up to 10 s for its display number.
  // `why` says what failed when the result is empty.
  static std::optional<XServer> start(std::string* why);
  XServer(XServer&& other) noexcept;
  XServer& operator=(XServer&&) = delete;
  ~XServer();

  // ":N"
  [[nodiscard]] const std::string& display() const { return display_; }
  // "DISPLAY=:N", for a child's environment.
  [[nodiscard]] std::string env() const { return "DISPLAY=" + display_; }

 private:
  XServer() = default;
  pid_t pid_ = -1;
  std::string display_;
  std::filesystem::path out_;
};

}  // namespace testsupport

// Declares `var` as a running XServer. Without Xvfb the test is skipped, or fails when
// KORVANE_REQUIRE_GPU=1 (CI), where every window test must run.
#define KV_XSERVER_OR_SKIP(var)                                                  \
  std::string var##_why;                                                         \
  auto var##_opt = testsupport::XServer::start(&var##_why);                      \
  if (!var##_opt) {                                                              \
    if (testsupport::gpu_required()) FAIL() << "no X server: " << var##_why;     \
    GTEST_SKIP() << "no X server: " << var##_why;                                \
  }                                                                              \
  testsupport::XServer& var = *var##_opt
