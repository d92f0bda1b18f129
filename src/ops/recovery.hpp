#pragma once
// Inside the face modifiers: a key-to-index table, the welded and plane-grouped form of a soup,
// and the fill of one face loop. Not part of the module's public face.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include "ops/ops.hpp"

namespace ops::detail {

inline std::uint64_t mix_word(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}
template <typename T, std::size_t N>
std::uint64_t key_hash(const std::array<T, N>& key) {
  std::uint64_t h = 0x243F6A8885A308D3ull;
  for (const T& w : key) h = mix_word(h, static_cast<std::uint64_t>(w));
  return h;
}
inline std::uint64_t key_hash(std::uint64_t key) { return mix_word(0x243F6A8885A308D3ull, key); }

// Numbers distinct keys densely in order of first insertion (open addressing). Only looked up:
// nothing depends on where a key sits in the table, so orders follow the input alone.
template <typename Key>
class KeyIndex {
 public:
  explicit KeyIndex(std::size_t expected = 16) { rehash(std::bit_ceil(std::max<std::size_t>(16, expected * 2))); }

  // The key's index and whether it was new (then it gets the next index).
  std::pair<std::uint32_t, bool> insert(const Key& key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(slots_.size() * 2);
    std::size_t i = key_hash(key) & mask_;
    while (slots_[i] != 0) {
      const std::uint32_t at = slots_[i] - 1;
      if (keys_[at] == key) return {at, false};
      i = (i + 1) & mask_;
    }
    const auto index = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    slots_[i] = index + 1;
    return {index, true};
  }

  // The key's index, or UINT32_MAX when absent.
  [[nodiscard]] std::uint32_t find(const Key& key) const {
    std::size_t i = key_hash(key) & mask_;
    while (slots_[i] != 0) {
      const std::uint32_t at = slots_[i] - 1;
      if (keys_[at] == key) return at;
      i = (i + 1) & mask_;
    }
    return UINT32_MAX;
  }

  [[nodiscard]] std::size_t size() const { return keys_.size(); }
  [[nodiscard]] const Key& key(std::uint32_t index) const { return keys_[index]; }

 private:
  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::uint32_t k = 0; k < keys_.size(); ++k) {
      std::size_t i = key_hash(keys_[k]) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = k + 1;
    }
  }

  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;  // key index + 1; 0 is empty
  std::size_t mask_ = 0;
};

// An undirected edge as one word: smaller index high, larger low.
inline std::uint64_t edge_key(std::uint32_t a, std::uint32_t b) {
  return (std::uint64_t{std::min(a, b)} << 32) | std::max(a, b);
}

// A soup welded and split into flat faces: plane groups (normal and offset keys at scale 80),
// each cut into edge-connected pieces ordered by first triangle. Face f's triangles are
// face_tris[face_start[f] .. face_start[f + 1]) in input order; degenerate triangles are in none.
struct FaceGroups {
  std::vector<glm::vec3> positions;    // welded
  std::vector<glm::uvec4> tris;        // welded indices and material, one per input triangle
  std::vector<glm::vec3> tri_normals;  // unit-or-zero
  std::vector<std::uint32_t> face_start{0};
  std::vector<std::uint32_t> face_tris;

  [[nodiscard]] std::size_t size() const { return face_start.size() - 1; }
};
[[nodiscard]] FaceGroups group_faces(const Mesh& mesh);

// Triangles filling one closed loop of `n` points wound counter-clockwise about `normal`, as
// triples of loop positions: the fan from the first point when the loop is convex, otherwise ear
// clipping (which never overlaps itself on a simple loop).
[[nodiscard]] std::vector<std::uint32_t> fill_loop(const glm::vec3* points, std::uint32_t n, glm::vec3 normal);

}  // namespace ops::detail
