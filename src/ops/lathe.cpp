// The lathe: a closed (s, z) profile sampled along its edges and turned about Z.
#include "ops/arms.hpp"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "util/grow.hpp"
#include "util/xform.hpp"

namespace ops::detail {
namespace {

// Samples per unit of edge length; every edge gets at least two.
constexpr float SAMPLES_PER_UNIT = 26.0f;
// A sample this close to the axis is on it: the faces next to it are single triangles.
constexpr float ON_AXIS = 1e-6f;

struct Sample {
  float s, z;
  std::uint32_t mat;
};

std::uint64_t edge_segments(const ProfPt& start, const ProfPt& end) {
  const float ds = end.s - start.s;
  const float dz = end.z - start.z;
  const float length = std::sqrt(ds * ds + dz * dz);
  return std::max<std::uint64_t>(count_from_f32(std::ceil(length * SAMPLES_PER_UNIT)), 2);
}

// Calls fn(sample) for every sample of the closed profile in order: each edge from its start
// point, its end point left to the next edge.
template <typename Fn>
void for_each_sample(const std::vector<ProfPt>& profile, Fn&& fn) {
  const std::size_t m = profile.size();
  for (std::size_t i = 0; i < m; ++i) {
    const ProfPt& start = profile[i];
    const ProfPt& end = profile[(i + 1) % m];
    const float ds = end.s - start.s;
    const float dz = end.z - start.z;
    const std::uint64_t segs = edge_segments(start, end);
    for (std::uint64_t j = 0; j < segs; ++j) {
      const float t = static_cast<float>(j) / static_cast<float>(segs);
      fn(Sample{start.s + ds * t, start.z + dz * t, start.mat});
    }
  }
}

bool on_axis(float s) { return std::abs(s) <= ON_AXIS; }

}  // namespace

std::expected<void, std::string> build_revolve(const Revolve& op, Mesh& out, Budget& budget) {
  const std::vector<ProfPt>& profile = op.profile;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < profile.size(); ++i)
    n = sat_add(n, edge_segments(profile[i], profile[(i + 1) % profile.size()]));

  const bool full = op.arc >= 0.99999f;
  const std::uint64_t steps =
      full ? op.radial
           : std::max<std::uint64_t>(count_from_f32(std::ceil(static_cast<float>(op.radial) * op.arc)), 1);
  const std::uint64_t rings = full ? steps : sat_add(steps, 1);
  if (rings == 0 || n == 0 || steps == 0) return {};

  const std::uint64_t position_count = sat_mul(rings, n);
  if (n > MAX_POSITIONS) return budget.charge("Revolve", 0, position_count);

  // Count the triangles exactly before anything is stored: a face strip makes two triangles per
  // sample, one next to an axis sample, none along an edge on the axis.
  std::uint64_t per_step = 0;
  {
    bool first_on = false, prev_on = false, have_prev = false;
    for_each_sample(profile, [&](const Sample& smp) {
      const bool on = on_axis(smp.s);
      if (!have_prev) first_on = on;
      else per_step += 2 - static_cast<std::uint64_t>(prev_on) - static_cast<std::uint64_t>(on);
      prev_on = on;
      have_prev = true;
    });
    per_step += 2 - static_cast<std::uint64_t>(prev_on) - static_cast<std::uint64_t>(first_on);
  }
  if (auto ok = budget.charge("Revolve", sat_mul(steps, per_step), position_count); !ok) return ok;

  std::vector<Sample> samples;
  samples.reserve(n);
  for_each_sample(profile, [&](const Sample& smp) { samples.push_back(smp); });

  util::reserve_more(out.positions, position_count);
  util::reserve_more(out.uvs, position_count);
  for (std::uint64_t k = 0; k < rings; ++k) {
    const float t = full ? static_cast<float>(k) / static_cast<float>(op.radial)
                         : static_cast<float>(k) * op.arc / static_cast<float>(steps);
    const float angle = util::kTwoPi * t;
    for (const Sample& smp : samples) {
      out.positions.push_back(polar(smp.s, angle, smp.z));
      out.uvs.emplace_back(t, 0.0f);
    }
  }

  const auto nn = static_cast<std::uint32_t>(n);
  util::reserve_more(out.tris, steps * per_step);
  for (std::uint64_t k = 0; k < steps; ++k) {
    const auto a = static_cast<std::uint32_t>(k % rings);
    const auto b = static_cast<std::uint32_t>((k + 1) % rings);
    for (std::uint32_t j = 0; j < nn; ++j) {
      const std::uint32_t jn = (j + 1) % nn;
      const std::uint32_t aj = a * nn + j, an = a * nn + jn, bj = b * nn + j, bn = b * nn + jn;
      const std::uint32_t mat = samples[j].mat;
      const bool j_on = on_axis(samples[j].s);
      const bool jn_on = on_axis(samples[jn].s);
      if (j_on && jn_on) continue;
      if (j_on) {
        out.tris.push_back({aj, bn, an, mat});
      } else if (jn_on) {
        out.tris.push_back({aj, bj, bn, mat});
      } else {
        // Split along the shorter diagonal; a tie goes to Aj-Bn.
        const glm::vec3 d_abn = out.positions[aj] - out.positions[bn];
        const glm::vec3 d_ban = out.positions[bj] - out.positions[an];
        if (glm::dot(d_ban, d_ban) >= glm::dot(d_abn, d_abn)) {
          out.tris.push_back({aj, bj, bn, mat});
          out.tris.push_back({aj, bn, an, mat});
        } else {
          out.tris.push_back({aj, bj, an, mat});
          out.tris.push_back({bj, bn, an, mat});
        }
      }
    }
  }
  // The faces above wind outward for a loop of positive moment swept the positive way round. A
  // loop listed clockwise, one drawn on the far side of the axis (s < 0) or a negative sweep
  // would leave them inside out: reversed, they face out again.
  std::vector<glm::vec2> loop;
  loop.reserve(profile.size());
  for (const ProfPt& p : profile) loop.emplace_back(p.s, p.z);
  const double moment = axis_moment6(loop);
  if ((moment < 0.0 && op.arc > 0.0f) || (moment > 0.0 && op.arc < 0.0f)) reverse_winding(out);
  return {};
}

}  // namespace ops::detail
