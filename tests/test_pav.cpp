// The app-card recipe: conveyor timing, card geometry, the mesh and studio over the loop, the
// atlas, and the cards rendered on the GPU.
#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "pav/pav.hpp"
#include "scene/scene.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using scene::Recipe;

// Compares each component of a vector on its own and labels any failure with the text in what.
void expect_vec_near(glm::vec3 got, glm::vec3 want, float tol, const char* what) {
  EXPECT_NEAR(got.x, want.x, tol) << what;
  EXPECT_NEAR(got.y, want.y, tol) << what;
  EXPECT_NEAR(got.z, want.z, tol) << what;
}

// ---------------------------------------------------------------------------------------------
// Conveyor

TEST(PavConveyor, StartOfTheLoop) {
  const pav::Conveyor c = pav::conveyor(0.0f);
  expect_vec_near(c.slots[0].pos, {0.0f, 0.71f, 0.0f}, 1e-6f, "slot 0");
  EXPECT_FLOAT_EQ(c.slots[0].scale, 1.0f);
  EXPECT_FLOAT_EQ(c.visibility[0], 1.0f);
  // Slot 1 waits at the front (h = -1), slots 2 and 3 are parked or gone.
  EXPECT_EQ(c.visibility[1], 0.0f);
  expect_vec_near(c.slots[1].pos, {0.0f, 0.71f, 3.5f}, 1e-6f, "slot 1");
  EXPECT_EQ(c.visibility[2], 0.0f);
  EXPECT_EQ(c.visibility[3], 0.0f);
  // The cards behind slot 0 step back 1.05 in z and drop 0.02 in y per place, shrinking by a
  // factor of 0.95 and fading by 0.86 each time.
  expect_vec_near(c.slots[5].pos, {0.0f, 0.69f, -1.05f}, 1e-6f, "slot 5");
  EXPECT_FLOAT_EQ(c.slots[5].scale, 0.95f);
  EXPECT_FLOAT_EQ(c.visibility[5], 0.86f);
  // Two places back, both factors apply twice: the scale is 0.95² = 0.9025 and the visibility is
  // 0.86² = 0.7396.
  expect_vec_near(c.slots[4].pos, {0.0f, 0.67f, -2.1f}, 1e-6f, "slot 4");
  EXPECT_FLOAT_EQ(c.slots[4].scale, 0.9025f);
  EXPECT_FLOAT_EQ(c.visibility[4], 0.7396f);
  for (const auto& s : c.slots) EXPECT_EQ(s.angle, 0.0f);
}

TEST(PavConveyor, PeriodicAndRestingBetweenSteps) {
  for (float t : {0.0f, 0.05f, 0.13f, 0.3f, 0.55f, 0.81f, 0.97f}) {
    const pav::Conveyor c = pav::conveyor(t);
    // Shifting the time by a whole loop in either direction must give back the same pose. The
    // position tolerance of 2e-4 leaves room for the rounding that a shifted float time brings.
    for (float shifted : {t + 1.0f, t - 1.0f}) {
      const pav::Conveyor d = pav::conveyor(shifted);
      for (std::size_t i = 0; i < pav::SLOTS; ++i) {
        expect_vec_near(d.slots[i].pos, c.slots[i].pos, 2e-4f, "periodic");
        EXPECT_NEAR(d.slots[i].scale, c.slots[i].scale, 1e-4f) << t;
        EXPECT_NEAR(d.visibility[i], c.visibility[i], 1e-4f) << t;
      }
    }
  }
  // Between 0.58 / 6 and 1 / 6 of the loop the cards rest; only the shared bob moves them.
  auto bob = [](float t) { return 0.02f * std::sin(6.2831855f * t); };
  const float t0 = 0.58f / 6.0f + 0.001f;
  const pav::Conveyor rest = pav::conveyor(t0);
  for (float t : {0.11f, 0.14f, 0.166f}) {
    const pav::Conveyor c = pav::conveyor(t);
    for (std::size_t i = 0; i < pav::SLOTS; ++i) {
      EXPECT_NEAR(c.slots[i].pos.x, rest.slots[i].pos.x, 1e-5f);
      EXPECT_NEAR(c.slots[i].pos.z, rest.slots[i].pos.z, 1e-5f);
      // The shared bob is subtracted from both heights, so the comparison sees only the conveyor's
      // own motion, which must be zero during the rest.
      EXPECT_NEAR(c.slots[i].pos.y - bob(t), rest.slots[i].pos.y - bob(t0), 1e-5f);
      EXPECT_EQ(c.slots[i].scale, rest.slots[i].scale);
      EXPECT_EQ(c.visibility[i], rest.visibility[i]);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Card parts

TEST(PavCard, RingBandFanAndCard) {
  // Traces a rounded rectangle at height 0.08 in 44 points. Each corner arc takes 11 of them: r[0]
  // starts at x = 1.275 and z = 0.44625 − 0.16, and r[10] ends at x = 1.275 − 0.16 and z =
  // 0.44625.
  const auto r = pav::ring(1.275f, 0.44625f, 0.16f, 0.08f);
  ASSERT_EQ(r.size(), 44u);
  double area2 = 0.0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const glm::vec3 a = r[i], b = r[(i + 1) % r.size()];
    // This is the shoelace sum over x and z, so a positive total means the points wind
    // counter-clockwise.
    area2 += double(a.x) * b.z - double(b.x) * a.z;
    EXPECT_EQ(a.y, 0.08f);
    EXPECT_NE(a, b) << "consecutive points differ, arc ends included";
  }
  EXPECT_GT(area2, 0.0) << "counter-clockwise in (p, q)";
  expect_vec_near(r[0], {1.275f, 0.08f, 0.44625f - 0.16f}, 1e-6f, "first point");
  expect_vec_near(r[10], {1.275f - 0.16f, 0.08f, 0.44625f}, 1e-6f, "end of the first arc");

  pav::Acc acc;
  // Five positions are placed in the buffer first, so the test can show that band offsets its
  // indices by whatever the buffer already holds.
  acc.positions.resize(5);
  const auto lower = pav::ring(1.0f, 0.5f, 0.1f, 0.0f);
  acc.band(lower, r);
  ASSERT_EQ(acc.positions.size(), 5u + 88u);
  ASSERT_EQ(acc.tris.size(), 88u);
  // band appends the lower ring at 5..48 and the upper ring at 49..92, then writes two triangles
  // per edge. The first edge joins lower 0 and 1 to upper 1 and 0.
  EXPECT_EQ(acc.tris[0], glm::uvec4(5, 6, 5 + 45, 0));
  EXPECT_EQ(acc.tris[1], glm::uvec4(5, 5 + 45, 5 + 44, 0));
  // The last edge wraps from point 43 back to point 0 on both rings, which closes the band.
  EXPECT_EQ(acc.tris[86], glm::uvec4(5 + 43, 5, 5 + 44, 0));
  EXPECT_EQ(acc.tris[87], glm::uvec4(5 + 43, 5 + 44, 5 + 87, 0));

  for (glm::vec3 facing : {glm::vec3(0, 1, 0), glm::vec3(0, -1, 0)}) {
    pav::Acc fan;
    fan.fan(r, 9, facing);
    // 132 = 3 × 44, so each fan triangle has its own three positions rather than shared ones. The
    // winding must face the given direction for both up and down, and every triangle carries the
    // material passed in.
    ASSERT_EQ(fan.positions.size(), 132u);
    ASSERT_EQ(fan.tris.size(), 44u);
    for (const auto& t : fan.tris) {
      const glm::vec3 a = fan.positions[t.x], b = fan.positions[t.y], c = fan.positions[t.z];
      EXPECT_GT(glm::dot(glm::cross(b - a, c - a), facing), 0.0f);
      EXPECT_EQ(t.w, 9u);
    }
  }

  pav::Acc card;
  const pav::Quad q = pav::card(card, pav::Slot{{1.0f, 0.7f, -2.0f}, 0.0f, 0.5f}, 17);
  // The given material marks 88 of the card's 440 triangles; the other 352 have material 0.
  EXPECT_EQ(card.positions.size(), 792u);
  ASSERT_EQ(card.tris.size(), 440u);
  EXPECT_EQ(std::count_if(card.tris.begin(), card.tris.end(), [](auto t) { return t.w == 0; }), 352);
  EXPECT_EQ(std::count_if(card.tris.begin(), card.tris.end(), [](auto t) { return t.w == 17; }), 88);
  // At scale 0.5 the quad starts half a half-extent from the slot: x = 1 − 1.275 × 0.5 and z = −2
  // − 0.44625 × 0.5. It is lifted 0.05 above the slot, half the 0.1 lift that a full-scale card
  // gets in the scene test.
  expect_vec_near(glm::vec3(q.o), {1.0f - 0.6375f, 0.75f, -2.0f - 0.223125f}, 1e-6f, "quad origin");
  EXPECT_EQ(q.o.w, 3.4f);
  expect_vec_near(glm::vec3(q.u), {1.275f, 0.0f, 0.0f}, 1e-6f, "width edge");
  // The w of each edge holds the inverse squared length of that edge, so here u.w × 1.275² = 1. A
  // full-scale card in the scene test gives 1 / 2.55² = 0.15378702.
  EXPECT_NEAR(q.u.w * 1.275f * 1.275f, 1.0f, 1e-6f);
}

// ---------------------------------------------------------------------------------------------
// Mesh and scene

std::map<std::uint32_t, std::size_t> per_material(const gem::GemMesh& m) {
  // Counts the mesh triangles for each material id stored in w.
  std::map<std::uint32_t, std::size_t> counts;
  for (const auto& t : m.tris) ++counts[t.w];
  return counts;
}

TEST(PavMesh, CardsShownAtAMoment) {
  const gem::GemMesh m = pav::mesh(0.0f);
  // 2382 = 6 + 3 × 792 and 1322 = 2 + 3 × 440. At the start of the loop the mesh holds the floor
  // plus three whole cards.
  EXPECT_EQ(m.verts.size(), 2382u);
  EXPECT_EQ(m.norms.size(), 2382u);
  EXPECT_EQ(m.tris.size(), 1322u);
  EXPECT_TRUE(m.pbr_mats.empty());
  // Material 0 has 1056 = 3 × 352 card-body triangles. Three ids carry one card face of 88
  // triangles each, and id 12 carries the floor's two triangles, the same two that a non-finite
  // time leaves behind.
  EXPECT_EQ(per_material(m), (std::map<std::uint32_t, std::size_t>{{0, 1056}, {9, 88}, {18, 88}, {19, 88}, {12, 2}}));
  expect_vec_near(m.bmin, {-38.0f, 0.55f, -39.0f}, 1e-6f, "bmin");
  expect_vec_near(m.bmax, {42.0f, 0.818f, 41.0f}, 1e-6f, "bmax");
  for (std::size_t i = 0; i < m.verts.size(); ++i) {
    ASSERT_EQ(m.verts[i].w, 0.0f);
    ASSERT_EQ(m.norms[i].w, 0.0f);
  }

  // Slot 2's visibility at 0.05 sits just under the 0.04 cut, and the drawn checks below pin that
  // cut. The slot is therefore left out, and the mesh still shows only three cards.
  EXPECT_NEAR(pav::conveyor(0.05f).visibility[2], 0.038f, 1e-3f);
  EXPECT_LT(pav::conveyor(0.05f).visibility[2], 0.04f);
  const auto later = per_material(pav::mesh(0.05f));
  EXPECT_EQ(later.count(9) + later.count(10) + later.count(19), 3u);
  EXPECT_EQ(later.count(11) + later.count(17) + later.count(18), 0u);
  EXPECT_TRUE(pav::drawn(0.04f));
  EXPECT_FALSE(pav::drawn(0.0399f));
  // A NaN visibility fails the comparison with the cut, so a card with NaN visibility is not
  // drawn.
  EXPECT_FALSE(pav::drawn(NAN));
}

TEST(PavScene, StudioAndCardQuads) {
  const gem::GemScene s = pav::scene(0.0f);
  EXPECT_EQ(s.glass.name, "N-BK7");
  expect_vec_near(glm::vec3(s.card_o[0]), {-1.275f, 0.81f, -0.44625f}, 1e-6f, "card a origin");
  // o.w scales with visibility: 3.4 at full visibility, 3.4 × 0.7396 = 2.51464 for slot 4 and 3.4
  // × 0.86 = 2.924 for slot 5.
  EXPECT_EQ(s.card_o[0].w, 3.4f);
  EXPECT_EQ(glm::vec3(s.card_u[0]), glm::vec3(2.55f, 0.0f, 0.0f));
  EXPECT_EQ(s.card_u[0].w, 0.15378702f);
  EXPECT_EQ(glm::vec3(s.card_v[0]), glm::vec3(0.0f, 0.0f, 0.8925f));
  EXPECT_EQ(s.card_v[0].w, 1.2554041f);
  for (std::size_t k : {1u, 2u, 3u, 6u}) {
    // Cards not drawn at this moment get all-zero quads, including a zero w.
    EXPECT_EQ(s.card_o[k], glm::vec4(0.0f)) << k;
    EXPECT_EQ(s.card_u[k], glm::vec4(0.0f)) << k;
    EXPECT_EQ(s.card_v[k], glm::vec4(0.0f)) << k;
  }
  EXPECT_FLOAT_EQ(s.card_o[4].w, 2.51464f);
  EXPECT_FLOAT_EQ(s.card_o[5].w, 2.924f);
  // The focus stays the same at every time in the loop.
  for (float t : {0.0f, 0.21f, 0.5f, 0.93f}) EXPECT_FLOAT_EQ(pav::scene(t).focus, 12.603657f) << t;
  EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.5f, 1.35f, 4.6f));
  EXPECT_EQ(s.render.width, gem::GemScene{}.render.width);

  const Recipe pav{Recipe::Id::pav};
  ASSERT_TRUE(pav.built());
  // Recipe::Id::pav must give the same scene, animated scene and mesh as the direct pav calls, and
  // its decal must be the 1200-pixel-wide atlas.
  EXPECT_EQ(pav.scene().card_o, s.card_o);
  EXPECT_EQ(pav.anim_scene(0.37f)->card_o, pav::scene(0.37f).card_o);
  auto mesh = pav.mesh(pav.scene(), 8, 0.37f);
  ASSERT_TRUE(mesh) << mesh.error();
  EXPECT_EQ(mesh->verts, pav::mesh(0.37f).verts);
  auto decal = pav.decal();
  ASSERT_TRUE(decal && *decal);
  EXPECT_EQ((*decal)->width, 1200u);
}

TEST(PavScene, NonFiniteTimeShowsOnlyTheFloor) {
  for (float t : {INFINITY, -INFINITY, NAN}) {
    const gem::GemMesh m = pav::mesh(t);
    // With a time that is not finite, only the floor is left, as 6 vertices and 2 triangles. Every
    // quad is zeroed and the focus still stays finite.
    EXPECT_EQ(m.verts.size(), 6u) << t;
    EXPECT_EQ(m.tris.size(), 2u) << t;
    const gem::GemScene s = pav::scene(t);
    for (std::size_t k = 0; k < gem::CARD_COUNT; ++k) {
      EXPECT_EQ(s.card_o[k], glm::vec4(0.0f)) << t << " " << k;
      EXPECT_EQ(s.card_u[k], glm::vec4(0.0f)) << t << " " << k;
      EXPECT_EQ(s.card_v[k], glm::vec4(0.0f)) << t << " " << k;
    }
    EXPECT_TRUE(std::isfinite(s.focus));
  }
}

TEST(PavAtlas, SixPrintedRowsWithClearMargins) {
  const util::Image8 a = pav::atlas();
  ASSERT_EQ(a.width, 1200u);
  // 2520 = 6 × 420, so the atlas is one column of six printed rows, each 1200 × 420, in RGBA.
  ASSERT_EQ(a.height, 2520u);
  ASSERT_EQ(a.channels, 4u);
  ASSERT_EQ(a.pixels.size(), 1200u * 2520u * 4u);
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return a.pixels[(std::size_t(y) * 1200 + x) * 4 + 3]; };
  std::vector<glm::vec3> mean_print;
  for (std::uint32_t row = 0; row < 6; ++row) {
    std::size_t printed = 0;
    glm::dvec3 sum(0.0);
    std::uint8_t most = 0;
    // Only pixels with nonzero alpha count as printed. The mean of their colour gives the row's
    // hue, and the row must print more than 20000 pixels but less than half its area.
    for (std::uint32_t y = row * 420; y < row * 420 + 420; ++y)
      for (std::uint32_t x = 0; x < 1200; ++x) {
        const std::uint8_t al = alpha(x, y);
        most = std::max(most, al);
        if (al > 0) {
          ++printed;
          const std::uint8_t* p = &a.pixels[(std::size_t(y) * 1200 + x) * 4];
          sum += glm::dvec3(p[0], p[1], p[2]);
        }
      }
    EXPECT_GT(printed, 20000u) << row;
    EXPECT_LT(printed, 1200u * 420u / 2) << row;
    // 204 = 0.8 × 255, the ceiling that print alpha stays under.
    EXPECT_LE(most, 204) << "print alpha at most 0.8";
    mean_print.push_back(glm::vec3(sum / double(printed)));
    // The top and bottom pixel lines of each row stay fully clear, so neighbouring rows never
    // touch.
    for (std::uint32_t x = 0; x < 1200; ++x) {
      EXPECT_EQ(alpha(x, row * 420), 0) << row;
      EXPECT_EQ(alpha(x, row * 420 + 419), 0) << row;
    }
    for (std::uint32_t y = row * 420; y < row * 420 + 420; ++y) {
      EXPECT_EQ(alpha(0, y), 0);
      EXPECT_EQ(alpha(1199, y), 0);
    }
  }
  for (std::size_t i = 1; i < mean_print.size(); ++i) EXPECT_NE(mean_print[i], mean_print[0]) << "each card its own hue";
  // A second call must produce the same bytes, so the atlas does not depend on any state or
  // randomness between calls.
  EXPECT_EQ(pav::atlas().pixels, a.pixels);
}

// ---------------------------------------------------------------------------------------------
// GPU

constexpr std::uint32_t W = 48, H = 36;

class PavGpu : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;

  // Builds a W × H tracer for the mesh and atlas, runs converge on the scene with 2, and reads
  // back four floats per pixel. Any failure marks the test failed and returns an empty vector, so
  // the size checks that follow stop the test.
  std::vector<float> render(const gem::GemScene& scene, const gem::GemMesh& mesh, const util::Image8& atlas) {
    auto tracer = gemtracer::GemTracer::create(device, queue, W, H, mesh, &atlas);
    EXPECT_TRUE(tracer) << tracer.error();
    if (!tracer) return {};
    EXPECT_TRUE(tracer->converge(device, queue, scene, 2));
    auto accum = tracer->readback_accum(device, queue);
    EXPECT_TRUE(accum) << accum.error();
    return accum ? *accum : std::vector<float>{};
  }
};

TEST_F(PavGpu, SceneFileRendersANonBlackPng) {
  const util::Image8 image = testsupport::render_recipe_scene(dir, "pav", 8, 48, 36).image;
  ASSERT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 36u);
  // The scene file must render to something brighter than a dark frame: at least one byte above
  // 40.
  EXPECT_GT(*std::max_element(image.pixels.begin(), image.pixels.end()), 40);
}

TEST_F(PavGpu, CardBrightnessLightsItsFace) {
  gem::GemScene scene = pav::scene(0.0f);
  // The aperture is zeroed before both renders, so the lit and dark runs share every setting
  // except card a's w.
  scene.aperture = 0.0f;
  const gem::GemMesh mesh = pav::mesh(0.0f);
  const util::Image8 atlas = pav::atlas();
  const auto lit = render(scene, mesh, atlas);
  ASSERT_EQ(lit.size(), std::size_t(W) * H * 4);
  EXPECT_TRUE(std::all_of(lit.begin(), lit.end(), [](float v) { return std::isfinite(v); }));
  // Setting card a's w to zero gives the dark render.
  scene.card_o[0].w = 0.0f;
  const auto dark = render(scene, mesh, atlas);
  ASSERT_EQ(dark.size(), lit.size());
  // Card a sits nearest the camera, in the lower half of the frame.
  double lower_lit = 0.0, lower_dark = 0.0, upper_lit = 0.0, upper_dark = 0.0;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      const std::size_t i = (std::size_t(y) * W + x) * 4;
      // Divides the RGB sum by the fourth channel, floored at 1, so a pixel whose fourth channel
      // is 0 cannot divide by zero.
      const double l = (lit[i] + lit[i + 1] + lit[i + 2]) / std::max(lit[i + 3], 1.0f);
      const double d = (dark[i] + dark[i + 1] + dark[i + 2]) / std::max(dark[i + 3], 1.0f);
      (y >= H / 2 ? lower_lit : upper_lit) += l;
      (y >= H / 2 ? lower_dark : upper_dark) += d;
    }
  // The lower half must gain at least 20% when lit, and it must gain more than the upper half
  // does, which pins the change to card a.
  EXPECT_GT(lower_lit, lower_dark * 1.2) << lower_lit << " vs " << lower_dark;
  EXPECT_GT(lower_lit - lower_dark, upper_lit - upper_dark);
}

}  // namespace
