/*
 * Holds the ten-row material table, finds a row by exact name, and builds each row's preview: a
 * textured icosphere ball and a copy of the carabiner studio with the row's tint, absorption and
 * glass written in. render_all makes the output folder first, then hands every row in table order
 * to the renderer, which by default is render_preview. render_preview combines preview_scene and
 * ball(row.mat) and sends them to the headless still renderer.
 */
#include "matlib/matlib.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "offscreen/still.hpp"
#include "sweep/sweep.hpp"
#include "util/fs.hpp"

namespace matlib {

const std::array<Material, MATERIAL_COUNT>& table() {
  // A function-local static, built once on first use; its row order is the order render_all
  // renders and writes files in.
  static const std::array<Material, MATERIAL_COUNT> rows = {{
      {glm::vec3(0.03f, 0.33f, 0.92f), std::nullopt, "anodized-blue",
       "brushed I-beam anodized aluminium \u2014 a tinted conductor under a clear oxide coat", std::nullopt, 14},
      {std::nullopt, std::nullopt, "anodized-black", "black anodized aluminium \u2014 the screw-lock gate", std::nullopt, 15},
      {std::nullopt, std::nullopt, "steel", "polished steel \u2014 bright neutral metal", std::nullopt, 3},
      {std::nullopt, std::nullopt, "gold", "polished yellow gold \u2014 heavy-chroma metallic F0", std::nullopt, 6},
      {std::nullopt, std::nullopt, "rope", "braided kernmantle nylon \u2014 diagonal weave + flecks", std::nullopt, 16},
      {std::nullopt, std::nullopt, "diamond", "spectral diamond \u2014 real Sellmeier dispersion (fire)", "diamond", 0},
      {std::nullopt, glm::vec3(1.9f, 0.3f, 0.95f), "emerald", "emerald \u2014 beryl dielectric + Beer-Lambert green absorption",
       "emerald", 0},
      {std::nullopt, std::nullopt, "sapphire", "blue sapphire \u2014 coated dielectric, deep body + facet glint", std::nullopt, 5},
      {std::nullopt, std::nullopt, "velvet", "black velvet \u2014 near-black lambertian", std::nullopt, 4},
      {std::nullopt, std::nullopt, "concrete", "scanned chipped concrete \u2014 GGX + NEE over the softboxes", std::nullopt, 7},
  }};
  return rows;
}

// Linear scan of the ten rows; the pointer it returns points into the static table, so it stays
// valid for the rest of the run.
const Material* find(std::string_view name) {
  for (const Material& row : table())
    if (row.name == name) return &row;
  return nullptr;
}

gem::GemMesh ball(std::uint32_t mat) {
  const gem::Icosphere sphere = gem::icosphere(5);
  constexpr float two_pi = 6.2831853f;
  constexpr float pi = 3.14159265f;
  gem::GemMesh mesh;
  mesh.verts.reserve(sphere.positions.size());
  mesh.norms.reserve(sphere.positions.size());
  // Plain scaled positions kept apart for the BVH, because the mesh's vertex rows carry u in their
  // fourth lane.
  std::vector<glm::vec3> scaled;
  scaled.reserve(sphere.positions.size());
  // Bounds start at ±infinity so the first vertex sets both.
  mesh.bmin = glm::vec3(INFINITY);
  mesh.bmax = glm::vec3(-INFINITY);
  for (const glm::vec3& p : sphere.positions) {
    // atan2 lies in [−π, π], so the bracket lies in [0, 1] and u in [0, 3]: the bands wrap three
    // times around; a point on +x gets u = 1.5.
    const float u = 3.0f * (std::atan2(p.z, p.x) / two_pi + 0.5f);
    const glm::vec3 n = glm::normalize(p);
    // The clamp keeps asin defined when rounding pushes n.y just past ±1; v likewise runs over [0,
    // 3] from pole to pole.
    const float v = 3.0f * (std::asin(std::clamp(n.y, -1.0f, 1.0f)) / pi + 0.5f);
    const glm::vec3 s = p * 0.95f;
    scaled.push_back(s);
    mesh.verts.emplace_back(s, u);
    mesh.norms.emplace_back(n, v);
    mesh.bmin = glm::min(mesh.bmin, s);
    mesh.bmax = glm::max(mesh.bmax, s);
  }
  mesh.tris.reserve(sphere.tris.size());
  for (const glm::uvec3& t : sphere.tris) mesh.tris.emplace_back(t, mat);
  // The BVH is built from the scaled positions, so it matches the geometry that is rendered.
  mesh.nodes = gem::build_bvh(scaled, mesh.tris);
  return mesh;
}

gem::GemScene preview_scene(const Material& row, const gem::GemScene& studio) {
  gem::GemScene s = studio;
  s.camera.target = {0.0f, 0.0f, 0.0f};
  s.camera.distance = 5.2f;
  s.camera.yaw = 1.5708f;
  s.camera.pitch = 0.02f;
  s.camera.fov_y = 0.41887903f;
  s.aperture = 0.0f;
  s.focus = 5.2f;
  s.render.width = 480;
  s.render.height = 480;
  s.render.samples = 900;
  // Only rows that carry a value override the studio; the others keep the studio's own settings.
  if (row.tint) s.metal_f0 = *row.tint;
  if (row.absorb) s.gem_absorb = *row.absorb;
  // An empty glass compares unequal to both names, so the studio's glass stays.
  if (row.glass == "diamond") s.glass = gem::GLASS_DIAMOND;
  if (row.glass == "emerald") s.glass = gem::GLASS_EMERALD;
  return s;
}

gem::GemScene preview_scene(const Material& row) { return preview_scene(row, sweep::scene()); }

void render_preview(const Material& row, const std::string& out) {
  const gem::GemScene scene = preview_scene(row);
  offscreen::render_mesh_to_png(scene, ball(row.mat), nullptr, out);
}

std::expected<void, std::string> render_all(const std::string& dir, const Renderer& render) {
  auto& log = logging::get("korvane::matlib");
  // Said here, the folder's own reason: the first write could only say the file is missing.
  if (auto made = util::make_folder(dir); !made) return made;
  for (const Material& row : table()) {
    const std::string path = fmt::format("{}/{}.png", dir, row.name);
    log.info("material preview: {}", row.name);
    // The renderer returns nothing, so this loop sees no per-row failure.
    render(row, path);
  }
  log.info("materials library -> {}/ ({} materials)", dir, MATERIAL_COUNT);
  return {};
}

}  // namespace matlib
