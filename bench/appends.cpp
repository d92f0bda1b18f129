// Appending many small pieces must take time linear in their number: 100,000 cubes in one op
// list (ops::Mesh::append per op) and 100,000 single-triangle instances appended onto one
// imported model (import::Imported::append). Target: each under 0.5 s.
#include <chrono>
#include <cstdio>

#include "import/import.hpp"
#include "ops/ops.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t count = 100'000;
  const ops::OpList cubes(count, ops::Op{ops::Cube{1.0f, 0}});
  auto start = std::chrono::steady_clock::now();
  auto mesh = ops::eval(cubes);
  const double cube_s = seconds_since(start);
  if (!mesh) {
    std::fprintf(stderr, "%s\n", mesh.error().c_str());
    return 1;
  }
  std::printf("append scene=cubes count=%zu triangles=%zu seconds=%.3f\n", count, mesh->tris.size(), cube_s);

  import::Imported piece;
  piece.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  piece.tris = {{0, 1, 2, 64}};
  piece.materials.resize(1);
  import::Imported model;
  start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) model.append_transformed(piece, {1, 0, 0, 0}, {float(i), 0, 0}, 1.0f);
  const double instance_s = seconds_since(start);
  std::printf("append scene=instances count=%zu triangles=%zu seconds=%.3f\n", count, model.tris.size(), instance_s);
  return 0;
}
