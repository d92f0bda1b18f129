#pragma once
// The viewer's watch on the files it mirrors: when the scene file or the watched op graph must be
// read again, so that no save is missed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace view {

// A file time (seconds, nanoseconds).
using FileTime = std::pair<std::int64_t, std::int64_t>;

// What the viewer compares of a watched file: its modification and status-change times, its size
// and which file it is. An editor that sets the modification time back still moves the
// status-change time, and bytes that land within one tick of a coarse file-system clock still move
// the size (or, written in place, are caught by FileWatch's second look).
struct FileStamp {
  FileTime modified{};
  FileTime changed{};
  std::int64_t size = 0;
  std::uint64_t device = 0, inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of the file at `path` (links followed), when its metadata can be read.
[[nodiscard]] std::optional<FileStamp> file_stamp(const std::string& path);

// A file the viewer mirrors (the scene file, the watched op graph), as it last read it: the stamp
// taken just before the read and a digest of the bytes read. It tells when the file must be read
// again, so that a save is never missed:
// - its modification time, size or identity moved since that stamp (anything written after the
//   stamp moves one of them, unless it lands within the same clock tick and keeps the size);
// - only its status-change time moved (the time set back, a chmod) and its bytes now differ from
//   those read;
// - the read came within `settle_time` of the file's last change, so it may have seen the file
//   half written: once that time has passed, its bytes are compared again with those read.
class FileWatch {
 public:
  static constexpr std::chrono::seconds settle_time{2};
  using WallClock = std::chrono::system_clock;

  // Reads the whole file (regular files only, at most `max_bytes`) and remembers it as above.
  // Error: the reader's reason ("not a regular file", "No such file or directory", ...).
  [[nodiscard]] std::expected<std::string, std::string> read(const std::string& path, std::size_t max_bytes);
  // Whether the file must be read again; nothing when its metadata cannot be read (a missing file).
  // A file never read through this watch must be read.
  [[nodiscard]] std::optional<bool> changed(const std::string& path);
  // The stamp taken before the last read (absent: none was taken or it could not be read).
  [[nodiscard]] const std::optional<FileStamp>& stamp() const { return stamp_; }

 private:
  // Plans the second look when the stamp's status changed within settle_time of now.
  void look_again_if_recent(const FileStamp& stamp);
  // Whether the bytes at `path` now differ from those last read (a file that became unreadable,
  // or readable, differs).
  [[nodiscard]] bool bytes_differ(const std::string& path) const;

  std::optional<FileStamp> stamp_;
  std::optional<std::size_t> digest_;  // of the bytes last read, when they were
  std::size_t max_bytes_ = 0;
  std::optional<WallClock::time_point> second_look_;  // when to compare the bytes once more
};

}  // namespace view
