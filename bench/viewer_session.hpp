#pragma once
// The viewer as a benchmark drives it: view::ViewApp on a fake clock, on a scene file in a folder
// of its own under the temporary directory (removed with the session), saved as an editor would.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <unistd.h>

#include "util/fs.hpp"
#include "view/view.hpp"

namespace bench {

class ViewerSession {
 public:
  // `name` names the folder: "korvane-bench-{name}-{pid}".
  explicit ViewerSession(std::string_view name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("korvane-bench-{}-{}", name, ::getpid())),
        path(dir / "view.scene") {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) fmt::print(stderr, "create {}: {}\n", dir.string(), ec.message());
    app.clock = [this] { return clock; };
  }
  ~ViewerSession() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  ViewerSession(const ViewerSession&) = delete;
  ViewerSession& operator=(const ViewerSession&) = delete;

  // Writes the scene file and moves its time on, as an editor's save would; false (and says why)
  // when it cannot be written.
  bool save(std::string_view text) {
    if (auto written = util::write_file_atomic(path, text); !written) {
      fmt::print(stderr, "{}\n", written.error());
      return false;
    }
    std::filesystem::last_write_time(path, std::filesystem::file_time_type(std::chrono::seconds(1'000'000 + ++saves_)));
    return true;
  }

  const std::filesystem::path dir;
  const std::filesystem::path path;
  view::ViewApp::Clock::time_point clock{std::chrono::seconds(100)};
  view::ViewApp app;

 private:
  int saves_ = 0;
};

}  // namespace bench
