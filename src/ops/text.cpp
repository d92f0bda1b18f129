// The Text op: FreeType reads the embedded font's outlines, the collector flattens them, the GLU
// tessellator fills them under the non-zero rule, and the fill is extruded into caps and walls.
#include "ops/text.hpp"

#include <GL/glu.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include "ops/arms.hpp"
#include "resources/resources.hpp"

namespace ops {

// ---------------------------------------------------------------------------------------------
// Outline collector

void OutlineCollector::move_to(float x, float y) {
  // Starting a new contour first stores the previous one. Points are mapped by the layout's scale
  // and shifted right by the pen's x_offset.
  flush();
  current.emplace_back(x * scale + x_offset, y * scale);
}

void OutlineCollector::line_to(float x, float y) { current.emplace_back(x * scale + x_offset, y * scale); }

void OutlineCollector::quad_to(float x1, float y1, float x, float y) {
  // A curve with no start point is ignored.
  if (current.empty()) return;
  const glm::vec2 p0 = current.back();
  const glm::vec2 c(x1 * scale + x_offset, y1 * scale);
  const glm::vec2 p1(x * scale + x_offset, y * scale);
  // Ten samples at t = 0.1 .. 1 follow the current point. At t = 1, u is 0, so the last sample
  // lands exactly on the end point.
  for (int k = 1; k <= 10; ++k) {
    const float t = static_cast<float>(k) / 10.0f;
    const float u = 1.0f - t;
    current.push_back(u * u * p0 + 2.0f * u * t * c + t * t * p1);
  }
}

void OutlineCollector::curve_to(float x1, float y1, float x2, float y2, float x, float y) {
  if (current.empty()) return;
  const glm::vec2 p0 = current.back();
  const glm::vec2 c1(x1 * scale + x_offset, y1 * scale);
  const glm::vec2 c2(x2 * scale + x_offset, y2 * scale);
  const glm::vec2 p1(x * scale + x_offset, y * scale);
  // A cubic gets twelve samples, with the same exact end point at t = 1.
  for (int k = 1; k <= 12; ++k) {
    const float t = static_cast<float>(k) / 12.0f;
    const float u = 1.0f - t;
    current.push_back(u * u * u * p0 + 3.0f * u * u * t * c1 + 3.0f * u * t * t * c2 + t * t * t * p1);
  }
}

void OutlineCollector::flush() {
  // Contours of two points or fewer enclose no area and are dropped.
  if (current.size() > 2) {
    // A contour that returns to its start repeats that point. The copy is removed so the closing
    // edge stays implicit.
    if (current.back().x == current.front().x && current.back().y == current.front().y) current.pop_back();
    starts.push_back(static_cast<std::uint32_t>(points.size()));
    points.insert(points.end(), current.begin(), current.end());
  }
  current.clear();
}

std::span<const glm::vec2> OutlineCollector::contour(std::size_t i) const {
  const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : points.size();
  return std::span<const glm::vec2>(points).subspan(starts[i], end - starts[i]);
}

// ---------------------------------------------------------------------------------------------
// Fonts and layout

namespace {

struct FontEntry {
  std::string_view name;
  std::string_view resource;
};
// These are the only fonts a Text op can name. An unknown name gives an empty result rather than
// an error.
constexpr FontEntry kFonts[] = {
    {"ibm-plex-sans", "fonts/ibm-plex-sans/IBMPlexSans_400Regular.ttf"},
    {"ibm-plex-mono", "fonts/ibm-plex-mono/IBMPlexMono_400Regular.ttf"},
    {"cormorant", "fonts/cormorant/CormorantGaramond_500Medium.ttf"},
};

std::string ft_reason(FT_Error error) {
  const char* text = FT_Error_String(error);
  // FT_Error_String gives null when FreeType has no text for the code, so the number is reported
  // instead.
  return text != nullptr ? std::string(text) : fmt::format("FreeType error {}", error);
}

// One FreeType library and face over embedded bytes, released together.
class FontFace {
 public:
  FontFace() = default;
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  // The face is released before the library it was created from.
  ~FontFace() {
    if (face_ != nullptr) FT_Done_Face(face_);
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }

  [[nodiscard]] std::expected<void, std::string> open(std::span<const std::byte> bytes) {
    // An empty span is what font_file gives for an unknown font or a missing resource.
    if (bytes.empty()) return std::unexpected(std::string("parse bundled font: font file not embedded"));
    if (FT_Error e = FT_Init_FreeType(&library_); e != 0) return std::unexpected("parse bundled font: " + ft_reason(e));
    // FreeType reads the bytes in place, so the embedded resource must outlive the face.
    if (FT_Error e = FT_New_Memory_Face(library_, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                        static_cast<FT_Long>(bytes.size()), 0, &face_);
        e != 0) {
      // Cleared so that the destructor frees only the library.
      face_ = nullptr;
      return std::unexpected("parse bundled font: " + ft_reason(e));
    }
    // layout_text divides by units_per_EM to get the scale, so zero is refused here.
    if (face_->units_per_EM == 0) return std::unexpected(std::string("parse bundled font: no units per em"));
    for (FT_Int i = 0; i < face_->num_charmaps; ++i)
      if (face_->charmaps[i]->encoding == FT_ENCODING_UNICODE) unicode_maps_.push_back(face_->charmaps[i]);
    return {};
  }

  [[nodiscard]] FT_Face face() const { return face_; }

  // The glyph of a character from the first Unicode character map that maps it; 0 when none does.
  [[nodiscard]] FT_UInt glyph_of(std::uint32_t ch) {
    for (FT_CharMap map : unicode_maps_) {
      // The active map is switched only when needed and stays on the last map tried. A map that
      // cannot be selected is skipped.
      if (face_->charmap != map && FT_Set_Charmap(face_, map) != 0) continue;
      if (const FT_UInt glyph = FT_Get_Char_Index(face_, ch); glyph != 0) return glyph;
    }
    return 0;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  std::vector<FT_CharMap> unicode_maps_;
};

// The next Unicode scalar value of a UTF-8 string from byte `i`, moving `i` past it. An invalid,
// overlong, surrogate or truncated sequence gives nothing and moves past its first byte only.
std::optional<std::uint32_t> next_scalar(std::string_view s, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  // The lead byte gives the length, its payload bits and the smallest value that length may carry.
  // A continuation byte, or a byte of 0xF8 or above, leaves len at 0 and fails.
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
  // The caller keeps i below s.size(), so the subtraction cannot wrap. A sequence running past the
  // end fails.
  bool ok = len != 0 && len <= s.size() - i;
  for (std::size_t k = 1; ok && k < len; ++k) {
    ok = (byte(i + k) & 0xC0) == 0x80;
    // For C3 A9, cp = 0x03 << 6 | 0x29 = 0xE9.
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // A value below min is overlong (C0 80 would decode to 0). A value above 0x10FFFF, or in the
  // surrogate range, is no scalar value.
  if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    // Only the lead byte is passed over, so the next byte is tried as a lead of its own.
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// These are FreeType decomposition callbacks. Each forwards font-unit coordinates to the collector
// passed as user data and returns 0 so decomposition continues.
int on_move(const FT_Vector* to, void* user) {
  static_cast<OutlineCollector*>(user)->move_to(static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}
int on_line(const FT_Vector* to, void* user) {
  static_cast<OutlineCollector*>(user)->line_to(static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}
int on_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
  static_cast<OutlineCollector*>(user)->quad_to(static_cast<float>(c->x), static_cast<float>(c->y),
                                                static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}
int on_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  static_cast<OutlineCollector*>(user)->curve_to(static_cast<float>(c1->x), static_cast<float>(c1->y),
                                                 static_cast<float>(c2->x), static_cast<float>(c2->y),
                                                 static_cast<float>(to->x), static_cast<float>(to->y));
  return 0;
}

// Lays the text out into `out` (scale set by the caller). Stops with the size limit's message
// once the outline points alone would fill half the position budget: every point becomes two
// cap positions, so such a text can never fit.
std::expected<void, std::string> layout_into(FontFace& font, std::string_view text, OutlineCollector& out) {
  // Zero shift and delta hand the callbacks the outline's coordinates unchanged.
  const FT_Outline_Funcs funcs{on_move, on_line, on_conic, on_cubic, 0, 0};
  FT_Face face = font.face();
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<std::uint32_t> ch = next_scalar(text, i);
    // An invalid UTF-8 byte is skipped with no glyph and no advance.
    if (!ch) continue;
    const FT_UInt glyph = font.glyph_of(*ch);
    if (glyph == 0) continue;  // unmapped: no outline, no advance
    // The glyph is loaded unscaled, in font units. A glyph that fails to load, or is not an
    // outline, adds no contours but still advances the pen.
    if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE) == 0 && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
      FT_Outline_Decompose(&face->glyph->outline, &funcs, &out);
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) != 0) advance = 0;
    // The advance is in font units too, so it is scaled like the points: with scale 0.001, an
    // advance of 600 moves the pen 0.6.
    out.x_offset += static_cast<float>(advance) * out.scale;

    // The glyph's last contour stays in current until the next move_to or the final flush, so it
    // is counted too.
    const std::uint64_t positions = 2 * static_cast<std::uint64_t>(out.points.size() + out.current.size());
    if (positions > MAX_POSITIONS)
      return std::unexpected(fmt::format("op graph too large: Text would make more than {} positions (limit {})",
                                         positions, MAX_POSITIONS));
  }
  // Stores the last contour of the last glyph.
  out.flush();
  return {};
}

const FontEntry* find_font(std::string_view font) {
  for (const FontEntry& f : kFonts)
    if (f.name == font) return &f;
  return nullptr;
}

// Rejects NaN, infinities, zero and negative sizes.
bool usable_size(float size) { return std::isfinite(size) && size > 0.0f; }

}  // namespace

std::span<const std::byte> font_file(std::string_view font) {
  const FontEntry* entry = find_font(font);
  // Empty for an unknown font or an absent resource; FontFace::open then reports it.
  if (entry == nullptr) return {};
  auto bytes = resources::get(entry->resource);
  return bytes ? *bytes : std::span<const std::byte>{};
}

std::expected<OutlineCollector, std::string> layout_text(std::string_view text, std::string_view font, float size) {
  OutlineCollector out;
  const FontEntry* entry = find_font(font);
  // An unknown font lays out nothing and is not an error.
  if (entry == nullptr) return out;
  FontFace face;
  if (auto opened = face.open(font_file(font)); !opened) return std::unexpected(std::move(opened.error()));
  // Converts font units to output units: size 2 with 1000 units per em gives 0.002 per unit.
  out.scale = size / static_cast<float>(face.face()->units_per_EM);
  if (auto laid = layout_into(face, text, out); !laid) return std::unexpected(std::move(laid.error()));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Fill

namespace {

// A tessellator vertex: its coordinates and, once the tessellator reports it, its output index.
struct TessVertex {
  GLdouble xyz[3];
  // UINT32_MAX means the tessellator has not yet reported this vertex.
  std::uint32_t index = std::numeric_limits<std::uint32_t>::max();
};

// What the tessellator reports: vertices numbered in first-report order, three indices a
// triangle, vertices it creates at intersections, and its first error.
struct Fill {
  std::vector<glm::vec2> vertices;
  std::vector<std::uint32_t> indices;
  // A deque, because growing it keeps the addresses of earlier elements, which the tessellator
  // holds until the polygon ends.
  std::deque<TessVertex> combined;
  GLenum error = 0;
};

void GLAPIENTRY on_begin(GLenum, void*) {}
void GLAPIENTRY on_edge_flag(GLboolean, void*) {}  // its presence makes the output plain triangles
void GLAPIENTRY on_vertex(void* vertex, void* user) {
  auto* fill = static_cast<Fill*>(user);
  auto* v = static_cast<TessVertex*>(vertex);
  // A vertex is added once, on its first report. Later reports of it reuse its index.
  if (v->index == std::numeric_limits<std::uint32_t>::max()) {
    v->index = static_cast<std::uint32_t>(fill->vertices.size());
    fill->vertices.emplace_back(static_cast<float>(v->xyz[0]), static_cast<float>(v->xyz[1]));
  }
  fill->indices.push_back(v->index);
}
// Intersection vertices get only their coordinates. The output keeps positions alone, so the
// neighbours and weights go unused.
void GLAPIENTRY on_combine(GLdouble coords[3], void* /*near*/[4], GLfloat /*weights*/[4], void** out, void* user) {
  auto* fill = static_cast<Fill*>(user);
  TessVertex& v = fill->combined.emplace_back();
  v.xyz[0] = coords[0];
  v.xyz[1] = coords[1];
  v.xyz[2] = coords[2];
  *out = &v;
}
void GLAPIENTRY on_error(GLenum error, void* user) {
  auto* fill = static_cast<Fill*>(user);
  // Later errors are ignored, so the message names the first.
  if (fill->error == 0) fill->error = error;
}

class Tessellator {
 public:
  // gluNewTess gives null when it cannot allocate; fill_outlines checks get() before use.
  Tessellator() : tess_(gluNewTess()) {}
  ~Tessellator() {
    if (tess_ != nullptr) gluDeleteTess(tess_);
  }
  Tessellator(const Tessellator&) = delete;
  Tessellator& operator=(const Tessellator&) = delete;
  [[nodiscard]] GLUtesselator* get() const { return tess_; }

 private:
  GLUtesselator* tess_;
};

bool finite(glm::vec2 p) { return std::isfinite(p.x) && std::isfinite(p.y); }

// Fills every contour as one closed polygon under the non-zero rule. A contour with a point that
// overflowed single precision is left out (it could only make non-finite geometry).
std::expected<Fill, std::string> fill_outlines(const OutlineCollector& outline) {
  Fill fill;
  fill.vertices.reserve(512);
  fill.indices.reserve(1024);
  // Built once and never resized, so the addresses passed to gluTessVertex stay valid until
  // gluTessEndPolygon. Entry i mirrors outline.points[i].
  std::vector<TessVertex> input(outline.points.size());
  for (std::size_t i = 0; i < input.size(); ++i)
    input[i].xyz[0] = outline.points[i].x, input[i].xyz[1] = outline.points[i].y, input[i].xyz[2] = 0.0;

  Tessellator tess;
  if (tess.get() == nullptr) return std::unexpected(std::string("tessellate text: out of memory"));
  GLUtesselator* t = tess.get();
  gluTessProperty(t, GLU_TESS_WINDING_RULE, GLU_TESS_WINDING_NONZERO);
  // A fixed +Z normal tells the tessellator the outlines lie in the XY plane, rather than having
  // it estimate a normal.
  gluTessNormal(t, 0.0, 0.0, 1.0);
  gluTessCallback(t, GLU_TESS_BEGIN_DATA, reinterpret_cast<_GLUfuncptr>(on_begin));
  gluTessCallback(t, GLU_TESS_EDGE_FLAG_DATA, reinterpret_cast<_GLUfuncptr>(on_edge_flag));
  gluTessCallback(t, GLU_TESS_VERTEX_DATA, reinterpret_cast<_GLUfuncptr>(on_vertex));
  gluTessCallback(t, GLU_TESS_COMBINE_DATA, reinterpret_cast<_GLUfuncptr>(on_combine));
  gluTessCallback(t, GLU_TESS_ERROR_DATA, reinterpret_cast<_GLUfuncptr>(on_error));

  gluTessBeginPolygon(t, &fill);
  for (std::size_t c = 0; c < outline.contour_count(); ++c) {
    const std::span<const glm::vec2> pts = outline.contour(c);
    // A contour with a non-finite point is skipped whole, and its entries in input stay unused.
    if (!std::all_of(pts.begin(), pts.end(), finite)) continue;
    // The index of the contour's first point in points, and so in input.
    const std::size_t first = outline.starts[c];
    gluTessBeginContour(t);
    for (std::size_t k = 0; k < pts.size(); ++k) gluTessVertex(t, input[first + k].xyz, &input[first + k]);
    gluTessEndContour(t);
  }
  gluTessEndPolygon(t);
  if (fill.error != 0)
    return std::unexpected(
        fmt::format("tessellate text: {}", reinterpret_cast<const char*>(gluErrorString(fill.error))));
  // Drops any partial trailing triple, so every three indices form a whole triangle.
  fill.indices.resize(fill.indices.size() - fill.indices.size() % 3);
  return fill;
}

// Cap edges counted by unordered index pair, remembering the direction of the first sighting and
// the order of first sightings (which fixes the order of the walls).
class EdgeCounter {
 public:
  // Capacity is a power of two, at least twice the edge count, and never grows. The table stays at
  // most half full while add is called no more than `edges` times; build_text passes 3t, exactly
  // its number of calls.
  explicit EdgeCounter(std::size_t edges) {
    const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(16, edges * 2));
    // Multiplicative hashing keeps the top log2(capacity) bits of the product: capacity 64 gives
    // shift 58 and slots 0..63.
    shift_ = 64 - std::countr_zero(capacity);
    slots_.assign(capacity, Slot{});
    first_seen_.reserve(edges);
  }

  void add(std::uint32_t from, std::uint32_t to) {
    // Same packing as edge_key, so both directions of an edge share one key.
    const std::uint64_t key = (std::uint64_t{std::min(from, to)} << 32) | std::max(from, to);
    std::size_t i = (key * 0x9E3779B97F4A7C15ull) >> shift_;
    const std::size_t mask = slots_.size() - 1;
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask;
    Slot& s = slots_[i];
    if (s.key == kEmpty) {
      // The first sighting keeps its direction; later sightings only count.
      s = Slot{key, from, to, 1};
      // Slot indices in insertion order, so walls come out in the order the caps' edges were met.
      first_seen_.push_back(static_cast<std::uint32_t>(i));
    } else {
      ++s.count;
    }
  }

  // Calls fn(from, to) for every edge seen exactly once, in first-sighting order.
  template <typename Fn>
  void for_each_outline_edge(Fn&& fn) const {
    for (const std::uint32_t i : first_seen_)
      if (slots_[i].count == 1) fn(slots_[i].from, slots_[i].to);
  }

  [[nodiscard]] std::size_t outline_edges() const {
    std::size_t w = 0;
    for (const std::uint32_t i : first_seen_) w += slots_[i].count == 1;
    return w;
  }

 private:
  static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();
  struct Slot {
    std::uint64_t key = kEmpty;
    std::uint32_t from = 0, to = 0;
    std::uint32_t count = 0;
  };
  std::vector<Slot> slots_;
  std::vector<std::uint32_t> first_seen_;
  int shift_ = 0;
};

// Centres the fill on the origin in X and Y by its bounds (NaN coordinates ignored).
void centre(std::vector<glm::vec2>& vertices) {
  glm::vec2 lo(std::numeric_limits<float>::infinity()), hi(-std::numeric_limits<float>::infinity());
  for (const glm::vec2& v : vertices)
    for (int a = 0; a < 2; ++a) {
      if (std::isnan(v[a])) continue;
      lo[a] = std::min(lo[a], v[a]);
      hi[a] = std::max(hi[a], v[a]);
    }
  // The midpoint of the bounds moves to the origin; Z is set later by the caller.
  const glm::vec2 mid = (lo + hi) * 0.5f;
  for (glm::vec2& v : vertices) v -= mid;
}

}  // namespace

namespace detail {

std::expected<void, std::string> build_text(const Text& op, Mesh& out, Budget& budget) {
  // An unknown font or an unusable size gives an empty mesh, not an error.
  if (find_font(op.font) == nullptr || !usable_size(op.size)) return {};
  auto outline = layout_text(op.text, op.font, op.size);
  if (!outline) return std::unexpected(std::move(outline.error()));
  if (outline->points.empty()) return {};
  auto filled = fill_outlines(*outline);
  if (!filled) return std::unexpected(std::move(filled.error()));
  Fill& fill = *filled;
  const std::size_t n = fill.vertices.size();
  const std::size_t t = fill.indices.size() / 3;
  // The points may all lie in skipped or degenerate contours, leaving no fill.
  if (n == 0) return {};
  centre(fill.vertices);

  // Orient every fill triangle counter-clockwise seen from +Z, then count its edges.
  const auto cross_z = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    const glm::vec2 u = fill.vertices[b] - fill.vertices[a], v = fill.vertices[c] - fill.vertices[a];
    return u.x * v.y - u.y * v.x;
  };
  EdgeCounter edges(3 * t);
  for (std::size_t k = 0; k < t; ++k) {
    std::uint32_t* tri = &fill.indices[3 * k];
    // A clockwise triangle has its last two corners swapped. A zero-area triangle is left as it
    // is.
    if (cross_z(tri[0], tri[1], tri[2]) < 0.0f) std::swap(tri[1], tri[2]);
    // Edges are counted after orienting. An outline edge's stored direction therefore follows its
    // one triangle counter-clockwise, with the fill on its left.
    edges.add(tri[0], tri[1]);
    edges.add(tri[1], tri[2]);
    edges.add(tri[2], tri[0]);
  }
  const std::size_t w = edges.outline_edges();
  // Two caps give 2t triangles and 2n positions, and each wall adds two triangles and four
  // positions. A square letter of 4 vertices, 2 triangles and 4 outline edges charges 12 triangles
  // and 24 positions.
  if (auto ok = budget.charge("Text", 2 * static_cast<std::uint64_t>(t) + 2 * w, 2 * static_cast<std::uint64_t>(n) + 4 * w);
      !ok)
    return ok;

  out.positions.reserve(2 * n + 4 * w);
  out.tris.reserve(2 * t + 2 * w);
  // Positions 0..n-1 form the cap at z0, and n..2n-1 the cap at z1.
  for (const float z : {op.z0, op.z1})
    for (const glm::vec2& v : fill.vertices) out.positions.emplace_back(v.x, v.y, z);
  out.uvs.assign(out.positions.size(), glm::vec2(0.0f));
  const auto n32 = static_cast<std::uint32_t>(n);
  for (std::size_t k = 0; k < t; ++k) {
    const std::uint32_t i0 = fill.indices[3 * k], b = fill.indices[3 * k + 1], c = fill.indices[3 * k + 2];
    // The z1 cap keeps the counter-clockwise order, facing +Z.
    out.tris.push_back({i0 + n32, b + n32, c + n32, op.mat});
    // The z0 cap takes the reverse order, facing -Z.
    out.tris.push_back({c, b, i0, op.mat});
  }
  edges.for_each_outline_edge([&](std::uint32_t from, std::uint32_t to) {
    const glm::vec2 f = fill.vertices[from], e = fill.vertices[to];
    // One wall per outline edge, rising from its z0 copy to its z1 copy.
    out.quad({f.x, f.y, op.z0}, {e.x, e.y, op.z0}, {e.x, e.y, op.z1}, {f.x, f.y, op.z1}, op.mat);
  });
  // Caps and walls face out when the letters are pushed up (z1 above z0); pushed down, they
  // would face in.
  if (op.z1 < op.z0) reverse_winding(out);
  return {};
}

}  // namespace detail

std::expected<Mesh, std::string> text_mesh(std::string_view text, std::string_view font, float size, float z0,
                                           float z1, std::uint32_t mat) {
  Mesh out;
  detail::Budget budget;
  // Wraps the arguments as a Text op, so the standalone call and the op graph share build_text,
  // here under a fresh budget.
  const Text op{std::string(text), std::string(font), size, z0, z1, mat};
  if (auto built = detail::build_text(op, out, budget); !built) return std::unexpected(std::move(built.error()));
  detail::drop_non_finite(out, 0, 0);
  return out;
}

}  // namespace ops
