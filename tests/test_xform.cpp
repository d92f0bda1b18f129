// Transform conventions: quaternion storage order, Euler order, interpolation and matrix layout.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "util/xform.hpp"

namespace {

constexpr float kEps = 1e-6f;

void expect_quat_near(const glm::quat& got, const glm::quat& want, float eps = kEps) {
  EXPECT_NEAR(got.x, want.x, eps);
  EXPECT_NEAR(got.y, want.y, eps);
  EXPECT_NEAR(got.z, want.z, eps);
  EXPECT_NEAR(got.w, want.w, eps);
}

void expect_vec_near(const glm::vec3& got, const glm::vec3& want, float eps = kEps) {
  EXPECT_NEAR(got.x, want.x, eps);
  EXPECT_NEAR(got.y, want.y, eps);
  EXPECT_NEAR(got.z, want.z, eps);
}

// Rotation matrices written out by hand, row by row, for column vectors.
glm::vec3 rx(float a, glm::vec3 v) {
  return {v.x, std::cos(a) * v.y - std::sin(a) * v.z, std::sin(a) * v.y + std::cos(a) * v.z};
}
glm::vec3 ry(float a, glm::vec3 v) {
  return {std::cos(a) * v.x + std::sin(a) * v.z, v.y, -std::sin(a) * v.x + std::cos(a) * v.z};
}
glm::vec3 rz(float a, glm::vec3 v) {
  return {std::cos(a) * v.x - std::sin(a) * v.y, std::sin(a) * v.x + std::cos(a) * v.y, v.z};
}

TEST(Xform, QuaternionsKeepTheStoredOrder) {
  const glm::quat q = util::quat_xyzw(1.0f, 2.0f, 3.0f, 4.0f);
  EXPECT_EQ(q.x, 1.0f);
  EXPECT_EQ(q.w, 4.0f);
  const float* raw = &q.x;
  EXPECT_EQ(raw[3], 4.0f) << "memory order must be x, y, z, w";
  EXPECT_EQ(util::to_xyzw(q), (std::array<float, 4>{1.0f, 2.0f, 3.0f, 4.0f}));
  EXPECT_EQ(util::to_xyzw(util::quat_xyzw(std::array<float, 4>{5, 6, 7, 8})), (std::array<float, 4>{5, 6, 7, 8}));
  EXPECT_EQ(util::to_xyzw(util::quat_identity()), (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(Xform, EulerComposesAsRxRyRz) {
  const float s45 = std::sin(util::kPi / 4.0f), c45 = std::cos(util::kPi / 4.0f);
  const float quarter = 90.0f * util::kRadiansPerDegree;
  expect_quat_near(util::quat_from_euler_xyz({quarter, 0, 0}), util::quat_xyzw(s45, 0, 0, c45));
  expect_quat_near(util::quat_from_euler_xyz({0, quarter, 0}), util::quat_xyzw(0, s45, 0, c45));
  expect_quat_near(util::quat_from_euler_xyz({quarter, quarter, 0}),
                   util::quat_from_euler_xyz({quarter, 0, 0}) * util::quat_from_euler_xyz({0, quarter, 0}));

  // A vector turned by the quaternion equals Rx·Ry·Rz·v: z acts first, then y, then x.
  const glm::vec3 angles{0.3f, -1.1f, 2.0f};
  const glm::vec3 v{0.2f, -0.7f, 1.3f};
  const glm::vec3 want = rx(angles.x, ry(angles.y, rz(angles.z, v)));
  const glm::quat q = util::quat_from_euler_xyz(angles);
  expect_vec_near(q * v, want, 1e-5f);
  expect_vec_near(util::rotation_matrix(q) * v, want, 1e-5f);
}

TEST(Xform, EulerDecompositionInvertsComposition) {
  const glm::vec3 cases[] = {{0, 0, 0}, {0.3f, -1.1f, 2.0f}, {-3.0f, 1.5f, 3.1f}, {1.0f, -0.2f, -2.9f}, {0, 0, 3.0f}};
  for (const glm::vec3& angles : cases) {
    const glm::vec3 back = util::euler_xyz_from_quat(util::quat_from_euler_xyz(angles));
    expect_vec_near(back, angles, 2e-5f);
  }
  // Out-of-range angles come back as an equivalent triple inside the documented ranges.
  const glm::quat q = util::quat_from_euler_xyz({2.5f, 2.0f, -2.5f});
  const glm::vec3 e = util::euler_xyz_from_quat(q);
  EXPECT_LE(std::abs(e.y), util::kPi / 2.0f);
  EXPECT_GT(e.x, -util::kPi);
  EXPECT_GT(e.z, -util::kPi);
  const glm::quat again = util::quat_from_euler_xyz(e);
  EXPECT_NEAR(std::abs(glm::dot(again, q)), 1.0f, 1e-5f);
}

TEST(Xform, SlerpTakesTheShorterArc) {
  const glm::quat id = util::quat_identity();
  const float h = std::sqrt(0.5f);
  expect_quat_near(util::slerp_shorter(id, util::quat_xyzw(0, 0, 1, 0), 0.5f), util::quat_xyzw(0, 0, h, h));
  // Unnormalised keys on opposite hemispheres are the same rotation: the identity throughout.
  for (float f : {0.0f, 0.3f, 1.0f}) {
    expect_quat_near(util::slerp_shorter(util::quat_xyzw(0, 0, 0, 2), util::quat_xyzw(0, 0, 0, -1), f), id);
  }
  // Equal and nearly equal ends take the normalised blend, never a 0/0.
  const glm::quat a = util::quat_axis_angle({0, 1, 0}, 0.4f);
  const glm::quat b = util::quat_axis_angle({0, 1, 0}, 0.4001f);
  for (const glm::quat& end : {a, b}) {
    const glm::quat m = util::slerp_shorter(a, end, 0.5f);
    EXPECT_TRUE(std::isfinite(m.x) && std::isfinite(m.w));
    EXPECT_NEAR(glm::length(m), 1.0f, kEps);
  }
  // The spherical path keeps the angular speed constant, unlike a normalised blend.
  const glm::quat wide = util::quat_axis_angle({1, 0, 0}, 2.4f);
  expect_quat_near(util::slerp_shorter(id, wide, 0.25f), util::quat_axis_angle({1, 0, 0}, 0.6f));
}

// Rotations in every case of the four-case rule (near 0 and 180 degrees about each axis, and
// between) come back from their matrix columns as the same quaternion up to sign.
TEST(Xform, QuaternionFromRotationColumns) {
  const glm::vec3 axes[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, glm::normalize(glm::vec3(1, 2, -3)), glm::normalize(glm::vec3(-1, 0.5f, 0.2f))};
  for (const auto& axis : axes)
    for (float angle : {0.0f, 0.3f, 1.5f, 3.0f, 3.14159f, -2.0f}) {
      const glm::quat q = util::quat_axis_angle(axis, angle);
      const glm::mat3 m = util::rotation_matrix(q);
      const glm::quat back = util::quat_from_rotation_columns(m[0], m[1], m[2]);
      const float d = q.x * back.x + q.y * back.y + q.z * back.z + q.w * back.w;
      EXPECT_NEAR(std::abs(d), 1.0f, 1e-5f) << "axis " << axis.x << "," << axis.y << "," << axis.z << " angle " << angle;
    }
  const glm::quat id = util::quat_from_rotation_columns({1, 0, 0}, {0, 1, 0}, {0, 0, 1});
  EXPECT_EQ(util::to_xyzw(id), (std::array<float, 4>{0, 0, 0, 1}));
}

TEST(Xform, NormalizeDividesAndFallsBackToIdentity) {
  expect_quat_near(util::quat_normalize(util::quat_xyzw(0, 3, 0, 4)), util::quat_xyzw(0, 0.6f, 0, 0.8f));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const glm::quat& bad : {util::quat_xyzw(0, 0, 0, 0), util::quat_xyzw(nan, 0, 0, 1),
                               util::quat_xyzw(std::numeric_limits<float>::infinity(), 0, 0, 1)}) {
    EXPECT_EQ(util::to_xyzw(util::quat_normalize(bad)), util::to_xyzw(util::quat_identity()));
  }
}

TEST(Xform, LocalMatrixIsColumnMajorTrs) {
  util::Xform local;
  local.translation = {5.0f, 0.0f, -1.0f};
  local.rotation = util::quat_axis_angle({0, 0, 1}, util::kPi / 2.0f);
  local.scale = {2.0f, 3.0f, 1.0f};
  const glm::mat4 m = util::matrix_trs(local);
  // Column 3 holds the translation; column 0 is the x axis scaled by 2 then turned onto +y.
  EXPECT_EQ(m[3], glm::vec4(5.0f, 0.0f, -1.0f, 1.0f));
  expect_vec_near(glm::vec3(m[0]), {0.0f, 2.0f, 0.0f});
  expect_vec_near(glm::vec3(m[1]), {-3.0f, 0.0f, 0.0f});
  EXPECT_EQ(m[0][3], 0.0f);
  // Scale first, then rotation, then translation.
  expect_vec_near(glm::vec3(m * glm::vec4(1, 1, 0, 1)), {5.0f - 3.0f, 2.0f, -1.0f});
  // The identity transform gives the identity matrix exactly.
  EXPECT_EQ(util::matrix_trs(util::Xform{}), glm::mat4(1.0f));
}

}  // namespace
