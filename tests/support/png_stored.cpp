/*
 * Builds PNG bytes by hand for tests. png_stored turns the caller's rows into filtered scanlines
 * and wraps them in a zlib stream of stored deflate blocks. It then writes the signature followed
 * by IHDR, IDAT and IEND chunks. png_header_only stops after IHDR. Every chunk passes through
 * chunk, which adds a big-endian length and a CRC-32.
 */
#include "support/png_stored.hpp"

#include <array>
#include <vector>

namespace testsupport {
namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(char((v >> s) & 0xFF));
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    // Bitwise reflected CRC-32: 0 - (crc & 1) is all ones only when the low bit is set, so the
    // polynomial is XORed in just then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, std::uint32_t(data.size()));
  // The CRC covers the type and the data, never the length field.
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, crc32(body));
}

std::string ihdr(std::uint32_t w, std::uint32_t h, std::uint8_t depth, std::uint8_t colour) {
  std::string d;
  put_be32(d, w);
  put_be32(d, h);
  d += char(depth);
  d += char(colour);
  d += std::string(3, '\0');  // deflate, adaptive filters, no interlace
  return d;
}

const std::string SIGNATURE("\x89PNG\r\n\x1a\n", 8);

}  // namespace

std::string png_stored(std::uint32_t width, std::uint32_t height, std::uint8_t bit_depth, std::uint8_t colour_type,
                       std::span<const std::uint8_t> rows) {
  // Filter byte 0 (none) before every scanline.
  const std::size_t row_bytes = height == 0 ? 0 : rows.size() / height;
  std::string raw;
  // Each row takes rows.size() / height bytes and any remainder is dropped: 10 bytes over 3 rows
  // gives 3 bytes per row and skips the last byte.
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(reinterpret_cast<const char*>(rows.data()) + y * row_bytes, row_bytes);
  }
  std::string z = "\x78\x01";
  std::size_t at = 0;
  // A do-while, so an empty stream still gets one final block of length 0. Blocks hold at most
  // 65535 bytes, so 70000 bytes become 65535 and then a last block of 4465. Each block header is
  // the final flag, then LEN and its complement NLEN, little-endian.
  do {
    const std::size_t n = std::min<std::size_t>(raw.size() - at, 65535);
    const bool last = at + n == raw.size();
    z += char(last ? 1 : 0);
    z += char(n & 0xFF);
    z += char(n >> 8);
    z += char(~n & 0xFF);
    z += char((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  // Adler-32 of the uncompressed bytes, written big-endian to close the zlib stream.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  put_be32(z, (b << 16) | a);

  std::string out = SIGNATURE;
  chunk(out, "IHDR", ihdr(width, height, bit_depth, colour_type));
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  std::string out = SIGNATURE;
  chunk(out, "IHDR", ihdr(width, height, 8, 6));
  return out;
}

}  // namespace testsupport
