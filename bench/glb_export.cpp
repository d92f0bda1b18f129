// Op-graph GLB export speed: a lathe of about 2 million triangles (a torus profile of 1000
// points turned in 500 segments), evaluated once, then flattened, encoded and written as a GLB.
// Beside it, util::write_file_atomic of as many bytes, the floor any export pays. Target: the
// export's MB/s within 3x of the plain write's.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "mesh_export/mesh_export.hpp"
#include "ops/ops.hpp"
#include "util/fs.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int profile_points = 1000;
  ops::Revolve lathe;
  for (int i = 0; i < profile_points; ++i) {
    const float a = 6.2831855f * float(i) / float(profile_points);
    lathe.profile.push_back({2.0f + std::cos(a), std::sin(a), std::uint32_t(i % 3)});
  }
  lathe.radial = 500;
  const ops::OpList list = {lathe};
  auto mesh = ops::eval(list);
  if (!mesh) {
    std::fprintf(stderr, "%s\n", mesh.error().c_str());
    return 1;
  }

  const auto dir = std::filesystem::temp_directory_path() / ("korvane-bench-glb-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "lathe.glb";
  auto start = std::chrono::steady_clock::now();
  auto report = mesh_export::write_mesh(*mesh, out, "lathe", 0.0f, true);
  const double export_s = seconds_since(start);
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().c_str());
    return 1;
  }
  const auto bytes = std::filesystem::file_size(out);
  const double mb = double(bytes) / 1e6;

  const std::vector<std::byte> same(bytes, std::byte{1});
  start = std::chrono::steady_clock::now();
  auto plain = util::write_file_atomic(dir / "plain.bin", same);
  const double plain_s = seconds_since(start);
  std::filesystem::remove_all(dir);
  if (!plain) {
    std::fprintf(stderr, "%s\n", plain.error().c_str());
    return 1;
  }

  std::printf("glb_export scene=lathe triangles=%zu bytes=%ju seconds=%.3f mb_per_s=%.1f\n", report->triangles,
              std::uintmax_t(bytes), export_s, mb / export_s);
  std::printf("glb_export scene=plain-write bytes=%ju seconds=%.3f mb_per_s=%.1f\n", std::uintmax_t(bytes), plain_s,
              mb / plain_s);
  std::printf("glb_export ratio=%.2f target<=3\n", export_s / plain_s);
  return 0;
}
