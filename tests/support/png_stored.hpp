#pragma once
// A tiny PNG writer for test fixtures the encoder under test cannot make: any bit depth and
// colour type, pixel data kept in stored (uncompressed) deflate blocks. Also writes a header
// that declares any size, to test readers against files that lie.
#include <cstdint>
#include <span>
#include <string>

namespace testsupport {

// A PNG of `width` × `height` with the given bit depth and colour type (0 grey, 2 RGB, 4 grey +
// alpha, 6 RGBA). `rows` holds the raw scanlines without filter bytes, big-endian samples.
[[nodiscard]] std::string png_stored(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth,
                                     std::uint8_t colour_type, std::span<const std::uint8_t> rows);

// Only the signature and an IHDR chunk declaring width × height (8-bit RGBA): no image data.
[[nodiscard]] std::string png_header_only(std::uint32_t width, std::uint32_t height);

}  // namespace testsupport
