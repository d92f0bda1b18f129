// The GLB container and node transforms.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "import/import.hpp"
#include "import/json.hpp"
#include "util/xform.hpp"

namespace import {
namespace {

static_assert(std::endian::native == std::endian::little, "GLB readers assume a little-endian host");

std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool chunk_type_is(const std::byte* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

// What the tree reader would take wrongly: it recurses on nesting in places, so hostile depth is
// refused before it parses; a flood of tiny values would cost tens of bytes each; and it stops at
// a zero byte as if the text ended there, while JSON allows no raw zero byte anywhere (GLB pads
// its JSON chunk with spaces, never zeros).
std::optional<std::string> prescan_json(std::span<const std::byte> text) {
  int depth = 0;
  std::size_t values = 1;  // every value but the first follows a separator or an opening bracket
  bool in_string = false, escaped = false;
  std::size_t line = 1, column = 0;
  for (std::byte b : text) {
    char c = static_cast<char>(b);
    ++column;
    if (c == '\n') ++line, column = 0;
    if (c == '\0') return fmt::format("syntax error at line {}, column {}: zero byte", line, column);
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{' || c == ',') {
      if (c != ',' && ++depth > max_json_depth) return fmt::format("nested deeper than {} levels", max_json_depth);
      if (++values > max_json_values) return fmt::format("more than {} values", max_json_values);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::nullopt;
}

// The reader's message without its exception tag, with bytes quoted from the file made printable.
std::string parse_error_text(const char* what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception.")) {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) c = '?';
  }
  return out;
}

std::expected<nlohmann::json, std::string> parse_json_chunk(std::span<const std::byte> data) {
  if (data.size() > max_json_bytes)
    return std::unexpected(fmt::format("GLB JSON: chunk of {} bytes is over the {} byte limit", data.size(), max_json_bytes));
  if (auto refused = prescan_json(data)) return std::unexpected(fmt::format("GLB JSON: {}", *refused));
  try {
    auto* first = reinterpret_cast<const char*>(data.data());
    return nlohmann::json::parse(first, first + data.size());
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("GLB JSON: {}", parse_error_text(e.what())));
  }
}

}  // namespace

std::expected<Glb, std::string> split_glb(std::span<const std::byte> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < 12 || std::memcmp(bytes.data(), "glTF", 4) != 0) return std::unexpected("not a GLB file (magic mismatch)");
  std::optional<nlohmann::json> doc;
  std::span<const std::byte> bin;
  // 64-bit positions: h grows by at most 8 + 2^32 + 3 per chunk from below the file size.
  std::uint64_t h = 12;
  while (h + 8 <= n) {
    const std::uint64_t declared = load_u32(bytes.data() + h);
    const std::byte* type = bytes.data() + h + 4;
    const std::uint64_t begin = h + 8;
    const std::uint64_t end = std::min(begin + declared, n);
    auto data = bytes.subspan(begin, end - begin);
    if (chunk_type_is(type, "JSON")) {
      auto parsed = parse_json_chunk(data);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      doc = std::move(*parsed);
    } else if (chunk_type_is(type, "BIN\0")) {
      bin = data;
    }
    h = begin + declared + (4 - declared % 4) % 4;
  }
  if (!doc) return std::unexpected("GLB: no JSON chunk");
  return Glb{std::move(*doc), std::vector<std::byte>(bin.begin(), bin.end())};
}

std::optional<util::Xform> node_trs(const nlohmann::json& node) {
  const auto& matrix = json::at(node, "matrix");
  if (matrix.is_array() && matrix.size() == 16) return std::nullopt;
  // Non-number entries and the missing entries of a short array take the property's default.
  auto entries = [&](std::string_view key, std::size_t want, float fallback) {
    std::array<float, 4> v{fallback, fallback, fallback, fallback};
    const auto& a = json::at(node, key);
    if (a.is_array())
      for (std::size_t i = 0; i < std::min(want, a.size()); ++i) v[i] = json::number(a[i]).value_or(fallback);
    return v;
  };
  const auto t = entries("translation", 3, 0.0f);
  const auto r = entries("rotation", 4, 0.0f);
  const auto s = entries("scale", 3, 1.0f);

  // The shared normaliser turns a quaternion without a usable length (zero, the default; too
  // small or too large for f32 squares) into the identity instead of NaN.
  util::Xform local;
  local.translation = {t[0], t[1], t[2]};
  local.rotation = util::quat_normalize(util::quat_xyzw(r));
  local.scale = {s[0], s[1], s[2]};
  return local;
}

glm::mat4 node_local(const nlohmann::json& node) {
  if (auto trs = node_trs(node)) return util::matrix_trs(*trs);
  const auto& matrix = json::at(node, "matrix");
  glm::mat4 m;
  for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = json::number(matrix[i]).value_or(0.0f);
  return m;
}

}  // namespace import
