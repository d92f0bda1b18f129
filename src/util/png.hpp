#pragma once
// PNG files in and out (stb underneath). Images are tight rows, top-down.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace util {

struct Image8 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> pixels;
};

// Encodes an 8-bit image (3 or 4 channels) as PNG bytes.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                                               std::uint32_t height, std::uint32_t channels);

// Writes an 8-bit image as a PNG file, atomically (a failure leaves no half file). Only a ".png"
// name (any letter case) is written. The error is the encoder's text or the file writer's
// ("write {path}: {reason}"); callers add their own context.
[[nodiscard]] std::expected<void, std::string> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> pixels,
                                                         std::uint32_t width, std::uint32_t height, std::uint32_t channels);
// Before long work whose picture goes to `path`: the error write_png would give there for the
// name's extension or for the folder (missing, not a folder, not writable). Makes no folder.
[[nodiscard]] std::expected<void, std::string> check_png_output(const std::filesystem::path& path);

// Decodes PNG bytes into 8-bit RGBA, whatever the file's channel layout and bit depth.
[[nodiscard]] std::expected<Image8, std::string> decode_png_rgba(std::span<const std::uint8_t> bytes);
// The same, for bytes held in a string (as `read_file` returns them).
[[nodiscard]] std::expected<Image8, std::string> decode_png_rgba(std::string_view bytes);

}  // namespace util
