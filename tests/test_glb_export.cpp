// GLB export: the shared container and its canonical JSON, the op-graph export, the rig clip
// export and the export modes of the command line. Every kind of file we write is also put
// through the Khronos validator (tests/support/validate_glb.mjs).
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "anim/anim.hpp"
#include "avatar/avatar.hpp"
#include "avatar_export/avatar_export.hpp"
#include "avatar_rig/avatar_rig.hpp"
#include "cli/cli.hpp"
#include "glb_write/glb_write.hpp"
#include "import/import.hpp"
#include "mesh_export/mesh_export.hpp"
#include "ops/ops.hpp"
#include "rig_export/rig_export.hpp"
#include "scene/scene.hpp"
#include "support/glb_builder.hpp"
#include "support/mesh_oracle.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "util/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::must;
using testsupport::ScratchDir;

// Reads the whole file in binary mode, so the GLB header words and planted texts such as
// "precious" compare byte for byte.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary ofstream is closed at the end of this statement, so the file is complete before
// the next line reads it or the exporter tries to write under it.
void spit(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

// memcpy avoids an unaligned or type-punned read. The value comes out in host byte order while GLB
// fields are little-endian, so the header checks assume a little-endian host. The caller must keep
// at + 4 within bytes.
std::uint32_t u32_at(std::span<const std::byte> bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

import::Glb read_glb(const fs::path& path) {
  // Reads the file back through the importer's split_glb, the same way a consumer would, so a
  // malformed container stops the test here.
  const std::string bytes = slurp(path);
  return must(import::split_glb(std::as_bytes(std::span(bytes.data(), bytes.size()))));
}

// The JSON chunk's text as written.
std::string json_text(const fs::path& path) {
  // The GLB header takes 12 bytes (magic, version, total length). The JSON chunk's length word
  // sits at offset 12, its type at 16, and its text starts at 20.
  const std::string bytes = slurp(path);
  const auto* b = reinterpret_cast<const std::byte*>(bytes.data());
  // j is the padded chunk length, not the text's length. For example, a 9-byte JSON is stored as
  // 12 bytes.
  const std::uint32_t j = u32_at({b, bytes.size()}, 12);
  // substr copies the padding as well. Trimming trailing spaces recovers the text, because compact
  // JSON ends in a bracket or brace and never in a space.
  std::string text = bytes.substr(20, j);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Runs the Khronos validator on `path`. Without node or the package this fails, never skips:
// every GLB we write must have been seen by it.
struct Validation {
  // Both counts stay -1 unless a report was parsed, so every early return in validate also fails
  // EXPECT_VALID_GLB's check against 0.
  int errors = -1;
  int warnings = -1;
  // The validator's combined stdout and stderr, kept for failure messages.
  std::string line;
};
Validation validate(const fs::path& path) {
  Validation v;
  // Both paths are resolved from the source tree, so the check works whatever directory the test
  // runs in.
  const fs::path script = testsupport::source_dir() / "tests/support/validate_glb.mjs";
  const fs::path package = testsupport::source_dir() / "tools/node/node_modules/gltf-validator/package.json";
  // A missing package is reported as a failure, not a skip, so a machine without the validator
  // cannot pass these tests silently.
  if (!fs::exists(package)) {
    ADD_FAILURE() << "gltf-validator is not installed at " << package << " (run scripts/setup.sh)";
    return v;
  }
  // The script receives the GLB path as its only argument. A non-zero exit means the script itself
  // did not run through, which is a different failure from a file that has errors.
  auto run = testsupport::run("node", {script.string(), path.string()});
  v.line = run.out + run.err;
  if (run.exit_code != 0) {
    ADD_FAILURE() << "validator did not run (exit " << run.exit_code << "): " << v.line;
    return v;
  }
  // parse is called with exceptions off, so text that is not JSON comes back as a discarded value
  // instead of throwing out of the test.
  auto report = json::parse(run.out, nullptr, false);
  if (report.is_discarded() || !report.contains("errors")) {
    ADD_FAILURE() << "validator printed no report: " << v.line;
    return v;
  }
  // Only a report with an "errors" key gets this far.
  v.errors = report["errors"].get<int>();
  v.warnings = report["warnings"].get<int>();
  return v;
}

// Turns a cli::Stop into an exception whose text joins the stop's message and its error detail
// with ": ", so a test that expected success shows both.
cli::ExportGlbArgs must_args(std::expected<cli::ExportGlbArgs, cli::Stop> r) {
  if (!r) throw std::runtime_error(r.error().message + ": " + r.error().error);
  return std::move(*r);
}

// The do/while(0) wrapper makes the macro a single statement, safe after an unbraced if. Only
// errors must be zero; warnings are tolerated.
#define EXPECT_VALID_GLB(path)                  \
  do {                                          \
    const Validation v_ = validate(path);       \
    EXPECT_EQ(v_.errors, 0) << v_.line;         \
  } while (0)

// ---------------------------------------------------------------------------------------------
// Container

TEST(GlbContainer, JsonPaddingAndLayout) {
  // Lengths 8 to 11 cover every remainder modulo 4, so padding of 0, 3, 2 and 1 bytes is each
  // exercised once.
  for (std::size_t length : {8u, 9u, 10u, 11u}) {
    const std::string text(length, 'x');
    const std::vector<std::byte> bin = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
    const auto file = must(glb_write::assemble(text, bin));
    // j rounds the length up to a multiple of 4: 8 stays 8, and 9, 10 and 11 each become 12.
    const std::size_t j = (length + 3) / 4 * 4;
    SCOPED_TRACE(length);
    // The expected size adds the 12-byte header, the 8-byte JSON chunk header, j bytes of JSON,
    // the 8-byte BIN chunk header, and the 5 buffer bytes padded to 8. That gives 28 + j + 8.
    ASSERT_EQ(file.size(), 28 + j + 8);
    // These are the glTF binary magic, container version 2, and a total-length word equal to the
    // file's real size.
    EXPECT_EQ(u32_at(file, 0), 0x46546C67u);
    EXPECT_EQ(u32_at(file, 4), 2u);
    EXPECT_EQ(u32_at(file, 8), file.size());
    EXPECT_EQ(u32_at(file, 12), j);
    EXPECT_EQ(u32_at(file, 16), 0x4E4F534Au);
    // glTF requires JSON padding to be space characters.
    for (std::size_t i = length; i < j; ++i) EXPECT_EQ(file[20 + i], std::byte{0x20});
    // The BIN chunk length counts its padding: 5 data bytes become 8.
    EXPECT_EQ(u32_at(file, 20 + j), 8u);
    EXPECT_EQ(u32_at(file, 24 + j), 0x004E4942u);
    // The buffer starts at 28 + j. Its fifth byte (index 4) is the last data byte, and indices 5
    // to 7 must be zero padding.
    EXPECT_EQ(file[28 + j + 4], std::byte{5});
    for (std::size_t i = 5; i < 8; ++i) EXPECT_EQ(file[28 + j + i], std::byte{0});
  }
}

TEST(GlbContainer, EmptyBufferStillHasItsChunk) {
  // "{}  " is already 4 bytes long, so it takes no padding.
  const auto file = must(glb_write::assemble("{}  ", {}));
  // An empty buffer still gets an 8-byte BIN chunk header with length 0: 12 + 8 + 4 + 8 = 32
  // bytes.
  ASSERT_EQ(file.size(), 28u + 4u);
  EXPECT_EQ(u32_at(file, 24), 0u);
  EXPECT_EQ(u32_at(file, 28), 0x004E4942u);
}

TEST(GlbContainer, BlocksStartOnFourByteBoundaries) {
  glb_write::Buffer buffer;
  const std::vector<std::byte> six(6, std::byte{0xAB});
  // view returns the index of the block it just appended. Only a view given a target carries the
  // "target" key, here 34962 (glTF's vertex-attribute buffer target).
  EXPECT_EQ(buffer.view(six, glb_write::target_vertices), 0u);
  EXPECT_EQ(buffer.view(six), 1u);
  // The first six bytes were zero-padded to 8, so the second block starts at offset 8. Its view
  // records its true length of 6, not the padded length.
  EXPECT_EQ(buffer.views[1]["byteOffset"], 8);
  EXPECT_EQ(buffer.views[1]["byteLength"], 6);
  EXPECT_FALSE(buffer.views[1].contains("target"));
  EXPECT_EQ(buffer.views[0]["target"], 34962);
  EXPECT_EQ(buffer.bytes[6], std::byte{0});
  EXPECT_EQ(buffer.bytes[7], std::byte{0});
  // The last block is not padded when it is appended, so the buffer holds 8 + 6 = 14 bytes until
  // pad() rounds it up to 16.
  EXPECT_EQ(buffer.bytes.size(), 14u);
  buffer.pad();
  EXPECT_EQ(buffer.bytes.size(), 16u);
}

TEST(GlbContainer, FourGibibytesIsRefused) {
  // 4 bytes of JSON and an empty buffer give 12 + 8 + 4 + 8 + 0 = 32.
  EXPECT_EQ(must(glb_write::file_length(4, 0)), 32u);
  // most is the largest buffer that, with 4 bytes of JSON and the 32 bytes of headers and JSON
  // text, lands exactly on 0xFFFFFFFC. That is the largest multiple of 4 that fits the 32-bit
  // length field.
  const std::uint64_t most = 0xFFFFFFFCull - 28 - 4;
  EXPECT_EQ(must(glb_write::file_length(4, most)), 0xFFFFFFFCull);
  // Four more bytes of JSON push the total to 2^32. That total is refused, and the message gives
  // the exact byte count.
  auto over = glb_write::file_length(8, most);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "GLB too large: 4294967296 bytes");
}

TEST(GlbContainer, WriteMakesParentFoldersAndNothingOnFailure) {
  ScratchDir dir;
  // InDir switches the working directory, so the relative paths below are created inside the
  // scratch folder.
  testsupport::InDir in(dir.path());
  const std::vector<std::byte> bytes(12, std::byte{7});
  ASSERT_TRUE(glb_write::write_file("renders/new/x.glb", bytes));
  EXPECT_EQ(slurp("renders/new/x.glb"), std::string(12, '\7'));

  // A file with no folder in its path must not create any directory. The count below includes
  // directories only, so renders/ from the first write is the only one.
  ASSERT_TRUE(glb_write::write_file("bare.glb", bytes));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_directory() ? 1 : 0;
  EXPECT_EQ(entries, 1u);  // only renders/

  // A plain file named "plain" blocks the folder that the next path needs.
  spit("plain", "not a folder");
  auto refused = glb_write::write_file("plain/sub/x.glb", bytes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().stage, glb_write::WriteError::Stage::create_directory);
  // The failed write leaves the blocking file's contents alone and creates nothing beneath it.
  EXPECT_EQ(slurp("plain"), "not a folder");
  EXPECT_FALSE(fs::exists("plain/sub"));
}

// ---------------------------------------------------------------------------------------------
// Canonical JSON

TEST(GlbJson, NumbersTakeOneForm) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Each row is a value and the one text number() must give. A float widened to double prints its
  // full double digits (0.72f gives 0.7200000286102295) rather than the float's short form. Whole
  // numbers keep ".0" and negative zero keeps its sign. Plain decimals cover 1e-5 up to 1e15, with
  // exponent form outside that range. NaN and both infinities become null.
  const Case cases[] = {
      {double(0.72f), "0.7200000286102295"},
      {0.72, "0.72"},
      {1.0, "1.0"},
      {double(1.0f), "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e20, "1.5e20"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {double(0.1f), "0.10000000149011612"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(glb_write::number(c.value), c.text) << c.value;
}

TEST(GlbJson, CompactSortedIntegersAndEscapes) {
  // Keys come out in byte order, so upper-case "KHR_" names precede lower-case ones and
  // "bufferViews" precedes "buffers" ('V' sorts before 's').
  json doc = json::object();
  doc["zeta"] = 1;
  doc["buffers"] = json::array({json{{"byteLength", 0}}});
  doc["bufferViews"] = json::array();
  doc["KHR_materials_transmission"] = true;
  doc["KHR_materials_ior"] = nullptr;
  // The full 64-bit unsigned maximum must stay an exact integer, while the double 2.0 keeps its
  // ".0" form.
  doc["nested"] = {{"b", -3}, {"a", {{"y", 2.0}, {"x", std::uint64_t(18446744073709551615ull)}}}};
  doc["text"] = std::string("q\"b\\s\n\t\x01\x1f/\xC3\xA9");
  EXPECT_EQ(must(glb_write::to_json(doc)),
            "{\"KHR_materials_ior\":null,\"KHR_materials_transmission\":true,\"bufferViews\":[],"
            "\"buffers\":[{\"byteLength\":0}],\"nested\":{\"a\":{\"x\":18446744073709551615,\"y\":2.0},\"b\":-3},"
            "\"text\":\"q\\\"b\\\\s\\n\\t\\u0001\\u001f/\xC3\xA9\",\"zeta\":1}");
}

TEST(GlbJson, BoundsOverNothingAreNullAndNanNeverWins) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The values are read in groups of 2: (NaN, 2) and (1, 0.5). The lone trailing 9 is ignored. The
  // NaN is skipped, so component 0 sees only 1.0 and its min and max are both 1.0.
  const std::vector<float> values = {nan, 2.0f, 1.0f, 0.5f, 9.0f};  // a trailing partial group
  auto b = glb_write::bounds(values, 2);
  EXPECT_EQ(must(glb_write::to_json(b.min)), "[1.0,0.5]");
  EXPECT_EQ(must(glb_write::to_json(b.max)), "[1.0,2.0]");
  // With no values, each of the 3 components has nothing to bound and becomes null.
  auto none = glb_write::bounds({}, 3);
  EXPECT_EQ(must(glb_write::to_json(none.min)), "[null,null,null]");
}

TEST(GlbJson, DepthIsBounded) {
  json deep = json::array();
  // The nesting is max_depth + 2 levels deep. to_json must refuse it with an error instead of
  // recursing without limit.
  for (int i = 0; i < glb_write::max_depth + 2; ++i) deep = json::array({std::move(deep)});
  auto text = glb_write::to_json(deep);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "JSON nested deeper than 512 levels");
}

// ---------------------------------------------------------------------------------------------
// Op-graph export

ops::Mesh triangles(const std::vector<std::array<glm::vec3, 3>>& corners, const std::vector<std::uint32_t>& mats) {
  // Each triangle gets three corners of its own, with no sharing. Every corner's uv has u equal to
  // its triangle's index and v equal to 0.5, which lets tests tell the corners apart. mats must
  // have one entry per triangle.
  ops::Mesh m;
  for (std::size_t t = 0; t < corners.size(); ++t) {
    const auto base = std::uint32_t(m.positions.size());
    for (const auto& p : corners[t]) {
      m.positions.push_back(p);
      m.uvs.push_back({float(t), 0.5f});
    }
    m.tris.push_back({base, base + 1, base + 2, mats[t]});
  }
  return m;
}

// Two triangles spanning x 0..4, y 0..2, z 0..1.
ops::Mesh box_mesh() {
  // The second triangle's last corner lies at z = 0, so the two triangles together span 4 x 2 x 1.
  // CentreAndScale depends on those extents.
  return triangles({{glm::vec3(0, 0, 0), glm::vec3(4, 0, 0), glm::vec3(4, 2, 0)},
                    {glm::vec3(0, 0, 1), glm::vec3(4, 2, 1), glm::vec3(0, 2, 0)}},
                   {1, 1});
}

// Reads one accessor as a flat list of floats with `components` floats per element. In these files
// accessor 0 holds positions, 1 normals and 2 texture coordinates.
std::vector<float> floats_of(const import::Glb& glb, std::uint64_t accessor, std::uint32_t components) {
  return must(import::read_accessor(glb.doc, glb.bin, accessor, components));
}

TEST(MeshExport, CubeOfOneMaterial) {
  ScratchDir dir;
  const fs::path out = dir / "cube.glb";
  const ops::OpList list = {ops::Cube{2.0f, 0}};
  // A cube of size 2 has 12 flat triangles. Each triangle has its own 3 corners, so the cube has
  // 36 vertices.
  auto report = must(mesh_export::write(list, out, "cube", 0.0f, true));
  EXPECT_EQ(mesh_export::summary(report, "cube.glb"),
            "wrote cube.glb: 12 triangles, 36 vertices, 1 material(s), bounds 2.0000 x 2.0000 x 2.0000\n");
  auto glb = read_glb(out);
  const auto& prim = glb.doc["meshes"][0]["primitives"];
  ASSERT_EQ(prim.size(), 1u);
  // Accessors 0 to 2 hold the vertex attributes, so the first primitive's indices are accessor 3.
  EXPECT_EQ(prim[0]["indices"], 3);
  EXPECT_EQ(prim[0]["material"], 0);
  EXPECT_EQ(glb.doc["materials"][0]["name"], "M_Dielectric");
  // Material 0 is written as the dielectric, with its index of refraction carried in
  // KHR_materials_ior.
  EXPECT_EQ(glb.doc["materials"][0]["extensions"]["KHR_materials_ior"]["ior"], 2.417);
  EXPECT_EQ(glb.doc["accessors"][0]["count"], 36);
  EXPECT_EQ(glb.doc["nodes"][0]["name"], "cube");
  EXPECT_EQ(glb.doc["scenes"][0]["name"], "cube");
  // The single buffer's declared length must equal the BIN chunk that was actually read.
  EXPECT_EQ(glb.doc["buffers"][0]["byteLength"], glb.bin.size());
  EXPECT_EQ(glb.doc["asset"]["generator"], "korvane 0.3.0");
  // Flat: every corner's normal is its face's and unit length.
  const auto normals = floats_of(glb, 1, 3);
  for (std::size_t i = 0; i < normals.size(); i += 3)
    EXPECT_NEAR(std::hypot(normals[i], normals[i + 1], normals[i + 2]), 1.0, 1e-6);
  EXPECT_VALID_GLB(out);
}

TEST(MeshExport, EmptyResultsTouchNothing) {
  ScratchDir dir;
  const fs::path out = dir / "sub/x.glb";
  // An empty op list and a cube of size 0 both evaluate to nothing. Both must fail before any
  // folder is made, which the check on sub/ confirms.
  const std::vector<ops::OpList> lists = {{}, {ops::Cube{0.0f, 0}}};
  for (const auto& list : lists) {
    auto r = mesh_export::write(list, out, "x", 0.0f, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the op graph evaluated to an empty mesh");
  }
  EXPECT_FALSE(fs::exists(dir / "sub"));
}

TEST(MeshExport, GroupsInAscendingMaterialOrderAndDroppedTriangles) {
  ScratchDir dir;
  const fs::path out = dir / "m.glb";
  const glm::vec3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
  // Materials are 7, 0, 0 and 4. The second triangle repeats corner a, so it has zero area and is
  // dropped. The third triangle's raised corner makes the bounds 1 x 1 x 1.
  auto mesh = triangles({{a, b, c}, {a, a, c}, {a, b, c + glm::vec3(0, 0, 1)}, {b, c, a}}, {7, 0, 0, 4});
  auto report = must(mesh_export::write_mesh(mesh, out, "m", 0.0f, false));
  EXPECT_EQ(report.dropped, 1u);
  EXPECT_EQ(report.triangles, 3u);
  EXPECT_EQ(mesh_export::summary(report, "m.glb"),
            "wrote m.glb: 3 triangles, 9 vertices, 3 material(s), bounds 1.0000 x 1.0000 x 1.0000\n"
            "  note: 1 zero-area triangle(s) dropped, the shell is not watertight\n");
  auto glb = read_glb(out);
  const auto& mats = glb.doc["materials"];
  ASSERT_EQ(mats.size(), 3u);
  // Groups follow ascending material id, 0, 4 and 7: 4 gets the ink name, and an id without its
  // own name gets M_Mat plus its number, with the plain default factors below.
  EXPECT_EQ(mats[0]["name"], "M_Dielectric");
  EXPECT_EQ(mats[1]["name"], "M_Ink");
  EXPECT_EQ(mats[2]["name"], "M_Mat7");
  EXPECT_EQ(must(glb_write::to_json(mats[2]["pbrMetallicRoughness"])),
            "{\"baseColorFactor\":[0.72,0.71,0.69,1.0],\"metallicFactor\":0.0,\"roughnessFactor\":0.4}");
  const auto& prims = glb.doc["meshes"][0]["primitives"];
  for (std::size_t g = 0; g < 3; ++g) {
    EXPECT_EQ(prims[g]["indices"], 3 + g);
    EXPECT_EQ(prims[g]["material"], g);
  }
  // Corners are numbered without gaps in the order triangles were kept: 7 first, then 0, then 4.
  EXPECT_EQ(must(import::read_index_accessor(glb.doc, glb.bin, 3)), (std::vector<std::uint32_t>{3, 4, 5}));
  EXPECT_EQ(must(import::read_index_accessor(glb.doc, glb.bin, 4)), (std::vector<std::uint32_t>{6, 7, 8}));
  EXPECT_EQ(must(import::read_index_accessor(glb.doc, glb.bin, 5)), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(glb.doc["extensionsUsed"].size(), 3u);
  EXPECT_VALID_GLB(out);
}

TEST(MeshExport, MissingUvsReadAsZero) {
  ScratchDir dir;
  auto mesh = box_mesh();
  // Only the first four of the six corners keep a uv. The exporter must fill the other two with
  // zeros instead of reading past the list.
  mesh.uvs.resize(4);
  must(mesh_export::write_mesh(mesh, dir / "uv.glb", "uv", 0.0f, false));
  auto glb = read_glb(dir / "uv.glb");
  const auto uvs = floats_of(glb, 2, 2);
  ASSERT_EQ(uvs.size(), 12u);
  // Vertex 3 is the first corner of triangle 1, so its u is 1.0 and it sits at float 6 of the flat
  // list.
  EXPECT_EQ(uvs[6], 1.0f);  // vertex 3 still has its own
  EXPECT_EQ(uvs[8], 0.0f);
  EXPECT_EQ(uvs[9], 0.0f);
  EXPECT_EQ(uvs[10], 0.0f);
  EXPECT_EQ(uvs[11], 0.0f);
}

TEST(MeshExport, CentreAndScale) {
  struct Case {
    float norm;
    bool center;
    glm::vec3 lo, hi;
  };
  // The box is 4 x 2 x 1. A norm of 2 scales the largest side to 2, a factor of 0.5, giving 2 x 1
  // x 0.5. centre moves the box's middle to the origin. A norm of 0, a negative norm or NaN leaves
  // the scale at 1.
  const Case cases[] = {
      {2.0f, true, {-1, -0.5f, -0.25f}, {1, 0.5f, 0.25f}},
      {2.0f, false, {0, 0, 0}, {2, 1, 0.5f}},
      {0.0f, false, {0, 0, 0}, {4, 2, 1}},
      {0.0f, true, {-2, -1, -0.5f}, {2, 1, 0.5f}},
      {-1.0f, true, {-2, -1, -0.5f}, {2, 1, 0.5f}},
      {std::numeric_limits<float>::quiet_NaN(), false, {0, 0, 0}, {4, 2, 1}},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.norm << " " << c.center);
    auto report = must(mesh_export::write_mesh(box_mesh(), dir / "b.glb", "b", c.norm, c.center));
    auto glb = read_glb(dir / "b.glb");
    const auto& acc = glb.doc["accessors"][0];
    for (int k = 0; k < 3; ++k) {
      // Exact equality holds because every expected bound is exactly representable in binary.
      EXPECT_EQ(acc["min"][k].get<double>(), double(c.lo[k]));
      EXPECT_EQ(acc["max"][k].get<double>(), double(c.hi[k]));
      // report.size is the exported extent on each axis, hi minus lo.
      EXPECT_EQ(report.size[k], c.hi[k] - c.lo[k]);
    }
  }
  auto report = must(mesh_export::write_mesh(box_mesh(), dir / "b.glb", "b", 2.0f, true));
  EXPECT_NE(mesh_export::summary(report, "b").find("bounds 2.0000 x 1.0000 x 0.5000"), std::string::npos);
}

TEST(MeshExport, NormOfTheLargestSideKeepsEveryBit) {
  ScratchDir dir;
  auto mesh = triangles({{glm::vec3(0.1f, 0.3f, 0.7f), glm::vec3(3.3f, 0.2f, 0.1f), glm::vec3(0.4f, 1.9f, 0.6f)}}, {0});
  // This is the largest side of the triangle, along x (3.3 - 0.1). A norm equal to it must leave
  // every written position bit-for-bit as in the input.
  const float largest = 3.3f - 0.1f;
  must(mesh_export::write_mesh(mesh, dir / "k.glb", "k", largest, false));
  auto glb = read_glb(dir / "k.glb");
  const auto p = floats_of(glb, 0, 3);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(std::bit_cast<std::uint32_t>(p[i]), std::bit_cast<std::uint32_t>(mesh.positions[i / 3][i % 3]));
  // Bounds are written widened from 32 bits.
  EXPECT_NE(json_text(dir / "k.glb").find("\"min\":[0.10000000149011612,"), std::string::npos);
}

TEST(MeshExport, TinyTrianglesKeepUnitNormalsAndTinyBoxesScale) {
  ScratchDir dir;
  // A triangle whose cross product squares to zero in single precision.
  const float e = 1e-21f;
  // The cross product's components are about 1e-42. Their squares underflow to zero in single
  // precision. The test still expects the triangle to be kept and its normal to be exactly +z.
  auto mesh = triangles({{glm::vec3(0, 0, 0), glm::vec3(e, 0, 0), glm::vec3(0, e, 0)}}, {0});
  auto report = must(mesh_export::write_mesh(mesh, dir / "t.glb", "t", 0.0f, false));
  EXPECT_EQ(report.dropped, 0u);
  auto glb = read_glb(dir / "t.glb");
  const auto n = floats_of(glb, 1, 3);
  EXPECT_EQ(n[2], 1.0f);

  // Largest side 5e-7 < 1e-6: the scale is norm / 1e-6.
  auto small = triangles({{glm::vec3(0, 0, 0), glm::vec3(5e-7f, 0, 0), glm::vec3(0, 5e-7f, 0)}}, {0});
  // 5e-7 is below the 1e-6 floor, so the divisor becomes 1e-6 rather than 5e-7. With norm 1 the
  // factor is 1e6, and corner 1's x comes out as 0.5, not 1.
  must(mesh_export::write_mesh(small, dir / "s.glb", "s", 1.0f, false));
  auto sglb = read_glb(dir / "s.glb");
  // Element 3 of the flat positions is corner 1's x.
  EXPECT_EQ(floats_of(sglb, 0, 3)[3], 5e-7f * (1.0f / 1e-6f));
}

TEST(MeshExport, ImportReadsExportsBackBitForBit) {
  ScratchDir dir;
  // The cylinder uses material 4 and the transformed cube material 0, so the file has two
  // primitives sharing one vertex list.
  const ops::OpList list = {ops::Cylinder{7, 2, 0.8f, 1.3f, 4},
                            ops::Transform{{1.5f, 0.0f, 0.0f}, {0.0f, 30.0f, 0.0f}, 1.0f, {ops::Cube{0.7f, 0}}}};
  const fs::path out = dir / "rt.glb";
  must(mesh_export::write(list, out, "rt", 0.0f, false));
  auto written = read_glb(out);
  const auto expected = floats_of(written, 0, 3);
  auto model = must(import::load_glb(out));
  // The reader copies the shared vertex list once per primitive (two materials here).
  const std::size_t n = expected.size() / 3;
  // For that reason vertex i of the loaded model matches vertex i % n of the written list.
  ASSERT_EQ(model.positions.size(), 2 * n);
  for (std::size_t i = 0; i < model.positions.size(); ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(model.positions[i][k]), std::bit_cast<std::uint32_t>(expected[(i % n) * 3 + k]));
  EXPECT_VALID_GLB(out);
}

// How an exported file faces a viewer that culls back faces: six times its signed volume
// (positive when wound outward), the stored normals that point against their triangle's winding,
// and the edges walked twice the same way (a face turned against its neighbours walks their
// shared edge in the same direction as they do).
struct Facing {
  // Six times the signed volume, positive when the shell is wound outward.
  double volume6 = 0.0;
  std::size_t against = 0;
  std::size_t twice = 0;
};
// The loader duplicates vertices per primitive, so edges are keyed by their exact float end
// points, not by index. A directed edge seen more than once means two triangles walk it the same
// way.
Facing facing_of(const fs::path& path) {
  const auto model = must(import::load_glb(path));
  ops::Mesh mesh;
  mesh.positions = model.positions;
  mesh.tris = model.tris;
  EXPECT_FALSE(mesh.tris.empty()) << path;
  Facing f;
  f.volume6 = testsupport::signed_volume6(mesh);
  std::map<std::array<float, 6>, int> walked;
  for (const glm::uvec4& t : mesh.tris) {
    const glm::vec3 p[3] = {mesh.positions[t.x], mesh.positions[t.y], mesh.positions[t.z]};
    const glm::vec3 face = glm::cross(p[1] - p[0], p[2] - p[0]);
    // `<= 0` counts a normal perpendicular to its face, or any corner of a zero-area face, as
    // pointing against it.
    for (std::uint32_t corner : {t.x, t.y, t.z}) f.against += glm::dot(model.normals[corner], face) <= 0.0f;
    for (int e = 0; e < 3; ++e) {
      const glm::vec3 a = p[e], b = p[(e + 1) % 3];
      ++walked[{a.x, a.y, a.z, b.x, b.y, b.z}];
    }
  }
  for (const auto& [edge, count] : walked) f.twice += count > 1;
  return f;
}

// Every primitive kind comes out of the exporter as a solid wound outward, as viewers that cull
// back faces need: positive signed volume, every stored normal on the side its triangle's winding
// faces, and no edge walked twice the same way. Tread lugs stand open on the floor they are put
// on; their open feet are borders walked once.
TEST(MeshExport, EveryPrimitiveWindsOutward) {
  ScratchDir dir;
  // model.glb is written first so that the Glb case below has a file to load.
  must(mesh_export::write({{ops::Cube{1.0f, 0}}}, dir / "model.glb", "model", 0.0f, false));
  const std::vector<ops::ProfPt> ring{{0.6f, -0.3f, 1}, {1.0f, -0.3f, 2}, {1.0f, 0.3f, 3}, {0.6f, 0.3f, 4}};
  ops::Tread tread;
  tread.lugs = 12;
  tread.vcs = {0.25f, 0.75f};
  tread.block_w = 0.7f;
  tread.block_h = 0.15f;
  tread.chamfer = 0.2f;
  tread.taper = 0.3f;
  tread.r_floor = 1.0f;
  tread.crown_f = 0.05f;
  tread.r_top = 1.15f;
  tread.crown_t = 0.04f;
  tread.hw = 0.5f;
  const std::vector<std::pair<std::string, ops::Op>> cases = {
      {"Revolve", ops::Revolve{ring, 24, 1.0f}},
      {"Cube", ops::Cube{1.0f, 0}},
      {"Rough", ops::Rough{3, 1.5f, 0}},
      {"Rock", ops::Rock{5, 1.0f, 0}},
      {"Glb", ops::Glb{(dir / "model.glb").string(), 0, 0.0f}},
      {"Cylinder", ops::Cylinder{12, 2, 0.5f, 1.0f, 0}},
      {"Wheel", ops::Wheel{32, 1.0f, 0.6f, 0.5f, 0.1f, 0}},
      {"Extrude", ops::Extrude{{{0, 0}, {2, 0}, {2, 1}, {1, 2}, {0, 1}}, -0.5f, 0.5f, 0.3f, 0}},
      {"Text", ops::Text{"Ko", "ibm-plex-sans", 1.0f, 0.0f, 0.2f, 0}},
      {"Tread", tread},
  };
  // Each kind is exported on its own and checked by facing_of. A volume above 1e-3 rules out an
  // empty or inside-out shell.
  for (const auto& [kind, op] : cases) {
    SCOPED_TRACE(kind);
    const fs::path out = dir / (kind + ".glb");
    must(mesh_export::write({{op}}, out, kind, 0.0f, false));
    const Facing f = facing_of(out);
    EXPECT_GT(f.volume6, 1e-3);
    EXPECT_EQ(f.against, 0u) << "normals against their triangle's winding";
    EXPECT_EQ(f.twice, 0u) << "edges walked twice the same way";
  }
}

// Solids the user drew the other way round (a clockwise polygon or profile, heights in falling
// order, a negative sweep, size, height, radius, width or scale) still come out wound outward,
// with their normals on the outside and the volume of the same solid drawn the usual way. Every
// op kind has a case here, so a kind whose numbers can mirror it is not forgotten.
TEST(MeshExport, SolidsDrawnEitherWayWindOutward) {
  ScratchDir dir;
  const std::vector<ops::Vec2> poly{{0, 0}, {2, 0}, {2, 1}, {1, 2}, {0, 1}};
  // The reversed lists are the same outline and profile drawn clockwise.
  const std::vector<ops::Vec2> poly_cw(poly.rbegin(), poly.rend());
  const std::vector<ops::ProfPt> ring{{0.6f, -0.3f, 1}, {1.0f, -0.3f, 2}, {1.0f, 0.3f, 3}, {0.6f, 0.3f, 4}};
  const std::vector<ops::ProfPt> ring_cw(ring.rbegin(), ring.rend());
  std::vector<ops::ProfPt> ring_far = ring_cw;  // mirrored across the axis: counter-clockwise there
  // Negating s mirrors the profile across the axis, which reverses its winding there.
  for (ops::ProfPt& p : ring_far) p.s = -p.s;
  // A scale of -1 mirrors the op, and the offset and 30-degree turn keep the mirror off the axes.
  // Applying it twice, as in wheel-mirrored-twice, must give the plain winding back.
  const auto mirrored = [](ops::Op op) { return ops::Op{ops::Transform{{0.5f, 0, 0}, {0, 0, 30}, -1.0f, {std::move(op)}}}; };
  const ops::Op wheel = ops::Wheel{32, 1.0f, 0.6f, 0.5f, 0.1f, 0};
  const ops::Op text = ops::Text{"Ko", "ibm-plex-sans", 1.0f, 0.0f, 0.2f, 0};
  const auto lugs = [](float block_w, float block_h, float hw) {
    return ops::Tread{12, {0.25f, 0.75f}, block_w, block_h, 0.2f, 0.3f, 1.0f, 1.0f, 0.05f, 1.15f, 0.04f, hw, 0};
  };
  const ops::Op cube = ops::Cube{1.0f, 0};
  const ops::Op cube_neg = ops::Cube{-1.0f, 0};
  // mirrored.glb is a file already exported from a mirrored cube. The glb-mirrored-model case
  // loads it with a negative factor.
  must(mesh_export::write({{mirrored(cube)}}, dir / "mirrored.glb", "mirrored", 0.0f, false));
  struct Case {
    std::string name;
    ops::Op op;
    std::optional<ops::Op> plain;  // the same solid drawn the usual way, when there is one
  };
  const std::vector<Case> cases = {
      {"extrude-cw", ops::Extrude{poly_cw, -0.5f, 0.5f, 0.0f, 0}, ops::Extrude{poly, -0.5f, 0.5f, 0.0f, 0}},
      {"extrude-down", ops::Extrude{poly, 0.5f, -0.5f, 0.0f, 0}, ops::Extrude{poly, -0.5f, 0.5f, 0.0f, 0}},
      {"extrude-cw-down", ops::Extrude{poly_cw, 0.5f, -0.5f, 0.0f, 0}, ops::Extrude{poly, -0.5f, 0.5f, 0.0f, 0}},
      {"extrude-down-chamfered", ops::Extrude{poly, 0.5f, -0.5f, 0.3f, 0}, std::nullopt},
      {"revolve-cw", ops::Revolve{ring_cw, 24, 1.0f}, ops::Revolve{ring, 24, 1.0f}},
      {"revolve-far-side", ops::Revolve{ring_far, 24, 1.0f}, ops::Revolve{ring, 24, 1.0f}},
      {"revolve-backwards", ops::Revolve{ring, 24, -0.25f}, ops::Revolve{ring, 4, 0.25f}},
      {"revolve-cw-backwards", ops::Revolve{ring_cw, 24, -0.25f}, ops::Revolve{ring, 4, 0.25f}},
      {"wheel-mirrored", mirrored(wheel), wheel},
      {"wheel-mirrored-twice", mirrored(mirrored(wheel)), wheel},
      {"extrude-cw-mirrored", mirrored(ops::Extrude{poly_cw, -0.5f, 0.5f, 0.3f, 0}), ops::Extrude{poly, -0.5f, 0.5f, 0.3f, 0}},
      {"wheel-bore-outside", ops::Wheel{32, 0.6f, 1.0f, 0.5f, 0.1f, 0}, std::nullopt},
      {"cube-negative", ops::Cube{-1.0f, 0}, ops::Cube{1.0f, 0}},
      {"cylinder-negative", ops::Cylinder{12, 2, 0.5f, -1.0f, 0}, ops::Cylinder{12, 2, 0.5f, 1.0f, 0}},
      {"text-down", ops::Text{"Ko", "ibm-plex-sans", 1.0f, 0.2f, 0.0f, 0}, text},
      {"text-mirrored", mirrored(text), text},
      {"rock-negative", ops::Rock{1, -1.0f, 0}, ops::Rock{1, 1.0f, 0}},
      {"rough-negative", ops::Rough{1, -1.0f, 0}, ops::Rough{1, 1.0f, 0}},
      {"tread-narrow-negative", lugs(-0.7f, 0.15f, 0.5f), lugs(0.7f, 0.15f, 0.5f)},
      {"tread-extent-negative", lugs(0.7f, -0.15f, 0.5f), std::nullopt},
      {"tread-half-width-negative", lugs(0.7f, 0.15f, -0.5f), lugs(0.7f, 0.15f, 0.5f)},
      {"tread-all-negative", lugs(-0.7f, -0.15f, -0.5f), std::nullopt},
      {"glb-mirrored-model", ops::Glb{(dir / "mirrored.glb").string(), 0, -2.0f}, cube},
      {"bevel-of-negative", ops::Bevel{0.1f, {cube_neg}}, ops::Bevel{0.1f, {cube}}},
      {"extrude-normals-negative", ops::ExtrudeNormals{-0.1f, 0.1f, false, {cube_neg}}, std::nullopt},
      {"subsurf-negative", ops::Subsurf{1, {cube_neg}}, ops::Subsurf{1, {cube}}},
      {"boolean-mirrored", ops::Boolean{"difference", {ops::Cube{2.0f, 0}}, {mirrored(cube)}}, std::nullopt},
      {"array-radial-backwards", ops::ArrayRadial{3, -0.25f, {cube_neg}}, std::nullopt},
      {"array-linear-backwards", ops::ArrayLinear{2, {-3, 0, 0}, {cube_neg}}, std::nullopt},
      {"wrap-negative", ops::Wrap{-3.0f, {cube_neg}}, ops::Wrap{3.0f, {cube}}},
  };
  // Every op kind named by ops::kind_names() must appear as some case's op, so adding a kind
  // without a case here fails this test.
  std::set<std::string_view> kinds;
  for (const Case& c : cases) kinds.insert(c.op.name());
  for (std::string_view kind : ops::kind_names()) EXPECT_TRUE(kinds.contains(kind)) << kind << " has no case";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / (c.name + ".glb");
    must(mesh_export::write({{c.op}}, out, c.name, 0.0f, false));
    const Facing f = facing_of(out);
    EXPECT_GT(f.volume6, 1e-3);
    EXPECT_EQ(f.against, 0u) << "normals against their triangle's winding";
    EXPECT_EQ(f.twice, 0u) << "edges walked twice the same way";
    if (c.plain) {
      // Each plain variant overwrites the same plain.glb, which is read back at once, before the
      // next case.
      must(mesh_export::write({{*c.plain}}, dir / "plain.glb", "plain", 0.0f, false));
      // The tolerance is relative to the volume, so large and small solids are held to the same
      // precision.
      EXPECT_NEAR(f.volume6, facing_of(dir / "plain.glb").volume6, 1e-5 * f.volume6);
    }
    EXPECT_VALID_GLB(out);
  }
}

TEST(MeshExport, WriteFailuresAreWorded) {
  ScratchDir dir;
  spit(dir / "plain", "x");
  // The cube uses material 2.
  const ops::OpList list = {ops::Cube{1.0f, 2}};
  auto r = mesh_export::write(list, dir / "plain/x.glb", "x", 0.0f, true);
  ASSERT_FALSE(r);
  // The mesh exporter names the folder it could not create, followed by the system's own reason.
  EXPECT_EQ(r.error(), "create output directory: " + (dir / "plain").string() + ": Not a directory");
  // A directory already sits at the output path, so folder creation succeeds and the write itself
  // fails with a "write GLB: " prefix.
  fs::create_directory(dir / "folder.glb");
  r = mesh_export::write(list, dir / "folder.glb", "x", 0.0f, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("write GLB: ")) << r.error();
}

// ---------------------------------------------------------------------------------------------
// Rig clip export

// A rigged-looking input: 3 nodes, 5 views, 9 accessors, two animations and a 10-byte BIN tail.
testsupport::GlbBuilder rig_input() {
  testsupport::GlbBuilder b;
  b.node({{"name", "root"}, {"children", {1}}});
  b.node({{"name", "arm"}, {"children", {2}}});
  b.node({{"name", "hand"}});
  // Each animation adds a time accessor and a value accessor, so accessors 0 to 3 belong to the
  // two animations.
  b.animation({{1, "rotation", {0.0f, 1.0f}, {0, 0, 0, 1, 0, 0.7071068f, 0, 0.7071068f}}}, "Wave");
  b.animation({{2, "translation", {0.0f, 0.5f}, {0, 0, 0, 0, 1, 0}}}, "Lift");
  b.scalars({1.0f, 2.0f, 3.0f});      // accessor 4, view 4
  // Accessors 5 to 8 all point at view 4, which brings the count to 9 without adding views.
  for (int i = 5; i < 9; ++i) b.accessor({{"bufferView", 4}, {"componentType", 5126}, {"count", 1}, {"type", "SCALAR"}});
  // These two bytes leave the buffer's length 2 past a multiple of 4. The exporter must pad them
  // out before appending its own blocks.
  const std::vector<std::byte> tail(2, std::byte{9});  // BIN: 4 × 4 × ... + 2 bytes
  b.add_bytes(tail);
  b.scene({0});
  // Animation inputs carry their bounds, as glTF asks.
  for (std::size_t a : {0u, 2u}) {
    // Accessors 0 and 2 are the two time inputs. Their bounds match the key times, 0 to 1 and 0 to
    // 0.5.
    b.doc["accessors"][a]["min"] = {0.0};
    b.doc["accessors"][a]["max"] = {a == 0 ? 1.0 : 0.5};
  }
  return b;
}

// The keys are 1/60 s apart, and each turns about y with half-angle 0.025 k. The quaternion (0,
// sin, 0, cos) therefore has unit length. With 61 keys the duration is exactly 1.0; with 4 keys it
// is 3/60.
rig_import::Clip spin_clip(std::size_t keys) {
  rig_import::Clip clip;
  clip.name = "Spin";
  rig_import::Channel ch;
  ch.node = 1;
  ch.path = rig_import::path_rotation;
  for (std::size_t k = 0; k < keys; ++k) {
    const float t = float(k) / 60.0f;
    const float half = 0.5f * float(k) * 0.05f;
    ch.times.push_back(t);
    ch.values.insert(ch.values.end(), {0.0f, std::sin(half), 0.0f, std::cos(half)});
  }
  clip.channels.push_back(ch);
  clip.duration = ch.times.back();
  return clip;
}

TEST(RigExport, AppendsAfterTheInputsOwnData) {
  ScratchDir dir;
  auto input = rig_input();
  const fs::path in = dir / "in.glb", out = dir / "sub/out.glb";
  input.write(in);
  const auto before = read_glb(in);
  ASSERT_EQ(before.doc["bufferViews"].size(), 5u);
  ASSERT_EQ(before.doc["accessors"].size(), 9u);
  // tail is the input buffer's unpadded length. The new data must start at tail + 2.
  const std::size_t tail = before.bin.size();
  ASSERT_EQ(tail % 4, 2u);

  rig_import::Clip clip = spin_clip(61);
  rig_import::Channel move;
  move.node = 2;
  move.path = rig_import::path_translation;
  move.times = {0.0f, 1.0f};
  move.values = {0, 0, 0, 0, 2, 0};
  clip.channels.push_back(move);
  must(rig_export::export_clip(in, out, clip));

  auto after = read_glb(out);
  const auto& doc = after.doc;
  // Everything the input already had keeps its index and its bytes, so the input's animations
  // still refer to the right accessors.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(doc["bufferViews"][i], before.doc["bufferViews"][i]);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(doc["accessors"][i], before.doc["accessors"][i]);
  EXPECT_TRUE(std::equal(before.bin.begin(), before.bin.end(), after.bin.begin()));
  EXPECT_EQ(doc["bufferViews"][5]["byteOffset"], tail + 2);
  // View 6 holds the 61 rotation keys: 61 x 4 floats x 4 bytes = 976 bytes. Animation data carries
  // no buffer target.
  EXPECT_EQ(doc["bufferViews"][6]["byteLength"], 976);
  EXPECT_FALSE(doc["bufferViews"][6].contains("target"));
  // Accessor 9 is the first new accessor: the spin's 61 times, bounded 0 to 1 as glTF asks of
  // animation inputs.
  const auto& times = doc["accessors"][9];
  EXPECT_EQ(times["count"], 61);
  EXPECT_EQ(times["type"], "SCALAR");
  EXPECT_EQ(times["min"], json::array({0.0}));
  EXPECT_EQ(times["max"], json::array({double(60.0f / 60.0f)}));
  EXPECT_EQ(doc["accessors"][10]["type"], "VEC4");
  EXPECT_EQ(doc["accessors"][10]["count"], 61);
  EXPECT_FALSE(doc["accessors"][10].contains("min"));
  // Accessors 11 and 12 hold the translation channel's 2 times and 2 VEC3 values.
  EXPECT_EQ(doc["accessors"][12]["type"], "VEC3");
  EXPECT_EQ(doc["accessors"][12]["count"], 2);
  ASSERT_EQ(doc["animations"].size(), 3u);
  EXPECT_EQ(doc["animations"][0]["name"], "Wave");
  const auto& added = doc["animations"][2];
  EXPECT_EQ(added["name"], "Spin");
  // The added clip's channels follow the clip's order, and each channel has its own sampler.
  EXPECT_EQ(added["channels"][1], json({{"sampler", 1}, {"target", {{"node", 2}, {"path", "translation"}}}}));
  EXPECT_EQ(added["samplers"][0], json({{"input", 9}, {"interpolation", "LINEAR"}, {"output", 10}}));
  // There is still one buffer, now covering the padded result.
  EXPECT_EQ(doc["buffers"], json::array({{{"byteLength", after.bin.size()}}}));
  EXPECT_EQ(after.bin.size() % 4, 0u);
  EXPECT_EQ(doc["asset"], json({{"version", "2.0"}}));
  EXPECT_VALID_GLB(out);
}

TEST(RigExport, InputWithoutBinOrAssetAndInPlace) {
  ScratchDir dir;
  testsupport::GlbBuilder b;
  // This input has no buffers and no asset. The first new view starts at 0, and the asset gets
  // only its version.
  b.doc = {{"nodes", {{{"name", "a"}}, {{"name", "b"}}}}, {"scenes", {{{"nodes", {0, 1}}}}}};
  const fs::path in = dir / "bare.glb";
  b.write(in);
  const fs::path out = dir / "bare-out.glb";
  must(rig_export::export_clip(in, out, spin_clip(3)));
  auto glb = read_glb(out);
  EXPECT_EQ(glb.doc["bufferViews"][0]["byteOffset"], 0);
  EXPECT_EQ(glb.doc["asset"], json({{"version", "2.0"}}));

  // The output may be the input: it is read whole first, and replaced whole.
  auto input = rig_input();
  input.doc["asset"] = {{"version", "2.0"}, {"generator", "hand"}, {"copyright", "x"}};
  const fs::path same = dir / "same.glb";
  input.write(same);
  // Reading the whole file before writing makes in place safe. The input's asset, including its
  // generator, is kept, and the 9 old accessors gain the spin's 2.
  must(rig_export::export_clip(same, same, spin_clip(5)));
  auto again = read_glb(same);
  EXPECT_EQ(again.doc["animations"].size(), 3u);
  EXPECT_EQ(again.doc["asset"]["generator"], "hand");
  EXPECT_EQ(again.doc["accessors"].size(), 11u);
  EXPECT_VALID_GLB(same);
}

TEST(RigExport, RefusalsLeaveTheOutputAlone) {
  ScratchDir dir;
  auto input = rig_input();
  const fs::path in = dir / "in.glb";
  input.write(in);
  int variants = 0;
  // Each variant gets its own numbered file, so the variant paths captured in the case list stay
  // distinct.
  auto with = [&](auto change) {
    auto b = rig_input();
    change(b);
    const fs::path p = dir / ("variant" + std::to_string(variants++) + ".glb");
    b.write(p);
    return p;
  };
  auto clip_with = [](auto change) {
    auto c = spin_clip(4);
    change(c);
    return c;
  };
  struct Case {
    std::string_view what;
    fs::path in;
    rig_import::Clip clip;
    std::string_view error;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // In every case export_clip must refuse with an error containing the given text and leave the
  // output file untouched.
  const std::vector<Case> cases = {
      {"uri", with([](auto& b) { b.doc["buffers"] = json::array({{{"byteLength", 40}, {"uri", "x.bin"}}}); }), spin_clip(2),
       "buffer 0 has a uri"},
      {"two buffers",
       with([](auto& b) { b.doc["buffers"] = json::array({{{"byteLength", 40}}, {{"byteLength", 4}}}); }), spin_clip(2),
       "2 buffers"},
      {"array document", with([](auto& b) { b.doc = json::array({1}); b.bin.clear(); }), spin_clip(2), "is not an object"},
      {"no channels", in, clip_with([](auto& c) { c.channels.clear(); }), "clip \"Spin\" has no channels"},
      {"no keys", in, clip_with([](auto& c) { c.channels[0].times.clear(); c.channels[0].values.clear(); }),
       "channel 0 (node 1 rotation): no keys"},
      {"nan time", in, clip_with([](auto& c) { c.channels[0].times[2] = std::nanf(""); }), "key 2 time is not finite"},
      {"negative time", in, clip_with([](auto& c) { c.channels[0].times[0] = -0.5f; }), "key 0 time -0.5 is negative"},
      {"flat times", in, clip_with([](auto& c) { c.channels[0].times[2] = c.channels[0].times[1]; }), "does not rise"},
      {"short values", in, clip_with([](auto& c) { c.channels[0].values.pop_back(); }), "15 values for 4 keys of 4 components"},
      {"inf value", in, clip_with([&](auto& c) { c.channels[0].values[5] = inf; }), "value 5 is not finite"},
      {"long rotation", in, clip_with([](auto& c) { c.channels[0].values[3] = 1.01f; }), "key 0 rotation has length"},
      {"node outside", in, clip_with([](auto& c) { c.channels[0].node = 3; }), "node 3 is outside the file's 3 nodes"},
      {"twice", in, clip_with([](auto& c) { c.channels.push_back(c.channels[0]); }),
       "channel 1 (node 1 rotation): animates the same node and path as channel 0"},
      {"unknown path", in, clip_with([](auto& c) { c.channels[0].path = 7; }), "unknown path 7"},
  };
  const fs::path out = dir / "out.glb";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The output is filled with "precious" before each refusal, so it shows whether any byte was
    // written.
    spit(out, "precious");
    auto r = rig_export::export_clip(c.in, out, c.clip);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_EQ(slurp(out), "precious");
  }
  // A rotation within the tolerance passes.
  auto near_unit = clip_with([](auto& c) { c.channels[0].values[3] = 1.007f; });
  EXPECT_TRUE(rig_export::export_clip(in, out, near_unit));

  auto missing = rig_export::export_clip(dir / "none.glb", out, spin_clip(2));
  ASSERT_FALSE(missing);
  // A missing input is reported with its path and the system's reason.
  EXPECT_EQ(missing.error(), (dir / "none.glb").string() + ": No such file or directory");
  spit(dir / "text.glb", "hello there, not a glb");
  EXPECT_EQ(rig_export::export_clip(dir / "text.glb", out, spin_clip(2)).error(), "not a GLB file (magic mismatch)");
}

TEST(RigExport, OpExportTakesAHandMadeClip) {
  ScratchDir dir;
  const ops::OpList list = {ops::Cube{1.0f, 4}};
  must(mesh_export::write(list, dir / "cube.glb", "cube", 0.0f, true));
  rig_import::Clip clip = spin_clip(30);
  // Node 0 is the mesh node that mesh_export wrote for the cube.
  clip.channels[0].node = 0;
  must(rig_export::export_clip(dir / "cube.glb", dir / "cube-spin.glb", clip));
  auto glb = read_glb(dir / "cube-spin.glb");
  EXPECT_EQ(glb.doc["animations"].size(), 1u);
  // The rig export keeps the generator of the file it was given.
  EXPECT_EQ(glb.doc["asset"]["generator"], "korvane 0.3.0");
  EXPECT_VALID_GLB(dir / "cube-spin.glb");
}

// ---------------------------------------------------------------------------------------------
// Command line

cli::Args export_args(std::vector<std::string> rest) {
  // Prepends the program name and the mode flag, as a real command line would have them.
  cli::Args args = {"korvane", "--export-glb"};
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

TEST(ExportCli, ArgumentsAndTheirStops) {
  ScratchDir dir;
  const std::string doc = (dir / "scene.json").string();
  // The scene form holds its ops under model.ops. The bare form is a plain array of ops.
  spit(doc, R"({"meta":{"name":"s"},"model":{"ops":[{"Cube":{"size":1.0,"mat":4}},{"Cube":{"size":2.0,"mat":0}}]}})");
  const std::string bare = (dir / "bare.json").string();
  spit(bare, R"([{"Cube":{"size":3.0,"mat":1}}])");

  // "/0" is a JSON pointer that picks the first op of the list, the cube of size 1.
  auto a = must_args(cli::export_glb_args(export_args({doc, "out/first.glb", "--pick", "/0"}), 1));
  ASSERT_EQ(a.ops.size(), 1u);
  EXPECT_EQ(std::get<ops::Cube>(a.ops[0].kind).size, 1.0f);
  // With no --name, the name is the output file's stem, centring is on and norm is 0.
  EXPECT_EQ(a.name, "first");
  EXPECT_TRUE(a.center);
  EXPECT_EQ(a.norm, 0.0f);

  // --in-place turns centring off. A trailing --name with no value keeps the stem.
  a = must_args(cli::export_glb_args(export_args({bare, "x.glb", "--in-place", "--norm", "2.5", "--name"}), 1));
  EXPECT_EQ(a.name, "x");
  EXPECT_FALSE(a.center);
  EXPECT_EQ(a.norm, 2.5f);
  EXPECT_EQ(a.ops.size(), 1u);

  a = must_args(cli::export_glb_args(export_args({doc, ".glb", "--name", "Named"}), 1));
  EXPECT_EQ(a.name, "Named");
  EXPECT_EQ(a.ops.size(), 2u);

  struct Case {
    std::vector<std::string> rest;
    std::string message;
  };
  // Each stop must have exactly this message. "/01" is refused because a JSON pointer array index
  // cannot have a leading zero. "/0/Cube" resolves, but to an op's body rather than an op.
  const std::vector<Case> stops = {
      {{doc}, "usage: --export-glb <file.json> <out.glb> [--pick <json-pointer>]"},
      {{doc, "o.glb", "--pick"}, "--pick needs a JSON pointer"},
      {{doc, "o.glb", "--pick", "/7"}, "--export-glb: --pick /7 matched nothing in " + doc},
      {{doc, "o.glb", "--pick", "no-slash"}, "--export-glb: --pick no-slash matched nothing in " + doc},
      {{doc, "o.glb", "--pick", "/01"}, "--export-glb: --pick /01 matched nothing in " + doc},
      {{doc, "o.glb", "--pick", "/0/Cube"}, "--export-glb: not an op"},
      {{bare + ".missing", "o.glb"}, "--export-glb"},
  };
  for (const auto& c : stops) {
    auto r = cli::export_glb_args(export_args(c.rest), 1);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
  // The file ends in the middle of an object, so the parse fails.
  spit(dir / "broken.json", "[{\"Cube\":");
  auto broken = cli::export_glb_args(export_args({(dir / "broken.json").string(), "o.glb"}), 1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "--export-glb: " + (dir / "broken.json").string());
  // The parser's position goes in the stop's error detail, not in its message.
  EXPECT_NE(broken.error().error.find("line 1 column"), std::string::npos) << broken.error().error;
}

TEST(ExportCli, ProgramWritesAValidFileAndStopsOnBadInput) {
  ScratchDir dir;
  spit(dir / "cube.json", R"([{"Cube":{"size":1.0,"mat":0}}])");
  // This runs the built program itself, so exit codes and printed text are what a user sees.
  auto run = testsupport::run(testsupport::korvane_bin(),
                              {"--export-glb", (dir / "cube.json").string(), (dir / "out/cube.glb").string()});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "wrote " + (dir / "out/cube.glb").string() +
                         ": 12 triangles, 36 vertices, 1 material(s), bounds 1.0000 x 1.0000 x 1.0000\n");
  EXPECT_VALID_GLB(dir / "out/cube.glb");

  run = testsupport::run(testsupport::korvane_bin(), {"--export-glb", (dir / "cube.json").string(), "o.glb", "--pick"});
  // Every refused argument list exits with 101 and prints the stop's message on stderr.
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, "--pick needs a JSON pointer\n");

  // --rig-export also needs --motion followed by a file.
  run = testsupport::run(testsupport::korvane_bin(), {"--rig-export", "in.glb", "out.glb"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, "--rig-export: --motion x.anim is required\n");
  run = testsupport::run(testsupport::korvane_bin(), {"--rig-export", "in.glb", "out.glb", "--motion"});
  EXPECT_EQ(run.err, "--rig-export: --motion x.anim\n");
  run = testsupport::run(testsupport::korvane_bin(), {"--rig-export", "in.glb"});
  EXPECT_EQ(run.err, "--rig-export in.glb out.glb --motion x.anim [fps]\n");
}

// ---------------------------------------------------------------------------------------------
// Avatar export

// A stand-in avatar on the real skeleton: one small triangle at every joint, bound to it, with
// material j % 8 (so material 8 is unused), and one last vertex that no triangle uses and that
// carries no weight.
struct FakeAvatar {
  avatar_rig::Skeleton skeleton;
  std::vector<glm::vec3> positions, normals;
  std::vector<glm::vec2> uvs;
  std::vector<glm::uvec4> tris;
  std::vector<gem::PbrMat> materials;
  std::vector<std::array<std::uint16_t, 4>> joints;
  std::vector<glm::vec4> weights;

  // Every joint gets three vertices at its rest position, 2 cm apart. Each vertex is bound fully
  // to that joint, and the joint's triangle uses material lane 64 + j % 8.
  explicit FakeAvatar(std::uint32_t hair_style) : skeleton(avatar_rig::orvelle_skeleton(hair_style)) {
    const auto world = skeleton.world_matrices(skeleton.rest_pose());
    for (std::size_t j = 0; j < world.size(); ++j) {
      const glm::vec3 at(world[j][3]);
      const auto base = std::uint32_t(positions.size());
      for (const glm::vec3 d : {glm::vec3(0), glm::vec3(0.02f, 0, 0), glm::vec3(0, 0.02f, 0)}) {
        positions.push_back(at + d);
        normals.push_back({0, 0, 1});
        uvs.push_back({0.5f, 0.5f});
        joints.push_back({std::uint16_t(j), 0, 0, 0});
        weights.push_back({1, 0, 0, 0});
      }
      tris.push_back({base, base + 1, base + 2, 64 + std::uint32_t(j % 8)});
    }
    // A final vertex that no triangle uses and that has all-zero weights. The export must still
    // bind it, as checked below.
    positions.push_back({0, 0, 0});
    normals.push_back({0, 1, 0});
    uvs.push_back({0, 0});
    joints.push_back({0, 0, 0, 0});
    weights.push_back({0, 0, 0, 0});
    // Nine materials told apart by their red channel. Lane 64 + 8 has no triangle.
    for (int m = 0; m < 9; ++m) {
      gem::PbrMat mat;
      mat.albedo_metal = {0.1f * float(m), 0.5f, 0.25f, 0.0f};
      mat.emis_rough = {0, 0, 0, 0.6f};
      materials.push_back(mat);
    }
  }

  // The view holds the skeleton's address, so the FakeAvatar must outlive every use of it.
  avatar_export::Avatar view() const {
    return {positions, normals, uvs, tris, materials, joints, weights, &skeleton};
  }
};

TEST(AvatarExport, SkinSocketsClipsAndIndices) {
  ScratchDir dir;
  FakeAvatar fake(0);
  const fs::path out = dir / "renders/avatar.glb";
  must(avatar_export::write_avatar(out, fake.view()));
  auto glb = read_glb(out);
  const auto& doc = glb.doc;
  const std::size_t joint_count = fake.skeleton.joints.size();
  const std::size_t used = 8, clips = 14;
  // There are 5 vertex attribute accessors, one index accessor for each used material, one
  // accessor of inverse binds, and then per clip one time accessor plus two value accessors per
  // joint.
  ASSERT_EQ(doc["accessors"].size(), 5 + used + 1 + clips * (1 + 2 * joint_count));
  ASSERT_EQ(doc["bufferViews"].size(), doc["accessors"].size());
  for (std::size_t i = 0; i < doc["accessors"].size(); ++i) {
    // Each accessor has its own view, at the same index, and starts on a 4-byte boundary.
    EXPECT_EQ(doc["accessors"][i]["bufferView"], i);
    EXPECT_EQ(doc["bufferViews"][i]["byteOffset"].get<std::size_t>() % 4, 0u);
    EXPECT_GT(doc["accessors"][i]["count"].get<std::size_t>(), 0u);
  }
  EXPECT_EQ(doc["buffers"][0]["byteLength"], glb.bin.size());
  EXPECT_EQ(glb.bin.size() % 4, 0u);
  const std::size_t vertices = fake.positions.size();
  // uvs take 2 floats (8 bytes) per vertex, joints 4 16-bit indices (8 bytes) and weights 4 floats
  // (16 bytes).
  EXPECT_EQ(doc["bufferViews"][3]["byteLength"], 8 * vertices);
  EXPECT_EQ(doc["bufferViews"][4]["byteLength"], 16 * vertices);
  EXPECT_EQ(doc["bufferViews"][2]["byteLength"], 8 * vertices);

  // Eight primitives: the unused ninth material has none, and the nine materials all stay.
  const auto& prims = doc["meshes"][0]["primitives"];
  ASSERT_EQ(prims.size(), used);
  for (std::size_t m = 0; m < used; ++m) {
    EXPECT_EQ(prims[m]["material"], m);
    EXPECT_EQ(prims[m]["indices"], 5 + m);
  }
  ASSERT_EQ(doc["materials"].size(), 9u);
  for (std::size_t m = 0; m < 9; ++m) EXPECT_EQ(doc["materials"][m]["name"], avatar_export::material_names()[m]);
  const std::size_t ibm = 5 + used;
  EXPECT_EQ(doc["skins"][0]["inverseBindMatrices"], ibm);
  // Node 0 is the mesh and nodes 1 to joint_count are the joints, so joint j is node j + 1.
  EXPECT_EQ(doc["skins"][0]["skeleton"], 1);
  EXPECT_EQ(doc["skins"][0]["joints"].size(), joint_count);
  EXPECT_EQ(doc["skins"][0]["joints"].back(), joint_count);
  EXPECT_EQ(doc["scenes"][0]["nodes"], json::array({0, 1}));

  // The weightless vertex is bound fully to its joint.
  const auto weights = floats_of(glb, 4, 4);
  // The unused weightless vertex is the last vertex, so its weights are the last four floats.
  EXPECT_EQ(std::vector<float>(weights.end() - 4, weights.end()), (std::vector<float>{1, 0, 0, 0}));

  // Sockets on their bones, children only where there are any.
  const std::map<std::string, json> sockets = {{"chest", {"shoulders", "chest", "back"}}, {"hand_r", {"hands", "main_hand"}},
                                               {"hips", {"waist", "legs"}},                {"head", {"head"}},
                                               {"foot_r", {"feet"}},                       {"hand_l", {"off_hand"}}};
  // Node 0, the mesh, has no children. Each joint node lists children only if some joint names it
  // as parent.
  EXPECT_FALSE(doc["nodes"][0].contains("children"));
  for (std::size_t j = 0; j < joint_count; ++j) {
    const auto& node = doc["nodes"][j + 1];
    const std::string name = node["name"];
    auto it = sockets.find(name);
    if (it != sockets.end())
      EXPECT_EQ(node["extras"], json({{"orvelleSockets", it->second}})) << name;
    else
      EXPECT_EQ(node["extras"], json::object()) << name;
    bool has_children = false;
    for (const auto& other : fake.skeleton.joints) has_children = has_children || other.parent == j;
    EXPECT_EQ(node.contains("children"), has_children) << name;
  }

  // Inverse binds undo the rest pose, with an exact affine bottom row.
  const auto ibms = floats_of(glb, ibm, 16);
  const auto world = fake.skeleton.world_matrices(fake.skeleton.rest_pose());
  for (std::size_t j = 0; j < joint_count; ++j) {
    glm::mat4 inverse;
    // Accessor data is column-major, so float 4c + r of a matrix is column c, row r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) inverse[c][r] = ibms[16 * j + 4 * c + r];
    // inverse[c][3] is the bottom row, which must be exactly (0, 0, 0, 1) rather than merely
    // close.
    EXPECT_EQ(inverse[0][3], 0.0f);
    EXPECT_EQ(inverse[3][3], 1.0f);
    const glm::mat4 product = inverse * world[j];
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(product[c][r], c == r ? 1.0f : 0.0f, 1e-5f);
  }

  // Key times: 25 for a looping clip, 19 otherwise, from 0 to the duration exactly.
  const std::size_t per_clip = 1 + 2 * joint_count;
  // A clip's time accessor comes first in its block of per_clip accessors.
  auto times_of = [&](std::size_t clip) { return floats_of(glb, ibm + 1 + clip * per_clip, 1); };
  const auto idle = times_of(0), run = times_of(2), hit = times_of(12);
  ASSERT_EQ(idle.size(), 25u);
  // The idle clip is 2 s long with 24 steps. Key k is computed as (k / 24) x 2 so that the last
  // key is exactly 2.
  for (std::size_t k = 0; k < 25; ++k) EXPECT_EQ(idle[k], (float(k) / 24.0f) * 2.0f);
  ASSERT_EQ(hit.size(), 19u);
  for (std::size_t k = 0; k < 19; ++k) EXPECT_EQ(hit[k], (float(k) / 18.0f) * 0.48f);
  EXPECT_EQ(run.back(), 0.72f);
  // The run clip ends at 0.72f, and its bounds are printed widened from the float.
  EXPECT_NE(json_text(out).find("\"max\":[0.7200000286102295],\"min\":[0.0]"), std::string::npos);
  const auto& anim = doc["animations"][2];
  EXPECT_EQ(anim["name"], "Run");
  EXPECT_EQ(anim["extras"]["loop"], true);
  EXPECT_EQ(anim["channels"].size(), 2 * joint_count);
  // All samplers of a clip share its one time accessor. Value accessors follow it in pairs per
  // joint, so sampler 1's output lies two past the times.
  EXPECT_EQ(anim["samplers"][1], json({{"input", ibm + 1 + 2 * per_clip}, {"interpolation", "LINEAR"},
                                       {"output", ibm + 1 + 2 * per_clip + 2}}));
  EXPECT_EQ(anim["channels"][1], json({{"sampler", 1}, {"target", {{"node", 1}, {"path", "rotation"}}}}));
  EXPECT_EQ(doc["animations"][3]["extras"]["loop"], false);
  EXPECT_EQ(doc["asset"]["extras"]["orvelleAvatarVersion"], 1);
  EXPECT_VALID_GLB(out);
}

TEST(AvatarExport, EveryHairStyleValidates) {
  ScratchDir dir;
  // Other hair styles change the skeleton and so every joint-dependent count; each must still
  // validate.
  for (std::uint32_t style : {1u, 2u}) {
    FakeAvatar fake(style);
    const fs::path out = dir / ("hair" + std::to_string(style) + ".glb");
    must(avatar_export::write_avatar(out, fake.view()));
    EXPECT_VALID_GLB(out);
  }
}

TEST(AvatarExport, BrokenDataIsAnError) {
  FakeAvatar fake(0);
  struct Case {
    std::string_view what;
    std::function<void(FakeAvatar&)> change;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"eight materials", [](FakeAvatar& f) { f.materials.pop_back(); }, "8 materials, expected 9"},
      {"lane 73", [](FakeAvatar& f) { f.tris[0].w = 73; }, "triangle 0 has material lane 73"},
      {"lane 3", [](FakeAvatar& f) { f.tris[1].w = 3; }, "triangle 1 has material lane 3"},
      {"vertex beyond", [](FakeAvatar& f) { f.tris[2].y = 100000; }, "triangle 2 names a vertex beyond"},
      {"joint beyond", [](FakeAvatar& f) { f.joints[4][2] = 999; }, "vertex 4 names joint 999"},
      {"short uvs", [](FakeAvatar& f) { f.uvs.pop_back(); }, "per-vertex lists differ"},
      {"no skeleton", [](FakeAvatar& f) { f.skeleton.joints.clear(); }, "no skeleton"},
  };
  ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case breaks a fresh avatar, so only one thing is wrong at a time, and no file may be
    // left behind.
    FakeAvatar broken(0);
    c.change(broken);
    auto r = avatar_export::write_avatar(dir / "a.glb", broken.view());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(dir / "a.glb"));
  }
}

// Each exporter says which folder it could not make and why, in its own words.
TEST(AvatarExport, ExportersNameTheFolderTheyCannotMake) {
  ScratchDir dir;
  spit(dir / "plain", "x");
  const fs::path out = dir / "plain" / "sub" / "x.glb";
  // The avatar and rig exporters both say "create" and the folder. The mesh exporter says "create
  // output directory:".
  const std::string said = "create " + (dir / "plain" / "sub").string() + ": Not a directory";
  FakeAvatar fake(0);
  auto avatar = avatar_export::write_avatar(out, fake.view());
  ASSERT_FALSE(avatar);
  EXPECT_EQ(avatar.error(), said);
  must(avatar_export::write_avatar(dir / "in.glb", fake.view()));
  auto rig = rig_export::export_clip(dir / "in.glb", out, spin_clip(2));
  ASSERT_FALSE(rig);
  EXPECT_EQ(rig.error(), said);
  auto mesh = mesh_export::write({{ops::Cube{1.0f, 0}}}, out, "x", 0.0f, true);
  ASSERT_FALSE(mesh);
  EXPECT_EQ(mesh.error(), "create output directory: " + (dir / "plain" / "sub").string() + ": Not a directory");
}

// A three-key nod of the head with one eased key, and a two-key lift of the right hand.
constexpr std::string_view nod_anim = R"({"name": "Nod", "tracks": {
  "head": [{"t": 0, "rotate": [0, 0, 0]}, {"t": 0.5, "rotate": [25, 0, 0], "ease": "in_out"}, {"t": 1, "rotate": [0, 0, 0]}],
  "hand_r": [{"t": 0, "translate": [0, 0, 0]}, {"t": 1, "translate": [0, 0.1, 0]}]}})";

TEST(AvatarExport, TakesACompiledMotionThroughTheRigExport) {
  ScratchDir dir;
  FakeAvatar fake(0);
  const fs::path avatar = dir / "avatar.glb", out = dir / "avatar-nod.glb";
  must(avatar_export::write_avatar(avatar, fake.view()));
  // The avatar just written is loaded back as the rig that the motion is compiled against.
  auto rig = must(rig_import::load(avatar, 2.2f));
  auto clip = must(anim::compile(rig, nod_anim));
  must(rig_export::export_clip(avatar, out, clip));
  auto glb = read_glb(out);
  // The avatar's 14 clips are kept, and Nod is appended as the 15th.
  ASSERT_EQ(glb.doc["animations"].size(), 15u);
  EXPECT_EQ(glb.doc["animations"][14]["name"], "Nod");
  EXPECT_EQ(glb.doc["asset"]["generator"], "Korvane Orvelle avatar pipeline");
  EXPECT_VALID_GLB(out);

  // The same through the command line, with a frame rate after the motion file.
  spit(dir / "nod.anim", nod_anim);
  const fs::path cli_out = dir / "cli/nod.glb";
  auto run = testsupport::run(testsupport::korvane_bin(), {"--rig-export", avatar.string(), cli_out.string(), "--motion",
                                                           (dir / "nod.anim").string(), "30"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("rig-export: fps 30 ignored (channels baked LINEAR at compile time)"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("rig-export: clip \"Nod\" ("), std::string::npos) << run.err;
  // The command line must produce the same bytes as the library calls above.
  EXPECT_EQ(slurp(cli_out), slurp(out));

  // A track for a bone that does not exist stops the run with 101 and leaves the earlier output
  // alone.
  spit(dir / "bad.anim", R"({"tracks": {"nope": [{"t": 0, "rotate": [0, 0, 0]}]}})");
  run = testsupport::run(testsupport::korvane_bin(),
                         {"--rig-export", avatar.string(), cli_out.string(), "--motion", (dir / "bad.anim").string()});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_NE(run.err.find("--rig-export: " + (dir / "bad.anim").string() + ": .anim: tracks: unknown bone \"nope\""), std::string::npos)
      << run.err;
}

TEST(AvatarExport, TheAvatarOfEveryHairStyle) {
  ScratchDir dir;
  for (std::uint32_t style : {0u, 1u, 2u}) {
    SCOPED_TRACE(style);
    gem::Params params = avatar::scene().params;
    params.avatar_hair_style = style;
    const auto data = avatar::export_data(params);
    const fs::path out = dir / ("avatar" + std::to_string(style) + ".glb");
    must(avatar_export::write(out, params));
    auto glb = read_glb(out);
    const std::size_t joints = data.skeleton.joints.size();
    std::size_t used = 0;
    // Only material lanes that some triangle uses get an index accessor, so the expected count is
    // worked out from the real mesh.
    for (std::uint32_t m = 0; m < 9; ++m)
      used += std::any_of(data.mesh.tris.begin(), data.mesh.tris.end(), [&](const glm::uvec4& t) { return t.w == 64 + m; });
    EXPECT_EQ(glb.doc["accessors"].size(), 5 + used + 1 + 14 * (1 + 2 * joints));
    EXPECT_EQ(glb.doc["accessors"][0]["count"], data.mesh.positions.size());
    EXPECT_EQ(glb.doc["skins"][0]["joints"].size(), joints);
    EXPECT_EQ(glb.doc["materials"].size(), 9u);
    EXPECT_VALID_GLB(out);
  }
}

TEST(AvatarExport, CommandLineTakesTheParamsOfAScene) {
  ScratchDir dir;
  testsupport::InDir in(dir.path());
  auto run = testsupport::run(testsupport::korvane_bin(), {"--avatar-export"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // With no arguments the export goes to renders/avatar.glb with the default skeleton of 52
  // joints.
  EXPECT_NE(run.err.find("verts, 52 joints, 14 clips -> renders/avatar.glb"), std::string::npos) << run.err;
  EXPECT_VALID_GLB(dir / "renders/avatar.glb");

  // Any recipe's scene file gives its geometry knobs: hair style 2 has 34 joints.
  gem::GemScene scene = avatar::scene();
  scene.params.avatar_hair_style = 2;
  // A blank recipe's preset still carries the scene's params, so the hair style reaches the
  // export.
  spit(dir / "short.scene", scene::format_preset(scene::Recipe{scene::Recipe::Id::blank}, scene, 8, 0.0f));
  run = testsupport::run(testsupport::korvane_bin(), {"--avatar-export", "short.glb", "short.scene"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_glb(dir / "short.glb").doc["skins"][0]["joints"].size(), 34u);

  run = testsupport::run(testsupport::korvane_bin(), {"--avatar-export", "x.glb", "missing.scene"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_TRUE(run.err.starts_with("load avatar scene: ")) << run.err;
  // A missing scene is refused before any output file is made.
  EXPECT_FALSE(fs::exists(dir / "x.glb"));
}

// Colour knobs may go past either end of 0..1 and the tracer takes them as they are; the file's
// material factors stay inside glTF's range.
TEST(AvatarExport, MaterialFactorsStayInsideTheUnitRange) {
  ScratchDir dir;
  const float inf = std::numeric_limits<float>::infinity();
  FakeAvatar fake(0);
  // Red 1.7 is clamped to 1 and green -0.2 to 0. Metallic 1.5 becomes 1. Alpha is written as 1 in
  // every case.
  fake.materials[0].albedo_metal = {1.7f, -0.2f, 0.5f, 1.5f};
  // Infinities clamp like other values: +inf to 1 and -inf to 0.
  fake.materials[1].albedo_metal = {inf, -inf, 0.25f, -0.1f};
  // Roughness -3 becomes 0, and roughness 9 on material 2 becomes 1.
  fake.materials[1].emis_rough.w = -3.0f;
  fake.materials[2].emis_rough.w = 9.0f;
  must(avatar_export::write_avatar(dir / "f.glb", fake.view()));
  const auto doc = read_glb(dir / "f.glb").doc;
  auto pbr = [&](std::size_t m) { return doc["materials"][m]["pbrMetallicRoughness"]; };
  EXPECT_EQ(pbr(0)["baseColorFactor"], json({1.0, 0.0, 0.5, 1.0}));
  EXPECT_EQ(pbr(0)["metallicFactor"], 1.0);
  EXPECT_EQ(pbr(1)["baseColorFactor"], json({1.0, 0.0, 0.25, 1.0}));
  EXPECT_EQ(pbr(1)["metallicFactor"], 0.0);
  EXPECT_EQ(pbr(1)["roughnessFactor"], 0.0);
  EXPECT_EQ(pbr(2)["roughnessFactor"], 1.0);
  EXPECT_VALID_GLB(dir / "f.glb");

  // From the command line, with a scene whose hair and skin knobs are out of range.
  testsupport::InDir in(dir.path());
  gem::GemScene scene = avatar::scene();
  scene.params.avatar_hair.z = 1.4f;
  scene.params.avatar_skin.x = -5.0f;
  // The tracer's bind keeps the out-of-range knob, so any clamping happens in the export alone.
  EXPECT_GT(avatar::build_bind(scene.params).materials[1].albedo_metal.z, 1.0f) << "the tracer's hair keeps the knob";
  spit(dir / "loud.scene", scene::format_preset(scene::Recipe{scene::Recipe::Id::blank}, scene, 8, 0.0f));
  auto run = testsupport::run(testsupport::korvane_bin(), {"--avatar-export", "loud.glb", "loud.scene"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const auto loud = read_glb(dir / "loud.glb").doc;
  // The skin knob of -5 becomes 0 in the file, and the hair's 1.4 becomes 1.
  EXPECT_EQ(loud["materials"][0]["pbrMetallicRoughness"]["baseColorFactor"][0], 0.0) << "skin red";
  EXPECT_EQ(loud["materials"][1]["pbrMetallicRoughness"]["baseColorFactor"][2], 1.0) << "hair blue";
  EXPECT_VALID_GLB(dir / "loud.glb");
}

}  // namespace
