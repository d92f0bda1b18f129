#pragma once
// The transform conventions every rig, scene document, motion file and GLB reader or writer
// shares, in one place so that none of GLM's differing defaults leaks in:
//  - Quaternions are stored x, y, z, w (files, records, poses). glm::quat's constructor takes w
//    first, so build them only with quat_xyzw / to_xyzw below, never glm::quat(a, b, c, d).
//  - Euler angles compose as Rx · Ry · Rz for column vectors (the quaternion qx · qy · qz):
//    intrinsic x, then the new y, then the new z. glm::quat(vec3) and glm::eulerAngles use
//    another order and are not used.
//  - Rotations between keys blend by slerp_shorter (shorter arc, normalised linear blend when the
//    two are nearly equal), not glm::slerp.
//  - Matrices are glm::mat4: column-major, indexed m[column][row]. A local matrix is T × R × S.
//  - All of it is single precision; the build keeps fused multiply-add off so results are
//    bit-identical across callers.
#include <array>
#include <cstddef>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace util {

// glm::quat keeps x, y, z, w in memory unless GLM_FORCE_QUAT_DATA_WXYZ is set; the records that
// hold a glm::quat rely on this being the stored order.
static_assert(offsetof(glm::quat, x) == 0 && offsetof(glm::quat, w) == 3 * sizeof(float),
              "glm::quat must store x, y, z, w");
static_assert(sizeof(glm::quat) == 4 * sizeof(float));

inline constexpr float kPi = 3.1415927f;
inline constexpr float kTwoPi = 6.2831855f;
inline constexpr float kRadiansPerDegree = 0.017453292f;

// Quaternion from its stored order x, y, z, w (taken as given, not normalised).
[[nodiscard]] inline glm::quat quat_xyzw(float x, float y, float z, float w) {
  glm::quat q;
  q.x = x;
  q.y = y;
  q.z = z;
  q.w = w;
  return q;
}
[[nodiscard]] inline glm::quat quat_xyzw(const std::array<float, 4>& xyzw) {
  return quat_xyzw(xyzw[0], xyzw[1], xyzw[2], xyzw[3]);
}
[[nodiscard]] inline std::array<float, 4> to_xyzw(const glm::quat& q) { return {q.x, q.y, q.z, q.w}; }
[[nodiscard]] inline glm::quat quat_identity() { return quat_xyzw(0.0f, 0.0f, 0.0f, 1.0f); }

// Each component divided by the four-component length. A quaternion without a finite, non-zero
// length (all zeros, NaN, infinite) becomes the identity rather than spreading NaN.
[[nodiscard]] glm::quat quat_normalize(const glm::quat& q);

// Rotation by `radians` about the unit axis: (axis · sin(a/2), cos(a/2)).
[[nodiscard]] glm::quat quat_axis_angle(const glm::vec3& unit_axis, float radians);

// Euler angles in radians to the quaternion qx(x) · qy(y) · qz(z).
[[nodiscard]] glm::quat quat_from_euler_xyz(const glm::vec3& radians);

// The inverse of quat_from_euler_xyz for a unit quaternion: angles (x, y, z) in radians with
// q = qx · qy · qz, y in [-pi/2, pi/2], x and z in (-pi, pi].
[[nodiscard]] glm::vec3 euler_xyz_from_quat(const glm::quat& q);

// Spherical interpolation from a to b at fraction f: both normalised; b negated when the dot
// product is negative (shorter arc); a normalised linear blend when |dot| > 1 - 2^-23, where the
// sine formula would divide by almost zero.
[[nodiscard]] glm::quat slerp_shorter(const glm::quat& a, const glm::quat& b, float f);

// The quaternion of a rotation given by its three columns (unit and orthogonal), by the
// four-case rule: the largest of 1 ± c.z ± (b.y ± a.x) is the case's t and k = 0.5 / sqrt(t), so
// the divisor never comes near zero. Results are exact to rounding for a proper rotation; the
// sign is whichever the case gives (q and -q are the same rotation).
[[nodiscard]] glm::quat quat_from_rotation_columns(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c);

// The 3x3 rotation matrix of q (not renormalised), columns
//   (1 - 2(y² + z²), 2(xy + zw), 2(xz - yw)), (2(xy - zw), 1 - 2(x² + z²), 2(yz + xw)),
//   (2(xz + yw), 2(yz - xw), 1 - 2(x² + y²)).
[[nodiscard]] glm::mat3 rotation_matrix(const glm::quat& q);

// A local transform: scale first, then rotation, then translation, relative to the parent.
struct Xform {
  glm::vec3 translation{0.0f};
  glm::quat rotation = quat_identity();  // stored x, y, z, w
  glm::vec3 scale{1.0f};
};

// The matrix T × R × S of a local transform; the rotation is used as given, not renormalised.
[[nodiscard]] glm::mat4 matrix_trs(const Xform& local);

}  // namespace util
