// The jelly recipe: the staged generator, the build-reel stages and frames, the studio, and
// the jelly rendered on the GPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "jelly/jelly.hpp"
#include "scene/scene.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using scene::Recipe;
// Vertices per ring; rings are stored one after another, so vertex j of ring r is verts[r * RING +
// j].
constexpr std::uint32_t RING = 289;

// Distance from the y axis in the xz plane.
float ring_radius(const gem::GemMesh& m, std::uint32_t ring, std::uint32_t j) {
  const glm::vec4 v = m.verts[ring * RING + j];
  return std::sqrt(v.x * v.x + v.z * v.z);
}

TEST(JellyMesh, CountsWithAndWithoutTheGarnish) {
  const gem::GemScene s = jelly::scene();
  const gem::GemMesh full = jelly::generate_build(s, {});
  EXPECT_EQ(full.verts.size(), 14259u);
  EXPECT_EQ(full.norms.size(), 14259u);
  EXPECT_EQ(full.tris.size(), 27944u);
  EXPECT_TRUE(full.pbr_mats.empty());
  std::size_t per_mat[29] = {};
  // The triangle's w holds its material index; indices above 28 share the last bucket.
  for (const auto& t : full.tris) ++per_mat[std::min(t.w, 28u)];
  EXPECT_EQ(per_mat[0], 24768u + 288u);
  // The 2688 + 200 triangles under materials 27 and 28 match the 27944 - 25056 = 2888 that the
  // garnish adds below.
  EXPECT_EQ(per_mat[27], 2688u);
  EXPECT_EQ(per_mat[28], 200u);
  // Every generated vertex has w 0.
  for (const auto& v : full.verts) ASSERT_EQ(v.w, 0.0f);

  gem::GemScene no_trigons = s;
  no_trigons.params.trigons = 0;
  jelly::Stages small;
  small.garnish = 0.01f;
  // A near-zero garnish stage and a zero trigons knob both give the no-garnish counts.
  for (const gem::GemMesh& m : {jelly::generate_build(s, small), jelly::generate_build(no_trigons, {})}) {
    EXPECT_EQ(m.verts.size(), 12717u);
    EXPECT_EQ(m.tris.size(), 25056u);
  }
}

TEST(JellyMesh, KnobAndStageClamps) {
  gem::GemScene s = jelly::scene();
  s.params.cuts = 3;
  const gem::GemMesh three = jelly::generate_build(s, {});
  // cuts of 0, 1 and 2 give the same vertices as 3.
  for (std::uint32_t cuts : {0u, 1u, 2u}) {
    s.params.cuts = cuts;
    EXPECT_EQ(jelly::generate_build(s, {}).verts, three.verts) << cuts;
  }
  s = jelly::scene();
  jelly::Stages a, b;
  a.revolve = 0.0f;
  b.revolve = 0.02f;
  const gem::GemMesh sliver = jelly::generate_build(s, a);
  // revolve 0 and 0.02 give identical vertices.
  EXPECT_EQ(sliver.verts, jelly::generate_build(s, b).verts);
  // A narrow wedge centred on +z.
  for (std::uint32_t j : {0u, 144u, 288u}) EXPECT_GT(sliver.verts[20 * RING + j].z, 0.0f);
  // The wedge's middle vertex, j = 144 of 0..288, lies on the z axis.
  EXPECT_NEAR(sliver.verts[20 * RING + 144].x, 0.0f, 1e-5f);

  jelly::Stages squashed;
  squashed.squish = 1.0f;
  const gem::GemMesh flat = jelly::generate_build(s, squashed);
  // squish 1 flattens ring 43 to y = 0.
  for (std::uint32_t j = 0; j < RING; ++j) EXPECT_EQ(flat.verts[43 * RING + j].y, 0.0f) << j;

  // Without flutes every ring is a circle; a huge squish stops the bulge at 1 / sqrt(0.05).
  jelly::Stages plain, huge;
  plain.flute = huge.flute = 0.0f;
  huge.squish = 1e6f;
  const gem::GemMesh round = jelly::generate_build(s, plain), bulged = jelly::generate_build(s, huge);
  for (std::uint32_t j : {0u, 70u, 200u}) {
    EXPECT_NEAR(ring_radius(round, 20, j), ring_radius(round, 20, 0), 1e-5f);
    // 1 / sqrt(0.05) is about 4.47, the most the bulge can grow ring 20's radius.
    EXPECT_NEAR(ring_radius(bulged, 20, j) / ring_radius(round, 20, j), 1.0f / std::sqrt(0.05f), 1e-4f);
  }
}

TEST(JellyMesh, SameInputsSameMeshAndRegistryWobble) {
  const gem::GemScene s = jelly::scene();
  const Recipe jelly{Recipe::Id::jelly};
  ASSERT_TRUE(jelly.built());
  for (float t : {0.0f, 0.3f}) {
    auto mesh = jelly.mesh(s, 8, t);
    ASSERT_TRUE(mesh) << mesh.error();
    // The registry mesh at time t must equal a direct build with the squish stage taken from
    // jelly_squish of the wave knob at t.
    const gem::GemMesh want = jelly::generate_build(s, {1, 1, 1, scene::jelly_squish(s.params.wave, t), 0});
    EXPECT_EQ(mesh->verts, want.verts) << t;
    EXPECT_EQ(mesh->tris, want.tris) << t;
    EXPECT_EQ(mesh->norms, want.norms) << t;
  }
  EXPECT_NE(jelly.mesh(s, 8, 0.0f)->verts, jelly.mesh(s, 8, 0.3f)->verts) << "the wobble moves the body";
  // The call succeeds, and the value inside is empty.
  auto decal = jelly.decal();
  ASSERT_TRUE(decal);
  EXPECT_FALSE(*decal);
  EXPECT_FALSE(jelly.anim_scene(0.4f));
}

TEST(JellyBuild, StagesOverTheReel) {
  const jelly::Stages s0 = jelly::stages_at(0.0f);
  EXPECT_FLOAT_EQ(s0.revolve, 0.06f);
  EXPECT_EQ(s0.flute, 0.0f);
  EXPECT_EQ(s0.garnish, 0.0f);
  EXPECT_EQ(s0.squish, 0.0f);
  // At 0.7, 0.8 and 1.0 the squish is positive, then negative, then small and positive again.
  EXPECT_NEAR(jelly::stages_at(0.7f).squish, 0.2018f, 1e-4f);
  EXPECT_NEAR(jelly::stages_at(0.8f).squish, -0.0179f, 1e-4f);
  EXPECT_NEAR(jelly::stages_at(1.0f).squish, 0.0094f, 1e-4f);
  const jelly::Stages s1 = jelly::stages_at(1.0f);
  EXPECT_EQ(s1.revolve, 1.0f);
  EXPECT_EQ(s1.flute, 1.0f);
  EXPECT_EQ(s1.garnish, 1.0f);
  EXPECT_EQ(s1.lean, 0.0f);
}

TEST(JellyBuild, FramesStartAwayAndEndOnTheStudio) {
  // build_frame returns the scene and its mesh for a point on the reel.
  const auto [start, start_mesh] = jelly::build_frame(0.0f);
  EXPECT_FLOAT_EQ(start.camera.distance, 10.4f);
  EXPECT_FLOAT_EQ(start.focus, 10.4f);
  EXPECT_FLOAT_EQ(start.camera.yaw, 1.3508f);
  EXPECT_EQ(start.gem_absorb, glm::vec3(0.0f));
  EXPECT_FLOAT_EQ(start.params.spin, 0.9f);
  // 12717 vertices is the no-garnish count from CountsWithAndWithoutTheGarnish.
  EXPECT_EQ(start_mesh.verts.size(), 12717u) << "no cherry yet";

  const auto [end, end_mesh] = jelly::build_frame(1.0f);
  gem::GemScene want = jelly::scene();
  want.params.wave = 0.0f;
  const Recipe jelly{Recipe::Id::jelly};
  // The end frame must match the studio scene with wave 0, both as formatted text and byte for
  // byte in params.
  EXPECT_EQ(scene::format_preset(jelly, end, 8, 0.0f), scene::format_preset(jelly, want, 8, 0.0f));
  EXPECT_EQ(std::memcmp(&end.params, &want.params, sizeof want.params), 0);
  // The end mesh equals a build at the stages for reel time 1.
  EXPECT_EQ(end_mesh.verts, jelly::generate_build(want, jelly::stages_at(1.0f)).verts);
  EXPECT_EQ(end_mesh.verts.size(), 14259u);
}

TEST(JellyScene, Studio) {
  const gem::GemScene s = jelly::scene();
  EXPECT_EQ(s.render.width, 1200u);
  EXPECT_EQ(s.render.height, 900u);
  EXPECT_EQ(s.render.samples, 2000u);
  for (const auto& light : s.lights) EXPECT_EQ(light.radiance, glm::vec3(0.0f));
  // Light 0 keeps the default scene's position.
  EXPECT_EQ(s.lights[0].pos, gem::GemScene{}.lights[0].pos);
  EXPECT_EQ(s.glass.name, "diamond");
  EXPECT_TRUE(s.set.on);
  EXPECT_FALSE(s.floor_on);
  EXPECT_EQ(s.camera.target, glm::vec3(0.0f, 0.95f, 0.0f));
  EXPECT_EQ(Recipe{Recipe::Id::jelly}.scene().gem_absorb, glm::vec3(0.02f, 0.85f, 0.62f));
}

// ---------------------------------------------------------------------------------------------
// GPU

constexpr std::uint32_t W = 48, H = 36;

class JellyGpu : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;

  // Builds a W by H tracer for the mesh, converges spp samples and reads back four floats per
  // pixel. Any failure is recorded and an empty vector returned, so callers check the size first.
  std::vector<float> render(const gem::GemScene& scene, const gem::GemMesh& mesh, std::uint32_t spp) {
    auto tracer = gemtracer::GemTracer::create(device, queue, W, H, mesh);
    EXPECT_TRUE(tracer) << tracer.error();
    if (!tracer) return {};
    EXPECT_TRUE(tracer->converge(device, queue, scene, spp));
    auto accum = tracer->readback_accum(device, queue);
    EXPECT_TRUE(accum) << accum.error();
    return accum ? *accum : std::vector<float>{};
  }
};

TEST_F(JellyGpu, SceneFileRendersANonBlackPng) {
  // Renders the "jelly" recipe at 8 samples and 48 by 36, and its brightest byte must pass 40.
  const util::Image8 image = testsupport::render_recipe_scene(dir, "jelly", 8, 48, 36).image;
  ASSERT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 36u);
  EXPECT_GT(*std::max_element(image.pixels.begin(), image.pixels.end()), 40);
}

TEST_F(JellyGpu, AbsorptionColoursTheBody) {
  gem::GemScene scene = jelly::scene();
  // Aperture 0, so depth of field does not blur the body window.
  scene.aperture = 0.0f;
  const gem::GemMesh mesh = jelly::generate_build(scene, {});
  const auto red = render(scene, mesh, 4);
  ASSERT_EQ(red.size(), std::size_t(W) * H * 4);
  EXPECT_TRUE(std::all_of(red.begin(), red.end(), [](float v) { return std::isfinite(v); }));
  scene.gem_absorb = glm::vec3(0.0f);
  const auto clear = render(scene, mesh, 4);
  // Mean colour of the body's middle (the lower centre of the frame).
  auto body = [&](const std::vector<float>& img) {
    glm::dvec3 sum(0.0);
    for (std::uint32_t y = H / 2; y < 3 * H / 4; ++y)
      for (std::uint32_t x = W / 2 - 4; x < W / 2 + 4; ++x) {
        const float* t = &img[(std::size_t(y) * W + x) * 4];
        sum += glm::dvec3(t[0], t[1], t[2]) / double(std::max(t[3], 1.0f));
      }
    return sum;
  };
  const glm::dvec3 r = body(red), c = body(clear);
  // With absorption, red must beat both green and blue by 1.5 times; without it, red must stay
  // within 1.2 times green.
  EXPECT_GT(r.x, 1.5 * r.y) << r.x << " " << r.y << " " << r.z;
  EXPECT_GT(r.x, 1.5 * r.z) << r.x << " " << r.y << " " << r.z;
  EXPECT_LT(c.x, 1.2 * c.y) << c.x << " " << c.y << " " << c.z;
}

}  // namespace
