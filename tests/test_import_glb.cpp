// GLB container, accessors and node transforms, on hand-made and hostile files.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "import/import.hpp"
#include "support/glb_builder.hpp"
#include "support/support.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The largest single allocation made while a test watches, to show that hostile counts are
// refused before anything is sized by them.
static std::atomic<std::size_t> g_largest_allocation{0};
// Records the largest request size seen, so a test can reset the counter, run hostile input and
// check that nothing was sized by a huge count. Memory comes from malloc, and a failed malloc
// throws bad_alloc as operator new must.
void* operator new(std::size_t n) {
  std::size_t seen = g_largest_allocation.load();
  // On failure compare_exchange_weak reloads `seen`, so the loop retries until the stored maximum
  // is at least n or another thread stored something larger. Spurious failures only cost another
  // pass.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // malloc(0) may return null, which would be taken for failure; asking for one byte keeps
  // zero-size new non-null.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both deletes must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nlohmann::json;
using testsupport::bin_chunk;
using testsupport::glb_container;
using testsupport::GlbBuilder;
using testsupport::json_chunk;
using testsupport::to_bytes;

// Turns the split result into one string, "ok" or the error text, so table cases compare with a
// single EXPECT_EQ.
std::string split_error(const std::vector<std::byte>& bytes) {
  auto r = import::split_glb(bytes);
  return r ? "ok" : r.error();
}

TEST(GlbContainer, RefusesWhatIsNotAContainer) {
  // The explicit length keeps the embedded zero bytes, which would otherwise end the literal
  // early, and gives a 12-byte header with no chunks after it.
  auto header = to_bytes(std::string_view("glTF\2\0\0\0\0\0\0\0", 12));
  // Guards the cases below: if the literal were cut short, the "no JSON chunk" cases would test
  // the magic check instead.
  ASSERT_EQ(header.size(), 12u);
  struct Case { std::vector<std::byte> bytes; std::string want; };
  std::vector<Case> cases = {
      {{}, "not a GLB file (magic mismatch)"},
      {to_bytes(std::string_view("glTF\2\0\0\0\0\0\0", 11)), "not a GLB file (magic mismatch)"},  // 11 bytes
      {to_bytes(std::string_view("gltf\2\0\0\0\0\0\0\0", 12)), "not a GLB file (magic mismatch)"},
      {header, "GLB: no JSON chunk"},
      {glb_container({bin_chunk(to_bytes("abcd"))}), "GLB: no JSON chunk"},
      {glb_container({testsupport::chunk("UNKN", to_bytes("{}  "))}), "GLB: no JSON chunk"},
  };
  // 12 header bytes plus 7 zeros: too few to hold an 8-byte chunk header, so no chunk is found and
  // the error is the missing JSON chunk.
  auto nineteen = header;
  nineteen.resize(19, std::byte{0});
  cases.push_back({nineteen, "GLB: no JSON chunk"});
  for (const auto& c : cases) EXPECT_EQ(split_error(c.bytes), c.want) << c.bytes.size() << " bytes";
}

TEST(GlbContainer, LaterChunksReplaceEarlierOnes) {
  // Order is JSON, BIN, JSON, unknown, BIN: each kind's last chunk should win, and the unknown
  // chunk is skipped.
  auto bytes = glb_container({json_chunk(R"({"first":1})"), bin_chunk(to_bytes("AAAA")), json_chunk(R"({"second":2})"),
                              testsupport::chunk("UNKN", to_bytes("xxxx")), bin_chunk(to_bytes("BBBBBBBB"))});
  auto glb = import::split_glb(bytes);
  ASSERT_TRUE(glb) << glb.error();
  EXPECT_EQ(glb->doc, json({{"second", 2}}));
  EXPECT_EQ(glb->bin, to_bytes("BBBBBBBB"));
}

TEST(GlbContainer, JsonChunkErrors) {
  // A bad JSON chunk ends the split even when a good one follows.
  auto bad_first = glb_container({json_chunk("{]"), json_chunk("{}")});
  // The first chunk's syntax error is returned although the second JSON chunk would parse.
  EXPECT_THAT(split_error(bad_first), testing::StartsWith("GLB JSON: "));
  // Space padding is white space; zero-byte padding is trailing garbage.
  EXPECT_EQ(split_error(glb_container({json_chunk("{\"a\":1} ")})), "ok");
  // The length 8 keeps the trailing zero byte, which the parser sees as a character after the
  // value.
  EXPECT_THAT(split_error(glb_container({json_chunk(std::string_view("{\"a\":1}\0", 8))})), testing::StartsWith("GLB JSON: "));
  // Quoted bytes of the file never reach the message unprintable.
  auto message = split_error(glb_container({json_chunk("{\"a\":\x01\x7f}")}));
  EXPECT_THAT(message, testing::StartsWith("GLB JSON: "));
  // Every character of the message must be printable ASCII, 0x20 through 0x7e.
  for (char c : message) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  // Hostile nesting is refused before the tree reader sees it.
  std::string deep(100000, '[');
  EXPECT_THAT(split_error(glb_container({json_chunk(deep)})), testing::HasSubstr("nested deeper than"));
  std::string flood = "[";
  // Emits max_json_values zeros, and the final "0]" adds one more, so the array holds one number
  // past the limit even before the array itself is counted.
  for (std::size_t i = 0; i < import::max_json_values; ++i) flood += "0,";
  EXPECT_THAT(split_error(glb_container({json_chunk(flood + "0]")})), testing::HasSubstr("more than"));
  // Brackets inside strings do not count as nesting.
  EXPECT_EQ(split_error(glb_container({json_chunk("{\"k\":\"" + std::string(1000, '[') + "\\\"\"}")})), "ok");
}

TEST(GlbContainer, ChunksRunningPastTheEndAreCut) {
  // BIN declares 1000 bytes but 8 follow: the split keeps the 8, accessors past them fail.
  auto chunk = bin_chunk(to_bytes("\1\2\3\4\5\6\7\x08"));
  // The chunk header now claims 1000 bytes while only 8 payload bytes follow in the file.
  chunk.declared = 1000;
  // Both accessors read unsigned bytes (5121) from view 0: 8 elements fit the 8 kept bytes, 9 need
  // one byte more.
  json doc = {{"bufferViews", json::array({{{"buffer", 0}}})},
              {"accessors", {{{"bufferView", 0}, {"componentType", 5121}, {"count", 8}},
                             {{"bufferView", 0}, {"componentType", 5121}, {"count", 9}}}}};
  auto glb = import::split_glb(glb_container({json_chunk(doc.dump()), chunk}));
  ASSERT_TRUE(glb) << glb.error();
  EXPECT_EQ(glb->bin.size(), 8u);
  // The last argument is the component count per element, 1 here.
  EXPECT_TRUE(import::read_accessor(glb->doc, glb->bin, 0, 1));
  EXPECT_EQ(import::read_accessor(glb->doc, glb->bin, 1, 1).error(), "accessor: out of bounds");
  // Fewer than 8 bytes after the last chunk are ignored.
  auto tail = glb_container({json_chunk("{}")});
  // Seven bytes after the last complete chunk, one short of a chunk header, so they are not read
  // as a chunk.
  tail.resize(tail.size() + 7, std::byte{1});
  EXPECT_EQ(split_error(tail), "ok");
}

// A document whose accessor 0 is described by `fields`, over the BIN bytes `bin`, view 0 whole.
struct One {
  // Holds bufferViews[0] and accessors[0] only; with no "buffers" entry, buffer 0 is the BIN bytes
  // in `bin`.
  json doc;
  std::vector<std::byte> bin;
};
// Sets buffer 0 only when the caller's view names none, so a case can point the view at buffer 1
// to reach a missing buffer.
One one(json fields, std::vector<std::byte> bin, json view = json::object()) {
  if (!view.contains("buffer")) view["buffer"] = 0;
  json doc = {{"bufferViews", json::array({view})}, {"accessors", json::array({fields})}};
  return {doc, std::move(bin)};
}
template <class T>
std::vector<std::byte> raw(std::vector<T> v) {
  return to_bytes(std::span<const T>(v));
}

TEST(GlbAccessor, ComponentTypes) {
  struct Case {
    int type;
    std::vector<std::byte> bytes;
    std::vector<float> plain, normalized;
  };
  // 5120: -128/127 is below -1 and clamps to -1. 5125: 16777217 is 2^24+1, which a float cannot
  // hold, so the plain read rounds to 16777216, while the normalized value is divided by
  // 4294967295 in double first. 5126 floats are the same with normalized set or not.
  const std::vector<Case> cases = {
      {5120, raw<std::int8_t>({-128, 127, -1}), {-128, 127, -1}, {-1, 1, -1.0f / 127}},
      {5121, raw<std::uint8_t>({0, 200, 255}), {0, 200, 255}, {0, 200.0f / 255, 1}},
      {5122, raw<std::int16_t>({-32768, 32767, 0}), {-32768, 32767, 0}, {-1, 1, 0}},
      {5123, raw<std::uint16_t>({65535, 1, 0}), {65535, 1, 0}, {1, 1.0f / 65535, 0}},
      {5125, raw<std::uint32_t>({16777217, 7, 0}), {16777216, 7, 0}, {float(16777217.0 / 4294967295.0), float(7.0 / 4294967295.0), 0}},
      {5126, raw<float>({1.5f, -0.0f, 3e38f}), {1.5f, -0.0f, 3e38f}, {1.5f, -0.0f, 3e38f}},
  };
  for (const auto& c : cases) {
    // Each case is read twice, once plain and once normalized, against its two expected lists.
    for (bool norm : {false, true}) {
      json fields = {{"bufferView", 0}, {"componentType", c.type}, {"count", 3}, {"normalized", norm}};
      auto d = one(fields, c.bytes);
      auto got = import::read_accessor(d.doc, d.bin, 0, 1);
      ASSERT_TRUE(got) << c.type << ": " << got.error();
      EXPECT_EQ(*got, norm ? c.normalized : c.plain) << c.type << (norm ? " normalized" : "");
    }
  }
  auto d = one({{"bufferView", 0}, {"count", 1}}, raw<float>({2.5f}));
  EXPECT_EQ(import::read_accessor(d.doc, d.bin, 0, 1).value(), std::vector<float>{2.5f}) << "no componentType reads floats";
  // Index accessors read as integers, exact past 2^24.
  auto idx = one({{"bufferView", 0}, {"componentType", 5125}, {"count", 2}}, raw<std::uint32_t>({16777217, 4294967295u}));
  EXPECT_EQ(import::read_index_accessor(idx.doc, idx.bin, 0).value(), (std::vector<std::uint32_t>{16777217, 4294967295u}));
  // Float indices: -2 and NaN become 0, and 1e20 saturates to 4294967295.
  auto neg = one({{"bufferView", 0}, {"componentType", 5126}, {"count", 3}}, raw<float>({-2.0f, NAN, 1e20f}));
  EXPECT_EQ(import::read_index_accessor(neg.doc, neg.bin, 0).value(), (std::vector<std::uint32_t>{0, 0, 4294967295u}));
}

TEST(GlbAccessor, Errors) {
  // 32 bytes, 8 floats; every error case reads from this one view.
  const auto bytes = raw<float>({1, 2, 3, 4, 5, 6, 7, 8});
  // 2^62 floats of 4 bytes make 2^64 bytes, which wraps to 0 in 64-bit arithmetic, so an unchecked
  // size product would pass a bounds test.
  const std::uint64_t huge = std::uint64_t(1) << 62;
  struct Case { json fields; json view; std::string want; };
  // A float count (3.0) and a negative count read as no count; componentTypes 5124 and 7 are
  // outside the set in ComponentTypes. For a view: count 9 needs 36 of 32 bytes, offset 24 plus 3
  // floats ends at 36, and offsets ~0 plus the view's 8 wrap round to 7. With stride 0 every
  // element reads the same bytes, yet count 9 is still refused.
  const std::vector<Case> cases = {
      {{{"bufferView", 0}}, {}, "accessor: no count"},
      {{{"bufferView", 0}, {"count", 3.0}}, {}, "accessor: no count"},
      {{{"bufferView", 0}, {"count", -1}}, {}, "accessor: no count"},
      {{{"bufferView", 0}, {"count", 1}, {"componentType", 5124}}, {}, "accessor: componentType 5124 unsupported"},
      {{{"bufferView", 0}, {"count", 1}, {"componentType", 7}}, {}, "accessor: componentType 7 unsupported"},
      {{{"count", 1}}, {}, "accessor: sparse/no view"},
      {{{"count", 1}, {"sparse", {{"count", 1}}}}, {}, "accessor: sparse/no view"},
      {{{"bufferView", 1}, {"count", 1}}, {}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", 1}}, {{"buffer", 1}}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", 9}}, {}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", 3}, {"byteOffset", 24}}, {}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", huge}}, {{"byteStride", 0}}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", 9}}, {{"byteStride", 0}}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", 2}}, {{"byteStride", huge}}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", 1}, {"byteOffset", ~std::uint64_t(0)}}, {{"byteOffset", 8}}, "accessor: out of bounds"},
      {{{"bufferView", 0}, {"count", huge}}, {}, "accessor: out of bounds"},
  };
  // Resets the high-water mark so only allocations made while reading the table count.
  g_largest_allocation = 0;
  for (const auto& c : cases) {
    json view = c.view.is_null() ? json::object() : c.view;
    auto d = one(c.fields, bytes, view);
    auto got = import::read_accessor(d.doc, d.bin, 0, 1);
    EXPECT_EQ(got ? "ok" : got.error(), c.want) << c.fields.dump() << " view " << view.dump();
  }
  // One MiB is far below what a count of 2^62 would ask for.
  EXPECT_LT(g_largest_allocation.load(), std::size_t(1) << 20) << "a hostile count sized an allocation";

  // Buffer 0 with a "uri" is not the BIN chunk: its bytes are never read, and the uri never followed.
  auto d = one({{"bufferView", 0}, {"count", 1}}, bytes);
  // buffers[0] now has a uri and claims 32 bytes, but the read still fails, so its bytes are not
  // taken from the BIN chunk.
  d.doc["buffers"] = json::array({{{"byteLength", 32}, {"uri", "file:///etc/passwd"}}});
  EXPECT_EQ(import::read_accessor(d.doc, d.bin, 0, 1).error(), "accessor: out of bounds");
  // An accessor index past the list reads a null accessor.
  EXPECT_EQ(import::read_accessor(d.doc, d.bin, 5, 1).error(), "accessor: no count");
}

TEST(GlbAccessor, StridesAndEmptyResults) {
  // Three 12-byte elements, each two floats and then a filler 9.
  const auto bytes = raw<float>({1, 2, 9, 3, 4, 9, 5, 6, 9});
  auto strided = one({{"bufferView", 0}, {"count", 3}}, bytes, {{"byteStride", 12}});
  // Stride 12 with 2 components takes the first two floats of each element and skips each 9.
  EXPECT_EQ(import::read_accessor(strided.doc, strided.bin, 0, 2).value(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  auto same_place = one({{"bufferView", 0}, {"count", 3}, {"byteOffset", 4}}, bytes, {{"byteStride", 0}});
  // Stride 0 with offset 4 reads the same float, 2, for all three elements.
  EXPECT_EQ(import::read_accessor(same_place.doc, same_place.bin, 0, 1).value(), (std::vector<float>{2, 2, 2}));
  auto unaligned = one({{"bufferView", 0}, {"count", 1}, {"componentType", 5123}, {"byteOffset", 1}}, raw<std::uint8_t>({0, 1, 2, 0}));
  // At byte offset 1 the uint16 is made of bytes 1 and 2, read little-endian: 1 + 2*256 = 513, and
  // the odd offset is accepted.
  EXPECT_EQ(import::read_accessor(unaligned.doc, unaligned.bin, 0, 1).value(), std::vector<float>{513});
  auto none = one({{"bufferView", 0}, {"count", 0}}, {});
  // Count 0 over an empty BIN reads an empty list and does not fail.
  EXPECT_TRUE(import::read_accessor(none.doc, none.bin, 0, 3).value().empty());
  auto zero_components = one({{"bufferView", 0}, {"count", 2}}, bytes);
  // Zero components per element give no values even though two elements exist.
  EXPECT_TRUE(import::read_accessor(zero_components.doc, zero_components.bin, 0, 0).value().empty());
}

TEST(GlbAccessor, SparseSubstitution) {
  GlbBuilder b;
  // The add_bytes results are byte offsets into b.bin, used below to patch index bytes in place.
  auto base = b.add_bytes(to_bytes(std::span<const float>(std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3})));
  auto idx = b.add_bytes(to_bytes(std::span<const std::uint16_t>(std::vector<std::uint16_t>{1, 3})));
  auto val = b.add_bytes(to_bytes(std::span<const float>(std::vector<float>{10, 11, 30, 31})));
  b.view(base, 32);
  b.view(idx, 4);
  b.view(val, 16);
  // Builds accessor 0: 4 elements over view 0, with `count` substitutions whose uint16 indices
  // come from view 1 and values from view 2; `indices_extra` overrides fields of the index block.
  auto sparse = [](int count, json indices_extra = json::object()) {
    json indices = {{"bufferView", 1}, {"componentType", 5123}};
    indices.update(indices_extra);
    return json{{"bufferView", 0}, {"count", 4}, {"sparse", {{"count", count}, {"indices", indices}, {"values", {{"bufferView", 2}}}}}};
  };
  b.accessor(sparse(2));
  // Indices 1 and 3 replace pairs (1,1) and (3,3) with (10,11) and (30,31).
  EXPECT_EQ(import::read_accessor(b.doc, b.bin, 0, 2).value(), (std::vector<float>{0, 0, 10, 11, 2, 2, 30, 31}));

  // Sparse indices past the count, runs past the BIN chunk, and a malformed block all fail.
  auto fails = [&](json acc) {
    // Works on a copy so each failing accessor leaves b.doc for the duplicate check below.
    auto d = b.doc;
    d["accessors"] = json::array({acc});
    auto r = import::read_accessor(d, b.bin, 0, 2);
    return r ? std::string("ok") : r.error();
  };
  json shrunk = sparse(2);
  // With 3 elements, index 3 is past the end.
  shrunk["count"] = 3;
  EXPECT_EQ(fails(shrunk), "accessor: out of bounds");
  // 5 substitutions over 4 elements.
  EXPECT_EQ(fails(sparse(5)), "accessor: bad sparse") << "more substitutions than elements";
  // Offset 1000 moves the indices past the BIN bytes.
  EXPECT_EQ(fails(sparse(2, {{"byteOffset", 1000}})), "accessor: out of bounds");
  // Float indices (5126) are refused for a sparse index block.
  EXPECT_EQ(fails(sparse(2, {{"componentType", 5126}})), "accessor: bad sparse");
  json not_object = sparse(1);
  not_object["sparse"] = 3;
  EXPECT_EQ(fails(not_object), "accessor: bad sparse");
  // Indices must increase strictly.
  auto dup = b;
  dup.bin[idx + 2] = std::byte{1};
  dup.bin[idx + 3] = std::byte{0};
  EXPECT_EQ(import::read_accessor(dup.doc, dup.bin, 0, 2).error(), "accessor: bad sparse");
}

// w = 1 makes the matrix's translation column apply to the point.
glm::vec3 apply(const glm::mat4& m, glm::vec3 p) { return glm::vec3(m * glm::vec4(p, 1.0f)); }

void expect_near(glm::vec3 got, glm::vec3 want, const std::string& what) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " axis " << i;
}

TEST(GlbNode, LocalTransforms) {
  struct Case { json node; glm::vec3 at_one; };
  // Each case maps (1,1,1). A non-object node, empty rotations, zero or non-unit identity
  // quaternions, wrong-length arrays and out-of-float-range rotations give identity. A 15-entry
  // matrix is ignored and the translation applies. In the 16-entry matrix the "x" entry reads as
  // 0: x = 2+1, y = 0+2, z = 1+3. A quarter turn about y sends z from 1 to -1, and (0,2,0,2) is
  // normalized to the same turn. Missing or non-number scale entries read as 1 and extra
  // translation entries are ignored.
  const std::vector<Case> cases = {
      {json::object(), {1, 1, 1}},
      {json(5), {1, 1, 1}},
      {{{"matrix", std::vector<int>(15, 0)}, {"translation", {1, 2, 3}}}, {2, 3, 4}},
      {{{"matrix", {2, 0, 0, 0, 0, "x", 0, 0, 0, 0, 1, 0, 1, 2, 3, 1}}}, {3, 2, 4}},
      {{{"rotation", {0, 0, 0, 0}}}, {1, 1, 1}},
      {{{"rotation", {0, 0, 0, 2}}}, {1, 1, 1}},
      {{{"rotation", {0, 0, 0, 0, 0}}}, {1, 1, 1}},
      {{{"rotation", json::array()}}, {1, 1, 1}},
      {{{"rotation", {1e39, 0, 0, 1}}}, {1, 1, 1}},
      {{{"rotation", {1e-39, 0, 0, 0}}}, {1, 1, 1}},
      {{{"rotation", {0, 0.70710677, 0, 0.70710677}}}, {1, 1, -1}},
      {{{"rotation", {0, 2, 0, 2}}}, {1, 1, -1}},
      {{{"translation", {1}}, {"scale", {2, "x"}}}, {3, 1, 1}},
      {{{"translation", {1, 2, 3, 4}}, {"scale", {2, 3, 4}}}, {3, 5, 7}},
      {{{"scale", {2, 1, 1}}, {"translation", "no"}}, {2, 1, 1}},
  };
  for (const auto& c : cases) expect_near(apply(import::node_local(c.node), {1, 1, 1}), c.at_one, c.node.dump());
}

TEST(GlbCorpus, HostileFilesEndInATextOrAModel) {
  KV_CORPUS_OR_SKIP(dir, "glb");
  // Files that must load and give a model with no positions.
  const std::set<std::string> must_load = {"glb-valid.glb",        "glb-valid_buffer.glb",       "buffer-valid.glb",
                                           "buffer-valid_placeholder.glb", "image-valid.glb", "glb-two_images.glb",
                                           "glb-two_valid_json_chunks.glb"};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".glb") continue;
    ++files;
    const auto name = entry.path().filename().string();
    auto model = import::load_glb(entry.path());
    // Files outside the list may load or fail, but any failure must carry a message.
    if (must_load.contains(name)) {
      ASSERT_TRUE(model) << name << ": " << model.error();
      EXPECT_TRUE(model->positions.empty()) << name;
    } else if (!model) {
      EXPECT_FALSE(model.error().empty()) << name;
    }
  }
  // The corpus folder must hold exactly 37 .glb files.
  EXPECT_EQ(files, 37);
  EXPECT_EQ(import::load_glb(dir / "glb-empty_file.glb").error(), "not a GLB file (magic mismatch)");
  EXPECT_THAT(import::load_glb(dir / "glb-invalid_json_chunk.glb").error(), testing::StartsWith("GLB JSON: "));
  EXPECT_EQ(import::load_glb(dir / "glb-only_bin_chunk.glb").error(), "GLB: no JSON chunk");
}

}  // namespace
