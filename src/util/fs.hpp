#pragma once
// File helpers shared by every writer and every reader of outside files.
//
// Writing: a regular file (or a missing one) is replaced through a temporary file in the same
// folder and a rename, so a failure never leaves a half-written file nor destroys the old one. A
// symbolic link is followed and its final target replaced (the link stays a link). A target that
// exists and is not a regular file (a device, a FIFO, /dev/stdout) is opened and written in place:
// renaming over it would replace the device node itself. When the folder refuses the temporary
// file for lack of permission but the target itself is writable, the target is written in place.
// Errors read "write {path}: {reason}", or "write {path}: {other}: {reason}" when the file that
// failed (a link's target, the temporary file) is not the one asked for.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace util {

// The reason given for a path that is something other than a regular file where only one will do.
inline constexpr std::string_view not_regular_file = "not a regular file";

// What a writer does with a target that exists and is not a regular file.
enum class Special {
  // Opened and written through its own name (a picture to /dev/stdout or into a pipe); a FIFO
  // waits for its reader.
  write_in_place,
  // Refused without waiting: a folder with "Is a directory", anything else (a FIFO, a device, a
  // socket) with `not_regular_file`. For writers that must never be held by a path, such as the
  // window's snapshots and the progress file.
  refuse,
};

[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes,
                                                                 Special special = Special::write_in_place);
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text,
                                                                 Special special = Special::write_in_place);
// As write_file_atomic, but the error is the system's reason alone ("{other}: {reason}" when the
// file that failed is not the one asked for), for writers that word their own messages.
[[nodiscard]] std::expected<void, std::string> write_file_atomic_or_reason(const std::filesystem::path& path,
                                                                           std::span<const std::byte> bytes,
                                                                           Special special = Special::write_in_place);
// The same with the file's bytes given as parts written one after another, so a large file made
// of a small head and a big body need not be copied into one piece first.
[[nodiscard]] std::expected<void, std::string> write_file_atomic_or_reason(const std::filesystem::path& path,
                                                                           std::span<const std::span<const std::byte>> parts,
                                                                           Special special = Special::write_in_place);

// Makes the folder `dir` with its missing parents; nothing when `dir` is empty or exists. Error:
// "create {dir}: {reason}", the reason why it could not be made.
[[nodiscard]] std::expected<void, std::string> make_folder(const std::filesystem::path& dir);
// Makes the folder that is to hold `path` as make_folder does; nothing when `path` names no folder.
[[nodiscard]] std::expected<void, std::string> make_parent_folder(const std::filesystem::path& path);

// Before long work whose result goes to `path`: checks that a write could succeed there (an
// existing writable folder, or a writable target that would be written in place). It makes no
// folder and leaves nothing behind; the error is the one write_file_atomic would give.
[[nodiscard]] std::expected<void, std::string> check_output(const std::filesystem::path& path);

// What a reader accepts besides regular files.
enum class Source {
  // Text inputs: FIFOs (pipes, process substitution) and character devices (/dev/stdin) are
  // read as streams to their end, under the same size cap.
  streams,
  // Readers that need the size up front (GLB): only regular files.
  regular_only,
};

// Reads a whole file of at most `max_bytes`. Error: "read {path}: {reason}"; a file past the cap
// gives "file too large ({size} bytes, limit {max_bytes})", a stream (whose size is not known)
// "file too large (more than the limit of {max_bytes} bytes)".
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path,
                                                                std::size_t max_bytes = std::size_t(1) << 31,
                                                                Source source = Source::streams);
// As read_file, but the error is the system's reason alone, for readers that word their own.
[[nodiscard]] std::expected<std::string, std::string> read_file_or_reason(const std::filesystem::path& path,
                                                                          std::size_t max_bytes = std::size_t(1) << 31,
                                                                          Source source = Source::streams);

}  // namespace util
