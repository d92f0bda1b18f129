// The photon pass's uniform record "photon-uniforms": 160 bytes, std140 (a vec3 starts a 16-byte
// row and the scalar after it fills its fourth lane). Twin of photon::PhotonUniforms.
#include "shared/uniform_slot.glsl"
layout(set = 0, binding = 0, std140) uniform PhotonUniforms {
  vec3 sellmeier_b;
  float prism_radius;
  vec3 sellmeier_c;            // square micrometres
  float prism_half_len;
  uint prism_sides;
  float prism_roll;
  uint photons_per_dispatch;
  uint seed;
  vec3 beam_origin;
  float beam_radius;
  vec3 beam_dir;               // unit, or 0 when the scene's direction has none
  float beam_lo_nm;
  float beam_hi_nm;
  float divergence;
  uint _pad0a;
  uint _pad0b;
  vec3 wall_point;
  float wall_half_u;
  vec3 wall_normal;            // unit, or 0
  float wall_half_v;
  uint wall_res_u;
  uint wall_res_v;
  uint shape;
  uint _pad1;
  vec3 prism_center;
  float prism_bevel;
} u_record[1];
#define u u_record[UNIFORM_SLOT]  // (shared/uniform_slot.glsl says why)
