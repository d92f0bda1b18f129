// The paper-set world's starting scene from its environment knobs, the one environment shared
// with the slab world, and a render on the CPU Vulkan driver.
#include <cmath>

#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "set/set.hpp"
#include "slab/slab.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "util/env.hpp"

namespace {

using testsupport::must;
using Env = util::EnvOverride;
// Degrees-to-radians factor. The EXPECT_EQ checks against sun() need bit-identical floats, so
// changing this constant or the order of the multiplications in sun() can break them even when the
// angles still agree.
constexpr float DEG = 0.017453292f;

// Builds a unit direction from an azimuth in the xz plane, measured from +x toward +z, and an
// elevation toward +y. For example, az 0 and el 40 give (cos 40°, sin 40°, 0), the case checked
// below. The length is 1 because cos²el·(cos²az + sin²az) + sin²el = 1.
glm::vec3 sun(float az_deg, float el_deg) {
  const float az = az_deg * DEG, el = el_deg * DEG;
  return {std::cos(az) * std::cos(el), std::sin(el), std::sin(az) * std::cos(el)};
}

TEST(SetScene, Defaults) {
  // The override lives in a local. Later tests scope it with braces, so each block reads the scene
  // under only its own variables.
  Env env({}, true);
  const gem::GemScene s = set::scene();
  EXPECT_TRUE(s.set.on);
  // Default sun: azimuth 204°, elevation 40°.
  EXPECT_EQ(s.set.sun_dir, sun(204, 40));
  EXPECT_EQ(s.render.width, 1000u);
  EXPECT_EQ(s.render.height, 1414u);
  EXPECT_EQ(s.render.samples, 1024u);
  EXPECT_EQ(s.params.seed, 7u);
  EXPECT_EQ(s.params.striation, 0.3f);
  EXPECT_EQ(s.params.spin, 42.0f * DEG);
  EXPECT_EQ(s.set.gobo.pool_far, 9.0f);
  EXPECT_EQ(s.set.sky_mix, 1.0f);
  EXPECT_EQ(s.camera.target, glm::vec3(-0.15f, 0.9f, 0.0f));
  EXPECT_EQ(s.grade_wb, glm::vec3(0.95f, 1.0f, 1.07f));
  // The first three lights all aim at (0, 1, 0). The fourth has zero radiance (checked below).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.lights[i].aim, glm::vec3(0.0f, 1.0f, 0.0f));
  EXPECT_EQ(s.lights[0].pos, glm::vec3(-3.4f, 4.8f, 4.6f));
  EXPECT_EQ(s.lights[1].radiance, glm::vec3(4.4f));
  EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
  EXPECT_EQ(s.render.bloom, 0.1f);
}

TEST(SetScene, SunAzimuthZeroLiesInTheXyPlane) {
  // With azimuth 0, sin(0)·cos(el) is exactly 0, so z can be compared with plain equality.
  Env env({{"SUN_AZ", "0"}}, true);
  const glm::vec3 d = set::scene().set.sun_dir;
  EXPECT_EQ(d, glm::vec3(std::cos(40 * DEG), std::sin(40 * DEG), 0.0f));
}

TEST(SetScene, TargetStaysOnZZeroAndFocusIsTheDistance) {
  // The cases mix negative targets, a very high target y (1e3) and pitches from -5 to 90. The
  // checks must hold for all of them.
  const struct {
    const char *tx, *ty, *dist, *pitch;
  } cases[] = {{"0", "0", "22", "19"}, {"3", "-2", "10", "60"}, {"-7.5", "4", "31", "-5"}, {"0.1", "1e3", "5", "90"}};
  for (const auto& c : cases) {
    Env env({{"SET_TX", c.tx}, {"SET_TY", c.ty}, {"SET_DIST", c.dist}, {"SET_PITCH", c.pitch}}, true);
    const gem::GemScene s = set::scene();
    EXPECT_EQ(s.camera.target.z, 0.0f);
    // The tolerance is relative to the distance, so a focus of 31 and a focus of 5 are held to the
    // same precision.
    EXPECT_NEAR(s.focus, s.camera.distance, s.camera.distance * 1e-6f) << c.tx << " " << c.ty;
  }
  // Not clamped: a negative distance is used as it is.
  Env env({{"SET_DIST", "-4"}}, true);
  EXPECT_EQ(set::scene().camera.distance, -4.0f);
  // A distance of -4 gives a focus of 4, so the focus is the distance's magnitude, not its signed
  // value.
  EXPECT_NEAR(set::scene().focus, 4.0f, 1e-5f);
}

TEST(SetScene, WarmIsAlwaysWritten) {
  gem::GemScene s;
  s.grade_warm = 0.7f;
  {
    Env env({}, true);
    // With no WARM set, the scene's grade_warm comes out as 0.
    EXPECT_EQ(set::scene().grade_warm, 0.0f);
  }
  Env env({{"WARM", "0.4"}}, true);
  EXPECT_EQ(set::scene().grade_warm, 0.4f);
}

TEST(SetScene, OneSunAzimuthTurnsBothWorlds) {
  Env env({{"SUN_AZ", "90"}}, true);
  EXPECT_EQ(set::scene().set.sun_dir, sun(90, 40));
  // One SUN_AZ sets both worlds' azimuth, but each keeps its own elevation: 40° for the set and
  // 32° for the slab.
  EXPECT_EQ(slab::scene().set.sun_dir, sun(90, 32));
}

using SetRender = testsupport::GpuTest;

TEST_F(SetRender, SetSceneWithASmallStoneRendersFiniteAndLit) {
  gem::GemScene s;
  {
    Env env({}, true);
    s = set::scene();
  }
  // Subdivision 2 keeps the stone mesh small so the GPU run stays short. The tracer gets the plain
  // gem mesh from gem::generate.
  s.params.subdiv = 2;
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 48, 36, gem::generate(s.params)));
  must(tracer.converge(device, queue, s, 4));
  const auto accum = must(tracer.readback_accum(device, queue));
  double sum = 0.0;
  // The readback holds 4 floats per pixel. Only the first three are checked and summed.
  for (std::size_t i = 0; i < accum.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(accum[i + c])) << i;
      sum += accum[i + c];
    }
  }
  // A positive sum shows that some light reached the camera.
  EXPECT_GT(sum, 0.0);
}

}  // namespace
