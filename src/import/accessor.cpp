// Typed accessors over the BIN chunk: layout checks first, then one decoding pass.
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "import/import.hpp"
#include "import/accessor.hpp"
#include "import/json.hpp"
#include "util/parallel.hpp"

namespace import {
namespace {

constexpr std::uint32_t k_i8 = 5120, k_u8 = 5121, k_i16 = 5122, k_u16 = 5123, k_u32 = 5125, k_f32 = 5126;

std::string out_of_bounds() { return "accessor: out of bounds"; }
std::string bad_sparse() { return "accessor: bad sparse"; }

std::uint32_t component_size(std::uint32_t type) {
  switch (type) {
    case k_i8: case k_u8: return 1;
    case k_i16: case k_u16: return 2;
    default: return 4;
  }
}

// a + b and a * b, or nothing when the result does not fit 64 bits.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The offset of a view into the BIN chunk. Only the GLB's own buffer (index 0, without a "uri")
// is readable: a view on another buffer, or past the list, is out of bounds.
std::expected<std::uint64_t, std::string> view_offset(const nlohmann::json& doc, std::uint64_t view_index) {
  const auto& views = json::at(doc, "bufferViews");
  if (!views.is_array() || view_index >= views.size()) return std::unexpected(out_of_bounds());
  const auto& view = json::at(views, view_index);
  if (!view.is_object()) return std::unexpected(out_of_bounds());
  const auto& buffer = json::at(view, "buffer");
  if (!buffer.is_null() && json::index(buffer) != 0u) return std::unexpected(out_of_bounds());
  if (!json::at(json::at(json::at(doc, "buffers"), 0), "uri").is_null()) return std::unexpected(out_of_bounds());
  return json::index(json::at(view, "byteOffset")).value_or(0);
}

// True when `count` runs of `run` bytes, `stride` apart from `base`, lie inside `size` bytes.
bool runs_fit(std::uint64_t base, std::uint64_t stride, std::uint64_t count, std::uint64_t run, std::uint64_t size) {
  if (count == 0) return true;
  auto span = mul(count - 1, stride);
  if (!span) return false;
  auto end = add(base, *span);
  if (!end) return false;
  end = add(*end, run);
  return end && *end <= size;
}

std::expected<SparseLayout, std::string> resolve_sparse(const nlohmann::json& doc, const nlohmann::json& sparse,
                                                        std::uint64_t count, std::uint64_t element_bytes, std::uint64_t bin_size) {
  if (!sparse.is_object()) return std::unexpected(bad_sparse());
  SparseLayout s;
  auto n = json::index(json::at(sparse, "count"));
  if (!n || *n > count) return std::unexpected(bad_sparse());
  s.count = *n;
  const auto& indices = json::at(sparse, "indices");
  const auto& values = json::at(sparse, "values");
  auto index_view = json::index(json::at(indices, "bufferView"));
  auto index_type = json::index(json::at(indices, "componentType"));
  auto value_view = json::index(json::at(values, "bufferView"));
  if (!index_view || !value_view || !index_type || (*index_type != k_u8 && *index_type != k_u16 && *index_type != k_u32))
    return std::unexpected(bad_sparse());
  s.index_type = static_cast<std::uint32_t>(*index_type);

  auto index_base = view_offset(doc, *index_view);
  if (!index_base) return std::unexpected(index_base.error());
  auto value_base = view_offset(doc, *value_view);
  if (!value_base) return std::unexpected(value_base.error());
  auto ib = add(*index_base, json::index(json::at(indices, "byteOffset")).value_or(0));
  auto vb = add(*value_base, json::index(json::at(values, "byteOffset")).value_or(0));
  const std::uint64_t index_size = component_size(s.index_type);
  if (!ib || !vb || !runs_fit(*ib, index_size, s.count, index_size, bin_size) ||
      !runs_fit(*vb, element_bytes, s.count, element_bytes, bin_size))
    return std::unexpected(out_of_bounds());
  s.index_base = *ib;
  s.value_base = *vb;
  return s;
}

}  // namespace

std::expected<AccessorLayout, std::string> resolve_accessor(const nlohmann::json& doc, std::uint64_t bin_size,
                                                            std::uint64_t index, std::uint32_t components) {
  const auto& acc = json::at(json::at(doc, "accessors"), index);
  AccessorLayout l;
  l.components = components;
  auto count = json::index(json::at(acc, "count"));
  if (!count) return std::unexpected("accessor: no count");
  l.count = *count;
  if (auto type = json::index(json::at(acc, "componentType"))) {
    if (*type < k_i8 || *type > k_f32 || *type == 5124)
      return std::unexpected(fmt::format("accessor: componentType {} unsupported", *type));
    l.component_type = static_cast<std::uint32_t>(*type);
  }
  l.component_size = component_size(l.component_type);
  l.normalized = json::at(acc, "normalized") == true && l.component_type != k_f32;
  auto view_index = json::index(json::at(acc, "bufferView"));
  if (!view_index) return std::unexpected("accessor: sparse/no view");
  auto view_base = view_offset(doc, *view_index);
  if (!view_base) return std::unexpected(view_base.error());
  auto base = add(*view_base, json::index(json::at(acc, "byteOffset")).value_or(0));
  if (!base) return std::unexpected(out_of_bounds());
  l.base = *base;
  const std::uint64_t element_bytes = std::uint64_t(components) * l.component_size;
  const auto& view = json::at(json::at(doc, "bufferViews"), *view_index);
  l.stride = json::index(json::at(view, "byteStride")).value_or(element_bytes);
  if (l.count == 0 || components == 0) return l;

  // Every element must lie inside the BIN chunk, and the BIN chunk must be able to supply the
  // whole count: a stride of 0 never lets a small file ask for a huge result.
  auto packed = mul(l.count, element_bytes);
  if (!packed || *packed > bin_size || !runs_fit(l.base, l.stride, l.count, element_bytes, bin_size))
    return std::unexpected(out_of_bounds());
  const auto& sparse = json::at(acc, "sparse");
  if (!sparse.is_null()) {
    auto s = resolve_sparse(doc, sparse, l.count, element_bytes, bin_size);
    if (!s) return std::unexpected(s.error());
    l.sparse = *s;
  }
  return l;
}

namespace {

template <class Raw>
Raw load(const std::byte* p) {
  Raw v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls f with a value of the raw component type.
template <class F>
void with_component(std::uint32_t type, F&& f) {
  switch (type) {
    case k_i8: f(std::int8_t{}); break;
    case k_u8: f(std::uint8_t{}); break;
    case k_i16: f(std::int16_t{}); break;
    case k_u16: f(std::uint16_t{}); break;
    case k_u32: f(std::uint32_t{}); break;
    default: f(float{}); break;
  }
}

// glTF's normalisation: unsigned c / max, signed max(c / max, -1).
template <class Raw>
float to_float(Raw raw, bool normalized) {
  if constexpr (std::is_same_v<Raw, float>) {
    return raw;
  } else {
    if (!normalized) return static_cast<float>(raw);
    constexpr double max = double(std::numeric_limits<Raw>::max());
    return static_cast<float>(std::max(double(raw) / max, -1.0));
  }
}

template <class Raw>
std::uint32_t to_index(Raw raw) {
  if constexpr (std::is_same_v<Raw, float>) {
    if (!(raw > 0.0f)) return 0;  // negative and NaN
    if (raw >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(raw);
  } else {
    return raw < 0 ? 0u : static_cast<std::uint32_t>(raw);
  }
}

// Elements at least this many go over threads; below it one thread decodes.
constexpr std::uint64_t kParallelElements = std::uint64_t(1) << 16;

// One pass over the first `limit` elements, then the sparse substitution for those elements.
// The output is sized once and written in place; a tightly packed run of a type that needs no
// conversion is one copy, and long runs are split over threads (each element is written by one
// of them, so the bytes never depend on the thread count).
template <class Out, class Convert>
std::expected<std::vector<Out>, std::string> decode(const AccessorLayout& l, std::span<const std::byte> bin, std::uint64_t limit,
                                                    Convert convert) {
  const std::uint64_t elements = std::min(l.count, limit);
  std::vector<Out> out;
  if (elements == 0 || l.components == 0) return out;
  out.resize(static_cast<std::size_t>(elements * l.components));
  const std::byte* data = bin.data();
  Out* dst = out.data();
  with_component(l.component_type, [&]<class Raw>(Raw) {
    const std::uint64_t element_bytes = std::uint64_t(l.components) * sizeof(Raw);
    constexpr bool same_type = std::is_same_v<Raw, Out>;
    if (same_type && l.stride == element_bytes) {
      std::memcpy(dst, data + l.base, static_cast<std::size_t>(elements * element_bytes));
      return;
    }
    const auto run = [&](std::size_t begin, std::size_t end) {
      for (std::size_t e = begin; e < end; ++e) {
        const std::byte* p = data + l.base + e * l.stride;
        Out* o = dst + e * l.components;
        for (std::uint32_t c = 0; c < l.components; ++c) o[c] = convert(load<Raw>(p + c * sizeof(Raw)));
      }
    };
    if (elements < kParallelElements) run(0, static_cast<std::size_t>(elements));
    else util::parallel_for(static_cast<std::size_t>(elements), 0, kParallelElements, run);
  });
  if (!l.sparse) return out;

  const SparseLayout& s = *l.sparse;
  const std::uint64_t element_bytes = std::uint64_t(l.components) * l.component_size;
  std::optional<std::uint64_t> previous;
  for (std::uint64_t k = 0; k < s.count; ++k) {
    std::uint64_t target = 0;
    with_component(s.index_type, [&]<class Raw>(Raw) { target = load<Raw>(data + s.index_base + k * sizeof(Raw)); });
    if (target >= l.count) return std::unexpected(out_of_bounds());
    if (previous && target <= *previous) return std::unexpected(bad_sparse());  // glTF: strictly increasing
    previous = target;
    if (target >= elements) break;
    const std::byte* p = data + s.value_base + k * element_bytes;
    with_component(l.component_type, [&]<class Raw>(Raw) {
      for (std::uint32_t c = 0; c < l.components; ++c)
        out[static_cast<std::size_t>(target * l.components + c)] = convert(load<Raw>(p + c * sizeof(Raw)));
    });
  }
  return out;
}

}  // namespace

std::expected<std::vector<float>, std::string> decode_floats(const AccessorLayout& l, std::span<const std::byte> bin,
                                                             std::uint64_t limit) {
  return decode<float>(l, bin, limit, [&](auto raw) { return to_float(raw, l.normalized); });
}

std::expected<std::vector<std::uint32_t>, std::string> decode_indices(const AccessorLayout& l, std::span<const std::byte> bin) {
  return decode<std::uint32_t>(l, bin, l.count, [](auto raw) { return to_index(raw); });
}

std::expected<std::vector<float>, std::string> read_accessor(const nlohmann::json& doc, std::span<const std::byte> bin,
                                                             std::uint64_t index, std::uint32_t components) {
  auto layout = resolve_accessor(doc, bin.size(), index, components);
  if (!layout) return std::unexpected(layout.error());
  return decode_floats(*layout, bin, layout->count);
}

std::expected<std::vector<std::uint32_t>, std::string> read_index_accessor(const nlohmann::json& doc, std::span<const std::byte> bin,
                                                                          std::uint64_t index) {
  auto layout = resolve_accessor(doc, bin.size(), index, 1);
  if (!layout) return std::unexpected(layout.error());
  return decode_indices(*layout, bin);
}

}  // namespace import
