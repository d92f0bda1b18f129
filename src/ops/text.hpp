#pragma once
// Extruded text: a line laid out in one of three embedded fonts, its outlines flattened to
// polygons, filled under the non-zero rule, centred on the origin in X and Y and pushed along Z
// between two heights, with caps on both ends and walls along every outline.
//
// Fonts, chosen by exact name: "ibm-plex-sans" (IBM Plex Sans Regular), "ibm-plex-mono" (IBM Plex
// Mono Regular), "cormorant" (Cormorant Garamond Medium); each has 1000 units per em. Any other
// name, an empty text or a size that is not a finite positive number gives an empty mesh.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <glm/vec2.hpp>

#include "ops/ops.hpp"

namespace ops {

// Receives a font outline as path callbacks and keeps it as closed polygons in output units.
// A font-space point (x, y) is stored as (x * scale + x_offset, y * scale). Curves are flattened
// to a fixed number of points whatever their length: 10 for a quadratic, 12 for a cubic.
// Contours are kept flat: contour i is points[starts[i] .. starts[i + 1]) (the last runs to the
// end), so a long line of text makes no per-contour allocation.
struct OutlineCollector {
  std::vector<glm::vec2> points;      // every finished contour, back to back
  std::vector<std::uint32_t> starts;  // first point of each finished contour
  std::vector<glm::vec2> current;     // the open contour
  float scale = 1.0f;
  float x_offset = 0.0f;

  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float x1, float y1, float x, float y);
  void curve_to(float x1, float y1, float x2, float y2, float x, float y);
  void close() { flush(); }

  // Ends the open contour: a closing point equal to the first is dropped, and a contour of two
  // points or fewer is discarded.
  void flush();

  [[nodiscard]] std::size_t contour_count() const { return starts.size(); }
  [[nodiscard]] std::span<const glm::vec2> contour(std::size_t i) const;
};

// The embedded font file for a font name, or an empty span for a name outside the table.
[[nodiscard]] std::span<const std::byte> font_file(std::string_view font);

// The outlines of `text` laid out on one baseline at `size` (em size in model units), before
// filling and centring: unmapped characters neither draw nor advance, invalid UTF-8 is skipped a
// byte at a time. Fails with "parse bundled font: {why}" or the size limit's message.
[[nodiscard]] std::expected<OutlineCollector, std::string> layout_text(std::string_view text, std::string_view font,
                                                                       float size);

// The whole Text op. Every uv is (0, 0) and every triangle carries `mat`. Fails with
// "parse bundled font: {why}", "tessellate text: {why}" or "op graph too large: ...".
[[nodiscard]] std::expected<Mesh, std::string> text_mesh(std::string_view text, std::string_view font, float size,
                                                         float z0, float z1, std::uint32_t mat);

}  // namespace ops
