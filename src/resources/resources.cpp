/*
 * Looks embedded files up by name in the generated table, which ends at a null-named entry: get
 * spans the stored bytes, text views them as characters, and names lists the entries in table
 * order.
 */
#include "resources/resources.hpp"

#include <fmt/format.h>

#include "resources/table.hpp"

namespace resources {

std::expected<std::span<const std::byte>, std::string> get(std::string_view name) {
  // A linear scan: the first entry whose name matches wins, and the span points at that entry's
  // bytes without copying them.
  for (const detail::Entry* e = detail::entries; e->name != nullptr; ++e) {
    if (name == e->name)
      return std::span<const std::byte>(reinterpret_cast<const std::byte*>(e->begin), static_cast<std::size_t>(e->end - e->begin));
  }
  return std::unexpected(fmt::format("resource not found: {}", name));
}

std::expected<std::string_view, std::string> text(std::string_view name) {
  auto bytes = get(name);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::vector<std::string_view> names() {
  std::vector<std::string_view> out;
  for (const detail::Entry* e = detail::entries; e->name != nullptr; ++e) out.emplace_back(e->name);
  return out;
}

}  // namespace resources
