#pragma once
// Raster images from outside files in the common 8-bit formats: PNG, JPEG, BMP, TGA, GIF (its
// first frame) and the PNM family, decoded to RGBA8 whatever the file's own channel layout.
//
// A file is refused before decoding when it holds more than MAX_IMAGE_FILE_BYTES or its header
// gives a side longer than MAX_IMAGE_SIDE, so a hostile header cannot ask for gigabytes.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "util/png.hpp"

namespace util {

inline constexpr std::size_t MAX_IMAGE_FILE_BYTES = std::size_t(256) << 20;
inline constexpr std::uint32_t MAX_IMAGE_SIDE = 16384;

// Decodes image bytes into 8-bit RGBA (channels 4). Errors: "image too large ({w} x {h})",
// "image file too large", "undecodable image: {reason}".
[[nodiscard]] std::expected<Image8, std::string> decode_image_rgba(std::span<const std::uint8_t> bytes);

// Reads a regular file of at most MAX_IMAGE_FILE_BYTES and decodes it. Errors: read_file's, or
// "{path}: " and decode_image_rgba's.
[[nodiscard]] std::expected<Image8, std::string> load_image_rgba(const std::filesystem::path& path);

}  // namespace util
