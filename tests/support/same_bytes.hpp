#pragma once
// Bit-for-bit comparisons for determinism tests: equal sizes and equal bytes, so -0 against +0
// and differing NaN payloads count as changes.
#include <cstring>
#include <vector>

#include "gem/gem.hpp"

namespace testsupport {

template <typename T>
[[nodiscard]] bool same_bytes(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Vertices, normals, triangles, BVH nodes and bounds all identical.
[[nodiscard]] inline bool same_mesh(const gem::GemMesh& a, const gem::GemMesh& b) {
  return same_bytes(a.verts, b.verts) && same_bytes(a.norms, b.norms) && same_bytes(a.tris, b.tris) &&
         same_bytes(a.nodes, b.nodes) && std::memcmp(&a.bmin, &b.bmin, sizeof a.bmin) == 0 &&
         std::memcmp(&a.bmax, &b.bmax, sizeof a.bmax) == 0;
}

}  // namespace testsupport
