// The spectral prism tracer's uniform record "tracer-uniforms": 416 bytes, std140 (a vec3 starts
// a 16-byte row and the scalar after it fills its fourth lane). Twin of tracer::TracerUniforms.
#include "shared/uniform_slot.glsl"
layout(set = 0, binding = 0, std140) uniform TracerUniforms {
  vec3 cam_pos;
  float _p0;
  vec3 cam_fwd;
  float _p1;
  vec3 cam_right;
  float _p2;
  vec3 cam_up;
  float tan_half_fov;
  vec3 sellmeier_b;
  float prism_radius;
  vec3 sellmeier_c;
  float prism_half_len;
  uint prism_sides;
  float prism_roll;
  uint frame_index;
  uint seed;
  vec3 beam_origin;
  float beam_radius;
  vec3 beam_dir;          // unit, or 0 when the scene's beam has no direction
  float beam_lo_nm;
  float beam_hi_nm;
  uint width;
  uint height;
  uint shape;
  vec3 wall_point;
  float wall_half_u;
  vec3 wall_normal;       // unit, or 0: no screen and no floor
  float wall_half_v;
  uint wall_res_u;
  uint wall_res_v;
  float caustic_scale;
  uint mode;              // 0 classic wall demo, 1 dark studio
  vec3 prism_center;
  float beam_glow;
  vec3 fan_origin;
  float fan_glow;
  vec3 fan_dir_red;
  float glow_sigma;
  vec3 fan_dir_violet;
  float prism_bevel;
  vec3 fan_entry;
  float prism_yaw;
  vec3 light_pos;
  float fan_lam_lo;
  vec3 light_u;
  float _p9;
  vec3 light_v;
  float _p10;
  vec3 light_emit;
  float _p11;
  vec3 fan2_origin;
  float fan_w1;
  vec3 fan2_dir_red;
  float fan2_lam_lo;
  vec3 fan2_dir_violet;
  float fan_w2;
  vec3 fan2_entry;
  float _p12;
} u_record[1];
#define u u_record[UNIFORM_SLOT]  // (shared/uniform_slot.glsl says why)
