#version 460
#extension GL_GOOGLE_include_directive : require
// The photon caustic pass: one invocation per photon. A photon is launched from the beam's disc
// at one wavelength, refracted through the harness glass by its own Sellmeier index, and its
// colour is added in fixed point to the screen cell it lands on.
//
// Loop budget (the CPU driver silently ends an invocation group's loops after 65,535 iterations
// in all): at most 6 glass interactions, each one slab test over at most 130 planes (sides are
// clamped to 64), so at most 6 × 130 plane tests a photon.
//
// Ids: photons beyond 65,535 workgroups come as a 2D grid; id = y × (groups in x × 64) + x.

layout(local_size_x = 64, local_size_y = 1, local_size_z = 1) in;

#include "shared/photon_uniforms.glsl"

layout(set = 0, binding = 1, std430) buffer Caustic { uint caustic[]; };

const float PI = 3.14159265;
const float TAU = 6.28318531;

#include "shared/gem_random.glsl"
#include "shared/spectrum.glsl"
#include "shared/optics.glsl"
#define GLASS_SHARED_PLANES
#include "shared/prism_glass.glsl"
#include "shared/fixed_point.glsl"

// This pass traces the pyramid at yaw 0.
PrismGlass scene_glass() {
  return PrismGlass(u.shape, u.prism_sides, u.prism_radius, u.prism_half_len, u.prism_roll, u.prism_bevel, 0.0);
}

void main() {
  load_glass_planes(scene_glass());  // before any invocation returns
  uint id = gl_GlobalInvocationID.y * (gl_NumWorkGroups.x * 64u) + gl_GlobalInvocationID.x;
  if (id >= u.photons_per_dispatch) return;
  rng_state = pcg(id + u.seed * 2654435761u);

  float wl = mix(u.beam_lo_nm, u.beam_hi_nm, rand());
  vec3 power = max(xyz_to_srgb_linear(wavelength_to_xyz(wl)), vec3(0.0));

  vec3 d0 = u.beam_dir;
  if (dot(d0, d0) < 0.5) return;  // the scene's beam has no direction
  mat3 frame = basis(d0);
  float r = sqrt(rand()) * u.beam_radius;
  float a = rand() * TAU;
  vec3 ro = u.beam_origin + frame[0] * r * cos(a) + frame[1] * r * sin(a);
  // Bell-shaped (four-term Irwin–Hall) spread along Z: the beam's edge fades like a real one.
  float jz = (rand() + rand() + rand() + rand() - 2.0) * u.divergence * 0.5;
  vec3 rd = normalize(d0 + vec3(0.0, 0.0, jz));

  float n_glass = sellmeier_ior(wl, u.sellmeier_b, u.sellmeier_c);
  PrismGlass glass = scene_glass();
  for (int bounce = 0; bounce < 6; ++bounce) {
    GlassSlab h = slab_glass(glass, ro - u.prism_center, rd);
    if (!h.hit) break;
    // From inside the glass the exit face comes back directly.
    bool outside = h.t_near > 1e-4;
    float t = outside ? h.t_near : h.t_far;
    vec3 hn = outside ? h.n_near : h.n_far;
    vec3 p = ro + rd * t;
    bool entering = dot(rd, hn) < 0.0;
    vec3 nrm = entering ? hn : -hn;
    float eta_i = entering ? 1.0 : n_glass;
    float eta_t = entering ? n_glass : 1.0;
    float cos_i = clamp(dot(-rd, nrm), 0.0, 1.0);
    float refl = fresnel_dielectric(cos_i, eta_i, eta_t);
    float eta = eta_i / eta_t;
    float k = 1.0 - eta * eta * (1.0 - cos_i * cos_i);
    // Ideally coated glass: reflected and totally reflected strays are absorbed, so choosing by
    // the Fresnel transmittance keeps the main fan unbiased.
    if (!(k >= 0.0 && rand() > refl)) return;
    rd = normalize(eta * rd + (eta * cos_i - sqrt(k)) * nrm);
    ro = p + rd * 1e-3;
  }

  vec3 wn = u.wall_normal;
  float denom = dot(rd, wn);
  if (!(abs(denom) >= 1e-6)) return;
  float t_wall = dot(u.wall_point - ro, wn) / denom;
  if (!(t_wall > 0.0)) return;
  vec3 hit = ro + rd * t_wall;
  mat3 axes = basis(wn);
  float su = dot(hit - u.wall_point, axes[0]) / u.wall_half_u;
  float sv = dot(hit - u.wall_point, axes[1]) / u.wall_half_v;
  // Written so that NaN fails too; uint() below then only sees values in [0, res].
  if (!(abs(su) <= 1.0) || !(abs(sv) <= 1.0)) return;
  uint iu = uint((su * 0.5 + 0.5) * float(u.wall_res_u));
  uint iv = uint((sv * 0.5 + 0.5) * float(u.wall_res_v));
  if (iu >= u.wall_res_u || iv >= u.wall_res_v) return;
  uint base = (iv * u.wall_res_u + iu) * 3u;
  FIXED_DEPOSIT(caustic[base], to_fixed(power.r));
  FIXED_DEPOSIT(caustic[base + 1u], to_fixed(power.g));
  FIXED_DEPOSIT(caustic[base + 2u], to_fixed(power.b));
}
