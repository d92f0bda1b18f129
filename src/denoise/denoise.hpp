#pragma once
// The optional outside denoiser pass: under KORVANE_DENOISE=1 the resolved colours of an
// accumulation go to the Open Image Denoise command-line tool (KORVANE_OIDN, default
// "oidnDenoise") as a colour PFM file, and the cleaned colours come back the same way. The pass
// never stops a render: the accumulation is either updated as a whole or left exactly as it was.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace denoise {

// Cleans `accum` (width x height x 4 floats: RGB sums then the sample count, rows top-down) when
// KORVANE_DENOISE is exactly "1". Afterwards every pixel either keeps its four values or holds
// denoised colour x max(count, 1) with its count unchanged. The files go through a private
// folder "korvane-oidn-{pid}" in the temporary directory (TMPDIR, else /tmp), removed again
// before returning. A program that is missing or fails is reported once per process.
void maybe(std::span<float> accum, std::uint32_t width, std::uint32_t height);

// The exchange file: a little-endian colour PFM of the resolved colours (sums / max(count, 1)),
// bottom row first. `accum` must hold width x height x 4 floats.
[[nodiscard]] std::string encode_pfm(std::span<const float> accum, std::uint32_t width, std::uint32_t height);

// Reads a colour PFM of exactly width x height written back by the denoiser: three header lines
// (trimmed, valid UTF-8; "PF", then "{width} {height}", the third not looked at), then at least
// width x height x 12 bytes of little-endian floats, of which the rest is ignored. Gives the
// width x height x 3 floats in file order (bottom row first), or nothing when the file is not
// such a PFM.
[[nodiscard]] std::optional<std::vector<float>> decode_pfm(std::string_view bytes, std::uint32_t width,
                                                           std::uint32_t height);

namespace testing {
// Lets the next failure warn again, as at the start of a process.
void reset_warn_once();
}  // namespace testing

}  // namespace denoise
