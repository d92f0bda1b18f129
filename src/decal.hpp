#pragma once
// The decal image a recipe hands to the gem tracer beside its mesh: tyre sidewall lettering, can
// label, card atlas. Kept apart from the recipes so the tracer can take one without them.
#include <cstdint>
#include <vector>

namespace decal {

// An RGBA8 image: `rgba` holds width × height × 4 bytes, row-major, top row first.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;

  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace decal
