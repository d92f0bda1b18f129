// The gem tracer's matte, emissive, textured and imported materials on the CPU Vulkan driver,
// rendered at tiny sizes from meshes of flat quads built here. Where a knob changes only what one
// surface returns and not the random draws, two renders are compared pixel by pixel: pixels that
// see only other surfaces must keep the same bits.
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "gemtracer/uniforms.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "util/png.hpp"

namespace {

using testsupport::GpuTest;
using testsupport::must;

constexpr std::uint32_t W = 48;
constexpr std::uint32_t H = 36;

// A parallelogram o + a·eu + b·ev (a, b in [0, 1]) facing cross(eu, ev), with texture
// coordinates (a, b).
struct Quad {
  glm::vec3 o, eu, ev;
  std::uint32_t mat;
};

gem::GemMesh quads_mesh(const std::vector<Quad>& quads, std::vector<gem::PbrMat> mats = {}) {
  gem::GemMesh mesh;
  std::vector<glm::vec3> pos;
  for (const Quad& q : quads) {
    const glm::vec3 n = glm::normalize(glm::cross(q.eu, q.ev));
    const auto base = std::uint32_t(pos.size());
    const glm::vec2 uv[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const glm::vec2 c : uv) {
      const glm::vec3 p = q.o + q.eu * c.x + q.ev * c.y;
      pos.push_back(p);
      mesh.verts.emplace_back(p, c.x);
      mesh.norms.emplace_back(n, c.y);
    }
    mesh.tris.emplace_back(base, base + 1, base + 2, q.mat);
    mesh.tris.emplace_back(base, base + 2, base + 3, q.mat);
  }
  mesh.nodes = gem::build_bvh(pos, mesh.tris);
  mesh.pbr_mats = std::move(mats);
  return mesh;
}

// A dark, unlit world: no panels, no floor, a black environment. Surfaces then show only what
// they return themselves.
gem::GemScene dark_scene() {
  gem::GemScene s;
  for (auto& l : s.lights) l.radiance = glm::vec3(0.0f);
  s.floor_on = false;
  s.env_tint = glm::vec3(0.0f);
  s.camera.target = {0.0f, 0.0f, 0.0f};
  s.camera.distance = 6.0f;
  s.camera.yaw = 1.5707964f;  // on +z looking at -z: screen right is +x, screen up +y
  s.camera.pitch = 0.0f;
  s.camera.fov_y = 0.6f;
  return s;
}

// A camera ray's first quad, or nothing.
std::optional<std::size_t> first_quad(const std::vector<Quad>& quads, glm::vec3 ro, glm::vec3 rd) {
  std::optional<std::size_t> best;
  float best_t = INFINITY;
  for (std::size_t i = 0; i < quads.size(); ++i) {
    const Quad& q = quads[i];
    const glm::vec3 n = glm::cross(q.eu, q.ev);
    const float denom = glm::dot(rd, n);
    if (std::abs(denom) < 1e-9f) continue;
    const float t = glm::dot(q.o - ro, n) / denom;
    if (t <= 0.0f || t >= best_t) continue;
    const glm::vec3 rel = ro + rd * t - q.o;
    const float a = glm::dot(rel, q.eu) / glm::dot(q.eu, q.eu);
    const float b = glm::dot(rel, q.ev) / glm::dot(q.ev, q.ev);
    if (a < 0.0f || a > 1.0f || b < 0.0f || b > 1.0f) continue;
    best = i;
    best_t = t;
  }
  return best;
}

// For every pixel, the quad that every sample of it sees (camera rays through the corners of a
// slightly grown pixel all meet it first), or -1 for pixels on an edge or on the background.
std::vector<int> pure_pixels(const gem::GemScene& scene, const std::vector<Quad>& quads) {
  const auto cam = gemtracer::camera_frame(scene.camera);
  const float th = std::tan(scene.camera.fov_y * 0.5f);
  const float aspect = float(W) / float(H);
  std::vector<int> out(W * H, -1);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x) {
      std::optional<std::size_t> seen;
      bool same = true;
      for (float jy : {-0.02f, 1.02f})
        for (float jx : {-0.02f, 1.02f}) {
          const float nx = (float(x) + jx) / float(W) * 2.0f - 1.0f;
          const float ny = (float(y) + jy) / float(H) * 2.0f - 1.0f;
          const glm::vec3 rd = glm::normalize(cam.fwd + cam.right * (nx * aspect * th) - cam.up * (ny * th));
          const auto q = first_quad(quads, cam.pos, rd);
          if (!q || (seen && *seen != *q)) same = false;
          seen = q;
        }
      if (same && seen) out[y * W + x] = int(*seen);
    }
  return out;
}

std::vector<float> render(gpu::Device& device, gpu::Queue& queue, gemtracer::GemTracer& tracer,
                          const gem::GemScene& scene, std::uint32_t spp) {
  tracer.frame_index = 0;
  must(tracer.converge(device, queue, scene, spp));
  return must(tracer.readback_accum(device, queue));
}

glm::vec3 texel(const std::vector<float>& accum, std::size_t px) {
  return {accum[px * 4], accum[px * 4 + 1], accum[px * 4 + 2]};
}

// Mean rgb per sample over the pure pixels of quad q; also counts them.
glm::vec3 quad_mean(const std::vector<float>& accum, const std::vector<int>& pure, int q, std::uint32_t spp,
                    int* count = nullptr) {
  glm::dvec3 sum(0.0);
  int n = 0;
  for (std::size_t px = 0; px < pure.size(); ++px)
    if (pure[px] == q) {
      sum += glm::dvec3(texel(accum, px));
      ++n;
    }
  if (count) *count = n;
  return n ? glm::vec3(sum / double(n * spp)) : glm::vec3(0.0f);
}

util::Image8 solid_decal(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> rgba) {
  util::Image8 img{w, h, 4, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), rgba.begin(), rgba.end());
  return img;
}

// Three quads side by side facing the camera, left to right.
std::vector<Quad> three_panels(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return {{{-1.6f, -0.5f, 0.0f}, {0.9f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, a},
          {{-0.45f, -0.5f, 0.0f}, {0.9f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, b},
          {{0.7f, -0.5f, 0.0f}, {0.9f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, c}};
}

gem::PbrMat glow(glm::vec3 emission) {
  gem::PbrMat m;
  m.emis_rough = glm::vec4(emission, 1.0f);  // fully rough: no environment reflection
  return m;
}

// ---------------------------------------------------------------------------------------------
// Imported materials

TEST_F(GpuTest, ImportedIdsReadTheirMaterialAndClampToTheLast) {
  const glm::vec3 red(0.8f, 0.0f, 0.0f), green(0.0f, 0.6f, 0.0f);
  struct Case {
    std::vector<gem::PbrMat> mats;
    std::uint32_t ids[3];
    glm::vec3 expect[3];
  };
  const Case cases[] = {
      {{glow(red), glow(green)}, {64, 65, 66}, {red, green, green}},  // 66 is past the end
      {{glow(red), glow(green)}, {65, 64, 900}, {green, red, green}},
      {{glow(red)}, {64, 65, 64}, {red, red, red}},  // one material serves every imported id
  };
  const gem::GemScene scene = dark_scene();
  for (const Case& c : cases) {
    const auto quads = three_panels(c.ids[0], c.ids[1], c.ids[2]);
    auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads, c.mats)));
    const auto accum = render(device, queue, tracer, scene, 2);
    const auto pure = pure_pixels(scene, quads);
    for (int q = 0; q < 3; ++q) {
      int n = 0;
      const glm::vec3 mean = quad_mean(accum, pure, q, 2, &n);
      ASSERT_GT(n, 20) << "quad " << q;
      // Emission is returned as it stands: exact, whatever the draws.
      EXPECT_EQ(mean, c.expect[q]) << "id " << c.ids[q] << " mean " << mean.x << "," << mean.y << "," << mean.z;
    }
  }
}

TEST_F(GpuTest, ImportedBaseColourTakesTheDecalOnlyWhenFlagged) {
  // Unlit, fully rough and not metallic, a surface shows kd × env(n) × 0.30, so the base colour's
  // hue reaches the image unchanged.
  gem::GemScene scene = dark_scene();
  scene.env_tint = glm::vec3(1.0f);
  gem::PbrMat plain;
  plain.albedo_metal = glm::vec4(1.0f, 1.0f, 1.0f, 0.0f);
  plain.emis_rough = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);
  gem::PbrMat textured = plain;
  textured.tex_flags.x = 1.0f;
  const auto quads = three_panels(64, 65, 64);
  const auto decal = solid_decal(4, 4, {255, 128, 0, 255});  // sRGB: linear (1, 0.216, 0)
  auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads, {plain, textured}), &decal));
  const auto accum = render(device, queue, tracer, scene, 2);
  const auto pure = pure_pixels(scene, quads);
  const glm::vec3 white = quad_mean(accum, pure, 0, 2);
  const glm::vec3 orange = quad_mean(accum, pure, 1, 2);
  ASSERT_GT(white.x, 0.05f);
  EXPECT_FLOAT_EQ(white.y, white.x);
  EXPECT_NEAR(orange.x, white.x, 1e-5f);
  EXPECT_NEAR(orange.y / orange.x, 0.2158f, 0.01f);
  EXPECT_EQ(orange.z, 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Card faces

TEST_F(GpuTest, CardGainBrightensOnlyItsOwnCard) {
  // Cards 0 (id 9) and 1 (id 10) side by side, and card 6 (id 20), which has no atlas row.
  const auto quads = three_panels(9, 10, 20);
  gem::GemScene scene = dark_scene();
  const int card_of_quad[3] = {0, 1, 6};
  for (int q = 0; q < 3; ++q) {
    const int k = card_of_quad[q];
    scene.card_o[k] = glm::vec4(quads[q].o, 1.0f);
    scene.card_u[k] = glm::vec4(quads[q].eu, 1.0f / glm::dot(quads[q].eu, quads[q].eu));
    scene.card_v[k] = glm::vec4(quads[q].ev, 1.0f / glm::dot(quads[q].ev, quads[q].ev));
  }
  // Six atlas rows, two texels high each: row 0 red, row 1 green, the others white.
  util::Image8 atlas = solid_decal(2, 12, {255, 255, 255, 255});
  for (std::uint32_t y = 0; y < 4; ++y)
    for (std::uint32_t x = 0; x < 2; ++x) {
      std::uint8_t* t = &atlas.pixels[(y * 2 + x) * 4];
      t[0] = y < 2 ? 255 : 0;
      t[1] = y < 2 ? 0 : 255;
      t[2] = 0;
    }
  auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads), &atlas));
  const auto pure = pure_pixels(scene, quads);
  const auto base = render(device, queue, tracer, scene, 4);

  const glm::vec3 c0 = quad_mean(base, pure, 0, 4), c1 = quad_mean(base, pure, 1, 4);
  EXPECT_GT(c0.x, 0.5f);
  EXPECT_LT(c0.y, 0.2f * c0.x) << "card 0 reads atlas row 0";
  EXPECT_GT(c1.y, 0.5f);
  EXPECT_LT(c1.x, 0.2f * c1.y) << "card 1 reads atlas row 1";
  EXPECT_EQ(quad_mean(base, pure, 2, 4), glm::vec3(0.0f)) << "card 6 has no print";

  for (float gain : {3.0f, 0.0f}) {
    scene.card_o[0].w = gain;
    const auto lit = render(device, queue, tracer, scene, 4);
    for (std::size_t px = 0; px < pure.size(); ++px) {
      const glm::vec3 a = texel(base, px), b = texel(lit, px);
      if (pure[px] == 0) {
        // The reflection sees black here, so card 0 is its print times the gain.
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(b[c], a[c] * gain, 1e-4f * (1.0f + a[c])) << px;
      } else if (pure[px] != -1) {
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "pixel " << px << " of quad " << pure[px];
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Hot-foil decal on the brushed card top

TEST_F(GpuTest, FoilDecalOnlyOnUpwardFacesInsideTheRectangle) {
  // A slab's top (y = 0) and front (z = 1), both id 1, seen from above and in front. The decal
  // rectangle covers x from -1 to 0 and z from -1 to 1.5, so it spans part of both faces.
  const std::vector<Quad> quads = {
      {{-1.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -2.0f}, 1},   // top left
      {{0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -2.0f}, 1},    // top right
      {{-1.0f, -1.0f, 1.0f}, {2.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 1},   // front
  };
  gem::GemScene scene = dark_scene();
  scene.camera.target = {0.0f, -0.4f, 0.0f};
  scene.camera.pitch = 0.6f;
  scene.back_lo = glm::vec3(1.0f);  // the backdrop the top face mirrors
  scene.back_pow = 1e4f;
  auto decal = solid_decal(2, 2, {255, 0, 0, 255});
  auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads), &decal));
  const auto pure = pure_pixels(scene, quads);
  const auto bare = render(device, queue, tracer, scene, 4);
  scene.decal_rect = {-1.0f, -1.0f, 1.0f, 1.0f / 2.5f};
  const auto foiled = render(device, queue, tracer, scene, 4);

  int counts[3] = {0, 0, 0};
  for (std::size_t px = 0; px < pure.size(); ++px) {
    const glm::vec3 a = texel(bare, px), b = texel(foiled, px);
    if (pure[px] == 0) {
      ++counts[0];
      EXPECT_GT(b.x, 2.0f * a.x + 0.1f) << "red foil, pixel " << px;
      EXPECT_LT(b.y, a.y) << "pixel " << px;
    } else if (pure[px] != -1) {
      ++counts[pure[px]];
      ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "pixel " << px << " of quad " << pure[px];
    }
  }
  for (int q = 0; q < 3; ++q) EXPECT_GT(counts[q], 20) << "quad " << q;
}

// ---------------------------------------------------------------------------------------------
// Surface textures

// Fine detail over one quad: the mean absolute difference between horizontally adjacent pixels
// that both see only that quad, relative to the quad's mean. Smooth shading keeps it small.
double detail(const std::vector<float>& accum, const std::vector<int>& pure, int q) {
  double diff = 0.0, level = 0.0;
  int n = 0;
  for (std::size_t px = 0; px + 1 < pure.size(); ++px)
    if (pure[px] == q && pure[px + 1] == q && (px + 1) % W != 0) {
      const glm::vec3 a = texel(accum, px), b = texel(accum, px + 1);
      diff += std::abs(double(a.x + a.y + a.z) - double(b.x + b.y + b.z));
      level += double(a.x + a.y + a.z);
      ++n;
    }
  return n > 20 ? diff / level : 0.0;
}

TEST_F(GpuTest, ConcreteAndGraniteShowTheirScannedImages) {
  // A concrete floor (top faces read the texture at x, z) and a granite wall behind it, unlit
  // under a grey environment, so the shading is smooth but for the textures.
  const std::vector<Quad> quads = {
      {{-1.5f, 0.0f, 1.5f}, {3.0f, 0.0f, 0.0f}, {0.0f, 0.0f, -1.5f}, 7},
      {{-1.5f, 0.0f, 0.0f}, {3.0f, 0.0f, 0.0f}, {0.0f, 1.5f, 0.0f}, 24},
  };
  gem::GemScene scene = dark_scene();
  scene.env_tint = glm::vec3(0.5f);
  scene.camera.target = {0.0f, 0.5f, 0.0f};
  scene.camera.pitch = 0.5f;
  scene.set.floor_tint = glm::vec3(1.0f);
  scene.set.floor_rough = 1.0f;  // one texture repeat per unit
  auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads)));
  const auto pure = pure_pixels(scene, quads);
  const auto textured = render(device, queue, tracer, scene, 8);
  scene.set.floor_rough = 0.0f;  // every point reads texel (0, 0): one flat colour
  const auto flat = render(device, queue, tracer, scene, 8);

  const double concrete = detail(textured, pure, 0), concrete_flat = detail(flat, pure, 0);
  const double granite = detail(textured, pure, 1);
  EXPECT_LT(concrete_flat, 1e-4) << "one texel everywhere";
  EXPECT_GT(concrete, 0.02);
  EXPECT_GT(granite, 0.1);
  const glm::vec3 g = quad_mean(textured, pure, 1, 8);
  EXPECT_GT(g.x + g.y + g.z, 0.01f) << "granite is lit by the environment";
}

// ---------------------------------------------------------------------------------------------
// Cherry and stem

TEST_F(GpuTest, CherryPassesLightFromBehindAndTheStemDoesNot) {
  // One panel straight behind the quads, facing them and the camera: no light reaches their
  // front faces, and the environment is black.
  const auto quads = three_panels(27, 28, 8);
  gem::GemScene scene = dark_scene();
  scene.lights[0] = {{0.0f, 0.0f, -3.0f}, {0.0f, 0.0f, 0.0f}, 2.0f, 2.0f, {5.0f, 5.0f, 5.0f}};
  auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads)));
  const auto accum = render(device, queue, tracer, scene, 4);
  const auto pure = pure_pixels(scene, quads);
  const glm::vec3 cherry = quad_mean(accum, pure, 0, 4);
  EXPECT_GT(cherry.x, 0.05f);
  EXPECT_GT(cherry.x, 10.0f * cherry.y) << "the fruit's own red";
  EXPECT_EQ(quad_mean(accum, pure, 1, 4), glm::vec3(0.0f)) << "stem";
}

// ---------------------------------------------------------------------------------------------
// Every material of this family, in both worlds, with panels and sun: finite, non-negative.

TEST_F(GpuTest, MatteFamilyRendersFinite) {
  const std::uint32_t ids[] = {4, 7, 9, 13, 16, 20, 21, 23, 24, 27, 28, 29, 64, 70};
  std::vector<Quad> quads;
  for (std::size_t i = 0; i < std::size(ids); ++i) {
    const float x = -2.1f + 0.3f * float(i);
    quads.push_back({{x, -0.6f, 0.0f}, {0.28f, 0.0f, 0.05f}, {0.0f, 1.2f, 0.1f}, ids[i]});
  }
  gem::PbrMat textured;
  textured.albedo_metal = {0.7f, 0.5f, 0.3f, 0.5f};
  textured.emis_rough = {0.2f, 0.0f, 0.0f, 0.0f};  // roughness clamps up from 0
  textured.tex_flags.x = 1.0f;
  const auto decal = solid_decal(3, 6, {200, 100, 50, 128});
  auto tracer = must(gemtracer::GemTracer::create(device, queue, W, H, quads_mesh(quads, {textured}), &decal));

  gem::GemScene scene;
  scene.camera.target = {0.0f, 0.0f, 0.0f};
  scene.camera.distance = 6.0f;
  scene.camera.fov_y = 0.8f;
  scene.set.floor_tint = glm::vec3(0.8f);
  scene.set.floor_rough = 2.0f;
  scene.set.tooth = 1.0f;  // concrete bump
  scene.card_o[0] = {0.0f, 0.0f, 1.0f, 1.0f};  // rubber lettering frame: axis +z
  scene.card_u[0] = {1.0f, 0.0f, 0.0f, 1.0f};
  scene.card_v[0] = {0.0f, 1.0f, 0.0f, 1.0f};
  for (bool set_on : {false, true}) {
    scene.set.on = set_on;
    scene.set.sun_color = glm::vec3(set_on ? 2.0f : 0.0f);
    scene.set.sun_ambient = 0.3f;
    const auto accum = render(device, queue, tracer, scene, 4);
    double sum = 0.0;
    for (std::size_t i = 0; i < accum.size(); i += 4)
      for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(std::isfinite(accum[i + c])) << "texel " << i / 4 << " set " << set_on;
        ASSERT_GE(accum[i + c], 0.0f);
        sum += accum[i + c];
      }
    EXPECT_GT(sum, 0.0);
  }
}

}  // namespace
