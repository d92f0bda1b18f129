#pragma once
// Evaluates an op list under a small budget and checks what every evaluation must hold: the
// budget, one uv per position, every index in range, every position finite.
#include <cmath>
#include <cstdint>
#include <span>

#include "fuzz.hpp"
#include "ops/arms.hpp"
#include "ops/ops.hpp"

namespace fuzz {

inline constexpr std::uint64_t kOpsTriangles = 200'000;
inline constexpr std::uint64_t kOpsPositions = 400'000;

inline void eval_and_check(std::span<const ops::Op> list) {
  ops::detail::Budget budget(kOpsTriangles, kOpsPositions);
  budget.boolean_work.max_point_tests = 2'000'000;
  budget.boolean_work.max_polygons = 200'000;
  ops::Mesh mesh;
  auto done = ops::detail::eval_into(list, mesh, budget);
  if (!done) {
    check_error(done.error());
    return;
  }
  check(mesh.tris.size() <= kOpsTriangles, "evaluation made more triangles than its budget");
  check(mesh.positions.size() <= kOpsPositions, "evaluation made more positions than its budget");
  check(mesh.uvs.size() == mesh.positions.size(), "uv count differs from position count");
  for (const auto& t : mesh.tris)
    check(t.x < mesh.positions.size() && t.y < mesh.positions.size() && t.z < mesh.positions.size(),
          "triangle index out of range");
  for (const auto& p : mesh.positions)
    check(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z), "non-finite position");
}

}  // namespace fuzz
