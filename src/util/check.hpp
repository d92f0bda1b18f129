#pragma once
// Checks of a module's own preconditions. A failed check is a programming error: it prints the
// condition, the context and where it failed, then aborts. Outside input never reaches these;
// readers validate it and return an error text instead.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace util::detail {
[[noreturn]] inline void check_failed(const char* cond, const std::string& context, const char* file, int line) {
  std::fprintf(stderr, "check failed: %s (%s) at %s:%d\n", cond, context.c_str(), file, line);
  std::fflush(stderr);
  std::abort();
}
}  // namespace util::detail

// KV_CHECK(cond, "format {}", values...): always on.
#define KV_CHECK(cond, ...)                                                                   \
  do {                                                                                        \
    if (!(cond)) ::util::detail::check_failed(#cond, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
  } while (0)

// KV_DCHECK: hot-loop assumptions, compiled out with NDEBUG.
#ifdef NDEBUG
#define KV_DCHECK(cond, ...) \
  do {                       \
  } while (0)
#else
#define KV_DCHECK(cond, ...) KV_CHECK(cond, __VA_ARGS__)
#endif
