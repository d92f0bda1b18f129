#include "util/image.hpp"

#include <limits>

// Third-party single-file library: its own warnings are not ours to fix. This copy is private to
// this file and knows more formats than the PNG reader's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_GIF
#define STBI_ONLY_PNM
#define STBI_MAX_DIMENSIONS 16384
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "util/fs.hpp"

namespace util {

std::expected<Image8, std::string> decode_image_rgba(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > MAX_IMAGE_FILE_BYTES) return std::unexpected("image file too large");
  const int size = int(bytes.size());
  int w = 0, h = 0, n = 0;
  // The header alone first: a side over the limit is refused before any pixel memory is asked for.
  if (!stbi_info_from_memory(bytes.data(), size, &w, &h, &n))
    return std::unexpected(fmt::format("undecodable image: {}", stbi_failure_reason()));
  if (w <= 0 || h <= 0 || std::uint32_t(w) > MAX_IMAGE_SIDE || std::uint32_t(h) > MAX_IMAGE_SIDE)
    return std::unexpected(fmt::format("image too large ({} x {})", w, h));
  stbi_uc* data = stbi_load_from_memory(bytes.data(), size, &w, &h, &n, 4);
  if (data == nullptr) return std::unexpected(fmt::format("undecodable image: {}", stbi_failure_reason()));
  Image8 img;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  img.channels = 4;
  img.pixels.assign(data, data + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(data);
  return img;
}

std::expected<Image8, std::string> load_image_rgba(const std::filesystem::path& path) {
  auto bytes = read_file(path, MAX_IMAGE_FILE_BYTES, Source::regular_only);
  if (!bytes) return std::unexpected(bytes.error());
  auto img = decode_image_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!img) return std::unexpected(fmt::format("{}: {}", path.string(), img.error()));
  return img;
}

}  // namespace util
