// The material library: the table and its lookup, the list printed for an unknown name, the
// preview ball, the preview studio per row, the library render's order, and a real preview.
#include <cmath>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "matlib/matlib.hpp"
#include "offscreen/still.hpp"
#include "sweep/sweep.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using testsupport::must;
using testsupport::ScratchDir;

// Lookup compares names byte for byte, so a change of case ("Gold") or a trailing space ("gold ")
// misses and returns null. The table runs from anodized-blue to concrete, and both the
// unknown-name listing and render_all keep that order.
TEST(Matlib, FindIsExactAndUnknownNamesListTheTable) {
  ASSERT_NE(matlib::find("gold"), nullptr);
  // The mat field is the material index that the row hands to ball(), which stamps it on every
  // triangle of the preview sphere. For gold that index is 6.
  EXPECT_EQ(matlib::find("gold")->mat, 6u);
  EXPECT_EQ(matlib::find("Gold"), nullptr);
  EXPECT_EQ(matlib::find("gold "), nullptr);
  EXPECT_EQ(matlib::table().front().name, "anodized-blue");
  EXPECT_EQ(matlib::table().back().name, "concrete");

  ScratchDir dir;
  // Runs the real binary with a name that misses only by case. The preview path goes into a fresh
  // scratch folder, so the later existence check can only pass if nothing at all was written for
  // the unknown name.
  auto r = testsupport::run(testsupport::korvane_bin(), {"--matball", "Gold", (dir / "m.png").string()}, {"KORVANE_LOG_STYLE=never"});
  // An unknown material is not reported through the exit status: the run still ends with 0, and
  // the whole answer goes to stderr.
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // One line per table row in table order: two spaces, the row's name, a middle dot, then the
  // row's description text. Adding, removing or reordering a row changes this text.
  const std::string want =
      "unknown material 'Gold'. available:\n"
      "  anodized-blue \u00b7 brushed I-beam anodized aluminium \u2014 a tinted conductor under a clear oxide coat\n"
      "  anodized-black \u00b7 black anodized aluminium \u2014 the screw-lock gate\n"
      "  steel \u00b7 polished steel \u2014 bright neutral metal\n"
      "  gold \u00b7 polished yellow gold \u2014 heavy-chroma metallic F0\n"
      "  rope \u00b7 braided kernmantle nylon \u2014 diagonal weave + flecks\n"
      "  diamond \u00b7 spectral diamond \u2014 real Sellmeier dispersion (fire)\n"
      "  emerald \u00b7 emerald \u2014 beryl dielectric + Beer-Lambert green absorption\n"
      "  sapphire \u00b7 blue sapphire \u2014 coated dielectric, deep body + facet glint\n"
      "  velvet \u00b7 black velvet \u2014 near-black lambertian\n"
      "  concrete \u00b7 scanned chipped concrete \u2014 GGX + NEE over the softboxes\n";
  EXPECT_EQ(r.err, want);
  // The unknown name stops the run before any file is produced.
  EXPECT_FALSE(std::filesystem::exists(dir / "m.png"));
}

// With no studio given, preview_scene starts from the carabiner sweep's scene. It keeps that
// scene's first light position and back_hi, and replaces only the camera distance, here with 5.2.
TEST(Matlib, PreviewStudioIsTheCarabiners) {
  const gem::GemScene studio = sweep::scene();
  const auto s = matlib::preview_scene(*matlib::find("rope"));
  EXPECT_EQ(s.lights[0].pos, studio.lights[0].pos);
  EXPECT_EQ(s.back_hi, studio.back_hi);
  EXPECT_EQ(s.camera.distance, 5.2f);
}

// With an explicit studio, each row overrides only the fields it carries. Whatever a row leaves
// unset falls through from the studio unchanged.
TEST(Matlib, PreviewScenePerRow) {
  gem::GemScene studio;
  // The studio gets absorption, glass and aperture values that differ from every row's, so each
  // check can tell a kept field from an overridden one.
  studio.gem_absorb = {0.1f, 0.2f, 0.3f};
  studio.glass = gem::GLASS_N_BK7;
  studio.aperture = 0.3f;

  // Emerald sets both a glass and its own absorption. Its material index is 0.
  const auto emerald = matlib::preview_scene(*matlib::find("emerald"), studio);
  EXPECT_EQ(emerald.glass.name, "emerald");
  EXPECT_EQ(emerald.gem_absorb, glm::vec3(1.9f, 0.3f, 0.95f));
  EXPECT_EQ(matlib::find("emerald")->mat, 0u);

  const auto diamond = matlib::preview_scene(*matlib::find("diamond"), studio);
  EXPECT_EQ(diamond.glass.name, "diamond");
  // Diamond sets a glass but no absorption, so the studio's {0.1, 0.2, 0.3} survives.
  EXPECT_EQ(diamond.gem_absorb, studio.gem_absorb) << "the diamond keeps the studio's absorption";

  // Anodized-blue sets a metal F0 but no glass, so the studio's N-BK7 glass stays in place.
  const auto blue = matlib::preview_scene(*matlib::find("anodized-blue"), studio);
  EXPECT_EQ(blue.metal_f0, glm::vec3(0.03f, 0.33f, 0.92f));
  EXPECT_EQ(blue.glass.name, "N-BK7") << "rows without a glass keep the studio's";
  // Steel sets no F0 of its own, so it shows the studio's F0 unchanged.
  const auto steel = matlib::preview_scene(*matlib::find("steel"), studio);
  EXPECT_EQ(steel.metal_f0, studio.metal_f0);

  // The framing is fixed per preview whatever the row or studio: target at the origin, yaw of a
  // quarter turn, and fov_y of 24 degrees in radians. The studio's aperture of 0.3 is replaced by
  // 0, focus sits at the 5.2 camera distance, and the render is 480×480 at 900 samples.
  for (const auto* s : {&emerald, &steel}) {
    EXPECT_EQ(s->camera.target, glm::vec3(0.0f));
    EXPECT_EQ(std::tie(s->camera.distance, s->camera.yaw, s->camera.pitch, s->camera.fov_y),
              std::make_tuple(5.2f, 1.5708f, 0.02f, 0.41887903f));
    EXPECT_EQ(std::tie(s->aperture, s->focus), std::make_tuple(0.0f, 5.2f));
    EXPECT_EQ(std::tie(s->render.width, s->render.height, s->render.samples), std::make_tuple(480u, 480u, 900u));
  }
}

TEST(Matlib, PreviewBall) {
  // The argument is the material index written into each triangle's w. The expected counts equal
  // those of an icosahedron split five times: 20·4^5 = 20480 triangles and 10·4^5+2 = 10242
  // vertices.
  const gem::GemMesh ball = matlib::ball(14);
  ASSERT_EQ(ball.verts.size(), 10242u);
  ASSERT_EQ(ball.norms.size(), 10242u);
  ASSERT_EQ(ball.tris.size(), 20480u);
  EXPECT_TRUE(ball.pbr_mats.empty());
  // Every triangle carries the same material, the one passed in.
  for (const auto& t : ball.tris) ASSERT_EQ(t.w, 14u);
  bool pole = false, seam = false;
  for (std::size_t i = 0; i < ball.verts.size(); ++i) {
    // The w components carry the texture coordinates: u in verts[i].w and v in norms[i].w. Both
    // must be finite and lie within [0, 3].
    const float u = ball.verts[i].w, v = ball.norms[i].w;
    ASSERT_TRUE(std::isfinite(u) && std::isfinite(v)) << i;
    ASSERT_GE(u, 0.0f);
    ASSERT_LE(u, 3.0f);
    ASSERT_GE(v, 0.0f);
    ASSERT_LE(v, 3.0f);
    // Positions lie on a sphere of radius 0.95 and normals are unit length, each within 1e-5.
    ASSERT_NEAR(glm::length(glm::vec3(ball.verts[i])), 0.95f, 1e-5f);
    ASSERT_NEAR(glm::length(glm::vec3(ball.norms[i])), 1.0f, 1e-5f);
    // Two flags record that the loop covered the awkward vertices: a pole, where the normal is
    // almost exactly ±y, and a seam vertex with z == 0 and x < 0. The texture coordinate checks
    // above must hold there too.
    if (std::abs(ball.norms[i].y) > 0.99999f) pole = true;
    if (ball.verts[i].z == 0.0f && ball.verts[i].x < 0.0f) seam = true;
  }
  EXPECT_TRUE(pole && seam) << "the poles and the seam are among the vertices checked";
  // The stored bounds must match the sphere's radius on all three axes.
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(ball.bmin[k], -0.95f, 1e-6f);
    EXPECT_NEAR(ball.bmax[k], 0.95f, 1e-6f);
  }
  // The mesh comes with a non-empty node list built alongside the triangles.
  EXPECT_FALSE(ball.nodes.empty());
}

// render_all calls the callback once per row, with the path "<out>/<name>.png". The output folder
// sits two levels deep inside a fresh scratch folder, so the missing parent "a" must be created as
// well.
TEST(Matlib, RenderAllGoesInTableOrderIntoAFreshFolder) {
  ScratchDir dir;
  const std::string out = (dir / "a" / "materials").string();
  std::vector<std::string> paths;
  must(matlib::render_all(out, [&](const matlib::Material& row, const std::string& path) {
    EXPECT_EQ(path, fmt::format("{}/{}.png", out, row.name));
    paths.push_back(path);
  }));
  // All ten rows are rendered, starting with the table's first row and ending with its last.
  ASSERT_EQ(paths.size(), 10u);
  EXPECT_EQ(paths.front(), out + "/anodized-blue.png");
  EXPECT_EQ(paths.back(), out + "/concrete.png");
  EXPECT_TRUE(std::filesystem::is_directory(out));

  // A folder that cannot be made is said with its own reason before any preview is rendered.
  must(util::write_file_atomic(dir / "file", std::string_view("x")));
  // A regular file named "file" stands where a parent folder is needed, so the folder cannot be
  // created beneath it.
  const std::string blocked = (dir / "file" / "materials").string();
  // The callback must never run, because the folder failure is reported before the first preview.
  auto r = matlib::render_all(blocked, [&](const matlib::Material&, const std::string&) { ADD_FAILURE() << "rendered"; });
  ASSERT_FALSE(r);
  // The error names the requested path after "create " and then gives the system's reason text.
  EXPECT_EQ(r.error(), fmt::format("create {}: Not a directory", blocked));
}

// GPU-backed tests go through this fixture.
class MatlibGpu : public testsupport::GpuTest {};

// Mean green share g / (r + g + b) of a picture's centre.
float green_share(const std::filesystem::path& path) {
  // Reads the PNG bytes and decodes them to 8-bit RGBA, aborting the test on any failure.
  auto bytes = must(util::read_file(path));
  auto img = must(util::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  double r = 0, g = 0, b = 0;
  // Only the centre half on each axis is summed. For a 24×24 image that is rows and columns 6 to
  // 17, which is 144 pixels.
  for (std::uint32_t y = img.height / 4; y < img.height * 3 / 4; ++y)
    for (std::uint32_t x = img.width / 4; x < img.width * 3 / 4; ++x) {
      // Pixels are row-major with 4 bytes each; alpha is ignored.
      const std::uint8_t* p = &img.pixels[(y * img.width + x) * 4];
      r += p[0], g += p[1], b += p[2];
    }
  // The max with 1.0 keeps an all-black centre from dividing by zero, and that case yields a share
  // of 0.
  return float(g / std::max(1.0, r + g + b));
}

// Emerald's green absorption should give its centre a larger green share than the diamond's. Both
// previews use the same studio and differ only by row.
TEST_F(MatlibGpu, EmeraldPreviewIsGreenerThanDiamond) {
  ScratchDir dir;
  for (const char* name : {"emerald", "diamond"}) {
    gem::GemScene scene = matlib::preview_scene(*matlib::find(name));
    // Shrinks each preview from 480×480 at 900 samples down to 24×24 at 4 samples. That is still
    // enough for the colour comparison to hold.
    scene.render.width = scene.render.height = 24;
    scene.render.samples = 4;
    // Each ball is tagged with its row's own material index, so the renderer shades it with that
    // row's material.
    offscreen::render_mesh_to_png(scene, matlib::ball(matlib::find(name)->mat), nullptr, (dir / (std::string(name) + ".png")).string());
  }
  EXPECT_GT(green_share(dir / "emerald.png"), green_share(dir / "diamond.png"));
}

}  // namespace
