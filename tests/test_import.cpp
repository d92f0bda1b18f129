// Static GLB import: traversal, materials, normals, indices and the tracer mesh.
#include <cmath>
#include <memory>
#include <set>

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "import/import.hpp"
#include "logging/logging.hpp"
#include "support/glb_builder.hpp"
#include "support/support.hpp"
#include "util/env.hpp"
#include "util/xform.hpp"

namespace {

using nlohmann::json;
using testsupport::GlbBuilder;

// One triangle in the xy plane, counter-clockwise seen from +z, as a primitive.
json triangle(GlbBuilder& b, json extra = json::object()) {
  // The vertices are (0,0,0), (1,0,0) and (0,1,0). Extra keys are merged over the primitive, so
  // callers can add indices, a material or NORMAL.
  json prim = {{"attributes", {{"POSITION", b.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0})}}}};
  prim.update(extra);
  return prim;
}

std::expected<import::Imported, std::string> load(const GlbBuilder& b) {
  // Each call writes into its own scratch directory and loads before the directory goes out of
  // scope.
  testsupport::ScratchDir dir;
  b.write(dir / "model.glb");
  return import::load_glb(dir / "model.glb");
}

glm::vec3 face_normal(const import::Imported& m, std::size_t t) {
  const auto& tri = m.tris[t];
  // Unnormalised and signed by winding, so it shows which way a loaded triangle faces.
  return glm::cross(m.positions[tri.y] - m.positions[tri.x], m.positions[tri.z] - m.positions[tri.x]);
}

void expect_near(glm::vec3 got, glm::vec3 want, const std::string& what = "") {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << what << " axis " << i;
}

TEST(GlbLoad, FileErrors) {
  testsupport::ScratchDir dir;
  auto missing = import::load_glb(dir / "none.glb");
  // Open failures read as the path, then ": ", then the system's reason.
  EXPECT_EQ(missing.error(), (dir / "none.glb").string() + ": No such file or directory");
  EXPECT_EQ(import::load_glb(dir.path()).error(), dir.path().string() + ": Is a directory");
  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((dir / "pipe.glb").c_str(), 0600), 0);
  EXPECT_EQ(import::load_glb(dir / "pipe.glb").error(), (dir / "pipe.glb").string() + ": not a regular file");
}

TEST(GlbLoad, RefusesBadContent) {
  GlbBuilder past;
  // Index 3 names a fourth vertex of a three-vertex primitive.
  past.scene({past.node({{"mesh", past.mesh(json::array({triangle(past, {{"indices", past.indices({0, 1, 3})}})}))}})});
  EXPECT_THAT(load(past).error(), testing::HasSubstr("index 3 is past the primitive's 3 vertices"));

  GlbBuilder inf;
  // A scale of 1e39 is past the float range, so the placed positions fail the finiteness check.
  inf.scene({inf.node({{"mesh", inf.mesh(json::array({triangle(inf)}))}, {"scale", {1e39, 1, 1}}})});
  EXPECT_THAT(load(inf).error(), testing::HasSubstr("not finite"));

  GlbBuilder oob;
  json prim = triangle(oob);
  // Raising the position accessor's count to 4 asks for more bytes than the three written vertices
  // hold.
  oob.doc["accessors"][0]["count"] = 4;
  oob.scene({oob.node({{"mesh", oob.mesh(json::array({prim}))}})});
  EXPECT_EQ(load(oob).error(), "accessor: out of bounds");

  // Many nodes placing a mesh of many empty primitives is refused, not walked for hours.
  GlbBuilder many;
  auto mesh = many.mesh(json::array());
  // 2048 empty primitives placed by 1024 nodes make 2,097,152 placements, and the error names that
  // placed-primitive count.
  many.doc["meshes"][mesh]["primitives"] = std::vector<json>(2048, json::object());
  std::vector<std::uint64_t> roots;
  for (int n = 0; n < 1024; ++n) roots.push_back(many.node({{"mesh", mesh}}));
  many.scene(roots);
  EXPECT_THAT(load(many).error(), testing::HasSubstr("placed primitives"));
}

// Nodes 0..3 each hold a triangle moved to x = 10 * node; the walk order shows in the positions.
TEST(GlbLoad, WalkOrderAndLinks) {
  // Every mesh holds the same triangle, so the x of each triangle's first vertex shows which node
  // placed it.
  GlbBuilder b;
  for (int n = 0; n < 4; ++n) b.mesh(json::array({triangle(b)}));
  auto node = [&](int n, json children = json::array()) {
    return b.node({{"mesh", n}, {"translation", {10 * n, 0, 0}}, {"children", children}});
  };
  // Node 0 holds children 2 and 3, which land at x = 20 and 30: their own translation plus node
  // 0's translation of 0.
  node(0, {2, 3});
  node(1);
  node(2);
  node(3);
  b.scene({0, 1});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->positions.size(), 12u);
  std::vector<float> order;
  // Every third vertex is the first vertex of a triangle.
  for (std::size_t v = 0; v < 12; v += 3) order.push_back(m->positions[v].x);
  // Last root first; a node's mesh before its children; the last child before its siblings;
  // children inherit the parent's translation.
  EXPECT_EQ(order, (std::vector<float>{10, 0, 30, 20}));

  // A cycle and a child shared by two parents are walked once; missing nodes add nothing.
  b.doc["nodes"][1]["children"] = {0, 2, 99};
  // Node 2 points back at node 0, closing the cycle 0 → 2 → 0. Node 1 shares 0 and 2 and names the
  // absent node 99, and the scene adds a negative and a text entry. The result is still one
  // triangle per node.
  b.doc["nodes"][2]["children"] = {0};
  b.doc["scenes"][0]["nodes"] = {1, 0, -1, "x"};
  auto linked = load(b);
  ASSERT_TRUE(linked) << linked.error();
  EXPECT_EQ(linked->tris.size(), 4u);
}

TEST(GlbLoad, SceneChoice) {
  // A four-line ring buffer captures the logger's latest lines. It is detached before the
  // assertions, so a failing ASSERT cannot leave it attached.
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4);
  logging::get("korvane::import").sinks().push_back(sink);
  GlbBuilder b;
  auto small = b.node({{"mesh", b.mesh(json::array({triangle(b)}))}});
  // The second scene's node reuses mesh 0 at scale 2, so its vertex 1 reads x = 2 instead of 1.
  auto big = b.node({{"mesh", 0}, {"scale", {2, 2, 2}}});
  b.doc["scenes"] = json::array({{{"nodes", {small}}}, {{"nodes", {big}}}});
  EXPECT_EQ(load(b)->positions[1].x, 1.0f) << "without \"scene\" the first scene";
  b.doc["scene"] = 1;
  EXPECT_EQ(load(b)->positions[1].x, 2.0f);
  // A scene index past the list loads as an empty model, not as an error.
  b.doc["scene"] = 5;
  EXPECT_TRUE(load(b)->positions.empty());
  // With neither key the file still loads as an empty model, and the summary log line counts
  // zeros.
  b.doc.erase("scenes");
  b.doc.erase("scene");
  testsupport::ScratchDir dir;
  b.write(dir / "bare.glb");
  auto empty = import::load_glb(dir / "bare.glb");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->positions.empty() && empty->tris.empty() && empty->materials.empty());
  auto lines = sink->last_formatted();
  logging::get("korvane::import").sinks().pop_back();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), testing::HasSubstr("glb: 0 verts, 0 tris, 0 materials from " + (dir / "bare.glb").string()));
}

TEST(GlbLoad, PrimitiveShapesAndCounts) {
  GlbBuilder b;
  std::vector<float> seven;
  // Seven vertices, each at (v, v², 0).
  for (int v = 0; v < 7; ++v) seven.insert(seven.end(), {float(v), float(v * v), 0});
  auto pos = b.vec3(seven);
  auto prims = json::array({
      {{"attributes", {{"POSITION", pos}}}},                                            // 7 vertices: 2 triangles
      {{"attributes", {{"POSITION", pos}}}, {"indices", b.indices({0, 1, 2, 2, 3, 4, 6})}},  // 7 indices: 2
      {{"attributes", {{"POSITION", pos}}}, {"mode", 1}},                               // lines: skipped
      {{"attributes", {{"NORMAL", pos}}}},                                              // no POSITION: skipped
      {{"attributes", {{"POSITION", pos}}}, {"mode", 4.0}},                             // not an integer mode: read
  });
  b.scene({b.node({{"mesh", b.mesh(prims)}})});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  // Only the three read primitives add vertices, 7 each. A leftover vertex or index that cannot
  // complete a triangle is dropped, so each primitive gives 2 triangles.
  EXPECT_EQ(m->positions.size(), 21u);
  ASSERT_EQ(m->tris.size(), 6u);
  // The indexed primitive's second triangle, 2, 3, 4, is shifted by the 7 vertices before it to 9,
  // 10, 11, with the default material in slot 64.
  EXPECT_EQ(m->tris[3], glm::uvec4(9, 10, 11, 64));
  EXPECT_EQ(m->normals.size(), 21u);
  EXPECT_EQ(m->uvs, std::vector<glm::vec2>(21, glm::vec2(0.0f)));
}

TEST(GlbLoad, QuantisedAndSparseAttributes) {
  GlbBuilder b;
  auto prim = triangle(b);
  // componentType 5123 is glTF's unsigned short. Normalized maps 65535 to 1, so 32768 reads as
  // 32768 / 65535.
  auto uv = b.data(std::vector<std::uint16_t>{0, 65535, 32768, 0, 65535, 65535}, 5123, "VEC2", 3);
  b.doc["accessors"][uv]["normalized"] = true;
  prim["attributes"]["TEXCOORD_0"] = uv;
  // Vertex 2 moves from (0, 1, 0) to (0, 3, 0) through a sparse block.
  auto at = b.add_bytes(testsupport::to_bytes(std::span<const std::uint32_t>(std::vector<std::uint32_t>{2})));
  auto to = b.add_bytes(testsupport::to_bytes(std::span<const float>(std::vector<float>{0, 3, 0})));
  // The sparse block holds one replacement: index 2 (4 bytes) and its new vec3 (12 bytes), written
  // over accessor 0's positions.
  b.doc["accessors"][0]["sparse"] = {{"count", 1},
                                     {"indices", {{"bufferView", b.view(at, 4)}, {"componentType", 5125}}},
                                     {"values", {{"bufferView", b.view(to, 12)}}}};
  b.scene({b.node({{"mesh", b.mesh(json::array({prim}))}})});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->uvs, (std::vector<glm::vec2>{{0, 1}, {32768.0f / 65535, 0}, {1, 1}}));
  EXPECT_EQ(m->positions[2], glm::vec3(0, 3, 0));
}

TEST(GlbLoad, MaterialSlotsFollowFirstUse) {
  GlbBuilder b;
  b.material({{"name", "zero"}});
  b.material({{"name", "one"}, {"pbrMetallicRoughness", {{"baseColorFactor", {0.1, 0.2, 0.3, 1}}}}});
  auto prims = json::array();
  // Slots are handed out in order of first use: material 1 takes 64, the first primitive without a
  // material takes 65, and material 0 takes 66.
  for (json mat : {json(1), json(), json(1), json(0), json(), json(7), json(-1)})
    prims.push_back(triangle(b, mat.is_null() ? json::object() : json{{"material", mat}}));
  b.scene({b.node({{"mesh", b.mesh(prims)}})});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  std::vector<std::uint32_t> ids;
  for (const auto& t : m->tris) ids.push_back(t.w);
  // -1 is no material: it shares the default's slot; 7 is past the list: its own default entry.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{64, 65, 64, 66, 65, 67, 65}));
  // The four slots are stored in that order: material "one"'s colour, the default grey 0.6,
  // material "zero" (also grey, having no factors), and the default for index 7.
  ASSERT_EQ(m->materials.size(), 4u);
  expect_near(glm::vec3(m->materials[0].albedo_metal), {0.1f, 0.2f, 0.3f});
  expect_near(glm::vec3(m->materials[1].albedo_metal), glm::vec3(0.6f));
  expect_near(glm::vec3(m->materials[3].albedo_metal), glm::vec3(0.6f));
}

TEST(GlbMaterial, Mapping) {
  struct Case { json material; glm::vec4 albedo_metal, emis_rough; };
  // An empty material reads as grey 0.6 with metalness 0 and roughness 0.6, while an empty
  // pbrMetallicRoughness block gives 1 for colour, metalness and roughness. Missing or non-numeric
  // colour entries read as 1, and emission is multiplied by the strength: (1, 0.5, "x") x 3 gives
  // (3, 1.5, 0).
  const std::vector<Case> cases = {
      {json::object(), {0.6f, 0.6f, 0.6f, 0}, {0, 0, 0, 0.6f}},
      {{{"pbrMetallicRoughness", json::object()}}, {1, 1, 1, 1}, {0, 0, 0, 1}},
      {{{"pbrMetallicRoughness", {{"baseColorFactor", {0.5, "x", 0.25, 0}}, {"metallicFactor", 0.3}, {"roughnessFactor", 0.2}}}},
       {0.5f, 1, 0.25f, 0.3f}, {0, 0, 0, 0.2f}},
      {{{"pbrMetallicRoughness", {{"baseColorFactor", {0.5}}}}}, {0.5f, 1, 1, 1}, {0, 0, 0, 1}},
      {{{"emissiveFactor", {1, 0.5, "x"}}, {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 3}}}}}},
       {0.6f, 0.6f, 0.6f, 0}, {3, 1.5f, 0, 0.6f}},
      {{{"emissiveFactor", {1}}}, {0.6f, 0.6f, 0.6f, 0}, {1, 0, 0, 0.6f}},
      // Values past the f32 range read as the field's default, never as inf (or NaN as 0 x inf).
      {{{"pbrMetallicRoughness", {{"baseColorFactor", {1e39, 0.5, -1e300, 1}}, {"metallicFactor", 1e39}, {"roughnessFactor", -1e39}}}},
       {1, 0.5f, 1, 1}, {0, 0, 0, 1}},
      {{{"emissiveFactor", {0, 1, 2}}, {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 1e39}}}}}},
       {0.6f, 0.6f, 0.6f, 0}, {0, 1, 2, 0.6f}},
      {{{"emissiveFactor", {1e30, 0, 1}}, {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 1e30}}}}}},
       {0.6f, 0.6f, 0.6f, 0}, {0, 0, 1e30f, 0.6f}},
  };
  // In the last case 1e30 x 1e30 overflows a float and that component reads 0, while 1 x 1e30
  // stays 1e30. In the case before it, a strength past the float range reads as 1, leaving (0, 1,
  // 2).
  for (const auto& c : cases) {
    json doc = {{"materials", json::array({c.material})}};
    auto m = import::material(doc, 0);
    EXPECT_EQ(m.albedo_metal, c.albedo_metal) << c.material.dump();
    EXPECT_EQ(m.emis_rough, c.emis_rough) << c.material.dump();
    // In every case the texture flags stay zero; setting them is left to the bind step.
    EXPECT_EQ(m.tex_flags, glm::vec4(0.0f)) << c.material.dump();
  }
  json doc = {{"materials", json::array({{{"pbrMetallicRoughness", json::object()}}})}};
  // No index and an index past the list both give the default grey with roughness 0.6.
  EXPECT_EQ(import::material(doc, std::nullopt).emis_rough, glm::vec4(0, 0, 0, 0.6f));
  EXPECT_EQ(import::material(doc, 1).albedo_metal, glm::vec4(0.6f, 0.6f, 0.6f, 0));
}

TEST(GlbMaterial, LedOverride) {
  struct Case { std::optional<std::string> env; json name; glm::vec3 emissive; };
  // The override needs exactly three numbers, with non-numbers skipped, and a string name
  // containing "LED" in any case, such as "sled". When both hold, the colour replaces the emissive
  // factor and is multiplied by the strength: (1, 0.2, 0) x 4 = (4, 0.8, 0). Otherwise the result
  // is 0.1 x 4 = 0.4.
  const std::vector<Case> cases = {
      {"1,0.2,0", "Front LED strip", {4, 0.8f, 0}},
      {" 1 , 0.2 ,x, 0", "sled", {4, 0.8f, 0}},
      {"1,0.2", "LED", {0.4f, 0.4f, 0.4f}},
      {"1,0.2,0,5", "LED", {0.4f, 0.4f, 0.4f}},
      {std::nullopt, "LED", {0.4f, 0.4f, 0.4f}},
      {"1,0.2,0", "lamp", {0.4f, 0.4f, 0.4f}},
      {"1,0.2,0", json(), {0.4f, 0.4f, 0.4f}},
      {"1,0.2,0", 5, {0.4f, 0.4f, 0.4f}},
  };
  for (const auto& c : cases) {
    // Each case's override ends with its loop iteration; the nullopt case runs with the variable
    // unset.
    util::EnvOverride env({{"NIVO_LED_RGB", c.env}});
    json mat = {{"emissiveFactor", {0.1, 0.1, 0.1}}, {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 4}}}}}};
    if (!c.name.is_null()) mat["name"] = c.name;
    json doc = {{"materials", json::array({mat})}};
    expect_near(glm::vec3(import::material(doc, 0).emis_rough), c.emissive, c.env.value_or("unset") + " " + c.name.dump());
  }
}

TEST(GlbMaterial, TextureFlagOnlyWhenTheCallerBindsTheImage) {
  GlbBuilder b;
  b.material({{"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 0}}}}}});
  b.material({{"pbrMetallicRoughness", json::object()}});
  b.scene({b.node({{"mesh", b.mesh(json::array({triangle(b, {{"material", 0}}), triangle(b, {{"material", 1}})}))}})});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  // Loading alone leaves the flag at 0, even though material 0 names a texture.
  EXPECT_EQ(m->materials[0].tex_flags.x, 0.0f) << "nothing bound yet";
  // Binding sets x only on materials that name a base-colour texture, and the flag carries into
  // the tracer mesh.
  m->bind_base_color_texture();
  EXPECT_EQ(m->materials[0].tex_flags, glm::vec4(1, 0, 0, 0));
  EXPECT_EQ(m->materials[1].tex_flags.x, 0.0f);
  auto mesh = std::move(*m).into_gem_mesh();
  EXPECT_EQ(mesh.pbr_mats[0].tex_flags.x, 1.0f);
}

TEST(GlbNormals, FaceSmoothAndFileNormals) {
  GlbBuilder b;
  // A roof: two triangles sharing the edge (0,0,0)-(0,0,1), the left one twice as wide.
  auto roof = b.vec3({0, 0, 0, 0, 0, 1, -2, -2, 0, 1, -1, 1});
  auto smooth = json{{"attributes", {{"POSITION", roof}}}, {"indices", b.indices({0, 2, 1, 0, 1, 3})}};
  auto flat = triangle(b);
  auto given = triangle(b);
  given["attributes"]["NORMAL"] = b.vec3({0, 0, 2, 0, 0, 2, 0, 0, 2});
  auto short_normals = triangle(b);
  short_normals["attributes"]["NORMAL"] = b.vec3({1, 0, 0});
  b.scene({b.node({{"mesh", b.mesh(json::array({smooth, flat, given, short_normals}))}})});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  // An unnormalised cross product has a length of twice the triangle's area, so summing them
  // weights the shared vertex's normal by area.
  const glm::vec3 left = glm::cross(glm::vec3(-2, -2, 0), glm::vec3(0, 0, 1));  // area-weighted
  const glm::vec3 right = glm::cross(glm::vec3(0, 0, 1), glm::vec3(1, -1, 1));
  expect_near(m->normals[0], glm::normalize(left + right), "shared vertex");
  expect_near(m->normals[2], glm::normalize(left), "left-only vertex");
  // Vertex numbering continues in primitive order: flat 4..6, given 7..9 (whose length-2 normals
  // come back unit), short 10..12.
  for (int v = 4; v < 7; ++v) expect_near(m->normals[v], {0, 0, 1}, "face normal");
  for (int v = 7; v < 10; ++v) expect_near(m->normals[v], {0, 0, 1}, "file normal, unit length");
  // A NORMAL accessor with one entry fills only vertex 10; the other two vertices fall back to the
  // computed normal.
  expect_near(m->normals[10], {1, 0, 0}, "short NORMAL, first vertex");
  expect_near(m->normals[11], {0, 0, 1}, "short NORMAL, missing entries smoothed");
}

TEST(GlbNormals, NodeTransformsAndMirrors) {
  GlbBuilder b;
  auto with_normal = triangle(b);
  with_normal["attributes"]["NORMAL"] = b.vec3({1, 1, 0, 1, 1, 0, 1, 1, 0});
  auto mesh = b.mesh(json::array({with_normal}));
  auto bare = b.mesh(json::array({triangle(b)}));
  b.scene({b.node({{"mesh", mesh}, {"rotation", {0, 0, 0.70710677, 0.70710677}}}),  // 90 degrees about z
           b.node({{"mesh", mesh}, {"scale", {2, 1, 1}}}),
           b.node({{"mesh", bare}, {"scale", {-1, 1, 1}}}),
           b.node({{"mesh", bare}, {"matrix", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}}})});
  auto m = load(b);
  ASSERT_TRUE(m) << m.error();
  // Walked last root first: z-mirror, x-mirror, scaled, rotated.
  expect_near(m->normals[9], glm::normalize(glm::vec3(-1, 1, 0)), "rotated");
  // Normals go through the inverse transpose, so (1, 1, 0) under an x scale of 2 becomes (0.5, 1,
  // 0) before normalising.
  expect_near(m->normals[6], glm::normalize(glm::vec3(0.5f, 1, 0)), "inverse transpose of scale");
  // The x mirror keeps facing +z; the z mirror now faces -z. Both keep counter-clockwise winding
  // around their smoothed normals.
  expect_near(glm::normalize(face_normal(*m, 1)), {0, 0, 1}, "x mirror");
  expect_near(m->normals[3], {0, 0, 1}, "x mirror normal");
  // The z mirror leaves the flat positions in place but flips the normal to -z, so the winding is
  // reversed to match.
  expect_near(glm::normalize(face_normal(*m, 0)), {0, 0, -1}, "z mirror");
  expect_near(m->normals[0], {0, 0, -1}, "z mirror normal");
}

import::Imported two_triangles(std::uint32_t materials) {
  import::Imported m;
  // The second triangle reaches vertex 3 and uses the last material id, 64 + materials - 1.
  m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {5, 5, -1}};
  m.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {1, 0, 0}};
  m.uvs = {{0.1f, 0.2f}, {0.3f, 0.4f}, {0.5f, 0.6f}, {0.7f, 0.8f}};
  m.tris = {{0, 1, 2, 64}, {1, 3, 2, 64 + materials - 1}};
  m.materials.resize(materials);
  return m;
}

TEST(GlbMesh, TracerMeshRowsAndBounds) {
  auto mesh = two_triangles(1).into_gem_mesh();
  ASSERT_EQ(mesh.verts.size(), 4u);
  // Vertex rows carry uv.x in w and normal rows carry uv.y in w; vertex 3's uv is (0.7, 0.8).
  EXPECT_EQ(mesh.verts[3], glm::vec4(5, 5, -1, 0.7f));
  EXPECT_EQ(mesh.norms[3], glm::vec4(1, 0, 0, 0.8f));
  EXPECT_EQ(mesh.bmin, glm::vec3(0, 0, -1));
  EXPECT_EQ(mesh.bmax, glm::vec3(5, 5, 0));
  EXPECT_EQ(mesh.tris.size(), 2u);
  EXPECT_EQ(mesh.nodes.size(), 1u);
  EXPECT_EQ(mesh.pbr_mats.size(), 1u);

  auto empty = import::Imported{}.into_gem_mesh();
  // An empty model gets an inverted box, with min at the float maximum and max at its negative.
  EXPECT_EQ(empty.bmin, glm::vec3(std::numeric_limits<float>::max()));
  EXPECT_EQ(empty.bmax, glm::vec3(-std::numeric_limits<float>::max()));

  // A producer that leaves texture coordinates out still gets a row per vertex.
  auto bare = two_triangles(1);
  bare.uvs.clear();
  auto rows = std::move(bare).into_gem_mesh();
  ASSERT_EQ(rows.verts.size(), 4u);
  // Without uvs, both w columns read 0.
  EXPECT_EQ(rows.verts[1].w, 0.0f);
  EXPECT_EQ(rows.norms[1].w, 0.0f);
}

TEST(GlbMesh, AppendsGrowGeometrically) {
  import::Imported model;
  std::set<std::size_t> capacities;
  for (int i = 0; i < 2000; ++i) {
    // Each append adds 2 triangles, 4000 in all. Doubling would give about a dozen distinct
    // capacities, so staying under 40 shows the list is not grown on every call.
    model.append(two_triangles(0));
    capacities.insert(model.tris.capacity());
  }
  EXPECT_EQ(model.tris.size(), 4000u);
  EXPECT_LT(capacities.size(), 40u) << "the list was reallocated on most appends";
}

TEST(GlbMesh, AppendShiftsIndicesAndMaterials) {
  auto model = two_triangles(3);
  // The returned pair is the appended vertex range, half-open: 4..8.
  auto range = model.append(two_triangles(2));
  EXPECT_EQ(range, (std::pair<std::size_t, std::size_t>{4, 8}));
  ASSERT_EQ(model.tris.size(), 4u);
  // Appended indices shift by the 4 existing vertices, and material ids shift by the 3 existing
  // materials: 64 → 67 and 65 → 68.
  EXPECT_EQ(model.tris[2], glm::uvec4(4, 5, 6, 67));
  EXPECT_EQ(model.tris[3], glm::uvec4(5, 7, 6, 68));
  EXPECT_EQ(model.materials.size(), 5u);

  auto other = two_triangles(1);
  // Marks the one material as naming a base-colour texture, and the transformed append carries
  // that mark into placed.
  other.base_color_textured = {true};
  import::Imported placed;
  // Vertex (1, 0, 0) is scaled by 2 to (2, 0, 0), turned 90 degrees about y to (0, 0, -2), then
  // moved by (1, 0, 0) to (1, 0, -2).
  placed.append_transformed(other, util::quat_xyzw(0, 0.70710677f, 0, 0.70710677f), {1, 0, 0}, 2.0f);
  expect_near(placed.positions[1], {1, 0, -2}, "scaled, turned about y, moved");
  expect_near(placed.normals[3], {0, 0, -1}, "normal turned, not scaled");
  EXPECT_EQ(placed.uvs, other.uvs);
  EXPECT_EQ(other.positions[1], glm::vec3(1, 0, 0)) << "the source stays unchanged";
  placed.bind_base_color_texture();
  EXPECT_EQ(placed.materials[0].tex_flags.x, 1.0f);
}

}  // namespace
