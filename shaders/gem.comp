#version 460
#extension GL_GOOGLE_include_directive : require
// The gem tracer: one invocation per pixel traces `batch` single-wavelength light paths and adds
// them to the pixel's texel of the accumulation image (rgb = radiance sums, a = sample count).
//
// Sections, in order:
//   1. bindings and constants      5. shading toolkit
//   2. random numbers, spectrum    6. environment and background  (world switch: env, background)
//   3. 2D value noise              7. floors                       (floor switch: shade_floor)
//   4. scene intersection          8. materials                    (material switch: shade_mesh)
//                                  9. volumes, path loop, entry point
//
// When the device offers ray queries the host splices the ray-query hit_mesh (gem_rayquery.glsl)
// in front of the software traversal's definition and renames that one to hit_mesh_sw.

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;

// ---------------------------------------------------------------------------------------------
// 1. Bindings and constants
// ---------------------------------------------------------------------------------------------

#include "shared/gem_uniforms.glsl"
#include "shared/gem_mesh.glsl"

// Compile-time specialisation. The host may build the shader for one mesh and one scene:
// - GEM_MATS_KNOWN with GEM_MAT_<id> (0 to 63) and GEM_MAT_PBR, each 1 when the mesh uses that
//   built-in id (or imported materials) and 0 otherwise: the material switch keeps those rows;
// - GEM_SW_CLAY, GEM_SW_CLAY_BELOW, GEM_SW_SET_MODE, GEM_SW_CYC, GEM_SW_SMOKE, GEM_SW_HAZE,
//   GEM_SW_EXPL: the value the scene's uniforms give to the switch of that name below.
// A switch left undefined reads the uniforms, so the unspecialised shader renders any scene, and
// a specialised one renders its scene to the same bits: only code that cannot run goes.
//
// GEM_KEYED is not a uniform switch: the host sets it to 1 for the keyed frames of an alpha shot,
// whose flat backdrop is a key to be taken out again (section 6).
#ifndef GEM_MATS_KNOWN
#define GEM_MAT_0 1
#define GEM_MAT_4 1
#define GEM_MAT_5 1
#define GEM_MAT_7 1
#define GEM_MAT_8 1
#define GEM_MAT_9 1
#define GEM_MAT_10 1
#define GEM_MAT_11 1
#define GEM_MAT_13 1
#define GEM_MAT_14 1
#define GEM_MAT_15 1
#define GEM_MAT_16 1
#define GEM_MAT_17 1
#define GEM_MAT_18 1
#define GEM_MAT_19 1
#define GEM_MAT_20 1
#define GEM_MAT_21 1
#define GEM_MAT_22 1
#define GEM_MAT_23 1
#define GEM_MAT_24 1
#define GEM_MAT_25 1
#define GEM_MAT_26 1
#define GEM_MAT_27 1
#define GEM_MAT_28 1
#define GEM_MAT_29 1
#define GEM_MAT_PBR 1
#endif
#ifndef GEM_KEYED
#define GEM_KEYED 0
#endif
#ifdef GEM_SW_CLAY
#define CLAY_ON (GEM_SW_CLAY != 0)
#else
#define CLAY_ON (u.shade_clay > 0.5)
#endif
#ifdef GEM_SW_CLAY_BELOW
#define CLAY_BELOW (GEM_SW_CLAY_BELOW != 0)
#else
#define CLAY_BELOW (u.shade_clay < 0.5)
#endif
#ifdef GEM_SW_SET_MODE
#define SET_MODE (uint(GEM_SW_SET_MODE))
#else
#define SET_MODE (u.set_mode)
#endif
#ifdef GEM_SW_CYC
#define CYC_ON (GEM_SW_CYC != 0)
#else
#define CYC_ON (u.bg_vertical > 0.5)
#endif
#ifdef GEM_SW_SMOKE
#define SMOKE_ON (GEM_SW_SMOKE != 0)
#else
#define SMOKE_ON (!(u.set_mode != 0u || u.env_tint.r + u.env_tint.g + u.env_tint.b < 1e-4))
#endif
#ifdef GEM_SW_HAZE
#define HAZE_ON (GEM_SW_HAZE != 0)
#else
#define HAZE_ON (u.haze.w > 0.0)
#endif
#ifdef GEM_SW_EXPL
#define EXPL_ON (GEM_SW_EXPL != 0)
#else
#define EXPL_ON (u.expl.w > 0.0)
#endif

layout(set = 0, binding = 1, rgba32f) uniform image2D accum;
layout(set = 0, binding = 2, std430) readonly buffer GemVerts { vec4 verts[]; };    // x, y, z, tex u
layout(set = 0, binding = 3, std430) readonly buffer GemTris { uvec4 tris[]; };     // a, b, c, material
layout(set = 0, binding = 4, std430) readonly buffer GemNodes { BvhNode nodes[]; };
layout(set = 0, binding = 5, std430) readonly buffer GemNorms { vec4 norms[]; };    // nx, ny, nz, tex v
layout(set = 0, binding = 6) uniform texture2D decal_t;
layout(set = 0, binding = 7) uniform sampler decal_s;
layout(set = 0, binding = 8) uniform texture2D cc_alb;
layout(set = 0, binding = 9) uniform texture2D cc_rgh;
layout(set = 0, binding = 10) uniform sampler cc_smp;
layout(set = 0, binding = 11, std430) readonly buffer GemPbrMats { PbrMat pbr_mats[]; };
layout(set = 0, binding = 13) uniform texture2D rock_alb;
layout(set = 0, binding = 14) uniform texture2D rock_rgh;
layout(set = 0, binding = 15) uniform texture2D rock_nrm;
layout(set = 0, binding = 16) uniform texture2D met_alb;
layout(set = 0, binding = 17) uniform texture2D met_rgh;
layout(set = 0, binding = 18) uniform texture2D met_nrm;

#ifdef GEM_COUNT_SEGMENTS
// Benchmarks only: the number of path segments traced (binding 19, never in a normal build).
layout(set = 0, binding = 19, std430) buffer GemStats { uint segments; } gem_stats;
uint segments_here = 0u;
#endif

const float PI = 3.14159265;
const float TAU = 6.28318531;
const float INF = 1e30;   // the distance that means "no hit"
const float EPS = 3e-4;   // minimum hit distance and offset of new ray origins

// ---------------------------------------------------------------------------------------------
// 2. Random numbers and spectrum
// ---------------------------------------------------------------------------------------------

#include "shared/gem_random.glsl"
#include "shared/spectrum.glsl"

// Refractive index of the scene's glass at this wavelength (nanometres).
float ior(float lambda_nm) {
  return sellmeier_ior(lambda_nm, u.sell_b, u.sell_c);
}

#include "shared/optics.glsl"

float max3(vec3 v) {
  return max(max(v.x, v.y), v.z);
}

// ---------------------------------------------------------------------------------------------
// 3. 2D value noise
// ---------------------------------------------------------------------------------------------

float hash2(vec2 q) {
  return fract(sin(dot(q, vec2(127.1, 311.7))) * 43758.5453) * 2.0 - 1.0;
}

float vnoise2(vec2 q) {
  vec2 i = floor(q);
  vec2 f = fract(q);
  vec2 w = f * f * (3.0 - 2.0 * f);
  float a = hash2(i);
  float b = hash2(i + vec2(1.0, 0.0));
  float c = hash2(i + vec2(0.0, 1.0));
  float d = hash2(i + vec2(1.0, 1.0));
  return mix(mix(a, b, w.x), mix(c, d, w.x), w.y);
}

float fbm2(vec2 q) {
  float sum = 0.0;
  float amp = 0.5;
  float freq = 1.0;
  for (int i = 0; i < 4; i++) {
    sum += amp * vnoise2(q * freq);
    amp *= 0.5;
    freq *= 2.13;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// 4. Scene intersection: mesh (BVH or ray query), floor plane, softbox panels
// ---------------------------------------------------------------------------------------------

struct MeshHit {
  float t;      // hit distance; the search limit when nothing is hit
  vec3 n;       // smooth shading normal, never on the far side of ng
  vec3 ng;      // geometric normal, outward for counter-clockwise triangles
  bool hit;
  uint mat;     // material id (0 when nothing is hit)
  vec2 uv;
};

struct LightHit {
  float t;
  vec3 emit;
  bool hit;
};

MeshHit mesh_miss(float tmax_in) {
  MeshHit r;
  r.t = tmax_in;
  r.n = vec3(0.0);
  r.ng = vec3(0.0);
  r.hit = false;
  r.mat = 0u;
  r.uv = vec2(0.0);
  return r;
}

// The hit record of triangle k at distance t with barycentrics (uu, vv); gcross = cross(b - a, c - a).
MeshHit mesh_hit_at(uint k, float t, float uu, float vv, vec3 gcross) {
  uvec4 tri = tris[k];
  float w = 1.0 - uu - vv;
  MeshHit r;
  r.t = t;
  r.hit = true;
  r.mat = tri.w;
  r.ng = normalize(gcross);
  vec3 ns = norms[tri.x].xyz * w + norms[tri.y].xyz * uu + norms[tri.z].xyz * vv;
  // Zero normal rows (or normals that cancel) fall back to the geometric normal.
  float len2 = dot(ns, ns);
  r.n = len2 > 1e-30 ? ns * inversesqrt(len2) : r.ng;
  if (dot(r.n, r.ng) < 0.0) r.n = r.ng;
  r.uv = vec2(verts[tri.x].w, norms[tri.x].w) * w + vec2(verts[tri.y].w, norms[tri.y].w) * uu +
         vec2(verts[tri.z].w, norms[tri.z].w) * vv;
  return r;
}

bool aabb_hit(vec3 ro, vec3 inv, vec3 bmin, vec3 bmax, float tmax) {
  vec3 t0 = (bmin - ro) * inv;
  vec3 t1 = (bmax - ro) * inv;
  vec3 lo = min(t0, t1);
  vec3 hi = max(t0, t1);
  float tn = max(max(lo.x, lo.y), lo.z);
  float tf = min(min(hi.x, hi.y), hi.z);
  return tf >= max(tn, 0.0) && tn < tmax;
}

// The slab test of the walk: as aabb_hit, but a box entered exactly at tmax still counts, and
// the entry distance comes back in tn for ordering.
bool aabb_enter(vec3 ro, vec3 inv, vec3 bmin, vec3 bmax, float tmax, out float tn) {
  vec3 t0 = (bmin - ro) * inv;
  vec3 t1 = (bmax - ro) * inv;
  vec3 lo = min(t0, t1);
  vec3 hi = max(t0, t1);
  tn = max(max(lo.x, lo.y), lo.z);
  float tf = min(min(hi.x, hi.y), hi.z);
  return tf >= max(tn, 0.0) && tn <= tmax;
}

const int BVH_STACK = 48;

// Closest triangle with EPS < t < tmax_in, both faces, found through the BVH, nearer child first.
// With any_hit the walk stops at the first triangle accepted, which answers "is anything in the
// way" (the result's other fields then belong to that triangle, not necessarily the closest).
MeshHit walk_bvh(vec3 ro, vec3 rd, float tmax_in, bool any_hit) {
  float best = tmax_in;
  bool found = false;
  uint best_tri = 0u;
  float best_u = 0.0;
  float best_v = 0.0;
  vec3 best_cross = vec3(0.0);
  vec3 inv = vec3(abs(rd.x) < 1e-9 ? 1e30 : 1.0 / rd.x, abs(rd.y) < 1e-9 ? 1e30 : 1.0 / rd.y,
                  abs(rd.z) < 1e-9 ? 1e30 : 1.0 / rd.z);
  uint stack[BVH_STACK];
  int sp = 0;
  uint node = 0u;
  BvhNode nd = nodes[0];
  float tn;
  // The loop holds a node whose box the ray enters before the best hit so far. An inner node's
  // children are tested here and the nearer one is walked first, the other stacked; a stacked
  // node is tested again when popped, against the best hit by then. A box entered exactly at the
  // best distance is still walked, and an equal distance goes to the lower triangle index, so
  // the hit is the one the plain left-first walk finds, whatever the order.
  bool live = aabb_enter(ro, inv, nd.bmin, nd.bmax, best, tn);
  while (live) {
    if (nd.count == 0u) {
      uint l = node + 1u;
      uint r = nd.a;
      BvhNode ln = nodes[l];
      BvhNode rn = nodes[r];
      float tl;
      float tr;
      bool hl = aabb_enter(ro, inv, ln.bmin, ln.bmax, best, tl);
      bool hr = aabb_enter(ro, inv, rn.bmin, rn.bmax, best, tr);
      if (hl && hr) {
        // A tree deeper than the stack loses its far subtrees rather than writing past the
        // array (the host's builder never gets near it).
        bool left_near = tl <= tr;
        if (sp < BVH_STACK) stack[sp++] = left_near ? r : l;
        node = left_near ? l : r;
        nd = left_near ? ln : rn;
        continue;
      }
      if (hl || hr) {
        node = hl ? l : r;
        nd = hl ? ln : rn;
        continue;
      }
    } else {
      for (uint k = nd.a; k < nd.a + nd.count; k++) {
        uvec4 tri = tris[k];
        vec3 a = verts[tri.x].xyz;
        vec3 e1 = verts[tri.y].xyz - a;
        vec3 e2 = verts[tri.z].xyz - a;
        vec3 pv = cross(rd, e2);
        float det = dot(e1, pv);
        if (abs(det) < 1e-12) continue;
        vec3 tv = ro - a;
        float uu = dot(tv, pv) / det;
        if (uu < 0.0 || uu > 1.0) continue;
        vec3 qv = cross(tv, e1);
        float vv = dot(rd, qv) / det;
        if (vv < 0.0 || uu + vv > 1.0) continue;
        float t = dot(e2, qv) / det;
        if (t > EPS && (t < best || (found && t == best && k < best_tri))) {
          best = t;
          found = true;
          best_tri = k;
          best_u = uu;
          best_v = vv;
          best_cross = cross(e1, e2);
          if (any_hit) break;
        }
      }
      if (any_hit && found) break;
    }
    live = false;
    while (sp > 0 && !live) {
      node = stack[--sp];
      nd = nodes[node];
      live = aabb_enter(ro, inv, nd.bmin, nd.bmax, best, tn);
    }
  }
  if (!found) return mesh_miss(tmax_in);
  return mesh_hit_at(best_tri, best, best_u, best_v, best_cross);
}

MeshHit hit_mesh(vec3 ro, vec3 rd, float tmax_in) {
  return walk_bvh(ro, rd, tmax_in, false);
}

// Whether any triangle lies at EPS < t < tmax along the ray: the shadow query. It stops at the
// first hit, and says "hit" exactly when hit_mesh would. The ray-query form defines its own.
#ifndef GEM_RAY_QUERY
bool mesh_occluded(vec3 ro, vec3 rd, float tmax) {
  return walk_bvh(ro, rd, tmax, true).hit;
}
#endif

// The floor plane y = floor_y: one (upper) side, only with floor_on, only for downward rays.
float floor_dist(vec3 ro, vec3 rd) {
  if (u.floor_on > 0.5 && rd.y < -1e-9) {
    float t = (u.floor_y - ro.y) / rd.y;
    if (t > EPS) return t;
  }
  return INF;
}

// Closest one-sided softbox panel in front of tmax.
LightHit hit_lights(vec3 ro, vec3 rd, float tmax) {
  LightHit r;
  r.t = tmax;
  r.emit = vec3(0.0);
  r.hit = false;
  uint count = min(u.light_count, 4u);
  for (uint i = 0u; i < count; i++) {
    vec3 lu = u.lights[i].edge_u.xyz;
    vec3 lv = u.lights[i].edge_v.xyz;
    vec3 n = normalize(cross(lu, lv));
    float denom = dot(rd, n);
    if (denom > -1e-6) continue;
    float t = dot(u.lights[i].pos.xyz - ro, n) / denom;
    if (t < EPS || t >= r.t) continue;
    vec3 q = ro + rd * t - u.lights[i].pos.xyz;
    if (abs(dot(q, normalize(lu))) <= length(lu) && abs(dot(q, normalize(lv))) <= length(lv)) {
      r.t = t;
      r.emit = u.lights[i].emit.xyz;
      r.hit = true;
    }
  }
  return r;
}

// Distance to the first floor or mesh surface along a camera ray, INF when there is none.
float primary_dist(vec3 ro, vec3 rd) {
  float t_floor = floor_dist(ro, rd);
  MeshHit m = hit_mesh(ro, rd, t_floor);
  return m.hit ? m.t : t_floor;
}

// ---------------------------------------------------------------------------------------------
// 5. Shading toolkit
// ---------------------------------------------------------------------------------------------

// fresnel_dielectric, basis, smooth_step and non_finite: shared/optics.glsl.

vec3 schlick(vec3 f0, float cos_i) {
  float k = 1.0 - cos_i;
  float k2 = k * k;
  return f0 + (1.0 - f0) * (k2 * k2 * k);
}

// Cosine-weighted direction about n (draws: ct, then phi).
vec3 cosine_dir(vec3 n) {
  float ct = sqrt(rand());
  float st = sqrt(max(0.0, 1.0 - ct * ct));
  float phi = TAU * rand();
  return basis(n) * vec3(st * cos(phi), st * sin(phi), ct);
}

// Power-cosine lobe of exponent e about the mirror direction m (draws: ct, then phi). The caller
// keeps the result above its surface (mirror fallback, or the floor's lift).
vec3 pow_cos_dir(vec3 m, float e) {
  float ct = pow(rand(), 1.0 / (e + 1.0));
  float st = sqrt(max(0.0, 1.0 - ct * ct));
  float phi = TAU * rand();
  return basis(m) * vec3(st * cos(phi), st * sin(phi), ct);
}

// Glossy reflection about reflect(rd, n) with the mirror direction as fallback below the surface.
vec3 glossy_reflect(vec3 rd, vec3 n, float e) {
  vec3 m = reflect(rd, n);
  vec3 d = pow_cos_dir(m, e);
  return dot(d, n) < 1e-3 ? m : d;
}

// Trowbridge-Reitz specular lobe towards a light (Schlick-Smith masking, Schlick Fresnel).
vec3 ggx_eval(vec3 n, vec3 v, vec3 l, float rough, vec3 f0) {
  vec3 h = normalize(v + l);
  float nv = max(dot(n, v), 1e-4);
  float nl = max(dot(n, l), 1e-4);
  float nh = max(dot(n, h), 0.0);
  float vh = max(dot(v, h), 0.0);
  float a = max(rough * rough, 1e-3);
  float a2 = a * a;
  float dd = nh * nh * (a2 - 1.0) + 1.0;
  float D = a2 / (PI * dd * dd);
  float k = a / 2.0;
  float G = nv / (nv * (1.0 - k) + k) * (nl / (nl * (1.0 - k) + k));
  vec3 F = schlick(f0, vh);
  return F * D * G / (4.0 * nv * nl);
}

// One next-event sample of softbox i from point p with shading normal n (draws: u, then v).
// On success wi is the direction to the light and ge = g x area, so the caller adds
// emit x reflectance(wi) x ge. The shadow ray starts at p + n x shadow_off; only the mesh shadows.
bool nee_panel(uint i, vec3 p, vec3 n, float shadow_off, out vec3 wi, out float ge) {
  vec3 lu = u.lights[i].edge_u.xyz;
  vec3 lv = u.lights[i].edge_v.xyz;
  vec3 ln = normalize(cross(lu, lv));
  vec3 lp = u.lights[i].pos.xyz + lu * (2.0 * rand() - 1.0);
  lp += lv * (2.0 * rand() - 1.0);
  vec3 to = lp - p;
  float dist = length(to);
  wi = to / dist;
  ge = 0.0;
  float cs = dot(n, wi);
  float cl = dot(-wi, ln);
  if (cs <= 0.0 || cl <= 0.0) return false;
  if (mesh_occluded(p + n * shadow_off, wi, dist - shadow_off)) return false;
  float area = 4.0 * length(lu) * length(lv);
  ge = cs * cl / (dist * dist) * area;
  return true;
}

// Direct light from every softbox on a plain diffuse surface of the given albedo.
vec3 nee_diffuse(vec3 p, vec3 n, vec3 albedo) {
  vec3 sum = vec3(0.0);
  uint count = min(u.light_count, 4u);
  for (uint i = 0u; i < count; i++) {
    vec3 wi;
    float ge;
    if (nee_panel(i, p, n, 3.0 * EPS, wi, ge)) sum += u.lights[i].emit.xyz * (albedo / PI) * ge;
  }
  return sum;
}

// ---------------------------------------------------------------------------------------------
// 6. Environment and background
// ---------------------------------------------------------------------------------------------

// The backdrop colours as the current path sees them. In a keyed frame the backdrop is a key that
// must reach only what the camera sees of the backdrop: a path that leaves the scene straight
// from the camera or through glass alone sees it; once anything else has scattered the path, the
// backdrop is black, as in the black-key frame. So a black-key and a white-key frame differ only
// where the backdrop shows, and an opaque subject is the same over both.
#if GEM_KEYED
bool key_in_sight = true;
#define BACK_LO (key_in_sight ? u.back_lo : vec3(0.0))
#define BACK_HI (key_in_sight ? u.back_hi : vec3(0.0))
#else
#define BACK_LO (u.back_lo)
#define BACK_HI (u.back_hi)
#endif

// The path met a surface that scatters it other than as glass does.
void hide_key() {
#if GEM_KEYED
  key_in_sight = false;
#endif
}

#include "gem_world.glsl"

// The teal smoke that fills the black-void backdrop from the top as smoke_t grows.
vec3 void_smoke_backdrop(vec3 dir, vec3 c) {
  vec3 d = normalize(dir);
  float t = u.smoke_t;
  vec2 drift = vec2(0.5 * t, 0.12 * t);
  // atan2 is undefined straight up and down; 0 is as good an azimuth as any there.
  float az = (d.x == 0.0 && d.z == 0.0) ? 0.0 : atan(d.x, -d.z);
  vec2 uv = vec2(az * 1.7, d.y * 2.3 + 0.6) + drift;
  vec2 w = vec2(fbm2(uv * 0.85 + vec2(1.7, 0.3) + drift * 0.6), fbm2(uv * 0.85 + vec2(4.2, 2.1) - drift * 0.6));
  float cloud = fbm2(uv * 1.25 + w * 1.7);
  float wisp = smooth_step(0.52, 0.95, cloud);
  float behind = smooth_step(0.25, -0.55, dir.z);
  float fill = smooth_step(0.0, 2.2, t);
  float front = mix(0.75, -0.85, fill) + fbm2(vec2(d.x, d.z) * 2.6 + drift * 0.5) * 0.42;
  float reveal = smooth_step(front, front + 0.35, dir.y);
  c = c * fill;
  c = c + u.env_tint * 2.4 * wisp * behind * reveal;
  vec3 b = normalize(vec3(0.55, 0.28, -1.0));
  vec3 db = d - b;
  c = c + BACK_HI * 3.5 * exp(-4.5 * dot(db, db)) * behind * reveal;
  return c;
}

// The black-void studio: a tent on the camera side (+z), an elliptical backdrop band behind the
// subject (-z), optionally the smoke backdrop.
vec3 env_void(vec3 dir) {
  vec3 tent = u.env_tint * smooth_step(-0.1, 0.55, dir.z) * (0.55 + 0.45 * clamp(dir.y * 0.6 + 0.5, 0.0, 1.0));
  float away = smooth_step(0.05, 0.60, -dir.z);
  float q = dir.x * dir.x + 9.0 * dir.y * dir.y;
  float core = exp(-0.5 * u.back_pow * q) * step(dir.z, 0.0);
  vec3 c = tent + mix(BACK_LO, BACK_HI, core) * away;
  if (SET_MODE == 0u && BACK_HI.r + BACK_HI.g + BACK_HI.b > 1e-4) c = void_smoke_backdrop(dir, c);
  return c;
}

// Environment radiance in direction dir (need not be unit length). World switch: the paper
// set, the cyclorama, else the black void.
vec3 env(vec3 dir) {
  if (SET_MODE == 1u) return env_set_dome(dir);
  if (CYC_ON) return env_cyclorama(dir);
  return env_void(dir);
}

// What a path that hits nothing sees, before the path factors. World switch: the clay
// background, the cyclorama (screen-space gradient for camera rays), else env.
vec3 background(vec3 rd, uint bounce) {
  if (CLAY_ON) return clay_background(rd);
  if (CYC_ON) return cyclorama_background(rd, bounce);
  return env(rd);
}

// ---------------------------------------------------------------------------------------------
// Path state shared by the floors and materials. Terminal results are
// tint x thru x vol x (radiance of the terminal event).
// ---------------------------------------------------------------------------------------------

struct Path {
  vec3 ro;
  vec3 rd;
  float n_glass;  // ior at this path's wavelength
  vec3 wl_rgb;    // colour the path takes when it refracts into glass
  vec3 tint;      // spectral weight after refraction, metal Fresnel colours
  float thru;     // scalar throughput: dark diffuse bounces, roulette
  vec3 vol;       // transmittance: absorption, coloured floor bounces
  bool inside;    // travelling inside the glass volume
  uint bounce;
};

// ---------------------------------------------------------------------------------------------
// 7. Floors. Each shade_* returns true when the path ends, with the event radiance in L.
// ---------------------------------------------------------------------------------------------

// Glossy black floor, continues: a Fresnel-weighted blurred mirror over a near-black diffuse base.
bool shade_glossy_floor(inout Path P, float t_floor, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * t_floor;
  float cos_i = clamp(-P.rd.y, 0.0, 1.0);
  float f = fresnel_dielectric(cos_i, 1.0, 1.5);
  if (rand() < f) {
    vec3 d = pow_cos_dir(reflect(P.rd, vec3(0.0, 1.0, 0.0)), u.floor_gloss);
    d.y = max(d.y, 1e-3);
    P.rd = normalize(d);
  } else {
    if (max3(u.floor_tint) > 0.0) {
      P.vol *= u.floor_tint;
    } else {
      P.thru *= u.floor_albedo;
    }
    if (P.thru < 1e-4) return true;
    P.rd = cosine_dir(vec3(0.0, 1.0, 0.0));
  }
  P.ro = p + P.rd * EPS;
  return false;
}

// Floor switch: the clay ground, the set's paper floor (both terminal), else the glossy floor.
bool shade_floor(inout Path P, float t_floor, out vec3 L) {
  if (CLAY_ON) {
    L = clay_ground(P.ro + P.rd * t_floor, t_floor);
    return true;
  }
  if (SET_MODE == 1u) {
    L = paper_floor(P.ro + P.rd * t_floor, P.rd);
    return true;
  }
  return shade_glossy_floor(P, t_floor, L);
}

// ---------------------------------------------------------------------------------------------
// 8. Materials
// ---------------------------------------------------------------------------------------------

// Height factor 0..1 of the vertical absorption gradient at height y.
float grad_factor(float y) {
  return clamp((y - u.gem_grad_y0) / max(u.gem_grad_y1 - u.gem_grad_y0, 1e-4), 0.0, 1.0);
}

// Id 0: spectral dielectric. Smooth or GGX-frosted, optionally milky; continues.
bool shade_dielectric(inout Path P, MeshHit m, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  bool entering = dot(P.rd, m.ng) < 0.0;
  vec3 nrm = entering ? m.n : -m.n;
  if (u.glass_rough > 0.0001) {
    float alpha = max(u.glass_rough, 1e-4);
    float u1 = rand();
    float u2 = rand();
    float phi = TAU * u1;
    float cos_t = sqrt((1.0 - u2) / (1.0 + (alpha * alpha - 1.0) * u2));
    float sin_t = sqrt(max(0.0, 1.0 - cos_t * cos_t));
    nrm = normalize(basis(nrm) * vec3(sin_t * cos(phi), sin_t * sin(phi), cos_t));
  }
  float eta_i = entering ? 1.0 : P.n_glass;
  float eta_t = entering ? P.n_glass : 1.0;
  float cos_i = clamp(dot(-P.rd, nrm), 0.0, 1.0);
  float refl = fresnel_dielectric(cos_i, eta_i, eta_t);

  bool graded = u.gem_grad > 0.5;
  float milk = u.glass_milk;
  if (graded && u.glass_milk > 0.0) milk = u.glass_milk * (1.0 - 0.85 * grad_factor(p.y));

  if (rand() < milk) {
    // Translucent frosted shell: never tracked as a volume.
    if (rand() > refl) {
      vec3 absorb = graded ? mix(u.gem_absorb, u.gem_absorb_hi, grad_factor(p.y)) : u.gem_absorb;
      P.vol *= exp(-absorb * 0.6);
      P.rd = cosine_dir(-nrm);
      hide_key();
    } else {
      P.rd = normalize(reflect(P.rd, nrm));
    }
    P.inside = false;
  } else {
    float eta = eta_i / eta_t;
    float k = 1.0 - eta * eta * (1.0 - cos_i * cos_i);
    bool refract_it = false;
    if (k >= 0.0) refract_it = rand() > refl;
    if (refract_it) {
      P.rd = normalize(eta * P.rd + (eta * cos_i - sqrt(k)) * nrm);
      P.tint = P.wl_rgb;
      P.inside = entering;
    } else {
      P.rd = normalize(reflect(P.rd, nrm));
    }
  }
  P.ro = p + P.rd * EPS;
  return false;
}

#include "gem_matte.glsl"
#include "gem_glass_metal.glsl"

// Opaque metals: a Schlick-tinted glossy mirror; continues. Every id without a material of its
// own lands here with the dark-carbon defaults; ids 1, 2, 3, 6 and 12 set their own colour, lobe
// and normal first.
bool shade_opaque_metal(inout Path P, MeshHit m, uint id, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = dot(P.rd, m.n) > 0.0 ? -m.n : m.n;
  vec3 f0 = vec3(0.040, 0.043, 0.052);
  float e = 420.0;
  if (id == 1u) card_top_foil(p, n, f0, e);
  metal_params(id, n, f0, e);
  float cos_i = clamp(dot(-P.rd, n), 0.0, 1.0);
  P.tint = P.tint * schlick(f0, cos_i);
  if (path_spent(P)) return true;
  P.rd = glossy_reflect(P.rd, n, e);
  P.ro = p + P.rd * EPS;
  return false;
}

// Material switch for a mesh hit, in the order of the dispatch table: the first matching row
// wins. mat_id is 8 for every hit in clay mode; raw_id is the triangle's own id.
bool shade_mesh(inout Path P, MeshHit m, uint mat_id, uint raw_id, out vec3 L) {
#if GEM_MAT_0
  if (mat_id == 0u) return shade_dielectric(P, m, L);
#endif
#if GEM_MAT_4
  if (mat_id == 4u) return shade_velvet(P, m, L);
#endif
#if GEM_MAT_5
  if (mat_id == 5u) return shade_sapphire(P, m, L);
#endif
#if GEM_MAT_8 || !defined(GEM_SW_CLAY) || GEM_SW_CLAY
  if (mat_id == 8u) {
    L = clay_surface(P.ro + P.rd * m.t, P.rd, m.n);
    return true;
  }
#endif
#if GEM_MAT_24
  if (mat_id == 24u) return shade_granite(P, m, L);
#endif
#if GEM_MAT_25
  if (raw_id == 25u) return shade_raw_metal(P, m, L);
#endif
#if GEM_MAT_7
  if (mat_id == 7u) return shade_concrete(P, m, L);
#endif
#if GEM_MAT_13
  if (raw_id == 13u) {
    L = COBALT_EMIT;
    return true;
  }
#endif
#if GEM_MAT_23
  if (raw_id == 23u) {
    L = HOT_WIRE_EMIT;
    return true;
  }
#endif
#if GEM_MAT_9 || GEM_MAT_10 || GEM_MAT_11 || GEM_MAT_17 || GEM_MAT_18 || GEM_MAT_19 || GEM_MAT_20
  if ((raw_id >= 9u && raw_id <= 11u) || (raw_id >= 17u && raw_id <= 20u)) return shade_card(P, m, raw_id, L);
#endif
#if GEM_MAT_14 || GEM_MAT_15
  if (raw_id == 14u || raw_id == 15u) return shade_anodized(P, m, raw_id, L);
#endif
#if GEM_MAT_16
  if (raw_id == 16u) return shade_rope(P, m, L);
#endif
#if GEM_MAT_22
  if (raw_id == 22u) return shade_steel_hub(P, m, L);
#endif
#if GEM_MAT_29
  if (mat_id == 29u) return shade_porcelain(P, m, L);
#endif
#if GEM_MAT_27 || GEM_MAT_28
  if (mat_id == 27u || mat_id == 28u) return shade_cherry(P, m, mat_id, L);
#endif
#if GEM_MAT_26
  if (mat_id == 26u) return shade_can(P, m, L);
#endif
#if GEM_MAT_21
  if (mat_id == 21u) return shade_rubber(P, m, L);
#endif
#if GEM_MAT_PBR
  if (mat_id >= 64u) return shade_imported(P, m, mat_id, L);
#endif
  return shade_opaque_metal(P, m, mat_id, L);
}

// ---------------------------------------------------------------------------------------------
// 9. Volumes, path loop and entry point
// ---------------------------------------------------------------------------------------------

#include "gem_volume.glsl"

// One light path of one wavelength; returns linear RGB radiance. t_first is primary_dist(ro, rd),
// found by the first segment's own queries.
vec3 trace(vec3 ro, vec3 rd, float lambda_nm, out float t_first) {
  Path P;
  P.ro = ro;
  P.rd = rd;
  P.n_glass = ior(lambda_nm);
  P.wl_rgb = spectral_weight(lambda_nm);
  P.tint = vec3(1.0);
  P.thru = 1.0;
  P.vol = vec3(1.0);
  P.inside = false;
#if GEM_KEYED
  key_in_sight = true;
#endif
  for (uint bounce = 0u; bounce < 32u; bounce++) {
    P.bounce = bounce;
#ifdef GEM_COUNT_SEGMENTS
    segments_here++;
#endif
    float t_floor = floor_dist(P.ro, P.rd);
    MeshHit m = hit_mesh(P.ro, P.rd, t_floor);
    float t_scene = m.hit ? m.t : t_floor;
    if (bounce == 0u) t_first = t_scene;
    LightHit l = hit_lights(P.ro, P.rd, t_scene);
    uint mat_id = CLAY_ON ? 8u : m.mat;

    if (P.inside && m.hit) {
      vec3 absorb = u.gem_absorb;
      if (u.gem_grad > 0.5) absorb = mix(u.gem_absorb, u.gem_absorb_hi, grad_factor(P.ro.y + P.rd.y * m.t * 0.5));
      P.vol = P.vol * exp(-absorb * m.t);
    }
    // Camera rays pass through the panels; only reflected or refracted rays see them.
    if (l.hit && bounce > 0u && CLAY_BELOW) return P.tint * P.thru * P.vol * l.emit;

    vec3 L;
    bool ended;
    if (m.hit) {
      // The glass (id 0) keeps the key in sight unless its milky shell scatters the path.
      if (mat_id != 0u) hide_key();
      ended = shade_mesh(P, m, mat_id, m.mat, L);
    } else if (t_floor < INF) {
      hide_key();
      ended = shade_floor(P, t_floor, L);
    } else {
      ended = true;
      L = background(P.rd, bounce);
    }
    if (ended) return P.tint * P.thru * P.vol * L;

    if (bounce > 14u) {
      if (rand() > 0.85) return vec3(0.0);
      P.thru = P.thru / 0.85;
    }
  }
  return vec3(0.0);
}

void main() {
  uvec2 px = gl_GlobalInvocationID.xy;
  if (px.x >= u.width || px.y >= u.height) return;
  vec4 texel = imageLoad(accum, ivec2(px));
  vec3 sum = texel.rgb;
  float count = texel.a;
  if (u.frame_index == 0u) {
    sum = vec3(0.0);
    count = 0.0;
  }
  uint n = max(u.batch, 1u);
  vec2 size = vec2(float(u.width), float(u.height));
  float aspect = float(u.width) / float(u.height);
  for (uint s = 0u; s < n; s++) {
    rng_state = pixel_state(px, u.width, sample_seed(u.frame_index + s, u.salt));
    vec2 jitter;
    jitter.x = rand();
    jitter.y = rand();
    vec2 ndc = (vec2(px) + jitter) / size * 2.0 - 1.0;
    vec3 dir = normalize(u.cam_fwd + u.cam_right * (ndc.x * aspect * u.tan_half_fov) -
                         u.cam_up * (ndc.y * u.tan_half_fov));
    vec3 ro = u.cam_pos;
    vec3 rd = dir;
    if (u.aperture > 0.0) {
      float ft = u.focus / max(dot(dir, u.cam_fwd), 1e-4);
      vec3 fp = u.cam_pos + dir * ft;
      float r = sqrt(rand()) * u.aperture;
      float a = TAU * rand();
      ro = u.cam_pos + u.cam_right * (r * cos(a)) + u.cam_up * (r * sin(a));
      rd = normalize(fp - ro);
    }
    float lambda_nm = mix(u.lambda_lo, u.lambda_hi, rand());
    float hitd;
    vec3 rgb = trace(ro, rd, lambda_nm, hitd);

    // Media along the camera ray. The distance to the first surface is the same for the smoke
    // (mesh and floor) and for haze and explosion; the path's first segment found it already.
    vec4 sm = smoke_along(ro, rd, hitd);
    rgb = rgb * sm.a + sm.rgb;
    if (HAZE_ON) {
      float fog = 1.0 - exp(-max(hitd, 0.0) * u.haze.w);
      rgb = mix(rgb, u.haze.xyz, clamp(fog, 0.0, 1.0));
    }
    if (EXPL_ON) {
      Burst b = march_burst(ro, rd, hitd);
      rgb = b.emit + b.trans * rgb;
    }

    // One bad path must not poison the pixel for the rest of its accumulation.
    if (non_finite(rgb)) rgb = vec3(0.0);
    rgb = clamp(rgb, vec3(0.0), vec3(u.clamp_radiance));
    sum += rgb;
    count += 1.0;
  }
  imageStore(accum, ivec2(px), vec4(sum, count));
#ifdef GEM_COUNT_SEGMENTS
  atomicAdd(gem_stats.segments, segments_here);
#endif
}
