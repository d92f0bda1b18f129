#pragma once
// The BVH builder as it first shipped: one thread, one node at a time. Kept as the oracle that a
// faster builder must match byte for byte (nodes and triangle order).
#include <span>
#include <vector>

#include "gem/gem.hpp"

namespace testsupport {

[[nodiscard]] std::vector<gem::BvhNode> reference_build_bvh(std::span<const glm::vec3> verts,
                                                            std::vector<glm::uvec4>& tris);

}  // namespace testsupport
