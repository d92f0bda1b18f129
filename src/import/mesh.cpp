// Imported models merged and turned into tracer meshes.
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "import/import.hpp"
#include "logging/logging.hpp"
#include "util/grow.hpp"
#include "util/parallel.hpp"
#include "util/xform.hpp"

namespace import {
namespace {

// Vertices below this are packed on the calling thread.
constexpr std::size_t kParallelRows = std::size_t(1) << 16;

// A duration with one decimal in the largest unit that keeps it at least 1: "3.2ms", "850.0µs".
std::string one_decimal(std::chrono::nanoseconds d) {
  const double ns = double(d.count());
  if (ns >= 1e9) return fmt::format("{:.1f}s", ns / 1e9);
  if (ns >= 1e6) return fmt::format("{:.1f}ms", ns / 1e6);
  if (ns >= 1e3) return fmt::format("{:.1f}µs", ns / 1e3);
  return fmt::format("{:.1f}ns", ns);
}

// Normals and texture coordinates for every position: a producer that left them short gets
// zero normals and (0, 0), so every triangle index stays valid in the tracer mesh.
void fill_vertex_lists(Imported& m) {
  m.normals.resize(m.positions.size(), glm::vec3(0.0f));
  m.uvs.resize(m.positions.size(), glm::vec2(0.0f));
}

}  // namespace

void Imported::bind_base_color_texture() {
  for (std::size_t i = 0; i < materials.size() && i < base_color_textured.size(); ++i)
    if (base_color_textured[i]) materials[i].tex_flags.x = 1.0f;
}

gem::GemMesh Imported::into_gem_mesh() && {
  fill_vertex_lists(*this);
  gem::GemMesh mesh;
  const auto start = std::chrono::steady_clock::now();
  mesh.nodes = gem::build_bvh(positions, tris);
  const auto took = std::chrono::steady_clock::now() - start;
  logging::get("korvane::import").info("glb: bvh {} nodes in {}", mesh.nodes.size(), one_decimal(took));

  // Rows and bounds in parallel parts. A NaN coordinate never replaces a bound, and a bound is
  // replaced only by a strictly smaller (larger) value, so merging the parts' boxes in order gives
  // the bits of one pass over every position; an empty model keeps the inverted box.
  const std::size_t n = positions.size();
  const unsigned threads = util::default_thread_count();
  const std::size_t parts = n < kParallelRows ? 1 : threads;
  std::vector<std::pair<glm::vec3, glm::vec3>> boxes(
      parts, {glm::vec3(std::numeric_limits<float>::max()), glm::vec3(-std::numeric_limits<float>::max())});
  mesh.verts.resize(n);
  mesh.norms.resize(n);
  util::parallel_for(parts, threads, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t part = first; part < last; ++part) {
      auto& [lo, hi] = boxes[part];
      for (std::size_t i = n * part / parts; i < n * (part + 1) / parts; ++i) {
        const glm::vec3& p = positions[i];
        for (int a = 0; a < 3; ++a) {
          if (p[a] < lo[a]) lo[a] = p[a];
          if (p[a] > hi[a]) hi[a] = p[a];
        }
        mesh.verts[i] = glm::vec4(p, uvs[i].x);
        mesh.norms[i] = glm::vec4(normals[i], uvs[i].y);
      }
    }
  });
  glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
  for (const auto& [part_lo, part_hi] : boxes)
    for (int a = 0; a < 3; ++a) {
      if (part_lo[a] < lo[a]) lo[a] = part_lo[a];
      if (part_hi[a] > hi[a]) hi[a] = part_hi[a];
    }
  mesh.tris = std::move(tris);
  mesh.pbr_mats = std::move(materials);
  mesh.bmin = lo;
  mesh.bmax = hi;
  return mesh;
}

std::pair<std::size_t, std::size_t> Imported::append(Imported&& other) {
  fill_vertex_lists(*this);
  fill_vertex_lists(other);
  base_color_textured.resize(materials.size(), false);
  other.base_color_textured.resize(other.materials.size(), false);
  const std::size_t base = positions.size();
  const auto shift = std::uint32_t(materials.size());
  positions.insert(positions.end(), other.positions.begin(), other.positions.end());
  normals.insert(normals.end(), other.normals.begin(), other.normals.end());
  uvs.insert(uvs.end(), other.uvs.begin(), other.uvs.end());
  util::reserve_more(tris, other.tris.size());
  const auto b = std::uint32_t(base);
  for (const auto& t : other.tris) tris.emplace_back(t.x + b, t.y + b, t.z + b, t.w + shift);
  materials.insert(materials.end(), other.materials.begin(), other.materials.end());
  base_color_textured.insert(base_color_textured.end(), other.base_color_textured.begin(), other.base_color_textured.end());
  return {base, positions.size()};
}

void Imported::append_transformed(const Imported& other, const glm::quat& rotation, const glm::vec3& translation, float scale) {
  Imported copy = other;
  const glm::mat3 r = util::rotation_matrix(rotation);
  for (auto& p : copy.positions) p = r * (scale * p) + translation;
  for (auto& n : copy.normals) n = r * n;
  append(std::move(copy));
}

}  // namespace import
