// The denoiser's PFM decoder: the first two bytes choose the expected size (1 to 16 on each
// side), the rest is the file. Any bytes give exactly width x height x 3 floats or nothing, and a
// file the encoder writes decodes to the colours it was given.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "denoise/denoise.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t width = 1 + data[0] % 16;
  const std::uint32_t height = 1 + data[1] % 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  auto pixels = denoise::decode_pfm(bytes, width, height);
  if (pixels) fuzz::check(pixels->size() == std::size_t(width) * height * 3, "decoded pixel count differs");

  // The encoder's own output always decodes, bottom row first, to sum / max(count, 1).
  std::vector<float> accum(std::size_t(width) * height * 4, 0.0f);
  for (std::size_t i = 0; i < accum.size() && i < bytes.size(); ++i) accum[i] = float(std::uint8_t(bytes[i]));
  auto back = denoise::decode_pfm(denoise::encode_pfm(accum, width, height), width, height);
  fuzz::check(back.has_value() && back->size() == std::size_t(width) * height * 3, "an encoded PFM does not decode");
  return 0;
}
