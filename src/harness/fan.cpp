// The beam's dispersed fan(s), refracted analytically on the CPU with the real Sellmeier indices.
// The dark studio draws each fan as a glowing sheet in the air.
#include "harness/harness.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace harness {
namespace {

constexpr float LOWEST = -std::numeric_limits<float>::max();
constexpr float HIGHEST = std::numeric_limits<float>::max();
constexpr float PARALLEL = 1e-8f;
constexpr float STEP_NM = 15.0f;
// A band wider than this many 15 nm steps is not walked further (a huge band would make
// lo + 15 round back to lo and never end).
constexpr int MAX_STEPS = 1000;

struct Exit {
  glm::vec3 point{0.0f};
  glm::vec3 dir{0.0f};
};

struct Entry {
  glm::vec3 point{0.0f};
  glm::vec3 normal{0.0f};
};

// Slab test of a ray from outside: entering planes (facing the ray) only raise t_near and the
// others only lower t_far, as in the shaders.
std::optional<Entry> enter(const std::vector<Plane>& world, glm::vec3 o, glm::vec3 d) {
  float t_near = LOWEST, t_far = HIGHEST;
  glm::vec3 n_in{0.0f};
  for (const Plane& p : world) {
    const float denom = glm::dot(d, p.n);
    const float dist = p.d - glm::dot(o, p.n);
    if (std::abs(denom) < PARALLEL) {
      if (dist < 0.0f) return std::nullopt;
      continue;
    }
    const float t = dist / denom;
    if (denom < 0.0f) {
      if (t > t_near) {
        t_near = t;
        n_in = p.n;
      }
    } else if (t < t_far) {
      t_far = t;
    }
  }
  if (!(t_near <= t_far && t_near > 0.0f)) return std::nullopt;
  return Entry{o + t_near * d, n_in};
}

// The path of one wavelength from the entry point to outside the glass, or nothing when it
// cannot enter or is trapped by total internal reflection at the exit face.
std::optional<Exit> solve(const gem::Glass& glass, const std::vector<Plane>& world, glm::vec3 p, glm::vec3 n_in,
                          glm::vec3 d, float lambda_nm) {
  const float n = gem::ior(glass, lambda_nm);
  const float eta = 1.0f / n;
  const float c = std::clamp(-glm::dot(d, n_in), -1.0f, 1.0f);
  const float k = 1.0f - (1.0f - c * c) * eta * eta;
  if (!(k >= 0.0f)) return std::nullopt;
  const glm::vec3 r = glm::normalize(eta * d + (eta * c - std::sqrt(k)) * n_in);
  const glm::vec3 q = p + r * 1e-4f;

  float t_near = LOWEST, t_far = HIGHEST;
  glm::vec3 n_out{0.0f};
  for (const Plane& pl : world) {
    const float rn = glm::dot(r, pl.n);
    const float dist = pl.d - glm::dot(q, pl.n);
    if (std::abs(rn) < PARALLEL) {
      if (dist < 0.0f) return std::nullopt;
      continue;  // parallel and inside: this plane bounds nothing along the ray
    }
    const float t = dist / rn;
    if (rn >= 0.0f) {
      if (t < t_far) {
        t_far = t;
        n_out = pl.n;
      }
    } else {
      t_near = std::max(t_near, t);
    }
  }
  if (t_far < t_near) return std::nullopt;
  const float c2 = std::clamp(glm::dot(r, n_out), -1.0f, 1.0f);
  const float k2 = 1.0f - (1.0f - c2 * c2) * n * n;
  if (!(k2 >= 0.0f)) return std::nullopt;
  return Exit{q + r * t_far, glm::normalize(n * r - (n * c2 - std::sqrt(k2)) * n_out)};
}

bool finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

FanInfo Scene::fan_info_from(glm::vec3 entry, glm::vec3 n_in, glm::vec3 dir,
                             const std::vector<Plane>& world_planes) const {
  FanInfo fan;
  fan.entry = entry;
  const auto red = solve(glass, world_planes, entry, n_in, dir, beam_hi_nm);
  if (!red) {
    // Even the red edge is trapped: a degenerate fan, which draws no sheet.
    fan.origin = entry;
    fan.dir_red = fan.dir_violet = dir;
    fan.lam_lo = beam_hi_nm;
    return fan;
  }
  Exit violet = *red;
  float lam_lo = beam_hi_nm;
  if (beam_lo_nm < beam_hi_nm) {
    float lambda = beam_lo_nm;
    for (int step = 0; step < MAX_STEPS && lambda < beam_hi_nm; ++step, lambda += STEP_NM) {
      const auto first = solve(glass, world_planes, entry, n_in, dir, lambda);
      if (!first) continue;
      if (step == 0) {
        violet = *first;
        lam_lo = lambda;
      } else {
        // The cut lies between the last failing and this passing step: seven halvings.
        float fail = lambda - STEP_NM, ok = lambda;
        for (int i = 0; i < 7; ++i) {
          const float mid = (ok + fail) / 2.0f;
          if (solve(glass, world_planes, entry, n_in, dir, mid))
            ok = mid;
          else
            fail = mid;
        }
        const auto refined = solve(glass, world_planes, entry, n_in, dir, ok);
        violet = refined ? *refined : *first;
        lam_lo = refined ? ok : lambda;
      }
      break;
    }
  }
  fan.dir_red = red->dir;
  fan.dir_violet = violet.dir;
  fan.origin = (red->point + violet.point) / 2.0f;
  fan.lam_lo = lam_lo;
  return fan;
}

FanPair Scene::fan_pair() const {
  FanPair out;
  const glm::vec3 d = unit_or_zero(beam_dir);
  // No direction or no band: no beam to split (a NaN fan would poison every glow pixel).
  if (d == glm::vec3(0.0f) || !std::isfinite(beam_lo_nm) || !std::isfinite(beam_hi_nm) || !finite(beam_origin) ||
      !std::isfinite(beam_radius)) {
    return out;
  }
  std::vector<Plane> world = planes(*this, yaw);
  for (Plane& p : world) p.d += glm::dot(p.n, center);

  int count1 = 0, count2 = 0;
  for (int i = 0; i < 7; ++i) {
    const float s = float(i) / 6.0f * 2.0f - 1.0f;
    const glm::vec3 o = beam_origin + glm::vec3(0.0f, 0.0f, s * beam_radius);
    const auto hit = enter(world, o, d);
    if (!hit) continue;
    const FanInfo fan = fan_info_from(hit->point, hit->normal, d, world);
    if (!out.fan1) {
      out.fan1 = fan;
      count1 = 1;
    } else if (glm::dot(fan.dir_red, out.fan1->dir_red) > 0.9995f) {
      ++count1;
    } else {
      if (!out.fan2) out.fan2 = fan;
      ++count2;
    }
  }
  if (count1 + count2 > 0) out.w = float(count1) / float(count1 + count2);
  return out;
}

}  // namespace harness
