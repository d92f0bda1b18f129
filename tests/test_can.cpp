// The can recipe: the lathe mesh, the orbiting studio, the label (built in or from a file) and
// the can rendered on the GPU.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "can/can.hpp"
#include "gemtracer/gemtracer.hpp"
#include "scene/scene.hpp"
#include "support/fifo.hpp"
#include "support/gpu_support.hpp"
#include "support/png_read.hpp"
#include "support/png_stored.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace {

using scene::Recipe;

// ---------------------------------------------------------------------------------------------
// Mesh

TEST(CanMesh, CountsPlacesAndWinding) {
  // The counts follow from 12 rings of 257 vertices (256 segments plus a repeated seam vertex), 12
  // * 257 = 3084. The 11 bands between rings hold 256 quads of two triangles each, 11 * 256 * 2 =
  // 5632.
  const gem::Params params;
  gem::GemMesh mesh = can::generate(params);
  ASSERT_EQ(mesh.verts.size(), 3084u);
  ASSERT_EQ(mesh.norms.size(), 3084u);
  ASSERT_EQ(mesh.tris.size(), 5632u);
  EXPECT_TRUE(mesh.pbr_mats.empty());
  // Every triangle carries material 26 in its fourth component, and every position and normal has
  // w 0.
  for (const auto& t : mesh.tris) ASSERT_EQ(t.w, 26u);
  for (std::size_t i = 0; i < mesh.verts.size(); ++i) {
    ASSERT_EQ(mesh.verts[i].w, 0.0f) << i;
    ASSERT_EQ(mesh.norms[i].w, 0.0f) << i;
  }
  // Compares x, y and z within 1e-6 and ignores w.
  auto near = [](glm::vec4 v, glm::vec3 want) {
    return std::fabs(v.x - want.x) < 1e-6f && std::fabs(v.y - want.y) < 1e-6f && std::fabs(v.z - want.z) < 1e-6f;
  };
  EXPECT_TRUE(near(mesh.verts[0], {0, 0.06f, 0}));
  // Vertex 256 closes ring 0 and sits on vertex 0. Ring 4 starts at 1028 = 4 * 257 at radius 0.68,
  // and 64 steps on, a quarter of 256, the point has turned from +x to +z.
  EXPECT_TRUE(near(mesh.verts[256], {0, 0.06f, 0}));
  EXPECT_TRUE(near(mesh.verts[1028], {0.68f, 0.16f, 0}));
  EXPECT_TRUE(near(mesh.verts[1092], {0, 0.16f, 0.68f}));
  EXPECT_EQ(mesh.norms[0], glm::vec4(0.0f)) << "the bottom centre touches only zero-area triangles";

  const can::detail::Lathe lathe = can::detail::lathe(params);
  // Indices run ring by ring. The first triangle joins vertices 0 and 1 of ring 0 with 257, the
  // first vertex of ring 1. The last ends on 3083, the final vertex of ring 11.
  EXPECT_EQ(lathe.tris.front(), glm::uvec4(0, 1, 257, 26));
  EXPECT_EQ(lathe.tris.back(), glm::uvec4(2826, 3083, 3082, 26));

  // The wall (rings 4 and 5, radius 0.68) has normals pointing at the axis.
  for (std::uint32_t i = 4 * 257; i < 6 * 257; ++i) {
    const glm::vec3 radial = glm::normalize(glm::vec3(mesh.verts[i].x, 0.0f, mesh.verts[i].z));
    ASSERT_LT(glm::dot(glm::vec3(mesh.norms[i]), radial), -0.9f) << i;
  }
  // The first node's box must match the mesh's own bounds.
  ASSERT_FALSE(mesh.nodes.empty());
  EXPECT_EQ(mesh.nodes[0].bmin, mesh.bmin);
  EXPECT_EQ(mesh.nodes[0].bmax, mesh.bmax);
}

TEST(CanMesh, SpinTiltsAndLiftsOnlyAboveTheThreshold) {
  gem::Params p;
  const gem::GemMesh upright = can::generate(p);
  // Spins of ±0.0001 and NaN are all treated like zero. They give the same vertices and the
  // upright box, ±0.68 across and 2.36 tall.
  for (float spin : {0.0f, 0.0001f, -0.0001f, std::nanf("")}) {
    p.spin = spin;
    const gem::GemMesh m = can::generate(p);
    EXPECT_EQ(m.verts, upright.verts) << spin;
    EXPECT_EQ(m.bmin, glm::vec3(-0.68f, 0.0f, -0.68f)) << spin;
    EXPECT_EQ(m.bmax, glm::vec3(0.68f, 2.36f, 0.68f)) << spin;
  }
  p.spin = 0.3f;
  const can::detail::Lathe tilted = can::detail::lathe(p);
  // Vertex 0 (0, 0.06, 0) turned about +z, then lifted: the lift is what is left over.
  const float lift = tilted.positions[0].y - 0.06f * std::cos(0.3f);
  // With spin 0.3 the leftover lift is 0.1648 within 1e-4. It brings the lowest point of the
  // tilted can to exactly y 0.
  EXPECT_NEAR(lift, 0.1648f, 1e-4f);
  const gem::GemMesh m = can::generate(p);
  EXPECT_EQ(m.bmin.y, 0.0f);
  // Vertex 11 * 257 is the first of the last ring, the lid centre.
  EXPECT_LT(m.verts[11 * 257].x, 0.0f) << "the lid centre leans towards -x";
  // An infinite spin would make every vertex NaN: the can stands upright instead.
  p.spin = INFINITY;
  EXPECT_EQ(can::generate(p).verts, upright.verts);
}

// ---------------------------------------------------------------------------------------------
// Studio

TEST(CanScene, OrbitsOncePerLoopWithoutWrapping) {
  // Yaw starts at 1.5708 and adds 2π times the loop fraction. 0.25 gives 1.5708 + 1.5707963, and
  // 1.0 gives 7.8539853 instead of wrapping back to 1.5708.
  EXPECT_EQ(can::scene_at(0.0f).camera.yaw, 1.5708f);
  EXPECT_EQ(can::scene_at(0.25f).camera.yaw, 3.1415963f);
  EXPECT_EQ(can::scene_at(1.0f).camera.yaw, 7.8539853f);
  const gem::GemScene s = can::scene_at(0.5f);
  EXPECT_TRUE(s.set.on);
  EXPECT_EQ(s.set.floor_tint, glm::vec3(0.5f, 0.7f, 0.03f));
  EXPECT_EQ(s.lights[0].half_h, 2.6f);
  // Light 1 keeps the position of a default scene, and light 3 has zero radiance.
  EXPECT_EQ(s.lights[1].pos, gem::GemScene{}.lights[1].pos);
  EXPECT_EQ(s.lights[2].radiance, glm::vec3(6.0f, 5.2f, 4.0f));
  EXPECT_EQ(s.lights[3].radiance, glm::vec3(0.0f));
  EXPECT_EQ(s.render.samples, 2000u);
  EXPECT_EQ(s.glass.name, "diamond");

  const Recipe can{Recipe::Id::can};
  ASSERT_TRUE(can.built());
  auto anim = can.anim_scene(0.0f);
  ASSERT_TRUE(anim);
  const gem::GemScene start = can.scene();
  // At time 0 the animated scene must format the same preset as the recipe's start scene, and its
  // params must match byte for byte. The loop therefore begins where a still would.
  EXPECT_EQ(scene::format_preset(can, *anim, 8, 0.0f), scene::format_preset(can, start, 8, 0.0f));
  EXPECT_EQ(std::memcmp(&anim->params, &start.params, sizeof start.params), 0);
  // At time 1.0 the recipe's yaw is exactly one full turn past the start.
  EXPECT_EQ(can.anim_scene(1.0f)->camera.yaw, 1.5708f + 6.2831855f);
}

TEST(CanScene, RecipeMeshIgnoresCubeMaterialAndTime) {
  const Recipe can{Recipe::Id::can};
  gem::GemScene s = can.scene();
  // Cube material 8 then 3, and time 0 then 0.6, must yield the same vertices and triangles. Both
  // equal can::generate on the scene's params.
  auto a = can.mesh(s, 8, 0.0f), b = can.mesh(s, 3, 0.6f);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->verts, b->verts);
  EXPECT_EQ(a->tris, b->tris);
  EXPECT_EQ(a->verts, can::generate(s.params).verts);
}

// ---------------------------------------------------------------------------------------------
// Label

std::string rgba_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::initializer_list<std::uint8_t> px) {
  // Repeats the given pixel w * h times and encodes the result as a PNG with the given channel
  // count. Every caller passes one pixel of exactly that many bytes. The PNG bytes come back as a
  // string.
  std::vector<std::uint8_t> pixels;
  for (std::uint32_t i = 0; i < w * h; ++i) pixels.insert(pixels.end(), px);
  auto png = util::encode_png(pixels, w, h, channels);
  EXPECT_TRUE(png);
  return std::string(png->begin(), png->end());
}

class CanLabel : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir;

  // Writes the bytes under the scratch folder and returns the full path, ready to be set as the
  // label variable.
  std::string fixture(const std::string& name, const std::string& bytes) {
    const auto path = (dir / name).string();
    EXPECT_TRUE(util::write_file_atomic(path, std::string_view(bytes)));
    return path;
  }
};

TEST_F(CanLabel, BuiltInIsOpaqueDeterministicAndShownWhenUnsetOrNotUtf8) {
  const util::Image8 built_in = can::builtin_label();
  ASSERT_EQ(built_in.width, 2048u);
  ASSERT_EQ(built_in.height, 1024u);
  ASSERT_EQ(built_in.channels, 4u);
  ASSERT_EQ(built_in.pixels.size(), 2048u * 1024u * 4u);
  // The fourth byte of every pixel, its alpha, must be 255.
  for (std::size_t i = 3; i < built_in.pixels.size(); i += 4) ASSERT_EQ(built_in.pixels[i], 255) << i;
  // Not a flat fill: the artwork has several distinct colours.
  std::vector<std::uint32_t> colours;
  // Samples every 997th pixel, a stride of 4 * 997 bytes, and reads its four bytes as one value.
  // After sorting and removing duplicates, more than 20 distinct values must remain.
  for (std::size_t i = 0; i < built_in.pixels.size(); i += 4 * 997) {
    std::uint32_t c;
    std::memcpy(&c, &built_in.pixels[i], 4);
    colours.push_back(c);
  }
  std::sort(colours.begin(), colours.end());
  EXPECT_GT(std::unique(colours.begin(), colours.end()) - colours.begin(), 20);

  // An unset variable and a value that is not valid UTF-8 both fall back to the built-in artwork
  // instead of an error.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>("\xff\xfe.png")}) {
    util::EnvOverride env({{"KORVANE_CAN_LABEL", value}}, true);
    auto label = can::label();
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(label->pixels, built_in.pixels);
  }
}

TEST_F(CanLabel, FilesDecodeToRgba8OrFailWithTheTemplate) {
  // One 8-bit grey row of three pixels. Each grey value must be copied into R, G and B, with alpha
  // 255.
  const std::uint8_t grey_row[] = {0x10, 0x80, 0xF0};
  // 16-bit RGB, two pixels, big-endian samples: (0xFF00, 0x0000, 0x8080), (0x0000, 0xFFFF, 0x0000).
  const std::uint8_t deep_row[] = {0xFF, 0x00, 0x00, 0x00, 0x80, 0x80, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
  const std::string rgb = fixture("rgb.png", rgba_bytes(4, 2, 3, {200, 10, 20}));
  const std::string rgba = fixture("rgba.png", rgba_bytes(3, 3, 4, {1, 2, 3, 77}));
  const std::string grey = fixture("grey.png", testsupport::png_stored(3, 1, 8, 0, grey_row));
  // Colour type 2 at 16 bits: each decoded byte is the high byte of its sample, so the first pixel
  // reads 0xFF, 0x00, 0x80.
  const std::string deep = fixture("deep.png", testsupport::png_stored(2, 1, 16, 2, deep_row));
  // JPEG start bytes with an explicit length of 18, so the embedded zero bytes are kept.
  const std::string jpeg = fixture("photo.jpg", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01", 18));
  // A header alone, declaring 20000x16, must be refused for its size.
  const std::string huge = fixture("huge.png", testsupport::png_header_only(20000, 16));
  const std::string missing = (dir / "missing.png").string();
  const std::string fifo = (dir / "fifo.png").string();
  // Opening a named pipe for reading blocks until a writer appears, so the reader must refuse it
  // by its file type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::uint32_t w, h;
    std::vector<std::uint8_t> first_pixel;  // empty: an error is expected
    std::string reason;                     // part of the error's reason
  };
  // Each case gives either the expected size and first RGBA pixel, or a fragment of the error
  // text. RGB and grey gain alpha 255, while RGBA keeps its 77.
  const std::vector<Case> cases = {
      {rgb, 4, 2, {200, 10, 20, 255}, ""},
      {rgba, 3, 3, {1, 2, 3, 77}, ""},
      {grey, 3, 1, {0x10, 0x10, 0x10, 255}, ""},
      {deep, 2, 1, {0xFF, 0x00, 0x80, 255}, ""},
      {jpeg, 0, 0, {}, "PNG"},
      {"", 0, 0, {}, "No such file"},
      {missing, 0, 0, {}, "No such file"},
      {huge, 0, 0, {}, "image too large (20000x16)"},
      {dir.path().string(), 0, 0, {}, "Is a directory"},
      {fifo, 0, 0, {}, "not a regular file"},  // refused at once, never waited on
  };
  for (const Case& c : cases) {
    util::EnvOverride env({{"KORVANE_CAN_LABEL", c.path}}, true);
    std::expected<util::Image8, std::string> label;
    // The read runs under a 10-second limit, with the case's path handed to the helper. A reader
    // that blocks fails the case instead of stalling the run.
    ASSERT_TRUE(testsupport::ends_within(std::chrono::seconds(10), {c.path}, [&] { label = can::label(); }))
        << c.path << ": the label reader waited";
    if (c.first_pixel.empty()) {
      ASSERT_FALSE(label) << c.path;
      const std::string prefix = fmt::format("KORVANE_CAN_LABEL {}: ", c.path);
      // Each error starts with the variable name, the path and a colon, and contains the case's
      // reason.
      EXPECT_TRUE(label.error().starts_with(prefix)) << label.error();
      EXPECT_NE(label.error().find(c.reason), std::string::npos) << label.error();
      // The registry passes the same text on.
      auto decal = Recipe{Recipe::Id::can}.decal();
      ASSERT_FALSE(decal);
      EXPECT_EQ(decal.error(), label.error());
      continue;
    }
    ASSERT_TRUE(label) << label.error();
    EXPECT_EQ(label->width, c.w) << c.path;
    EXPECT_EQ(label->height, c.h) << c.path;
    EXPECT_EQ(label->channels, 4u);
    ASSERT_EQ(label->pixels.size(), std::size_t(c.w) * c.h * 4);
    EXPECT_EQ(std::vector<std::uint8_t>(label->pixels.begin(), label->pixels.begin() + 4), c.first_pixel) << c.path;
  }
  // A 16384x16384 header passes the same header check with no error.
  EXPECT_EQ(can::detail::check_png_header(testsupport::png_header_only(16384, 16384)), (std::expected<void, std::string>{}));
}

TEST_F(CanLabel, RenderSceneStopsOnABadLabelBeforeAnyGpuWork) {
  const auto scene_path = (dir / "can.scene").string();
  // The same environment is used to create the scene and for each render below; the renders also
  // set the label variable.
  const std::vector<std::string> env = {"KORVANE_DRAFT=", "KORVANE_LOG_STYLE=never"};
  auto r = testsupport::run(testsupport::korvane_bin(), {"--scene-new", "can", scene_path}, env);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string missing = (dir / "nope.png").string(), fifo = (dir / "fifo.png").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A missing file and a named pipe must each end the render within 60 seconds, with exit 101 and
  // the reason prefixed by the variable and path.
  for (const auto& [label, reason] : {std::pair{missing, "No such file or directory"}, std::pair{fifo, "not a regular file"}}) {
    r = testsupport::run(testsupport::korvane_bin(), {"--render-scene", scene_path, (dir / "out.png").string(), "1", "8", "8"},
                         {"KORVANE_DRAFT=", "KORVANE_LOG_STYLE=never", "KORVANE_CAN_LABEL=" + label}, std::chrono::seconds(60));
    EXPECT_FALSE(r.timed_out) << label << ": the job waited on the label";
    EXPECT_EQ(r.exit_code, 101) << label;
    EXPECT_NE(r.err.find(fmt::format("KORVANE_CAN_LABEL {}: {}", label, reason)), std::string::npos) << r.err;
    // Neither a "gem GPU" line nor an output file may appear, so the label is read before any
    // tracer setup.
    EXPECT_EQ(r.err.find("gem GPU"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
  }
}

// ---------------------------------------------------------------------------------------------
// GPU

constexpr std::uint32_t W = 48, H = 36;

std::vector<float> render(gpu::Device& device, gpu::Queue& queue, const gem::GemScene& scene, const gem::GemMesh& mesh,
                          const util::Image8* decal, std::uint32_t spp) {
  // Builds a tracer at the fixed W x H for the mesh and the optional label image, converges spp
  // samples, and reads back the accumulation. Any failure is recorded and gives an empty vector.
  auto tracer = gemtracer::GemTracer::create(device, queue, W, H, mesh, decal);
  EXPECT_TRUE(tracer) << tracer.error();
  if (!tracer) return {};
  EXPECT_TRUE(tracer->converge(device, queue, scene, spp));
  auto accum = tracer->readback_accum(device, queue);
  EXPECT_TRUE(accum) << accum.error();
  return accum ? *accum : std::vector<float>{};
}

class CanGpu : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;
};

TEST_F(CanGpu, SceneFileRendersANonBlackPng) {
  // Renders the can recipe through a scene file at 8 samples and 48x36. The brightest byte must
  // exceed 40.
  const util::Image8 image = testsupport::render_recipe_scene(dir, "can", 8, 48, 36).image;
  ASSERT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 36u);
  EXPECT_GT(*std::max_element(image.pixels.begin(), image.pixels.end()), 40);
}

TEST_F(CanGpu, LabelColourReachesTheCan) {
  gem::GemScene scene = can::scene_at(0.0f);
  scene.aperture = 0.0f;
  const gem::GemMesh mesh = can::generate(scene.params);
  const util::Image8 built_in = can::builtin_label();
  // The built-in label at 2 samples gives four floats per pixel, all finite.
  const auto plain = render(device, queue, scene, mesh, &built_in, 2);
  ASSERT_EQ(plain.size(), std::size_t(W) * H * 4);
  EXPECT_TRUE(std::all_of(plain.begin(), plain.end(), [](float v) { return std::isfinite(v); }));

  // The same can with a red and a blue label file: the can's middle columns (the label band
  // faces the camera there) turn red and blue.
  auto label_file = [&](const std::string& name, std::uint8_t r, std::uint8_t b) {
    std::vector<std::uint8_t> pixels;
    // A 64x32 RGB image of one colour, 230 in red or blue and 0 elsewhere, is written and read
    // back through KORVANE_CAN_LABEL. The decoded label is what the tracer receives.
    for (int i = 0; i < 64 * 32; ++i) pixels.insert(pixels.end(), {r, 0, b});
    auto png = util::encode_png(pixels, 64, 32, 3);
    EXPECT_TRUE(png);
    const auto path = (dir / name).string();
    EXPECT_TRUE(util::write_file_atomic(path, std::as_bytes(std::span(*png))));
    util::EnvOverride env({{"KORVANE_CAN_LABEL", path}}, true);
    auto label = can::label();
    EXPECT_TRUE(label) << label.error();
    return label ? *label : util::Image8{};
  };
  const util::Image8 red = label_file("red.png", 230, 0), blue = label_file("blue.png", 0, 230);
  const auto on_red = render(device, queue, scene, mesh, &red, 4);
  const auto on_blue = render(device, queue, scene, mesh, &blue, 4);
  auto red_minus_blue = [&](const std::vector<float>& img) {
    double sum = 0.0;
    // Covers rows 12 to 23 and columns 21 to 26 of the 48x36 frame. Each pixel adds red minus
    // blue, divided by its fourth channel, which is floored at 1 so a zero there cannot divide by
    // zero.
    for (std::uint32_t y = H / 3; y < 2 * H / 3; ++y)
      for (std::uint32_t x = W / 2 - 3; x < W / 2 + 3; ++x) {
        const float* t = &img[(std::size_t(y) * W + x) * 4];
        sum += (t[0] - t[2]) / std::max(t[3], 1.0f);
      }
    return sum;
  };
  // The red label must beat the blue one by more than 1.0, and the two sums must have opposite
  // signs.
  EXPECT_GT(red_minus_blue(on_red), red_minus_blue(on_blue) + 1.0);
  EXPECT_GT(red_minus_blue(on_red), 0.0);
  EXPECT_LT(red_minus_blue(on_blue), 0.0);
}

}  // namespace
