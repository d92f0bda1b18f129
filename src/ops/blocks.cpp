// Block primitives: cube, capped cylinder, shouldered wheel ring and chamfered polygon extrusion.
#include "ops/arms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "util/xform.hpp"

namespace ops::detail {
namespace {

// The angle of index k of s around a full turn, never reduced: index s is exactly 2π.
float turn_angle(std::uint64_t k, std::uint64_t s) {
  return util::kTwoPi * (static_cast<float>(k) / static_cast<float>(s));
}

// min as the formulas mean it: a NaN operand yields the other one.
float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Twice the signed area of a closed polygon in XY (positive counter-clockwise seen from +Z), in
// double so the sign of a thin polygon far from the origin survives.
double signed_area2(std::span<const Vec2> poly) {
  double area = 0.0;
  for (std::size_t i = 0; i < poly.size(); ++i) {
    const Vec2& a = poly[i];
    const Vec2& b = poly[(i + 1) % poly.size()];
    area += double(a[0]) * double(b[1]) - double(b[0]) * double(a[1]);
  }
  return area;
}

}  // namespace

std::expected<void, std::string> build_cube(const Cube& op, Mesh& out, Budget& budget) {
  if (auto ok = budget.charge("Cube", 12, 24); !ok) return ok;
  const float h = op.size * 0.5f;
  out.quad({-h, -h, h}, {h, -h, h}, {h, h, h}, {-h, h, h}, op.mat);        // +Z
  out.quad({h, -h, -h}, {-h, -h, -h}, {-h, h, -h}, {h, h, -h}, op.mat);    // -Z
  out.quad({h, -h, h}, {h, -h, -h}, {h, h, -h}, {h, h, h}, op.mat);        // +X
  out.quad({-h, -h, -h}, {-h, -h, h}, {-h, h, h}, {-h, h, -h}, op.mat);    // -X
  out.quad({-h, h, h}, {h, h, h}, {h, h, -h}, {-h, h, -h}, op.mat);        // +Y
  out.quad({-h, -h, -h}, {h, -h, -h}, {h, -h, h}, {-h, -h, h}, op.mat);    // -Y
  // A negative size mirrors every corner through the centre: the faces would point inward.
  if (h < 0.0f) reverse_winding(out);
  return {};
}

std::expected<void, std::string> build_cylinder(const Cylinder& op, Mesh& out, Budget& budget) {
  const std::uint64_t sides = std::max<std::uint32_t>(op.sides, 3);
  const std::uint64_t rows = std::max<std::uint32_t>(op.rows, 1);
  const std::uint64_t wall_quads = sat_mul(sides, rows);
  const std::uint64_t triangles = sat_add(sat_mul(wall_quads, 2), sat_mul(sides, 2));
  const std::uint64_t positions = sat_add(sat_mul(wall_quads, 4), sat_mul(sides + 1, 2));
  if (auto ok = budget.charge("Cylinder", triangles, positions); !ok) return ok;
  out.positions.reserve(positions);
  out.uvs.reserve(positions);
  out.tris.reserve(triangles);

  const float radius = op.radius;
  const float height = op.height;
  const float zb = height * -0.5f;
  const float zt = height * 0.5f;
  const auto fr = static_cast<float>(rows);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float zl = static_cast<float>(r) * height / fr + zb;
    const float zh = static_cast<float>(r + 1) * height / fr + zb;
    for (std::uint64_t k = 0; k < sides; ++k) {
      const float a = turn_angle(k, sides);
      const float b = turn_angle(k + 1, sides);
      out.quad(polar(radius, a, zl), polar(radius, b, zl), polar(radius, b, zh), polar(radius, a, zh), op.mat);
    }
  }
  // Caps: a centre and a shared rim each, fanned so that both face away from the body.
  const auto s32 = static_cast<std::uint32_t>(sides);
  for (const bool top : {false, true}) {
    const float z = top ? zt : zb;
    const auto c = static_cast<std::uint32_t>(out.positions.size());
    out.positions.emplace_back(0.0f, 0.0f, z);
    for (std::uint64_t k = 0; k < sides; ++k) out.positions.push_back(polar(radius, turn_angle(k, sides), z));
    out.uvs.resize(out.positions.size(), glm::vec2(0.0f));
    for (std::uint32_t k = 0; k < s32; ++k) {
      const std::uint32_t here = c + 1 + k;
      const std::uint32_t next = c + 1 + (k + 1) % s32;
      out.tris.push_back(top ? glm::uvec4{c, here, next, op.mat} : glm::uvec4{c, next, here, op.mat});
    }
  }
  // A negative height puts the "top" cap below the bottom one: everything would face inward.
  if (height < 0.0f) reverse_winding(out);
  return {};
}

std::expected<void, std::string> build_wheel(const Wheel& op, Mesh& out, Budget& budget) {
  // A negative or NaN width leaves the shoulder limit below zero: no ring.
  if (!(op.width >= 0.0f)) return {};
  const std::uint64_t sides = std::max<std::uint32_t>(op.sides, 3);
  if (auto ok = budget.charge("Wheel", sat_mul(sides, 18), sat_mul(sides, 36)); !ok) return ok;
  out.positions.reserve(sides * 36);
  out.uvs.reserve(sides * 36);
  out.tris.reserve(sides * 18);

  const float hw = op.width * 0.5f;
  float s = op.shoulder;
  if (!std::isnan(s)) s = std::clamp(s, 0.0f, 0.9f * hw);
  s = min_ignoring_nan(s, 0.9f * (op.r_outer - op.r_inner));
  const float ro = op.r_outer, ri = op.r_inner, rs = ro - s, zs = hw - s, q = hw * 0.5f;

  // One closed cross-section loop in (r, z): tread, shoulder, side, bore in three bands, side,
  // shoulder. Each of its edges makes one quad per side.
  const std::array<glm::vec2, 9> loop{{
      {ro, -zs}, {ro, 0.0f}, {ro, zs}, {rs, hw}, {ri, hw}, {ri, q}, {ri, -q}, {ri, -hw}, {rs, -hw}}};
  // The corners step along the loop before they step around the axis. For a loop of positive
  // moment (counter-clockwise, r_outer above r_inner) that is clockwise seen from outside, and
  // the two triangles take them the other way round to face out of the ring; a loop the other
  // way (r_inner above r_outer) already faces out as the corners come.
  const bool swap_corners = !(axis_moment6(loop) < 0.0);
  for (std::uint64_t k = 0; k < sides; ++k) {
    const float a = turn_angle(k, sides);
    const float b = turn_angle(k + 1, sides);
    for (std::size_t e = 0; e < loop.size(); ++e) {
      const glm::vec2 p = loop[e], p2 = loop[(e + 1) % loop.size()];
      out.quad(polar(p.x, a, p.y), polar(p2.x, a, p2.y), polar(p2.x, b, p2.y), polar(p.x, b, p.y), op.mat);
      if (swap_corners)
        for (auto t = out.tris.end() - 2; t != out.tris.end(); ++t) std::swap(t->y, t->z);
    }
  }
  return {};
}

std::expected<void, std::string> build_extrude(const Extrude& op, Mesh& out, Budget& budget) {
  const std::size_t n = op.poly.size();
  if (n < 3) return {};
  if (auto ok = budget.charge("Extrude", sat_mul(n, 6), sat_add(sat_mul(n, 3), 2)); !ok) return ok;

  glm::vec2 sum(0.0f);
  for (const Vec2& p : op.poly) sum += glm::vec2(p[0], p[1]);
  const glm::vec2 c = sum / static_cast<float>(n);
  const float t = std::min(0.49f, std::max(0.0f, op.chamfer));
  const float h = std::abs(op.z1 - op.z0) * op.chamfer * 0.5f;

  out.positions.reserve(3 * n + 2);
  for (const Vec2& p : op.poly) {  // ring A: the z1 face, inset toward c
    const glm::vec2 pi(p[0], p[1]);
    const glm::vec2 inset = pi + (c - pi) * t;
    out.positions.emplace_back(inset.x, inset.y, op.z1);
  }
  for (const Vec2& p : op.poly) out.positions.emplace_back(p[0], p[1], op.z1 - h);  // ring B: chamfer foot
  for (const Vec2& p : op.poly) out.positions.emplace_back(p[0], p[1], op.z0);      // ring C: the z0 end
  out.positions.emplace_back(c.x, c.y, op.z1);
  out.positions.emplace_back(c.x, c.y, op.z0);
  out.uvs.assign(out.positions.size(), glm::vec2(0.0f));

  const auto n32 = static_cast<std::uint32_t>(n);
  const std::uint32_t top = 3 * n32, bottom = 3 * n32 + 1;
  out.tris.reserve(6 * n);
  for (std::uint32_t i = 0; i < n32; ++i) {
    const std::uint32_t j = (i + 1) % n32;
    const std::uint32_t m = op.mat;
    out.tris.push_back({top, i, j, m});
    out.tris.push_back({i, n32 + i, n32 + j, m});
    out.tris.push_back({i, n32 + j, j, m});
    out.tris.push_back({n32 + i, 2 * n32 + i, 2 * n32 + j, m});
    out.tris.push_back({n32 + i, 2 * n32 + j, n32 + j, m});
    out.tris.push_back({bottom, 2 * n32 + j, 2 * n32 + i, m});
  }
  // Built as above the faces point out for a counter-clockwise polygon pushed up (z1 above z0).
  // A clockwise polygon or a downward push turns them in; both together cancel.
  const double area = signed_area2(op.poly);
  if ((area < 0.0 && op.z1 > op.z0) || (area > 0.0 && op.z1 < op.z0)) reverse_winding(out);
  return {};
}

}  // namespace ops::detail
