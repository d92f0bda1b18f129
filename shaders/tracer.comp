#version 460
#extension GL_GOOGLE_include_directive : require
// The spectral prism tracer: one invocation per pixel traces one eye path at one wavelength drawn
// from the beam's band, so the glass disperses white light by its real Sellmeier index, and adds
// the sample to the pixel's texel of the accumulation (rgb = radiance sums, a = sample count).
//
// The scene: the harness glass (a convex plane list, no mesh), the screen plane coloured by the
// photon caustic, a soft environment, and in dark studio mode (u.mode = 1) a one-sided softbox, a
// near-black floor and single-scatter glow of the beam and of the fans computed on the host.
//
// Loop budget (the CPU driver silently ends an invocation group's loops after 65,535 iterations
// in all): one sample per dispatch; at most 8 glass interactions, each a slab test and an exit
// normal search over at most 130 planes, plus one more slab test for the glow: at most
// 8 × 2 × 130 + 130 plane tests a pixel.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "shared/tracer_uniforms.glsl"

layout(set = 0, binding = 1, rgba32f) uniform image2D accum;
layout(set = 0, binding = 2, std430) readonly buffer Caustic { uint caustic[]; };

const float PI = 3.14159265;
const float TAU = 6.28318531;
const float INF = 1e30;

#include "shared/gem_random.glsl"
#include "shared/spectrum.glsl"
#include "shared/optics.glsl"
#define GLASS_SHARED_PLANES
#include "shared/prism_glass.glsl"
#include "shared/fixed_point.glsl"

PrismGlass scene_glass() {
  return PrismGlass(u.shape, u.prism_sides, u.prism_radius, u.prism_half_len, u.prism_roll, u.prism_bevel,
                    u.prism_yaw);
}

struct PrismHit {
  float t;
  vec3 n;  // 0 when the ray started inside the glass
  bool hit;
};

// ro relative to the glass centre.
PrismHit intersect_prism(vec3 ro, vec3 rd) {
  GlassSlab s = slab_glass(scene_glass(), ro, rd);
  if (!s.hit) return PrismHit(INF, vec3(0.0), false);
  if (s.t_near > 1e-4) return PrismHit(s.t_near, s.n_near, true);
  return PrismHit(s.t_far, vec3(0.0), true);
}

// The normal of the plane p (relative to the centre) lies furthest outside of; the first wins ties.
vec3 exit_normal(vec3 p) {
  PrismGlass g = scene_glass();
  float best = -INF;
  vec3 normal = vec3(0.0, 0.0, 1.0);
  uint count = plane_count(g);
  for (uint i = 0u; i < count; ++i) {
    vec4 pl = glass_plane(g, i);
    float s = dot(p, pl.xyz) - pl.w;
    if (s > best) {
      best = s;
      normal = pl.xyz;
    }
  }
  return normal;
}

// The caustic at a world point on the screen plane, or (−1, −1, −1) off the screen.
vec3 sample_caustic(vec3 p) {
  mat3 axes = basis(u.wall_normal);
  float su = dot(p - u.wall_point, axes[0]) / u.wall_half_u;
  float sv = dot(p - u.wall_point, axes[1]) / u.wall_half_v;
  // Written so that NaN fails too; uint() below then only sees values in [0, res].
  if (!(abs(su) <= 1.0) || !(abs(sv) <= 1.0)) return vec3(-1.0);
  uint iu = uint((su * 0.5 + 0.5) * float(u.wall_res_u));
  uint iv = uint((sv * 0.5 + 0.5) * float(u.wall_res_v));
  if (iu >= u.wall_res_u || iv >= u.wall_res_v) return vec3(-1.0);
  uint base = (iv * u.wall_res_u + iu) * 3u;
  return vec3(from_fixed(caustic[base]), from_fixed(caustic[base + 1u]), from_fixed(caustic[base + 2u])) *
         u.caustic_scale;
}

// Distance to the softbox's emitting face, or INF.
float hit_key_light(vec3 ro, vec3 rd) {
  if (!(u.light_emit.x > 0.0)) return INF;
  vec3 n = normalize(cross(u.light_u, u.light_v));
  float dn = dot(rd, n);
  if (!(dn < -1e-6)) return INF;  // only the emitting face is seen
  float t = dot(u.light_pos - ro, n) / dn;
  if (!(t >= 1e-3)) return INF;
  vec3 q = ro + rd * t - u.light_pos;
  if (!(abs(dot(q, normalize(u.light_u))) <= length(u.light_u)) ||
      !(abs(dot(q, normalize(u.light_v))) <= length(u.light_v))) {
    return INF;
  }
  return t;
}

// Exact Lambertian form factor of the softbox seen from p with normal n (Lambert's contour
// integral over its four edges).
float key_form_factor(vec3 p, vec3 n) {
  if (!(u.light_emit.x > 0.0)) return 0.0;
  vec3 c[4];
  c[0] = normalize(u.light_pos + u.light_u + u.light_v - p);
  c[1] = normalize(u.light_pos - u.light_u + u.light_v - p);
  c[2] = normalize(u.light_pos - u.light_u - u.light_v - p);
  c[3] = normalize(u.light_pos + u.light_u - u.light_v - p);
  float acc = 0.0;
  for (int i = 0; i < 4; ++i) {
    vec3 a = c[i];
    vec3 b = c[(i + 1) % 4];
    vec3 e = cross(a, b);
    if (dot(e, e) > 0.0) acc += acos(clamp(dot(a, b), -1.0, 1.0)) * dot(normalize(e), n);
  }
  return abs(acc) * 0.5 / PI;
}

vec3 sample_env(vec3 dir, bool primary) {
  if (u.mode == 1u) {
    if (primary) return vec3(0.0);  // the lens sees pure black
    // A soft tent behind the camera with a brighter window up and to the left.
    float side = smooth_step(-0.15, 0.65, dot(dir, -u.cam_fwd));
    float vert = 0.5 + 0.5 * clamp(dir.y * 0.8 + 0.4, 0.0, 1.0);
    float key = 0.40 + 1.80 * smooth_step(-0.6, 0.9, dot(dir, normalize(vec3(-0.5, 0.55, 0.7))));
    return vec3(0.46, 0.462, 0.475) * side * vert * key;
  }
  float t = clamp(dir.y * 0.5 + 0.5, 0.0, 1.0);
  vec3 sky = mix(vec3(0.02, 0.02, 0.025), vec3(0.12, 0.14, 0.2), t);
  // A faint horizon line at dir.y = −0.15, 0.02 wide (a falling ramp: smooth_step, not smoothstep).
  return sky + vec3(0.05 * smooth_step(0.02, 0.0, abs(dir.y + 0.15)));
}

// One eye path; display RGB.
vec3 trace(vec3 ro, vec3 rd, float lambda_nm) {
  float n_glass = sellmeier_ior(lambda_nm, u.sellmeier_b, u.sellmeier_c);
  // One spectral sample stands in for the whole band.
  vec3 wl_rgb = xyz_to_srgb_linear(wavelength_to_xyz(lambda_nm)) * 3.0;
  vec3 tint = vec3(1.0);
  for (int bounce = 0; bounce < 8; ++bounce) {
    PrismHit h = intersect_prism(ro - u.prism_center, rd);
    if (!h.hit) {
      float t_light = bounce > 0 ? hit_key_light(ro, rd) : INF;  // camera rays never see the softbox
      float t_wall = INF;
      float dn = dot(rd, u.wall_normal);
      if (dn < 0.0) {
        float t = dot(u.wall_point - ro, u.wall_normal) / dn;
        if (t > 1e-3) t_wall = t;
      }
      if (t_light < t_wall) return tint * u.light_emit;
      if (t_wall < INF) {
        vec3 p = ro + rd * t_wall;
        vec3 caus = sample_caustic(p);
        if (u.mode == 1u) {
          // The plane is the floor: a faint pool and the softbox's light, confined around the glass.
          vec3 rel = p - u.prism_center;
          float grid = exp(-(rel.x * rel.x + p.z * p.z) / 9.0);
          vec3 c = vec3(0.0022 * exp(-(p.x * p.x + p.z * p.z) / 30.0)) +
                   key_form_factor(p, vec3(0.0, 1.0, 0.0)) * u.light_emit * 0.014 * grid;
          if (caus.x >= 0.0) c += caus;
          return c;
        }
        if (caus.x >= 0.0) return vec3(0.015) + caus;  // dim ambient plus the caustic, never tinted
      }
      vec3 env = sample_env(rd, bounce == 0) * tint;
      // A bright core straight up the beam (no beam, no core).
      if (dot(u.beam_dir, u.beam_dir) > 0.5) env += vec3(pow(max(0.0, dot(normalize(rd), -u.beam_dir)), 4000.0) * 6.0);
      return env;
    }
    vec3 p = ro + rd * h.t;
    vec3 n;
    bool entering;
    if (dot(h.n, h.n) < 0.5) {
      n = exit_normal(p - u.prism_center);
      entering = false;
    } else {
      n = h.n;
      entering = dot(rd, n) < 0.0;
    }
    float eta_i = entering ? 1.0 : n_glass;
    float eta_t = entering ? n_glass : 1.0;
    vec3 nrm = entering ? n : -n;
    float cos_i = clamp(dot(-rd, nrm), 0.0, 1.0);
    float refl = fresnel_dielectric(cos_i, eta_i, eta_t);
    float eta = eta_i / eta_t;
    float k = 1.0 - eta * eta * (1.0 - cos_i * cos_i);
    // rand() is drawn only when refraction is possible.
    if (k >= 0.0 && rand() > refl) {
      rd = normalize(eta * rd + (eta * cos_i - sqrt(k)) * nrm);
      tint = wl_rgb;
    } else {
      rd = normalize(reflect(rd, nrm));
    }
    ro = p + rd * 1e-3;
  }
  return vec3(0.0);  // still inside after 8 interactions
}

// Single scatter from a thin segment a–b seen along a ray: (Lorentzian glow, position along it).
vec2 segment_glow(vec3 ro, vec3 rd, float tmax, vec3 a, vec3 b, float sigma) {
  float len = max(length(b - a), 1e-4);
  vec3 v = (b - a) / len;
  vec3 w0 = ro - a;
  float beta = dot(rd, v);
  float denom = 1.0 - beta * beta;
  if (denom < 1e-5) return vec2(0.0);
  float delta = dot(rd, w0);
  float eps = dot(v, w0);
  float s = clamp((beta * eps - delta) / denom, 0.02, tmax);
  float t = clamp((eps - beta * delta) / denom, 0.0, len);
  float dist = distance(ro + rd * s, a + v * t);
  return vec2(sigma * sigma / (sigma * sigma + dist * dist), t / len);
}

float beam_glow_for(vec3 ro, vec3 rd, float tmax, float t_inside, vec3 entry, vec3 exit_point) {
  vec2 g = segment_glow(ro, rd, tmax, u.beam_origin, entry, u.glow_sigma);
  float acc = g.x * (0.35 + 0.65 * g.y * g.y);  // brighter toward the glass
  if (t_inside > 0.0) acc += 0.55 * segment_glow(ro, rd, t_inside, entry, exit_point, u.glow_sigma * 1.5).x;
  float s = clamp(dot(entry - ro, rd), 0.0, tmax);
  float dist = distance(ro + rd * s, entry);
  float gf = 0.01 / (0.01 + dist * dist);  // the entry flare
  return acc + gf * gf * 1.4;
}

// One fan as a sheet spanned by its two band-edge directions.
vec3 fan_wedge(vec3 ro, vec3 rd, float tmax, vec3 origin, vec3 d_red, vec3 d_violet, float lam_lo) {
  vec3 dr = normalize(d_red);
  vec3 dv = normalize(d_violet);
  vec3 pn = cross(dr, dv);
  if (length(pn) < 1e-5) return vec3(0.0);  // a degenerate fan is dark
  pn = normalize(pn);
  float rdn = dot(rd, pn);
  if (abs(rdn) < 1e-5) return vec3(0.0);
  float s = dot(origin - ro, pn) / rdn;
  if (s <= 0.0 || s >= tmax) return vec3(0.0);
  vec3 q = ro + rd * s;
  vec3 rel = q - origin;
  float r = length(rel);
  if (r < 1e-4 || q.y <= 0.0) return vec3(0.0);
  vec3 e2 = normalize(dv - dr * dot(dv, dr));
  float x1 = dot(rel, dr);
  float x2 = dot(rel, e2);
  float span = acos(clamp(dot(dr, dv), -1.0, 1.0));
  float f = atan(x2, x1) / max(span, 1e-4);  // 0 at the red edge, 1 at violet
  float edge = smooth_step(-0.06, 0.06, f) * (1.0 - smooth_step(0.94, 1.06, f));
  if (edge <= 0.0 || x1 <= 0.0) return vec3(0.0);
  float lambda_nm = mix(u.beam_hi_nm, max(lam_lo, u.beam_lo_nm), clamp(f, 0.0, 1.0));
  vec3 col = max(xyz_to_srgb_linear(wavelength_to_xyz(lambda_nm)), vec3(0.0));
  float sheet = 1.0 / max(abs(dot(normalize(rd), pn)), 0.10);  // seen edge-on it gathers more fog
  float fall = 1.0 / (0.55 + 0.30 * r * r);
  float fade = smooth_step(0.0, 0.42, q.y) * exp(-0.16 * r);
  return col * edge * fall * min(sheet, 6.0) * fade * u.fan_glow * 0.10;
}

// The two solutions cross-fade by their beam shares while an edge sweeps through the beam.
vec3 darkside_glow(vec3 ro, vec3 rd, float tmax, float t_inside) {
  float gsum = beam_glow_for(ro, rd, tmax, t_inside, u.fan_entry, u.fan_origin) * u.fan_w1;
  if (u.fan_w2 > 0.0) gsum += beam_glow_for(ro, rd, tmax, t_inside, u.fan2_entry, u.fan2_origin) * u.fan_w2;
  vec3 acc = vec3(gsum * u.beam_glow);
  acc += fan_wedge(ro, rd, tmax, u.fan_origin, u.fan_dir_red, u.fan_dir_violet, u.fan_lam_lo) * u.fan_w1;
  acc += fan_wedge(ro, rd, tmax, u.fan2_origin, u.fan2_dir_red, u.fan2_dir_violet, u.fan2_lam_lo) * u.fan_w2;
  return acc;
}

void main() {
  load_glass_planes(scene_glass());  // before any invocation returns
  uvec2 px = gl_GlobalInvocationID.xy;
  if (px.x >= u.width || px.y >= u.height) return;
  rng_state = pcg(px.x + px.y * u.width + u.seed * 9781u);
  float jx = rand();
  float jy = rand();
  vec2 uv = (vec2(px) + vec2(jx, jy)) / vec2(float(u.width), float(u.height));
  vec2 ndc = uv * 2.0 - 1.0;
  float aspect = float(u.width) / float(u.height);
  // Row 0 is the top of the image.
  vec3 dir = normalize(u.cam_fwd + u.cam_right * (ndc.x * aspect * u.tan_half_fov) -
                       u.cam_up * (ndc.y * u.tan_half_fov));
  float lambda_nm = mix(u.beam_lo_nm, u.beam_hi_nm, rand());
  vec3 rgb = trace(u.cam_pos, dir, lambda_nm);

  if (u.mode == 1u) {
    PrismHit h0 = intersect_prism(u.cam_pos - u.prism_center, dir);
    float t_floor = INF;
    float dn = dot(dir, u.wall_normal);
    if (dn < 0.0) {
      float tw = dot(u.wall_point - u.cam_pos, u.wall_normal) / dn;
      if (tw > 0.0) t_floor = tw;
    }
    float t0 = min(h0.hit ? h0.t : INF, t_floor);
    float t_inside = h0.hit ? t_floor : 0.0;
    rgb += darkside_glow(u.cam_pos, dir, t0, t_inside);
  }

  vec4 prev = imageLoad(accum, ivec2(px));
  if (u.frame_index == 0u) prev = vec4(0.0);
  // One bad path must not poison the pixel for the rest of its accumulation.
  if (non_finite(rgb)) rgb = vec3(0.0);
  imageStore(accum, ivec2(px), vec4(prev.rgb + max(rgb, vec3(0.0)), prev.a + 1.0));
}
