// Op graph: the Text op (layout, outline collector, non-zero fill, caps and walls).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>
#include <glm/geometric.hpp>

#include "ops/ops.hpp"
#include "ops/text.hpp"
#include "support/mesh_oracle.hpp"

namespace {

using ops::Mesh;
using testsupport::signed_volume6;

Mesh text_ok(std::string_view text, std::string_view font, float size = 1.0f, float z0 = 0.0f, float z1 = 0.2f,
             std::uint32_t mat = 0) {
  auto mesh = ops::text_mesh(text, font, size, z0, z1, mat);
  EXPECT_TRUE(mesh.has_value()) << mesh.error();
  return mesh ? *mesh : Mesh{};
}

// The parts of a text mesh: cap triangles come first (positions 0 .. 2n - 1), walls after.
struct Parts {
  std::size_t n = 0, t = 0, w = 0;
};
Parts parts_of(const Mesh& m) {
  Parts p;
  std::size_t cap_tris = 0;
  std::uint32_t top = 0;
  for (const glm::uvec4& tri : m.tris) {
    const float z = m.positions[tri.x].z;
    if (m.positions[tri.y].z != z || m.positions[tri.z].z != z) break;
    ++cap_tris;
    top = std::max({top, tri.x, tri.y, tri.z});
  }
  p.t = cap_tris / 2;
  p.n = (top + 1) / 2;
  p.w = (m.tris.size() - cap_tris) / 2;
  return p;
}

// Area of the cap facing +Z (the z1 cap when z1 > z0), from its triangles.
double cap_area(const Mesh& m, float z) {
  double area = 0.0;
  for (const glm::uvec4& t : m.tris) {
    const glm::dvec3 a(m.positions[t.x]), b(m.positions[t.y]), c(m.positions[t.z]);
    if (a.z != z || b.z != z || c.z != z) continue;
    area += 0.5 * ((b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x));
  }
  return area;
}

// The area the closed contours cover under a fill rule, by exact spans along 4000 horizontal
// scan lines: winding numbers from the signed crossings, counted where `inside` holds.
template <typename Inside>
double ruled_area(const ops::OutlineCollector& o, Inside inside) {
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (const glm::vec2& p : o.points) lo = std::min(lo, p.y), hi = std::max(hi, p.y);
  const int rows = 4000;
  const double dy = (static_cast<double>(hi) - lo) / rows;
  double area = 0.0;
  std::vector<std::pair<double, int>> crossings;
  for (int r = 0; r < rows; ++r) {
    const double y = lo + (r + 0.5) * dy;
    crossings.clear();
    for (std::size_t c = 0; c < o.contour_count(); ++c) {
      const auto pts = o.contour(c);
      for (std::size_t i = 0; i < pts.size(); ++i) {
        const glm::dvec2 a(pts[i]), b(pts[(i + 1) % pts.size()]);
        if ((a.y <= y) == (b.y <= y)) continue;
        const double x = a.x + (y - a.y) / (b.y - a.y) * (b.x - a.x);
        crossings.emplace_back(x, b.y > a.y ? 1 : -1);
      }
    }
    std::sort(crossings.begin(), crossings.end());
    int winding = 0;
    for (std::size_t i = 0; i + 1 < crossings.size(); ++i) {
      winding += crossings[i].second;
      if (inside(winding)) area += (crossings[i + 1].first - crossings[i].first) * dy;
    }
  }
  return area;
}

// ---------------------------------------------------------------------------------------------

TEST(OpsText, EmptyResults) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::string text, font;
    float size;
  };
  const Case cases[] = {
      {"", "ibm-plex-sans", 1.0f},    {"    ", "ibm-plex-mono", 1.0f}, {"Hi", "IBM-plex-sans", 1.0f},
      {"Hi", "ibm-plex", 1.0f},       {"Hi", "cormorant ", 1.0f},    {"Hi", "", 1.0f},
      {"Hi", "ibm-plex-sans", 0.0f},  {"Hi", "cormorant", -1.0f},    {"Hi", "cormorant", nan},
      {"Hi", "ibm-plex-mono", inf},   {"\xff\xfe", "ibm-plex-sans", 1.0f},
  };
  for (const Case& c : cases) {
    auto mesh = ops::eval(ops::OpList{ops::Text{c.text, c.font, c.size, 0.0f, 1.0f, 0}});
    ASSERT_TRUE(mesh.has_value()) << mesh.error();
    EXPECT_EQ(*mesh, Mesh{}) << "'" << c.text << "' in '" << c.font << "' at " << c.size;
  }
}

TEST(OpsText, LetterOHasAHoleAndWallsOnBothLoops) {
  const Mesh m = text_ok("o", "ibm-plex-sans", 1.0f, 0.0f, 0.2f, 5);
  const Parts p = parts_of(m);
  ASSERT_GT(p.t, 0u);
  EXPECT_EQ(m.positions.size(), 2 * p.n + 4 * p.w);
  EXPECT_EQ(m.tris.size(), 2 * p.t + 2 * p.w);
  EXPECT_EQ(testsupport::mesh_invariant_error(m), "");
  EXPECT_EQ(m.uvs, std::vector<glm::vec2>(m.positions.size(), glm::vec2(0.0f)));
  for (const glm::uvec4& t : m.tris) EXPECT_EQ(t.w, 5u);

  // The centre of the bounds lies in the counter of the o: no cap covers it.
  for (const glm::uvec4& t : m.tris) {
    if (t.x >= 2 * p.n) break;
    const glm::vec2 a(m.positions[t.x]), b(m.positions[t.y]), c(m.positions[t.z]);
    const auto side = [](glm::vec2 u, glm::vec2 v) { return (v.x - u.x) * (0.0f - u.y) - (v.y - u.y) * (0.0f - u.x); };
    const float s0 = side(a, b), s1 = side(b, c), s2 = side(c, a);
    EXPECT_FALSE((s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0));
  }
  // Caps: the z1 cap faces +Z, the z0 cap -Z, with equal areas.
  EXPECT_GT(cap_area(m, 0.2f), 0.05);
  EXPECT_NEAR(cap_area(m, 0.0f), -cap_area(m, 0.2f), 1e-6);

  // The walls' bottom edges chain into exactly two closed loops (outer and counter).
  std::map<std::pair<float, float>, std::pair<float, float>> next;
  for (std::size_t k = 2 * p.n; k < m.positions.size(); k += 4)
    next[{m.positions[k].x, m.positions[k].y}] = {m.positions[k + 1].x, m.positions[k + 1].y};
  ASSERT_EQ(next.size(), p.w);
  std::size_t loops = 0;
  while (!next.empty()) {
    auto start = next.begin()->first, at = start;
    do {
      auto it = next.find(at);
      ASSERT_NE(it, next.end());
      at = it->second;
      next.erase(it);
    } while (at != start);
    ++loops;
  }
  EXPECT_EQ(loops, 2u);

  EXPECT_GT(signed_volume6(m), 1e-4);
  // Pushed down (z1 below z0), the same corners are taken the other way round: still outward.
  const Mesh down = text_ok("o", "ibm-plex-sans", 1.0f, 0.2f, 0.0f, 5);
  EXPECT_NEAR(signed_volume6(down), signed_volume6(m), 1e-6);
  std::vector<glm::uvec4> reversed = m.tris;
  for (glm::uvec4& t : reversed) std::swap(t.y, t.z);
  EXPECT_EQ(down.tris, reversed);
}

TEST(OpsText, OverlappingContoursFillByTheNonZeroRule) {
  // Plex Sans "$" and Cormorant "#" draw overlapping contours; an even-odd fill leaves holes.
  const std::pair<const char*, const char*> cases[] = {{"$", "ibm-plex-sans"}, {"#", "cormorant"}};
  for (const auto& [text, font] : cases) {
    auto outline = ops::layout_text(text, font, 10.0f);
    ASSERT_TRUE(outline.has_value()) << outline.error();
    const double nonzero = ruled_area(*outline, [](int w) { return w != 0; });
    const double even_odd = ruled_area(*outline, [](int w) { return w % 2 != 0; });
    EXPECT_LT(even_odd, nonzero * 0.95) << text;  // the case tells the rules apart
    const Mesh m = text_ok(text, font, 10.0f, 0.0f, 1.0f);
    EXPECT_NEAR(cap_area(m, 1.0f), nonzero, nonzero * 0.005) << text << " in " << font;
  }
}

TEST(OpsText, LayoutOnOneBaselineCentredByBounds) {
  const char* fonts[] = {"ibm-plex-sans", "ibm-plex-mono", "cormorant"};
  for (const char* font : fonts) {
    auto a = ops::layout_text("a", font, 2.0f);
    auto b = ops::layout_text("b", font, 2.0f);
    auto ab = ops::layout_text("ab", font, 2.0f);
    ASSERT_TRUE(a && b && ab);
    // The pen advanced by size / 1000 * advance(a): b's outline sits that far along X.
    ASSERT_GT(a->x_offset, 0.5f);
    ASSERT_EQ(ab->points.size(), a->points.size() + b->points.size());
    for (std::size_t i = 0; i < b->points.size(); ++i) {
      EXPECT_NEAR(ab->points[a->points.size() + i].x, b->points[i].x + a->x_offset, 1e-4f);
      EXPECT_EQ(ab->points[a->points.size() + i].y, b->points[i].y);
    }

    const Mesh m = text_ok("ab", font, 2.0f);
    const testsupport::MeshBounds box = testsupport::bounds(m);
    EXPECT_NEAR(box.centre().x, 0.0, 1e-5) << font;
    EXPECT_NEAR(box.centre().y, 0.0, 1e-5) << font;
    EXPECT_NEAR(box.size().x, ab->x_offset, 0.4) << font;  // about two glyphs wide, on one line

    // An unmapped character (private use) and invalid UTF-8 neither draw nor advance.
    EXPECT_EQ(text_ok("a\xee\x80\x80" "b", font, 2.0f), m) << font;
    EXPECT_EQ(text_ok("a\xff\xc0\xed\xa0\x80" "b", font, 2.0f), m) << font;
    // A newline starts no second line: the height is that of "ab".
    EXPECT_EQ(testsupport::bounds(text_ok("a\nb", font, 2.0f)).size().y, box.size().y) << font;
  }
}

TEST(OpsText, SameTextTwiceGivesTheSameMesh) {
  const std::string line = "Korvane & $ # @ 0123";
  EXPECT_EQ(text_ok(line, "cormorant", 1.5f, -0.1f, 0.1f, 2), text_ok(line, "cormorant", 1.5f, -0.1f, 0.1f, 2));
}

TEST(OpsText, TextEvaluatesInAnOpList) {
  auto mesh = ops::eval(ops::OpList{ops::Cube{1.0f, 1}, ops::Text{"Hi", "ibm-plex-mono", 1.0f, 0.0f, 0.1f, 4}});
  ASSERT_TRUE(mesh.has_value()) << mesh.error();
  const Mesh text = text_ok("Hi", "ibm-plex-mono", 1.0f, 0.0f, 0.1f, 4);
  ASSERT_EQ(mesh->positions.size(), 24 + text.positions.size());
  ASSERT_EQ(mesh->tris.size(), 12 + text.tris.size());
  for (std::size_t i = 0; i < text.tris.size(); ++i)
    EXPECT_EQ(mesh->tris[12 + i], text.tris[i] + glm::uvec4(24, 24, 24, 0));
}

TEST(OpsText, UnboundedTextFailsWithTheSizeLimit) {
  const std::string huge(400'000, '@');
  auto mesh = ops::eval(ops::OpList{ops::Text{huge, "cormorant", 1.0f, 0.0f, 1.0f, 0}});
  ASSERT_FALSE(mesh.has_value());
  EXPECT_TRUE(mesh.error().starts_with("op graph too large: Text would make more than ")) << mesh.error();
  EXPECT_TRUE(mesh.error().ends_with(" positions (limit 32000000)")) << mesh.error();
}

TEST(OpsText, CollectorFlattensAndFlushes) {
  ops::OutlineCollector c;
  c.scale = 0.5f;
  c.x_offset = 10.0f;
  c.quad_to(1, 1, 2, 2);  // no open contour: ignored
  c.curve_to(1, 1, 2, 2, 3, 3);
  EXPECT_TRUE(c.current.empty());

  c.move_to(0, 0);
  EXPECT_EQ(c.current.front(), glm::vec2(10.0f, 0.0f));
  c.quad_to(2, 4, 4, 0);
  ASSERT_EQ(c.current.size(), 11u);
  EXPECT_EQ(c.current.back(), glm::vec2(12.0f, 0.0f));
  EXPECT_NEAR(c.current[5].x, 11.0f, 1e-6f);  // t = 0.5 on the parabola
  EXPECT_NEAR(c.current[5].y, 1.0f, 1e-6f);
  c.curve_to(4, 2, 0, 2, 0, 0);  // back to the start: the closing point is dropped
  ASSERT_EQ(c.current.size(), 23u);
  c.move_to(8, 8);  // flushes
  ASSERT_EQ(c.contour_count(), 1u);
  EXPECT_EQ(c.contour(0).size(), 22u);
  c.line_to(9, 9);  // a two-point contour is discarded
  c.close();
  EXPECT_EQ(c.contour_count(), 1u);
  c.move_to(0, 0);
  c.line_to(1, 0);
  c.line_to(0, 0);  // three points, the last equal to the first: two remain, still kept
  c.flush();
  ASSERT_EQ(c.contour_count(), 2u);
  EXPECT_EQ(c.contour(1).size(), 2u);
  EXPECT_TRUE(c.current.empty());
}

TEST(OpsText, EachFontParsesWithAThousandUnitsPerEm) {
  for (const char* font : {"ibm-plex-sans", "ibm-plex-mono", "cormorant"}) {
    const auto bytes = ops::font_file(font);
    ASSERT_FALSE(bytes.empty()) << font;
    FT_Library lib = nullptr;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()), static_cast<FT_Long>(bytes.size()),
                                 0, &face),
              0)
        << font;
    EXPECT_EQ(face->units_per_EM, 1000) << font;
    EXPECT_TRUE(FT_IS_SCALABLE(face)) << font;
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
  }
  EXPECT_TRUE(ops::font_file("helvetica").empty());
}

}  // namespace
