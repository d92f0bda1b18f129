// The tread: rows of chamfered, tapered lugs on a crowned tread surface around Z, growing out of
// the floor one after another while `reveal` < 1.
#include "ops/arms.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "util/grow.hpp"
#include "util/xform.hpp"

namespace ops::detail {
namespace {

constexpr float LUG_GROW_TURNS = 0.045f;  // a lug grows from the floor over this much of a turn
constexpr float LUG_MIN_GROWTH = 0.02f;   // lugs grown this little or less are left out
constexpr float TOP_INSET = 0.16f;        // the top face is pulled this far toward the lug centre
constexpr float TOP_CHAMFER = 0.05f;      // drop of the top chamfer at full height
constexpr float FOOT_DEPTH = 0.02f;       // the foot sits this far below the floor

struct Lug {
  float u;       // centre, in turns
  float growth;  // 0..1
};

// Position of lug j of a row (off = 0 or 0.5 pitch) and its growth; growth <= LUG_MIN_GROWTH
// means the lug is left out. Growth never rises with j, so the built lugs of a row are a prefix.
Lug lug_at(const Tread& op, float lugs, std::uint32_t j, float off) {
  const float u = (static_cast<float>(j) + off) / lugs;
  if (op.reveal >= 1.0f) return {u, 1.0f};
  const float x = std::clamp((op.reveal - u) / LUG_GROW_TURNS, 0.0f, 1.0f);
  return {u, 1.0f - (1.0f - x) * (1.0f - x)};
}

bool left_out(const Lug& lug) { return lug.growth <= LUG_MIN_GROWTH; }

// The number of lugs built in one row: the first j whose lug is left out, by bisection.
std::uint32_t built_in_row(const Tread& op, float lugs, float off) {
  std::uint32_t lo = 0, hi = op.lugs;  // lugs [0, lo) built, [hi, lugs) left out
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (left_out(lug_at(op, lugs, mid, off))) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The taper factor s(v) = 1 + ((v - vc) / bh) · taper · sg at one of the outline's four rows,
// given the row's offset in units of bh. With bh = 0 the ratio is 0/0; it is then the value the
// formula tends to at that row (-1, -1 + chamfer, 1 - chamfer, 1).
float taper_at(float v, float vc, float bh, float ratio_limit, float taper_sg) {
  float ratio = (v - vc) / bh;
  if (!std::isfinite(ratio)) ratio = ratio_limit;
  return 1.0f + ratio * taper_sg;
}

}  // namespace

std::expected<void, std::string> build_tread(const Tread& op, Mesh& out, Budget& budget) {
  if (op.vcs.empty() || op.lugs == 0) return {};
  const float lugs = static_cast<float>(op.lugs);
  auto row_offset = [](std::size_t row) { return row % 2 == 1 ? 0.5f : 0.0f; };

  std::uint64_t lug_count = 0;
  for (std::size_t row = 0; row < op.vcs.size(); ++row)
    lug_count = sat_add(lug_count, built_in_row(op, lugs, row_offset(row)));
  if (auto ok = budget.charge("Tread", sat_mul(lug_count, 38), sat_mul(lug_count, 24)); !ok) return ok;
  util::reserve_more(out.positions, lug_count * 24);
  util::reserve_more(out.uvs, lug_count * 24);
  util::reserve_more(out.tris, lug_count * 38);
  const std::size_t first_tri = out.tris.size();

  const float hb = (0.5f / lugs) * op.block_w;
  const float ch = op.chamfer * hb;
  const float bh = op.block_h;
  auto crown = [](float v) {
    const float d = 2.0f * (v - 0.5f);
    return std::max(1.0f - d * d, 0.0f);
  };
  auto r_floor = [&](float v) { return op.r_floor + op.crown_f * crown(v); };
  auto r_top = [&](float v) { return op.r_top + op.crown_t * crown(v); };
  auto place = [&](float u, float v, float r) { return polar(r, util::kTwoPi * u, (1.0f - 2.0f * v) * op.hw); };

  for (std::size_t row = 0; row < op.vcs.size(); ++row) {
    const float vc = op.vcs[row];
    const float off = row_offset(row);
    const float sg = vc < 0.5f ? -1.0f : 1.0f;
    const float taper_sg = op.taper * sg;
    const float vlo = vc - bh, vhi = vc + bh;
    const float vlo_c = vlo + op.chamfer * bh, vhi_c = vhi - op.chamfer * bh;
    const float s_lo = taper_at(vlo, vc, bh, -1.0f, taper_sg);
    const float s_hi = taper_at(vhi, vc, bh, 1.0f, taper_sg);
    const float s_lo_c = taper_at(vlo_c, vc, bh, -1.0f + op.chamfer, taper_sg);
    const float s_hi_c = taper_at(vhi_c, vc, bh, 1.0f - op.chamfer, taper_sg);

    const std::uint32_t built = built_in_row(op, lugs, off);
    for (std::uint32_t j = 0; j < built; ++j) {
      const Lug lug = lug_at(op, lugs, j, off);
      const float u = lug.u, f = lug.growth;
      // The outline, counter-clockwise with u to the right and v up.
      const std::array<glm::vec2, 8> outline{{
          {u - hb * s_lo_c, vlo_c},
          {u - (hb - ch) * s_lo, vlo},
          {u + (hb - ch) * s_lo, vlo},
          {u + hb * s_lo_c, vlo_c},
          {u + hb * s_hi_c, vhi_c},
          {u + (hb - ch) * s_hi, vhi},
          {u - (hb - ch) * s_hi, vhi},
          {u - hb * s_hi_c, vhi_c},
      }};
      const auto b = static_cast<std::uint32_t>(out.positions.size());
      for (const glm::vec2& p : outline) {  // ring A: the top face
        const float ut = p.x + (u - p.x) * TOP_INSET;
        const float vt = p.y + (vc - p.y) * TOP_INSET;
        out.positions.push_back(place(ut, vt, r_floor(vt) + (r_top(vt) - r_floor(vt)) * f));
      }
      for (const glm::vec2& p : outline)  // ring B: lower edge of the top chamfer
        out.positions.push_back(
            place(p.x, p.y, r_floor(p.y) + (r_top(p.y) - r_floor(p.y)) * f - TOP_CHAMFER * f));
      for (const glm::vec2& p : outline)  // ring C: the foot, below the floor
        out.positions.push_back(place(p.x, p.y, r_floor(p.y) - FOOT_DEPTH));
      out.uvs.resize(out.positions.size(), glm::vec2(0.0f));

      // The outline runs counter-clockwise in (u, v), which the surface mapping turns clockwise
      // seen from outside the wheel; every triangle takes its corners the other way round so
      // that it faces out of the lug.
      for (std::uint32_t k = 1; k <= 6; ++k) out.tris.push_back({b, b + k + 1, b + k, op.mat});
      for (std::uint32_t k = 0; k < 8; ++k) {
        const std::uint32_t n = (k + 1) % 8;
        const std::uint32_t ak = b + k, an = b + n, bk = b + 8 + k, bn = b + 8 + n, ck = b + 16 + k,
                            cn = b + 16 + n;
        out.tris.push_back({ak, bn, bk, op.mat});
        out.tris.push_back({ak, an, bn, op.mat});
        out.tris.push_back({bk, cn, ck, op.mat});
        out.tris.push_back({bk, bn, cn, op.mat});
      }
    }
  }
  // The lugs above face out for a positive width, extent and half width. Each of the three taken
  // negative mirrors every lug (around the wheel, across the tread, along Z); an odd number of
  // them would leave the lugs inside out.
  const bool mirrored = (op.block_w < 0.0f) ^ (op.block_h < 0.0f) ^ (op.hw < 0.0f);
  if (mirrored) reverse_winding(out, first_tri);
  return {};
}

}  // namespace ops::detail
