#pragma once
// The app-card recipe: six notification cards of a phone app riding a conveyor over a dark
// glossy floor. A card slides in from the front, steps back one place every sixth of the loop
// (shrinking and dimming) and on its third step slides out sideways while fading.
//
// Each card is a thin glass slab with rounded corners holding a printed face 0.07 above its
// base; the tracer lights the face from one row of the card atlas through the card quad the
// scene carries (origin corner, width and depth edges, brightness). Everything is a function of
// the loop time t, periodic with period 1; nothing fails for any t.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "util/png.hpp"

namespace pav {

inline constexpr std::size_t SLOTS = 6;
// The tracer's printed-face material of the card in each slot (slot k is card letter k).
inline constexpr std::array<std::uint32_t, SLOTS> KINDS{9, 10, 11, 17, 18, 19};
inline constexpr std::uint32_t GLASS_MATERIAL = 0;
inline constexpr std::uint32_t FLOOR_MATERIAL = 12;
// Points of a rounded-rectangle outline: four quarter circles of eleven points.
inline constexpr std::size_t RING_POINTS = 44;
// Brightness of a fully visible card's printed face.
inline constexpr float CARD_BRIGHTNESS = 3.4f;
// The atlas: six card faces of 1200 × 420 stacked top to bottom in card order.
inline constexpr std::uint32_t ATLAS_W = 1200;
inline constexpr std::uint32_t ATLAS_ROW_H = 420;
inline constexpr std::uint32_t ATLAS_H = ATLAS_ROW_H * SLOTS;

// One place on the conveyor. Card frame: right R = (cos a, 0, −sin a), up (0, 1, 0),
// front F = (sin a, 0, cos a); a card point (p, h, q) lies at pos + scale · (p R + h up + q F).
struct Slot {
  glm::vec3 pos{0.0f};
  float angle = 0.0f;  // always 0 here: cards lie flat, face up
  float scale = 1.0f;
};

// The six slots at one loop time, with each slot's visibility (0 to 1).
struct Conveyor {
  std::array<Slot, SLOTS> slots{};
  std::array<float, SLOTS> visibility{};
};

// The one rule for whether a slot is shown (mesh) and lit (scene quad): visibility at least
// 0.04. A NaN visibility (from a non-finite t) is not drawn.
[[nodiscard]] constexpr bool drawn(float visibility) { return visibility >= 0.04f; }

// The slot placements at loop time t (periodic: t, t + 1 and t − 1 agree).
[[nodiscard]] Conveyor conveyor(float t);

// A rounded rectangle of 44 points, counter-clockwise in (p, q), each stored as (p, height, q).
[[nodiscard]] std::array<glm::vec3, RING_POINTS> ring(float half_w, float half_d, float radius, float height);

// A triangle accumulator: positions and triangles (a, b, c, material).
struct Acc {
  std::vector<glm::vec3> positions;
  std::vector<glm::uvec4> tris;

  // Appends rings A and B (equal lengths) and joins them with a closed strip of material 0.
  void band(std::span<const glm::vec3> a, std::span<const glm::vec3> b);
  // Appends a closed fan from the ring's centroid, each triangle with three vertices of its own,
  // wound so its normal faces `facing`.
  void fan(std::span<const glm::vec3> ring, std::uint32_t material, glm::vec3 facing);
};

// The quad that maps an atlas row onto a card's printed face: origin corner with the brightness
// in w, width and depth edges with 1 / |edge|² in w.
struct Quad {
  glm::vec4 o{0.0f};
  glm::vec4 u{0.0f};
  glm::vec4 v{0.0f};
};

// Appends one card (792 vertices, 440 triangles: 352 glass, 88 of `kind`) and gives its quad
// with brightness 3.4.
Quad card(Acc& acc, const Slot& slot, std::uint32_t kind);

// The cards drawn at t and the floor, with normals, bounds and BVH.
[[nodiscard]] gem::GemMesh mesh(float t);

// The card studio at t: N-BK7 glass, cool softboxes, and the seven card quads (drawn slots lit
// at visibility × 3.4, the others and card g all zero).
[[nodiscard]] gem::GemScene scene(float t);

// The card atlas (RGBA8, 1200 × 2520; alpha is the print coverage, at most 0.8), drawn once per
// process and copied out.
[[nodiscard]] util::Image8 atlas();

}  // namespace pav
