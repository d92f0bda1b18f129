// The gem tracer's uniform record "gem-uniforms" (1056 bytes, std140), group 0 binding 0.
// Mirrored byte for byte by gemtracer::GemUniforms (src/gemtracer_uniforms.hpp); a vec3 is
// 16-byte aligned and the scalar after it fills its fourth lane.

// One rectangular softbox: centre, half-extent vectors along width and height (the host's u and
// v; `u` names the record here), radiance. The panel emits from the face whose normal is
// normalize(cross(edge_u, edge_v)).
struct Light {
  vec4 pos;
  vec4 edge_u;
  vec4 edge_v;
  vec4 emit;
};

#include "shared/uniform_slot.glsl"
layout(set = 0, binding = 0, std140) uniform GemUniforms {
  vec3 cam_pos;
  float tan_half_fov;
  vec3 cam_fwd;
  float _f0;
  vec3 cam_right;
  float _f1;
  vec3 cam_up;
  float _f2;
  vec3 sell_b;
  float floor_y;
  vec3 sell_c;  // square micrometres
  float floor_gloss;
  uint width;
  uint height;
  uint frame_index;
  uint seed;  // written by the host, unused: every sample derives its own seed
  float lambda_lo;  // nanometres
  float lambda_hi;
  uint light_count;
  float floor_albedo;
  float clamp_radiance;
  float aperture;
  float focus;
  float floor_on;
  vec4 decal_rect;  // min x, min z, 1/width, 1/depth
  vec3 env_tint;
  float back_pow;
  vec3 back_lo;
  float decal_ink;
  vec3 back_hi;
  float _e1;
  Light lights[4];
  uint set_mode;
  float sun_softness;
  float sun_ambient;
  float floor_rough;
  vec3 sun_dir;
  float sky_mix;
  vec3 sun_col;
  float _s1;
  vec3 floor_tint;
  float _s2;
  vec4 gobo;    // freq, duty, blur, warp
  vec4 gobo_c;  // centre x, centre y, pool near, pool far
  vec4 paper;   // tooth, tooth scale, mottle, gobo depth
  vec3 gem_absorb;
  float shade_clay;
  vec4 card_o[7];
  vec4 card_u[7];
  vec4 card_v[7];
  vec3 metal_f0;
  float metal_gloss;
  float bg_vertical;
  uint batch;
  uint salt;
  float smoke_t;
  vec3 gem_absorb_hi;
  float gem_grad;
  float gem_grad_y0;
  float gem_grad_y1;
  float glass_rough;
  float glass_milk;
  float bg_backlit;
  float _d0;
  float _d1;
  float _d2;
  vec4 expl;   // centre xyz, radius (0 = off)
  vec4 expl2;  // age, emission gain, ground burst, pad
  vec4 haze;   // colour rgb, density (0 = off)
} u_record[1];
#define u u_record[UNIFORM_SLOT]  // (shared/uniform_slot.glsl says why)
