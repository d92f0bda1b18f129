// A stamp taken before each read catches every save that moves the file's times, size or
// identity; a digest of the bytes read catches the rest (a time set back, a write within one
// clock tick of the read).
#include "view/watch.hpp"

#include <functional>
#include <string_view>

#include <sys/stat.h>

#include "util/fs.hpp"

namespace view {
namespace {

std::size_t digest_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

FileWatch::WallClock::time_point changed_at(const FileStamp& stamp) {
  using Duration = FileWatch::WallClock::duration;
  return FileWatch::WallClock::time_point(std::chrono::duration_cast<Duration>(
      std::chrono::seconds(stamp.changed.first) + std::chrono::nanoseconds(stamp.changed.second)));
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.modified = {std::int64_t(st.st_mtim.tv_sec), std::int64_t(st.st_mtim.tv_nsec)};
  stamp.changed = {std::int64_t(st.st_ctim.tv_sec), std::int64_t(st.st_ctim.tv_nsec)};
  stamp.size = std::int64_t(st.st_size);
  stamp.device = std::uint64_t(st.st_dev);
  stamp.inode = std::uint64_t(st.st_ino);
  return stamp;
}

std::expected<std::string, std::string> FileWatch::read(const std::string& path, std::size_t max_bytes) {
  // The stamp comes first: whatever is written after it, even while the bytes are read, differs
  // from it and is read on a later look.
  max_bytes_ = max_bytes;
  stamp_ = file_stamp(path);
  second_look_.reset();
  auto text = util::read_file_or_reason(path, max_bytes, util::Source::regular_only);
  digest_ = text ? std::optional(digest_of(*text)) : std::nullopt;
  if (stamp_) look_again_if_recent(*stamp_);
  return text;
}

void FileWatch::look_again_if_recent(const FileStamp& stamp) {
  // A file changed this recently may still be being written within the same clock tick.
  const auto now = WallClock::now();
  if (now - changed_at(stamp) < settle_time) second_look_ = now + settle_time;
}

bool FileWatch::bytes_differ(const std::string& path) const {
  auto text = util::read_file_or_reason(path, max_bytes_, util::Source::regular_only);
  const std::optional<std::size_t> now = text ? std::optional(digest_of(*text)) : std::nullopt;
  return now != digest_;
}

std::optional<bool> FileWatch::changed(const std::string& path) {
  const auto now = file_stamp(path);
  if (!now) return std::nullopt;
  if (!stamp_) return true;  // never read, or unreadable when last read
  const FileStamp& was = *stamp_;
  if (now->modified != was.modified || now->size != was.size || now->device != was.device || now->inode != was.inode)
    return true;
  if (now->changed != was.changed) {
    if (bytes_differ(path)) return true;
    // The same bytes (a chmod, a time set back over an unchanged file): nothing to read. The new
    // stamp stands for them from now on, and a change this recent gets its second look too.
    stamp_ = now;
    look_again_if_recent(*now);
    return false;
  }
  if (second_look_ && WallClock::now() >= *second_look_) {
    second_look_.reset();
    return bytes_differ(path);
  }
  return false;
}

}  // namespace view
