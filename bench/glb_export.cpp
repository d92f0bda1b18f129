// Op-graph GLB export speed: a lathe of about 2 million triangles (a torus profile of 1000
// points turned in 500 segments), evaluated once, then flattened, encoded and written as a GLB.
// Beside it, util::write_file_atomic of as many bytes, the floor any export pays; the best of
// three runs each. Target: the export's MB/s within 3x of the plain write's.
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include <unistd.h>

#include "mesh_export/mesh_export.hpp"
#include "ops/ops.hpp"
#include "timing.hpp"
#include "util/fs.hpp"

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
  mesh_export::Report report;
  const double export_ms = bench::best_ms(3, [&] {
    auto written = mesh_export::write_mesh(*mesh, out, "lathe", 0.0f, true);
    if (!written) std::fprintf(stderr, "%s\n", written.error().c_str());
    else report = *written;
    return written.has_value();
  });
  if (export_ms < 0) return 1;
  const auto bytes = std::filesystem::file_size(out);
  const double mb = double(bytes) / 1e6;

  const std::vector<std::byte> same(bytes, std::byte{1});
  const double plain_ms = bench::best_ms(3, [&] {
    auto plain = util::write_file_atomic(dir / "plain.bin", same);
    if (!plain) std::fprintf(stderr, "%s\n", plain.error().c_str());
    return plain.has_value();
  });
  std::filesystem::remove_all(dir);
  if (plain_ms < 0) return 1;

  std::printf("glb_export scene=lathe triangles=%zu bytes=%ju best_ms=%.1f mb_per_s=%.1f\n", report.triangles,
              std::uintmax_t(bytes), export_ms, mb / (export_ms / 1e3));
  std::printf("glb_export scene=plain-write bytes=%ju best_ms=%.1f mb_per_s=%.1f\n", std::uintmax_t(bytes), plain_ms,
              mb / (plain_ms / 1e3));
  std::printf("glb_export ratio=%.2f target<=3\n", export_ms / plain_ms);
  return 0;
}
