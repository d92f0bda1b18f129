#pragma once
// Single-precision vector steps whose rounding the mesh builders rely on: the dot product sums
// x, y, z in that order and normalising multiplies by the reciprocal length. Written out rather
// than taken from GLM so the figures stay fixed whatever GLM's configuration.
#include <cmath>

#include <glm/glm.hpp>

namespace gem::detail {

inline float dot3(glm::vec3 a, glm::vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

inline glm::vec3 cross3(glm::vec3 a, glm::vec3 b) {
  return {a.y * b.z - b.y * a.z, a.z * b.x - b.z * a.x, a.x * b.y - b.x * a.y};
}

inline float length_recip(glm::vec3 v) { return 1.0f / std::sqrt(dot3(v, v)); }

// v / |v|, or the zero vector when the reciprocal length is not a positive finite number.
inline glm::vec3 normalize_or_zero(glm::vec3 v) {
  const float r = length_recip(v);
  if (std::isfinite(r) && r > 0.0f) return v * r;
  return glm::vec3(0.0f);
}

// v / |v| without a guard (callers know v is not degenerate).
inline glm::vec3 normalize(glm::vec3 v) { return v * length_recip(v); }

// Running box of points; a NaN coordinate never replaces a bound.
struct Box {
  glm::vec3 lo{3.4028235e38f};
  glm::vec3 hi{-3.4028235e38f};
  void add(glm::vec3 p) {
    for (int i = 0; i < 3; ++i) {
      if (p[i] < lo[i]) lo[i] = p[i];
      if (p[i] > hi[i]) hi[i] = p[i];
    }
  }
  // Merges another box's corners: minimum into `lo`, maximum into `hi`, each on its own.
  void merge(glm::vec3 other_lo, glm::vec3 other_hi) {
    for (int i = 0; i < 3; ++i) {
      if (other_lo[i] < lo[i]) lo[i] = other_lo[i];
      if (other_hi[i] > hi[i]) hi[i] = other_hi[i];
    }
  }
};

}  // namespace gem::detail
