// The GLB container: buffer blocks with their views and accessors, the file layout, and the one
// write that puts it on disk.
#include "glb_write/glb_write.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "util/fs.hpp"

namespace glb_write {
namespace {

// Written through put_u32, so the low byte comes first and the file holds the tag's characters in
// reading order.
constexpr std::uint32_t magic_gltf = 0x46546C67;  // "glTF"
constexpr std::uint32_t chunk_json = 0x4E4F534A;  // "JSON"
constexpr std::uint32_t chunk_bin = 0x004E4942;   // "BIN\0"
constexpr std::uint64_t header_bytes = 12, chunk_header_bytes = 8;

// Rounds up to a multiple of 4: 5 becomes 8, 8 stays 8.
constexpr std::uint64_t padded(std::uint64_t n) { return (n + 3) & ~std::uint64_t(3); }

}  // namespace

void put_u32(std::vector<std::byte>& out, std::uint32_t value) {
  // Least significant byte first, whatever the machine's byte order.
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((value >> (8 * i)) & 0xffu));
}

void put_f32(std::vector<std::byte>& out, float value) { put_u32(out, std::bit_cast<std::uint32_t>(value)); }

void Buffer::pad() {
  while (bytes.size() % 4 != 0) bytes.push_back(std::byte{0});
}

// Padding comes before the offset is taken, so each offset is a multiple of 4. With 6 bytes held
// and a 10-byte block, the offset is 8 and bytes ends at 18.
std::size_t Buffer::view(std::span<const std::byte> block, std::optional<std::uint32_t> target) {
  pad();
  const std::size_t offset = bytes.size();
  bytes.resize(offset + block.size());
  // The copy is skipped for an empty block, whose data pointer may be null; its view still records
  // byteLength 0.
  if (!block.empty()) std::memcpy(bytes.data() + offset, block.data(), block.size());
  nlohmann::json v = {{"buffer", 0}, {"byteLength", block.size()}, {"byteOffset", offset}};
  if (target) v["target"] = *target;
  views.push_back(std::move(v));
  return views.size() - 1;
}

std::pair<std::size_t, std::size_t> Buffer::block(std::size_t length, std::optional<std::uint32_t> target) {
  pad();
  const std::size_t offset = bytes.size();
  // resize value-initialises the new std::byte elements, so the block starts zeroed.
  bytes.resize(offset + length);
  nlohmann::json v = {{"buffer", 0}, {"byteLength", length}, {"byteOffset", offset}};
  if (target) v["target"] = *target;
  views.push_back(std::move(v));
  return {views.size() - 1, offset};
}

std::size_t Buffer::accessor(std::size_t view_index, std::uint32_t component_type, std::size_t count, std::string_view type,
                             const std::optional<nlohmann::json>& min, const std::optional<nlohmann::json>& max) {
  nlohmann::json a = {{"bufferView", view_index}, {"componentType", component_type}, {"count", count}, {"type", type}};
  if (min) a["min"] = *min;
  if (max) a["max"] = *max;
  accessors.push_back(std::move(a));
  return accessors.size() - 1;
}

// Blocks of numbers are copied as they lie in memory: on a little-endian machine that is
// already the file's byte order, and a byte-at-a-time encoder costs more than the disk write.
static_assert(std::endian::native == std::endian::little, "the GLB encoders copy little-endian memory as it is");

template <class T>
std::size_t Buffer::raw_view(std::span<const T> values, std::optional<std::uint32_t> target) {
  return view(std::as_bytes(values), target);
}

std::size_t Buffer::f32_accessor(std::span<const float> values, std::uint32_t components, std::string_view type,
                                 std::optional<std::uint32_t> target, const std::optional<nlohmann::json>& min,
                                 const std::optional<nlohmann::json>& max) {
  const std::size_t v = raw_view(values, target);
  // A trailing partial group is dropped from count but kept in the view: 7 floats with 3
  // components give count 2 over 28 bytes.
  return accessor(v, component_f32, values.size() / components, type, min, max);
}

std::size_t Buffer::u32_accessor(std::span<const std::uint32_t> values, std::string_view type,
                                 std::optional<std::uint32_t> target) {
  const std::size_t v = raw_view(values, target);
  return accessor(v, component_u32, values.size(), type);
}

Bounds bounds(std::span<const float> values, std::uint32_t components) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> lo(components, inf), hi(components, -inf);
  // components > 0 keeps the step from being zero; with 0 the lists are empty, and with fewer
  // values than one group the bounds stay infinite. Example: {1,5,2,3} in pairs gives lo [1,3], hi
  // [2,5].
  for (std::size_t at = 0; components > 0 && at + components <= values.size(); at += components) {
    for (std::uint32_t c = 0; c < components; ++c) {
      const double v = values[at + c];
      // Comparisons with NaN are false, so a NaN never replaces a bound.
      if (v < lo[c]) lo[c] = v;
      if (v > hi[c]) hi[c] = v;
    }
  }
  return {nlohmann::json(lo), nlohmann::json(hi)};
}

std::expected<std::uint64_t, std::string> file_length(std::uint64_t json_bytes, std::uint64_t bin_bytes) {
  const std::uint64_t limit = std::numeric_limits<std::uint32_t>::max();
  // Each size is limited before the sum, so the padded total below cannot overflow 64 bits; this
  // message reports their unpadded sum.
  if (json_bytes > limit || bin_bytes > limit) return std::unexpected(fmt::format("GLB too large: {} bytes", json_bytes + bin_bytes));
  // 28 header bytes plus both padded chunks: JSON 10 and BIN 6 bytes give 28 + 12 + 8 = 48.
  const std::uint64_t total = header_bytes + 2 * chunk_header_bytes + padded(json_bytes) + padded(bin_bytes);
  if (total > limit) return std::unexpected(fmt::format("GLB too large: {} bytes", total));
  return total;
}

namespace {

// Header, JSON chunk and the BIN chunk's header: everything before the buffer's bytes.
std::vector<std::byte> head_of(std::string_view json, std::uint64_t total, std::uint64_t bin_padded, std::size_t reserve) {
  const std::uint64_t j = padded(json.size());
  std::vector<std::byte> out;
  out.reserve(reserve);
  put_u32(out, magic_gltf);
  put_u32(out, 2);
  // These narrowings cannot lose bits, because file_length has capped the total below 2^32.
  put_u32(out, std::uint32_t(total));
  put_u32(out, std::uint32_t(j));
  put_u32(out, chunk_json);
  const std::size_t at = out.size();
  // The JSON chunk is padded with spaces, which parsers skip as whitespace.
  out.resize(at + j, std::byte{0x20});
  if (!json.empty()) std::memcpy(out.data() + at, json.data(), json.size());
  // The BIN chunk's length field counts its zero padding.
  put_u32(out, std::uint32_t(bin_padded));
  put_u32(out, chunk_bin);
  return out;
}

std::expected<void, WriteError> make_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent and needs no folder.
  if (parent.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  // The error condition's message carries the system's reason alone; the folder goes in its own
  // field.
  if (ec) return std::unexpected(WriteError{WriteError::Stage::create_directory, ec.default_error_condition().message(), parent});
  return {};
}

}  // namespace

std::expected<std::vector<std::byte>, std::string> assemble(std::string_view json, std::span<const std::byte> bin) {
  auto length = file_length(json.size(), bin.size());
  if (!length) return std::unexpected(length.error());
  const std::uint64_t b = padded(bin.size());
  // Reserving the whole file length lets the BIN bytes be appended without another allocation.
  std::vector<std::byte> out = head_of(json, *length, b, *length);
  const std::size_t at = out.size();
  out.resize(at + b, std::byte{0});
  if (!bin.empty()) std::memcpy(out.data() + at, bin.data(), bin.size());
  return out;
}

std::expected<void, WriteError> write_glb(const std::filesystem::path& path, std::string_view json,
                                          std::span<const std::byte> bin) {
  auto length = file_length(json.size(), bin.size());
  if (!length) return std::unexpected(WriteError{WriteError::Stage::size, length.error(), {}});
  const std::uint64_t b = padded(bin.size());
  const std::vector<std::byte> head = head_of(json, *length, b, 0);
  const std::array<std::byte, 3> zeros{};
  // padded adds at most 3 bytes, so the three zeros always cover the BIN padding; the parts are
  // written as one file without joining them first.
  const std::span<const std::byte> parts[] = {head, bin, std::span(zeros).first(b - bin.size())};
  // The folder is made only after the size check has passed, so a refused size leaves the disk
  // untouched.
  if (auto made = make_parent(path); !made) return made;
  if (auto done = util::write_file_atomic_or_reason(path, std::span<const std::span<const std::byte>>(parts)); !done)
    return std::unexpected(WriteError{WriteError::Stage::write, done.error(), {}});
  return {};
}

// Same folder step and whole-file replacement as write_glb, for bytes that are already complete.
std::expected<void, WriteError> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  if (auto made = make_parent(path); !made) return made;
  if (auto done = util::write_file_atomic_or_reason(path, bytes); !done)
    return std::unexpected(WriteError{WriteError::Stage::write, done.error(), {}});
  return {};
}

}  // namespace glb_write
