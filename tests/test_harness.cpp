// The prism harness scene on the CPU: the glass solid's plane lists (and the shaders' copy of
// them), the orbit camera's matrix, KORVANE_SHAPE and the beam's analytic fan.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness/harness.hpp"
#include "support/gpu_probe.hpp"
#include "support/gpu_support.hpp"
#include "util/env.hpp"

namespace {

using harness::Scene;
using harness::Shape;
using testsupport::GpuTest;

void expect_near(glm::vec3 a, glm::vec3 b, float tol, const char* what) {
  EXPECT_NEAR(a.x, b.x, tol) << what;
  EXPECT_NEAR(a.y, b.y, tol) << what;
  EXPECT_NEAR(a.z, b.z, tol) << what;
}

// Where a fan edge from `origin` along `dir` meets the plane x = 7.5, as the screen's v
// coordinate of the fixture wall centred at (7.5, −17.5, 0) with half height 5.
float wall_sv(glm::vec3 origin, glm::vec3 dir) {
  const float t = (7.5f - origin.x) / dir.x;
  return (origin.y + t * dir.y + 17.5f) / 5.0f;
}

Scene stage_pyramid(float yaw_deg) {
  Scene s;
  s.glass = gem::GLASS_STAGE;
  s.shape = Shape::Pyramid;
  s.radius = 1.15f;
  s.length = 1.99f;
  s.center = {1.6f, 0.0f, 0.0f};
  s.bevel = 0.01f;
  s.yaw = yaw_deg * 0.017453292f;
  s.beam_origin = {-7.0f, 1.02f, 0.0f};
  s.beam_dir = {1.0f, 0.0f, 0.0f};
  s.beam_radius = 0.3f;
  return s;
}

TEST(HarnessFan, DefaultBeamGivesOneFanOverTheWholeBand) {
  const Scene s;
  const auto fans = s.fan_pair();
  ASSERT_TRUE(fans.fan1);
  EXPECT_FALSE(fans.fan2);
  EXPECT_EQ(fans.w, 1.0f);
  EXPECT_EQ(fans.fan1->lam_lo, 410.0f);
  expect_near(fans.fan1->dir_red, {0.468f, -0.884f, 0.0f}, 2e-3f, "red");
  expect_near(fans.fan1->dir_violet, {0.317f, -0.948f, 0.0f}, 2e-3f, "violet");
  // The screen centred on the beam's axis, (7.5, 0, 0), would see none of it: the whole fan passes
  // below its lower edge (sv < −1), hence the default screen's place.
  EXPECT_LT((fans.fan1->origin.y + (7.5f - fans.fan1->origin.x) / fans.fan1->dir_red.x * fans.fan1->dir_red.y) / 5.0f, -1.0f);
  // The default screen is where this fan lands: red high, violet low, both on the screen.
  EXPECT_EQ(s.wall_point, glm::vec3(7.5f, -17.5f, 0.0f));
  EXPECT_NEAR(wall_sv(fans.fan1->origin, fans.fan1->dir_red), 0.77f, 0.02f);
  EXPECT_NEAR(wall_sv(fans.fan1->origin, fans.fan1->dir_violet), -0.76f, 0.02f);
}

TEST(HarnessFan, StagePyramidSplitsTheBeamWhereAnEdgeCrossesIt) {
  const auto at60 = stage_pyramid(60.0f).fan_pair();
  ASSERT_TRUE(at60.fan1 && at60.fan2);
  EXPECT_FLOAT_EQ(at60.w, 5.0f / 7.0f);
  EXPECT_EQ(at60.fan1->lam_lo, 410.0f);
  EXPECT_NEAR(at60.fan2->lam_lo, 466.6f, 0.2f);  // cut by total internal reflection

  const auto at57 = stage_pyramid(57.0f).fan_pair();
  ASSERT_TRUE(at57.fan2);
  expect_near(at57.fan2->dir_red, {1.0f, 0.0f, 0.0f}, 0.0f, "57° fan2 red");
  expect_near(at57.fan2->dir_violet, {1.0f, 0.0f, 0.0f}, 0.0f, "57° fan2 violet");
  EXPECT_EQ(at57.fan2->origin, at57.fan2->entry);
}

TEST(HarnessFan, DenseGlassTrapsTheRedEdgeAtEveryYaw) {
  for (float yaw : {0.0f, 30.0f, 57.0f, 60.0f, 80.0f}) {
    Scene s = stage_pyramid(yaw);
    s.glass = gem::GLASS_N_SF11;
    const auto fans = s.fan_pair();
    ASSERT_TRUE(fans.fan1) << yaw;
    for (const auto& fan : {fans.fan1, fans.fan2}) {
      if (!fan) continue;
      EXPECT_EQ(fan->dir_red, fan->dir_violet) << yaw;
      EXPECT_EQ(fan->lam_lo, s.beam_hi_nm) << yaw;
    }
  }
}

TEST(HarnessFan, NoBeamNoFans) {
  struct Case {
    const char* name;
    void (*change)(Scene&);
  };
  const Case cases[] = {
      {"beam passes above the glass", [](Scene& s) { s.beam_origin = {-5.0f, 10.0f, 0.0f}, s.beam_dir = {1, 0, 0}; }},
      {"zero direction", [](Scene& s) { s.beam_dir = glm::vec3(0.0f); }},
      {"infinite direction", [](Scene& s) { s.beam_dir = {INFINITY, 0.0f, 0.0f}; }},
      {"NaN band", [](Scene& s) { s.beam_lo_nm = NAN; }},
      {"infinite band", [](Scene& s) { s.beam_lo_nm = -INFINITY; }},
  };
  for (const Case& c : cases) {
    Scene s;
    c.change(s);
    const auto fans = s.fan_pair();
    EXPECT_FALSE(fans.fan1) << c.name;
    EXPECT_FALSE(fans.fan2) << c.name;
    EXPECT_EQ(fans.w, 1.0f) << c.name;
  }
}

TEST(HarnessFan, AHugeBandEndsItsWalk) {
  // lo + 15 rounds back to lo here; the walk must still end, and the fan stays finite.
  Scene s;
  s.beam_lo_nm = -1e20f;
  const auto fans = s.fan_pair();
  ASSERT_TRUE(fans.fan1);
  EXPECT_TRUE(std::isfinite(fans.fan1->dir_violet.x));
}

TEST(HarnessPlanes, CountsByShapeBevelAndSides) {
  struct Case {
    Shape shape;
    std::uint32_t sides;
    float bevel;
    std::size_t planes;
  };
  const Case cases[] = {
      {Shape::Prism, 3, 0.0f, 5},    {Shape::Prism, 0, 0.0f, 5},    {Shape::Prism, 1, 0.0f, 5},
      {Shape::Prism, 2, 0.0f, 5},    {Shape::Prism, 6, 0.0f, 8},    {Shape::Prism, 3, 0.1f, 8},
      {Shape::Prism, 65, 0.0f, 66},  {Shape::Prism, 65, 0.1f, 130}, {Shape::Prism, 3, NAN, 5},
      {Shape::Tetrahedron, 3, 0.1f, 4}, {Shape::Pyramid, 3, 0.0f, 5}, {Shape::Pyramid, 9, 0.2f, 9},
  };
  for (const Case& c : cases) {
    Scene s;
    s.shape = c.shape;
    s.sides = c.sides;
    s.bevel = c.bevel;
    EXPECT_EQ(harness::planes(s, 0.3f).size(), c.planes)
        << harness::debug_name(c.shape) << " sides " << c.sides << " bevel " << c.bevel;
  }
}

TEST(HarnessPlanes, SolidsHaveTheirDocumentedExtent) {
  Scene s;
  for (const auto& p : harness::planes(s, 0.0f)) EXPECT_NEAR(glm::length(p.n), 1.0f, 1e-6f);
  // Tetrahedron: corner rot(R × (1, 1, 1)) lies on the three faces that do not face it.
  s.shape = Shape::Tetrahedron;
  const auto tet = harness::planes(s, 0.0f);
  const glm::vec3 corner = glm::vec3(std::cos(s.roll) - std::sin(s.roll), std::sin(s.roll) + std::cos(s.roll), 1.0f) * s.radius;
  int on = 0;
  for (const auto& p : tet) {
    const float side = glm::dot(corner, p.n) - p.d;
    EXPECT_LE(side, 1e-5f);
    on += std::abs(side) < 1e-5f;
  }
  EXPECT_EQ(on, 3);
  EXPECT_EQ(harness::debug_name(Shape::Tetrahedron), "Tetrahedron");
  EXPECT_EQ(harness::debug_name(Shape::Pyramid), "Pyramid");
  EXPECT_EQ(harness::debug_name(Shape::Prism), "Prism");
}

TEST(HarnessScene, ShapeFromEnvironment) {
  const std::pair<std::optional<std::string>, Shape> cases[] = {
      {"tet", Shape::Tetrahedron}, {"Tet", Shape::Prism},   {"tet ", Shape::Prism},
      {"tetrahedron", Shape::Prism}, {"", Shape::Prism},   {std::nullopt, Shape::Prism},
  };
  for (const auto& [value, shape] : cases) {
    util::EnvOverride env({{"KORVANE_SHAPE", value}});
    EXPECT_EQ(harness::headless_scene().shape, shape) << value.value_or("(unset)");
  }
  util::EnvOverride env({{"KORVANE_SHAPE", std::nullopt}});
  const Scene s = harness::headless_scene();
  EXPECT_EQ(s.glass.name, "N-SF11");
  EXPECT_EQ(s.width, 1280u);
  EXPECT_EQ(s.spp, 256u);
  EXPECT_EQ(s.bloom, 0.0f);
}

TEST(HarnessCamera, ViewProjCentresTheTargetAndMapsDepth) {
  const harness::CameraParams cam;
  const glm::mat4 vp = cam.view_proj(1.6f);
  const glm::vec4 c = vp * glm::vec4(cam.target, 1.0f);
  EXPECT_NEAR(c.x / c.w, 0.0f, 1e-5f);
  EXPECT_NEAR(c.y / c.w, 0.0f, 1e-5f);
  const glm::vec3 eye = cam.eye();
  const glm::vec3 fwd = glm::normalize(cam.target - eye);
  const glm::vec4 near_pt = vp * glm::vec4(eye + fwd * 0.05f, 1.0f);
  const glm::vec4 far_pt = vp * glm::vec4(eye + fwd * 100.0f, 1.0f);
  // Depth near the near plane moves 20 per unit of distance, and the near point, 0.05 from an
  // eye some 30 units out, carries f32 rounding of a few millionths of a unit.
  EXPECT_NEAR(near_pt.z / near_pt.w, 0.0f, 1e-4f);
  EXPECT_NEAR(far_pt.z / far_pt.w, 1.0f, 1e-5f);
  // A point above the target lands higher on the screen (clip y up).
  const glm::vec4 up = vp * glm::vec4(cam.target + glm::vec3(0.0f, 1.0f, 0.0f), 1.0f);
  EXPECT_GT(up.y / up.w, 0.0f);
}

// The default camera (the spectral still's and the prism window's first view) frames the glass
// and the whole band where the default fan lands on the screen, and sees the screen's lit side.
TEST(HarnessCamera, DefaultViewFramesTheGlassAndTheSpectrum) {
  const Scene s;
  const auto fans = s.fan_pair();
  ASSERT_TRUE(fans.fan1);
  const glm::mat4 vp = s.camera.view_proj(1280.0f / 800.0f);
  auto on_screen = [&](glm::vec3 p, const char* what) {
    const glm::vec4 c = vp * glm::vec4(p, 1.0f);
    EXPECT_GT(c.w, 0.0f) << what;
    EXPECT_LT(std::abs(c.x / c.w), 0.9f) << what;
    EXPECT_LT(std::abs(c.y / c.w), 0.9f) << what;
  };
  for (float z : {-s.length / 2, s.length / 2}) {
    on_screen({0.0f, s.radius, z}, "glass top");
    on_screen({0.0f, -s.radius, z}, "glass bottom");
  }
  auto landing = [&](glm::vec3 dir) {
    const glm::vec3 o = fans.fan1->origin;
    return o + dir * (glm::dot(s.wall_point - o, s.wall_normal) / glm::dot(dir, s.wall_normal));
  };
  on_screen(landing(fans.fan1->dir_red), "red end of the band");
  on_screen(landing(fans.fan1->dir_violet), "violet end of the band");
  EXPECT_GT(glm::dot(s.camera.eye() - s.wall_point, s.wall_normal), 0.0f) << "the eye is on the lit side";
}

// The shaders build the same plane list as the host.
TEST_F(GpuTest, ShaderPlaneListsMatchTheHost) {
  std::vector<Scene> scenes(6);
  scenes[1].sides = 7, scenes[1].bevel = 0.15f, scenes[1].roll = 1.1f;
  scenes[2].sides = 65, scenes[2].bevel = 0.05f;
  scenes[3].shape = Shape::Tetrahedron, scenes[3].roll = 0.8f, scenes[3].radius = 0.9f;
  scenes[4] = stage_pyramid(60.0f);
  scenes[5] = stage_pyramid(23.0f), scenes[5].bevel = 0.0f;
  for (const Scene& s : scenes) {
    const float yaw = s.shape == Shape::Pyramid ? s.yaw : 0.0f;
    std::string src = fmt::format(R"(#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
layout(set = 0, binding = 1) buffer Out {{ float o[]; }};
const float PI = 3.14159265;
#include "shared/prism_glass.glsl"
void main() {{
  PrismGlass g = PrismGlass({}u, {}u, {:.9g}, {:.9g}, {:.9g}, {:.9g}, {:.9g});
  uint n = plane_count(g);
  o[0] = float(n);
  for (uint i = 0u; i < n; ++i) {{
    vec4 p = get_plane(g, i);
    o[1u + i * 4u] = p.x; o[2u + i * 4u] = p.y; o[3u + i * 4u] = p.z; o[4u + i * 4u] = p.w;
  }}
}}
)",
                                  std::uint32_t(s.shape), s.sides, s.radius, s.length * 0.5f, s.roll, s.bevel, yaw);
    const auto host = harness::planes(s, yaw);
    const auto words = testsupport::run_probe(device, queue, src, {}, 1 + 130 * 4);
    std::vector<float> out(words.size());
    std::memcpy(out.data(), words.data(), words.size() * 4);
    ASSERT_EQ(out[0], float(host.size())) << harness::debug_name(s.shape);
    for (std::size_t i = 0; i < host.size(); ++i) {
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(out[1 + i * 4 + k], host[i].n[k], 1e-6f) << "plane " << i;
      EXPECT_NEAR(out[4 + i * 4], host[i].d, 1e-6f) << "plane " << i;
    }
  }
}

}  // namespace
