// Style and format presets: any text gives a front matter or nothing, and the style and format
// read from it never fail; the style applies to a scene.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.hpp"
#include "gem/gem.hpp"
#include "presets/presets.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = presets::frontmatter_text(text);
  if (!map) return 0;
  gem::GemScene scene{};
  presets::style_from_map(*map).apply(scene);
  // A format's values carry no range check (an aspect of 0:0 reads as such); its users judge them.
  (void)presets::format_from_map(*map);
  return 0;
}
