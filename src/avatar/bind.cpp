// The avatar's bind mesh: the builder's primitives and the body plan as data tables.
#include "avatar/avatar.hpp"

#include <algorithm>
#include <cmath>

#include "gem/vecmath.hpp"
#include "util/xform.hpp"

namespace avatar {
namespace {

using gem::detail::cross3;
using gem::detail::dot3;
using gem::detail::normalize_or_zero;

constexpr float PI = 3.1415927f;
constexpr float TAU = 6.2831855f;
// 1 − 2·2⁻²³: closer to ±1 than this, two unit vectors count as parallel.
constexpr float PARALLEL = 1.0f - 2.0f * 1.1920929e-7f;

float clamp(float x, float lo, float hi) { return std::fmin(std::fmax(x, lo), hi); }

glm::quat turn_z(float radians) { return util::quat_xyzw(0.0f, 0.0f, std::sin(radians / 2.0f), std::cos(radians / 2.0f)); }

}  // namespace

// Gives the unit quaternion that turns u onto v. It has three cases: nearly parallel, nearly
// opposite, and the general half-angle form.
glm::quat shortest_arc(glm::vec3 u, glm::vec3 v) {
  const float d = dot3(u, v);
  // Within 2 ulp of parallel, the cross product is only rounding, so the identity is returned.
  if (d > PARALLEL) return util::quat_identity();
  // When the vectors are opposite, any axis perpendicular to u gives a valid half turn. u × (1, 0,
  // 0) is tried first, and u × (0, 1, 0) is used when u lies along x.
  if (d < -PARALLEL) {
    glm::vec3 axis = cross3(u, {1.0f, 0.0f, 0.0f});
    if (dot3(axis, axis) < 1e-6f) axis = cross3(u, {0.0f, 1.0f, 0.0f});
    axis = normalize_or_zero(axis);
    // A zero real part is a half turn about the axis.
    return util::quat_xyzw(axis.x, axis.y, axis.z, 0.0f);
  }
  const glm::vec3 c = cross3(u, v);
  // (u × v, 1 + d) is the half-angle quaternion up to scale, so normalising is enough. Example: u
  // = +y and v = +x give d = 0 and c = (0, 0, −1). That is a −90° turn about z, which takes +y to
  // +x.
  return util::quat_normalize(util::quat_xyzw(c.x, c.y, c.z, 1.0f + d));
}

void Builder::tri(std::uint32_t material, Vertex a, Vertex b, Vertex c) {
  const glm::vec3 face = cross3(b.position - a.position, c.position - a.position);
  // Swapping b and c reverses the winding, so the geometric face normal lies on the same side as
  // the supplied normals. When their sum is zero or perpendicular to the face, the order is kept.
  if (dot3(face, a.normal + b.normal + c.normal) < 0.0f) std::swap(b, c);
  // k is the first of three fresh vertex slots; nothing is shared with earlier triangles.
  const auto k = static_cast<std::uint32_t>(mesh.positions.size());
  for (const Vertex* v : {&a, &b, &c}) {
    mesh.positions.push_back(v->position);
    mesh.normals.push_back(normalize_or_zero(v->normal));
    mesh.uvs.push_back(v->uv);
  }
  // The fourth lane is the base ORed with the material, so Hair gives 65.
  mesh.tris.emplace_back(k, k + 1, k + 2, gem::PBR_MAT_BASE | material);
}

void Builder::ellipsoid(glm::vec3 centre, glm::vec3 radii, std::uint32_t material, std::uint32_t segments,
                        std::uint32_t rings, glm::quat rotation) {
  const std::uint32_t S = segments, R = rings;
  if (S == 0 || R == 0) return;
  // rp only feeds the normal, keeping its divisions finite when a radius is zero; positions use
  // the radii as given.
  const glm::vec3 rp = glm::max(radii, glm::vec3(0.00001f));
  const auto grid = [&](std::uint32_t i, std::uint32_t j) {
    // theta runs from 0 at the +y pole to π at the −y pole.
    const float theta = PI * static_cast<float>(i) / static_cast<float>(R);
    // Column S is column 0 again, with u = 1.
    const float phi = TAU * static_cast<float>(j % S) / static_cast<float>(S);
    const float st = std::sin(theta), ct = std::cos(theta), sp = std::sin(phi), cp = std::cos(phi);
    Vertex v;
    v.position = rotation * glm::vec3(radii.x * st * cp, radii.y * ct, radii.z * st * sp) + centre;
    // The normal is the ellipsoid gradient (x/rx², y/ry², z/rz²). With x = rx·st·cp, that reduces
    // to st·cp/rx and so on. It is then turned by the same rotation as the position.
    v.normal = rotation * normalize_or_zero({st * cp / rp.x, ct / rp.y, st * sp / rp.z});
    // v runs from 1 at the top pole down to 0 at the bottom.
    v.uv = {static_cast<float>(j) / static_cast<float>(S), 1.0f - static_cast<float>(i) / static_cast<float>(R)};
    return v;
  };
  for (std::uint32_t i = 0; i < R; ++i)
    for (std::uint32_t j = 0; j < S; ++j) {
      // At row 0, grid(0, j) and grid(0, j + 1) coincide at the pole, so only the lower triangle
      // is kept; row R − 1 likewise drops its upper one. That gives segments·(2·rings − 2)
      // triangles, e.g. 12 segments and 8 rings give 12·14 = 168.
      if (i > 0) tri(material, grid(i, j), grid(i + 1, j), grid(i, j + 1));
      if (i + 1 < R) tri(material, grid(i + 1, j), grid(i + 1, j + 1), grid(i, j + 1));
    }
}

void Builder::loft(std::span<const glm::vec3> rings, std::uint32_t material, std::uint32_t segments) {
  const std::uint32_t S = segments;
  if (S == 0 || rings.size() < 2) return;
  const auto grid = [&](std::size_t k, std::uint32_t j) {
    const glm::vec3 ring = rings[k];  // y, rx, rz
    const float phi = TAU * static_cast<float>(j % S) / static_cast<float>(S);
    const float c = std::cos(phi), s = std::sin(phi);
    Vertex v;
    // Ring lanes are (height, x radius, z radius): ring.x is the height, ring.y scales cos φ along
    // x and ring.z scales sin φ along z.
    v.position = {ring.y * c, ring.x, ring.z * s};
    // The normal is the horizontal gradient of the ring's ellipse; it does not tilt with the taper
    // between rings.
    v.normal = normalize_or_zero({c / ring.y, 0.0f, s / ring.z});
    // v is the ring index itself (0, 1, 2, …), not scaled into 0..1.
    v.uv = {static_cast<float>(j) / static_cast<float>(S), static_cast<float>(k)};
    return v;
  };
  // There are two triangles per quad between consecutive rings and no caps. Row 1's 20 segments
  // and five rings give 2·20·4 = 160 triangles.
  for (std::size_t k = 0; k + 1 < rings.size(); ++k)
    for (std::uint32_t j = 0; j < S; ++j) {
      tri(material, grid(k, j), grid(k + 1, j), grid(k, j + 1));
      tri(material, grid(k + 1, j), grid(k + 1, j + 1), grid(k, j + 1));
    }
}

void Builder::hair_curve(std::span<const glm::vec4> points, glm::vec3 reference, std::uint32_t material, float width,
                         float thickness) {
  const std::size_t n = points.size();
  if (n < 2) return;
  std::vector<glm::vec4> samples;
  // There are six samples per span plus the exact end point, so N = 6·(n − 1) + 1.
  samples.reserve(6 * (n - 1) + 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // At the ends the missing neighbours are the end points themselves, so the first and last
    // spans still get four control points.
    const glm::vec4 p0 = points[i == 0 ? 0 : i - 1], p1 = points[i], p2 = points[i + 1];
    const glm::vec4 p3 = points[std::min(i + 2, n - 1)];
    for (int step = 0; step < 6; ++step) {
      const float t = static_cast<float>(step) / 6.0f;
      const float t2 = t * t, t3 = t2 * t;
      // Uniform Catmull-Rom acts on all four lanes, so the thickness scale w is interpolated with
      // the position. At t = 0 the formula returns p1 exactly.
      glm::vec4 s = 0.5f * (2.0f * p1 + (p2 - p0) * t + (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3) * t2 +
                            (-p0 + 3.0f * p1 - 3.0f * p2 + p3) * t3);
      // The curve can overshoot, so w is held in [0, 1.08], which keeps the ring radii from going
      // negative.
      s.w = clamp(s.w, 0.0f, 1.08f);
      samples.push_back(s);
    }
  }
  // The loop stops at t = 5/6 of the last span, so the last control point is appended to end the
  // strand exactly there.
  samples.push_back(points[n - 1]);
  const std::size_t N = samples.size();

  // Tangents are central differences between neighbouring samples, one-sided at both ends.
  std::vector<glm::vec3> tangent(N), normal(N), binormal(N);
  for (std::size_t k = 0; k < N; ++k)
    tangent[k] = normalize_or_zero(glm::vec3(samples[std::min(k + 1, N - 1)]) - glm::vec3(samples[k == 0 ? 0 : k - 1]));
  // A reference along the first tangent has no part across it. Rounding can leave a sliver of
  // the projection, which normalises to a direction along the tangent and would flatten the
  // strand: the sliver is measured before normalising.
  const glm::vec3 across = reference - tangent[0] * dot3(reference, tangent[0]);
  normal[0] = normalize_or_zero(across);
  // The frame falls back to +x when the part of the reference across the tangent is under about
  // 0.32 of its length (squared ratio 0.1). Example: reference (1, 0, 0) and tangent (0.96, −0.28,
  // 0) leave across squared 0.0784 < 0.1, so +x is used.
  if (dot3(normal[0], normal[0]) < 0.1f || dot3(across, across) < 0.1f * dot3(reference, reference))
    normal[0] = {1.0f, 0.0f, 0.0f};
  for (std::size_t k = 1; k < N; ++k) {
    // Each normal is the previous one carried by the rotation between consecutive tangents. It is
    // then re-projected perpendicular to the new tangent before normalising.
    const glm::vec3 turned = shortest_arc(tangent[k - 1], tangent[k]) * normal[k - 1];
    normal[k] = normalize_or_zero(turned - tangent[k] * dot3(turned, tangent[k]));
  }
  // The binormal completes the frame and carries the thickness axis of the ring.
  for (std::size_t k = 0; k < N; ++k) binormal[k] = normalize_or_zero(cross3(tangent[k], normal[k]));

  const auto ring = [&](std::size_t k, int b) {
    // b % 10 makes slot 10 repeat angle 0, with u = 1 for the seam.
    const float alpha = TAU * static_cast<float>(b % 10) / 10.0f;
    const float ca = std::cos(alpha), sa = std::sin(alpha);
    Vertex v;
    // The cross-section is an ellipse: width along the normal and thickness along the binormal,
    // both scaled by the sample's w. A sample with w = 0 collapses onto the centre line.
    v.position = glm::vec3(samples[k]) + (normal[k] * ca * width + binormal[k] * sa * thickness) * samples[k].w;
    // The normal is the ellipse gradient at that angle; it does not depend on w.
    v.normal = normalize_or_zero(normal[k] * ca / width + binormal[k] * sa / thickness);
    v.uv = {static_cast<float>(b) / 10.0f, static_cast<float>(k) / static_cast<float>(N - 1)};
    return v;
  };
  // Each gap between samples takes 20 triangles. Seven control points give N = 37 and 36·20 = 720;
  // the 10-triangle cap makes 730.
  for (std::size_t k = 0; k + 1 < N; ++k)
    for (int b = 0; b < 10; ++b) {
      tri(material, ring(k, b), ring(k + 1, b), ring(k, b + 1));
      tri(material, ring(k + 1, b), ring(k + 1, b + 1), ring(k, b + 1));
    }
  // The root cap is a fan around the first sample, with normal −tangent; tri flips any fan
  // triangle whose winding disagrees with it.
  const Vertex centre{glm::vec3(samples[0]), -tangent[0], {0.5f, 0.0f}};
  for (int b = 0; b < 10; ++b) tri(material, centre, ring(0, b + 1), ring(0, b));
}

// ---------------------------------------------------------------------------------------------
// Body plan

namespace {

// Values the body plan derives from the knobs.
struct Build {
  float m;  // build blend: 0 at gender −1, 1 at +1
  float c;  // hip width
  float e;  // shoulder width
  float w;  // waist width
  float hair_length;
};

// Gender is clamped to [−1, 1], so m stays in [0, 1]. Example: gender 0 gives m = 0.5, c = 0.3175,
// e = 0.4325 and w = 0.2675.
Build derive(const gem::Params& p) {
  Build b{};
  b.m = clamp(0.5f + 0.5f * clamp(p.avatar_gender, -1.0f, 1.0f), 0.0f, 1.0f);
  b.c = 0.285f + 0.065f * b.m;
  b.e = 0.47f - 0.075f * b.m;
  b.w = 0.285f - 0.035f * b.m;
  constexpr float LENGTHS[3] = {1.38f, 0.79f, 0.48f};
  // The style picks the length modulo 3, so style 4 gives 0.79.
  b.hair_length = LENGTHS[p.avatar_hair_style % 3];
  return b;
}

// Tells add_row which fields of a Shape to read and which builder primitive to call.
enum class Prim : std::uint8_t { loft, segment, ellipsoid };

// One primitive's geometry for a side s: a loft's rings (y, rx, rz); a segment from a to b with
// cross radii (radii.x, radii.z); an ellipsoid at a with radii, turned by `z_turn` about +z.
struct Shape {
  // Only the first ring_count entries are lofted.
  std::array<glm::vec3, 5> rings{};
  std::size_t ring_count = 0;
  glm::vec3 a{0.0f}, b{0.0f};
  glm::vec3 radii{0.0f};
  float z_turn = 0.0f;
};

// Takes at most five rings, the array's size; the table passes four or five.
Shape loft_of(std::initializer_list<glm::vec3> rings) {
  Shape s;
  std::copy(rings.begin(), rings.end(), s.rings.begin());
  s.ring_count = rings.size();
  return s;
}
// radii.y stays 0 here; add_row derives the long radius from the segment length.
Shape segment_of(glm::vec3 a, glm::vec3 b, float rx, float rz) {
  Shape s;
  s.a = a;
  s.b = b;
  s.radii = {rx, 0.0f, rz};
  return s;
}
Shape ellipsoid_of(glm::vec3 at, glm::vec3 radii, float z_turn = 0.0f) {
  Shape s;
  s.a = at;
  s.radii = radii;
  s.z_turn = z_turn;
  return s;
}

// Shared points of the limb rows.
glm::vec3 elbow(float s) { return {0.62f * s, 1.49f, -0.015f}; }
// s = −1 gives the left limb at negative x, s = +1 the right.
glm::vec3 knee(float s) { return {0.16f * s, 0.68f, 0.005f}; }

// Table B, rows 1 to 20; `group` 1 (rows 4 to 11) and 2 (rows 13 to 17) run for s = −1, then +1.
struct BodyRow {
  int row;
  // Group 0 rows are built once with s = 0. Rows of a non-zero group must be contiguous in the
  // table, since the builder scans runs of equal group.
  int group;
  Prim prim;
  Material material;
  // Lofts read only segments and carry rings = 0; segments and ellipsoids pass both to
  // Builder::ellipsoid.
  std::uint32_t segments, rings;
  // A plain function pointer; the captureless lambdas in the table convert to it.
  Shape (*shape)(const Build& d, float s);
};

// build_bind_rows emits these rows in table order, so the order here fixes the order of triangle
// ranges in the bind mesh.
constexpr BodyRow TABLE_B[] = {
    {1, 0, Prim::loft, Cloth, 20, 0,
     [](const Build& d, float) {
       // The torso's five rings run from y 2.03 down to 1.40. The x radius goes from 0.82·e
       // through e, the mean of e and w, and w, to 0.94·c. The z radius is fixed per ring.
       return loft_of({{2.03f, 0.82f * d.e, 0.2f}, {1.91f, d.e, 0.235f}, {1.68f, (d.e + d.w) / 2.0f, 0.225f},
                       {1.48f, d.w, 0.205f}, {1.40f, 0.94f * d.c, 0.215f}});
     }},
    {2, 0, Prim::loft, ClothDark, 18, 0,
     [](const Build& d, float) {
       return loft_of({{1.44f, 0.92f * d.c, 0.215f}, {1.35f, d.c, 0.235f}, {1.20f, 0.92f * d.c, 0.225f},
                       {1.10f, 0.62f * d.c, 0.18f}});
     }},
    {3, 0, Prim::segment, Skin, 12, 8,
     [](const Build&, float) { return segment_of({0.0f, 2.04f, 0.0f}, {0.0f, 2.15f, 0.0f}, 0.115f, 0.115f); }},
    {4, 1, Prim::segment, Skin, 12, 8,
     [](const Build& d, float s) { return segment_of({s * d.e, 1.92f, 0.0f}, elbow(s), 0.105f, 0.095f); }},
    {5, 1, Prim::segment, Skin, 12, 8,
     [](const Build&, float s) { return segment_of(elbow(s), {0.65f * s, 1.08f, -0.035f}, 0.088f, 0.078f); }},
    {6, 1, Prim::ellipsoid, Skin, 10, 7,
     [](const Build&, float s) { return ellipsoid_of(elbow(s), {0.095f, 0.095f, 0.095f}); }},
    {7, 1, Prim::ellipsoid, Skin, 12, 8,
     [](const Build&, float s) {
       // The z turn is −0.12·s, so the two sides tilt as mirror images.
       return ellipsoid_of({0.675f * s, 0.99f, -0.05f}, {0.085f, 0.14f, 0.055f}, -0.12f * s);
     }},
    {8, 1, Prim::segment, ClothDark, 12, 8,
     [](const Build& d, float s) { return segment_of({0.58f * d.c * s, 1.19f, 0.02f}, knee(s), 0.115f, 0.108f); }},
    {9, 1, Prim::segment, ClothDark, 12, 8,
     [](const Build&, float s) { return segment_of(knee(s), {0.16f * s, 0.18f, -0.015f}, 0.086f, 0.078f); }},
    {10, 1, Prim::ellipsoid, ClothDark, 10, 7,
     [](const Build&, float s) { return ellipsoid_of(knee(s), {0.098f, 0.11f, 0.09f}); }},
    {11, 1, Prim::ellipsoid, ClothDark, 14, 8,
     [](const Build&, float s) { return ellipsoid_of({0.17f * s, 0.1f, -0.105f}, {0.135f, 0.105f, 0.235f}); }},
    {12, 0, Prim::ellipsoid, Skin, 28, 18,
     [](const Build& d, float) {
       // The x radius shrinks as m grows: 0.595 at m = 0 and 0.575 at m = 1.
       return ellipsoid_of({0.0f, 2.67f, 0.0f}, {0.575f + 0.02f * (1.0f - d.m), 0.615f, 0.485f});
     }},
    {13, 2, Prim::ellipsoid, EyeWhite, 20, 14,
     [](const Build&, float s) { return ellipsoid_of({0.24f * s, 2.7f, -0.458f}, {0.19f, 0.215f, 0.055f}); }},
    {14, 2, Prim::ellipsoid, Eyes, 18, 12,
     [](const Build&, float s) { return ellipsoid_of({0.24f * s, 2.695f, -0.512f}, {0.106f, 0.126f, 0.02f}); }},
    {15, 2, Prim::ellipsoid, Pupil, 14, 10,
     [](const Build&, float s) { return ellipsoid_of({0.24f * s, 2.685f, -0.531f}, {0.05f, 0.066f, 0.01f}); }},
    {16, 2, Prim::ellipsoid, EyeWhite, 10, 8,
     [](const Build&, float s) { return ellipsoid_of({0.21f * s, 2.757f, -0.546f}, {0.027f, 0.027f, 0.027f}); }},
    {17, 2, Prim::ellipsoid, FaceDark, 12, 6,
     [](const Build&, float s) {
       // As with row 7, the tilt −0.1·s mirrors between sides.
       return ellipsoid_of({0.24f * s, 2.955f, -0.476f}, {0.145f, 0.018f, 0.015f}, -0.1f * s);
     }},
    {18, 0, Prim::ellipsoid, FaceDark, 12, 8,
     [](const Build&, float) { return ellipsoid_of({0.0f, 2.5f, -0.492f}, {0.042f, 0.023f, 0.018f}); }},
    {19, 0, Prim::ellipsoid, Skin, 12, 8,
     [](const Build&, float) { return ellipsoid_of({0.0f, 2.61f, -0.493f}, {0.038f, 0.052f, 0.025f}); }},
    {20, 0, Prim::ellipsoid, Hair, 32, 22,
     [](const Build&, float) { return ellipsoid_of({0.0f, 2.9f, 0.1f}, {0.56f, 0.52f, 0.415f}); }},
};

// Table H1: the six side strands (row 21), reference direction (1, 0, 0).
struct SideStrand {
  // s picks the side. reach and depth are the x and z offsets F and B. length_weight and
  // length_offset set the tip height from hair_length.
  float s, reach, depth, width, thickness, length_weight, length_offset;
};
constexpr SideStrand TABLE_H1[] = {
    {-1.0f, 0.48f, -0.25f, 0.195f, 0.082f, 1.0f, 0.0f},  {1.0f, 0.48f, -0.25f, 0.205f, 0.084f, 0.96f, 0.06f},
    {-1.0f, 0.59f, 0.0f, 0.215f, 0.095f, 0.9f, 0.11f},   {1.0f, 0.59f, 0.0f, 0.22f, 0.095f, 0.87f, 0.02f},
    {-1.0f, 0.51f, 0.28f, 0.225f, 0.105f, 0.78f, 0.03f}, {1.0f, 0.51f, 0.28f, 0.23f, 0.105f, 0.82f, 0.13f},
};

// Table H2: the nine fixed strands (row 22), seven control points each.
struct FixedStrand {
  // The material lane of every triangle in the strand.
  Material material;
  // Seeds the strand's first normal, which sets the axis that width is measured along.
  glm::vec3 reference;
  float width, thickness;
  std::array<glm::vec4, 7> points;
};
constexpr FixedStrand TABLE_H2[] = {
    {HairDark, {1, 0, 0}, 0.22f, 0.085f,
     {{{-0.135f, 3.34f, 0.18f, 0.86f}, {-0.228f, 3.27f, 0.39f, 1.0f}, {-0.3f, 2.94f, 0.5f, 1.0f},
       {-0.38f, 2.28f, 0.52f, 0.96f}, {-0.3648f, 1.98f, 0.5f, 0.64f}, {-0.342f, 1.78f, 0.48f, 0.2f},
       {-0.3192f, 1.7f, 0.46f, 0.0f}}}},
    {HairDark, {1, 0, 0}, 0.235f, 0.085f,
     {{{0.0f, 3.34f, 0.18f, 0.86f}, {0.0f, 3.27f, 0.39f, 1.0f}, {0.0f, 2.94f, 0.5f, 1.0f}, {0.04f, 2.28f, 0.52f, 0.96f},
       {0.0384f, 1.9f, 0.5f, 0.64f}, {0.036f, 1.7f, 0.48f, 0.2f}, {0.0336f, 1.62f, 0.46f, 0.0f}}}},
    {HairDark, {1, 0, 0}, 0.215f, 0.085f,
     {{{0.135f, 3.34f, 0.18f, 0.86f}, {0.228f, 3.27f, 0.39f, 1.0f}, {0.3f, 2.94f, 0.5f, 1.0f},
       {0.37f, 2.28f, 0.52f, 0.96f}, {0.3552f, 2.04f, 0.5f, 0.64f}, {0.333f, 1.84f, 0.48f, 0.2f},
       {0.3108f, 1.76f, 0.46f, 0.0f}}}},
    {Hair, {1, 0, 0}, 0.155f, 0.06f,
     {{{-0.025f, 3.36f, -0.19f, 0.88f}, {-0.135f, 3.25f, -0.43f, 1.0f}, {-0.245f, 3.05f, -0.525f, 1.0f},
       {-0.3185f, 3.22f, -0.522f, 0.82f}, {-0.35f, 3.04f, -0.515f, 0.42f}, {-0.362f, 2.935f, -0.508f, 0.14f},
       {-0.365f, 2.88f, -0.5f, 0.0f}}}},
    {Hair, {1, 0, 0}, 0.165f, 0.06f,
     {{{0.035f, 3.36f, -0.19f, 0.88f}, {0.145f, 3.25f, -0.43f, 1.0f}, {0.259f, 3.05f, -0.525f, 1.0f},
       {0.3367f, 3.18f, -0.522f, 0.82f}, {0.37f, 3.0f, -0.515f, 0.42f}, {0.382f, 2.895f, -0.508f, 0.14f},
       {0.385f, 2.84f, -0.5f, 0.0f}}}},
    {Hair, {1, 0, 0}, 0.15f, 0.06f,
     {{{-0.18f, 3.36f, -0.19f, 0.88f}, {-0.29f, 3.25f, -0.43f, 1.0f}, {-0.35f, 3.05f, -0.525f, 1.0f},
       {-0.455f, 2.99f, -0.522f, 0.82f}, {-0.5f, 2.81f, -0.515f, 0.42f}, {-0.512f, 2.705f, -0.508f, 0.14f},
       {-0.515f, 2.65f, -0.5f, 0.0f}}}},
    {Hair, {1, 0, 0}, 0.16f, 0.06f,
     {{{0.2f, 3.36f, -0.19f, 0.88f}, {0.31f, 3.25f, -0.43f, 1.0f}, {0.371f, 3.05f, -0.525f, 1.0f},
       {0.4823f, 2.95f, -0.522f, 0.82f}, {0.53f, 2.77f, -0.515f, 0.42f}, {0.542f, 2.665f, -0.508f, 0.14f},
       {0.545f, 2.61f, -0.5f, 0.0f}}}},
    {Hair, {0, 0, 1}, 0.23f, 0.07f,
     {{{-0.025f, 3.42f, 0.0375f, 0.72f}, {-0.23f, 3.43f, 0.15f, 1.0f}, {-0.48f, 3.28f, 0.19f, 1.0f},
       {-0.61f, 3.04f, 0.21f, 0.78f}, {-0.62f, 3.09f, 0.21f, 0.42f}, {-0.61f, 2.98f, 0.205f, 0.14f},
       {-0.6f, 2.91f, 0.2f, 0.0f}}}},
    {Hair, {0, 0, 1}, 0.235f, 0.07f,
     {{{0.025f, 3.42f, 0.045f, 0.72f}, {0.23f, 3.43f, 0.18f, 1.0f}, {0.48f, 3.28f, 0.22f, 1.0f},
       {0.61f, 3.04f, 0.24f, 0.78f}, {0.62f, 3.06f, 0.24f, 0.42f}, {0.61f, 2.95f, 0.235f, 0.14f},
       {0.6f, 2.88f, 0.23f, 0.0f}}}},
};

void add_row(Builder& b, const BodyRow& row, const Build& d, float s) {
  const Shape shape = row.shape(d, s);
  switch (row.prim) {
    case Prim::loft: b.loft(std::span(shape.rings.data(), shape.ring_count), row.material, row.segments); break;
    case Prim::segment: {
      // A little over half the length each way, so neighbouring segments overlap at the joints.
      const glm::vec3 along = shape.b - shape.a;
      const glm::vec3 dir = normalize_or_zero(along);
      const glm::quat q =
          dot3(dir, dir) == 0.0f ? util::quat_identity() : shortest_arc({0.0f, 1.0f, 0.0f}, dir);
      // The y radius is 0.54 of the segment length, so the ellipsoid spans 1.08 lengths around the
      // midpoint. Example: row 3 is 0.11 long, gets 0.0594, and reaches 0.0044 past each end.
      b.ellipsoid((shape.a + shape.b) / 2.0f, {shape.radii.x, 0.54f * std::sqrt(dot3(along, along)), shape.radii.z},
                  row.material, row.segments, row.rings, q);
      break;
    }
    // Plain ellipsoids only turn about +z, by the row's z_turn.
    case Prim::ellipsoid: b.ellipsoid(shape.a, shape.radii, row.material, row.segments, row.rings, turn_z(shape.z_turn)); break;
  }
}

// Metalness and emission stay zero; only albedo and roughness vary.
gem::PbrMat material(glm::vec3 albedo, float roughness) {
  gem::PbrMat m;
  m.albedo_metal = {albedo, 0.0f};
  m.emis_rough = {0.0f, 0.0f, 0.0f, roughness};
  return m;
}

}  // namespace

namespace detail {

std::pair<Bind, std::vector<RowRange>> build_bind_rows(const gem::Params& params) {
  const Build d = derive(params);
  Builder b;
  // These are the exact totals of the fixed body plan: 18 706 triangles with three fresh vertices
  // each, i.e. 56 118. No row or strand count depends on the knobs.
  b.mesh.positions.reserve(56118);
  b.mesh.normals.reserve(56118);
  b.mesh.uvs.reserve(56118);
  b.mesh.tris.reserve(18706);
  std::vector<RowRange> rows;
  // Records the half-open range of triangles that one build step appends, tagged with its row and
  // side.
  const auto run = [&](int row, float s, auto&& build) {
    const std::size_t first = b.mesh.tris.size();
    build();
    rows.push_back({row, s, first, b.mesh.tris.size()});
  };

  const std::size_t n = std::size(TABLE_B);
  // i advances either by one ungrouped row or past a whole group at once.
  for (std::size_t i = 0; i < n;) {
    const int group = TABLE_B[i].group;
    if (group == 0) {
      run(TABLE_B[i].row, 0.0f, [&] { add_row(b, TABLE_B[i], d, 0.0f); });
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < n && TABLE_B[end].group == group) ++end;
    // A group emits all its rows for s = −1 before any for s = +1. So row 4 left is followed by
    // row 5 left, and row 4 right comes only after row 11 left.
    for (const float s : {-1.0f, 1.0f})
      for (std::size_t k = i; k < end; ++k) run(TABLE_B[k].row, s, [&] { add_row(b, TABLE_B[k], d, s); });
    i = end;
  }

  for (const SideStrand& h : TABLE_H1) {
    const float s = h.s, F = h.reach, B = h.depth;
    // Gives the tip height. Example: the first strand with style 0 gives 2.78 + 0 − 1.0·1.38 =
    // 1.40; shorter styles raise the tip.
    const float Y = 2.78f + h.length_offset - h.length_weight * d.hair_length;
    const std::array<glm::vec4, 6> pts{{
        {0.54f * s * F, 3.3f, 0.48f * B, 1.0f},
        {0.92f * s * F, 3.12f, B, 1.0f},
        {s * (F + 0.07f), 2.72f, B + 0.02f, 0.98f},
        {s * (F + 0.1f), Y + 0.42f, B + 0.06f, 0.96f},
        {s * (F + 0.02f), Y + 0.13f, B + 0.04f, 0.48f},
        {s * (F - 0.035f), Y, B + 0.02f, 0.0f},
    }};
    // Strands at depth 0.28 take HairDark, the rest Hair. With six control points each strand adds
    // 610 triangles.
    run(21, s, [&] { b.hair_curve(pts, {1.0f, 0.0f, 0.0f}, B > 0.2f ? HairDark : Hair, h.width, h.thickness); });
  }
  for (const FixedStrand& h : TABLE_H2)
    run(22, 0.0f, [&] { b.hair_curve(h.points, h.reference, h.material, h.width, h.thickness); });

  const glm::vec3 hair = params.avatar_hair;
  Bind bind;
  bind.mesh = std::move(b.mesh);
  // This list must stay in Material order, because triangle ids index it. The three hair materials
  // are the hair colour scaled by fixed tints.
  bind.materials = {
      material(params.avatar_skin, 0.63f),
      material(glm::vec3(0.72f, 0.78f, 0.92f) * hair, 0.36f),
      material({0.94f, 0.94f, 0.94f}, 0.22f),
      material(params.avatar_eyes, 0.28f),
      material({0.018f, 0.014f, 0.012f}, 0.32f),
      material(0.22f * hair, 0.58f),
      material({0.18f, 0.25f, 0.43f}, 0.7f),
      material({0.075f, 0.1f, 0.18f}, 0.76f),
      material(glm::vec3(0.42f, 0.5f, 0.68f) * hair, 0.42f),
  };
  return {std::move(bind), std::move(rows)};
}

}  // namespace detail

// Builds the mesh with its row ranges and keeps only the mesh.
Bind build_bind(const gem::Params& params) { return detail::build_bind_rows(params).first; }

}  // namespace avatar
