#version 460
#extension GL_GOOGLE_include_directive : require
// The cloud deck: a broken cumulus slab seen from below against a blue sky, lit by a warm sun,
// through one of two transports over the same density field: a jittered ray march with a
// multiple-scattering approximation (mode 0) or delta-tracking volumetric path tracing (mode 1).
// Fixed-count loops (noise corners, fbm octaves, scattering octaves) are written out so the only
// loops are the marches and free flights, which the host bounds per dispatch on the CPU driver.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

#include "shared/uniform_slot.glsl"
layout(std140, set = 0, binding = 0) uniform CloudUniforms {
  vec3 cam_pos;
  float tan_half_fov;
  vec3 cam_fwd;
  float exposure;
  vec3 cam_right;
  float sigma;
  vec3 cam_up;
  float g;
  vec3 sun_dir;
  float albedo;
  vec3 sun_rad;
  uint mode;
  uint width;
  uint height;
  uint frame_index;
  uint seed;
  uint batch;
  uint _b0;
  uint _b1;
  uint _b2;
} u_record[1];
#define u u_record[UNIFORM_SLOT]  // (shared/uniform_slot.glsl says why)

layout(set = 0, binding = 1, rgba32f) uniform image2D accum;

const float Z0 = 6.0;
const float Z1 = 16.0;
const vec3 HORIZON = vec3(0.42, 0.62, 0.86);
const vec3 ZENITH = vec3(0.03, 0.13, 0.50);
const float SKY_STRENGTH = 0.8;
const float PI = 3.14159265;

uint rng;

float rand() {
  rng = rng * 747796405u + 2891336453u;
  uint w = ((rng >> ((rng >> 28u) + 4u)) ^ rng) * 277803737u;
  w = (w >> 22u) ^ w;
  return float(w) * (1.0 / 4294967296.0);
}

float h3(ivec3 ip) {
  uint n = (uint(ip.x) * 1597334677u) ^ (uint(ip.y) * 3812015801u) ^ (uint(ip.z) * 2798796415u);
  n ^= n >> 16u;
  n *= 0x7feb352du;
  n ^= n >> 15u;
  n *= 0x846ca68bu;
  n ^= n >> 16u;
  return float(n) * (1.0 / 4294967295.0);
}

float vnoise(vec3 p) {
  vec3 fl = floor(p);
  ivec3 c = ivec3(fl);
  vec3 f = p - fl;
  vec3 q = f * f * f * (f * (f * 6.0 - 15.0) + 10.0);
  float x00 = mix(h3(c + ivec3(0, 0, 0)), h3(c + ivec3(1, 0, 0)), q.x);
  float x10 = mix(h3(c + ivec3(0, 1, 0)), h3(c + ivec3(1, 1, 0)), q.x);
  float x01 = mix(h3(c + ivec3(0, 0, 1)), h3(c + ivec3(1, 0, 1)), q.x);
  float x11 = mix(h3(c + ivec3(0, 1, 1)), h3(c + ivec3(1, 1, 1)), q.x);
  return mix(mix(x00, x10, q.y), mix(x01, x11, q.y), q.z);
}

// fbm with the octave loop written out (3, 4 and 5 octaves are used).
#define FBM_OCTAVE v += a * vnoise(q); q = q * 2.13 + vec3(11.7, 5.3, 7.1); a *= 0.5;
float fbm3(vec3 p) { float v = 0.0, a = 0.5; vec3 q = p; FBM_OCTAVE FBM_OCTAVE FBM_OCTAVE return v; }
float fbm4(vec3 p) { float v = 0.0, a = 0.5; vec3 q = p; FBM_OCTAVE FBM_OCTAVE FBM_OCTAVE FBM_OCTAVE return v; }
float fbm5(vec3 p) {
  float v = 0.0, a = 0.5;
  vec3 q = p;
  FBM_OCTAVE FBM_OCTAVE FBM_OCTAVE FBM_OCTAVE FBM_OCTAVE
  return v;
}

float remap01(float v, float lo, float hi) { return clamp((v - lo) / max(hi - lo, 1e-5), 0.0, 1.0); }

float density(vec3 p) {
  if (p.z < Z0 || p.z > Z1) return 0.0;
  float h = (p.z - Z0) / (Z1 - Z0);
  float profile = smoothstep(0.0, 0.18, h) * (1.0 - smoothstep(0.45, 1.0, h));
  float coverage = fbm4(vec3(0.05 * p.x, 0.05 * p.y, 7.31));
  float d = remap01(coverage, 0.50, 0.68) * profile;
  if (d < 1e-3) return 0.0;
  float shape = fbm5(0.11 * p);
  d = remap01(d, (1.0 - shape) * 0.55, 1.0);
  if (d < 1e-3) return 0.0;
  float detail = fbm3(0.42 * p);
  return remap01(d, 0.28 * detail, 1.0);
}

vec3 sky(vec3 d) { return mix(HORIZON, ZENITH, smoothstep(-0.1, 0.45, d.z)) * SKY_STRENGTH; }

float hg(float g, float mu) {
  float den = 1.0 + g * g - 2.0 * g * mu;
  return (1.0 - g * g) / (4.0 * PI * den * sqrt(max(den, 1e-4)));
}

float phase_dual(float g, float mu) { return 0.8 * hg(g, mu) + 0.2 * hg(-0.15, mu); }

vec2 slab(vec3 ro, vec3 rd) {
  if (abs(rd.z) < 1e-5) return (ro.z >= Z0 && ro.z <= Z1) ? vec2(0.0, 300.0) : vec2(1.0, 0.0);
  float ta = (Z0 - ro.z) / rd.z, tb = (Z1 - ro.z) / rd.z;
  return vec2(max(min(ta, tb), 0.0), min(max(ta, tb), 300.0));
}

float sun_od_march(vec3 p) {
  vec2 s = slab(p, u.sun_dir);
  float len = min(s.y, 16.0);
  float step_len = len / 6.0;
  float od = 0.0;
  for (int i = 0; i < 6; ++i) od += density(p + u.sun_dir * (float(i) + rand()) * step_len) * step_len;
  return od * u.sigma;
}

vec3 trace_march(vec3 ro, vec3 rd) {
  vec2 iv = slab(ro, rd);
  vec3 col = vec3(0.0);
  float tr = 1.0;
  if (iv.y > iv.x) {
    float dt = (iv.y - iv.x) / 96.0;
    float t = iv.x + rand() * dt;
    float mu = dot(rd, u.sun_dir);
    for (int i = 0; i < 96; ++i) {
      vec3 p = ro + rd * t;
      float d = density(p);
      if (d > 1e-3) {
        float st = u.sigma * d;
        float ss = st * u.albedo;
        float od = sun_od_march(p);
        // Three scattering octaves, weight, anisotropy and extinction shrinking each time.
        float w = 1.0, gg = u.g, e = 1.0;
        float sun = w * phase_dual(gg, mu) * exp(-od * e);
        w *= 0.62, gg *= 0.6, e *= 0.35;
        sun += w * phase_dual(gg, mu) * exp(-od * e);
        w *= 0.62, gg *= 0.6, e *= 0.35;
        sun += w * phase_dual(gg, mu) * exp(-od * e);
        float hh = (p.z - Z0) / (Z1 - Z0);
        vec3 ambient = mix(HORIZON, ZENITH, 0.35) * SKY_STRENGTH * (0.3 + 0.7 * hh) * (0.42 / PI);
        vec3 src = ss * (u.sun_rad * sun + ambient);
        float step_tr = exp(-st * dt);
        col += tr * (src - src * step_tr) / max(st, 1e-5);
        tr *= step_tr;
        if (tr < 1e-3) break;
      }
      t += dt;
    }
  }
  return col + tr * sky(rd);
}

float transmittance_ratio(vec3 p, vec3 dir) {
  vec2 iv = slab(p, dir);
  float T = 1.0;
  float t = iv.x;
  for (int i = 0; i < 512; ++i) {
    t -= log(1.0 - rand()) / u.sigma;
    if (!(t < iv.y)) break;
    T *= 1.0 - density(p + dir * t);
    if (T < 3e-3) return 0.0;
  }
  return T;
}

vec3 sample_hg_dir(vec3 w) {
  float g = u.g;
  float ct;
  if (abs(g) < 1e-3) {
    ct = 1.0 - 2.0 * rand();
  } else {
    float s = (1.0 - g * g) / (1.0 - g + 2.0 * g * rand());
    ct = (1.0 + g * g - s * s) / (2.0 * g);
  }
  float st = sqrt(max(0.0, 1.0 - ct * ct));
  float phi = 2.0 * PI * rand();
  vec3 a = abs(w.z) > 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 0.0, 1.0);
  vec3 t1 = normalize(cross(a, w));
  vec3 t2 = cross(w, t1);
  return normalize(w * ct + (t1 * cos(phi) + t2 * sin(phi)) * st);
}

vec3 trace_path(vec3 ro, vec3 rd) {
  vec3 col = vec3(0.0);
  float tp = 1.0;
  for (int bounce = 0; bounce < 6; ++bounce) {
    vec2 iv = slab(ro, rd);
    bool hit = false;
    float t = iv.x;
    if (iv.y > iv.x) {
      for (int i = 0; i < 1024; ++i) {
        t -= log(1.0 - rand()) / u.sigma;
        if (!(t < iv.y)) break;
        if (rand() < density(ro + rd * t)) {
          hit = true;
          break;
        }
      }
    }
    if (!hit) {
      col += tp * sky(rd);
      return col;
    }
    vec3 p = ro + rd * t;
    float T = transmittance_ratio(p, u.sun_dir);
    if (T > 0.0) col += tp * u.albedo * hg(u.g, dot(rd, u.sun_dir)) * T * u.sun_rad;
    tp *= u.albedo;
    rd = sample_hg_dir(rd);
    ro = p;
    if (bounce >= 3) {
      float q = clamp(tp, 0.05, 0.95);
      if (rand() > q) return col;
      tp /= q;
    }
  }
  return col;
}

void main() {
  uvec2 gid = gl_GlobalInvocationID.xy;
  if (gid.x >= u.width || gid.y >= u.height) return;
  float aspect = float(u.width) / float(u.height);
  vec4 acc = imageLoad(accum, ivec2(gid));
  uint n = max(u.batch, 1u);
  for (uint s = 0u; s < n; ++s) {
    uint seed = (u.frame_index + s) * 2654435769u + 1u;
    rng = (gid.y * u.width + gid.x) ^ (seed * 2654435761u);
    rng = rng * 747796405u + 2891336453u;
    float px = ((float(gid.x) + rand()) / float(u.width) * 2.0 - 1.0) * u.tan_half_fov * aspect;
    float py = (1.0 - (float(gid.y) + rand()) / float(u.height) * 2.0) * u.tan_half_fov;
    vec3 rd = normalize(u.cam_fwd + u.cam_right * px + u.cam_up * py);
    vec3 c = u.mode == 0u ? trace_march(u.cam_pos, rd) : trace_path(u.cam_pos, rd);
    acc += vec4(c, 1.0);
  }
  imageStore(accum, ivec2(gid), acc);
}
