#pragma once
// Captures what one log target writes while the capture lives, one "{level} {message}" a line.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <spdlog/sinks/ostream_sink.h>

#include "logging/logging.hpp"

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target) : target_(target), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    sink_->set_pattern("%l %v");
    logging::get(target_).sinks().push_back(sink_);
  }
  ~LogCapture() { std::erase(logging::get(target_).sinks(), sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  [[nodiscard]] std::string text() const { return text_.str(); }

 private:
  std::string target_;
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace testsupport
