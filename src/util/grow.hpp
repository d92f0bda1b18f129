#pragma once
// Room for appends. Reserving exactly `size() + extra` before each of many appends defeats the
// vector's geometric growth and turns n appends into O(n^2) copying; this keeps the doubling.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace util {

template <class T, class A>
void reserve_more(std::vector<T, A>& v, std::size_t extra) {
  const std::size_t need = v.size() + extra;
  if (need <= v.capacity()) return;
  v.reserve(std::max(need, 2 * v.capacity()));
}

}  // namespace util
