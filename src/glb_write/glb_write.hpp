#pragma once
// Writing binary glTF 2.0 (GLB) files: the one container every exporter shares.
//
// What it guarantees: the JSON text is canonical (compact, object keys in ascending byte order at
// every level, integers in plain decimal, other numbers as the shortest decimal that reads back
// to the same double, plain between 1e-5 and 1e16 and with at least one digit after the point,
// exponent form outside, non-finite numbers as null); the file is exactly header, JSON chunk
// (space padded) and BIN chunk (zero padded, present even when empty); nothing touches the disk
// before the whole file is assembled, and the write replaces the target through a temporary file,
// so a failure leaves no partial file and an output equal to an input is safe.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace glb_write {

// glTF codes the exporters use.
inline constexpr std::uint32_t component_f32 = 5126;
inline constexpr std::uint32_t component_u32 = 5125;
inline constexpr std::uint32_t component_u16 = 5123;
inline constexpr std::uint32_t target_vertices = 34962;
inline constexpr std::uint32_t target_indices = 34963;

// Nesting deeper than this is refused by `to_json` (GLB readers refuse deeper documents too).
inline constexpr int max_depth = 512;

// One double as the canonical JSON number text ("1.0", "0.00001", "1e16", "-0.0", "null").
[[nodiscard]] std::string number(double value);

// The canonical JSON text of a document. Errors: "JSON nested deeper than 512 levels", and
// "JSON holds a value with no text form" for binary or discarded values.
[[nodiscard]] std::expected<std::string, std::string> to_json(const nlohmann::json& document);

// The BIN chunk under construction with its views and accessors. Each block starts at a multiple
// of 4; a view's "byteLength" is its block's own size, without padding.
struct Buffer {
  std::vector<std::byte> bytes;
  nlohmann::json views = nlohmann::json::array();
  nlohmann::json accessors = nlohmann::json::array();

  // Appends a block and its view ({"buffer": 0, "byteLength", "byteOffset", "target" when
  // given}); returns the view index.
  std::size_t view(std::span<const std::byte> block, std::optional<std::uint32_t> target = std::nullopt);
  // Appends a zeroed block of `length` bytes and its view, for a caller that fills it in place;
  // gives the view index and the block's offset in `bytes`.
  std::pair<std::size_t, std::size_t> block(std::size_t length, std::optional<std::uint32_t> target = std::nullopt);
  // Appends an accessor on `view_index` ("min" and "max" only when given); returns its index.
  std::size_t accessor(std::size_t view_index, std::uint32_t component_type, std::size_t count, std::string_view type,
                       const std::optional<nlohmann::json>& min = std::nullopt,
                       const std::optional<nlohmann::json>& max = std::nullopt);
  // Floats as little-endian f32 in their own view, then an accessor of count = size / components.
  std::size_t f32_accessor(std::span<const float> values, std::uint32_t components, std::string_view type,
                           std::optional<std::uint32_t> target = std::nullopt,
                           const std::optional<nlohmann::json>& min = std::nullopt,
                           const std::optional<nlohmann::json>& max = std::nullopt);
  std::size_t u32_accessor(std::span<const std::uint32_t> values, std::string_view type,
                           std::optional<std::uint32_t> target = std::nullopt);

  // Zero bytes up to the next multiple of 4.
  void pad();

 private:
  template <class T>
  std::size_t raw_view(std::span<const T> values, std::optional<std::uint32_t> target);
};

// Little-endian encodings.
void put_u32(std::vector<std::byte>& out, std::uint32_t value);
void put_f32(std::vector<std::byte>& out, float value);

// Per-component bounds of `values` taken `components` at a time (a trailing partial group is
// ignored, NaN never replaces a bound); a bound nothing reached stays infinite and is written
// as null. Each list holds f32 values widened to double.
struct Bounds {
  nlohmann::json min, max;
};
[[nodiscard]] Bounds bounds(std::span<const float> values, std::uint32_t components);

// The length of the file that holds a JSON text and a buffer of these sizes, 28 + J + B with
// both padded to 4. Error: "GLB too large: {} bytes" at 4 GiB or more, which the file's 32-bit
// length fields cannot hold.
[[nodiscard]] std::expected<std::uint64_t, std::string> file_length(std::uint64_t json_bytes, std::uint64_t bin_bytes);

// The whole file: header, JSON chunk and BIN chunk. Error: "GLB too large: {} bytes" when the
// file would reach 4 GiB, which its 32-bit length fields cannot hold.
[[nodiscard]] std::expected<std::vector<std::byte>, std::string> assemble(std::string_view json, std::span<const std::byte> bin);

// Where writing failed: the file would be too large ("GLB too large: {} bytes"), or the system's
// reason alone for the folder or the file. A folder that could not be made is named in `folder`,
// so that each exporter can say which it was in its own words.
struct WriteError {
  enum class Stage { size, create_directory, write } stage;
  std::string reason;
  std::filesystem::path folder;  // create_directory: the folder asked for
};

// Creates the path's parent folder with every missing ancestor (0777 before the umask; a bare
// file name creates none), then replaces the file as a whole.
[[nodiscard]] std::expected<void, WriteError> write_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

// The file of `assemble` written as `write_file` does, without first copying the buffer into
// one piece with the header: nothing touches the disk when the size is refused.
[[nodiscard]] std::expected<void, WriteError> write_glb(const std::filesystem::path& path, std::string_view json,
                                                        std::span<const std::byte> bin);

}  // namespace glb_write
