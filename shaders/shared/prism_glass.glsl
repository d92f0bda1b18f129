// The prism harness's glass solid: a convex intersection of half-spaces dot(p, n) <= d relative
// to the solid's centre, built from the same knobs and in the same order as harness::planes on
// the host (the first plane wins ties, so the order is part of the contract).
//
// Loop budget: sides are clamped to 3 … 64 here (harness::max_sides), so a plane list holds at
// most 2 × 64 + 2 = 130 planes and one slab test runs at most 130 loop iterations.
//
// Needs PI from the including shader. A shader that defines GLASS_SHARED_PLANES before including
// this file builds the plane list once per workgroup (load_glass_planes, which every invocation
// must reach before any early return) instead of recomputing each plane's sines and cosines in
// every slab test.

const uint GLASS_MAX_SIDES = 64u;
const uint SHAPE_PRISM = 0u;
const uint SHAPE_TETRAHEDRON = 1u;
const uint SHAPE_PYRAMID = 2u;

struct PrismGlass {
  uint shape;      // 0 prism, 1 tetrahedron, 2 pyramid; anything else is traced as a prism
  uint sides;
  float radius;
  float half_len;  // the pyramid's height is twice this
  float roll;
  float bevel;
  float yaw;       // pyramid turn about +Y
};

uint glass_sides(PrismGlass g) {
  return clamp(g.sides, 3u, GLASS_MAX_SIDES);
}

uint plane_count(PrismGlass g) {
  if (g.shape == SHAPE_TETRAHEDRON) return 4u;
  if (g.shape == SHAPE_PYRAMID) return g.bevel > 0.0 ? 9u : 5u;
  uint n = glass_sides(g);
  return g.bevel > 0.0 ? 2u * n + 2u : n + 2u;
}

// Plane i as (n, d).
vec4 get_plane(PrismGlass g, uint i) {
  if (g.shape == SHAPE_TETRAHEDRON) {
    vec3 v = i == 0u ? vec3(1.0, 1.0, 1.0) : i == 1u ? vec3(1.0, -1.0, -1.0) : i == 2u ? vec3(-1.0, 1.0, -1.0)
                                                                                      : vec3(-1.0, -1.0, 1.0);
    v = normalize(v);
    float c = cos(g.roll), s = sin(g.roll);
    return vec4(-vec3(v.x * c - v.y * s, v.x * s + v.y * c, v.z), g.radius * 0.5773502692);
  }
  if (g.shape == SHAPE_PYRAMID) {
    float w = g.radius, h = g.half_len * 2.0;
    vec4 p;
    if (i < 5u) {
      float l = sqrt(h * h + w * w);
      float d = w * h / l;
      p = i == 0u ? vec4(h / l, w / l, 0.0, d) : i == 1u ? vec4(-h / l, w / l, 0.0, d)
        : i == 2u ? vec4(0.0, w / l, h / l, d) : i == 3u ? vec4(0.0, w / l, -h / l, d) : vec4(0.0, -1.0, 0.0, 0.0);
    } else {
      float m = sqrt(2.0 * h * h + 4.0 * w * w);
      float d = (1.0 - g.bevel) * 2.0 * w * h / m;
      float sx = (i == 5u || i == 6u) ? h : -h;
      float sz = (i == 5u || i == 7u) ? h : -h;
      p = vec4(vec3(sx, 2.0 * w, sz) / m, d);
    }
    float c = cos(g.yaw), s = sin(g.yaw);
    return vec4(p.x * c + p.z * s, p.y, -p.x * s + p.z * c, p.w);
  }
  uint n = glass_sides(g);
  if (i < n) {
    float a = g.roll - PI / 2.0 + (float(i) + 0.5) / float(n) * 2.0 * PI;
    return vec4(cos(a), sin(a), 0.0, g.radius * cos(PI / float(n)));
  }
  if (i == n) return vec4(0.0, 0.0, 1.0, g.half_len);
  if (i == n + 1u) return vec4(0.0, 0.0, -1.0, g.half_len);
  float a = g.roll - PI / 2.0 + float(i - n - 2u) / float(n) * 2.0 * PI;
  return vec4(cos(a), sin(a), 0.0, g.radius * (1.0 - g.bevel));
}

#ifdef GLASS_SHARED_PLANES
shared vec4 glass_planes[2u * GLASS_MAX_SIDES + 2u];

void load_glass_planes(PrismGlass g) {
  uint count = plane_count(g);
  uint lanes = gl_WorkGroupSize.x * gl_WorkGroupSize.y * gl_WorkGroupSize.z;
  for (uint i = gl_LocalInvocationIndex; i < count; i += lanes) glass_planes[i] = get_plane(g, i);
  barrier();
}

vec4 glass_plane(PrismGlass g, uint i) {
  return glass_planes[i];
}
#else
vec4 glass_plane(PrismGlass g, uint i) {
  return get_plane(g, i);
}
#endif

// The slab test of a ray (origin relative to the centre) against every plane: entering planes
// raise t_near, the others lower t_far. `hit` needs t_near <= t_far and t_far > 1e-4.
struct GlassSlab {
  bool hit;
  float t_near;
  float t_far;
  vec3 n_near;  // the entering plane's normal (0 when none)
  vec3 n_far;   // the exit plane's normal (0 when none)
};

GlassSlab slab_glass(PrismGlass g, vec3 ro, vec3 rd) {
  GlassSlab h = GlassSlab(false, -1e30, 1e30, vec3(0.0), vec3(0.0));
  uint count = plane_count(g);
  for (uint i = 0u; i < count; ++i) {
    vec4 p = glass_plane(g, i);
    float denom = dot(rd, p.xyz);
    float dist = p.w - dot(ro, p.xyz);
    if (abs(denom) < 1e-8) {
      if (dist < 0.0) return h;
      continue;
    }
    float t = dist / denom;
    if (denom < 0.0) {
      if (t > h.t_near) {
        h.t_near = t;
        h.n_near = p.xyz;
      }
    } else if (t < h.t_far) {
      h.t_far = t;
      h.n_far = p.xyz;
    }
  }
  h.hit = h.t_near <= h.t_far && h.t_far > 1e-4;
  return h;
}
