#pragma once
// Runs a test inside a folder: presets, renders and scene folders resolve against the working
// directory. The working directory is per process, so only tests that run one at a time in their
// executable may use it (GoogleTest runs a binary's tests in turn).
#include <filesystem>

namespace testsupport {

class InDir {
 public:
  explicit InDir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDir() { std::filesystem::current_path(old_); }
  InDir(const InDir&) = delete;
  InDir& operator=(const InDir&) = delete;

 private:
  std::filesystem::path old_;
};

}  // namespace testsupport
