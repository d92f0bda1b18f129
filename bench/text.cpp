// Text op evaluation time: one 92-character line in each embedded font at size 1, extruded
// 0 .. 0.2, evaluated through ops::eval. Prints milliseconds per evaluation (best of 20),
// characters per second and output triangles per second, one font a line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "timing.hpp"
#include "ops/ops.hpp"

int main() {
  const std::string line =
      "The quick brown fox jumps over the lazy dog 0123456789 & $ # @ % ? THE QUICK BROWN FOX JUMPS";
  for (const char* font : {"ibm-plex-sans", "ibm-plex-mono", "cormorant"}) {
    const ops::OpList list{ops::Text{line, font, 1.0f, 0.0f, 0.2f, 0}};
    std::size_t triangles = 0;
    const double best_ms = bench::best_ms(20, [&] {
      auto mesh = ops::eval(list);
      if (!mesh) std::fprintf(stderr, "%s\n", mesh.error().c_str());
      else triangles = mesh->tris.size();
      return mesh.has_value();
    });
    if (best_ms < 0) return 1;
    std::printf("text font=%s chars=%zu triangles=%zu best_of_20_ms=%.3f chars_per_s=%.0f triangles_per_s=%.0f\n",
                font, line.size(), triangles, best_ms, line.size() / (best_ms / 1000.0),
                triangles / (best_ms / 1000.0));
  }
  return 0;
}
