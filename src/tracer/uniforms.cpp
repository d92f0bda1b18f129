/*
 * Fills the tracer's uniform record from a scene and the render state. Camera, glass, beam, wall
 * and softbox values are copied or derived, and up to two dispersion fans from the scene's
 * fan_pair are written, with weights w and 1 - w.
 */
#include "tracer/uniforms.hpp"

#include <cmath>

namespace tracer {

TracerUniforms pack_uniforms(const harness::Scene& s, const RenderState& state) {
  TracerUniforms u{};
  const harness::CameraParams& cam = s.camera;
  u.cam_pos = cam.eye();
  u.cam_fwd = glm::normalize(cam.target - u.cam_pos);
  // Facing -Z, fwd is (0,0,-1) and fwd x +Y is (1,0,0); up = right x fwd then comes out as
  // (0,1,0).
  const glm::vec3 side = glm::cross(u.cam_fwd, glm::vec3(0.0f, 1.0f, 0.0f));
  // Straight up or down the cross product vanishes; any horizontal right axis is as good.
  u.cam_right = glm::length(side) < 1e-6f ? glm::vec3(1.0f, 0.0f, 0.0f) : glm::normalize(side);
  u.cam_up = glm::cross(u.cam_right, u.cam_fwd);
  // std::tan takes radians, so fov_y is read as radians.
  u.tan_half_fov = std::tan(cam.fov_y * 0.5f);

  u.sellmeier_b = s.glass.b;
  u.prism_radius = s.radius;
  u.sellmeier_c = s.glass.c;
  u.prism_half_len = s.length * 0.5f;
  u.prism_sides = harness::traced_sides(s.sides);
  u.prism_roll = s.roll;
  u.frame_index = state.frame_index;
  u.seed = frame_seed(state.frame_index);
  u.beam_origin = s.beam_origin;
  u.beam_radius = s.beam_radius;
  u.beam_dir = harness::unit_or_zero(s.beam_dir);
  u.beam_lo_nm = s.beam_lo_nm;
  u.beam_hi_nm = s.beam_hi_nm;
  u.width = state.width;
  u.height = state.height;
  u.shape = static_cast<std::uint32_t>(s.shape);
  u.wall_point = s.wall_point;
  u.wall_half_u = s.wall_half_u;
  u.wall_normal = harness::unit_or_zero(s.wall_normal);
  u.wall_half_v = s.wall_half_v;
  u.wall_res_u = state.wall_res_u;
  u.wall_res_v = state.wall_res_v;
  u.caustic_scale = s.caustic_scale;
  u.prism_center = s.center;
  u.beam_glow = 0.55f;
  u.fan_glow = 0.9f;
  u.glow_sigma = 0.01f;
  u.prism_bevel = s.bevel;
  u.prism_yaw = s.yaw;

  const harness::FanPair fans = s.fan_pair();
  // Dark studio is packed only when the caller asked for mode 1 and the scene has a first fan; any
  // other request packs 0.
  u.mode = state.mode == 1 && fans.fan1 ? 1u : 0u;
  // A missing fan leaves the record's defaults: a (1,0,0) direction pair and a weight of 0.
  if (fans.fan1) {
    u.fan_origin = fans.fan1->origin;
    u.fan_dir_red = fans.fan1->dir_red;
    u.fan_dir_violet = fans.fan1->dir_violet;
    u.fan_entry = fans.fan1->entry;
    u.fan_lam_lo = fans.fan1->lam_lo;
    u.fan_w1 = fans.w;
  }
  if (fans.fan2) {
    u.fan2_origin = fans.fan2->origin;
    u.fan2_dir_red = fans.fan2->dir_red;
    u.fan2_dir_violet = fans.fan2->dir_violet;
    u.fan2_entry = fans.fan2->entry;
    u.fan2_lam_lo = fans.fan2->lam_lo;
    u.fan_w2 = 1.0f - fans.w;
  }

  // Softbox frame: u = +Y × f (or +X when f is vertical or zero), v = f × u, so the emitting
  // face's normal cross(u, v) is f and the panel faces its aim point.
  const glm::vec3 f = harness::unit_or_zero(s.softbox.aim - s.softbox.pos);
  glm::vec3 lu = harness::unit_or_zero(glm::cross(glm::vec3(0.0f, 1.0f, 0.0f), f));
  // Aiming straight down from (0,2,0) at the origin gives f = (0,-1,0) and a zero cross product,
  // so lu becomes (1,0,0) and lv = f x lu = (0,0,1).
  if (glm::dot(lu, lu) < 0.5f) lu = glm::vec3(1.0f, 0.0f, 0.0f);
  const glm::vec3 lv = glm::cross(f, lu);
  u.light_pos = s.softbox.pos;
  u.light_u = lu * s.softbox.half_w;
  u.light_v = lv * s.softbox.half_h;
  u.light_emit = glm::vec3(s.softbox.emit);
  return u;
}

}  // namespace tracer
