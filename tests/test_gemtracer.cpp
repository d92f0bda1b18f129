// The gem tracer on the CPU Vulkan driver: the shared record layouts against the shader, the
// shader's pinned maths against their C++ twins, batching and reproducibility, readback, input
// checks and the ray-query text splice.
#include <cmath>
#include <cstring>
#include <span>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <shaderc/shaderc.hpp>

#include "gem/gem.hpp"
#include "gemtracer/gemtracer.hpp"
#include "gemtracer/math.hpp"
#include "gemtracer/uniforms.hpp"
#include "resources/resources.hpp"
#include "support/gpu_probe.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

namespace {

using testsupport::GpuTest;
using testsupport::must;

using testsupport::run_probe;

// ---------------------------------------------------------------------------------------------
// Record layouts

// Every member of the GLSL uniform block with its byte offset and word count.
struct Member {
  // Spliced verbatim after "u." in the generated shader, so it must be the GLSL member path
  // exactly, array index included, as in "lights[2].emit".
  std::string name;
  std::uint32_t offset;
  // 1 for a scalar, 3 for a vec3, 4 for a vec4; a member with more than one word is read component
  // by component as name[c].
  int words;
};

// Lists the fixed members by hand, then appends the two arrays with their strides. For example,
// lights[3].emit lands at 208 + 3*64 + 3*16 = 448 and ends at 464, where set_mode starts.
// card_v[6] lands at 592 + 2*112 + 6*16 = 912 and ends at 928, where metal_f0 starts.
std::vector<Member> uniform_members() {
  std::vector<Member> m = {
      {"cam_pos", 0, 3},        {"tan_half_fov", 12, 1}, {"cam_fwd", 16, 3},       {"_f0", 28, 1},
      {"cam_right", 32, 3},     {"_f1", 44, 1},          {"cam_up", 48, 3},        {"_f2", 60, 1},
      {"sell_b", 64, 3},        {"floor_y", 76, 1},      {"sell_c", 80, 3},        {"floor_gloss", 92, 1},
      {"width", 96, 1},         {"height", 100, 1},      {"frame_index", 104, 1},  {"seed", 108, 1},
      {"lambda_lo", 112, 1},    {"lambda_hi", 116, 1},   {"light_count", 120, 1},  {"floor_albedo", 124, 1},
      {"clamp_radiance", 128, 1}, {"aperture", 132, 1},  {"focus", 136, 1},        {"floor_on", 140, 1},
      {"decal_rect", 144, 4},   {"env_tint", 160, 3},    {"back_pow", 172, 1},     {"back_lo", 176, 3},
      {"decal_ink", 188, 1},    {"back_hi", 192, 3},     {"_e1", 204, 1},          {"set_mode", 464, 1},
      {"sun_softness", 468, 1}, {"sun_ambient", 472, 1}, {"floor_rough", 476, 1},  {"sun_dir", 480, 3},
      {"sky_mix", 492, 1},      {"sun_col", 496, 3},     {"_s1", 508, 1},          {"floor_tint", 512, 3},
      {"_s2", 524, 1},          {"gobo", 528, 4},        {"gobo_c", 544, 4},       {"paper", 560, 4},
      {"gem_absorb", 576, 3},   {"shade_clay", 588, 1},  {"metal_f0", 928, 3},     {"metal_gloss", 940, 1},
      {"bg_vertical", 944, 1},  {"batch", 948, 1},       {"salt", 952, 1},         {"smoke_t", 956, 1},
      {"gem_absorb_hi", 960, 3}, {"gem_grad", 972, 1},   {"gem_grad_y0", 976, 1},  {"gem_grad_y1", 980, 1},
      {"glass_rough", 984, 1},  {"glass_milk", 988, 1},  {"bg_backlit", 992, 1},   {"_d0", 996, 1},
      {"_d1", 1000, 1},         {"_d2", 1004, 1},        {"expl", 1008, 4},        {"expl2", 1024, 4},
      {"haze", 1040, 4},
  };
  // Four light slots of 64 bytes each from byte 208, each made of four vec4 rows of 16 bytes.
  for (int i = 0; i < 4; ++i) {
    int r = 0;
    for (const char* row : {"pos", "edge_u", "edge_v", "emit"}) {
      // r++ steps through the rows of one light, so the offset is 208 + 64*i + 16*row.
      m.push_back({"lights[" + std::to_string(i) + "]." + row, std::uint32_t(208 + i * 64 + r++ * 16), 4});
    }
  }
  // card_o, card_u and card_v follow each other from byte 592.
  std::uint32_t base = 592;
  for (const char* arr : {"card_o", "card_u", "card_v"}) {
    for (int i = 0; i < 7; ++i) m.push_back({std::string(arr) + "[" + std::to_string(i) + "]", base + i * 16u, 4});
    // Each array holds 7 vec4s, so the next array starts 7*16 = 112 bytes later.
    base += 112;
  }
  return m;
}

// Builds a shader that copies every uniform word to the output at the offset this table claims,
// then checks that the record written by the host comes back unchanged. Any member the GLSL header
// places elsewhere would land in the wrong output word.
TEST_F(GpuTest, ShaderReadsEveryUniformWordWhereTheHostWritesIt) {
  const auto members = uniform_members();
  // The table covers the 264 words exactly once.
  std::vector<int> covered(1056 / 4, 0);
  for (const Member& m : members) {
    // covered.at throws on a table entry running past byte 1056, so an oversized offset fails the
    // test instead of writing out of range.
    for (int w = 0; w < m.words; ++w) covered.at(m.offset / 4 + w)++;
  }
  // A count of 2 marks two members overlapping, and a count of 0 marks a word no member covers.
  ASSERT_TRUE(std::all_of(covered.begin(), covered.end(), [](int c) { return c == 1; }));

  // The two overloads of w() return raw bits for float and uint members alike, so one generated
  // statement form serves every member.
  std::string src = "#version 460\n#extension GL_GOOGLE_include_directive : require\n"
                    "layout(local_size_x = 1) in;\n#include \"shared/gem_uniforms.glsl\"\n"
                    "layout(set = 0, binding = 1) buffer Out { uint o[]; };\n"
                    "uint w(float v) { return floatBitsToUint(v); }\nuint w(uint v) { return v; }\nvoid main() {\n";
  for (const Member& m : members) {
    if (m.words == 1) {
      // Scalar member: output word offset/4 takes the member's bits.
      src += "  o[" + std::to_string(m.offset / 4) + "] = w(u." + m.name + ");\n";
    } else {
      for (int c = 0; c < m.words; ++c) {
        // Vector member: component c goes to word offset/4 + c.
        src += "  o[" + std::to_string(m.offset / 4 + c) + "] = w(u." + m.name + "[" + std::to_string(c) + "]);\n";
      }
    }
  }
  src += "}\n";

  // Every word a distinct normal float bit pattern.
  std::vector<std::uint32_t> record(264);
  // i*977 stays below 2^23 for all 264 words, so only mantissa bits vary above 0x40000000. Every
  // word is therefore a distinct normal float in [2, 4), never a NaN or denormal that a float path
  // could alter, and distinct values expose swapped members.
  for (std::uint32_t i = 0; i < record.size(); ++i) record[i] = 0x40000000u + i * 977u;
  // Passes the record as input bytes and asks for one output word per record word.
  const auto words = run_probe(device, queue, src, std::as_bytes(std::span(record)), record.size());
  // Equality word for word means the shader reads each member from the exact bytes the host wrote.
  EXPECT_EQ(words, record);
  // Ties the C++ record size to the 264 words the table covers.
  static_assert(sizeof(gemtracer::GemUniforms) == 1056);
}

// The shader reads element 1 of each array, so the test checks the array stride as well as the
// field offsets within a node and within a material.
TEST_F(GpuTest, ShaderMeshRecordsMatchTheHostStructs) {
  const std::string src = R"(#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
#include "shared/gem_mesh.glsl"
layout(set = 0, binding = 0, std430) readonly buffer In { BvhNode nodes[2]; PbrMat mats[2]; };
layout(set = 0, binding = 1) buffer Out { uint o[]; };
void main() {
  BvhNode n = nodes[1];
  o[0] = floatBitsToUint(n.bmin.x); o[1] = floatBitsToUint(n.bmin.y); o[2] = floatBitsToUint(n.bmin.z);
  o[3] = n.a;
  o[4] = floatBitsToUint(n.bmax.x); o[5] = floatBitsToUint(n.bmax.y); o[6] = floatBitsToUint(n.bmax.z);
  o[7] = n.count;
  PbrMat m = mats[1];
  for (int i = 0; i < 4; i++) {
    o[8 + i] = floatBitsToUint(m.albedo_metal[i]);
    o[12 + i] = floatBitsToUint(m.emis_rough[i]);
    o[16 + i] = floatBitsToUint(m.tex_flags[i]);
  }
}
)";
  struct Records {
    gem::BvhNode nodes[2];
    gem::PbrMat mats[2];
  } in{};
  // The fields are, in order, bmin, a, bmax and count, matching the four groups the shader writes
  // to o[0..7].
  in.nodes[1] = {{1.0f, 2.0f, 3.0f}, 4, {5.0f, 6.0f, 7.0f}, 8};
  in.mats[1] = {{0.1f, 0.2f, 0.3f, 0.4f}, {1.1f, 1.2f, 1.3f, 1.4f}, {1.0f, 0.0f, 0.0f, 0.5f}};
  // 20 output words: 8 for the node and 12 for the three vec4s of the material.
  const auto words = run_probe(device, queue, src, std::as_bytes(std::span(&in, 1)), 20, true);
  std::uint32_t expected[20];
  // The expected words are the host's raw bytes (32 for the node, 48 for the material), so the
  // shader must see each field at the same byte position as the C++ struct.
  std::memcpy(expected, &in.nodes[1], 32);
  std::memcpy(expected + 8, &in.mats[1], 48);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(words[i], expected[i]) << "word " << i;
}

// ---------------------------------------------------------------------------------------------
// Pinned maths

TEST_F(GpuTest, ShaderMathMatchesItsTwins) {
  // Number of cases; each case fills 12 output words, and the last one is left as a zero pad.
  constexpr int N = 64;
  const std::string src = R"(#version 460
#extension GL_GOOGLE_include_directive : require
layout(local_size_x = 1) in;
#include "shared/gem_random.glsl"
#include "shared/spectrum.glsl"
layout(set = 0, binding = 1) buffer Out { uint o[]; };
const vec3 B[5] = vec3[](vec3(0.3306, 4.3356, 0.0), vec3(1.0396122, 0.23179235, 1.0104694),
  vec3(1.737597, 0.31374744, 1.8987811), vec3(1.407, 0.0, 0.0), vec3(0.3533, 0.0, 0.0));
const vec3 C[5] = vec3[](vec3(0.030625, 0.011236, 100.0), vec3(0.0060007, 0.020017914, 103.56065),
  vec3(0.013188707, 0.062306814, 155.2363), vec3(0.016, 10.0, 100.0), vec3(0.09904, 10.0, 100.0));
void main() {
  for (uint i = 0u; i < 64u; i++) {
    uint base = i * 12u;
    rng_state = pixel_state(uvec2(i, i * 3u), 19u, sample_seed(i * 7u, 0x9E3779B9u * i));
    o[base + 0u] = rng_state;
    o[base + 1u] = floatBitsToUint(rand());
    o[base + 2u] = floatBitsToUint(rand());
    o[base + 3u] = pcg(i * 2654435761u);
    float nm = 390.0 + float(i) * (330.0 / 63.0);
    vec3 xyz = wavelength_to_xyz(nm);
    vec3 w = spectral_weight(nm);
    o[base + 4u] = floatBitsToUint(xyz.x); o[base + 5u] = floatBitsToUint(xyz.y); o[base + 6u] = floatBitsToUint(xyz.z);
    o[base + 7u] = floatBitsToUint(w.x); o[base + 8u] = floatBitsToUint(w.y); o[base + 9u] = floatBitsToUint(w.z);
    o[base + 10u] = floatBitsToUint(sellmeier_ior(nm, B[i % 5u], C[i % 5u]));
    o[base + 11u] = 0u;
  }
}
)";
  // This probe has no input buffer; everything is computed from i inside the shader.
  const auto words = run_probe(device, queue, src, {}, N * 12);
  const auto as_float = [](std::uint32_t bits) { return std::bit_cast<float>(bits); };
  const auto glasses = gem::glasses();
  for (std::uint32_t i = 0; i < N; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t* o = &words[i * 12];
    // Recomputes on the host the same seed chain the shader builds for case i.
    std::uint32_t state = gemtracer::pixel_state(i, i * 3, 19, gemtracer::sample_seed(i * 7, 0x9E3779B9u * i));
    EXPECT_EQ(o[0], state);
    // Each rand call advances state, so drawing twice in order checks both the returned values and
    // the state updates.
    const float r1 = gemtracer::rand(state);
    const float r2 = gemtracer::rand(state);
    // The generator outputs must match bit for bit, while the spectral values below are only
    // compared within a tolerance.
    EXPECT_EQ(as_float(o[1]), r1);
    EXPECT_EQ(as_float(o[2]), r2);
    EXPECT_EQ(o[3], gemtracer::pcg(i * 2654435761u));
    // Spans 390 to 720 nm in 63 steps: i = 63 gives 390 + 330 = 720.
    const float nm = 390.0f + static_cast<float>(i) * (330.0f / 63.0f);
    const glm::vec3 xyz = gemtracer::wavelength_to_xyz(nm);
    const glm::vec3 w = gemtracer::spectral_weight(nm);
    for (int c = 0; c < 3; ++c) {
      // Mixed absolute and relative tolerance, because values near zero and near the peak differ
      // in float precision.
      EXPECT_NEAR(as_float(o[4 + c]), xyz[c], 2e-6f + 2e-5f * std::abs(xyz[c]));
      EXPECT_NEAR(as_float(o[7 + c]), w[c], 2e-5f + 2e-5f * std::abs(w[c]));
    }
    // The hard-coded B and C rows of the shader stand for gem::glasses() in the same order, with i
    // % 5 cycling through all five.
    EXPECT_NEAR(as_float(o[10]), gem::ior(glasses[i % 5], nm), 2e-6f);
  }
}

// ---------------------------------------------------------------------------------------------
// Host helpers

TEST(GemTracerHost, BatchSizeComesFromTheEnvironment) {
  // Unset, empty, non-numeric, leading-space, negative and overflowing text all fall back to 16.
  // "0" is raised to 1, a leading '+' is accepted, and the largest uint32 value is kept as it is.
  const std::pair<std::optional<std::string>, std::uint32_t> table[] = {
      {std::nullopt, 16}, {"0", 1},   {"+8", 8},   {"", 16},          {"abc", 16},
      {" 8", 16},         {"-1", 16}, {"1", 1},    {"4294967296", 16}, {"4294967295", 4294967295u},
  };
  for (const auto& [text, expected] : table) {
    // A nullopt entry leaves KORVANE_BATCH unset for this case.
    util::EnvOverride env({{"KORVANE_BATCH", text}});
    EXPECT_EQ(gemtracer::batch_size_from_env(), expected) << text.value_or("(unset)");
  }
}

TEST(GemTracerHost, SamplesSplitIntoBatches) {
  using V = std::vector<std::uint32_t>;
  // Full batches first, then the remainder: 40 = 16 + 16 + 8.
  EXPECT_EQ(gemtracer::plan_batches(40, 16), (V{16, 16, 8}));
  EXPECT_EQ(gemtracer::plan_batches(0, 16), V{});
  // A batch size of 0 behaves as 1, giving one batch per sample.
  EXPECT_EQ(gemtracer::plan_batches(3, 0), (V{1, 1, 1}));
  EXPECT_EQ(gemtracer::plan_batches(37, 37), V{37});
  // Checks that the largest counts split without overflow into a single batch.
  EXPECT_EQ(gemtracer::plan_batches(4294967295u, 4294967295u), V{4294967295u});
}

TEST(GemTracerHost, ReadbackRowsArePaddedTo256AndCompacted) {
  // Each texel takes 16 bytes (four floats) and the row is rounded up to a multiple of 256:
  // 1000*16 = 16000 becomes 63*256 = 16128.
  EXPECT_EQ(gemtracer::readback_row_bytes(1000), 16128u);
  EXPECT_EQ(gemtracer::readback_row_bytes(64), 1024u);
  // Even one texel (16 bytes) takes a full 256-byte row.
  EXPECT_EQ(gemtracer::readback_row_bytes(1), 256u);
  // Two rows of width 3 (48 bytes each) stored 256 bytes apart.
  std::vector<float> padded(2 * 64, -1.0f);
  // 12 floats are 3 texels of 4 channels, the used part of each row.
  for (int i = 0; i < 12; ++i) {
    padded[i] = float(i);
    padded[64 + i] = float(100 + i);
  }
  // Arguments are the padded bytes, width 3, height 2 and a 256-byte row pitch. The result holds
  // 3*2*4 = 24 floats.
  const auto rows = gemtracer::compact_rows(std::as_bytes(std::span(padded)), 3, 2, 256);
  ASSERT_EQ(rows.size(), 24u);
  // rows[11] is the last float of row 0 and rows[12] the first of row 1, so the padding between
  // them was dropped.
  EXPECT_EQ(rows[11], 11.0f);
  EXPECT_EQ(rows[12], 100.0f);
  EXPECT_EQ(rows[23], 111.0f);
}

TEST(GemTracerHost, RayQuerySpliceCompiles) {
  const auto plain = must(gemtracer::shader_source(false));
  // Without ray query, the source is the gem.comp resource unchanged.
  EXPECT_EQ(plain, must(resources::text("shaders/gem.comp")));
  const auto spliced = must(gemtracer::shader_source(true));
  // The spliced text keeps the software mesh hit function and adds a binding at slot 12.
  EXPECT_NE(spliced.find("MeshHit hit_mesh_sw("), std::string::npos);
  EXPECT_NE(spliced.find("binding = 12"), std::string::npos);

  // Resolves #include by looking up the requested name under "shaders/" in the resources. A
  // missing file yields empty content, so compilation fails with a message.
  class Includer : public shaderc::CompileOptions::IncluderInterface {
    shaderc_include_result* GetInclude(const char* requested, shaderc_include_type, const char*, size_t) override {
      auto* r = new shaderc_include_result{};
      auto* name = new std::string(std::string("shaders/") + requested);
      auto text = resources::text(*name);
      auto* body = new std::string(text ? std::string(*text) : std::string());
      r->source_name = name->c_str();
      r->source_name_length = name->size();
      r->content = body->c_str();
      r->content_length = body->size();
      // source_name and content point into these two heap strings, so they stay alive until
      // ReleaseInclude frees them with the pair and the result.
      r->user_data = new std::pair<std::string*, std::string*>(name, body);
      return r;
    }
    void ReleaseInclude(shaderc_include_result* r) override {
      auto* p = static_cast<std::pair<std::string*, std::string*>*>(r->user_data);
      delete p->first;
      delete p->second;
      delete p;
      delete r;
    }
  };
  shaderc::Compiler compiler;
  shaderc::CompileOptions options;
  options.SetTargetEnvironment(shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
  options.SetIncluder(std::make_unique<Includer>());
  // Both texts must compile for Vulkan 1.3 with the same includes.
  for (const std::string* text : {&plain, &spliced}) {
    auto result = compiler.CompileGlslToSpv(*text, shaderc_compute_shader, "gem.comp", options);
    EXPECT_EQ(result.GetCompilationStatus(), shaderc_compilation_status_success) << result.GetErrorMessage();
  }
}

// ---------------------------------------------------------------------------------------------
// Rendering

gem::GemMesh small_diamond() {
  gem::Params p;
  p.subdiv = 3;
  return gem::generate(p);
}

// converge runs the given number of samples, and readback_accum returns the accumulation image as
// RGBA floats, with the sample count in alpha.
std::vector<float> render(gpu::Device& device, gpu::Queue& queue, gemtracer::GemTracer& tracer,
                          const gem::GemScene& scene, std::uint32_t spp) {
  must(tracer.converge(device, queue, scene, spp));
  return must(tracer.readback_accum(device, queue));
}

// Renders 37 samples with KORVANE_BATCH 1, 16 and 37, then resets and redoes it: every run
// must give the same bits, with 37 samples counted in every texel.
void expect_batch_independent(gpu::Device& device, gpu::Queue& queue, gemtracer::GemTracer& tracer,
                              const gem::GemScene& scene) {
  // Four runs: one per batch size, then a repeat with whatever batch setting is current outside
  // the loop.
  std::vector<std::vector<float>> runs;
  for (const char* batch : {"1", "16", "37"}) {
    util::EnvOverride env({{"KORVANE_BATCH", batch}});
    // Resetting frame_index to 0 restarts the sample sequence, so each run draws the same seeds.
    tracer.frame_index = 0;
    runs.push_back(render(device, queue, tracer, scene, 37));
    // converge advances frame_index by one per sample, whatever the batching.
    EXPECT_EQ(tracer.frame_index, 37u);
  }
  tracer.frame_index = 0;
  runs.push_back(render(device, queue, tracer, scene, 37));
  for (std::size_t i = 1; i < runs.size(); ++i) {
    ASSERT_EQ(runs[i].size(), runs[0].size());
    // Bitwise comparison: batching may change neither the sums nor the order in which they add up.
    EXPECT_EQ(std::memcmp(runs[i].data(), runs[0].data(), runs[0].size() * 4), 0) << "run " << i;
  }
  // Every fourth float, from index 3, is alpha, which holds each texel's sample count.
  for (std::size_t t = 3; t < runs[0].size(); t += 4) ASSERT_EQ(runs[0][t], 37.0f) << "texel " << t / 4;

  tracer.frame_index = 0;
  // A nonzero salt must change the pixels, which shows that the salt reaches the seeds.
  tracer.salt = 0x9E3779B9u;
  const auto salted = render(device, queue, tracer, scene, 37);
  EXPECT_NE(std::memcmp(salted.data(), runs[0].data(), salted.size() * 4), 0);
  // Puts the salt back to 0 so the tracer is left as it was found.
  tracer.salt = 0;
}

TEST_F(GpuTest, BatchSizeNeverChangesThePixels) {
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 19, 13, small_diamond()));
  expect_batch_independent(device, queue, tracer, gem::GemScene{});
}

TEST_F(GpuTest, ShaderSampleLoopMatchesSingleSampleDispatches) {
  // Whole batches inside one dispatch, on a mesh light enough for the CPU driver's loop budget.
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 19, 13, gem::cube(0, 1.6f, 0.4f)));
  tracer.dispatch_cap = 0;
  gem::GemScene scene;
  scene.aperture = 0.05f;  // lens draws too
  expect_batch_independent(device, queue, tracer, scene);
}

// A mesh with one strip of triangles per material id in `mats`, side by side facing the camera.
gem::GemMesh material_strips(std::span<const std::uint32_t> mats) {
  // Splits x from -1.2 to 1.2 into equal strips, one per id. With 11 ids, strip i starts at -1.2 +
  // 2.4*i/11 and is 2.4/11 wide.
  gem::GemMesh m;
  std::vector<glm::vec3> pos;
  for (std::size_t i = 0; i < mats.size(); ++i) {
    const float x0 = -1.2f + 2.4f * float(i) / float(mats.size()), x1 = x0 + 2.4f / float(mats.size());
    // Index of the strip's first vertex, taken before its four vertices are appended.
    const auto n = static_cast<std::uint32_t>(m.verts.size());
    for (glm::vec3 p : {glm::vec3(x0, 0.1f, 0.3f), glm::vec3(x1, 0.1f, -0.3f), glm::vec3(x1, 1.6f, 0.2f), glm::vec3(x0, 1.6f, -0.2f)}) {
      m.verts.emplace_back(p, 0.3f * float(i));
      m.norms.emplace_back(glm::normalize(glm::vec3(0.2f, 0.1f, 1.0f)), 0.7f);
      pos.push_back(p);
    }
    m.tris.push_back({n, n + 1, n + 2, mats[i]});
    // The two triangles share vertices n and n + 2, covering the strip's quad.
    m.tris.push_back({n, n + 2, n + 3, mats[i]});
  }
  m.pbr_mats.push_back({});
  m.pbr_mats[0].albedo_metal = {0.6f, 0.3f, 0.2f, 0.5f};
  // The BVH is built from the positions alone.
  m.nodes = gem::build_bvh(pos, m.tris);
  return m;
}

// The shader compiled for one mesh and one scene renders exactly the bits of the shader that
// reads every switch from the uniforms: specialisation only drops code that cannot run.
TEST_F(GpuTest, SpecialisedShaderRendersTheSameBits) {
  // Material ids spread over a range, so the specialised shader must keep every branch these ids
  // reach.
  const std::uint32_t mats[] = {0, 4, 7, 8, 13, 16, 21, 26, 29, 33, 64};
  const gem::GemMesh mesh = material_strips(mats);
  auto fast = must(gemtracer::GemTracer::create(device, queue, 16, 12, mesh));
  // Same mesh with specialisation off, so this shader reads every switch from the uniforms.
  auto plain = must(gemtracer::GemTracer::create(device, queue, 16, 12, mesh, nullptr, {.specialise = false}));
  struct Case {
    const char* name;
    void (*edit)(gem::GemScene&);
  };
  // Each case compiles a shader on the CPU driver, so the switches are grouped.
  const Case cases[] = {
      {"studio with smoke", [](gem::GemScene&) {}},
      {"clay, haze and explosion",
       [](gem::GemScene& s) {
         s.shade_clay = true;
         s.haze = {0.3f, 0.3f, 0.35f, 0.05f};
         s.expl = {0.0f, 0.8f, 0.0f, 0.6f};
       }},
      {"paper set, cyclorama",
       [](gem::GemScene& s) {
         s.set.on = true;
         s.set.sun_color = glm::vec3(1.2f);
         s.bg_vertical = 1.0f;
       }},
  };
  for (const Case& c : cases) {
    gem::GemScene scene;
    c.edit(scene);
    // Both tracers start at sample 0, so they draw identical seeds.
    fast.frame_index = plain.frame_index = 0;
    const auto a = render(device, queue, fast, scene, 3);
    const auto b = render(device, queue, plain, scene, 3);
    ASSERT_EQ(a.size(), b.size());
    // Any bit difference means specialisation changed the result, not just removed unused code.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 4), 0) << c.name;
  }
}

// A long render holds no more memory than a short one: nothing a dispatch leaves behind may pile
// up in the driver. (The CPU driver once kept a rebuilt copy of the shader for every dispatch,
// about 2.5 MB each, until the device closed: 250 dispatches added over 600 MB.)
TEST_F(GpuTest, MemoryStaysFlatOverManyDispatches) {
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 8, 8, gem::cube(0, 1.6f, 0.4f)));
  const gem::GemScene scene;
  // One-sample batches, each its own dispatch. poll_wait lets the device finish before memory is
  // measured.
  auto trace = [&](int dispatches) {
    for (int i = 0; i < dispatches; ++i) must(tracer.render_batch(device, queue, scene, 1));
    must(device.poll_wait());
  };
  // The 50 warm-up dispatches make one-time allocations count in the baseline rather than in the
  // growth.
  trace(50);
  const std::uint64_t settled = util::resident_bytes();
  // A reading of 0 means the process memory file could not be read, and the test cannot measure
  // anything.
  ASSERT_GT(settled, 0u) << "no /proc/self/statm";
  trace(250);
  const std::uint64_t after = util::resident_bytes();
  // Growth in MiB; the 32 MiB limit is far below the per-dispatch leak described above.
  const double grown_mb = (double(after) - double(settled)) / 1048576.0;
  EXPECT_LT(grown_mb, 32.0) << "resident memory grew from " << settled / 1048576 << " MB to " << after / 1048576
                            << " MB over 250 one-sample dispatches";
  // 50 + 250 one-sample batches each add 1 to frame_index.
  EXPECT_EQ(tracer.frame_index, 300u);
}

TEST_F(GpuTest, EmptyBatchesAndSingleSamples) {
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 9, 9, gem::GemMesh{}));
  const gem::GemScene scene;
  // A batch of 0 still renders one sample: frame_index becomes 1.
  must(tracer.render_batch(device, queue, scene, 0));
  EXPECT_EQ(tracer.frame_index, 1u);
  // converge with 0 samples renders nothing and leaves frame_index unchanged.
  must(tracer.converge(device, queue, scene, 0));
  EXPECT_EQ(tracer.frame_index, 1u);
  const auto accum = must(tracer.readback_accum(device, queue));
  // Every texel counts the single sample from render_batch.
  for (std::size_t t = 3; t < accum.size(); t += 4) ASSERT_EQ(accum[t], 1.0f);
}

TEST_F(GpuTest, DefaultDiamondRendersFiniteAndLit) {
  const gem::GemScene scene;
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 64, 48, gem::generate(scene.params)));
  const auto accum = render(device, queue, tracer, scene, 16);
  ASSERT_EQ(accum.size(), 64u * 48u * 4u);
  double sum = 0.0;
  std::size_t lit = 0;
  for (std::size_t i = 0; i < accum.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::isfinite(accum[i + c])) << "texel " << i / 4;
      ASSERT_GE(accum[i + c], 0.0f);
      // Each sample is clamped to 12 (the clamp_radiance the packer writes), so 16 samples stay at
      // or below 192.
      ASSERT_LE(accum[i + c], 16.0f * 12.0f);
    }
    ASSERT_EQ(accum[i + 3], 16.0f) << "every sample completes, texel " << i / 4;
    const float y = accum[i] + accum[i + 1] + accum[i + 2];
    sum += y;
    // A texel counts as lit when its summed RGB exceeds 0.5.
    if (y > 0.5f) ++lit;
  }
  // Mean RGB sum per sample per pixel, averaged over all 64*48*16 samples.
  EXPECT_GT(sum / (64 * 48 * 16), 0.005);
  // At least 5% of the frame (153 of 3072 texels) must be lit.
  EXPECT_GT(lit, 64u * 48u / 20u) << "the stone covers part of the frame";
}

// The black void seen from −z looking +z: the studio tent, brighter towards the top.
gem::GemScene tent_scene() {
  gem::GemScene s;
  // The default yaw of π/2 puts the camera on +z, so about -π/2 puts it on -z looking towards +z.
  s.camera.yaw = -1.5708f;
  s.camera.pitch = 0.0f;
  s.floor_on = false;
  s.env_tint = {1.0f, 1.0f, 1.0f};
  return s;
}

TEST_F(GpuTest, ReadbackIsTightAndTopDown) {
  const gem::GemScene scene = tent_scene();
  // A width of 1000 makes a 16000-byte row that needs padding to 16128, so padding that is not
  // removed would show in the texels.
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 1000, 3, gem::GemMesh{}));
  const auto accum = render(device, queue, tracer, scene, 1);
  ASSERT_EQ(accum.size(), 1000u * 3u * 4u);
  double rows[3] = {0, 0, 0};
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 1000; ++x) {
      const float* t = &accum[(y * 1000 + x) * 4];
      // An alpha of 1 at every position shows that no padding float landed in the tight image.
      ASSERT_EQ(t[3], 1.0f) << x << "," << y;
      // Green is summed per row. Row 0 coming out brightest means the first row read back is the
      // top of the picture.
      rows[y] += t[1];
    }
  }
  EXPECT_GT(rows[0], rows[1]);
  EXPECT_GT(rows[1], rows[2]);
}

TEST_F(GpuTest, SegmentCounterCountsOneRayPerEmptyPath) {
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 10, 6, gem::GemMesh{}, nullptr, {.count_segments = true}));
  must(tracer.converge(device, queue, tent_scene(), 3));
  // With no mesh, each path is a single ray: 10*6 pixels * 3 samples = 180.
  EXPECT_EQ(must(tracer.take_segment_count(device, queue)), 10u * 6u * 3u);
  EXPECT_EQ(must(tracer.take_segment_count(device, queue)), 0u) << "taking the count resets it";
  auto plain = must(gemtracer::GemTracer::create(device, queue, 10, 6, gem::GemMesh{}));
  // Without count_segments the call fails rather than returning 0.
  EXPECT_FALSE(plain.take_segment_count(device, queue));
}

TEST_F(GpuTest, HazeAndNonFiniteSamples) {
  gem::GemScene scene = tent_scene();
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 8, 8, gem::GemMesh{}));
  // A ray that hits nothing takes exactly the haze colour.
  scene.haze = {0.5f, 0.25f, 0.125f, 1.0f};
  auto accum = render(device, queue, tracer, scene, 2);
  for (std::size_t i = 0; i < accum.size(); i += 4) {
    ASSERT_EQ(accum[i], 1.0f);
    ASSERT_EQ(accum[i + 1], 0.5f);
    ASSERT_EQ(accum[i + 2], 0.25f);
  }
  // An infinite sample counts as black, not as a clamped 12, and leaves the pixel finite.
  scene.haze = {INFINITY, INFINITY, INFINITY, 1.0f};
  tracer.frame_index = 0;
  accum = render(device, queue, tracer, scene, 2);
  for (std::size_t i = 0; i < accum.size(); i += 4) {
    ASSERT_EQ(accum[i], 0.0f);
    ASSERT_EQ(accum[i + 3], 2.0f);
  }
}

// A square of two triangles facing the default camera (+z), material `mat`, with normal rows `n`.
gem::GemMesh facing_square(glm::vec3 n, std::uint32_t mat) {
  gem::GemMesh m;
  // A 4 by 4 square in the z = 0 plane, from x = -2 to 2 and y = -1 to 3.
  m.verts = {{-2.0f, -1.0f, 0.0f, 0.0f}, {2.0f, -1.0f, 0.0f, 1.0f}, {2.0f, 3.0f, 0.0f, 1.0f}, {-2.0f, 3.0f, 0.0f, 0.0f}};
  // Every vertex gets the same normal row n, with 0 in w.
  m.norms.assign(4, glm::vec4(n, 0.0f));
  m.tris = {{0, 1, 2, mat}, {0, 2, 3, mat}};
  std::vector<glm::vec3> pos;
  // Converting each vec4 to a vec3 drops w, leaving the positions for the BVH.
  for (const auto& v : m.verts) pos.emplace_back(v);
  m.nodes = gem::build_bvh(pos, m.tris);
  return m;
}

TEST_F(GpuTest, ZeroNormalRowsShadeWithTheGeometricNormal) {
  gem::GemScene scene;
  scene.env_tint = {1.0f, 1.0f, 1.0f};
  std::vector<std::vector<float>> runs;
  // The geometric normal of triangle (0, 1, 2) is (4,0,0) × (4,4,0) = (0,0,16), that is +z. A zero
  // normal row must therefore shade exactly like an explicit +z row.
  for (glm::vec3 n : {glm::vec3(0.0f, 0.0f, 1.0f), glm::vec3(0.0f)}) {
    auto tracer = must(gemtracer::GemTracer::create(device, queue, 16, 12, facing_square(n, 40)));
    runs.push_back(render(device, queue, tracer, scene, 4));
  }
  EXPECT_EQ(std::memcmp(runs[0].data(), runs[1].data(), runs[0].size() * 4), 0);
  double sum = 0.0;
  for (std::size_t i = 0; i < runs[1].size(); i += 4) sum += runs[1][i];
  EXPECT_GT(sum, 0.0) << "the metal square reflects the tent";
}

TEST_F(GpuTest, CreationRefusesBadInput) {
  const gem::GemMesh mesh = small_diamond();
  const std::uint32_t max_dim = device.limits().max_texture_dimension_2d;
  struct Size {
    std::uint32_t w, h;
  };
  // Zero width, zero height and one past the device's 2D texture limit are all refused with an
  // "image size" error.
  for (Size s : {Size{0, 8}, Size{8, 0}, Size{max_dim + 1, 8}}) {
    auto t = gemtracer::GemTracer::create(device, queue, s.w, s.h, mesh);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().find("image size"), std::string::npos) << t.error();
  }
  // Pixels one short of 4*2*4 = 32 bytes.
  util::Image8 decal{4, 2, 4, std::vector<std::uint8_t>(4 * 2 * 4 - 1)};
  auto t = gemtracer::GemTracer::create(device, queue, 8, 8, mesh, &decal);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().find("gem-decal"), std::string::npos) << t.error();
  // With exactly 32 bytes the same decal is accepted.
  decal.pixels.push_back(0);
  EXPECT_TRUE(gemtracer::GemTracer::create(device, queue, 8, 8, mesh, &decal));

  gem::GemMesh broken = mesh;
  // A vertex index equal to verts.size() is one past the end.
  broken.tris[0].y = static_cast<std::uint32_t>(broken.verts.size());
  EXPECT_FALSE(gemtracer::GemTracer::create(device, queue, 8, 8, broken));
  broken = mesh;
  broken.nodes[0].a = 0;  // an inner node pointing back at itself
  EXPECT_FALSE(gemtracer::GemTracer::create(device, queue, 8, 8, broken));
}

TEST_F(GpuTest, RayQueryWithoutTheFeatureUsesTheSoftwareBvh) {
  // KORVANE_RT=1 asks for ray query, which this device cannot provide.
  util::EnvOverride env({{"KORVANE_RT", "1"}});
  ASSERT_FALSE(gpu::has(device.features(), gpu::Feature::ray_query)) << "the CPU driver has no ray query";
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 8, 8, small_diamond()));
  // The tracer falls back to the software BVH instead of failing to create.
  EXPECT_FALSE(tracer.ray_query());
  const auto accum = render(device, queue, tracer, gem::GemScene{}, 1);
  // The first texel's alpha shows that the fallback rendered its sample.
  EXPECT_EQ(accum[3], 1.0f);
}

}  // namespace
