/*
 * Encodes 8-bit RGB or RGBA pixels as PNG bytes through stb_image_write, which hands its output to
 * a callback that collects it in memory, and decodes PNG bytes into RGBA through stb_image.
 * write_png runs the extension check, the encoding and an atomic file write in that order and
 * stops at the first error. check_png_output runs the same extension check and then the folder
 * check, so a caller learns the write_png error before doing long work. Sizes are checked against
 * int's range first, because stb takes every size as an int.
 */
#include "util/png.hpp"

#include <cerrno>
#include <cstring>
#include <limits>

// Third-party single-file libraries: their own warnings are not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>
#pragma GCC diagnostic pop

#include <fmt/format.h>

#include "util/fs.hpp"

namespace util {
namespace {

// stb calls this once per chunk of encoded output, and `context` is the vector given to
// stbi_write_png_to_func, so the chunks land in order in one buffer.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  auto* bytes = static_cast<const std::uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

std::expected<void, std::string> check_extension(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  // Each byte goes through unsigned char because std::tolower of a negative char is undefined;
  // ".PNG" and ".Png" both pass.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext != ".png") return std::unexpected(fmt::format("no encoder for the extension \"{}\"", ext));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                                                 std::uint32_t height, std::uint32_t channels) {
  if (width == 0 || height == 0) return std::unexpected("empty image");
  if (channels != 3 && channels != 4) return std::unexpected("PNG needs 3 or 4 channels");
  constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<int>::max());
  // The row length is computed in 64 bits so an oversized image is refused rather than wrapped:
  // width 600000000 with 4 channels gives 2400000000, above int's 2147483647.
  std::uint64_t stride = std::uint64_t(width) * channels;
  if (width > int_max || height > int_max || stride > int_max) return std::unexpected("image too large for PNG");
  // Rows are tight, so a 2×2 RGB image needs exactly 12 bytes. The product cannot overflow, since
  // both factors are at most int's maximum.
  if (pixels.size() != stride * height) return std::unexpected("pixel data does not match the image size");
  std::vector<std::uint8_t> out;
  int ok = stbi_write_png_to_func(append_bytes, &out, int(width), int(height), int(channels), pixels.data(), int(stride));
  if (!ok) return std::unexpected("PNG encoding failed");
  return out;
}

std::expected<void, std::string> write_png(const std::filesystem::path& path, std::span<const std::uint8_t> pixels, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t channels) {
  if (auto named = check_extension(path); !named) return named;
  auto bytes = encode_png(pixels, width, height, channels);
  if (!bytes) return std::unexpected(bytes.error());
  // std::as_bytes only views the encoded vector as std::byte for the file writer.
  auto written = write_file_atomic(path, std::as_bytes(std::span(*bytes)));
  if (!written) return std::unexpected(written.error());
  return {};
}

std::expected<void, std::string> check_png_output(const std::filesystem::path& path) {
  if (auto named = check_extension(path); !named) return named;
  return check_output(path);
}

std::expected<Image8, std::string> decode_png_rgba(std::span<const std::uint8_t> bytes) {
  // stb takes the buffer length as an int.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::unexpected("PNG too large");
  int w = 0, h = 0, n = 0;
  // Asking for 4 channels makes stb convert any layout to RGBA; `n` receives the file's own
  // channel count, which is not used afterwards.
  stbi_uc* data = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
  if (data == nullptr) return std::unexpected(fmt::format("PNG decoding failed: {}", stbi_failure_reason()));
  Image8 img;
  img.width = std::uint32_t(w);
  img.height = std::uint32_t(h);
  img.channels = 4;
  // The pixels are copied into the vector because stb's buffer must be released with
  // stbi_image_free.
  img.pixels.assign(data, data + std::size_t(w) * std::size_t(h) * 4);
  stbi_image_free(data);
  return img;
}

std::expected<Image8, std::string> decode_png_rgba(std::string_view bytes) {
  return decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace util
