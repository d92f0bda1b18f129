// GLB files: any bytes give a model or one error line; a model holds one normal and one uv per
// position, every index below the vertex count, every material id in its list, finite
// positions; its tracer mesh's BVH covers every triangle once with every link in range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz.hpp"
#include "gem/gem.hpp"
#include "import/import.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

namespace {

void check_bvh(const gem::GemMesh& mesh) {
  fuzz::check(!mesh.nodes.empty(), "tracer mesh without a BVH root");
  std::vector<std::uint32_t> covered(mesh.tris.size(), 0);
  for (std::size_t i = 0; i < mesh.nodes.size(); ++i) {
    const gem::BvhNode& n = mesh.nodes[i];
    if (n.count > 0) {
      fuzz::check(n.count <= gem::BVH_LEAF_MAX, "BVH leaf too large");
      fuzz::check(std::uint64_t(n.a) + n.count <= mesh.tris.size(), "BVH leaf past the triangle list");
      for (std::uint32_t t = n.a; t < n.a + n.count; ++t) ++covered[t];
    } else if (!mesh.tris.empty()) {
      fuzz::check(i + 1 < mesh.nodes.size() && n.a > i + 1 && n.a < mesh.nodes.size(), "BVH child link out of range");
    }
  }
  for (std::uint32_t c : covered) fuzz::check(c == 1, "BVH does not hold every triangle exactly once");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto glb = import::split_glb(std::as_bytes(std::span(data, size)));
  if (!glb) {
    fuzz::check_error(glb.error());
    return 0;
  }
  auto model = import::load_glb_parts(*glb, "fuzz.glb");
  if (!model) {
    fuzz::check_error(model.error());
    return 0;
  }
  const std::size_t nv = model->positions.size();
  fuzz::check(model->normals.size() == nv, "normal count differs from vertex count");
  fuzz::check(model->uvs.empty() || model->uvs.size() == nv, "uv count differs from vertex count");
  fuzz::check(nv <= import::max_vertices && model->tris.size() <= import::max_triangles, "model past its limits");
  for (const auto& p : model->positions)
    fuzz::check(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z), "non-finite position");
  for (const auto& t : model->tris) {
    fuzz::check(t.x < nv && t.y < nv && t.z < nv, "triangle index out of range");
    fuzz::check(t.w >= 64 && t.w - 64 < model->materials.size(), "material id out of range");
  }
  if (model->tris.size() <= 100'000) check_bvh(std::move(*model).into_gem_mesh());
  return 0;
}
