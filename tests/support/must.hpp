#pragma once
// Unwrapping std::expected results in tests: the error becomes an exception, which GoogleTest
// reports as a failure of the running test.
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace testsupport {

template <class T>
T must(std::expected<T, std::string> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

inline void must(std::expected<void, std::string> r) {
  if (!r) throw std::runtime_error(r.error());
}

}  // namespace testsupport
