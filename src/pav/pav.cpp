/*
 * Builds the animated scene of six glass notification cards on a conveyor. conveyor(t) turns a
 * loop time into a pose and a visibility for each slot. card() emits one slab's triangles into an
 * Acc and returns the rectangle of its top face. mesh(t) and scene(t) each call conveyor(t) and
 * skip the same cards through drawn(), so the geometry and the per-card quads agree for any given
 * t. ring() supplies the rounded-rectangle outlines that band() joins into walls and fan() caps.
 */
#include "pav/pav.hpp"

#include <cmath>

#include "gem/vecmath.hpp"

namespace pav {
namespace {

constexpr float DEG = 0.017453292f;

float clamp01(float x) { return std::fmin(std::fmax(x, 0.0f), 1.0f); }

// fmod into [0, 6): the remainder plus 6 when negative.
float wrap6(float x) {
  const float r = std::fmod(x, 6.0f);
  return r < 0.0f ? r + 6.0f : r;
}

// Local card axes: right and front are the slot's angle turned about +Y, and up is +Y. at() scales
// a local point and then adds the origin, so scale shrinks a card around its slot position.
struct Frame {
  glm::vec3 origin, right, up, front;
  float scale;
  glm::vec3 at(glm::vec3 phq) const {
    return origin + scale * (phq.x * right + phq.y * up + phq.z * front);
  }
};

Frame frame_of(const Slot& s) {
  return {s.pos, {std::cos(s.angle), 0.0f, -std::sin(s.angle)}, {0.0f, 1.0f, 0.0f},
          {std::sin(s.angle), 0.0f, std::cos(s.angle)}, s.scale};
}

// shift moves the points in the local x–z plane before the frame's scale, so the dot keeps its
// place on a card of any size.
template <std::size_t N>
std::array<glm::vec3, N> placed(const Frame& f, const std::array<glm::vec3, N>& pts, glm::vec2 shift = {0.0f, 0.0f}) {
  std::array<glm::vec3, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = f.at(pts[i] + glm::vec3(shift.x, 0.0f, shift.y));
  return out;
}

}  // namespace

Conveyor conveyor(float t) {
  const float t6 = 6.0f * t;
  const float b = std::floor(t6);
  // Each sixth of the loop moves for its first 58% and then rests.
  const float p = clamp01((t6 - b) / 0.58f);
  const float w = p - 1.0f;
  // At p = 0, w = -1 gives -2.25 + 1.25 = -1, so x_pos = b. At p = 1 it reaches b + 1 with zero
  // slope, so each step eases into its rest.
  const float x_pos = b + 1.0f + 2.25f * w * w * w + 1.25f * w * w;
  const float bob = 0.02f * std::sin(6.2831855f * t);
  Conveyor c;
  for (std::size_t i = 0; i < SLOTS; ++i) {
    // h is the slot's place on the conveyor, in [-1, 5). At t = 0, slot 0 gets h = 0 (the front),
    // slot 5 h = 1, slot 4 h = 2, slot 3 h = 3 (fully slid out), slot 2 h = 4 (parked) and slot 1
    // h = -1 (about to enter).
    const float h = wrap6(x_pos - float(i) + 1.0f) - 1.0f;
    const float steps = std::fmin(std::fmax(h, 0.0f), 2.0f);
    Slot& s = c.slots[i];
    // Scale and dimming stop at two places back, so a card sliding out or parked keeps the size
    // and dimness it had at place 2.
    s.scale = std::pow(0.95f, steps);
    const float dim = std::pow(0.86f, steps);
    float o;
    if (h <= 0.0f) {  // entering from the front
      o = clamp01(h + 1.0f);
      s.pos = {0.0f, 0.71f + bob, 3.5f * (1.0f - o)};
    } else if (h <= 2.0f) {  // stepping back
      o = 1.0f;
      s.pos = {0.0f, 0.67f + 0.02f * (2.0f - h) + bob, -1.05f * h};
    } else if (h <= 3.0f) {  // sliding out sideways
      const float k = clamp01(h - 2.0f);
      o = 1.0f - k;
      s.pos = {-7.0f * k * k * (3.0f - 2.0f * k), 0.67f + bob, -2.1f};
    } else if (h > 3.0f) {  // parked
      o = 0.0f;
      s.pos = {-7.0f, 0.67f + bob, -2.1f};
    } else {  // no loop position at all (t not finite): nothing to show
      o = NAN;
      s.pos = {-7.0f, 0.67f, -2.1f};
    }
    c.visibility[i] = dim * o;
  }
  return c;
}

// Rounded rectangle at height y, built from four quarter arcs of 11 points each. The points are 9
// degrees apart, with both ends of each arc included, and run from +x toward +z. The straight
// sides lie between the end of one arc and the start of the next.
std::array<glm::vec3, RING_POINTS> ring(float half_w, float half_d, float radius, float height) {
  const float cx = half_w - radius, cz = half_d - radius;
  const std::array<glm::vec2, 4> centres{{{cx, cz}, {-cx, cz}, {-cx, -cz}, {cx, -cz}}};
  std::array<glm::vec3, RING_POINTS> out;
  for (std::size_t arc = 0; arc < 4; ++arc) {
    for (std::size_t i = 0; i < 11; ++i) {
      const float theta = float(90 * arc + 9 * i) * DEG;
      out[arc * 11 + i] = {centres[arc].x + radius * std::cos(theta), height, centres[arc].y + radius * std::sin(theta)};
    }
  }
  return out;
}

// Ring b must be as long as ring a, because its points are indexed with a's count. Each edge
// i→i+1, wrapping at the end, becomes two glass triangles between the rings.
void Acc::band(std::span<const glm::vec3> a, std::span<const glm::vec3> b) {
  const auto n = std::uint32_t(positions.size());
  const auto m = std::uint32_t(a.size());
  positions.insert(positions.end(), a.begin(), a.end());
  positions.insert(positions.end(), b.begin(), b.end());
  for (std::uint32_t i = 0; i < m; ++i) {
    const std::uint32_t j = i + 1 == m ? 0 : i + 1;
    tris.emplace_back(n + i, n + j, n + m + j, GLASS_MATERIAL);
    tris.emplace_back(n + i, n + m + j, n + m + i, GLASS_MATERIAL);
  }
}

// Caps a ring with triangles to its centroid, each triangle using three new positions. Corners are
// swapped when needed so that each normal, by the right-hand rule, points along facing.
void Acc::fan(std::span<const glm::vec3> ring, std::uint32_t material, glm::vec3 facing) {
  glm::vec3 g(0.0f);
  for (const glm::vec3& p : ring) g += p;
  g /= float(ring.size());
  for (std::size_t i = 0; i < ring.size(); ++i) {
    const glm::vec3 a = ring[i], b = ring[i + 1 == ring.size() ? 0 : i + 1];
    const auto n = std::uint32_t(positions.size());
    const bool ahead = gem::detail::dot3(gem::detail::cross3(a - g, b - g), facing) >= 0.0f;
    positions.push_back(g);
    positions.push_back(ahead ? a : b);
    positions.push_back(ahead ? b : a);
    tris.emplace_back(n, n + 1, n + 2, material);
  }
}

Quad card(Acc& acc, const Slot& slot, std::uint32_t kind) {
  const Frame f = frame_of(slot);
  // The outer wall runs from 0 to 0.08, and a chamfer steps in by 0.02 up to the glass top at 0.1.
  // a3 is sunk to 0.07 so the printed face sits under the glass.
  const auto a0 = placed(f, ring(1.275f, 0.44625f, 0.16f, 0.0f));
  const auto a1 = placed(f, ring(1.275f, 0.44625f, 0.16f, 0.08f));
  const auto a2 = placed(f, ring(1.255f, 0.42625f, 0.14f, 0.1f));
  const auto a3 = placed(f, ring(1.255f, 0.42625f, 0.14f, 0.07f));
  acc.band(a0, a1);  // side wall
  acc.band(a1, a2);  // chamfer
  acc.fan(a3, kind, f.up);  // the printed face inside the slab
  acc.fan(a2, GLASS_MATERIAL, f.up);
  acc.fan(a0, GLASS_MATERIAL, -f.up);
  // The raised dot near the left edge.
  const glm::vec2 dot_at{-1.00725f, -0.24225f};
  const auto b0 = placed(f, ring(0.08925f, 0.08925f, 0.064f, 0.1f), dot_at);
  const auto b1 = placed(f, ring(0.08925f, 0.08925f, 0.064f, 0.108f), dot_at);
  acc.band(b0, b1);
  acc.fan(b1, kind, f.up);

  // The top-face corner, with u and v spanning the full width and depth at the slot's scale. Their
  // w is one over their squared length, so dot(p - o, u) · u.w runs from 0 to 1 across the face.
  const float s = slot.scale;
  const float width = 2.55f * s, depth = 0.8925f * s;
  Quad q;
  q.o = glm::vec4(f.at({-1.275f, 0.1f, -0.44625f}), CARD_BRIGHTNESS);
  q.u = glm::vec4(width * f.right, 1.0f / (width * width));
  q.v = glm::vec4(depth * f.front, 1.0f / (depth * depth));
  return q;
}

gem::GemMesh mesh(float t) {
  const Conveyor c = conveyor(t);
  Acc acc;
  // Each card takes 792 positions and 440 triangles: three bands of 88 each plus four fans of 132
  // positions and 44 triangles. The extra 6 positions and 2 triangles are the floor.
  acc.positions.reserve(6 * 792 + 6);
  acc.tris.reserve(6 * 440 + 2);
  for (std::size_t i = 0; i < SLOTS; ++i)
    if (drawn(c.visibility[i])) (void)card(acc, c.slots[i], KINDS[i]);
  const auto n = std::uint32_t(acc.positions.size());
  // Floor quad at y = 0.55, made of two triangles wound to face +Y.
  for (glm::vec3 p : {glm::vec3(-38.0f, 0.55f, -39.0f), glm::vec3(-38.0f, 0.55f, 41.0f), glm::vec3(42.0f, 0.55f, 41.0f),
                      glm::vec3(-38.0f, 0.55f, -39.0f), glm::vec3(42.0f, 0.55f, 41.0f), glm::vec3(42.0f, 0.55f, -39.0f)})
    acc.positions.push_back(p);
  acc.tris.emplace_back(n, n + 1, n + 2, FLOOR_MATERIAL);
  acc.tris.emplace_back(n + 3, n + 4, n + 5, FLOOR_MATERIAL);

  return gem::mesh_with_vertex_normals(std::move(acc.positions), std::move(acc.tris));
}

gem::GemScene scene(float t) {
  gem::GemScene s{};
  s.glass = gem::GLASS_N_BK7;
  s.camera.target = {0.0f, 0.6f, -1.0f};
  s.camera.distance = 12.6f;
  s.camera.yaw = 1.0f;
  s.camera.pitch = 0.5f;
  s.camera.fov_y = 0.3f;
  s.aperture = 0.11f;
  {
    // Focus on the middle of the second place on the conveyor.
    const float cp = std::cos(s.camera.pitch);
    // The eye is placed from target, distance, yaw and pitch. Focus is its distance to place 1 on
    // the conveyor (h = 1, z = -1.05), ignoring the bob.
    const glm::vec3 eye = s.camera.target + s.camera.distance * glm::vec3(cp * std::cos(s.camera.yaw), std::sin(s.camera.pitch),
                                                                          cp * std::sin(s.camera.yaw));
    const glm::vec3 d = eye - glm::vec3(0.0f, 0.67f, -1.05f);
    s.focus = std::sqrt(gem::detail::dot3(d, d));
  }
  const glm::vec3 aim{0.0f, 0.67f, -1.0f};
  s.lights[0] = {{0.5f, 13.0f, 3.5f}, aim, 12.0f, 8.0f, {1.55f, 1.66f, 1.98f}};
  s.lights[1] = {{0.6f, 2.6f, 8.5f}, aim, 6.0f, 5.0f, {0.34f, 0.39f, 0.48f}};
  s.lights[2] = {{6.0f, 4.5f, -6.0f}, aim, 3.0f, 3.0f, {1.05f, 1.2f, 1.5f}};
  s.lights[3] = {{-4.8f, 3.2f, -4.2f}, aim, 3.4f, 3.0f, {0.5f, 1.35f, 4.6f}};
  s.floor_gloss = 2200.0f;
  s.floor_albedo = 0.012f;
  s.exposure = 1.12f;
  s.env_tint = {0.018f, 0.021f, 0.045f};
  s.back_lo = {0.004f, 0.006f, 0.013f};
  s.back_hi = {0.014f, 0.019f, 0.038f};
  s.back_pow = 2.2f;
  s.grade_wb = {1.0f, 1.0f, 1.04f};
  s.grade_sat = 0.82f;
  s.grade_black = 0.045f;
  s.grade_vignette = 0.16f;
  s.grade_grain = 0.05f;
  s.grade_warm = 0.16f;
  s.render.bloom = 0.05f;

  const Conveyor c = conveyor(t);
  for (std::size_t i = 0; i < SLOTS; ++i) {
    if (!drawn(c.visibility[i])) {
      // Hidden cards get all-zero quads.
      s.card_o[i] = s.card_u[i] = s.card_v[i] = glm::vec4(0.0f);
      continue;
    }
    // card() is called only for its Quad; its triangles go into a scratch Acc and are dropped.
    Acc scratch;
    const Quad q = card(scratch, c.slots[i], KINDS[i]);
    s.card_o[i] = glm::vec4(glm::vec3(q.o), c.visibility[i] * CARD_BRIGHTNESS);
    s.card_u[i] = q.u;
    s.card_v[i] = q.v;
  }
  return s;
}

}  // namespace pav
