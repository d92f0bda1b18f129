// The gem shader's glass and metals on the CPU Vulkan driver: the glass index the shader reads
// against the C++ Sellmeier, the dielectric in a uniform environment, absorption and its vertical
// gradient, dispersion, every glass and metal id, and the decal thresholds of the can and the
// anodized spine.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "gemtracer/math.hpp"
#include "gemtracer/uniforms.hpp"
#include "support/gpu_probe.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"

namespace {

using testsupport::GpuTest;
using testsupport::must;

// A ball of `radius` about the origin with every triangle of material `mat`.
gem::GemMesh sphere(std::uint32_t mat, float radius) {
  const gem::Icosphere ico = gem::icosphere(3);
  gem::GemMesh mesh;
  std::vector<glm::vec3> pos;
  for (const glm::vec3& p : ico.positions) {
    pos.push_back(p * radius);
    mesh.verts.emplace_back(pos.back(), 0.0f);
  }
  mesh.norms = gem::pack_normals(ico.positions);
  for (const glm::uvec3& t : ico.tris) mesh.tris.emplace_back(t, mat);
  mesh.nodes = gem::build_bvh(pos, mesh.tris);
  mesh.bmin = glm::vec3(-radius);
  mesh.bmax = glm::vec3(radius);
  return mesh;
}

// One tracer for one mesh at size x size, re-rendered from scratch for each scene.
struct Shot {
  gemtracer::GemTracer tracer;

  Shot(gpu::Device& device, gpu::Queue& queue, const gem::GemMesh& mesh, std::uint32_t size,
       const util::Image8* decal = nullptr)
      : tracer(must(gemtracer::GemTracer::create(device, queue, size, size, mesh, decal))) {}

  // Per-pixel mean colour of `spp` samples, rows top-down.
  std::vector<glm::vec3> render(gpu::Device& device, gpu::Queue& queue, const gem::GemScene& scene,
                                std::uint32_t spp, std::uint32_t salt = 0) {
    tracer.frame_index = 0;
    tracer.salt = salt;
    must(tracer.converge(device, queue, scene, spp));
    const auto accum = must(tracer.readback_accum(device, queue));
    std::vector<glm::vec3> px;
    for (std::size_t i = 0; i < accum.size(); i += 4) {
      px.emplace_back(glm::vec3(accum[i], accum[i + 1], accum[i + 2]) / std::max(accum[i + 3], 1.0f));
    }
    return px;
  }
};

glm::dvec3 mean(const std::vector<glm::vec3>& px, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  to = std::min(to, px.size());
  glm::dvec3 s(0.0);
  for (std::size_t i = from; i < to; ++i) s += glm::dvec3(px[i]);
  return s / double(to - from);
}

bool same_bits(const std::vector<glm::vec3>& a, const std::vector<glm::vec3>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(glm::vec3)) == 0;
}

// The spectral weight a refracted path takes, averaged over the sampled band.
glm::dvec3 mean_spectral_weight() {
  glm::dvec3 s(0.0);
  const int n = 3300;
  for (int i = 0; i < n; ++i) s += glm::dvec3(gemtracer::spectral_weight(390.0f + 330.0f * (float(i) + 0.5f) / n));
  return s / double(n);
}

// ---------------------------------------------------------------------------------------------
// Glass index

TEST_F(GpuTest, ShaderGlassIndexMatchesSellmeierForEveryGlass) {
  // The record the host packs for each glass, read back through the shader's Sellmeier at 34
  // wavelengths across the sampled band.
  const std::string src = R"(#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
#include "shared/gem_uniforms.glsl"
#include "shared/spectrum.glsl"
layout(set = 0, binding = 1) buffer Out { float o[]; };
void main() {
  for (uint i = 0u; i < 34u; i++) o[i] = sellmeier_ior(390.0 + 10.0 * float(i), u.sell_b, u.sell_c);
}
)";
  for (const gem::Glass& glass : gem::glasses()) {
    SCOPED_TRACE(std::string(glass.name));
    gem::GemScene scene;
    scene.glass = glass;
    const gemtracer::GemUniforms record = gemtracer::pack_uniforms(scene, {});
    const auto words = testsupport::run_probe(device, queue, src, std::as_bytes(std::span(&record, 1)), 34);
    for (std::uint32_t i = 0; i < 34; ++i) {
      const float nm = 390.0f + 10.0f * float(i);
      const float n = std::bit_cast<float>(words[i]);
      EXPECT_NEAR(n, gem::ior(glass, nm), 2e-6f) << nm << " nm";
      EXPECT_GT(n, 1.1f);
      if (i > 0) {
        EXPECT_LT(n, std::bit_cast<float>(words[i - 1])) << "normal dispersion at " << nm << " nm";
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The dielectric in a uniform environment

// A glass ball filling the whole frame, in a cyclorama whose gradient is flat (0.5 everywhere)
// and with no lights or floor: every path ends in the same environment radiance.
gem::GemScene furnace() {
  gem::GemScene s;
  for (gem::Light& l : s.lights) l.radiance = glm::vec3(0.0f);
  s.floor_on = false;
  s.bg_vertical = 1.0f;
  s.bg_backlit = 1.0f;
  s.back_lo = s.back_hi = glm::vec3(0.5f);
  s.env_tint = glm::vec3(0.0f);
  s.camera.target = glm::vec3(0.0f);
  s.camera.distance = 3.0f;
  s.camera.pitch = 0.0f;
  s.camera.fov_y = 0.3f;
  return s;
}

// The CPU driver pays mostly per dispatch (one sample each), so pixels are cheaper than samples.
constexpr std::uint32_t FURNACE_SIZE = 32;
constexpr std::uint32_t FURNACE_SPP = 8;

TEST_F(GpuTest, DielectricNeitherGainsNorLosesLight) {
  // A path that reflects keeps a white tint; one that refracts takes the spectral weight, whose
  // band average is E. So each channel lies between 0.5 and 0.5 E (up to noise), whatever the
  // surface does.
  const glm::dvec3 e = mean_spectral_weight();
  struct Case {
    const char* name;
    float rough, milk, grad;
  };
  const Case cases[] = {
      {"clear", 0.0f, 0.0f, 0.0f},
      {"frosted", 0.35f, 0.0f, 0.0f},
      {"frosted milky shell", 0.35f, 1.0f, 0.0f},
      {"milky below a gradient", 0.1f, 0.7f, 1.0f},
  };
  Shot ball(device, queue, sphere(0, 1.0f), FURNACE_SIZE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gem::GemScene s = furnace();
    s.glass_rough = c.rough;
    s.glass_milk = c.milk;
    s.gem_grad = c.grad;
    s.gem_grad_y0 = -0.5f;
    s.gem_grad_y1 = 0.5f;
    const auto px = ball.render(device, queue, s, FURNACE_SPP);
    for (const glm::vec3& p : px) ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    const glm::dvec3 m = mean(px);
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_GT(m[ch], 0.5 * std::min(1.0, e[ch]) * 0.97) << "channel " << ch;
      EXPECT_LT(m[ch], 0.5 * std::max(1.0, e[ch]) * 1.03) << "channel " << ch;
    }
  }
}

TEST_F(GpuTest, AbsorptionFollowsColourAndHeight) {
  Shot ball(device, queue, sphere(0, 1.0f), FURNACE_SIZE);
  const auto clear = ball.render(device, queue, furnace(), FURNACE_SPP);

  // Absorbing green and blue only: red takes exactly the clear glass's paths.
  gem::GemScene s = furnace();
  s.gem_absorb = {0.0f, 2.0f, 2.0f};
  auto px = ball.render(device, queue, s, FURNACE_SPP);
  for (std::size_t i = 0; i < px.size(); ++i) ASSERT_EQ(px[i].x, clear[i].x) << "pixel " << i;
  EXPECT_LT(mean(px).y, 0.6 * mean(clear).y);
  EXPECT_LT(mean(px).z, 0.6 * mean(clear).z);

  // The high colour without the gradient switched on is never used.
  s = furnace();
  s.gem_absorb_hi = {3.0f, 3.0f, 3.0f};
  s.gem_grad_y0 = -0.3f;
  s.gem_grad_y1 = 0.3f;
  EXPECT_TRUE(same_bits(ball.render(device, queue, s, FURNACE_SPP), clear));

  // With it, clear below and dark above: the top of the ball darkens, the bottom much less.
  s.gem_grad = 1.0f;
  px = ball.render(device, queue, s, FURNACE_SPP);
  const std::size_t third = FURNACE_SIZE * (FURNACE_SIZE / 3);
  const double top = glm::dot(mean(px, 0, third), glm::dvec3(1.0));
  const double bottom = glm::dot(mean(px, px.size() - third), glm::dvec3(1.0));
  EXPECT_LT(top, 0.8 * bottom);
  EXPECT_LT(glm::dot(mean(px), glm::dvec3(1.0)), 0.9 * glm::dot(mean(clear), glm::dvec3(1.0)));
}

TEST_F(GpuTest, MilkyShellIsNeverAVolume) {
  // A ball twice the size seen from twice as far takes the same paths. Clear glass absorbs along
  // its twice longer chords; a fully milky shell absorbs a fixed amount per crossing, whatever
  // the size.
  Shot small(device, queue, sphere(0, 1.0f), FURNACE_SIZE);
  Shot large(device, queue, sphere(0, 2.0f), FURNACE_SIZE);
  for (float milk : {0.0f, 1.0f}) {
    SCOPED_TRACE(milk);
    gem::GemScene s = furnace();
    s.glass_rough = 0.35f;
    s.glass_milk = milk;
    s.gem_absorb = glm::vec3(0.5f);
    const double near = glm::dot(mean(small.render(device, queue, s, FURNACE_SPP)), glm::dvec3(1.0));
    s.camera.distance *= 2.0f;
    const double far = glm::dot(mean(large.render(device, queue, s, FURNACE_SPP)), glm::dvec3(1.0));
    if (milk > 0.0f) {
      EXPECT_NEAR(far / near, 1.0, 0.02);
    } else {
      EXPECT_LT(far / near, 0.8);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Dispersion

// One flat polygon of a mesh: its corners counter-clockwise seen from outside.
struct Poly {
  std::uint32_t mat;
  std::vector<glm::vec3> pts;
};

gem::GemMesh flat_mesh(const std::vector<Poly>& polys) {
  gem::GemMesh mesh;
  std::vector<glm::vec3> pos;
  for (const Poly& poly : polys) {
    const auto& q = poly.pts;
    const glm::vec3 n = glm::normalize(glm::cross(q[1] - q[0], q[2] - q[0]));
    const auto base = std::uint32_t(pos.size());
    for (const glm::vec3& p : q) {
      pos.push_back(p);
      mesh.verts.emplace_back(p, 0.0f);
      mesh.norms.emplace_back(n, 0.0f);
    }
    for (std::uint32_t k = 2; k < q.size(); ++k) mesh.tris.emplace_back(base, base + k - 1, base + k, poly.mat);
  }
  mesh.nodes = gem::build_bvh(pos, mesh.tris);
  mesh.bmin = mesh.bmax = pos[0];
  for (const glm::vec3& p : pos) {
    mesh.bmin = glm::min(mesh.bmin, p);
    mesh.bmax = glm::max(mesh.bmax, p);
  }
  return mesh;
}

// The six faces of the box lo..hi in material `mat`, appended to `polys`.
void add_box(std::vector<Poly>& polys, std::uint32_t mat, glm::vec3 lo, glm::vec3 hi) {
  const glm::vec3 mid = (lo + hi) * 0.5f;
  for (int axis = 0; axis < 3; ++axis) {
    const int a = (axis + 1) % 3, b = (axis + 2) % 3;
    for (float side : {lo[axis], hi[axis]}) {
      std::vector<glm::vec3> q(4);
      const float ca[4] = {lo[a], hi[a], hi[a], lo[a]}, cb[4] = {lo[b], lo[b], hi[b], hi[b]};
      for (int k = 0; k < 4; ++k) {
        q[k][axis] = side;
        q[k][a] = ca[k];
        q[k][b] = cb[k];
      }
      // Wind every face to look away from the box's centre.
      const glm::vec3 n = glm::cross(q[1] - q[0], q[2] - q[0]);
      if (glm::dot(n, q[0] - mid) < 0.0f) std::swap(q[1], q[3]);
      polys.push_back({mat, q});
    }
  }
}

// A vertical glass prism with a 25° apex edge pointing +x, in front of a camera on +z.
gem::GemMesh prism() {
  const float s = std::sin(0.2182f), c = std::cos(0.2182f), len = 2.0f, apex = 0.98f;
  const glm::vec2 a(apex, 0.0f), f(apex - len * c, len * s), b(apex - len * c, -len * s);  // x, z
  auto at = [](glm::vec2 q, float y) { return glm::vec3(q.x, y, q.y); };
  const float lo = -0.8f, hi = 0.8f;
  return flat_mesh({
      {0, {at(a, lo), at(a, hi), at(f, hi), at(f, lo)}},  // front, faces +z
      {0, {at(b, lo), at(b, hi), at(a, hi), at(a, lo)}},  // back, faces -z
      {0, {at(f, lo), at(f, hi), at(b, hi), at(b, lo)}},  // base, faces -x
      {0, {at(a, hi), at(b, hi), at(f, hi)}},             // top
      {0, {at(a, lo), at(f, lo), at(b, lo)}},             // bottom
  });
}

// Column of the centre of mass of one colour channel.
double centroid_x(const std::vector<glm::vec3>& px, std::uint32_t size, int ch) {
  double w = 0.0, wx = 0.0;
  for (std::size_t i = 0; i < px.size(); ++i) {
    w += px[i][ch];
    wx += px[i][ch] * double(i % size);
  }
  return wx / w;
}

TEST_F(GpuTest, DispersivePrismSplitsColoursConstantIndexDoesNot) {
  // Camera rays pass through softboxes, so the only light in the picture is a narrow vertical
  // strip light seen through the prism, which bends the view by about 43° towards -x.
  gem::GemScene s;
  s.floor_on = false;
  s.env_tint = glm::vec3(0.0f);
  for (gem::Light& l : s.lights) l.radiance = glm::vec3(0.0f);
  s.lights[0] = {{-2.73f, 0.0f, -2.92f}, {0.0f, 0.0f, 0.0f}, 0.05f, 1.5f, {1.0f, 1.0f, 1.0f}};
  s.camera.target = glm::vec3(0.0f);
  s.camera.distance = 3.0f;
  s.camera.pitch = 0.0f;
  s.camera.fov_y = 0.25f;
  constexpr std::uint32_t size = 64;
  Shot shot(device, queue, prism(), size);
  const auto fire = shot.render(device, queue, s, 8);
  const float n = gem::ior(gem::GLASS_DIAMOND, 550.0f);
  s.glass = gem::Glass{"constant", {n * n - 1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
  const auto flat = shot.render(device, queue, s, 8);
  ASSERT_GT(mean(fire).y, 1e-3) << "the strip is seen through the prism";
  ASSERT_GT(mean(flat).y, 1e-3);
  // Blue bends more than red, so its image of the strip lies further along the deviation.
  const double split_fire = centroid_x(fire, size, 2) - centroid_x(fire, size, 0);
  const double split_flat = centroid_x(flat, size, 2) - centroid_x(flat, size, 0);
  EXPECT_GT(split_fire, 1.5);
  EXPECT_LT(std::abs(split_flat), 0.3);
}

// ---------------------------------------------------------------------------------------------
// Every glass and metal id

// A 1.6 box standing on the floor, seen from the front and a little above: the front face
// reaches the anodized spine's strip (x < -0.6) and the can's label band (y > 0.3).
gem::GemMesh box_of(std::uint32_t mat) {
  std::vector<Poly> polys;
  add_box(polys, mat, {-0.8f, 0.005f, -0.8f}, {0.8f, 1.605f, 0.8f});
  return flat_mesh(polys);
}

gem::GemScene box_scene() {
  gem::GemScene s;
  s.camera.target = {0.0f, 0.8f, 0.0f};
  s.camera.distance = 5.0f;
  s.camera.pitch = 0.35f;
  s.camera.fov_y = 0.6f;
  s.metal_f0 = {0.75f, 0.20f, 0.15f};      // a red dye for the coloured anodizing
  s.set.sun_color = {2.0f, 2.0f, 2.0f};    // the sapphire's body is lit by the set's sun
  s.set.sun_dir = {0.3f, 0.8f, 0.5f};
  return s;
}

constexpr std::uint32_t ID_SIZE = 32;
constexpr std::uint32_t ID_SPP = 3;

TEST_F(GpuTest, EveryGlassAndMetalIdRendersItsOwnLook) {
  // hue: +1 red above blue, -1 blue above red, 0 unchecked.
  struct Id {
    std::uint32_t id;
    int hue;
  };
  const Id ids[] = {{0, 0}, {1, 0}, {2, 1}, {3, 0}, {5, -1}, {6, 1}, {12, 0},
                    {14, 1}, {15, 0}, {22, 0}, {25, 0}, {26, 0}, {40, 0}};
  const gem::GemScene scene = box_scene();
  std::vector<glm::dvec3> means;
  for (const Id& id : ids) {
    SCOPED_TRACE(id.id);
    Shot shot(device, queue, box_of(id.id), ID_SIZE);
    const auto px = shot.render(device, queue, scene, ID_SPP);
    for (const glm::vec3& p : px) {
      ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
      ASSERT_GE(std::min({p.x, p.y, p.z}), 0.0f);
    }
    means.push_back(mean(px));
    if (id.hue > 0) {
      EXPECT_GT(means.back().x, 1.2 * means.back().z);
    } else if (id.hue < 0) {
      EXPECT_GT(means.back().z, 1.2 * means.back().x);
    }
  }
  // Distinct from one another, except the carbon card top without a decal and an unassigned id,
  // which differ only in the card's brushing.
  for (std::size_t i = 0; i < means.size(); ++i) {
    for (std::size_t j = i + 1; j < means.size(); ++j) {
      if (ids[i].id == 1 && ids[j].id == 40) continue;
      const double d = glm::length(means[i] - means[j]) / (glm::length(means[i]) + glm::length(means[j]));
      EXPECT_GT(d, 0.02) << "ids " << ids[i].id << " and " << ids[j].id;
    }
  }
}

TEST_F(GpuTest, UnassignedIdsAreTheDefaultMetal) {
  const gem::GemScene scene = box_scene();
  Shot first(device, queue, box_of(30), ID_SIZE);
  const auto base = first.render(device, queue, scene, ID_SPP);
  for (std::uint32_t id : {40u, 63u}) {
    Shot other(device, queue, box_of(id), ID_SIZE);
    EXPECT_TRUE(same_bits(other.render(device, queue, scene, ID_SPP), base)) << "id " << id;
  }
}

// A 4 x 4 decal of red ink at one coverage.
util::Image8 ink(std::uint8_t alpha) {
  util::Image8 img{4, 4, 4, {}};
  for (int i = 0; i < 16; ++i) img.pixels.insert(img.pixels.end(), {255, 0, 0, alpha});
  return img;
}

TEST_F(GpuTest, DecalCoverageThresholdsOfCanAndSpine) {
  // The can's label needs coverage above 0.02 (5/255 is below, 6/255 above); only the coloured
  // anodizing prints its spine.
  struct Case {
    std::uint32_t id;
    std::uint8_t alpha;
    bool changes;
  };
  const Case cases[] = {{26, 5, false}, {26, 6, true}, {14, 255, true}, {15, 255, false}};
  gem::GemScene scene = box_scene();
  scene.floor_on = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "id " << c.id << " alpha " << int(c.alpha));
    const util::Image8 bare = ink(0), inked = ink(c.alpha);
    Shot plain(device, queue, box_of(c.id), ID_SIZE, &bare);
    Shot printed(device, queue, box_of(c.id), ID_SIZE, &inked);
    const bool same = same_bits(plain.render(device, queue, scene, 1), printed.render(device, queue, scene, 1));
    EXPECT_EQ(!same, c.changes);
  }
}

// ---------------------------------------------------------------------------------------------
// Faces without a brush direction

// An open tube of `radius` around the z axis from z = -1 to 1, smooth radial normals, material
// `mat`.
gem::GemMesh tube(std::uint32_t mat, float radius) {
  constexpr std::uint32_t seg = 48;
  gem::GemMesh mesh;
  std::vector<glm::vec3> pos;
  for (std::uint32_t i = 0; i < seg; ++i) {
    const float a = 6.2831853f * float(i) / seg;
    const glm::vec3 r(std::cos(a), std::sin(a), 0.0f);
    for (float z : {-1.0f, 1.0f}) {
      pos.push_back(r * radius + glm::vec3(0.0f, 0.0f, z));
      mesh.verts.emplace_back(pos.back(), 0.0f);
      mesh.norms.emplace_back(r, 0.0f);
    }
  }
  for (std::uint32_t i = 0; i < seg; ++i) {
    const std::uint32_t a = 2 * i, b = 2 * ((i + 1) % seg);
    mesh.tris.emplace_back(a, b, b + 1, mat);
    mesh.tris.emplace_back(a, b + 1, a + 1, mat);
  }
  mesh.nodes = gem::build_bvh(pos, mesh.tris);
  mesh.bmin = glm::vec3(-radius, -radius, -1.0f);
  mesh.bmax = glm::vec3(radius, radius, 1.0f);
  return mesh;
}

TEST_F(GpuTest, BrushedMetalsShadeFacesWithoutABrushDirection) {
  // World up has no projection into a level face (anodized), and a face looking straight out
  // from the hub's axis has no radial brush. Both fill the whole frame here and must still
  // reflect the studio rather than turn black.
  struct Case {
    const char* name;
    gem::GemMesh mesh;
    float yaw, pitch;
  };
  std::vector<Case> cases;
  for (std::uint32_t id : {14u, 15u}) {
    std::vector<Poly> polys;
    polys.push_back({id, {{-20.0f, 0.5f, -20.0f}, {-20.0f, 0.5f, 20.0f}, {20.0f, 0.5f, 20.0f}, {20.0f, 0.5f, -20.0f}}});
    cases.push_back({id == 14 ? "coloured anodized floor" : "black anodized floor", flat_mesh(polys), 1.5708f, 1.2f});
  }
  cases.push_back({"hub rim", tube(22, 2.0f), 0.0f, 0.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gem::GemScene s;
    s.floor_on = false;
    s.camera.target = glm::vec3(0.0f, 0.5f, 0.0f);
    s.camera.yaw = c.yaw;
    s.camera.pitch = c.pitch;
    s.camera.distance = 4.0f;
    s.camera.fov_y = 0.3f;
    Shot shot(device, queue, c.mesh, 16);
    const auto px = shot.render(device, queue, s, 2);
    std::size_t dark = 0;
    for (const glm::vec3& p : px) dark += (p.x + p.y + p.z) <= 0.0f;
    EXPECT_EQ(dark, 0u);
  }
}

}  // namespace
