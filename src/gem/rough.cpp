// The rough-diamond generator: a unit icosphere bent into a softened octahedron, sliced by
// crystal faces, flattened at the base, scooped, etched with trigons, given growth terraces,
// frost and waviness, then scaled, stood on the floor and turned. Every random choice comes from
// one seeded stream in a fixed order, so a seed always gives the same stone, bit for bit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "gem/gem.hpp"
#include "gem/vecmath.hpp"
#include "logging/logging.hpp"

namespace gem {

namespace {

constexpr float TWO_PI = 6.2831855f;
constexpr float INV_2_32 = 2.3283064e-10f;  // 2⁻³², exact in f32
// Start value for the maximum searches: the most negative finite f32, so any finite dot product
// replaces it.
constexpr float LOWEST = -3.4028235e38f;

using detail::cross3;
using detail::dot3;

// Float to i32 with saturation; NaN becomes 0.
std::int32_t lattice_index(float a) {
  // The bounds are tested as floats because 2147483647 has no f32 form; 2147483648.0f is the first
  // value out of range, so the cast below only ever sees values that fit.
  if (std::isnan(a)) return 0;
  if (a <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  if (a >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(a);
}

// Smoothstep 3t² − 2t³: it maps 0 to 0, 0.5 to 0.5 and 1 to 1, with zero slope at both ends.
float ease(float t) { return t * t * (3.0f - 2.0f * t); }

// The stone's local frame R = Rx(tilt)·Ry(yaw), kept as its three rows.
struct Frame {
  glm::vec3 r0, r1, r2;
  // The yaw's cosine and sine, which place_trigons uses to build each pit's in-plane reference
  // direction.
  float cy, sy;

  // R·p, the position in the stone's tilted and yawed frame.
  glm::vec3 local(glm::vec3 p) const { return {dot3(r0, p), dot3(r1, p), dot3(r2, p)}; }
  // Rᵀ·l: the world direction of a local vector.
  glm::vec3 world(glm::vec3 l) const {
    return {r0.x * l.x + r1.x * l.y + r2.x * l.z, r0.y * l.x + r1.y * l.y + r2.y * l.z,
            r0.z * l.x + r1.z * l.y + r2.z * l.z};
  }
};

// The largest n·v over all vertices; a NaN never wins.
float farthest_along(glm::vec3 n, const std::vector<glm::vec3>& verts) {
  // With an empty vertex list this returns −3.4e38, not 0.
  float h = LOWEST;
  for (const glm::vec3& v : verts) {
    const float d = dot3(n, v);
    if (d > h) h = d;
  }
  return h;
}

// A uniformly drawn direction: z = 2u − 1, φ = u·2π.
struct ZPhi {
  float z, cos_phi, sin_phi, r;
};
ZPhi draw_z_phi(GemRng& rng, float u_z) {
  // The z draw is passed in, so cut_faces can reuse a value it has already drawn; φ is always
  // drawn here, after it. r = sqrt(1 − z²), clamped at 0 against rounding, so (r cos φ, r sin φ,
  // z) is a unit vector.
  const float z = 2.0f * u_z - 1.0f;
  const float phi = rng.next_f32() * TWO_PI;
  return {z, std::cos(phi), std::sin(phi), std::sqrt(std::max(1.0f - z * z, 0.0f))};
}

struct Trigon {
  // An etched pit: centre on the surface, n the octant face normal it lies in, and e0..e2 unit
  // in-plane directions 120° apart. Each side of the triangle lies `size` out along its e, and
  // `depth` is the sink.
  glm::vec3 centre, n, e0, e1, e2;
  float size, depth;
};

// ρ of the p-norm shaping. A non-positive pnorm, or one that drives the sum to 0 or infinity,
// leaves the point unshaped so the stone stays finite.
float pnorm_scale(glm::vec3 l, float pnorm) {
  // Also catches a NaN pnorm. ρ = (|x|^p + |y|^p + |z|^p)^(−1/p) puts the point on the p-norm unit
  // sphere of the local frame; p = 1 turns (1,1,1)/√3 into a sum of √3 and ρ ≈ 0.577, which gives
  // an octahedron face.
  if (!(pnorm > 0.0f)) return 1.0f;
  const float sum = std::pow(std::abs(l.x), pnorm) + std::pow(std::abs(l.y), pnorm) + std::pow(std::abs(l.z), pnorm);
  const float rho = std::pow(sum, -1.0f / pnorm);
  return std::isfinite(rho) ? rho : 1.0f;
}

void shape(std::vector<glm::vec3>& verts, const Params& params, const Frame& frame, std::uint32_t seed) {
  for (glm::vec3& v : verts) {
    // Noise is sampled at the untouched unit-sphere point, before the point is replaced. fbm stays
    // within ±0.9375, so the radial bump is at most that fraction of base_noise.
    const float noise = fbm(v, 1.9f, seed) * params.base_noise;
    const float rho = pnorm_scale(frame.local(v), params.pnorm);
    v = v * rho * (1.0f + noise) * params.scale;
  }
}

void cut_faces(std::vector<glm::vec3>& verts, std::vector<std::uint32_t>& facet, const Params& params,
               const Frame& frame, GemRng& rng) {
  // 1/√3, the component size of an octahedron face normal.
  constexpr float F = 0.57735026f;
  for (std::uint32_t k = 0; k < params.cuts; ++k) {
    const float u1 = rng.next_f32();
    glm::vec3 d;
    // Every fourth cut (k = 3, 7, …) uses a fully random direction with its y forced non-negative.
    // The others use an octahedron face normal in the stone frame, jittered by a 0.16-long random
    // vector, with local y positive 70% of the time. The draw order here fixes every later stone,
    // so it must not change.
    if (k % 4 == 3) {
      const ZPhi zp = draw_z_phi(rng, u1);
      d = {zp.r * zp.cos_phi, std::abs(zp.r * zp.sin_phi), zp.z};
    } else {
      const float u2 = rng.next_f32();
      const float u3 = rng.next_f32();
      const ZPhi wp = draw_z_phi(rng, rng.next_f32());
      const glm::vec3 l{(u1 < 0.5f ? -F : F) + 0.16f * wp.r * wp.cos_phi,
                        (u2 < 0.7f ? F : -F) + 0.16f * wp.r * wp.sin_phi, (u3 < 0.5f ? -F : F) + 0.16f * wp.z};
      d = frame.world(l);
    }
    const glm::vec3 n = detail::normalize(d);
    const float h = farthest_along(n, verts);
    // The plane sits at a fraction in [cut_min, cut_max] of the current support distance; for
    // example, h = 1.2 and fraction 0.8 give 0.96, so only vertices beyond 0.96 along n are
    // clipped.
    const float dist = (rng.next_f32() * (params.cut_max - params.cut_min) + params.cut_min) * h;
    for (std::size_t i = 0; i < verts.size(); ++i) {
      const float e = dot3(n, verts[i]) - dist;
      if (e > 0.0f) {
        // Projecting onto the plane makes the flat face. Id k + 1 leaves 0 for untouched surface,
        // and a later cut takes over the vertices it clips.
        verts[i] = verts[i] - n * e;
        facet[i] = k + 1;
      }
    }
  }
}

void flatten_base(std::vector<glm::vec3>& verts, std::vector<std::uint32_t>& facet, std::uint32_t base_id,
                  GemRng& rng) {
  // hb is the depth of the lowest point. The base plane goes at 0.88–0.94 of it; for example, hb =
  // 1.1 and a draw of 0.5 give d = 1.001, and every vertex below y = −1.001 is pressed onto it.
  const float hb = farthest_along({0.0f, -1.0f, 0.0f}, verts);
  const float d = hb * (rng.next_f32() * 0.060000002f + 0.88f);
  for (std::size_t i = 0; i < verts.size(); ++i) {
    if (-verts[i].y - d > 0.0f) {
      verts[i].y = -d;
      facet[i] = base_id;
    }
  }
}

void scoop(std::vector<glm::vec3>& verts, std::vector<std::uint32_t>& facet, const Params& params, GemRng& rng) {
  for (std::uint32_t s = 0; s < params.scoops; ++s) {
    const ZPhi zp = draw_z_phi(rng, rng.next_f32());
    const glm::vec3 n = detail::normalize({zp.r * zp.cos_phi, zp.r * zp.sin_phi, zp.z});
    const float h = farthest_along(n, verts);
    // The centre lies at h + radius − depth along n, so the sphere reaches depth below the
    // farthest point along n. Vertices inside it are pushed out onto its surface, which leaves a
    // concave dish. The ids cuts + 1 … cuts + scoops sit between the cut ids and base_id.
    const float depth = rng.next_f32() * (params.scoop_depth_max - params.scoop_depth_min) + params.scoop_depth_min;
    const float radius = rng.next_f32() * 0.8f + 0.8f;
    const glm::vec3 c = n * ((h + radius) - depth);
    for (std::size_t i = 0; i < verts.size(); ++i) {
      const glm::vec3 off = verts[i] - c;
      const float len = std::sqrt(dot3(off, off));
      // A vertex exactly at the centre has no direction to move along; it stays.
      if (len < radius && len > 0.0f) {
        verts[i] = c + off * radius / len;
        facet[i] = params.cuts + 1 + s;
      }
    }
  }
}

std::vector<Trigon> place_trigons(const std::vector<glm::vec3>& verts, const std::vector<std::uint32_t>& facet,
                                  const Params& params, const Frame& frame, GemRng& rng) {
  std::vector<Trigon> trigons;
  const auto count = static_cast<std::uint32_t>(verts.size());
  for (std::uint32_t attempt = 0; attempt < params.trigons; ++attempt) {
    // An attempt that lands on a cut, base or scoop vertex is skipped, so fewer than `trigons`
    // pits can result.
    std::uint32_t idx = rng.next_u32();
    if (idx >= count) idx %= count;
    if (facet[idx] != 0) continue;
    const glm::vec3 p = verts[idx];
    const glm::vec3 l = frame.local(p);
    // signbit counts −0 as negative, so every point gets a full octant.
    const glm::vec3 g{std::signbit(l.x) ? -1.0f : 1.0f, std::signbit(l.y) ? -1.0f : 1.0f,
                      std::signbit(l.z) ? -1.0f : 1.0f};
    const glm::vec3 n = detail::normalize(frame.world(detail::normalize(g)));
    // The reference is the frame's first row, signed by the octant's x, projected into the face
    // plane and normalised. A degenerate projection becomes zero and skips the attempt.
    const glm::vec3 a = g.x * glm::vec3(frame.cy, 0.0f, frame.sy);
    glm::vec3 t = a - n * dot3(a, n);
    const float t2 = dot3(t, t);
    t = (t2 > 0.0f && std::isfinite(t2)) ? t * (1.0f / std::sqrt(t2)) : glm::vec3(0.0f);
    if (dot3(t, t) < 0.5f) continue;
    // The angle is 60° ± 0.09 rad, the edges are spaced 2π/3 apart, the size is 0.045–0.14 and the
    // depth is 0.006–0.016.
    const float theta = rng.next_f32() * 0.18f - 0.09f + 1.0471976f;
    const float size = rng.next_f32() * 0.095f + 0.045f;
    const float depth = rng.next_f32() * 0.010000001f + 0.006f;
    const glm::vec3 b = cross3(n, t);
    const auto edge = [&](float th) { return t * std::cos(th) + b * std::sin(th); };
    trigons.push_back({p, n, edge(theta), edge(theta + 2.0944f), edge(theta + 4.1888f), size, depth});
  }
  return trigons;
}

void etch(std::vector<glm::vec3>& verts, const std::vector<std::uint32_t>& facet, const std::vector<Trigon>& trigons) {
  for (std::size_t i = 0; i < verts.size(); ++i) {
    // Only untouched surface is etched. Overlapping pits add their sinks.
    if (facet[i] != 0) continue;
    glm::vec3& v = verts[i];
    for (const Trigon& tg : trigons) {
      glm::vec3 q = v - tg.centre;
      q = q - tg.n * dot3(q, tg.n);
      // Cheap reject before the three half-plane tests. Because the triangle's corners lie 2·size
      // out, this also trims tips beyond about 1.61·size.
      if (dot3(q, q) > tg.size * tg.size * 2.6f) continue;
      const float m = std::max(std::max(dot3(q, tg.e0), dot3(q, tg.e1)), dot3(q, tg.e2));
      // m < size means inside all three sides. Depth is full while m ≤ 0.3·size and eases to 0 at
      // the sides.
      if (m < tg.size) {
        const float f = std::clamp((m - 0.3f * tg.size) / (0.7f * tg.size), 0.0f, 1.0f);
        v = v - tg.n * (1.0f - ease(f)) * tg.depth;
      }
    }
  }
}

std::vector<FacetStyle> draw_styles(std::uint32_t count, float striation, GemRng& rng) {
  std::vector<FacetStyle> styles;
  styles.reserve(count);
  // Each style always takes six draws, kept or not. Kind is 20% none, 60% terraces and 20% ridges;
  // freq is 6–20, amp is 0.008–0.024 scaled by striation, and dir leans around +Y.
  for (std::uint32_t i = 0; i < count; ++i) {
    float u[6];
    for (float& x : u) x = rng.next_f32();
    const float g = 2.0f * u[0] - 1.0f;
    const float phi = u[1] * TWO_PI;
    FacetStyle st;
    st.kind = u[2] < 0.2f ? 0u : (u[2] < 0.8f ? 1u : 2u);
    st.freq = 6.0f + 14.0f * u[3];
    st.amp = (u[4] * 0.015999999f + 0.008f) * striation;
    st.phase = 100.0f * u[5];
    const float r = std::sqrt(std::max(1.0f - g * g, 0.0f));
    st.dir = detail::normalize({0.45f * r * std::cos(phi), 1.0f + 0.45f * r * std::sin(phi), 0.45f * g});
    styles.push_back(st);
  }
  return styles;
}

void surface_detail(std::vector<glm::vec3>& verts, const std::vector<std::uint32_t>& facet,
                    const std::vector<FacetStyle>& styles, const Params& params, std::uint32_t seed) {
  for (std::size_t i = 0; i < verts.size(); ++i) {
    glm::vec3& v = verts[i];
    // styles has base_id + 1 entries, so every facet id from 0 to base_id indexes it.
    const FacetStyle& st = styles[facet[i]];
    const glm::vec3 radial = detail::normalize_or_zero(v);
    const float s = dot3(st.dir, v) * st.freq + st.phase;
    float band = 0.0f;
    if (st.kind == 1) {
      // band = ease(t) − frac(s) + 0.5: a slow fall from 0.5 to −0.28, then a quick rise between
      // frac 0.78 and 0.96, which forms the step. For example, s = 3.4 gives band 0.1.
      const float fl = std::floor(s);
      const float t = std::clamp((s - fl - 0.78f) / 0.18f, 0.0f, 1.0f);
      band = (ease(t) + fl - s) + 0.5f;
    } else if (st.kind == 2) {
      const float r = 0.35f * s;
      // Ridges peak at 1 where the noise along the diagonal crosses zero.
      band = 1.0f - std::min(std::abs(2.0f * vnoise({r, r, r}, seed)), 1.0f);
    }
    // The octave seeds of these fields (offset + 131·k) differ from one another and from shape's.
    // gain scales the bands, patch gates where frost shows, frost is fine grain and wave is a slow
    // swell.
    const float gain = std::clamp(fbm(v, 2.3f, seed + 31337u) * 0.9f + 0.55f, 0.0f, 1.0f);
    const float patch =
        ease(std::clamp((std::max(fbm(v, 2.6f, seed + 31346u) * 0.5f + 0.5f, 0.0f) - 0.55f) / 0.22999996f, 0.0f, 1.0f));
    const float frost = fbm(v, 42.0f, seed + 7777u);
    const float wave = fbm(v, 1.6f, seed + 555u);
    const float disp = gain * band * st.amp + params.frost * patch * frost + params.wave * wave;
    v = v + radial * disp;
  }
}

}  // namespace

// One step is taken at construction, so seed 0 does not start from state 0.
GemRng::GemRng(std::uint32_t seed) : state(seed * 747796405u + 2891336453u) {}

std::uint32_t GemRng::next_u32() {
  state = state * 747796405u + 2891336453u;
  // The shift is 4–19, chosen by the top four bits.
  const std::uint32_t w = ((state >> ((state >> 28) + 4u)) ^ state) * 277803737u;
  return w ^ (w >> 22);
}

// 0xFFFFFFFF rounds to 2³² as f32, so 1.0 can be returned.
float GemRng::next_f32() { return static_cast<float>(next_u32()) * INV_2_32; }

float vnoise(glm::vec3 p, std::uint32_t seed) {
  const glm::vec3 a{std::floor(p.x), std::floor(p.y), std::floor(p.z)};
  const auto i = static_cast<std::uint32_t>(lattice_index(a.x));
  const auto j = static_cast<std::uint32_t>(lattice_index(a.y));
  const auto k = static_cast<std::uint32_t>(lattice_index(a.z));
  const glm::vec3 t = p - a;
  const float sx = ease(t.x), sy = ease(t.y), sz = ease(t.z);
  const std::uint32_t seed_mix = seed * 973u;
  const auto corner = [&](std::uint32_t di, std::uint32_t dj, std::uint32_t dk) {
    // Unsigned wraparound gives each lattice corner its own hash value, which maps into [−1, 1].
    std::uint32_t h = ((i + di) * 374761393u) ^ ((j + dj) * 668265263u) ^ (((k + dk) * 2147483647u) ^ seed_mix);
    h ^= h >> 13;
    h *= 1274126177u;
    h ^= h >> 16;
    return 2.0f * (static_cast<float>(h) * INV_2_32) - 1.0f;
  };
  // The eight weights sum to 1, so the result stays in [−1, 1]. For example, p = (2.5, 0, 0) gives
  // the mean of the corners at x = 2 and x = 3.
  const float wx[2] = {1.0f - sx, sx}, wy[2] = {1.0f - sy, sy}, wz[2] = {1.0f - sz, sz};
  float sum = 0.0f;
  for (std::uint32_t dk = 0; dk < 2; ++dk) {
    for (std::uint32_t dj = 0; dj < 2; ++dj) {
      for (std::uint32_t di = 0; di < 2; ++di) sum += corner(di, dj, dk) * (wx[di] * wy[dj] * wz[dk]);
    }
  }
  return sum;
}

float fbm(glm::vec3 p, float freq, std::uint32_t seed) {
  // With each octave 2.17 times the last, the octave lattices do not coincide. The weights sum to
  // 0.9375.
  static constexpr float MULT[4] = {1.0f, 2.17f, 4.7089005f, 10.218314f};
  static constexpr float WEIGHT[4] = {0.5f, 0.25f, 0.125f, 0.0625f};
  const glm::vec3 pf = p * freq;
  float sum = 0.0f;
  for (std::uint32_t k = 0; k < 4; ++k) sum += vnoise(pf * MULT[k], seed + 131u * k) * WEIGHT[k];
  return sum;
}

GemMesh generate(const Params& requested) {
  // Counts come from files: each pass walks every vertex once per cut, scoop or trigon, and the
  // facet ids add the counts up, so unbounded values would hang the run or wrap the ids.
  Params params = requested;
  auto& log = logging::get("korvane::gem");
  for (auto [field, name] : {std::pair{&params.cuts, "cuts"}, {&params.scoops, "scoops"}, {&params.trigons, "trigons"}}) {
    if (*field > MAX_STONE_FEATURES) {
      log.warn("gem: params.{} {} clamped to {}", name, *field, MAX_STONE_FEATURES);
      *field = MAX_STONE_FEATURES;
    }
  }
  std::uint32_t subdiv = params.subdiv;
  if (subdiv > MAX_SUBDIV) {
    log.warn("gem: params.subdiv {} clamped to {}", subdiv, MAX_SUBDIV);
    subdiv = MAX_SUBDIV;
  }

  // 1. Noise seed and orientation.
  GemRng rng(params.seed);
  // The noise seed, yaw and tilt are the stream's first three draws; the passes below draw in
  // their call order.
  const std::uint32_t noise_seed = rng.next_u32();
  const float yaw = rng.next_f32() * TWO_PI;
  const float tilt = rng.next_f32() * 0.2f - 0.1f;
  const float sy = std::sin(yaw), cy = std::cos(yaw), st = std::sin(tilt), ct = std::cos(tilt);
  // Rx(tilt)·Ry(yaw), with tilt within ±0.1 rad.
  const Frame frame{{cy, 0.0f, sy}, {st * sy, ct, -st * cy}, {-ct * sy, st, ct * cy}, cy, sy};

  // 2-10. Shape the unit sphere into the stone.
  Icosphere ico = icosphere(subdiv);
  std::vector<glm::vec3>& verts = ico.positions;
  std::vector<std::uint32_t> facet(verts.size(), 0);
  shape(verts, params, frame, noise_seed);
  cut_faces(verts, facet, params, frame, rng);
  // Ids run 0 for untouched surface, 1..cuts for the cuts, then the scoops, then the base. With
  // every count clamped to 4096, base_id is at most 8193.
  const std::uint32_t base_id = params.cuts + params.scoops + 1;
  flatten_base(verts, facet, base_id, rng);
  scoop(verts, facet, params, rng);
  // Placed after the scoops, so only vertices still at facet 0 can carry pits.
  const std::vector<Trigon> trigons = place_trigons(verts, facet, params, frame, rng);
  etch(verts, facet, trigons);
  const std::vector<FacetStyle> styles = draw_styles(base_id + 1, params.striation, rng);
  surface_detail(verts, facet, styles, params, noise_seed);

  // 11. Placement: centred on the vertical axis, lowest point 0.005 above the floor, `height` tall.
  detail::Box box;
  for (const glm::vec3& v : verts) box.add(v);
  const float extent_y = box.hi.y - box.lo.y;
  // For example, an extent of 1.9 and a height of 2.3 give k ≈ 1.21.
  float k = params.height / extent_y;
  // A flat stone (or a non-finite extent) would give an infinite or NaN scale: keep it unscaled.
  const bool flat = !std::isfinite(k);
  if (flat) k = 1.0f;
  const float cx = (box.lo.x + box.hi.x) * 0.5f, cz = (box.lo.z + box.hi.z) * 0.5f;
  for (glm::vec3& v : verts) v = {(v.x - cx) * k, (v.y - box.lo.y) * k + 0.005f, (v.z - cz) * k};

  // 12. Spin about +Y.
  if (params.spin != 0.0f) {
    const float s = std::sin(params.spin), c = std::cos(params.spin);
    // x' = c·x + s·z and z' = c·z − s·x; spin π/2 takes (1, 0, 0) to (0, 0, −1).
    for (glm::vec3& v : verts) v = {s * v.z + c * v.x, v.y, v.z * c - v.x * s};
  }

  // 13. Area-weighted smooth normals.
  std::vector<glm::vec3> normal_sums(verts.size(), glm::vec3(0.0f));
  for (const glm::uvec3& t : ico.tris) {
    // The unnormalised cross product has length twice the area, so larger faces weigh more;
    // pack_normals normalises the sums. The normals are taken after placement and spin, so they
    // are already in the final space.
    const glm::vec3 fn = cross3(verts[t.y] - verts[t.x], verts[t.z] - verts[t.x]);
    normal_sums[t.x] += fn;
    normal_sums[t.y] += fn;
    normal_sums[t.z] += fn;
  }

  // 14. Output rows, BVH and the bounds before lift and spin.
  GemMesh mesh;
  mesh.norms = pack_normals(normal_sums);
  mesh.verts.reserve(verts.size());
  for (const glm::vec3& v : verts) mesh.verts.emplace_back(v, 0.0f);
  mesh.tris.reserve(ico.tris.size());
  for (const glm::uvec3& t : ico.tris) mesh.tris.emplace_back(t, 0u);
  // Reorders mesh.tris into leaf order; the vertices stay in place.
  mesh.nodes = build_bvh(verts, mesh.tris);
  mesh.bmin = {(box.lo.x - cx) * k, 0.0f, (box.lo.z - cz) * k};
  // The top is height because (hi − lo)·k equals it, except for the flat stone, where k = 1.
  mesh.bmax = {(box.hi.x - cx) * k, flat ? extent_y * k : params.height, (box.hi.z - cz) * k};

  logging::get("korvane::gem").info("gem: {} verts, {} tris, {} bvh nodes (seed {})", mesh.verts.size(),
                                    mesh.tris.size(), mesh.nodes.size(), params.seed);
  return mesh;
}

}  // namespace gem
