// Scene knob files (`.scene`): any text gives a preset or one error line, and a preset written
// back reads again to the same file text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.hpp"
#include "scene/scene.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto preset = scene::parse_preset(text, "fuzz.scene");
  if (!preset) {
    fuzz::check_error(preset.error());
    return 0;
  }
  const std::string written = scene::format_preset(preset->recipe, preset->scene, preset->cube_mat, preset->chip_t);
  auto again = scene::parse_preset(written, "fuzz.scene");
  fuzz::check(again.has_value(), "a written preset does not read back");
  fuzz::check(scene::format_preset(again->recipe, again->scene, again->cube_mat, again->chip_t) == written,
              "a written preset reads back to different knobs");
  return 0;
}
