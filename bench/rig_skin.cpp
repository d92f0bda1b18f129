// Rig posing speed: a generated tube of 401 rings by 250 sides (100,250 vertices, 200,000
// triangles) skinned to a chain of 64 joints, every vertex weighted to 4 of them, with one clip
// bending every joint. Prints world_mesh_raw (skinning only) and pose (skinning, fit and BVH)
// milliseconds per frame, on one thread. One figure per line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "timing.hpp"
#include "../tests/support/glb_builder.hpp"
#include "logging/logging.hpp"
#include "rig_import/rig_import.hpp"

namespace {

using nlohmann::json;

// 401 rings of 250 sides give 100,250 vertices, and 400 ring gaps × 250 quads × 2 give 200,000
// triangles.
constexpr std::uint32_t kRings = 401, kSides = 250, kJoints = 64;
constexpr float kHeight = 8.0f, kRadius = 0.3f;

testsupport::GlbBuilder tube() {
  std::vector<float> pos, nrm, uv, weights;
  std::vector<std::uint16_t> joints;
  // Each bone is 8 / 64 = 0.125 units long.
  const float bone = kHeight / float(kJoints);
  for (std::uint32_t r = 0; r < kRings; ++r) {
    const float y = kHeight * float(r) / float(kRings - 1);
    // The two joints around this height and their neighbours, weighted by distance.
    const float at = std::min(y / bone, float(kJoints) - 1.0f);
    // j0 is clamped to 0..60 so that joints j0..j0+3 stay inside the 64-joint chain. For example,
    // y = 4 gives at = 32 and joints 31 to 34.
    const int j0 = std::clamp(int(at) - 1, 0, int(kJoints) - 4);
    float w[4], sum = 0.0f;
    // Each weight is 1/(1+distance in bones), and each is divided by the sum when stored so the
    // four add to 1. At at = 32 the raw weights are 0.5, 1, 0.5 and 0.333, with a sum of 2.333.
    for (int k = 0; k < 4; ++k) sum += w[k] = 1.0f / (1.0f + std::abs(at - float(j0 + k)));
    for (std::uint32_t s = 0; s < kSides; ++s) {
      // 6.2831853 is 2π, so the sides are spread evenly around the circle.
      const float a = 6.2831853f * float(s) / float(kSides);
      pos.insert(pos.end(), {kRadius * std::cos(a), y, kRadius * std::sin(a)});
      nrm.insert(nrm.end(), {std::cos(a), 0.0f, std::sin(a)});
      uv.insert(uv.end(), {float(s) / float(kSides), y / kHeight});
      for (int k = 0; k < 4; ++k) {
        joints.push_back(std::uint16_t(j0 + k));
        weights.push_back(w[k] / sum);
      }
    }
  }
  std::vector<std::uint32_t> idx;
  for (std::uint32_t r = 0; r + 1 < kRings; ++r)
    for (std::uint32_t s = 0; s < kSides; ++s) {
      // The modulo joins the last side to the first so the tube has no open seam. c and d are the
      // same sides one ring up.
      const std::uint32_t a = r * kSides + s, b = r * kSides + (s + 1) % kSides, c = a + kSides, d = b + kSides;
      // Two triangles per quad between neighbouring rings.
      idx.insert(idx.end(), {a, c, b, b, c, d});
    }
  testsupport::GlbBuilder g;
  std::vector<std::uint64_t> chain;
  std::vector<float> inverse_binds;
  for (std::uint32_t j = 0; j < kJoints; ++j) {
    // The root sits at the origin, and each later bone is offset one bone length up y from its
    // parent, which makes a straight vertical chain.
    json node = {{"name", "bone" + std::to_string(j)}, {"translation", {0.0f, j == 0 ? 0.0f : bone, 0.0f}}};
    if (j + 1 < kJoints) node["children"] = {j + 1};
    chain.push_back(g.node(node));
    // The matrix is column-major with the y translation at element 13. It moves joint j's bind
    // height, bone × j, back to the origin.
    const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -bone * float(j), 0, 1};
    inverse_binds.insert(inverse_binds.end(), m, m + 16);
  }
  const auto prim = json{{"attributes",
                          {{"POSITION", g.vec3(pos)}, {"NORMAL", g.vec3(nrm)}, {"TEXCOORD_0", g.vec2(uv)},
                           {"JOINTS_0", g.joints(joints)}, {"WEIGHTS_0", g.vec4(weights)}}},
                         {"indices", g.indices(idx)}};
  g.node({{"name", "tube"}, {"mesh", g.mesh(json::array({prim}))}, {"skin", g.skin(chain, g.mat4(inverse_binds))}});
  std::vector<testsupport::GlbBuilder::Track> tracks;
  // The two keys go from the identity quaternion to one whose z and w are sin and cos of 0.02, a
  // 0.04 rad turn about z. Every joint turns, so the turns add up along the chain: 64 × 0.04 =
  // 2.56 rad at the tip when t is 1.
  const float s = std::sin(0.02f), c = std::cos(0.02f);
  for (std::uint32_t j = 0; j < kJoints; ++j) tracks.push_back({j, "rotation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0, s, c}});
  g.animation(tracks, "bend");
  // The scene roots are the first bone node and the node at index kJoints, the tube node added
  // after the 64 bones.
  g.scene({0, kJoints});
  return g;
}

}  // namespace

int main() {
  logging::get("korvane::rig_import").set_level(spdlog::level::warn);
  logging::get("korvane::import").set_level(spdlog::level::warn);
  // The process id keeps concurrent runs from writing the same temporary file.
  const auto path = std::filesystem::temp_directory_path() / ("korvane-bench-rig-" + std::to_string(::getpid()) + ".glb");
  tube().write(path);
  auto rig = rig_import::load(path, 2.2f);
  // The file is deleted right after loading, so everything timed below works from the loaded rig.
  std::filesystem::remove(path);
  if (!rig) {
    std::fprintf(stderr, "load failed: %s\n", rig.error().c_str());
    return 1;
  }
  std::size_t verts = 0, tris = 0;
  // Run i poses time i/20, so the 20 runs sample different frames from 0 to 0.95 of the clip.
  const double raw_ms = bench::best_ms(20, [&](int i) {
    const auto m = rig->world_mesh_raw(0, float(i) / 20.0f);
    verts = m.positions.size();
    tris = m.tris.size();
  });
  // Only 5 runs, at times 0 to 0.8, since each pose also does the fit and builds a BVH.
  const double pose_ms = bench::best_ms(5, [&](int i) { (void)rig->pose(0, float(i) / 5.0f); });
  std::printf("rig_world_mesh_raw model=tube verts=%zu tris=%zu joints=%u ms_per_frame=%.2f\n", verts, tris, kJoints, raw_ms);
  std::printf("rig_pose_with_bvh model=tube verts=%zu tris=%zu joints=%u ms_per_frame=%.2f\n", verts, tris, kJoints, pose_ms);
  return 0;
}
