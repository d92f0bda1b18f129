// The prism window: its glass meshes, the preview's uniform record and mesh cache, an offscreen
// raster frame, the window's key and mouse handlers, and the program's own window under Xvfb.
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <glm/geometric.hpp>

#include "prism/prism.hpp"
#include "prism_app/prism_app.hpp"
#include "renderer/renderer.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/spectrum_band.hpp"
#include "support/support.hpp"
#include "support/xserver.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/process.hpp"

namespace {

// A default harness scene with only shape, side count and roll changed, so each mesh test varies
// just the knobs it names.
harness::Scene with(harness::Shape shape, std::uint32_t sides, float roll = 0.3f) {
  harness::Scene s;
  s.shape = shape;
  s.sides = sides;
  s.roll = roll;
  return s;
}

// Every face's normal points away from the solid's centre (the origin).
void expect_outward(const prism::Mesh& m, const std::string& what) {
  // Steps one triangle at a time, and the i + 2 bound ignores a trailing partial triangle. Only
  // the first corner's normal is checked, dotted with the centroid. For a convex solid containing
  // the origin, an outward face normal has a positive dot product with any point on that face.
  for (std::size_t i = 0; i + 2 < m.indices.size(); i += 3) {
    const auto& a = m.vertices[m.indices[i]];
    glm::vec3 centroid = (a.pos + m.vertices[m.indices[i + 1]].pos + m.vertices[m.indices[i + 2]].pos) / 3.0f;
    EXPECT_GT(glm::dot(a.normal, centroid), 0.0f) << what << " triangle " << i / 3;
  }
}

// Pairs are sides -> {vertices, indices}, following 6n + 2 vertices and 12n indices: 6 sides give
// 38 and 72, 8 give 50 and 96. Side counts 0, 1 and 2 must give the same 20 and 36 as 3.
TEST(PrismMesh, PrismCountsAndOutwardNormals) {
  const std::pair<std::uint32_t, std::pair<std::size_t, std::size_t>> cases[] = {
      {3, {20, 36}}, {6, {38, 72}}, {0, {20, 36}}, {1, {20, 36}}, {2, {20, 36}}, {8, {50, 96}}};
  for (auto [sides, want] : cases) {
    auto m = prism::build(with(harness::Shape::Prism, sides));
    EXPECT_EQ(m.vertices.size(), want.first) << sides;
    EXPECT_EQ(m.indices.size(), want.second) << sides;
    expect_outward(m, "prism " + std::to_string(sides));
    // Triangles wind counter-clockwise seen from outside: the cross product agrees with the normal.
    for (std::size_t i = 0; i < m.indices.size(); i += 3) {
      auto a = m.vertices[m.indices[i]], b = m.vertices[m.indices[i + 1]], c = m.vertices[m.indices[i + 2]];
      EXPECT_GT(glm::dot(glm::cross(b.pos - a.pos, c.pos - a.pos), a.normal), 0.0f) << sides << " tri " << i / 3;
    }
  }
  // A 5-sided pyramid must match a 5-sided prism in vertex count and have an identical index list,
  // so the two meshes differ only in vertex data.
  auto pyramid = prism::build(with(harness::Shape::Pyramid, 5));
  auto prism5 = prism::build(with(harness::Shape::Prism, 5));
  ASSERT_EQ(pyramid.vertices.size(), prism5.vertices.size());
  EXPECT_EQ(pyramid.indices, prism5.indices);
}

// Four faces with three unshared vertices each make 12 vertices and 12 indices, and every vertex
// lies exactly radius from the origin.
TEST(PrismMesh, TetrahedronFacesFaceAwayFromTheirOppositeCorner) {
  auto s = with(harness::Shape::Tetrahedron, 3, 0.4f);
  auto m = prism::build(s);
  ASSERT_EQ(m.vertices.size(), 12u);
  ASSERT_EQ(m.indices.size(), 12u);
  for (const auto& v : m.vertices) EXPECT_NEAR(glm::length(v.pos), s.radius, 1e-5);
  // These are alternate corners of a cube, which form a regular tetrahedron. Face k's normal must
  // point exactly away from corner k after the same roll about z. rolled is the corner's direction
  // turned 0.4 radians in the x-y plane, and n + rolled has length zero only when n equals
  // -rolled.
  const glm::vec3 cube[4] = {{1, 1, 1}, {1, -1, -1}, {-1, 1, -1}, {-1, -1, 1}};
  const int opposite[4] = {0, 1, 2, 3};  // face k is opposite corner k
  for (int f = 0; f < 4; ++f) {
    glm::vec3 v = glm::normalize(cube[opposite[f]]);
    glm::vec3 rolled(v.x * std::cos(0.4f) - v.y * std::sin(0.4f), v.x * std::sin(0.4f) + v.y * std::cos(0.4f), v.z);
    // Face f's normal is read from vertex 3f, as each face owns three consecutive vertices.
    glm::vec3 n = m.vertices[std::size_t(f) * 3].normal;
    EXPECT_NEAR(glm::length(n + rolled), 0.0f, 1e-5) << "face " << f;
  }
  expect_outward(m, "tetrahedron");
}

// pack_uniforms gives one refractive index per red, green and blue channel; for N-SF11 they rise
// from red to blue. light_dir is normalised, and a zero, NaN or infinite beam direction packs as
// the zero vector instead of spreading NaN.
TEST(PrismRecord, IndicesPerChannelAndTheLightDirection) {
  harness::Scene s;
  s.glass = gem::GLASS_N_SF11;
  auto u = renderer::pack_uniforms(s, 1.6f);
  EXPECT_NEAR(u.ior_rgb.x, 1.7736f, 2e-4);
  EXPECT_NEAR(u.ior_rgb.y, 1.7912f, 2e-4);
  EXPECT_NEAR(u.ior_rgb.z, 1.8234f, 2e-4);
  EXPECT_LT(u.ior_rgb.x, u.ior_rgb.z);  // red bends least
  EXPECT_NEAR(glm::length(u.light_dir), 1.0f, 1e-6);
  for (glm::vec3 beam : {glm::vec3(0.0f), glm::vec3(std::nanf(""), 1, 0), glm::vec3(INFINITY, 0, 0)}) {
    s.beam_dir = beam;
    EXPECT_EQ(renderer::pack_uniforms(s, 1.6f).light_dir, glm::vec3(0.0f));
  }
}

class PrismRaster : public testsupport::GpuTest {};

// mesh_builds counts mesh builds. create_offscreen builds once and ensure_mesh rebuilds only for
// shape knobs: glass, yaw and beam radius leave it at 1. A roll change of just 1e-6 makes a second
// build, so the knob comparison is exact, with no tolerance.
TEST_F(PrismRaster, MeshIsRebuiltOnlyForShapeKnobs) {
  auto scene = prism_app::start_scene();
  auto r = renderer::Renderer::create_offscreen(device, queue, gpu::TextureFormat::rgba8_unorm_srgb, 64, 40, scene);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mesh_builds, 1u);
  scene.glass = prism_app::n_bk7;
  scene.camera.yaw += 1.0f;
  scene.beam_radius = 2.0f;
  r->ensure_mesh(scene);
  EXPECT_EQ(r->mesh_builds, 1u);
  scene.roll += 1e-6f;
  r->ensure_mesh(scene);
  EXPECT_EQ(r->mesh_builds, 2u);
}

TEST_F(PrismRaster, DrawsGlassOverTheClearColourRightWayUp) {
  // Renders the start scene at 64x40 into an sRGB texture, aimed at target, and returns the RGBA
  // bytes. A failed readback returns a zeroed buffer of the same size, so the pixel lookups below
  // stay in range.
  auto render = [&](glm::vec3 target) {
    auto scene = prism_app::start_scene();
    scene.camera.target = target;
    scene.camera.yaw = 0.4f;
    auto r = renderer::Renderer::create_offscreen(device, queue, gpu::TextureFormat::rgba8_unorm_srgb, 64, 40, scene);
    EXPECT_TRUE(r) << r.error();
    auto texture = device.create_texture({"prism-test-target", 64, 40, gpu::TextureFormat::rgba8_unorm_srgb,
                                          gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src});
    EXPECT_TRUE(texture);
    EXPECT_TRUE(r->draw(scene, *texture->create_view()));
    auto bytes = gpu::read_texture_rgba8(device, queue, *texture);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>(64 * 40 * 4);
  };
  // Pixel (x, y) starts at byte (y * 64 + x) * 4 in the tightly packed buffer; for example (1, 1)
  // starts at byte 260.
  auto px = [](const std::vector<std::uint8_t>& b, int x, int y) {
    const auto* p = &b[std::size_t(y * 64 + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto centred = render({0, 0, 0});
  // Pixel (1, 1) serves as the background and must equal the clear colour within one step per
  // channel.
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(px(centred, 1, 1)[c], (std::array{39, 39, 48})[c], 1) << c;
  EXPECT_NE(px(centred, 32, 20), px(centred, 1, 1));  // the centre shows glass
  // Looking at a point above the prism puts the prism in the lower half of the picture.
  auto above = render({0, 2.5f, 0});
  // Counts pixels differing from the background in the top 20 rows and in the bottom 20. Aiming
  // above the prism must leave the top half empty, which also shows the picture is not flipped
  // vertically.
  int top = 0, bottom = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x)
      if (px(above, x, y) != px(above, 1, 1)) (y < 20 ? top : bottom)++;
  EXPECT_GT(bottom, 0);
  EXPECT_EQ(top, 0);
}

TEST(PrismWindow, KeysAndMouseChangeTheKnobs) {
  using window::Key;
  prism_app::App app;
  const auto start = prism_app::knob_hash(app.scene);
  // The window opens on the spectral still's view (R below goes back to it).
  const harness::CameraParams still = harness::headless_scene().camera;
  EXPECT_EQ(app.scene.camera.target, still.target);
  EXPECT_EQ(app.scene.camera.eye(), still.eye());
  EXPECT_EQ(app.scene.camera.fov_y, still.fov_y);
  app.scene.sides = 8;
  auto at8 = prism_app::knob_hash(app.scene);
  // At 8 sides arrow up changes nothing, and at 3 arrow down keeps 3. Setting 3 brings the hash
  // back to start, so the app begins at 3 sides with the other knobs untouched.
  app.on_key(Key::arrow_up);
  EXPECT_EQ(prism_app::knob_hash(app.scene), at8);
  app.scene.sides = 3;
  app.on_key(Key::arrow_down);
  EXPECT_EQ(app.scene.sides, 3u);
  EXPECT_EQ(prism_app::knob_hash(app.scene), start);

  std::vector<std::string> glasses;
  // G alternates N-BK7 and N-SF11, starting from N-BK7 on the first press.
  for (int i = 0; i < 3; ++i) {
    app.on_key(Key::g);
    glasses.emplace_back(app.scene.glass.name);
  }
  EXPECT_EQ(glasses, (std::vector<std::string>{"N-BK7", "N-SF11", "N-BK7"}));
  // T cycles the shape: Pyramid goes to Prism, then Prism to Tetrahedron.
  app.scene.shape = harness::Shape::Pyramid;
  app.on_key(Key::t);
  EXPECT_EQ(app.scene.shape, harness::Shape::Prism);
  app.on_key(Key::t);
  EXPECT_EQ(app.scene.shape, harness::Shape::Tetrahedron);

  // Twenty presses of [ reach the 0.03 floor, and one ] from there gives 0.06.
  for (int i = 0; i < 20; ++i) app.on_key(Key::left_bracket);
  EXPECT_FLOAT_EQ(app.scene.beam_radius, 0.03f);
  app.on_key(Key::right_bracket);
  EXPECT_NEAR(app.scene.beam_radius, 0.06f, 1e-6);

  // Each wheel line toward the scene scales distance by 0.9 (14 -> 12.6), and a pixel delta of 50
  // counts as one line (12.6 -> 11.34). Distance is clamped: 100 steps in stop at 2, and 100 steps
  // of -3 lines stop at 40.
  app.scene.camera.distance = 14.0f;
  app.on_wheel(true, 1);
  EXPECT_NEAR(app.scene.camera.distance, 12.6f, 1e-5);
  app.on_wheel(false, 50);  // 50 pixels: one line
  EXPECT_NEAR(app.scene.camera.distance, 12.6f * 0.9f, 1e-4);
  for (int i = 0; i < 100; ++i) app.on_wheel(true, 1);
  EXPECT_FLOAT_EQ(app.scene.camera.distance, 2.0f);
  for (int i = 0; i < 100; ++i) app.on_wheel(true, -3);
  EXPECT_FLOAT_EQ(app.scene.camera.distance, 40.0f);

  const float yaw = app.scene.camera.yaw;
  // Dragging turns yaw 0.005 radians per pixel: the first move after a press only records the
  // cursor, and 100 pixels right then adds 0.5. After release and a new press, the jump to (500,
  // 500) is again only recorded, so yaw stays put.
  app.on_button(true, true);
  app.on_cursor(100, 100);  // the first move after a press only records
  EXPECT_EQ(app.scene.camera.yaw, yaw);
  app.on_cursor(200, 100);
  EXPECT_NEAR(app.scene.camera.yaw, yaw + 0.5f, 1e-5);
  app.on_button(true, false);
  app.on_button(true, true);
  app.on_cursor(500, 500);
  EXPECT_NEAR(app.scene.camera.yaw, yaw + 0.5f, 1e-5);

  // R restores every knob to the start. on_key returns false for Tab, which switches to spectral,
  // and true for Escape.
  app.on_key(Key::r);
  EXPECT_EQ(prism_app::knob_hash(app.scene), start);
  EXPECT_FALSE(app.spectral);
  EXPECT_FALSE(app.on_key(Key::tab));
  EXPECT_TRUE(app.spectral);
  EXPECT_TRUE(app.on_key(Key::escape));
}

// Polls xdotool up to 1800 times at 50 ms, about 90 seconds, for a window whose name starts with
// "korvane". It returns "<id>\n<title>" for the first match, or an empty string if none appears.
std::string window_title(const testsupport::XServer& x) {
  for (int i = 0; i < 1800; ++i) {
    auto found = testsupport::run("xdotool", {"search", "--name", "^korvane"}, {x.env()});
    if (found.exit_code == 0 && !found.out.empty()) {
      auto id = found.out.substr(0, found.out.find('\n'));
      auto name = testsupport::run("xdotool", {"getwindowname", id}, {x.env()});
      return id + "\n" + name.out.substr(0, name.out.find('\n'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

// The program runs twice under the X server, with stdin and stdout discarded and stderr in
// err.txt. KORVANE_MODE=Spectral must not select the spectral view: that run opens in raster, and
// Tab switches it to the spectral title. Lowercase "spectral" opens spectral, and Tab switches it
// to raster.
TEST(PrismWindow, OpensWithoutAModeAndAnswersTabAndEscape) {
  KV_XSERVER_OR_SKIP(x);
  for (auto [mode, spectral] : {std::pair{"Spectral", false}, {"spectral", true}}) {
    testsupport::ScratchDir dir;
    util::Command command{testsupport::korvane_bin().string(), {}, util::Redirect::null_device(),
                          util::Redirect::null_device(), util::Redirect::file(dir / "err.txt"),
                          {x.env(), std::string("KORVANE_MODE=") + mode}};
    auto child = util::spawn(command);
    ASSERT_TRUE(child) << child.error();
    auto found = window_title(x);
    ASSERT_FALSE(found.empty());
    auto id = found.substr(0, found.find('\n'));
    EXPECT_EQ(found.substr(found.find('\n') + 1), "korvane \u2014 prism (phase 1)") << mode;
    auto geometry = testsupport::run("xdotool", {"getwindowgeometry", id}, {x.env()});
    EXPECT_THAT(geometry.out, testing::HasSubstr("1280x800"));
    // Each run's screenshot is kept under view-e2e in the binary folder, named by mode, so it can
    // be looked at afterwards.
    auto grab_to = testsupport::bin_dir() / "view-e2e" / (std::string("prism-") + mode + ".png");
    std::filesystem::create_directories(grab_to.parent_path());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    auto grab_screen = [&] {
      return testsupport::run("ffmpeg", {"-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x800", "-i",
                                         x.display() + "+0,0", "-frames:v", "1", grab_to.string()},
                              {x.env()});
    };
    auto grab = grab_screen();
    EXPECT_EQ(grab.exit_code, 0) << grab.err;
    if (spectral) {
      // The first view is the spectral still's: the band on the screen below the glass shows
      // within the first frames (waited for, up to a minute on a busy CPU driver).
      auto band = testsupport::spectrum_band(testsupport::read_png(grab_to));
      // The band may take time to appear, so the screen is grabbed again once a second for up to
      // 60 seconds. The loop stops early once spectrum_band sees it or ffmpeg fails.
      for (int i = 0; i < 60 && !band.seen() && grab.exit_code == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        grab = grab_screen();
        band = testsupport::spectrum_band(testsupport::read_png(grab_to));
      }
      EXPECT_TRUE(band.seen()) << band.red << " red, " << band.cyan << " cyan in " << grab_to;
    }
    auto focus = [&](const char* key) {
      return testsupport::run("xdotool", {"windowfocus", "--sync", id, "key", key}, {x.env()}).exit_code;
    };
    EXPECT_EQ(focus("Tab"), 0);
    std::string title;
    // The title changes after Tab asynchronously; poll up to 400 times at 50 ms for a title with
    // the middle dot, which the opening title lacks.
    for (int i = 0; i < 400; ++i) {
      title = testsupport::run("xdotool", {"getwindowname", id}, {x.env()}).out;
      if (title.starts_with("korvane \u00B7")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(title, spectral ? "korvane \u00B7 prism \u00B7 raster (fast)\n" : "korvane \u00B7 prism \u00B7 spectral (path traced)\n");
    // Escape must end the child with exit code 0, and its stderr must hold nothing from the
    // korvane::vulkan logger.
    EXPECT_EQ(focus("Escape"), 0);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
    auto log = util::read_file(dir / "err.txt").value_or("");
    EXPECT_THAT(log, testing::Not(testing::HasSubstr("korvane::vulkan"))) << log;
  }
}

}  // namespace
