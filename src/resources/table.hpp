#pragma once
// The generated table behind resources::get (see cmake/embed.cmake).
namespace resources::detail {
struct Entry {
  const char* name;
  const unsigned char* begin;
  const unsigned char* end;
};
// Sorted by name, closed by an entry whose name is null.
extern const Entry entries[];
}  // namespace resources::detail
