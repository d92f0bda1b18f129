// The gem tracer's coloured glass and metals beyond the core's dielectric (id 0) and default
// opaque metal: the blue sapphire (5), the colours and lobes of the polished metals (2, 3, 6,
// 12), the raw brushed-metal card (25), anodized aluminium (14 coloured, 15 black), the brushed
// steel hub (22) and the aluminium can (26).
//
// Included by gem.comp in the materials section after gem_matte.glsl (it uses facing_normal,
// surface_tex, decal_tex and nee_coated from there) and before the opaque metal and the material
// switch. Uses u, the texture bindings, rand, fbm2, the shading toolkit, env, studio_env and
// sun_direct.
//
// Same convention as the other materials: a shade_* returns true when the path ends, with the
// event's radiance in L (the caller applies tint x thru x vol); a continuing material sets P.ro
// and P.rd and returns false. The order of random draws is part of each material.

// Colour f0 and lobe exponent e of the polished metals; gold also jitters its normal (draws:
// x, y, z). Ids without an entry keep the dark-carbon defaults they came with.
void metal_params(uint id, inout vec3 n, inout vec3 f0, inout float e) {
  if (id == 2u) {  // sand-gold foil
    f0 = vec3(0.17, 0.10, 0.026);
    e = 1500.0;
  } else if (id == 3u) {  // polished steel
    f0 = vec3(0.52, 0.53, 0.55);
    e = 1700.0;
  } else if (id == 12u) {  // obsidian
    f0 = vec3(0.115, 0.122, 0.145);
    e = 160.0;
  } else if (id == 6u) {  // polished yellow gold
    f0 = vec3(1.00, 0.76, 0.34);
    e = 900.0;
    float jx = (rand() - 0.5) * 0.020;
    float jy = (rand() - 0.5) * 0.020;
    float jz = (rand() - 0.5) * 0.020;
    n = normalize(n + vec3(jx, jy, jz));
  }
}

// The path weight has fallen so low that nothing it could still gather would show.
bool path_spent(Path P) {
  return max3(P.tint) * P.thru < 2e-4;
}

// ---------------------------------------------------------------------------------------------
// Id 5: blue sapphire. A Fresnel-weighted glint off a tight coat (continues), else the lit deep
// blue body (terminal). Like the glass, it takes its side from the geometric normal.
// ---------------------------------------------------------------------------------------------

const vec3 SAPPHIRE_BLUE = vec3(0.020, 0.075, 0.30);

bool shade_sapphire(inout Path P, MeshHit m, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = dot(P.rd, m.ng) < 0.0 ? m.n : -m.n;
  float cos_i = clamp(dot(-P.rd, n), 0.0, 1.0);
  float fr = fresnel_dielectric(cos_i, 1.0, 1.77);
  if (rand() < fr) {
    P.rd = glossy_reflect(P.rd, n, 3200.0);
    P.ro = p + P.rd * EPS;
    return false;
  }
  L = sun_direct(p, n, SAPPHIRE_BLUE * 2.6) + SAPPHIRE_BLUE * u.sun_ambient * 3.0 + SAPPHIRE_BLUE * 0.10;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Id 25: raw metal card. Scanned brushed metal projected from above, darkened; continues.
// ---------------------------------------------------------------------------------------------

bool shade_raw_metal(inout Path P, MeshHit m, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = facing_normal(m, P.rd);
  vec2 uv = p.xz * 0.14;
  vec3 tn = surface_tex(met_nrm, uv).xyz * 2.0 - 1.0;
  n = normalize(n + vec3(tn.x, 0.0, tn.y) * 0.5);
  vec3 base = surface_tex(met_alb, uv).rgb;
  float rough = clamp(surface_tex(met_rgh, uv).r, 0.10, 0.85);
  vec3 f0 = base * 0.50;
  P.tint = P.tint * schlick(f0, clamp(dot(-P.rd, n), 0.0, 1.0));
  if (path_spent(P)) return true;
  P.rd = glossy_reflect(P.rd, n, mix(1400.0, 40.0, rough));
  P.ro = p + P.rd * EPS;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Ids 14 and 15: anodized aluminium, dyed in metal_f0 (14) or black (15), under a clear coat,
// brushed along world up, with a printed spine on id 14. Terminal: the studio environment seen
// through the oxide.
// ---------------------------------------------------------------------------------------------

// The spine print's area: front-facing, at the left edge, within its height.
bool on_spine(vec3 p, vec3 n) {
  return n.z > 0.28 && p.x < -0.60 && p.y > -1.05 && p.y < 1.02;
}

// Coverage of the spine print at a point p on the spine.
float spine_ink(vec3 p) {
  float dy = p.y - 0.35;
  float spine_cx = -1.05 + 0.22 * dy * dy;
  float du = clamp((1.02 - p.y) / 2.05, 0.0, 1.0);
  float dv = clamp((spine_cx + 0.15 - p.x) / 0.30, 0.0, 1.0);
  return decal_tex(vec2(du, dv)).a;
}

bool shade_anodized(inout Path P, MeshHit m, uint id, out vec3 L) {
  L = vec3(0.0);
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = facing_normal(m, P.rd);
  bool black = id == 15u;
  vec3 base = black ? vec3(0.015, 0.016, 0.020) : u.metal_f0;

  // The print's coverage is drawn at random, so partly covered texels average to smooth edges.
  if (!black && on_spine(p, n)) {
    float ink = spine_ink(p);
    if (rand() < ink) {
      base = vec3(0.90);
      L = nee_diffuse(p, n, base) + base * 0.32;
      return true;
    }
  }

  // World up projected into the surface; a level face has none, so any tangent serves there.
  vec3 up_t = vec3(0.0, 1.0, 0.0) - n * n.y;
  vec3 brush = dot(up_t, up_t) > 1e-12 ? normalize(up_t) : basis(n)[0];
  vec3 cross_b = normalize(cross(n, brush));
  float across = dot(p, cross_b);
  float scratch = 0.55 * sin(340.0 * across) + 0.30 * sin(811.0 * across + 1.7);
  float wear = black ? 0.0044 : 0.0030;
  vec3 gn = normalize(n + brush * scratch * wear);
  float mottle = 1.0 + 0.35 * fbm2(vec2(dot(p, brush), across) * 3.0);
  float cos_i = clamp(dot(-P.rd, gn), 0.0, 1.0);
  float k = 1.0 - cos_i;
  float k2 = k * k;
  float coat = 0.05 + 0.95 * (k2 * k2 * k);

  float r_along = 0.010;
  float r_across = 0.030;
  if (rand() >= coat) {
    // The dye darkens and saturates towards grazing angles, where the light crosses more oxide.
    float depth = 1.0 / max(cos_i, 0.18);
    P.tint = P.tint * pow(max(base, vec3(0.0)), vec3(depth)) * 0.92;
    if (path_spent(P)) return true;
    r_along = 0.016;
    r_across = 0.060;
  }
  vec3 mr = reflect(P.rd, gn);
  float ja = (rand() - 0.5) * r_along * mottle;
  float jc = (rand() - 0.5) * r_across * mottle;
  vec3 d = normalize(mr + brush * ja + cross_b * jc);
  if (dot(d, gn) < 1e-3) d = reflect(P.rd, gn);
  L = studio_env(d);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Id 22: brushed steel hub, machined radially about the z axis. Terminal: the softboxes through
// a GGX lobe plus the environment's reflection.
// ---------------------------------------------------------------------------------------------

const vec3 HUB_F0 = vec3(0.105, 0.110, 0.120);
const float HUB_ROUGH = 0.09;

bool shade_steel_hub(inout Path P, MeshHit m, out vec3 L) {
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = facing_normal(m, P.rd);
  float rlen = length(p.xy);
  // On the axis there is no radial direction; where the face itself looks radially (the rim)
  // the brush direction vanishes. Both are left unbrushed.
  vec3 rr = rlen > 1e-9 ? vec3(p.xy / rlen, 0.0) : vec3(1.0, 0.0, 0.0);
  vec3 bc = cross(n, rr);
  vec3 brush = dot(bc, bc) > 1e-12 ? normalize(bc) : vec3(0.0);
  float fade = smooth_step(0.10, 0.55, abs(dot(n, P.rd))) * smooth_step(0.22, 0.42, rlen);
  float ang = rlen > 0.0 ? atan(p.y, p.x) : 0.0;
  vec3 gn = normalize(n + brush * sin(240.0 * ang) * 0.008 * fade);
  L = nee_coated(p, gn, -P.rd, vec3(0.0), HUB_ROUGH, HUB_F0, 1.0);
  L += schlick(HUB_F0, clamp(dot(gn, -P.rd), 0.0, 1.0)) * env(reflect(P.rd, gn)) * 1.25;
  L += HUB_F0 * env(n) * 0.09;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Id 26: aluminium can about the world y axis, with a printed label wrapped round it. Terminal:
// bare metal is purely specular, printed film is diffuse.
// ---------------------------------------------------------------------------------------------

bool shade_can(inout Path P, MeshHit m, out vec3 L) {
  vec3 p = P.ro + P.rd * m.t;
  vec3 n = facing_normal(m, P.rd);
  vec3 albedo = vec3(0.88, 0.89, 0.90);
  vec3 f0 = albedo;
  float rough = 0.14;
  if (p.y > 0.30 && p.y < 2.02) {
    float ang = (p.x == 0.0 && p.z == 0.0) ? 0.0 : atan(p.z, p.x);
    vec2 uv = vec2(fract(0.5 - ang / TAU), 1.0 - (p.y - 0.30) / 1.72);
    vec4 label = decal_tex(uv);
    if (label.a > 0.02) {
      albedo = mix(albedo, label.rgb, label.a);
      f0 = mix(f0, vec3(0.05), label.a);
      rough = mix(rough, 0.30, label.a);
    }
  }
  float labelness = 1.0 - clamp((f0.x - 0.05) / 0.85, 0.0, 1.0);
  L = nee_coated(p, n, -P.rd, albedo * labelness, rough, f0, 1.0);
  L += schlick(f0, clamp(dot(n, -P.rd), 0.0, 1.0)) * env(reflect(P.rd, n)) * (1.0 - 0.6 * rough);
  return true;
}
