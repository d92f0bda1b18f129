#pragma once
// File helpers shared by every writer.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace util {

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a failure
// never leaves a half-written file nor destroys the old one. Error: "write {path}: {reason}".
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::span<const std::byte> bytes);
[[nodiscard]] std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view text);

// Reads a whole regular file of at most `max_bytes`. Error: "read {path}: {reason}".
[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(1) << 31);
// As read_file, but the error is the system's reason alone, for readers that word their own.
[[nodiscard]] std::expected<std::string, std::string> read_file_or_reason(const std::filesystem::path& path, std::size_t max_bytes = std::size_t(1) << 31);

}  // namespace util
