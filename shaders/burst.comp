#version 460
#extension GL_GOOGLE_include_directive : require
// The particle burst: each invocation integrates one particle outward from the origin through a
// curl-noise field and splats its streak into a fixed-point film. A particle is a pure function
// of its index, the seed and t, so frames of a sequence only extend the same paths.
// Loops: the step loop (at most 180) and the two-splat loop; noise corners are written out.
layout(local_size_x = 256, local_size_y = 1, local_size_z = 1) in;

#include "shared/uniform_slot.glsl"
layout(std140, set = 0, binding = 0) uniform BurstUniforms {
  uint width;
  uint height;
  uint count;
  uint seed;
  float t;
  uint substeps;
  float v0;
  float drag;
  float curl_scale;
  float curl_strength;
  float field_time;
  float cam_dist;
  float fov;
  float focus;
  float dof;
  float energy;
  float gravity;
  float flatten;
  uint base;  // index of this dispatch's first particle
  uint _pad1;
} u_record[1];
#define u u_record[UNIFORM_SLOT]  // (shared/uniform_slot.glsl says why)

layout(std430, set = 0, binding = 1) buffer Film { uint film[]; };

#include "shared/gem_random.glsl"
#include "shared/fixed_point.glsl"

const float TWO_PI = 6.28318530718;
const vec3 WARM = vec3(1.55, 0.66, 0.18);
const vec3 BLUE = vec3(0.24, 0.54, 1.70);

float hash3(vec3 p) {
  vec3 q = fract(p * 0.1031);
  q += dot(q, q.zyx + 31.32);
  return fract((q.x + q.y) * q.z);
}

float vnoise(vec3 x) {
  vec3 i = floor(x);
  vec3 f = fract(x);
  vec3 a = f * f * (3.0 - 2.0 * f);
  float x00 = mix(hash3(i + vec3(0, 0, 0)), hash3(i + vec3(1, 0, 0)), a.x);
  float x10 = mix(hash3(i + vec3(0, 1, 0)), hash3(i + vec3(1, 1, 0)), a.x);
  float x01 = mix(hash3(i + vec3(0, 0, 1)), hash3(i + vec3(1, 0, 1)), a.x);
  float x11 = mix(hash3(i + vec3(0, 1, 1)), hash3(i + vec3(1, 1, 1)), a.x);
  float y0 = mix(x00, x10, a.y);
  float y1 = mix(x01, x11, a.y);
  return mix(y0, y1, a.z) * 2.0 - 1.0;
}

vec3 potential(vec3 p) {
  return vec3(vnoise(p), vnoise(p + vec3(31.4, 17.2, 5.1)), vnoise(p + vec3(-8.3, 24.9, -13.7)));
}

vec3 curl(vec3 p) {
  const float e = 0.35;
  vec3 p0 = potential(p);
  vec3 dx = (potential(p + vec3(e, 0, 0)) - p0) / e;
  vec3 dy = (potential(p + vec3(0, e, 0)) - p0) / e;
  vec3 dz = (potential(p + vec3(0, 0, e)) - p0) / e;
  return vec3(dy.z - dz.y, dz.x - dx.z, dx.y - dy.x);
}

// Pixel position and view depth; x = -1 when the point is behind the eye.
vec3 project(vec3 p) {
  vec3 v = p - vec3(0.0, 0.0, u.cam_dist);
  float depth = -v.z;
  if (!(depth > 0.01)) return vec3(-1.0, -1.0, 0.0);
  float tf = tan(u.fov * 0.5);
  float aspect = float(u.width) / float(u.height);
  vec2 ndc = vec2(v.x / depth / (tf * aspect), v.y / depth / tf);
  return vec3((0.5 * ndc.x + 0.5) * float(u.width), (1.0 - (0.5 * ndc.y + 0.5)) * float(u.height), depth);
}

void deposit(uint texel, vec3 rgb) {
  FIXED_DEPOSIT(film[texel * 3u + 0u], to_fixed(rgb.r));
  FIXED_DEPOSIT(film[texel * 3u + 1u], to_fixed(rgb.g));
  FIXED_DEPOSIT(film[texel * 3u + 2u], to_fixed(rgb.b));
}

void splat(float px, float py, vec3 rgb) {
  // Written so that NaN coordinates fail every test and splat nothing.
  if (!(px >= 0.0 && py >= 0.0 && px < float(u.width) - 1.0 && py < float(u.height) - 1.0)) return;
  uint ix = uint(px), iy = uint(py);
  float fx = px - float(ix), fy = py - float(iy);
  uint t00 = iy * u.width + ix;
  deposit(t00, rgb * (1.0 - fx) * (1.0 - fy));
  deposit(t00 + 1u, rgb * fx * (1.0 - fy));
  deposit(t00 + u.width, rgb * (1.0 - fx) * fy);
  deposit(t00 + u.width + 1u, rgb * fx * fy);
}

void main() {
  // The host keeps base below count, so count - base never wraps and neither does id.
  if (gl_GlobalInvocationID.x >= u.count - u.base) return;
  uint id = u.base + gl_GlobalInvocationID.x;
  rng_state = pcg(id * 2654435761u + u.seed * 40503u + 12345u);

  float z = 2.0 * rand() - 1.0;
  float angle = rand() * TWO_PI;
  float rho = sqrt(max(0.0, 1.0 - z * z));
  vec3 dir = vec3(rho * cos(angle), z, rho * sin(angle));
  dir.y *= 1.0 - u.flatten;
  dir = normalize(dir);

  float rank = rand();
  float speed0 = u.v0 * (0.22 + 0.85 * rank) * (0.75 + 0.5 * rand());
  float ramp = clamp(1.1 * rank, 0.0, 1.0);
  vec3 colour = mix(WARM, BLUE, ramp);
  float brightness = mix(0.45, 1.60, ramp) * (0.6 + 0.8 * rand());

  vec3 pos = dir * 0.03 * sqrt(rand());
  vec3 vel = dir * speed0;
  uint steps = max(1u, u.substeps);
  float dt = u.t / float(steps);
  vec3 prev = project(pos);

  for (uint s = 0u; s < steps; ++s) {
    float age = float(s) / float(steps);
    float r = length(pos);
    float g = u.curl_strength * smoothstep(0.0, 0.8, r);
    vel += curl(pos * u.curl_scale + vec3(0.0, 0.0, u.field_time)) * g * dt;
    vel.y -= u.gravity * dt;
    vel *= exp(-u.drag * dt);
    pos += vel * dt;
    vec3 cur = project(pos);

    float core = 0.03 + 0.97 * smoothstep(0.0, 0.65, r);
    float kill = 1.0 - ramp * (1.0 - smoothstep(0.0, 0.60, r));
    float e = u.energy * brightness * smoothstep(0.0, 0.10, age) * (1.0 - 0.35 * age) * core * kill;

    float coc = u.dof * abs(cur.z - u.focus);
    float jr = coc * sqrt(rand());
    float ja = rand() * TWO_PI;
    vec2 jitter = vec2(jr * cos(ja), jr * sin(ja));

    if (cur.x >= 0.0 && prev.x >= 0.0) {
      for (uint k = 0u; k < 2u; ++k) {
        vec2 at = mix(prev.xy, cur.xy, (float(k) + 0.5) * 0.5) + jitter;
        splat(at.x, at.y, colour * e * 0.5);
      }
    } else if (cur.x >= 0.0) {
      splat(cur.x + jitter.x, cur.y + jitter.y, colour * e);
    }
    prev = cur;
  }
}
