#pragma once
// Accessor layouts, checked against the BIN chunk before anything is decoded. The loader uses
// the two steps apart so it can check a count against its model limits before decoding, and
// decode only the elements it will use.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace import {

// Where a sparse block's indices and values lie in the BIN chunk; both runs are inside it.
struct SparseLayout {
  std::uint64_t count = 0;
  std::uint32_t index_type = 0;
  std::uint64_t index_base = 0;
  std::uint64_t value_base = 0;
};

// One accessor whose elements all lie inside the BIN chunk, and whose count the chunk can supply
// (count times element size is at most its size).
struct AccessorLayout {
  std::uint64_t count = 0;
  std::uint32_t components = 0;
  std::uint32_t component_type = 5126;
  std::uint32_t component_size = 4;
  bool normalized = false;
  std::uint64_t base = 0;
  std::uint64_t stride = 0;
  std::optional<SparseLayout> sparse;
};

[[nodiscard]] std::expected<AccessorLayout, std::string> resolve_accessor(const nlohmann::json& doc, std::uint64_t bin_size,
                                                                          std::uint64_t index, std::uint32_t components);

// The first min(count, limit) elements as floats.
[[nodiscard]] std::expected<std::vector<float>, std::string> decode_floats(const AccessorLayout& layout, std::span<const std::byte> bin,
                                                                           std::uint64_t limit);
// Every element as a u32 index.
[[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> decode_indices(const AccessorLayout& layout,
                                                                                   std::span<const std::byte> bin);

}  // namespace import
