/*
 * Builds, blends and converts single-precision rotations kept in the stored x, y, z, w order:
 * quaternions from an axis and angle, from Euler angles or from rotation columns, back to Euler
 * angles, and out to 3x3 and T × R × S matrices. Every quaternion is made through quat_xyzw, never
 * glm's w-first constructor. euler_xyz_from_quat reads its angles off rotation_matrix, and
 * matrix_trs builds on it too, so all three share one column layout. Only quat_normalize and
 * slerp_shorter renormalise; the rest take their input as given.
 */
#include "util/xform.hpp"

#include <algorithm>
#include <cmath>

namespace util {

glm::quat quat_normalize(const glm::quat& q) {
  const float len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // A NaN length fails `len > 0`, so all-zero and NaN inputs both land here, and isfinite catches
  // an infinite length.
  if (!(len > 0.0f) || !std::isfinite(len)) return quat_identity();
  return quat_xyzw(q.x / len, q.y / len, q.z / len, q.w / len);
}

glm::quat quat_axis_angle(const glm::vec3& unit_axis, float radians) {
  // For pi about z: half = pi/2 and s = 1, giving (0, 0, 1, cos(pi/2)), with w only near zero in
  // float.
  const float half = radians / 2.0f;
  const float s = std::sin(half);
  return quat_xyzw(unit_axis.x * s, unit_axis.y * s, unit_axis.z * s, std::cos(half));
}

glm::quat quat_from_euler_xyz(const glm::vec3& radians) {
  const glm::quat qx = quat_axis_angle({1.0f, 0.0f, 0.0f}, radians.x);
  const glm::quat qy = quat_axis_angle({0.0f, 1.0f, 0.0f}, radians.y);
  const glm::quat qz = quat_axis_angle({0.0f, 0.0f, 1.0f}, radians.z);
  // The product order qx · qy · qz is what makes this Rx · Ry · Rz; another order would give
  // different angles back from euler_xyz_from_quat.
  return qx * qy * qz;
}

glm::vec3 euler_xyz_from_quat(const glm::quat& q) {
  // With M = Rx·Ry·Rz in row/column notation: M(0,2) = sin y, M(1,2) = -sin x cos y,
  // M(2,2) = cos x cos y, M(0,1) = -cos y sin z, M(0,0) = cos y cos z. glm indexes [column][row].
  const glm::mat3 m = rotation_matrix(q);
  // m[2][0] is column 2, row 0, that is M(0,2) = sin y. The clamp stops rounding just past ±1 from
  // turning asin into NaN.
  const float y = std::asin(std::clamp(m[2][0], -1.0f, 1.0f));
  float x = std::atan2(-m[2][1], m[2][2]);
  float z = std::atan2(-m[1][0], m[0][0]);
  // atan2 gives -pi for a negative zero numerator; the range is (-pi, pi].
  if (x == -kPi) x = kPi;
  if (z == -kPi) z = kPi;
  return {x, y, z};
}

glm::quat slerp_shorter(const glm::quat& a_in, const glm::quat& b_in, float f) {
  const glm::quat a = quat_normalize(a_in);
  glm::quat b = quat_normalize(b_in);
  float d = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // q and -q are the same rotation, so negating b makes the blend take the shorter arc.
  if (d < 0.0f) {
    b = quat_xyzw(-b.x, -b.y, -b.z, -b.w);
    d = -d;
  }
  if (d > 0.99999988f) {
    // f = 0 gives a and f = 1 gives b after renormalising.
    const float g = 1.0f - f;
    return quat_normalize(quat_xyzw(a.x * g + b.x * f, a.y * g + b.y * f, a.z * g + b.z * f, a.w * g + b.w * f));
  }
  const float theta = std::acos(d);
  const float sin_theta = std::sin(theta);
  const float wa = std::sin((1.0f - f) * theta);
  const float wb = std::sin(f * theta);
  // Example: a = identity, b = 90° about z (0, 0, 0.7071, 0.7071), f = 0.5. Then d = 0.7071, theta
  // = pi/4 and wa = wb = sin(pi/8) = 0.3827, giving z = 0.3827 and w = 0.9239, which is 45° about
  // z.
  return quat_xyzw((a.x * wa + b.x * wb) / sin_theta, (a.y * wa + b.y * wb) / sin_theta,
                   (a.z * wa + b.z * wb) / sin_theta, (a.w * wa + b.w * wb) / sin_theta);
}

glm::quat quat_from_rotation_columns(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c) {
  // Example: identity columns a = (1,0,0), b = (0,1,0), c = (0,0,1) take the last case, with t = 4
  // and k = 0.25, giving (0, 0, 0, 1).
  if (c.z <= 0.0f) {
    if (b.y - a.x <= 0.0f) {
      const float t = 1.0f - c.z - (b.y - a.x);
      const float k = 0.5f / std::sqrt(t);
      return quat_xyzw(t * k, (a.y + b.x) * k, (a.z + c.x) * k, (b.z - c.y) * k);
    }
    const float t = 1.0f - c.z + (b.y - a.x);
    const float k = 0.5f / std::sqrt(t);
    return quat_xyzw((a.y + b.x) * k, t * k, (b.z + c.y) * k, (c.x - a.z) * k);
  }
  if (b.y + a.x <= 0.0f) {
    const float t = 1.0f + c.z - (b.y + a.x);
    const float k = 0.5f / std::sqrt(t);
    return quat_xyzw((a.z + c.x) * k, (b.z + c.y) * k, t * k, (a.y - b.x) * k);
  }
  const float t = 1.0f + c.z + (b.y + a.x);
  const float k = 0.5f / std::sqrt(t);
  return quat_xyzw((b.z - c.y) * k, (c.x - a.z) * k, (a.y - b.x) * k, t * k);
}

glm::mat3 rotation_matrix(const glm::quat& q) {
  const float x = q.x, y = q.y, z = q.z, w = q.w;
  glm::mat3 m;
  m[0] = {1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w)};
  m[1] = {2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w)};
  m[2] = {2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y)};
  return m;
}

glm::mat4 matrix_trs(const Xform& local) {
  const glm::mat3 r = rotation_matrix(local.rotation);
  glm::mat4 m(1.0f);
  // Each rotation column times its own scale component is R × S. Scale (2, 1, 1) doubles column 0
  // only.
  m[0] = glm::vec4(r[0] * local.scale.x, 0.0f);
  m[1] = glm::vec4(r[1] * local.scale.y, 0.0f);
  m[2] = glm::vec4(r[2] * local.scale.z, 0.0f);
  m[3] = glm::vec4(local.translation, 1.0f);
  return m;
}

}  // namespace util
