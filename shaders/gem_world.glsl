// The gem tracer's worlds beyond the black void: the paper set's dome, the cyclorama and the
// studio that polished metal reflects, the set's paper floor under a soft sun with a venetian
// gobo, and the clay view (its material, ground and background).
//
// Included by gem.comp after the shading toolkit (it uses u, rand, hit_mesh, basis, fbm2,
// smooth_step, nee_diffuse and the backdrop colours BACK_LO and BACK_HI) and before the floors
// and materials, which call sun_direct, studio_env and env.

vec3 env(vec3 dir);

// smooth_step that stays finite when its two edges coincide (a knob-driven width of 0): then
// it is a hard step at the edge.
float smooth_step_knob(float e0, float e1, float x) {
  if (e0 == e1) return step(e0, x);
  return smooth_step(e0, e1, x);
}

// ---------------------------------------------------------------------------------------------
// Environments
// ---------------------------------------------------------------------------------------------

// The paper set's clean seamless studio: the paper colour lifting to white overhead, with a wide
// soft source straight up, all scaled by the sky fill.
vec3 env_set_dome(vec3 dir) {
  float up = clamp(dir.y, -1.0, 1.0);
  float above = smooth_step(-0.05, 0.85, up);
  vec3 dome = mix(u.floor_tint * 1.15, vec3(1.0), above * above);
  float c = clamp(up, 0.0, 1.0);
  float c2 = c * c;
  float hi = c2 * c2 * c2 * 1.6;
  return (dome + hi) * (0.55 + 0.9 * u.sun_ambient);
}

// The product cyclorama seen from any direction: a vertical gradient plus the tent glow on the
// camera side.
vec3 env_cyclorama(vec3 dir) {
  float up = clamp(dir.y * 0.5 + 0.5, 0.0, 1.0);
  vec3 grad = mix(BACK_LO, BACK_HI, up * up);
  vec3 sky = u.env_tint * (0.4 + 0.6 * up) * smooth_step(-0.2, 0.7, dir.z);
  return grad + sky;
}

// A soft-edged rectangular studio light in direction space; x is measured along `right`, y along
// `up`, both in units of the half sizes. Slightly brighter towards the top, like a diffuser.
float panel(vec3 dir, vec3 centre, vec3 right, vec3 up, float hw, float hh, float soft) {
  vec3 d = normalize(dir);
  if (dot(d, normalize(centre)) < 0.2) return 0.0;
  float x = dot(d, right) / hw;
  float y = dot(d, up) / hh;
  float mx = 1.0 - smooth_step(1.0 - soft, 1.0 + soft, abs(x));
  float my = 1.0 - smooth_step(1.0 - soft, 1.0 + soft, abs(y));
  return mx * my * (0.75 + 0.25 * (0.5 - 0.5 * y));
}

// The structured studio that polished metal reflects: a dark cobalt room with a big key panel
// on the upper left, a dim fill on the right and a pale floor band.
vec3 studio_env(vec3 dir) {
  vec3 d = normalize(dir);
  float up01 = clamp(d.y * 0.5 + 0.5, 0.0, 1.0);
  vec3 c = mix(vec3(0.006, 0.015, 0.038), vec3(0.05, 0.09, 0.19), up01 * up01);
  c += vec3(5.0, 5.1, 5.4) *
       panel(d, vec3(-0.60, 0.60, 0.53), vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0), 0.32, 0.62, 0.40);
  c += vec3(0.45, 0.50, 0.66) *
       panel(d, vec3(0.72, 0.05, 0.70), vec3(0.0, 0.0, 1.0), vec3(0.0, 1.0, 0.0), 0.22, 0.55, 0.45);
  c += vec3(0.28, 0.36, 0.55) * smooth_step(-0.85, -0.35, d.y) * (1.0 - smooth_step(-0.35, 0.02, d.y));
  return c;
}

// What a camera ray sees of the cyclorama: the gradient laid out in screen space, back_lo at the
// bottom of the frame and back_hi at the top, with darkened corners.
vec3 cyclorama_screen(vec3 rd) {
  float fw = max(dot(rd, u.cam_fwd), 0.15);
  float vs = dot(rd, u.cam_up) / fw;
  float hs = dot(rd, u.cam_right) / fw;
  float up = clamp(vs / u.tan_half_fov * 0.5 + 0.5, 0.0, 1.0);
  vec3 grad = mix(BACK_LO, BACK_HI, up);
  float r2 = (vs * vs + hs * hs) / (u.tan_half_fov * u.tan_half_fov);
  float vignette = 1.0 - 0.28 * clamp(r2 * 0.5, 0.0, 1.0);
  return grad * vignette;
}

// Background of a cyclorama scene for a ray that hits nothing: camera rays see the screen-space
// gradient; reflected and refracted rays see the bright gradient through backlit glass, else
// the darker studio.
vec3 cyclorama_background(vec3 rd, uint bounce) {
  if (bounce == 0u) return cyclorama_screen(rd);
  return u.bg_backlit > 0.5 ? env(rd) : studio_env(rd);
}

// ---------------------------------------------------------------------------------------------
// The set's sun, gobo and paper
// ---------------------------------------------------------------------------------------------

// Venetian-blind gobo: parallel slats in world space, projected straight down onto the xz
// plane, with a gentle bow and a pool that dies off along the axis across the slats. Without a
// gobo direction (a zero centre vector) there are neither slats nor pool falloff.
float gobo_mask(vec3 p) {
  vec2 q = p.xz;
  vec2 c = u.gobo_c.xy;
  if (!(dot(c, c) > 0.0)) return 1.0;
  vec2 dir = normalize(c);
  vec2 perp = vec2(-dir.y, dir.x);
  float coord = dot(q, dir);
  float along = dot(q, perp);
  float warp = u.gobo.w * sin(along * 0.16 + coord * 0.05);
  float phase = (coord + warp) * u.gobo.x;
  float tri = abs(fract(phase) * 2.0 - 1.0);
  float slat = smooth_step_knob(u.gobo.y - u.gobo.z, u.gobo.y + u.gobo.z, tri);
  float lifted = mix(1.0 - u.paper.w, 1.0, slat);
  float pool = 1.0 - smooth_step_knob(u.gobo_c.z, u.gobo_c.w, coord);
  return lifted * clamp(pool, 0.0, 1.0);
}

// Whether the sun has a direction at all: a zero sun_dir means no sun.
bool sun_present() {
  return dot(u.sun_dir, u.sun_dir) > 0.0;
}

// One shadow ray jittered inside the sun's angular radius (draws: radius, then angle). Averaged
// over samples this gives a soft penumbra.
float sun_vis(vec3 p, vec3 n) {
  vec3 s = normalize(u.sun_dir);
  mat3 frame = basis(s);
  float r = u.sun_softness * sqrt(rand());
  float a = TAU * rand();
  vec3 d = normalize(frame * vec3(r * cos(a), r * sin(a), 1.0));
  if (dot(d, n) <= 0.0) return 0.0;
  return mesh_occluded(p + n * (4.0 * EPS), d, INF) ? 0.0 : 1.0;
}

// The set's analytic key light at p with normal n, through the gobo and the soft shadow. The
// gobo is evaluated at p's x and z even when p is on the subject.
vec3 sun_direct(vec3 p, vec3 n, vec3 albedo) {
  if (!sun_present()) return vec3(0.0);
  float ndl = max(dot(n, normalize(u.sun_dir)), 0.0);
  if (ndl <= 0.0) return vec3(0.0);
  return albedo * u.sun_col * ndl * gobo_mask(p) * sun_vis(p, n);
}

// The paper's tooth: the normal n tilted by the gradient of a small-scale noise height field.
vec3 paper_normal(vec3 p, vec3 n) {
  if (u.paper.x <= 0.0) return n;
  vec2 q = p.xz * u.paper.y;
  float hx = fbm2(q + vec2(0.7, 0.0)) - fbm2(q - vec2(0.7, 0.0));
  float hz = fbm2(q + vec2(0.0, 0.7)) - fbm2(q - vec2(0.0, 0.7));
  return normalize(n + vec3(-hx, 0.0, -hz) * u.paper.x);
}

// The set's paper floor at p for a ray travelling along rd: sun, sky fill and a faint sheen.
// Terminal.
vec3 paper_floor(vec3 p, vec3 rd) {
  vec3 n = paper_normal(p, vec3(0.0, 1.0, 0.0));
  vec3 albedo = u.floor_tint * (1.0 + u.paper.z * fbm2(p.xz * 0.09));
  vec3 col = sun_direct(p, n, albedo) + albedo * u.sun_ambient * 2.4;
  if (u.floor_rough > 0.0) col += u.floor_rough * 0.12 * env(reflect(rd, n));
  return col;
}

// ---------------------------------------------------------------------------------------------
// Clay view
// ---------------------------------------------------------------------------------------------

const vec3 CLAY_ALBEDO = vec3(0.55);

// The clay view's key (from the viewer's upper left) and fill (low from the right), tied to the
// camera so the form reads the same whatever the scene's light rig.
vec3 clay_key() {
  return normalize(-0.55 * u.cam_fwd + 0.75 * u.cam_up - 0.35 * u.cam_right);
}

vec3 clay_fill() {
  return normalize(-0.20 * u.cam_fwd - 0.40 * u.cam_up + 0.60 * u.cam_right);
}

float clay_lum(vec3 n) {
  return 0.13 + 0.80 * max(dot(n, clay_key()), 0.0) + 0.20 * max(dot(n, clay_fill()), 0.0);
}

// Clay at mesh point p with smooth normal n, seen along rd. Terminal. In the clay view it is lit
// by the camera's key and fill only, unshadowed and without a random draw; as a scene material
// (id 8) the softboxes light it.
vec3 clay_surface(vec3 p, vec3 rd, vec3 n_smooth) {
  vec3 n = dot(rd, n_smooth) > 0.0 ? -n_smooth : n_smooth;
  if (CLAY_ON) return CLAY_ALBEDO * clay_lum(n);
  return nee_diffuse(p, n, CLAY_ALBEDO) + CLAY_ALBEDO * (vec3(0.05) + env(n) * 0.4);
}

// The clay view's ground at p, t_floor along the camera ray: a grey grid of unit cells with a
// red x axis (z = 0) and a blue z axis (x = 0). Lines widen with distance like a pixel
// footprint and fade towards the horizon.
vec3 clay_ground(vec3 p, float t_floor) {
  float w = 0.006 * t_floor + 0.006;
  float fade = exp(-length(p.xz) * 0.045);
  vec2 cell = abs(fract(p.xz + 0.5) - 0.5);
  float grid = (1.0 - smooth_step(w / 2.0, w, min(cell.x, cell.y))) * fade;
  vec3 colour = mix(vec3(0.20), vec3(0.145), grid);
  float wa = 1.6 * w;
  float ax = (1.0 - smooth_step(wa / 2.0, wa, abs(p.z))) * fade;
  colour = mix(colour, vec3(0.40, 0.11, 0.12), ax);
  float az = (1.0 - smooth_step(wa / 2.0, wa, abs(p.x))) * fade;
  colour = mix(colour, vec3(0.10, 0.16, 0.44), az);
  float lum = 0.13 + 0.80 * max(clay_key().y, 0.0) + 0.20 * max(clay_fill().y, 0.0);
  return colour * lum;
}

// The clay view's background: matches the ground at the horizon and dims overhead.
vec3 clay_background(vec3 rd) {
  float v = clamp(rd.y * 0.5 + 0.5, 0.0, 1.0);
  return mix(vec3(0.185), vec3(0.105), v);
}
