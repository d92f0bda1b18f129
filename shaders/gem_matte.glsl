// The gem tracer's matte, emissive, textured and imported materials: black velvet, cast
// concrete, the glass-covered card faces, the cobalt and hot-wire emitters, braided rope, white
// rubber with moulded lettering, triplanar dark granite, the cherry and its stem, cream
// porcelain, imported PBR materials (ids 64 and up), and the hot-foil decal of the brushed card
// top (id 1, a parameter set of the opaque metal).
//
// Included by gem.comp in the materials section, after the path state and before the opaque
// metal and the material switch. Uses u, the texture bindings, rand, fbm2, the shading toolkit
// (basis, cosine_dir, pow_cos_dir, glossy_reflect, ggx_eval, schlick, fresnel_dielectric,
// nee_panel, nee_diffuse), env and sun_direct.
//
// Every shade_* here follows the floors' convention: it returns true when the path ends, with
// the event's radiance in L (the caller applies tint x thru x vol); a continuing material sets
// P.ro and P.rd and returns false. The order of random draws is part of each material.

// ---------------------------------------------------------------------------------------------
// Texture helpers. The surface textures repeat (cc_smp); the decal clamps to its edge (decal_s).
// Both are always read at mip level 0.
// ---------------------------------------------------------------------------------------------

vec4 surface_tex(texture2D tex, vec2 uv) {
  return textureLod(sampler2D(tex, cc_smp), uv, 0.0);
}

vec4 decal_tex(vec2 uv) {
  return textureLod(sampler2D(decal_t, decal_s), uv, 0.0);
}

// Triplanar weights from a normal, sharpened so the seams between projections stay narrow.
vec3 tri_w(vec3 n) {
  vec3 w = max(abs(n) - 0.2, vec3(0.0));
  return w / (w.x + w.y + w.z + 1e-5);
}

// Triplanar colour: the projections along x, y and z blended by w.
vec3 tri_col(texture2D tex, vec3 p, vec3 w, float s) {
  return surface_tex(tex, p.yz * s).rgb * w.x + surface_tex(tex, p.xz * s).rgb * w.y +
         surface_tex(tex, p.xy * s).rgb * w.z;
}

// Triplanar normal map applied to the geometric normal ng.
vec3 tri_norm(texture2D tex, vec3 p, vec3 ng, vec3 w, float s) {
  vec3 mx = surface_tex(tex, p.yz * s).rgb * 2.0 - 1.0;
  vec3 my = surface_tex(tex, p.xz * s).rgb * 2.0 - 1.0;
  vec3 mz = surface_tex(tex, p.xy * s).rgb * 2.0 - 1.0;
  vec3 d = vec3(0.0, mx.y, mx.x) * w.x + vec3(my.x, 0.0, my.y) * w.y + vec3(mz.x, mz.y, 0.0) * w.z;
  return normalize(ng + d * 0.7);
}

// ---------------------------------------------------------------------------------------------
// Shared pieces
// ---------------------------------------------------------------------------------------------

// The smooth normal turned to face the incoming ray.
vec3 facing_normal(MeshHit m, vec3 rd) {
  return dot(rd, m.n) > 0.0 ? -m.n : m.n;
}

// Next-event estimation for a diffuse base under a specular coat: every softbox adds
// emit x (kd / PI + ggx_eval(n, v, wi, rough, f0)) x g x area, the key light (slot 0) at full
// weight and the others at `others`. Shadow rays start at p + n x 3 EPS.
vec3 nee_coated(vec3 p, vec3 n, vec3 v, vec3 kd, float rough, vec3 f0, float others) {
  vec3 sum = vec3(0.0);
  uint count = min(u.light_count, 4u);
  for (uint i = 0u; i < count; i++) {
    vec3 wi;
    float ge;
    if (!nee_panel(i, p, n, 3.0 * EPS, wi, ge)) continue;
    float weight = i == 0u ? 1.0 : others;
    sum += u.lights[i].emit.xyz * (kd / PI + ggx_eval(n, v, wi, rough, f0)) * ge * weight;
  }
  return sum;
}

// Schlick's reflectance towards grazing for a dielectric of f0 = 0.04.
float sheen_fresnel(float cos_v) {
  float k = 1.0 - cos_v;
  float k2 = k * k;
  return 0.04 + 0.96 * (k2 * k2 * k);
}

// A normal bumped by the gradient of a 2D height field, expressed in basis(n):
// normalize(n + tb x (h0 - hu, h0 - hv, 0) x strength).
vec3 bump_normal(vec3 n, mat3 tb, float h0, float hu, float hv, float strength) {
  return normalize(n + tb * vec3(h0 - hu, h0 - hv, 0.0) * strength);
}

// ---------------------------------------------------------------------------------------------
// Id 1: the hot-foil decal and brushing of the carbon card top (a parameter set of the opaque
// metal). Inside decal_rect, on upward faces, the decal's alpha is foil: its colour becomes the
// metal's f0 and its lobe tightens. Draws: the z groove, then the x groove.
// ---------------------------------------------------------------------------------------------

void card_top_foil(vec3 p, inout vec3 n, inout vec3 f0, inout float e) {
  float foil = 0.0;
  if (u.decal_rect.z > 0.0 && n.y > 0.9) {
    vec2 uv = vec2((p.x - u.decal_rect.x) * u.decal_rect.z, (p.z - u.decal_rect.y) * u.decal_rect.w);
    if (uv.x >= 0.0 && uv.x <= 1.0 && uv.y >= 0.0 && uv.y <= 1.0) {
      vec4 d = decal_tex(uv);
      foil = d.a;
      f0 = mix(f0, d.rgb, d.a);
    }
  }
  float band = 0.5 + 0.5 * sin(p.z * 410.0 + 2.2 * sin(p.x * 5.7));
  e = mix(mix(480.0, 820.0, band * band), 1500.0, foil);
  float spread = 1.0 - 0.85 * foil;
  float gz = (rand() - 0.5) * 0.045 * spread;
  float gx = (rand() - 0.5) * 0.006 * spread;
  n = normalize(n + vec3(0.0, 0.0, gz) + vec3(gx, 0.0, 0.0));
}

// ---------------------------------------------------------------------------------------------
// Id 4: black velvet. A very dark diffuse bounce; continues until the throughput is spent.
// ---------------------------------------------------------------------------------------------

bool shade_velvet(inout Path P, MeshHit m, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = facing_normal(m, P.rd);
  P.thru *= 0.045;
  if (P.thru < 1e-4) return true;
  P.rd = cosine_dir(n);
  P.ro = p + P.rd * EPS;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Id 7: cast concrete. Scanned colour and roughness with a micro bump; terminal. Its knobs are
// the set's: paper.x bump strength, paper.y bump scale, floor_rough tiling, floor_tint colour.
// ---------------------------------------------------------------------------------------------

bool shade_concrete(inout Path P, MeshHit m, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);
  vec3 v = -rd;

  mat3 tb = basis(n);
  float s = max(u.paper.y, 0.1);
  vec2 q = vec2(dot(p, tb[0]), dot(p, tb[1]));
  float h0 = fbm2(q * 1.4 * s);
  float hu = fbm2((q + vec2(0.14, 0.0)) * 1.4 * s);
  float hv = fbm2((q + vec2(0.0, 0.14)) * 1.4 * s);
  vec3 nb = bump_normal(n, tb, h0, hu, hv, 0.7 * u.paper.x);

  vec2 tuv = abs(nb.y) > 0.5 ? vec2(p.x, p.z) : vec2(p.x + p.z, p.y);
  tuv *= u.floor_rough;
  vec3 albedo = surface_tex(cc_alb, tuv).rgb * u.floor_tint;
  float rough = clamp(surface_tex(cc_rgh, tuv).r, 0.35, 0.98);

  L = nee_coated(p, nb, v, albedo, rough, vec3(0.04), 0.18);
  L += albedo * (vec3(0.06, 0.061, 0.059) + env(nb) * 0.35);
  float cos_v = clamp(dot(nb, v), 0.0, 1.0);
  L += sheen_fresnel(cos_v) * env(reflect(rd, nb)) * (1.0 - 0.85 * rough) * 0.55;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Ids 9-11 and 17-20: card faces, cover glass over an emissive print from the decal atlas.
// The atlas is six rows of equal height; card k reads row k. Card k's face frame is card_o[k]
// (corner, emissive gain in w), card_u[k] and card_v[k] (edges, 1 / |edge|^2 in w).
// ---------------------------------------------------------------------------------------------

const uint CARD_ATLAS_ROWS = 6u;

uint card_index(uint id) {
  return id <= 11u ? id - 9u : id - 14u;
}

bool shade_card(inout Path P, MeshHit m, uint id, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = facing_normal(m, P.rd);
  uint k = card_index(id);
  float fr = fresnel_dielectric(clamp(dot(-P.rd, n), 0.0, 1.0), 1.0, 2.60);
  if (rand() < fr) {
    P.rd = glossy_reflect(P.rd, n, 5200.0);
    P.ro = p + P.rd * EPS;
    return false;
  }
  vec4 o = u.card_o[k];
  // The seventh card has no row of its own in the six-row atlas: its face stays unprinted
  // rather than smearing the edge of the last row.
  if (o.w <= 0.0 || k >= CARD_ATLAS_ROWS) return true;
  vec4 eu = u.card_u[k];
  vec4 ev = u.card_v[k];
  vec3 rel = p - o.xyz;
  float fu = dot(rel, eu.xyz) * eu.w;
  float fv = dot(rel, ev.xyz) * ev.w;
  if (fu < 0.0 || fu > 1.0 || fv < 0.0 || fv > 1.0) return true;
  vec4 print = decal_tex(vec2(fu, (fv + float(k)) / float(CARD_ATLAS_ROWS)));
  L = print.rgb * print.a * o.w;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Ids 13 and 23: emitters. Terminal and unlit.
// ---------------------------------------------------------------------------------------------

const vec3 COBALT_EMIT = vec3(0.10, 0.28, 1.60) * 2.2;
const vec3 HOT_WIRE_EMIT = vec3(3.4, 3.5, 3.7);

// ---------------------------------------------------------------------------------------------
// Id 16: braided rope. A diagonal two-strand weave in the hit's texture coordinates (u around,
// v along) with tan flecks; terminal.
// ---------------------------------------------------------------------------------------------

bool shade_rope(inout Path P, MeshHit m, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);
  vec3 v = -rd;

  float d1 = 34.0 * m.uv.x + 26.0 * m.uv.y;
  float d2 = 34.0 * m.uv.x - 26.0 * m.uv.y;
  float s1 = cos(PI * d1);
  float s2 = cos(PI * d2);
  float over = s1 > s2 ? s1 : s2;
  float h = pow(clamp(over, 0.0, 1.0), 0.6);

  float gu = cos(PI * (d1 + 0.5)) - cos(PI * (d1 - 0.5));
  float gv = cos(PI * (d2 + 0.5)) - cos(PI * (d2 - 0.5));
  vec3 nb = normalize(n + basis(n) * vec3(gu, gv, 0.0) * 0.55);

  vec2 cell = floor(vec2(d1, d2) * 0.5);
  float r = fract(sin(dot(cell, vec2(12.99, 78.23))) * 43758.5);
  vec3 albedo = vec3(0.09, 0.27, 0.74) * (0.6 + 0.4 * h);
  if (r > 0.86) albedo = mix(albedo, vec3(0.66, 0.55, 0.32), 0.82);
  albedo *= 0.55 + 0.45 * h;

  L = nee_coated(p, nb, v, albedo, 0.42, vec3(0.04), 1.0);
  L += albedo * (vec3(0.03) + env(nb) * 0.35);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Id 21: white rubber in metal_f0, roughness from metal_gloss, with a micro tooth that fades at
// grazing angles and moulded sidewall lettering. When card_o[0].w > 0.5 the tyre's frame rides
// in the first card slot: axis card_o[0].xyz, x axis card_u[0].xyz, y axis card_v[0].xyz.
// ---------------------------------------------------------------------------------------------

bool shade_rubber(inout Path P, MeshHit m, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);
  vec3 v = -rd;

  mat3 tb = basis(n);
  vec2 q = vec2(dot(p, tb[0]), dot(p, tb[1])) * 22.0;
  float h0 = fbm2(q);
  float hu = fbm2(q + vec2(0.6, 0.0));
  float hv = fbm2(q + vec2(0.0, 0.6));
  float graze = smooth_step(0.10, 0.55, abs(dot(n, rd)));
  vec3 nb = bump_normal(n, tb, h0, hu, hv, 0.035 * graze);

  vec3 albedo = u.metal_f0;
  if (u.card_o[0].w > 0.5) {
    float lz = dot(p, u.card_o[0].xyz);
    float lx = dot(p, u.card_u[0].xyz);
    float ly = dot(p, u.card_v[0].xyz);
    float radius = length(vec2(lx, ly));
    if (lz > 0.03 && radius > 0.60 && radius < 0.99) {
      vec2 luv = vec2(0.5 - atan(ly, lx) / TAU, (radius - 0.60) / 0.39);
      float ink = decal_tex(luv).a;
      if (rand() < ink * u.decal_ink) albedo *= 0.42;
    }
  }

  float rough = clamp(u.metal_gloss, 0.30, 0.85);
  L = nee_coated(p, nb, v, albedo, rough, vec3(0.045), 1.0);
  L += albedo * (vec3(0.05) + env(nb) * 0.5);
  float cos_v = clamp(dot(nb, v), 0.0, 1.0);
  L += sheen_fresnel(cos_v) * env(reflect(rd, nb)) * (1.0 - 0.7 * rough) * 0.20;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Id 24: dark granite, triplanar scanned rock; terminal. The mapped normal shades the panels;
// the ambient and the reflection use the smooth normal.
// ---------------------------------------------------------------------------------------------

const float ROCK_SCALE = 0.16;

bool shade_granite(inout Path P, MeshHit m, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);

  vec3 w = tri_w(n);
  vec3 ns = tri_norm(rock_nrm, p, n, w, ROCK_SCALE);
  vec3 albedo = tri_col(rock_alb, p, w, ROCK_SCALE) * 0.9;
  float rough = clamp(tri_col(rock_rgh, p, w, ROCK_SCALE).r, 0.35, 1.0);

  L = nee_diffuse(p, ns, albedo);
  L += albedo * (vec3(0.03) + env(n) * 0.30);
  float k = 1.0 - clamp(dot(-rd, n), 0.0, 1.0);
  float k2 = k * k;
  L += env(reflect(rd, n)) * (0.03 + 0.06 * (k2 * k2 * k)) * (1.0 - rough);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Ids 27 and 28: the lacquered cherry and its stem; terminal. The cherry also passes light
// shining through it from behind (a wrap term without shadow ray).
// ---------------------------------------------------------------------------------------------

bool shade_cherry(inout Path P, MeshHit m, uint id, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);
  vec3 v = -rd;
  bool cherry = id == 27u;
  vec3 albedo = cherry ? vec3(0.90, 0.010, 0.020) : vec3(0.055, 0.070, 0.030);
  float rough = cherry ? 0.10 : 0.55;
  vec3 f0 = vec3(0.055);

  L = vec3(0.0);
  uint count = min(u.light_count, 4u);
  for (uint i = 0u; i < count; i++) {
    vec3 lu = u.lights[i].edge_u.xyz;
    vec3 lv = u.lights[i].edge_v.xyz;
    vec3 ln = normalize(cross(lu, lv));
    vec3 lp = u.lights[i].pos.xyz + lu * (2.0 * rand() - 1.0);
    lp += lv * (2.0 * rand() - 1.0);
    vec3 to = lp - p;
    float dist = length(to);
    vec3 wi = to / dist;
    float cs = dot(n, wi);
    float cl = dot(-wi, ln);
    if (cl <= 0.0) continue;
    float area = 4.0 * length(lu) * length(lv);
    float g = abs(cs) * cl / (dist * dist);
    vec3 emit = u.lights[i].emit.xyz;
    if (cs > 0.0) {
      if (mesh_occluded(p + n * (3.0 * EPS), wi, dist - 3.0 * EPS)) continue;
      L += emit * (albedo / PI + ggx_eval(n, v, wi, rough, f0)) * g * area;
    } else if (cherry) {
      float back = clamp(dot(v, -wi), 0.0, 1.0);
      L += emit * albedo * 0.75 * (back * back * back) * g * area;
    }
  }

  if (SET_MODE == 1u) {
    L += sun_direct(p, n, albedo) * 1.15;
    L += albedo * u.sun_ambient * mix(vec3(1.0), u.floor_tint, 0.15) * 2.6;
  }

  float k = 1.0 - clamp(dot(n, v), 0.0, 1.0);
  float k2 = k * k;
  float fv = 0.055 + 0.945 * (k2 * k2 * k);
  vec3 d = pow_cos_dir(reflect(rd, n), 220.0);
  L += fv * env(d) * (cherry ? 0.45 : 0.5);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Id 29: cream porcelain with a warm gold rim light; terminal.
// ---------------------------------------------------------------------------------------------

bool shade_porcelain(inout Path P, MeshHit m, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);
  vec3 v = -rd;
  const vec3 cream = vec3(0.929, 0.918, 0.874);
  const vec3 rim_col = vec3(1.00, 0.741, 0.318);

  L = nee_coated(p, n, v, cream, 0.42, vec3(0.05), 1.0);
  if (SET_MODE == 1u) {
    L += sun_direct(p, n, cream) * 1.1;
    L += cream * u.sun_ambient * mix(vec3(1.0), u.floor_tint, 0.25) * 2.2;
  }
  float rim = pow(1.0 - clamp(dot(n, v), 0.0, 1.0), 2.6);
  L += rim_col * rim * 1.55;
  L += env(reflect(rd, n)) * (0.04 + 0.10 * rim);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Ids 64 and up: imported PBR materials, pbr_mats[id - 64], an id past the end taking the last
// entry (the host always binds at least one). Terminal; the emission is added unshadowed so LED
// rings and screens stay bright in shadow. tex_flags.x > 0.5 multiplies the base colour by the
// decal at the hit's uv: the importer sets it only when it binds the model's base-colour atlas
// there, since the empty decal slot holds one transparent black texel.
// ---------------------------------------------------------------------------------------------

bool shade_imported(inout Path P, MeshHit m, uint id, out vec3 L) {
  vec3 rd = P.rd;
  vec3 p = P.ro + rd * m.t;
  vec3 n = facing_normal(m, rd);
  vec3 v = -rd;

  uint last = uint(max(pbr_mats.length(), 1)) - 1u;
  PbrMat mat = pbr_mats[min(id - 64u, last)];
  vec3 albedo = mat.albedo_metal.xyz;
  if (mat.tex_flags.x > 0.5) albedo *= decal_tex(m.uv).rgb;
  float metal = clamp(mat.albedo_metal.w, 0.0, 1.0);
  float rough = clamp(mat.emis_rough.w, 0.045, 1.0);
  vec3 f0 = mix(vec3(0.04), albedo, metal);
  vec3 kd = albedo * (1.0 - metal);

  L = mat.emis_rough.xyz;
  L += nee_coated(p, n, v, kd, rough, f0, 1.0);
  float gloss = 1.0 - rough;
  L += schlick(f0, clamp(dot(n, v), 0.0, 1.0)) * env(reflect(rd, n)) * (gloss * gloss);
  L += kd * env(n) * 0.30;
  return true;
}
