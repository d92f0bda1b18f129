// The slab world's mesh: the rough stone at its resting place on the concrete block.
#include "slab/slab.hpp"

#include "gem/vecmath.hpp"
#include "logging/logging.hpp"

namespace slab {

gem::GemMesh generate(const gem::Params& params, std::optional<float> drop) {
  gem::GemMesh stone = gem::generate(params);
  const float stone_x = envf("SLAB_STONE_X", -0.5f);
  const float stone_y = envf("SLAB_STONE_Y", -0.07f);
  // The drop sequence passes each frame's height directly; changing the process environment
  // per frame would race with the GPU driver's threads reading it.
  const float lift = drop ? *drop : envf("SLAB_DROP", 0.0f);
  const float stone_z = envf("SLAB_STONE_Z", 0.7f);
  const glm::vec3 offset{stone_x, stone_y + lift, stone_z};

  BlockMesh concrete;
  block(concrete, BlockShape::from_env(), params.seed);

  const std::size_t stone_verts = stone.verts.size();
  std::vector<glm::vec3> positions;
  positions.reserve(stone_verts + concrete.positions.size());
  for (const glm::vec4& v : stone.verts) positions.push_back(glm::vec3(v) + offset);
  positions.insert(positions.end(), concrete.positions.begin(), concrete.positions.end());

  std::vector<glm::uvec4> tris = std::move(stone.tris);
  tris.reserve(tris.size() + concrete.tris.size());
  const auto shift = static_cast<std::uint32_t>(stone_verts);
  for (const glm::uvec4& t : concrete.tris) tris.emplace_back(t.x + shift, t.y + shift, t.z + shift, t.w);

  // Area-weighted vertex normals, summed in triangle order before the BVH reorders them.
  std::vector<glm::vec3> normals(positions.size(), glm::vec3(0.0f));
  for (const glm::uvec4& t : tris) {
    const glm::vec3 a = positions[t.x];
    const glm::vec3 n = gem::detail::cross3(positions[t.y] - a, positions[t.z] - a);
    normals[t.x] += n;
    normals[t.y] += n;
    normals[t.z] += n;
  }

  gem::GemMesh mesh;
  mesh.norms = gem::pack_normals(normals);
  mesh.verts.reserve(positions.size());
  gem::detail::Box box;
  for (const glm::vec3& p : positions) {
    mesh.verts.emplace_back(p, 0.0f);
    box.add(p);
  }
  mesh.nodes = gem::build_bvh(positions, tris);
  mesh.tris = std::move(tris);
  mesh.bmin = box.lo;
  mesh.bmax = box.hi;
  logging::get("korvane::slab")
      .info("slab: {} verts, {} tris, {} bvh nodes (seed {})", mesh.verts.size(), mesh.tris.size(), mesh.nodes.size(),
            params.seed);
  return mesh;
}

}  // namespace slab
