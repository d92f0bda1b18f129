// The gem tracer's worlds on the CPU Vulkan driver: the paper set (dome, paper floor, sun and
// gobo), the cyclorama, the clay view, and the smoke and explosion volumes. Wherever a pixel's
// value follows from its camera ray alone, it is checked against a CPU reference evaluated on
// the very ray the shader traced (same seed, same jitter).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "gemtracer/math.hpp"
#include "gemtracer/uniforms.hpp"
#include "support/gpu_support.hpp"

namespace {

using testsupport::GpuTest;

constexpr std::uint32_t W = 64;
constexpr std::uint32_t H = 48;

// ---------------------------------------------------------------------------------------------
// CPU references of the shader's pure functions

float smooth_step(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float fract(float x) { return x - std::floor(x); }

glm::vec3 env_set_dome(const gemtracer::GemUniforms& u, glm::vec3 dir) {
  float up = std::clamp(dir.y, -1.0f, 1.0f);
  float above = smooth_step(-0.05f, 0.85f, up);
  glm::vec3 dome = glm::mix(u.floor_tint * 1.15f, glm::vec3(1.0f), above * above);
  float hi = std::pow(std::clamp(up, 0.0f, 1.0f), 6.0f) * 1.6f;
  return (dome + hi) * (0.55f + 0.9f * u.sun_ambient);
}

glm::vec3 cyclorama_screen(const gemtracer::GemUniforms& u, glm::vec3 rd) {
  float fw = std::max(glm::dot(rd, u.cam_fwd), 0.15f);
  float vs = glm::dot(rd, u.cam_up) / fw;
  float hs = glm::dot(rd, u.cam_right) / fw;
  float up = std::clamp(vs / u.tan_half_fov * 0.5f + 0.5f, 0.0f, 1.0f);
  glm::vec3 grad = glm::mix(u.back_lo, u.back_hi, up);
  float r2 = (vs * vs + hs * hs) / (u.tan_half_fov * u.tan_half_fov);
  return grad * (1.0f - 0.28f * std::clamp(r2 * 0.5f, 0.0f, 1.0f));
}

glm::vec3 env_cyclorama(const gemtracer::GemUniforms& u, glm::vec3 dir) {
  float up = std::clamp(dir.y * 0.5f + 0.5f, 0.0f, 1.0f);
  glm::vec3 grad = glm::mix(u.back_lo, u.back_hi, up * up);
  return grad + u.env_tint * (0.4f + 0.6f * up) * smooth_step(-0.2f, 0.7f, dir.z);
}

float panel(glm::vec3 dir, glm::vec3 centre, glm::vec3 right, glm::vec3 up, float hw, float hh, float soft) {
  glm::vec3 d = glm::normalize(dir);
  if (glm::dot(d, glm::normalize(centre)) < 0.2f) return 0.0f;
  float x = glm::dot(d, right) / hw;
  float y = glm::dot(d, up) / hh;
  float mx = 1.0f - smooth_step(1.0f - soft, 1.0f + soft, std::abs(x));
  float my = 1.0f - smooth_step(1.0f - soft, 1.0f + soft, std::abs(y));
  return mx * my * (0.75f + 0.25f * (0.5f - 0.5f * y));
}

glm::vec3 studio_env(glm::vec3 dir) {
  glm::vec3 d = glm::normalize(dir);
  float up01 = std::clamp(d.y * 0.5f + 0.5f, 0.0f, 1.0f);
  glm::vec3 c = glm::mix(glm::vec3(0.006f, 0.015f, 0.038f), glm::vec3(0.05f, 0.09f, 0.19f), up01 * up01);
  const glm::vec3 z(0, 0, 1), y(0, 1, 0);
  c += glm::vec3(5.0f, 5.1f, 5.4f) * panel(d, {-0.60f, 0.60f, 0.53f}, z, y, 0.32f, 0.62f, 0.40f);
  c += glm::vec3(0.45f, 0.50f, 0.66f) * panel(d, {0.72f, 0.05f, 0.70f}, z, y, 0.22f, 0.55f, 0.45f);
  c += glm::vec3(0.28f, 0.36f, 0.55f) * smooth_step(-0.85f, -0.35f, d.y) * (1.0f - smooth_step(-0.35f, 0.02f, d.y));
  return c;
}

// The shading toolkit's frame and direction samplers, drawing from `state` as the shader does.
glm::vec3 in_basis(glm::vec3 n, glm::vec3 local) {
  glm::vec3 a = std::abs(n.x) > 0.9f ? glm::vec3(0, 1, 0) : glm::vec3(1, 0, 0);
  glm::vec3 t = glm::normalize(glm::cross(a, n));
  glm::vec3 b = glm::cross(n, t);
  return t * local.x + b * local.y + n * local.z;
}
glm::vec3 pow_cos_dir(std::uint32_t& state, glm::vec3 m, float e) {
  float ct = std::pow(gemtracer::rand(state), 1.0f / (e + 1.0f));
  float st = std::sqrt(std::max(0.0f, 1.0f - ct * ct));
  float phi = 6.28318531f * gemtracer::rand(state);
  return in_basis(m, {st * std::cos(phi), st * std::sin(phi), ct});
}
glm::vec3 cosine_dir(std::uint32_t& state, glm::vec3 n) {
  float ct = std::sqrt(gemtracer::rand(state));
  float st = std::sqrt(std::max(0.0f, 1.0f - ct * ct));
  float phi = 6.28318531f * gemtracer::rand(state);
  return in_basis(n, {st * std::cos(phi), st * std::sin(phi), ct});
}
float fresnel_dielectric(float cos_i, float eta_i, float eta_t) {
  float s = eta_i / eta_t * std::sqrt(std::max(0.0f, 1.0f - cos_i * cos_i));
  if (s >= 1.0f) return 1.0f;
  float cos_t = std::sqrt(std::max(0.0f, 1.0f - s * s));
  float rs = (eta_i * cos_i - eta_t * cos_t) / (eta_i * cos_i + eta_t * cos_t);
  float rp = (eta_i * cos_t - eta_t * cos_i) / (eta_i * cos_t + eta_t * cos_i);
  return (rs * rs + rp * rp) / 2.0f;
}

glm::vec3 clay_key(const gemtracer::GemUniforms& u) {
  return glm::normalize(-0.55f * u.cam_fwd + 0.75f * u.cam_up - 0.35f * u.cam_right);
}
glm::vec3 clay_fill(const gemtracer::GemUniforms& u) {
  return glm::normalize(-0.20f * u.cam_fwd - 0.40f * u.cam_up + 0.60f * u.cam_right);
}
float clay_lum(const gemtracer::GemUniforms& u, glm::vec3 n) {
  return 0.13f + 0.80f * std::max(glm::dot(n, clay_key(u)), 0.0f) + 0.20f * std::max(glm::dot(n, clay_fill(u)), 0.0f);
}

glm::vec3 clay_ground(const gemtracer::GemUniforms& u, glm::vec3 p, float t_floor) {
  float w = 0.006f * t_floor + 0.006f;
  float fade = std::exp(-glm::length(glm::vec2(p.x, p.z)) * 0.045f);
  glm::vec2 cell = glm::abs(glm::vec2(fract(p.x + 0.5f), fract(p.z + 0.5f)) - 0.5f);
  float grid = (1.0f - smooth_step(w / 2.0f, w, std::min(cell.x, cell.y))) * fade;
  glm::vec3 colour = glm::mix(glm::vec3(0.20f), glm::vec3(0.145f), grid);
  float wa = 1.6f * w;
  colour = glm::mix(colour, glm::vec3(0.40f, 0.11f, 0.12f), (1.0f - smooth_step(wa / 2.0f, wa, std::abs(p.z))) * fade);
  colour = glm::mix(colour, glm::vec3(0.10f, 0.16f, 0.44f), (1.0f - smooth_step(wa / 2.0f, wa, std::abs(p.x))) * fade);
  return colour * (0.13f + 0.80f * std::max(clay_key(u).y, 0.0f) + 0.20f * std::max(clay_fill(u).y, 0.0f));
}

glm::vec3 clay_background(glm::vec3 rd) {
  return glm::mix(glm::vec3(0.185f), glm::vec3(0.105f), std::clamp(rd.y * 0.5f + 0.5f, 0.0f, 1.0f));
}

// The set's venetian gobo at floor point p (the centre vector must be non-zero).
float gobo_mask(const gemtracer::GemUniforms& u, glm::vec3 p) {
  glm::vec2 q(p.x, p.z);
  glm::vec2 dir = glm::normalize(glm::vec2(u.gobo_c.x, u.gobo_c.y));
  glm::vec2 perp(-dir.y, dir.x);
  float coord = glm::dot(q, dir);
  float along = glm::dot(q, perp);
  float warp = u.gobo.w * std::sin(along * 0.16f + coord * 0.05f);
  float tri = std::abs(fract((coord + warp) * u.gobo.x) * 2.0f - 1.0f);
  float slat = smooth_step(u.gobo.y - u.gobo.z, u.gobo.y + u.gobo.z, tri);
  float lifted = glm::mix(1.0f - u.paper.w, 1.0f, slat);
  float pool = 1.0f - smooth_step(u.gobo_c.z, u.gobo_c.w, coord);
  return lifted * std::clamp(pool, 0.0f, 1.0f);
}

// The camera ray of sample `sample_index` of pixel (x, y), exactly as the shader draws it
// (pinhole camera).
glm::vec3 camera_dir(const gemtracer::GemUniforms& u, std::uint32_t x, std::uint32_t y, std::uint32_t sample_index,
                     std::uint32_t salt = 0) {
  std::uint32_t state = gemtracer::pixel_state(x, y, u.width, gemtracer::sample_seed(sample_index, salt));
  float jx = gemtracer::rand(state);
  float jy = gemtracer::rand(state);
  float ndc_x = (float(x) + jx) / float(u.width) * 2.0f - 1.0f;
  float ndc_y = (float(y) + jy) / float(u.height) * 2.0f - 1.0f;
  float aspect = float(u.width) / float(u.height);
  return glm::normalize(u.cam_fwd + u.cam_right * (ndc_x * aspect * u.tan_half_fov) -
                        u.cam_up * (ndc_y * u.tan_half_fov));
}

// ---------------------------------------------------------------------------------------------
// Scenes, meshes and rendering

gemtracer::GemUniforms uniforms_of(const gem::GemScene& scene) {
  gemtracer::BatchState state;
  state.width = W;
  state.height = H;
  return gemtracer::pack_uniforms(scene, state);
}

gem::GemMesh shifted(gem::GemMesh mesh, glm::vec3 by) {
  for (auto& v : mesh.verts) v += glm::vec4(by, 0.0f);
  for (auto& n : mesh.nodes) {
    n.bmin += by;
    n.bmax += by;
  }
  mesh.bmin += by;
  mesh.bmax += by;
  return mesh;
}

// A small cube out of sight, behind the camera: the tracer needs a mesh, the picture none.
gem::GemMesh hidden_mesh(const gem::GemScene& scene) {
  auto u = uniforms_of(scene);
  return shifted(gem::cube(1, 0.2f, 0.0f), u.cam_pos - u.cam_fwd * 20.0f);
}

struct Image {
  std::vector<float> texels;  // rgba sums, rows top-down
  glm::vec4 at(std::uint32_t x, std::uint32_t y) const {
    const float* t = &texels[(std::size_t(y) * W + x) * 4];
    return {t[0], t[1], t[2], t[3]};
  }
  glm::vec3 mean(std::uint32_t x, std::uint32_t y) const {
    glm::vec4 t = at(x, y);
    return glm::vec3(t) / std::max(t.w, 1.0f);
  }
};

// Renders `batches` (samples per batch, in order) of the scene into a fresh W x H tracer.
// `whole_batches` sends each batch as one dispatch even on a CPU device, so the shader's own
// sample loop is exercised (fine for light scenes within the CPU driver's loop budget).
Image render(gpu::Device& device, gpu::Queue& queue, const gem::GemScene& scene, const gem::GemMesh& mesh,
             std::vector<std::uint32_t> batches = {1}, bool whole_batches = false) {
  auto tracer = gemtracer::GemTracer::create(device, queue, W, H, mesh);
  EXPECT_TRUE(tracer.has_value()) << tracer.error();
  if (!tracer) return {};
  if (whole_batches) tracer->dispatch_cap = 0;
  for (std::uint32_t n : batches) {
    auto done = tracer->render_batch(device, queue, scene, n);
    EXPECT_TRUE(done.has_value()) << done.error();
  }
  auto accum = tracer->readback_accum(device, queue);
  EXPECT_TRUE(accum.has_value()) << accum.error();
  if (!accum) return {};
  return {std::move(*accum)};
}

bool all_finite(const Image& img) {
  return std::all_of(img.texels.begin(), img.texels.end(), [](float v) { return std::isfinite(v); });
}

// Largest relative difference over all pixels between the rendered single-sample image and the
// reference of each pixel's camera ray (pixels the reference skips return nullopt).
void expect_matches(const Image& img, const std::function<std::optional<glm::vec3>(std::uint32_t, std::uint32_t)>& ref,
                    float tol, std::uint32_t min_checked) {
  std::uint32_t checked = 0;
  for (std::uint32_t y = 0; y < H; y++) {
    for (std::uint32_t x = 0; x < W; x++) {
      auto want = ref(x, y);
      if (!want) continue;
      checked++;
      glm::vec3 got = img.mean(x, y);
      for (int c = 0; c < 3; c++) {
        float scale = std::max(std::abs((*want)[c]), 1e-3f);
        ASSERT_NEAR(got[c], (*want)[c], tol * scale)
            << "pixel (" << x << ", " << y << ") channel " << c;
      }
    }
  }
  EXPECT_GE(checked, min_checked);
}

// ---------------------------------------------------------------------------------------------

class GemWorlds : public GpuTest {};

// The set world replaces the black void entirely: the sky is the dome (no tent, backdrop band or
// smoke, even with a bright backdrop and smoke time set), the ground is the paper.
TEST_F(GemWorlds, SetWorldShowsDomeAndPaper) {
  gem::GemScene scene;
  scene.set.on = true;
  scene.set.floor_tint = {0.6f, 0.5f, 0.4f};
  scene.set.sun_ambient = 0.3f;
  scene.back_hi = {0.5f, 0.2f, 0.1f};
  scene.back_lo = {0.1f, 0.1f, 0.1f};
  scene.smoke_t = 1.5f;
  scene.camera.pitch = 0.0f;  // horizon across the middle: dome above, paper below
  auto u = uniforms_of(scene);
  Image img = render(device, queue, scene, hidden_mesh(scene));
  expect_matches(
      img,
      [&](std::uint32_t x, std::uint32_t y) -> std::optional<glm::vec3> {
        glm::vec3 d = camera_dir(u, x, y, 0);
        if (d.y < 0.0f) return u.floor_tint * u.sun_ambient * 2.4f;  // no sun colour: sky fill only
        return env_set_dome(u, d);
      },
      1e-4f, W * H);
}

// The sun path through the default gobo (a zero centre vector) and through a real one: finite,
// and the floor is sun + fill with the slat pattern where there is a gobo; a zero sun direction
// means no sun, not NaN; floor_rough adds a faint reflection of the dome.
TEST_F(GemWorlds, SunAndGoboOnPaper) {
  gem::GemScene base;
  base.set.on = true;
  base.set.floor_tint = {0.5f, 0.5f, 0.5f};
  base.set.sun_ambient = 0.1f;
  base.set.sun_color = {2.0f, 1.8f, 1.5f};
  base.set.sun_softness = 0.0f;
  base.camera.pitch = 0.45f;  // looking down at the paper
  base.camera.distance = 9.0f;
  struct Case {
    const char* name;
    std::function<void(gem::GemScene&)> tweak;
    bool sun;
    bool gobo;
  };
  const Case cases[] = {
      {"default gobo", [](gem::GemScene&) {}, true, false},
      {"zero sun direction", [](gem::GemScene& s) { s.set.sun_dir = glm::vec3(0.0f); }, false, false},
      {"slatted gobo",
       [](gem::GemScene& s) {
         s.set.gobo.center = {1.0f, 0.5f};
         s.set.gobo.freq = 1.5f;
         s.set.gobo.duty = 0.5f;
         s.set.gobo.blur = 0.15f;
         s.set.gobo.warp = 0.4f;
         s.set.gobo.pool_near = -2.0f;
         s.set.gobo.pool_far = 6.0f;
         s.set.gobo_depth = 0.8f;
       },
       true, true},
      {"sheen", [](gem::GemScene& s) { s.set.floor_rough = 0.5f; }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gem::GemScene scene = base;
    c.tweak(scene);
    auto u = uniforms_of(scene);
    Image img = render(device, queue, scene, hidden_mesh(scene));
    ASSERT_TRUE(all_finite(img));
    expect_matches(
        img,
        [&](std::uint32_t x, std::uint32_t y) -> std::optional<glm::vec3> {
          glm::vec3 d = camera_dir(u, x, y, 0);
          if (d.y >= -0.05f) return std::nullopt;
          glm::vec3 p = u.cam_pos + d * ((u.floor_y - u.cam_pos.y) / d.y);
          glm::vec3 col = u.floor_tint * u.sun_ambient * 2.4f;
          if (c.sun) {
            float ndl = u.sun_dir.y;  // flat paper, no tooth
            col += u.floor_tint * u.sun_col * ndl * (c.gobo ? gobo_mask(u, p) : 1.0f);
          }
          col += u.floor_rough * 0.12f * env_set_dome(u, glm::reflect(d, glm::vec3(0, 1, 0)));
          return col;
        },
        2e-3f, W * H / 3);
  }
}

// The cyclorama: camera rays see the gradient in screen space, back_lo at the bottom and back_hi
// at the top, darkened towards the corners.
TEST_F(GemWorlds, CycloramaCameraRaysSeeScreenGradient) {
  gem::GemScene scene;
  scene.bg_vertical = 1.0f;
  scene.back_lo = {0.05f, 0.08f, 0.2f};
  scene.back_hi = {0.9f, 0.7f, 0.5f};
  scene.env_tint = glm::vec3(0.0f);  // no smoke in front of the gradient
  scene.floor_on = false;
  auto u = uniforms_of(scene);
  Image img = render(device, queue, scene, hidden_mesh(scene));
  expect_matches(
      img, [&](std::uint32_t x, std::uint32_t y) -> std::optional<glm::vec3> { return cyclorama_screen(u, camera_dir(u, x, y, 0)); },
      1e-4f, W * H);
  // Top row near back_hi, bottom row near back_lo.
  EXPECT_GT(img.mean(W / 2, 0).x, 0.7f);
  EXPECT_LT(img.mean(W / 2, H - 1).x, 0.1f);
}

// The cyclorama seen in the glossy black floor: reflected rays see the dark studio, or the
// bright gradient itself when the glass is backlit. Each floor pixel is checked against a
// replay of its one-bounce path (same draws: jitter, wavelength, Fresnel choice, lobe).
TEST_F(GemWorlds, CycloramaReflectionsSeeStudioOrBacklitGradient) {
  gem::GemScene base;
  base.bg_vertical = 1.0f;
  base.back_lo = {0.05f, 0.08f, 0.2f};
  base.back_hi = {0.9f, 0.7f, 0.5f};
  base.env_tint = glm::vec3(0.0f);
  base.floor_gloss = 2000.0f;
  for (auto& light : base.lights) light.radiance = glm::vec3(0.0f);  // no panels in the mirror
  base.camera.pitch = 0.3f;
  for (float backlit : {0.0f, 1.0f}) {
    SCOPED_TRACE(backlit > 0.5f ? "backlit" : "studio");
    gem::GemScene scene = base;
    scene.bg_backlit = backlit;
    auto u = uniforms_of(scene);
    // Below the floor nothing is ever hit.
    Image img = render(device, queue, scene, shifted(gem::cube(1, 0.2f, 0.0f), {0.0f, -100.0f, 0.0f}));
    expect_matches(
        img,
        [&](std::uint32_t x, std::uint32_t y) -> std::optional<glm::vec3> {
          glm::vec3 d = camera_dir(u, x, y, 0);
          std::uint32_t state = gemtracer::pixel_state(x, y, W, gemtracer::sample_seed(0, 0));
          (void)gemtracer::rand(state);  // jitter x, y and the wavelength
          (void)gemtracer::rand(state);
          (void)gemtracer::rand(state);
          if (d.y >= -1e-3f) return cyclorama_screen(u, d);
          float f = fresnel_dielectric(std::clamp(-d.y, 0.0f, 1.0f), 1.0f, 1.5f);
          float thru = 1.0f;
          glm::vec3 out;
          if (gemtracer::rand(state) < f) {
            out = pow_cos_dir(state, glm::reflect(d, glm::vec3(0, 1, 0)), u.floor_gloss);
            out.y = std::max(out.y, 1e-3f);
            out = glm::normalize(out);
          } else {
            thru = u.floor_albedo;
            out = cosine_dir(state, {0, 1, 0});
          }
          return thru * (backlit > 0.5f ? env_cyclorama(u, out) : studio_env(out));
        },
        2e-3f, W * H / 2);
  }
}

// Clay view: every mesh material is the same clay under the camera's key and fill, the floor is
// the grid and the sky the grey gradient, whatever lights the scene has.
TEST_F(GemWorlds, ClayRendersEveryMaterialAsClay) {
  gem::GemScene scene;
  scene.shade_clay = true;
  scene.env_tint = glm::vec3(0.0f);  // no smoke over the clay image
  auto u = uniforms_of(scene);

  // An axis-aligned unit cube standing on the floor.
  const gem::GemMesh probe = gem::cube(0, 1.0f, 0.0f);
  const glm::vec3 bmin = probe.bmin, bmax = probe.bmax;
  auto box_hit = [&](glm::vec3 ro, glm::vec3 rd, float grow, glm::vec3* n) -> std::optional<float> {
    glm::vec3 lo = bmin - grow, hi = bmax + grow;
    float tn = -1e30f, tf = 1e30f;
    int axis = 0;
    for (int a = 0; a < 3; a++) {
      if (std::abs(rd[a]) < 1e-9f) {
        if (ro[a] < lo[a] || ro[a] > hi[a]) return std::nullopt;
        continue;
      }
      float t0 = (lo[a] - ro[a]) / rd[a], t1 = (hi[a] - ro[a]) / rd[a];
      if (t0 > t1) std::swap(t0, t1);
      if (t0 > tn) {
        tn = t0;
        axis = a;
      }
      tf = std::min(tf, t1);
    }
    if (tf < std::max(tn, 0.0f)) return std::nullopt;
    if (n) {
      *n = glm::vec3(0.0f);
      (*n)[axis] = rd[axis] > 0.0f ? -1.0f : 1.0f;
    }
    return tn;
  };
  // What the camera ray d sees of the cube: nothing, a face (normal in *n), or an edge or the
  // silhouette, where a pixel is not worth pinning.
  enum class Seen { miss, face, unsure };
  auto seen = [&](glm::vec3 d, glm::vec3* n) {
    auto inner = box_hit(u.cam_pos, d, -0.01f, nullptr);
    auto outer = box_hit(u.cam_pos, d, 0.01f, nullptr);
    if (inner.has_value() != outer.has_value()) return Seen::unsure;
    if (!inner) return Seen::miss;
    glm::vec3 p = u.cam_pos + d * *box_hit(u.cam_pos, d, 0.0f, n);
    glm::vec3 off = glm::min(p - bmin, bmax - p);
    int close = (off.x < 0.03f) + (off.y < 0.03f) + (off.z < 0.03f);
    return close > 1 ? Seen::unsure : Seen::face;
  };
  auto reference = [&](std::uint32_t x, std::uint32_t y) -> std::optional<glm::vec3> {
    glm::vec3 d = camera_dir(u, x, y, 0);
    glm::vec3 n;
    Seen what = seen(d, &n);
    if (what == Seen::unsure) return std::nullopt;
    if (what == Seen::face) return glm::vec3(0.55f) * clay_lum(u, n);
    if (d.y < 0.0f) {
      float t = (u.floor_y - u.cam_pos.y) / d.y;
      return clay_ground(u, u.cam_pos + d * t, t);
    }
    return clay_background(d);
  };

  std::vector<float> first;
  for (std::uint32_t mat : {0u, 1u, 5u, 8u, 14u, 25u, 70u}) {
    SCOPED_TRACE("material " + std::to_string(mat));
    Image img = render(device, queue, scene, gem::cube(mat, 1.0f, 0.0f));
    expect_matches(img, reference, 1e-3f, W * H / 2);
    if (first.empty()) {
      first = img.texels;
    } else {
      EXPECT_EQ(img.texels, first);
    }
  }

  // Outside the clay view material 8 is the same clay lit by the scene. Without softboxes only
  // its ambient term is left: 0.55 x (0.05 + 0.4 env(n)), with env the void studio's tent.
  gem::GemScene lit;
  lit.env_tint = {0.3f, 0.3f, 0.3f};
  for (auto& light : lit.lights) light.radiance = glm::vec3(0.0f);
  Image img = render(device, queue, lit, gem::cube(8, 1.0f, 0.0f));
  expect_matches(
      img,
      [&](std::uint32_t x, std::uint32_t y) -> std::optional<glm::vec3> {
        glm::vec3 n;
        if (seen(camera_dir(u, x, y, 0), &n) != Seen::face) return std::nullopt;
        glm::vec3 tent = lit.env_tint * smooth_step(-0.1f, 0.55f, n.z) *
                         (0.55f + 0.45f * std::clamp(n.y * 0.6f + 0.5f, 0.0f, 1.0f));
        return glm::vec3(0.55f) * (0.05f + tent * 0.4f);
      },
      1e-3f, W * H / 20);
}

// The explosion at radius 0, behind the camera or under the floor is no work at all: bit for bit
// the picture without one. A real blast shows up; a fully aged one only absorbs.
TEST_F(GemWorlds, ExplosionRadiusZeroChangesNothing) {
  gem::GemScene plain;
  plain.env_tint = glm::vec3(0.0f);
  auto mesh = hidden_mesh(plain);
  Image base = render(device, queue, plain, mesh, {2});

  gem::GemScene off = plain;
  off.expl = {0.0f, 1.1f, 0.0f, 0.0f};
  off.expl2 = {0.3f, 6.0f, 1.0f, 0.0f};
  EXPECT_EQ(render(device, queue, off, mesh, {2}).texels, base.texels);
  auto u = uniforms_of(plain);
  for (glm::vec3 centre : {u.cam_pos - u.cam_fwd * 6.0f, glm::vec3(0.0f, -5.0f, 0.0f)}) {
    gem::GemScene hidden = off;
    hidden.expl = glm::vec4(centre, 1.0f);
    EXPECT_EQ(render(device, queue, hidden, mesh, {2}).texels, base.texels) << "blast at y " << centre.y;
  }

  gem::GemScene young = off;
  young.expl.w = 1.0f;
  young.expl2.x = 0.1f;
  Image blast = render(device, queue, young, mesh, {2});
  ASSERT_TRUE(all_finite(blast));
  float lit_base = 0.0f, lit_blast = 0.0f;
  for (std::uint32_t y = H / 3; y < 2 * H / 3; y++) {
    for (std::uint32_t x = W / 3; x < 2 * W / 3; x++) {
      lit_base += base.mean(x, y).x;
      lit_blast += blast.mean(x, y).x;
    }
  }
  EXPECT_GT(lit_blast, lit_base + 1.0f);

  gem::GemScene aged = young;
  aged.expl2.x = 1.0f;
  Image smoke = render(device, queue, aged, mesh, {2});
  for (std::size_t i = 0; i < base.texels.size(); i++) {
    if (i % 4 == 3) continue;
    ASSERT_LE(smoke.texels[i], base.texels[i] * (1.0f + 1e-5f) + 1e-7f) << "texel value " << i;
  }
}

// Splitting samples into batches changes no bit with smoke, haze and an explosion all on.
TEST_F(GemWorlds, VolumesReproducibleAcrossBatchSizes) {
  gem::GemScene scene;
  scene.smoke_t = 1.6f;  // the smoke has come down into the frame
  scene.back_hi = {0.3f, 0.35f, 0.4f};
  scene.haze = {0.2f, 0.22f, 0.25f, 0.02f};
  scene.expl = {0.8f, 1.2f, 0.3f, 0.9f};
  scene.expl2 = {0.3f, 4.0f, 1.0f, 0.0f};
  auto mesh = gem::cube(0, 1.0f, 0.4f);
  Image one_by_one = render(device, queue, scene, mesh, {1, 1, 1, 1, 1});
  Image grouped = render(device, queue, scene, mesh, {3, 2}, true);
  ASSERT_TRUE(all_finite(one_by_one));
  EXPECT_EQ(one_by_one.texels, grouped.texels);

  // The smoke is really in the frame: with nothing else to see (no floor, no backdrop, the tent
  // behind the camera) the light in the picture is the smoke's.
  gem::GemScene smoke_only;
  smoke_only.smoke_t = 1.6f;
  smoke_only.floor_on = false;
  Image smoke = render(device, queue, smoke_only, hidden_mesh(smoke_only));
  float brightest = 0.0f;
  for (std::uint32_t y = 0; y < H; y++) {
    for (std::uint32_t x = 0; x < W; x++) brightest = std::max(brightest, smoke.mean(x, y).y);
  }
  EXPECT_GT(brightest, 0.005f);
}

}  // namespace
