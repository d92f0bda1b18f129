// JSON scene documents: any text gives a document or one error line; every shot of a document
// evaluates at its start, middle and end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz.hpp"
#include "gem/gem.hpp"
#include "presets/presets.hpp"
#include "scene_data/scene_data.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = scene_data::Scene::parse(text);
  if (!doc) {
    fuzz::check_error(doc.error());
    return 0;
  }
  for (const auto& shot : doc->shots) {
    for (float t : {0.0f, 0.5f, 1.0f}) {
      gem::GemScene scene{};
      scene_data::apply_camera(scene, shot, t);
      scene_data::apply_burst(scene, shot, t);
    }
  }
  if (doc->style_inline) {
    gem::GemScene scene{};
    presets::style_from_map(*doc->style_inline).apply(scene);
  }
  if (doc->format_inline) (void)presets::format_from_map(*doc->format_inline);
  return 0;
}
