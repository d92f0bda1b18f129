#pragma once
// One-workgroup compute probes: run a small GLSL program on the test device and read back what
// it wrote. Used to pin shader code against its C++ twins.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/gpu.hpp"

namespace testsupport {

// Runs a one-workgroup probe whose binding 0 holds `input` (a uniform buffer, or a read-only
// storage buffer with `storage_input`; no binding when empty) and binding 1 a storage buffer of
// `out_words` words, and returns those words. Any GPU error throws.
std::vector<std::uint32_t> run_probe(gpu::Device& device, gpu::Queue& queue, std::string_view source,
                                     std::span<const std::byte> input, std::size_t out_words,
                                     bool storage_input = false);

}  // namespace testsupport
