// The hero studio: fitting imported models, the loaders' errors and texture flag, the spin part,
// the studio and battleground scenes from their knobs, and renders on the CPU Vulkan driver.
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "hero/hero.hpp"
#include "scene/scene.hpp"
#include "support/glb_builder.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"

namespace {

using testsupport::must;
using Env = util::EnvOverride;

// An axis-aligned box from `lo` to `hi`: 8 corners, 12 triangles, one material.
struct BoxModel {
  // Opposite corners of the box. Nothing orders them, and equal corners give a box of no size, as
  // the coincident-points test uses.
  glm::vec3 lo, hi;
};

// Corner i takes hi on x when bit 0 is set, on y for bit 1 and on z for bit 2, so i = 5 (binary
// 101) is (hi.x, lo.y, hi.z). The result holds 24 floats, x, y, z per corner, in that corner
// order.
std::vector<float> box_positions(BoxModel b) {
  std::vector<float> xyz;
  for (int i = 0; i < 8; ++i) {
    xyz.push_back(i & 1 ? b.hi.x : b.lo.x);
    xyz.push_back(i & 2 ? b.hi.y : b.lo.y);
    xyz.push_back(i & 4 ? b.hi.z : b.lo.z);
  }
  return xyz;
}

// Indices into the bit-numbered corners, two triangles per face. With lo below hi each face's
// normal points out of the box: 0, 2, 1 lies on the z = lo face and cross((0, dy, 0), (dx, 0, 0))
// points to -z, while 4, 5, 6 on the z = hi face points to +z.
const std::vector<std::uint32_t> BOX_TRIS = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                                              2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};

import::Imported box_imported(BoxModel b) {
  import::Imported m;
  // Builds the model in memory rather than through a GLB, so the fit tests need no file.
  const auto xyz = box_positions(b);
  for (std::size_t i = 0; i < xyz.size(); i += 3) m.positions.emplace_back(xyz[i], xyz[i + 1], xyz[i + 2]);
  // Normals and uvs are zero-filled to one entry per position, so every per-vertex list keeps the
  // same length.
  m.normals.assign(m.positions.size(), glm::vec3(0.0f));
  m.uvs.assign(m.positions.size(), glm::vec2(0.0f));
  // The fourth component is the material id. The import tests number the first material slot 64,
  // so every triangle here uses the one grey material pushed below.
  for (std::size_t i = 0; i < BOX_TRIS.size(); i += 3) m.tris.emplace_back(BOX_TRIS[i], BOX_TRIS[i + 1], BOX_TRIS[i + 2], 64);
  gem::PbrMat grey;
  // The w components carry metalness (0 here) and, in emis_rough, roughness (0.5).
  grey.albedo_metal = {0.7f, 0.7f, 0.7f, 0.0f};
  grey.emis_rough = {0.0f, 0.0f, 0.0f, 0.5f};
  m.materials.push_back(grey);
  return m;
}

// A GLB of one mesh (positions, optional uvs, indices) with one material.
void write_glb(const std::filesystem::path& path, const std::vector<float>& xyz, const std::vector<std::uint32_t>& tris,
               nlohmann::json material, const std::vector<float>& uv = {}) {
  testsupport::GlbBuilder g;
  nlohmann::json attributes = {{"POSITION", g.vec3(xyz)}};
  // Texture coordinates are written only when given, so the box files carry none.
  if (!uv.empty()) attributes["TEXCOORD_0"] = g.vec2(uv);
  const auto mat = g.material(std::move(material));
  // One primitive naming the single material, so the loaded mesh has exactly one material slot.
  const auto mesh = g.mesh(nlohmann::json::array({{{"attributes", attributes}, {"indices", g.indices(tris)}, {"material", mat}}}));
  g.scene({g.node({{"mesh", mesh}})});
  g.write(path);
}

void write_box(const std::filesystem::path& path, BoxModel b, nlohmann::json material = nlohmann::json::object()) {
  write_glb(path, box_positions(b), BOX_TRIS, std::move(material));
}

// A material whose file names a base-colour texture, with a green base colour.
nlohmann::json textured_material() {
  // The green factor lets the render test tell the base colour from the red decal. The texture
  // entry is what lets the texture flag turn on once an image is bound.
  return {{"pbrMetallicRoughness",
           {{"baseColorFactor", {0.1, 0.8, 0.1, 1.0}}, {"baseColorTexture", {{"index", 0}}}, {"metallicFactor", 0.0}, {"roughnessFactor", 1.0}}}};
}

// ---------------------------------------------------------------------------------------------
// Fit

TEST(HeroFit, LargestSideBecomesTwoPointTwoCentred) {
  import::Imported m = box_imported({{-3, 1, 5}, {7, 5, 7}});  // 10 x 4 x 2
  // A 10 x 4 x 2 box scales by 2.2 / 10 = 0.22 to 2.2 x 0.88 x 0.44, and is centred so that lo +
  // hi = 0 on each axis.
  hero::fit(m);
  glm::vec3 lo(INFINITY), hi(-INFINITY);
  for (const glm::vec3& p : m.positions) {
    lo = glm::min(lo, p);
    hi = glm::max(hi, p);
  }
  EXPECT_NEAR(hi.x - lo.x, 2.2f, 1e-6f);
  EXPECT_NEAR(hi.y - lo.y, 0.88f, 1e-6f);
  EXPECT_NEAR(hi.z - lo.z, 0.44f, 1e-6f);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(lo[a] + hi[a], 0.0f, 1e-6f);
  // Fitting moves vertices only; the triangle list keeps its 12 entries.
  EXPECT_EQ(m.tris.size(), 12u);
}

TEST(HeroFit, CoincidentPointsGoToTheOriginAndEmptyStaysEmpty) {
  import::Imported m = box_imported({{4, -2, 9}, {4, -2, 9}});
  // With every point equal there is no side to scale by, and the points land at the origin.
  hero::fit(m);
  for (const glm::vec3& p : m.positions) EXPECT_EQ(p, glm::vec3(0.0f));
  import::Imported empty;
  empty.materials.resize(2);
  // An empty model stays empty and keeps its materials untouched.
  hero::fit(empty);
  EXPECT_TRUE(empty.positions.empty());
  EXPECT_EQ(empty.materials.size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Loading

class HeroLoad : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir;
};

TEST_F(HeroLoad, ErrorsNameTheModelRole) {
  ASSERT_TRUE(util::write_file_atomic(dir / "text.glb", std::string_view("not a model at all")));
  write_box(dir / "box.glb", {{0, 0, 0}, {1, 1, 1}});
  const auto missing = dir / "missing.glb";

  // A missing file reports the role prefix, then the path, then the system's reason after ": ".
  auto r = hero::load(missing, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("--hero: " + missing.string() + ": ")) << r.error();
  // A file with the wrong magic reports the role prefix with the reason alone, without the path.
  r = hero::load(dir / "text.glb", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "--hero: not a GLB file (magic mismatch)");

  // For the two-file loader the prefix names which file failed: "body" for the first argument,
  // "spin" for the second.
  auto s = hero::load_with_spin(missing, dir / "box.glb", false);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("--hero body: ")) << s.error();
  s = hero::load_with_spin(dir / "box.glb", dir / "text.glb", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "--hero spin: not a GLB file (magic mismatch)");
}

TEST_F(HeroLoad, TextureFlagOnlyWithABoundImage) {
  write_box(dir / "tex.glb", {{0, 0, 0}, {2, 1, 1}}, textured_material());
  write_box(dir / "plain.glb", {{0, 0, 0}, {1, 1, 1}});
  // tex_flags.x becomes 1 only when the material names a texture and the caller passes true. The
  // base colour factor is kept either way.
  for (bool bound : {false, true}) {
    const gem::GemMesh m = must(hero::load(dir / "tex.glb", bound));
    ASSERT_EQ(m.pbr_mats.size(), 1u);
    EXPECT_EQ(m.pbr_mats[0].tex_flags.x, bound ? 1.0f : 0.0f);
    EXPECT_NEAR(m.pbr_mats[0].albedo_metal.y, 0.8f, 1e-6f) << "the base colour stays";

    const hero::SpinSubject s = must(hero::load_with_spin(dir / "plain.glb", dir / "tex.glb", bound));
    // The body's material comes first and the spin part's second, so the textured material sits in
    // slot 1.
    const gem::GemMesh frame = s.mesh_at(0.7f);
    ASSERT_EQ(frame.pbr_mats.size(), 2u);
    EXPECT_EQ(frame.pbr_mats[0].tex_flags.x, 0.0f) << "the body names no texture";
    EXPECT_EQ(frame.pbr_mats[1].tex_flags.x, bound ? 1.0f : 0.0f);
  }
}

TEST_F(HeroLoad, LoadFitsTheModel) {
  write_box(dir / "big.glb", {{10, 10, 10}, {30, 14, 12}});
  // A 20 x 4 x 2 box comes back 2.2 wide and centred, so load fits the model before building the
  // tracer mesh.
  const gem::GemMesh m = must(hero::load(dir / "big.glb", false));
  EXPECT_NEAR(m.bmax.x - m.bmin.x, 2.2f, 1e-5f);
  EXPECT_NEAR(m.bmin.x + m.bmax.x, 0.0f, 1e-5f);
  EXPECT_FALSE(m.nodes.empty());
}

// A body box and a small spin box beside it.
class HeroSpin : public HeroLoad {
 protected:
  // The body spans x from -2 to 2 and the spin box x from 2 to 3, so together they span 5 along x.
  // The body's 8 vertices come first, then the spin box's 8.
  hero::SpinSubject subject() {
    write_box(dir / "body.glb", {{-2, 0, -1}, {2, 2, 1}});
    write_box(dir / "spin.glb", {{2, 1, -0.5f}, {3, 1.5f, 0.5f}});
    return must(hero::load_with_spin(dir / "body.glb", dir / "spin.glb", false));
  }
};

TEST_F(HeroSpin, RangeAndPivot) {
  const hero::SpinSubject s = subject();
  // The spin range is half-open and covers the 8 vertices after the body's 8.
  EXPECT_EQ(s.spin_start, 8u);
  EXPECT_EQ(s.spin_end, 16u);
  glm::vec3 mean(0.0f);
  // The pivot is the mean of the spin vertices after fitting. Below, positions[15] is spin corner
  // 7 at x = 3 and positions[0] is body corner 0 at x = -2.
  for (std::size_t i = 8; i < 16; ++i) mean += s.mesh.positions[i];
  mean /= 8.0f;
  EXPECT_NEAR(glm::distance(mean, s.pivot), 0.0f, 1e-6f);
  // The fit spans body and part together: x from -2 to 3 becomes 2.2 wide.
  EXPECT_NEAR(s.mesh.positions[15].x - s.mesh.positions[0].x, 2.2f, 1e-6f);
}

TEST_F(HeroSpin, MeshAtTurnsOnlyThePartAboutTheAxis) {
  Env env({}, true);
  const hero::SpinSubject s = subject();
  // The unturned reference is the fitted model converted directly, so mesh_at can be compared with
  // it row by row.
  const gem::GemMesh still = import::Imported(s.mesh).into_gem_mesh();
  // An angle of 0 must reproduce the rows exactly.
  EXPECT_EQ(s.mesh_at(0.0f).verts, still.verts);
  // A full turn of 2π radians must bring every vertex back within rounding.
  const gem::GemMesh full = s.mesh_at(6.2831855f);
  for (std::size_t i = 0; i < still.verts.size(); ++i)
    EXPECT_NEAR(glm::distance(glm::vec3(full.verts[i]), glm::vec3(still.verts[i])), 0.0f, 1e-5f) << i;

  const gem::GemMesh turned = s.mesh_at(1.0f);
  // At 1 radian the body's 8 vertices stay exactly equal; only the spin range moves.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(turned.verts[i], still.verts[i]) << i;
  bool moved = false;
  for (std::size_t i = 8; i < 16; ++i) {
    // Under the empty override the turn is about +y through the pivot, so heights are unchanged
    // while at least one vertex moves by more than 0.01.
    EXPECT_NEAR(turned.verts[i].y, still.verts[i].y, 1e-6f) << "about +y, heights stay";
    moved = moved || glm::distance(glm::vec3(turned.verts[i]), glm::vec3(still.verts[i])) > 0.01f;
  }
  EXPECT_TRUE(moved);

  // Each axis text is paired with the coordinate a turn about it leaves unchanged. "2,0,0" is
  // taken along x and " 0 , 0 , 5 " (spaces allowed) along z. A zero vector, two or four
  // components, or an infinite component all fall back to +y.
  const struct {
    const char* axis;
    int fixed;  // the coordinate the turn keeps
  } cases[] = {{"0,0,0", 1}, {"2,0,0", 0}, {" 0 , 0 , 5 ", 2}, {"1,0", 1}, {"1,0,0,0", 1}, {"inf,0,0", 1}};
  for (const auto& c : cases) {
    // The override lasts only for this iteration. The same subject turns about each case's axis,
    // so mesh_at reads the axis on every call rather than at load.
    Env axis({{"HERO_SPIN_AXIS", c.axis}}, true);
    const gem::GemMesh m = s.mesh_at(1.0f);
    for (std::size_t i = 8; i < 16; ++i) EXPECT_NEAR(m.verts[i][c.fixed], still.verts[i][c.fixed], 1e-6f) << c.axis;
  }
}

TEST_F(HeroSpin, EmptySpinPartPivotsAtZero) {
  write_box(dir / "body.glb", {{0, 0, 0}, {1, 1, 1}});
  // A GLB whose one scene has no nodes yields a spin part with no vertices.
  testsupport::GlbBuilder g;
  g.scene({});
  g.write(dir / "nothing.glb");
  const hero::SpinSubject s = must(hero::load_with_spin(dir / "body.glb", dir / "nothing.glb", false));
  // An empty spin part gives an empty range, a zero pivot, and frames holding only the body's 8
  // vertices.
  EXPECT_EQ(s.spin_start, s.spin_end);
  EXPECT_EQ(s.pivot, glm::vec3(0.0f));
  EXPECT_EQ(s.mesh_at(1.0f).verts.size(), 8u);
}

// ---------------------------------------------------------------------------------------------
// Scenes

TEST(HeroScene, StudioDefaults) {
  Env env({}, true);
  // 232 is taken as degrees and turned into the camera yaw by π / 180. The third argument becomes
  // the focus distance.
  const gem::GemScene s = hero::scene(232, 14, 6.4f);
  EXPECT_EQ(s.camera.target, glm::vec3(0.0f));
  EXPECT_EQ(s.camera.yaw, 232 * 0.017453292f);
  EXPECT_EQ(s.camera.fov_y, 0.41887903f);
  EXPECT_EQ(s.focus, 6.4f);
  // Without a target the wider default aperture of 0.02 applies and the fourth light stays dark.
  EXPECT_EQ(s.aperture, 0.02f);
  EXPECT_FALSE(s.floor_on);
  EXPECT_EQ(s.bg_vertical, 1.0f);
  EXPECT_EQ(s.lights[0].radiance, glm::vec3(19.0f, 18.2f, 17.1f));
  EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
  // Every light aims at the origin, the default target.
  for (const auto& l : s.lights) EXPECT_EQ(l.aim, glm::vec3(0.0f));
  // The default output is 1280 x 720 at 600 samples.
  EXPECT_EQ(s.render.width, 1280u);
  EXPECT_EQ(s.render.height, 720u);
  EXPECT_EQ(s.render.samples, 600u);
}

TEST(HeroScene, TargetTriple) {
  // A target needs exactly three numbers after entries that are not numbers are skipped. "1,x,2,3"
  // reads as (1, 2, 3), while two, four or no numbers leave the target at the origin.
  const struct {
    const char* text;
    bool valid;
    glm::vec3 target;
  } cases[] = {{" 0, 1.2 ,0.5", true, {0, 1.2f, 0.5f}}, {"0,1.2", false, {}}, {"1,x,2,3", true, {1, 2, 3}},
               {"1,2,3,4", false, {}}, {"", false, {}}};
  for (const auto& c : cases) {
    Env env({{"HERO_TARGET", c.text}}, true);
    const gem::GemScene s = hero::scene(0, 0, 6);
    EXPECT_EQ(s.camera.target, c.valid ? c.target : glm::vec3(0.0f)) << c.text;
    // A valid target narrows the aperture from 0.02 to 0.006.
    EXPECT_EQ(s.aperture, c.valid ? 0.006f : 0.02f) << c.text;
    if (c.valid) {
      // The fourth light sits 1.2 below the target and 0.35 beyond it in z, and aims at it. For
      // (0, 1.2, 0.5) it lands at (0, 0, 0.85), as the last check below confirms.
      EXPECT_EQ(s.lights[3].pos, glm::vec3(c.target.x, c.target.y - 1.2f, c.target.z + 0.35f));
      EXPECT_EQ(s.lights[3].aim, c.target);
      EXPECT_EQ(s.lights[3].radiance, glm::vec3(3.5f, 3.6f, 3.8f));
    } else {
      EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
    }
  }
  // HERO_APERTURE takes precedence over the 0.006 that a target sets.
  Env env({{"HERO_TARGET", " 0, 1.2 ,0.5"}, {"HERO_APERTURE", "0.5"}}, true);
  EXPECT_EQ(hero::scene(0, 0, 6).aperture, 0.5f);
  EXPECT_EQ(hero::scene(0, 0, 6).lights[3].pos, glm::vec3(0.0f, 0.0f, 0.85f));
}

TEST(HeroScene, Hangar) {
  {
    // Only the exact text "1" turns the hangar on; " 1" with a leading space does not.
    Env env({{"HERO_HANGAR", " 1"}}, true);
    EXPECT_FALSE(hero::scene(0, 0, 6).floor_on);
  }
  {
    Env env({{"HERO_HANGAR", "1"}}, true);
    const gem::GemScene s = hero::scene(0, 0, 6);
    EXPECT_TRUE(s.floor_on);
    // Hangar defaults put the floor at -1.75 and give the key light (6.5, 6.8, 7.4), much dimmer
    // than the studio's (19, 18.2, 17.1).
    EXPECT_EQ(s.floor_y, -1.75f);
    EXPECT_EQ(s.lights[0].half_w, 1.6f);
    EXPECT_EQ(s.lights[0].radiance, glm::vec3(6.5f, 6.8f, 7.4f));
    EXPECT_EQ(s.lights[1].half_h, 2.6f);
  }
  {
    // KEY_SCALE 2 doubles the key radiance, from (6.5, 6.8, 7.4) to (13, 13.6, 14.8). KEY_SIZE 0.5
    // halves half_w from 1.6 to 0.8, and HERO_FLOOR_Y replaces -1.75.
    Env env({{"HERO_HANGAR", "1"}, {"HERO_HANGAR_KEY_SCALE", "2"}, {"HERO_HANGAR_KEY_SIZE", "0.5"}, {"HERO_FLOOR_Y", "-3"}},
            true);
    const gem::GemScene s = hero::scene(0, 0, 6);
    EXPECT_EQ(s.lights[0].radiance, glm::vec3(13.0f, 13.6f, 14.8f));
    EXPECT_EQ(s.lights[0].half_w, 0.8f);
    EXPECT_EQ(s.floor_y, -3.0f);
  }
  {
    // In the hangar a target still moves the camera and narrows the aperture. The fourth light,
    // however, stays overhead at (0, 4.5, 0) with a dimmer radiance instead of following the
    // target.
    Env env({{"HERO_HANGAR", "1"}, {"HERO_TARGET", "1,2,3"}}, true);
    const gem::GemScene s = hero::scene(0, 0, 6);
    EXPECT_EQ(s.camera.target, glm::vec3(1, 2, 3));
    EXPECT_EQ(s.aperture, 0.006f);
    EXPECT_EQ(s.lights[3].pos, glm::vec3(0.0f, 4.5f, 0.0f));
    EXPECT_EQ(s.lights[3].radiance, glm::vec3(1.2f, 1.3f, 1.5f));
  }
}

TEST(HeroSpinYaw, SmootherstepOverTheArc) {
  {
    Env env({}, true);
    // The yaw starts at the base and by default ends 34 degrees later: from 10 to 44.
    EXPECT_EQ(hero::spin_yaw(0.0f, 10.0f), 10.0f);
    // Halfway along, the eased fraction is 0.5, so the yaw is 10 + 34 x 0.5 = 27.
    EXPECT_NEAR(hero::spin_yaw(0.5f, 10.0f), 27.0f, 1e-5f);
    EXPECT_NEAR(hero::spin_yaw(1.0f, 10.0f), 44.0f, 1e-5f);
    // Fractions outside 0..1 clamp to the ends, and NaN gives the start.
    EXPECT_EQ(hero::spin_yaw(-3.0f, 10.0f), 10.0f);
    EXPECT_NEAR(hero::spin_yaw(7.0f, 10.0f), 44.0f, 1e-5f);
    EXPECT_EQ(hero::spin_yaw(NAN, 10.0f), 10.0f);
  }
  // HERO_ARC_DEG sets the arc, and a negative arc turns the other way: from 0 to -90.
  Env env({{"HERO_ARC_DEG", "-90"}}, true);
  EXPECT_NEAR(hero::spin_yaw(1.0f, 0.0f), -90.0f, 1e-5f);
}

// Every knob as `.scene` text, plus the knob-less fields the battleground writes.
std::string describe(const gem::GemScene& s) {
  // Comparing these strings compares every written field at once.
  return scene::format_preset(scene::Recipe{}, s, 8, 0.0f) +
         fmt::format("{} {} {} {} {}", s.haze.x, s.haze.y, s.haze.z, s.haze.w, s.bg_vertical);
}

TEST(HeroBattleground, FixedWhateverTheEnvironment) {
  std::string plain;
  {
    // The reference text is taken under an empty override and must repeat exactly.
    Env env({}, true);
    plain = describe(hero::battleground(0.0f));
    EXPECT_EQ(describe(hero::battleground(0.0f)), plain);
  }
  // Target, hangar, floor, sun, key, exposure and set knobs all get non-default values, yet the
  // battleground text must not change.
  Env env({{"HERO_TARGET", "1,2,3"}, {"HERO_HANGAR", "1"}, {"HERO_FLOOR_Y", "-4"}, {"SUN_AZ", "10"}, {"SUN_EL", "80"},
           {"KEY", "9"}, {"EXPOSURE", "3"}, {"SET_DIST", "2"}, {"TENT", "1"}, {"FLOOR_R", "1"}, {"GOBO_FREQ", "4"}},
          true);
  EXPECT_EQ(describe(hero::battleground(0.0f)), plain);
  const gem::GemScene s = hero::battleground(-2.5f);
  // Only the argument moves the floor. The set is on, with fixed haze, a unit sun direction and
  // the default camera distance.
  EXPECT_EQ(s.floor_y, -2.5f);
  EXPECT_TRUE(s.set.on);
  EXPECT_EQ(s.haze, glm::vec4(0.38f, 0.3f, 0.21f, 0.009f));
  EXPECT_NEAR(glm::length(s.set.sun_dir), 1.0f, 1e-6f);
  EXPECT_EQ(s.camera.distance, gem::GemScene{}.camera.distance);
}

// ---------------------------------------------------------------------------------------------
// Renders

constexpr std::uint32_t W = 48, H = 36;

// GpuTest supplies the device and queue that the tracer runs on.
class HeroRender : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;

  // Each call builds a fresh W x H tracer for the given mesh and optional decal, accumulates spp
  // samples, and returns the accumulation buffer with four floats per pixel.
  std::vector<float> render(const gem::GemScene& s, const gem::GemMesh& mesh, const util::Image8* decal, std::uint32_t spp) {
    auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, mesh, decal));
    must(tracer.converge(device, queue, s, spp));
    return must(tracer.readback_accum(device, queue));
  }

  // Mean colour over a square of pixels around (x, y).
  static glm::vec3 mean_at(const std::vector<float>& accum, std::uint32_t x, std::uint32_t y, std::uint32_t r) {
    // The loops use unsigned coordinates, so callers keep r no larger than x and y, and keep x + r
    // and y + r inside the image. With r = 3 the window is a 7 x 7 block of 49 pixels.
    glm::vec3 sum(0.0f);
    int n = 0;
    for (std::uint32_t j = y - r; j <= y + r; ++j)
      for (std::uint32_t i = x - r; i <= x + r; ++i) {
        const float* p = &accum[(std::size_t{j} * W + i) * 4];
        // The RGB sum is divided by the pixel's fourth value, floored at 1 so that a pixel with 0
        // there stays finite.
        sum += glm::vec3(p[0], p[1], p[2]) / std::max(p[3], 1.0f);
        ++n;
      }
    return sum / float(n);
  }
};

TEST_F(HeroRender, BoxInTheStudioIsLitAtTheCentre) {
  gem::GemScene s;
  {
    Env env({}, true);
    // The override ends with the block; the scene is built once and then reused for the render.
    s = hero::scene(232, 14, 6.4f);
  }
  import::Imported box = box_imported({{-1, -0.6f, -0.8f}, {1, 0.6f, 0.8f}});
  // The 2 x 1.2 x 1.6 box scales by 1.1 to 2.2 wide and stays centred on the origin, which is the
  // studio's target.
  hero::fit(box);
  const auto accum = render(s, std::move(box).into_gem_mesh(), nullptr, 4);
  // Every accumulated value must be finite before brightness is compared.
  for (float v : accum) ASSERT_TRUE(std::isfinite(v));
  const float centre = glm::length(mean_at(accum, W / 2, H / 2, 3));
  float corners = 0.0f;
  // Corners use 3 x 3 windows two pixels in from each edge, e.g. (45, 2) spans x 44..46 inside 48.
  // The box at the centre must be more than twice as bright as the brightest corner.
  for (auto [x, y] : {std::pair{2u, 2u}, {W - 3, 2u}, {2u, H - 3}, {W - 3, H - 3}}) corners = std::max(corners, glm::length(mean_at(accum, x, y, 1)));
  EXPECT_GT(centre, 2.0f * corners);
}

TEST_F(HeroRender, TexturedQuadTakesTheBoundDecalElseItsBaseColour) {
  // A quad facing the camera (+z) with uvs over the whole image.
  write_glb(dir / "quad.glb", {-1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0}, {0, 1, 2, 0, 2, 3}, textured_material(),
            {0, 1, 1, 1, 1, 0, 0, 0});
  gem::GemScene s;
  {
    Env env({}, true);
    s = hero::scene(90, 0, 6.4f);
  }
  // A 4 x 4 RGBA image with red 255 and alpha 255, and green and blue 0.
  util::Image8 red{4, 4, 4, std::vector<std::uint8_t>(4 * 4 * 4)};
  for (std::size_t i = 0; i < red.pixels.size(); i += 4) {
    red.pixels[i] = 255;
    red.pixels[i + 3] = 255;
  }
  // Both renders pass the same red decal; only load's second argument differs. The bound load
  // should come out red from the texture, and the unbound one green from the base colour factor
  // (0.1, 0.8, 0.1).
  const glm::vec3 decal = mean_at(render(s, must(hero::load(dir / "quad.glb", true)), &red, 4), W / 2, H / 2, 4);
  const glm::vec3 base = mean_at(render(s, must(hero::load(dir / "quad.glb", false)), &red, 4), W / 2, H / 2, 4);
  EXPECT_GT(decal.x, 3.0f * decal.y) << decal.x << " " << decal.y;
  EXPECT_GT(base.y, 3.0f * base.x) << base.x << " " << base.y;
}

}  // namespace
