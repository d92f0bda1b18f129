// The gem tracer's participating media, marched along the camera ray only and composited by
// main: the drifting teal smoke of the black-void studio and the explosion volume (a fireball
// that ages into smoke). Both are deterministic marches; the smoke spends one random draw per
// sample on its start offset, the explosion none.
//
// Included by gem.comp before the path loop (it uses u, rand and smooth_step_knob).

// ---------------------------------------------------------------------------------------------
// 3D value noise
// ---------------------------------------------------------------------------------------------

vec3 hash33(vec3 p) {
  vec3 q = vec3(dot(p, vec3(127.1, 311.7, 74.7)), dot(p, vec3(269.5, 183.3, 246.1)),
                dot(p, vec3(113.5, 271.9, 124.6)));
  q = fract(sin(q) * 43758.5453);
  return q * 2.0 - 1.0;
}

// Trilinear value noise over the x component of hash33 at the cell corners (x, then y, then z).
float vnoise3(vec3 p) {
  vec3 i = floor(p);
  vec3 f = fract(p);
  vec3 w = f * f * (3.0 - 2.0 * f);
  float c000 = hash33(i).x;
  float c100 = hash33(i + vec3(1.0, 0.0, 0.0)).x;
  float c010 = hash33(i + vec3(0.0, 1.0, 0.0)).x;
  float c110 = hash33(i + vec3(1.0, 1.0, 0.0)).x;
  float c001 = hash33(i + vec3(0.0, 0.0, 1.0)).x;
  float c101 = hash33(i + vec3(1.0, 0.0, 1.0)).x;
  float c011 = hash33(i + vec3(0.0, 1.0, 1.0)).x;
  float c111 = hash33(i + vec3(1.0, 1.0, 1.0)).x;
  float x00 = mix(c000, c100, w.x);
  float x10 = mix(c010, c110, w.x);
  float x01 = mix(c001, c101, w.x);
  float x11 = mix(c011, c111, w.x);
  return mix(mix(x00, x10, w.y), mix(x01, x11, w.y), w.z);
}

float fbm3(vec3 p) {
  float sum = 0.0;
  float amp = 0.5;
  float freq = 1.0;
  for (int i = 0; i < 4; i++) {
    sum += amp * vnoise3(p * freq);
    amp *= 0.5;
    freq *= 2.03;
  }
  return sum;
}

// Billowy turbulence: |noise| gives round tops and sharp valleys.
float turb3(vec3 p) {
  float sum = 0.0;
  float amp = 0.5;
  float freq = 1.0;
  for (int i = 0; i < 5; i++) {
    sum += amp * abs(vnoise3(p * freq));
    amp *= 0.5;
    freq *= 2.03;
  }
  return sum;
}

float fbm3_oct(vec3 p, int octaves) {
  float sum = 0.0;
  float amp = 0.5;
  for (int i = 0; i < octaves; i++) {
    sum += amp * vnoise3(p);
    p *= 2.02;
    amp *= 0.5;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// Smoke
// ---------------------------------------------------------------------------------------------

// Smoke density at p. The room fills from the top as smoke_t grows to 2.2 (a descending front),
// then a clearing opens around a point on the left and pushes the smoke into a dense ring.
float smoke_density(vec3 p) {
  float t = u.smoke_t;
  vec3 drift = vec3(0.16 * t, 0.05 * t, 0.10 * t);

  // The descending front first: above it there is no smoke at all, whatever the noise says.
  float fill = smooth_step(0.0, 2.2, t);
  // fbm3 stays within +-0.9375, so the front never dips below this height: a point under it is
  // clear air without evaluating the noise (same result, most of the march's cost).
  if (p.y < mix(9.0, -3.0, fill) - 3.5) return 0.0;
  float edge = fbm3(vec3(p.x, 0.0, p.z) * 0.5 + drift) * 3.6;
  float front = mix(9.0, -3.0, fill) + edge;
  float gate = smooth_step(front, front + 1.4, p.y);
  if (gate <= 0.0) return 0.0;

  vec3 q = p * 0.55 + drift;
  vec3 w = vec3(fbm3(q * 0.7 + vec3(0.0, 0.28 * t, 1.7)), fbm3(q * 0.7 + vec3(4.2, 0.20 * t, 2.1)),
                fbm3(q * 0.7 + vec3(-2.3, 0.24 * t, 8.8)));
  q = q + w * 1.7;
  float dens = smooth_step(0.16, 0.58, turb3(q * 1.05));
  float d = dens * gate;

  float breath = smooth_step(1.9, 3.4, t);
  vec3 centre = vec3(-2.1, 3.0, 0.4);
  float rr = length(p - centre);
  float r_edge = 7.0 * breath;
  float wobble = fbm3(p * 0.6 + drift) * 0.9;
  float clear = smooth_step(r_edge - 2.0 + wobble, r_edge + wobble, rr);
  float ring = exp(-0.9 * (rr - r_edge) * (rr - r_edge)) * step(0.02, breath);
  return d * clear + d * ring * 1.4;
}

// The smoke along the camera ray up to its first surface t_hit: in-scattered rgb and
// transmittance a. Only black-void scenes with a tint have smoke; the others return clear air
// without a random draw.
vec4 smoke_along(vec3 ro, vec3 rd, float t_hit) {
  if (!SMOKE_ON) return vec4(0.0, 0.0, 0.0, 1.0);
  const float t0 = 0.2;
  float t1 = min(t_hit, 18.0);
  if (t1 <= t0) return vec4(0.0, 0.0, 0.0, 1.0);
  const int STEPS = 28;
  float dt = (t1 - t0) / float(STEPS);
  vec3 scatter = u.env_tint * 0.42;
  const float k = 1.05;
  vec3 key = normalize(vec3(0.55, 0.85, -0.35));
  float jitter = rand() * dt;
  float T = 1.0;
  vec3 L = vec3(0.0);
  for (int i = 0; i < STEPS; i++) {
    vec3 p = ro + rd * (t0 + jitter + (float(i) + 0.5) * dt);
    float sigma = smoke_density(p) * k;
    if (sigma > 1e-4) {
      float a = 1.0 - exp(-sigma * dt);
      float lit = 0.16 + 1.35 * clamp(0.5 + 0.5 * dot(normalize(p - ro), key), 0.0, 1.0);
      L += T * a * scatter * lit;
      T *= 1.0 - a;
    }
  }
  return vec4(L, T);
}

// ---------------------------------------------------------------------------------------------
// Explosion
// ---------------------------------------------------------------------------------------------

const float EXPL_MAX_DENSITY = 2.5;
const float EXPL_EXTINCTION = 1.35;  // per unit density
const vec3 FIRE_COOL = vec3(1.0, 0.12, 0.02);
const vec3 FIRE_MID = vec3(1.0, 0.55, 0.18);
const vec3 FIRE_HOT = vec3(1.0, 0.92, 0.75);

// Density of the blast at p: a noisy ball that, as it ages, gets holes, rises and (for a ground
// burst) stretches into a column.
float expl_density(vec3 p) {
  float r0 = u.expl.w;
  if (r0 <= 0.0) return 0.0;
  float age = u.expl2.x;
  vec3 q = (p - u.expl.xyz) / r0;
  q.y = q.y / (1.0 + u.expl2.z * age * 1.35);
  float r = length(q);
  if (r > 1.4) return 0.0;
  float n = fbm3_oct(q * (3.4 + 2.4 * age) + vec3(0.0, -2.2 * age, 0.0), 5);
  float d = smooth_step_knob(0.55 + 0.85 * n, 0.30, r);
  float holes = fbm3_oct(q * 3.2 + vec3(7.0, 2.5 * age, 3.0), 4);
  d = d * clamp((holes - 0.35 * age) / max(1.0 - 0.35 * age, 1e-4), 0.0, 1.0);
  float lift = smooth_step(-1.1, 0.5, q.y + 0.9 * age);
  return clamp(d * lift * (EXPL_MAX_DENSITY - 0.4 * age), 0.0, EXPL_MAX_DENSITY);
}

// Fire light of density d at p: hot in the young core, gone once the blast has fully aged.
vec3 expl_emission(vec3 p, float d) {
  float age = u.expl2.x;
  float r = length((p - u.expl.xyz) / max(u.expl.w, 1e-4));
  float heat = clamp((1.15 - r) * (1.0 - age * age) * d * d * 0.9, 0.0, 1.0);
  vec3 colour = mix(mix(FIRE_COOL, FIRE_MID, heat), FIRE_HOT, heat * heat);
  return colour * heat * heat * u.expl2.y;
}

// Entry and exit distances of the ray through the sphere (c, rad); (1, -1) when it misses.
vec2 sphere_span(vec3 ro, vec3 rd, vec3 c, float rad) {
  vec3 oc = ro - c;
  float b = dot(oc, rd);
  float disc = b * b - (dot(oc, oc) - rad * rad);
  if (disc < 0.0) return vec2(1.0, -1.0);
  float s = sqrt(disc);
  return vec2(-b - s, -b + s);
}

struct Burst {
  vec3 emit;
  float trans;
};

// The explosion along the camera ray up to its first surface tmax: emitted light and
// transmittance, marched in 56 steps across the bounding sphere.
Burst march_burst(vec3 ro, vec3 rd, float tmax) {
  Burst b;
  b.emit = vec3(0.0);
  b.trans = 1.0;
  if (u.expl.w <= 0.0) return b;
  vec2 span = sphere_span(ro, rd, u.expl.xyz, u.expl.w * (1.6 + 2.4 * u.expl2.z));
  float t0 = max(span.x, 0.0);
  float t1 = min(span.y, tmax);
  if (t1 <= t0) return b;
  const int STEPS = 56;
  float dt = (t1 - t0) / float(STEPS);
  for (int i = 0; i < STEPS; i++) {
    vec3 p = ro + rd * (t0 + (float(i) + 0.5) * dt);
    float d = expl_density(p);
    if (d > 1e-4) {
      b.emit += b.trans * expl_emission(p, d) * dt;
      b.trans *= exp(-EXPL_EXTINCTION * d * dt);
      if (b.trans < 0.003) break;
    }
  }
  return b;
}
