#pragma once
// The prism harness: a narrow beam of white light crosses a convex block of dispersive glass and
// lands on a screen as a spectrum. Its whole state is one plain record, harness::Scene, built in
// code (headless_scene or a caller's literal) and read by the photon caustic pass, the spectral
// prism tracer and the raster preview.
//
// The glass solid is the intersection of half-spaces dot(p - center, n) <= d. Its plane list
// (planes) is the one the shaders build from the same knobs (shaders/shared/prism_glass.glsl);
// order matters, because the first plane wins ties. Every user treats sides below 3 as 3 and
// above max_sides as max_sides, so no shader loop ever runs past 2 × max_sides + 2 planes.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <glm/glm.hpp>

#include "gem/gem.hpp"

namespace harness {

// Which solid the glass is. One byte; the values are a wire format (the shaders' `shape`).
enum class Shape : std::uint8_t { Prism = 0, Tetrahedron = 1, Pyramid = 2 };

// "Prism", "Tetrahedron" or "Pyramid": the variant name, as the prism window logs it.
[[nodiscard]] std::string_view debug_name(Shape shape);

// Most prism sides any renderer traces: keeps every shader loop over the plane list short.
inline constexpr std::uint32_t max_sides = 64;

// The number of sides actually traced: sides clamped to 3 … max_sides.
[[nodiscard]] std::uint32_t traced_sides(std::uint32_t sides);

// The orbit camera. The eye is target + distance × (cos pitch cos yaw, sin pitch, cos pitch
// sin yaw); up is +Y.
//
// The default is the one view the spectral still and the prism window open on: from above and
// in front of the default screen (on its lit side, x < 7.5), aimed between the glass and the
// spectrum below it, so that both the prism and the whole band on the screen are in the frame.
struct CameraParams {
  glm::vec3 target{3.5f, -8.5f, 0.0f};
  float distance = 28.0f;
  float yaw = 2.4f;            // radians
  float pitch = 0.6f;          // radians
  float fov_y = 0.8028514f;    // vertical field of view, radians (46°)

  [[nodiscard]] glm::vec3 eye() const;
  // Column-major P × V: right-handed look-at from the eye to the target (up +Y) and a
  // right-handed perspective with depth 0 at the near plane 0.05 and 1 at the far plane 100.
  [[nodiscard]] glm::mat4 view_proj(float aspect) const;
};

// The optional key light of the dark studio: a rectangle at `pos` facing `aim`. emit <= 0 is off.
struct Softbox {
  glm::vec3 pos{-2.5f, 5.0f, 3.0f};
  glm::vec3 aim{0.0f, 0.0f, 0.0f};
  float half_w = 2.2f;
  float half_h = 1.6f;
  float emit = 0.0f;  // grey radiance
};

// One dispersed fan: where the beam enters, where the fan leaves (midpoint of the red and violet
// exit points), the two band-edge exit directions (unit) and the shortest wavelength that
// leaves the glass (total internal reflection can cut the violet end).
struct FanInfo {
  glm::vec3 entry{0.0f};
  glm::vec3 origin{0.0f};
  glm::vec3 dir_red{1.0f, 0.0f, 0.0f};
  glm::vec3 dir_violet{1.0f, 0.0f, 0.0f};
  float lam_lo = 0.0f;  // nm
};

// A half-space dot(p - center, n) <= d (n unit and outward), relative to the solid's centre.
struct Plane {
  glm::vec3 n{0.0f};
  float d = 0.0f;
};

struct Scene;

// The fans of the beam: fan2 exists only with fan1; w is fan1's share of the beam (1 without fans).
struct FanPair {
  std::optional<FanInfo> fan1;
  std::optional<FanInfo> fan2;
  float w = 1.0f;
};

// Every knob of the harness. Defaults are those of headless_scene.
struct Scene {
  gem::Glass glass = gem::GLASS_N_SF11;
  std::uint32_t sides = 3;
  float radius = 1.2f;   // prism: corner radius; tetrahedron: half the cube side; pyramid: base half-width
  float length = 3.0f;   // prism: length along Z; pyramid: height
  float roll = 0.52f;    // prism and tetrahedron turn about Z, radians
  glm::vec3 center{0.0f};
  float bevel = 0.0f;    // corner chamfer as a fraction of the corner radius; > 0 adds planes
  float yaw = 0.0f;      // pyramid turn about +Y, radians
  Shape shape = Shape::Prism;
  float beam_lo_nm = 410.0f;
  float beam_hi_nm = 680.0f;
  glm::vec3 beam_origin{-5.0f, 0.0f, 0.0f};
  glm::vec3 beam_dir{1.0f, 0.05f, 0.0f};  // not necessarily unit
  float beam_radius = 0.3f;
  float divergence = 0.0f;  // spread along Z, radians (photon pass only)
  std::uint32_t width = 1280;
  std::uint32_t height = 800;
  std::uint32_t spp = 256;
  float bloom = 0.0f;
  // The screen. The default stands where the default beam's fan lands (the fan leaves the glass
  // steeply downward and meets the plane x = 7.5 between y ≈ −13.7 and −21.3).
  glm::vec3 wall_point{7.5f, -17.5f, 0.0f};
  glm::vec3 wall_normal{-1.0f, 0.0f, 0.0f};  // faces the glass
  float wall_half_u = 7.0f;
  float wall_half_v = 5.0f;
  float caustic_scale = 0.02f;  // <= 0 turns the photon pass off
  Softbox softbox;
  CameraParams camera;

  // The beam's fan(s), refracted on the CPU with the real Sellmeier indices from seven sample
  // rays across the beam's width. A zero or non-finite beam direction or band gives no fans.
  [[nodiscard]] FanPair fan_pair() const;

  // One sample ray's fan: the ray along unit `dir` entered the glass at `entry` through the face
  // of outward normal `n_in`. `world_planes` are the solid's planes with D = d + dot(n, center).
  [[nodiscard]] FanInfo fan_info_from(glm::vec3 entry, glm::vec3 n_in, glm::vec3 dir,
                                      const std::vector<Plane>& world_planes) const;
};

// The default harness scene; KORVANE_SHAPE exactly "tet" makes the solid a tetrahedron.
[[nodiscard]] Scene headless_scene();

// The glass solid's planes relative to scene.center, for a pyramid turned by `yaw` (the photon
// pass traces the pyramid at yaw 0; the tracer and the fan at scene.yaw).
[[nodiscard]] std::vector<Plane> planes(const Scene& scene, float yaw);

// The screen's in-plane axes for its normal (the shared basis rule): u = normalize(cross(a, n)),
// v = cross(n, u), a = +Y when |n.x| > 0.9, else +X.
struct ScreenAxes {
  glm::vec3 u{0.0f};
  glm::vec3 v{0.0f};
};
[[nodiscard]] ScreenAxes screen_axes(glm::vec3 unit_normal);

// v normalised, or (0, 0, 0) when its length is 0 or not finite: how every record carries the
// beam direction and the screen normal.
[[nodiscard]] glm::vec3 unit_or_zero(glm::vec3 v);

}  // namespace harness
