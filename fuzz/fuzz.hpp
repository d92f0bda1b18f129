#pragma once
// Shared pieces of the fuzz entry points: quiet logging, and the checks every reader must pass.
// A failed check prints what broke and aborts, which libFuzzer reports as a crash with the input
// that caused it.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logging/logging.hpp"

namespace fuzz {

// Turns every log target off: warnings about bad input are expected on every run and would
// only slow the fuzzer down.
inline void quiet() {
  ::setenv("KORVANE_LOG", "off", 1);
  logging::init();
}

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// An error is one non-empty line.
inline void check_error(const std::string& error) {
  if (error.empty()) fail("empty error text");
  if (error.find('\n') != std::string::npos) fail("error text spans lines: " + error);
}

}  // namespace fuzz
