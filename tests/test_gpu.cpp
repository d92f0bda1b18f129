// The GPU layer on the CPU Vulkan driver: ordering, zero-initialisation, lifetimes, errors,
// shaders and pipelines, passes, copies and readback.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "gpu/gpu.hpp"
#include "gpu/internal.hpp"
#include "support/gpu_support.hpp"

namespace {

using testsupport::GpuTest;

// Views the vector's elements as read-only raw bytes without copying, so a vector of three uint32
// values gives a 12-byte span for the upload calls.
template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

// Unwraps a Result. On error it records a non-fatal failure carrying the error text, then throws
// so the test stops there instead of going on with a missing value.
template <class T>
T must(gpu::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  // The throw is needed because EXPECT_TRUE does not leave the function. Without it, *r would be
  // read from an empty result.
  if (!r) throw std::runtime_error(r.error());
  // Moves the value out, so move-only handles such as buffers and pipelines can be returned.
  return std::move(*r);
}

// Same as the templated must, for calls that return no value: it records the error text and then
// throws.
void must(gpu::Result<void> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) throw std::runtime_error(r.error());
}

// Copies the whole of `src` into a fresh map_read staging buffer in one encoder and submits it on
// `queue`. It then maps the staging buffer and returns its contents as 32-bit words. Because the
// copy is submitted after any earlier work on the same queue, the words show what that work wrote.
std::vector<std::uint32_t> read_words(gpu::Device& device, gpu::Queue& queue, const gpu::Buffer& src) {
  auto staging = must(device.create_buffer({"test-readback", src.size(), gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst}));
  auto enc = must(device.create_command_encoder("test-readback"));
  enc.copy_buffer_to_buffer(src, 0, staging, 0, src.size());
  must(queue.submit(must(enc.finish())));
  auto bytes = must(staging.map_read());
  // Rounds up to whole words, so 6 bytes give 2 words. The vector starts zero-filled, so any bytes
  // of the last word past the copied ones read as 0.
  std::vector<std::uint32_t> out((bytes.size() + 3) / 4);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// A compute pipeline over one bind group layout, from GLSL text.
struct Kernel {
  // The layout the pipeline was built over. A bind group for this kernel is made from it, or from
  // a layout with equal entries.
  gpu::BindGroupLayout layout;
  // The pipeline that dispatch binds. dispatch reads only this field, not the layout.
  gpu::ComputePipeline pipeline;
};

// Builds a layout labelled "<label>-bgl" from `entries`, compiles `source` as a compute module
// with no defines, and builds the pipeline over that one layout at set 0. The module handle is
// dropped on return, yet the pipeline is still dispatched afterwards.
Kernel make_kernel(gpu::Device& device, std::string_view label, std::string_view source,
                   std::vector<gpu::BindGroupLayoutEntry> entries) {
  Kernel k;
  k.layout = must(device.create_bind_group_layout({std::string(label) + "-bgl", std::move(entries)}));
  auto module = must(device.create_shader_module({std::string(label), gpu::Stage::compute, source, {}}));
  k.pipeline = must(device.create_compute_pipeline({std::string(label), {k.layout}, module}));
  return k;
}

// Makes every binding visible to the compute stage. The rgba32_float format matches the rgba32f
// image in the storage-texture test; the other binding types are given it as well.
gpu::BindGroupLayoutEntry entry(std::uint32_t binding, gpu::BindingType type) {
  return {binding, gpu::Stage::compute, type, gpu::TextureFormat::rgba32_float};
}

// Records one compute pass that binds `group` at set 0 and dispatches x by y workgroups, then
// submits it. It returns without waiting, so results are seen through a later read_words on the
// same queue.
void dispatch(gpu::Device& device, gpu::Queue& queue, const Kernel& k, const gpu::BindGroup& group,
              std::uint32_t x, std::uint32_t y = 1) {
  auto enc = must(device.create_command_encoder("test-dispatch"));
  auto pass = enc.begin_compute_pass("test-pass");
  pass.set_pipeline(k.pipeline);
  pass.set_bind_group(0, group);
  pass.dispatch_workgroups(x, y);
  pass.end();
  must(queue.submit(must(enc.finish())));
}

// Spins long enough that the CPU driver is still running it when the host moves on, then copies
// the uniform into out[slot].
constexpr std::string_view slow_copy_glsl = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform U { uint value; uint slot; uint spins; } u;
layout(set = 0, binding = 1) buffer Out { uint words[]; } out_buf;
void main() {
  uint h = 0u;
  for (uint i = 0u; i < u.spins; ++i) h = h * 1664525u + 1013904223u;
  out_buf.words[u.slot] = u.value + (h == 1u ? 1u : 0u) * 0u;
  out_buf.words[2u + u.slot] = h;  // keeps the loop
}
)";

// Checks that a queue write issued while an earlier dispatch is still running neither reaches that
// dispatch nor falls behind the dispatch submitted after it.
TEST_F(GpuTest, WritesTakeEffectBetweenSubmissionsInQueueOrder) {
  auto k = make_kernel(device, "slow-copy", slow_copy_glsl,
                       {entry(0, gpu::BindingType::uniform_buffer), entry(1, gpu::BindingType::storage_buffer)});
  // 12 bytes hold three words in the shader's order: value, slot, spins.
  auto uniforms = must(device.create_buffer({"slow-uniforms", 12, gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst}));
  // Four words: the shader puts `value` in words[slot] and its loop result in words[2 + slot].
  auto out = must(device.create_buffer({"slow-out", 16, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  auto group = must(device.create_bind_group({"slow-bg", k.layout, {{0, gpu::BufferBinding{uniforms}}, {1, gpu::BufferBinding{out}}}}));

  // The first run puts 111 in slot 0 after 3,000,000 spins; the second puts 222 in slot 1 after 10
  // spins. If the second write reached the first dispatch, that dispatch would put 222 in slot 1
  // and word 0 would stay 0.
  std::vector<std::uint32_t> first{111, 0, 3000000}, second{222, 1, 10};
  // Both uploads go to the same 12 bytes, so each dispatch sees only the values that were current
  // when it was queued.
  must(queue.write_buffer(uniforms, 0, bytes_of(first)));
  dispatch(device, queue, k, group, 1);
  // The first dispatch is still spinning: this write must wait for it and precede the second.
  must(queue.write_buffer(uniforms, 0, bytes_of(second)));
  dispatch(device, queue, k, group, 1);
  // read_words is submitted after both dispatches, so it sees both of their writes.
  auto words = read_words(device, queue, out);
  EXPECT_EQ(words[0], 111u);
  EXPECT_EQ(words[1], 222u);
}

// Checks that new buffers and textures read as zero, including a zero-size buffer and a texture of
// odd width.
TEST_F(GpuTest, NewBuffersAndTexturesReadAsZero) {
  // Dirty some memory first, so that a fresh allocation reusing it would show.
  for (int i = 0; i < 4; ++i) {
    // 4096 words are 16 KiB of a non-zero pattern per round.
    std::vector<std::uint32_t> junk(4096, 0xABABABABu);
    auto b = must(device.create_buffer_init({"junk", bytes_of(junk), gpu::BufferUsage::storage}));
    auto t = must(device.create_texture({"junk-tex", 16, 16, gpu::TextureFormat::rgba8_unorm, gpu::TextureUsage::copy_dst}));
    // Only the first 1024 bytes are used: 16 by 16 texels of 4 bytes, with a row pitch of 64
    // bytes.
    must(queue.write_texture(t, std::as_bytes(std::span(junk)).first(16 * 16 * 4), 16 * 4));
    // Waits for each round's uploads before the round's handles go out of scope.
    must(device.poll_wait());
  }
  auto empty = must(device.create_buffer({"empty", 0, gpu::BufferUsage::storage}));
  // A request for 0 bytes yields a 16-byte buffer, and read_words reads all 16 bytes as 4 words.
  EXPECT_EQ(empty.size(), 16u);
  auto big = must(device.create_buffer({"fresh", 4096 * 4, gpu::BufferUsage::storage}));
  // Both buffers are read back whole, and every word must be 0. The label in the message names the
  // buffer that failed.
  for (const auto* b : {&empty, &big}) {
    auto words = read_words(device, queue, *b);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0u), std::ptrdiff_t(words.size())) << b->label();
  }
  // 16 by 16 rgba8 texels come back as 1024 bytes.
  auto tex8 = must(device.create_texture({"fresh8", 16, 16, gpu::TextureFormat::rgba8_unorm, gpu::TextureUsage::copy_src}));
  auto px8 = must(gpu::read_texture_rgba8(device, queue, tex8));
  EXPECT_EQ(std::count(px8.begin(), px8.end(), 0), std::ptrdiff_t(px8.size()));
  // An odd size of 7 by 3 gives 84 floats. The size check guards the count against rows returned
  // with padding.
  auto tex32 = must(device.create_texture({"fresh32", 7, 3, gpu::TextureFormat::rgba32_float, gpu::TextureUsage::copy_src}));
  auto px32 = must(gpu::read_texture_rgba32f(device, queue, tex32));
  ASSERT_EQ(px32.size(), 7u * 3u * 4u);
  EXPECT_EQ(std::count(px32.begin(), px32.end(), 0.0f), std::ptrdiff_t(px32.size()));
}

// Checks that dropping the last handles to a uniform buffer and bind group while the dispatch that
// uses them is still running does not disturb that dispatch.
TEST_F(GpuTest, ObjectsDroppedDuringGpuWorkLiveUntilItEnds) {
  auto k = make_kernel(device, "slow-copy", slow_copy_glsl,
                       {entry(0, gpu::BindingType::uniform_buffer), entry(1, gpu::BindingType::storage_buffer)});
  auto out = must(device.create_buffer({"kept-out", 16, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  {
    // Value 333 goes to slot 0 after 3,000,000 spins, long enough for the scope below to end
    // first.
    std::vector<std::uint32_t> u{333, 0, 3000000};
    // Uploaded at creation, so the dispatch does not need a separate queue write.
    auto uniforms = must(device.create_buffer_init({"dropped-uniforms", bytes_of(u), gpu::BufferUsage::uniform}));
    auto group = must(device.create_bind_group({"dropped-bg", k.layout, {{0, gpu::BufferBinding{uniforms}}, {1, gpu::BufferBinding{out}}}}));
    dispatch(device, queue, k, group, 1);
  }  // the uniform buffer and bind group handles are gone while the dispatch spins
  // Reading after the handles are gone must still give the value the dropped uniform buffer held.
  EXPECT_EQ(read_words(device, queue, out)[0], 333u);
}

// Checks that storage-texture writes come back as tight rows, top row first, and that a second
// dispatch sees the first one's stores.
TEST_F(GpuTest, StorageTextureRowsReadBackTightAndTopDown) {
  constexpr std::string_view glsl = R"(#version 460
layout(local_size_x = 8, local_size_y = 8) in;
layout(set = 0, binding = 0, rgba32f) uniform image2D img;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(img)))) return;
  vec4 old = imageLoad(img, p);
  imageStore(img, p, vec4(p.x, p.y, old.z + 1.0, 1.0));
}
)";
  // A single binding at 0: the storage image, whose rgba32f format matches the one entry() passes.
  auto k = make_kernel(device, "coords", glsl, {entry(0, gpu::BindingType::storage_texture)});
  // 37 texels of 16 bytes make 592-byte rows, so a readback that pads rows to 256 bytes would
  // shift every row after the first.
  const std::uint32_t w = 37, h = 5;  // rows of 592 bytes: not a multiple of 256
  auto tex = must(device.create_texture({"coords-accum", w, h, gpu::TextureFormat::rgba32_float,
                                         gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src}));
  auto group = must(device.create_bind_group({"coords-bg", k.layout, {{0, must(tex.create_view())}}}));
  // (37 + 7) / 8 = 5 groups across and (5 + 7) / 8 = 1 down give 40 by 8 invocations. The shader
  // returns early for the 3 extra columns and 3 extra rows.
  dispatch(device, queue, k, group, (w + 7) / 8, (h + 7) / 8);
  // Each dispatch adds 1 to the blue channel. That channel starts at 0 on the fresh texture, so
  // after two dispatches it must be 2.
  dispatch(device, queue, k, group, (w + 7) / 8, (h + 7) / 8);
  auto px = must(gpu::read_texture_rgba32f(device, queue, tex));
  // 37 * 5 texels * 4 floats = 740 floats, with no row padding.
  ASSERT_EQ(px.size(), std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      // Texel (x, y) starts at float (y * w + x) * 4. For example, (2, 1) starts at (37 + 2) * 4 =
      // 156.
      const float* t = &px[(std::size_t(y) * w + x) * 4];
      ASSERT_EQ(t[0], float(x));
      ASSERT_EQ(t[1], float(y));
      ASSERT_EQ(t[2], 2.0f) << "the second dispatch saw the first one's writes";
    }
}

// Checks that atomic adds from every invocation of a dispatch are all counted.
TEST_F(GpuTest, AtomicAddsFromEveryInvocationAllLand) {
  constexpr std::string_view glsl = R"(#version 460
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Film { uint words[]; } film;
void main() { atomicAdd(film.words[gl_GlobalInvocationID.x % 3u], 1u); }
)";
  auto k = make_kernel(device, "atomics", glsl, {entry(0, gpu::BindingType::storage_buffer)});
  // 12 bytes hold three counters, which start at zero as a new buffer.
  auto film = must(device.create_buffer({"atomic-film", 12, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  auto group = must(device.create_bind_group({"atomic-bg", k.layout, {{0, gpu::BufferBinding{film}}}}));
  // 30 workgroups of 64 give ids 0..1919. id % 3 spreads them evenly, so each counter should reach
  // 640.
  dispatch(device, queue, k, group, 30);  // 1920 invocations
  auto words = read_words(device, queue, film);
  // The sum catches lost updates across all counters; the single-word check catches an uneven
  // split.
  EXPECT_EQ(words[0] + words[1] + words[2], 1920u);
  EXPECT_EQ(words[0], 640u);
}

}  // namespace

namespace {

// Checks that each failing call returns error text naming the operation and the object's label,
// without aborting.
TEST_F(GpuTest, FailuresComeBackAsTextNamingTheOperationAndObject) {
  auto storage = must(device.create_buffer({"plain-storage", 1024, gpu::BufferUsage::storage}));
  auto uniform = must(device.create_buffer({"plain-uniform", 64, gpu::BufferUsage::uniform}));
  auto layout = must(device.create_bind_group_layout(
      {"probe-bgl", {entry(0, gpu::BindingType::uniform_buffer), entry(1, gpu::BindingType::storage_buffer)}}));
  auto tex = must(device.create_texture({"small", 4, 4, gpu::TextureFormat::rgba8_unorm, gpu::TextureUsage::copy_dst}));
  // 8 bytes, too few for each write case below.
  std::vector<std::byte> few(8);

  // One failing call: its description, its result, and a substring the error must contain.
  struct Case {
    const char* what;
    gpu::Result<void> result;
    const char* expect;
  };
  // Turns any Result into Result<void> that keeps only the error text, so calls with different
  // value types fit in one vector.
  auto drop = [](auto r) -> gpu::Result<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // Each call runs as the vector is built, in list order. A few sizes: writing 8 bytes at offset
  // 60 of a 64-byte buffer ends at 68. A 4 by 4 rgba8 texture with a 16-byte row pitch needs 64
  // bytes. A range of 1024 at offset 512 ends at 1536, past the 1024-byte buffer. The offset-4
  // case expects only the start of the message, so the required multiple is not fixed here.
  std::vector<Case> cases = {
      {"huge buffer", drop(device.create_buffer({"huge", device.limits().max_buffer_size + 1, gpu::BufferUsage::storage})),
       "create_buffer(huge)"},
      {"flat texture", drop(device.create_texture({"flat", 0, 4, gpu::TextureFormat::rgba8_unorm, gpu::TextureUsage::copy_dst})),
       "create_texture(flat): zero size 0x4"},
      {"missing binding", drop(device.create_bind_group({"bg-missing", layout, {{0, gpu::BufferBinding{uniform}}}})),
       "create_bind_group(bg-missing): binding 1: missing"},
      {"wrong usage", drop(device.create_bind_group({"bg-usage", layout, {{0, gpu::BufferBinding{storage}}, {1, gpu::BufferBinding{storage}}}})),
       "binding 0: buffer `plain-storage` lacks uniform usage"},
      {"unaligned offset", drop(device.create_bind_group({"bg-offset", layout, {{0, gpu::BufferBinding{uniform}}, {1, gpu::BufferBinding{storage, 4, 16}}}})),
       "binding 1: offset 4 is not a multiple of"},
      {"range past end", drop(device.create_bind_group({"bg-range", layout, {{0, gpu::BufferBinding{uniform}}, {1, gpu::BufferBinding{storage, 512, 1024}}}})),
       "binding 1: range 1024 runs past the end of `plain-storage`"},
      {"write past end", queue.write_buffer(uniform, 60, few), "write_buffer(plain-uniform): 8 bytes at offset 60"},
      {"short texture data", queue.write_texture(tex, few, 16), "write_texture(small): 8 bytes given, 64 needed"},
      {"map without usage", drop(uniform.map_read()), "map_read(plain-uniform)"},
  };
  // The ray-query refusals can only be checked on a device that lacks the feature.
  if (!gpu::has(device.features(), gpu::Feature::ray_query)) {
    cases.push_back({"acceleration without ray query", drop(device.create_mesh_acceleration({"gem-tlas", storage, 3, 16, storage, 3})),
                     "create_mesh_acceleration(gem-tlas): the device has no ray_query"});
    cases.push_back({"acceleration binding without ray query",
                     drop(device.create_bind_group_layout({"rt-bgl", {entry(12, gpu::BindingType::acceleration_structure)}})),
                     "create_bind_group_layout(rt-bgl): binding 12 needs the ray_query feature"});
  }
  // The ASSERT stops at the first call that did not fail, because reading error() from a success
  // would be invalid.
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    // The expected text is a substring, so the rest of each message may change freely.
    EXPECT_NE(c.result.error().find(c.expect), std::string::npos) << c.what << ": " << c.result.error();
  }
}

// Checks that request_device refuses limits or features beyond what the adapter reports.
TEST_F(GpuTest, DeviceRequestsBeyondTheAdapterAreRefused) {
  // A separate instance and adapter from the fixture's, so the refused requests leave the test's
  // own device alone.
  auto instance = must(gpu::Instance::create());
  auto adapter = must(instance.request_adapter());
  auto limits = adapter.caps().limits;
  // One byte over the adapter's own maximum is the smallest request that must fail.
  limits.max_buffer_size += 1;
  auto too_big = adapter.request_device({"greedy", gpu::Feature::none, limits, false});
  ASSERT_FALSE(too_big);
  // rfind(prefix, 0) == 0 tests that the error starts with the prefix, here naming the limit
  // exceeded.
  EXPECT_EQ(too_big.error().rfind("request_device failed: max_buffer_size", 0), 0u) << too_big.error();
  // The feature case is only checked when the adapter lacks ray_query.
  if (!gpu::has(adapter.caps().features, gpu::Feature::ray_query)) {
    auto rt = adapter.request_device({"rt", gpu::Feature::ray_query, gpu::Limits::defaults(), true});
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().rfind("request_device failed:", 0), 0u);
  }
}

// Checks that shader compile errors start with the module label and carry the compiler's text.
TEST_F(GpuTest, ShaderErrorsCarryCompilerTextAndLabel) {
  auto broken = device.create_shader_module({"broken.comp", gpu::Stage::compute,
                                             "#version 460\nlayout(local_size_x=1) in;\nvoid main() { undefined_thing = 1; }\n", {}});
  ASSERT_FALSE(broken);
  // The error must begin with "compile <label>: " and go on to name the undefined identifier.
  EXPECT_EQ(broken.error().rfind("compile broken.comp: ", 0), 0u) << broken.error();
  EXPECT_NE(broken.error().find("undefined_thing"), std::string::npos) << broken.error();
  // The include directive is enabled but the file does not exist, so the error must name the
  // missing file.
  auto missing = device.create_shader_module({"needs-include.comp", gpu::Stage::compute,
                                              "#version 460\n#extension GL_GOOGLE_include_directive : require\n"
                                              "#include \"shared/no_such_file.glsl\"\nvoid main() {}\n", {}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no_such_file.glsl"), std::string::npos) << missing.error();
}

// Writes the define VALUE into the first word of its buffer.
constexpr std::string_view value_glsl = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) buffer Out { uint words[]; } out_buf;
void main() { out_buf.words[0] = VALUE; }
)";

// Checks that equal source and defines share compiled SPIR-V, and that equal SPIR-V with equal
// layouts shares a pipeline object.
TEST_F(GpuTest, SpirvAndPipelinesAreSharedBySourceAndDefines) {
  auto bgl = must(device.create_bind_group_layout({"cache-bgl", {entry(0, gpu::BindingType::storage_buffer)}}));
  // Different labels but equal entries to bgl.
  auto bgl_twin = must(device.create_bind_group_layout({"cache-bgl-twin", {entry(0, gpu::BindingType::storage_buffer)}}));
  // Each module has the same label and source; only the VALUE define differs.
  auto module = [&](const char* value) {
    return must(device.create_shader_module({"cache.comp", gpu::Stage::compute, value_glsl, {{"VALUE", value}}}));
  };
  // a and b use the same define, so they share SPIR-V; c's define differs, so it must not.
  auto a = module("7u"), b = module("7u"), c = module("9u");
  EXPECT_EQ(a.impl_->spirv.get(), b.impl_->spirv.get());
  EXPECT_NE(a.impl_->spirv.get(), c.impl_->spirv.get());
  auto pa = must(device.create_compute_pipeline({"cache-a", {bgl}, a}));
  auto pb = must(device.create_compute_pipeline({"cache-b", {bgl_twin}, b}));
  auto pc = must(device.create_compute_pipeline({"cache-c", {bgl}, c}));
  // pa and pb share one object even though their layouts are distinct handles with different
  // labels, so sharing depends only on what the layouts contain.
  EXPECT_EQ(pa.impl_->object.get(), pb.impl_->object.get());
  EXPECT_NE(pa.impl_->object.get(), pc.impl_->object.get());
  // The shared object does not overwrite the label of each handle.
  EXPECT_EQ(pb.label(), "cache-b");

  // The shared pipeline works with a group made from either equal layout.
  auto out = must(device.create_buffer({"cache-out", 4, gpu::BufferUsage::storage}));
  // The group is made from the twin layout but is used with pipelines built on bgl.
  auto group = must(device.create_bind_group({"cache-bg", bgl_twin, {{0, gpu::BufferBinding{out}}}}));
  // The Kernel is built in place; dispatch uses only its pipeline.
  dispatch(device, queue, {bgl, pa}, group, 1);
  EXPECT_EQ(read_words(device, queue, out)[0], 7u);
  // The same group and output buffer, so the 9 overwrites the earlier 7.
  dispatch(device, queue, {bgl, pc}, group, 1);
  EXPECT_EQ(read_words(device, queue, out)[0], 9u);
}

// Pipelines of the value kernel, one variant per value, and a buffer to see which one ran.
struct ValueVariants {
  // A reference held by ValueVariants, so ValueVariants must not outlive the device.
  gpu::Device& device;
  // A reference held by ValueVariants, so ValueVariants must not outlive the queue.
  gpu::Queue& queue;
  // Default member initialisers run in declaration order, so device must come before bgl, and bgl
  // and out must come before group, which uses both.
  gpu::BindGroupLayout bgl = must(device.create_bind_group_layout({"variant-bgl", {entry(0, gpu::BindingType::storage_buffer)}}));
  gpu::Buffer out = must(device.create_buffer({"variant-out", 4, gpu::BufferUsage::storage}));
  // One group serves every variant, because all variants are built over bgl.
  gpu::BindGroup group = must(device.create_bind_group({"variant-bg", bgl, {{0, gpu::BufferBinding{out}}}}));

  // Compiles the value kernel with VALUE set to "<value>u" (for example 42 gives "42u") and builds
  // its pipeline. Every call uses the same labels, so only the define tells variants apart.
  gpu::ComputePipeline pipeline(std::uint32_t value) {
    auto module = must(device.create_shader_module(
        {"variant.comp", gpu::Stage::compute, value_glsl, {{"VALUE", std::to_string(value) + "u"}}}));
    return must(device.create_compute_pipeline({"variant", {bgl}, module}));
  }
  // The value `p` writes.
  std::uint32_t run(const gpu::ComputePipeline& p) {
    // Dispatches one invocation and reads back the word it wrote.
    dispatch(device, queue, {bgl, p}, group, 1);
    return read_words(device, queue, out)[0];
  }
};

// Counts the weak references whose objects are still alive.
template <class List>
std::ptrdiff_t live(const List& list) {
  return std::count_if(list.begin(), list.end(), [](const auto& w) { return !w.expired(); });
}

// A session that asks for ever new variants keeps only what is in use plus the few most
// recently requested: the rest are freed, and an old variant asked for again is rebuilt and works.
TEST_F(GpuTest, PipelinesNoOneUsesAreFreedBeyondTheRecentFew) {
  // Checks that with no handle kept, only the most recently used few of many variants stay
  // compiled, and that a freed variant is rebuilt correctly.
  ValueVariants variants{device, queue};
  // Variant 1000 keeps this handle for the whole test, and it is not in `made`.
  const auto held = variants.pipeline(1000);  // a handle someone keeps all along
  // Weak references, so that recording the objects does not keep them alive.
  std::vector<std::weak_ptr<gpu::detail::PipelineObject>> made;
  std::vector<std::weak_ptr<const gpu::detail::Spirv>> code;
  // Forty variants, each run once; its handle `p` is dropped at the end of the iteration.
  for (std::uint32_t v = 0; v < 40; ++v) {
    auto p = variants.pipeline(v);
    EXPECT_EQ(variants.run(p), v);
    made.push_back(p.impl_->object);
    // The first SPIR-V the pipeline object holds, to check that compiled code is freed as well.
    code.push_back(p.impl_->object->code.front());
  }
  // Lets in-flight work finish before counting, so only the cache can still keep objects alive.
  must(device.poll_wait());
  EXPECT_LE(live(made), std::ptrdiff_t(gpu::detail::DeviceCore::kRecentPipelines))
      << "pipelines of variants no longer used stay compiled";
  EXPECT_GT(live(made), 0) << "the most recent variants stay compiled";
  EXPECT_FALSE(made.back().expired());
  // SPIR-V of unused variants must be freed too, keeping at most 16 of the forty.
  EXPECT_LE(live(code), 16);

  // The held variant was never dropped, so a new request shares it.
  EXPECT_EQ(variants.pipeline(1000).impl_->object.get(), held.impl_->object.get());
  // A freed variant comes back as a new pipeline that runs its own code.
  ASSERT_TRUE(made.front().expired());
  // Rebuilt from scratch, the variant must still write its own value, not one left over from a
  // reused slot.
  EXPECT_EQ(variants.run(variants.pipeline(0)), 0u);
  EXPECT_EQ(variants.run(held), 1000u);
}

// A loop that cycles through more variants than the device keeps by itself compiles each once
// while a hold lives; once the hold is gone only the recent few stay.
TEST_F(GpuTest, AHoldKeepsEveryVariantOfALoopUntilItIsDropped) {
  // Checks that a pipeline hold keeps every variant of a loop compiled for as long as any copy of
  // the hold lives.
  ValueVariants variants{device, queue};
  // Three times the recent count, so without the hold the loop would free and recompile variants
  // on every pass.
  constexpr std::uint32_t kLoopVariants = 3 * gpu::detail::DeviceCore::kRecentPipelines;
  std::vector<std::weak_ptr<gpu::detail::PipelineObject>> made;
  // Wrapped in optional so the hold can be released partway through.
  std::optional<gpu::PipelineHold> hold = device.hold_pipelines();
  // A baseline, so the checks below count only the builds made in this test.
  const std::uint64_t before = device.pipelines_built();
  // Pass 0 compiles each variant once. Passes 1 and 2 must reuse them, so the build total after
  // every pass equals kLoopVariants.
  for (int pass = 0; pass < 3; ++pass) {
    for (std::uint32_t v = 2000; v < 2000 + kLoopVariants; ++v) {
      auto p = variants.pipeline(v);
      EXPECT_EQ(variants.run(p), v);
      // Later passes return the same objects, so recording pass 0's objects is enough.
      if (pass == 0) made.push_back(p.impl_->object);
    }
    EXPECT_EQ(device.pipelines_built() - before, kLoopVariants) << "pass " << pass << " compiled again";
  }
  must(device.poll_wait());
  EXPECT_EQ(live(made), std::ptrdiff_t(kLoopVariants));

  // A copy keeps the hold open; the last one lets the variants go beyond the recent few.
  std::optional<gpu::PipelineHold> copy = *hold;
  hold.reset();
  EXPECT_EQ(live(made), std::ptrdiff_t(kLoopVariants));
  // Releasing the last copy trims at once, before any poll_wait.
  copy.reset();
  EXPECT_LE(live(made), std::ptrdiff_t(gpu::detail::DeviceCore::kRecentPipelines));
  EXPECT_FALSE(made.back().expired());
  // Variant 2000 was the loop's first, and whether it is kept or rebuilt, it must still write
  // 2000.
  EXPECT_EQ(variants.run(variants.pipeline(2000)), 2000u);
}

// The device keeps the pipelines it used last, not only those it was asked for last: a variant
// that its user asks for once and runs on every batch outlives any number of requests for others,
// and how many are kept follows keep_recent_pipelines.
TEST_F(GpuTest, TheRecentPipelinesAreThoseUsedLast) {
  // Checks that the kept pipelines are the ones used most recently, not the ones requested most
  // recently, and that changing the budget changes how many are kept.
  constexpr std::size_t kRecent = gpu::detail::DeviceCore::kRecentPipelines;
  // Its destructor sets the budget back to kRecent even when a failed ASSERT leaves the test
  // early.
  struct RestoreBudget {
    gpu::Device& device;
    ~RestoreBudget() { device.keep_recent_pipelines(kRecent); }
  } restore{device};
  ValueVariants variants{device, queue};
  // Wrapped in optional so its handle can be dropped after the loop.
  std::optional<gpu::ComputePipeline> steady = variants.pipeline(3000);
  const std::weak_ptr<gpu::detail::PipelineObject> steady_object = steady->impl_->object;
  // Each of 3 * kRecent other variants is requested and run once. Steady runs after every one of
  // them, so it is always the last pipeline used.
  for (std::uint32_t v = 3001; v < 3001 + 3 * kRecent; ++v) {
    EXPECT_EQ(variants.run(variants.pipeline(v)), v);
    EXPECT_EQ(variants.run(*steady), 3000u);
  }
  // Drops the only handle to steady; from here on, only the device's own choice can keep it alive.
  steady.reset();
  must(device.poll_wait());
  ASSERT_FALSE(steady_object.expired()) << "the pipeline run last was let go";
  // A baseline: asking for 3000 again must not add a build.
  const std::uint64_t built = device.pipelines_built();
  EXPECT_EQ(variants.run(variants.pipeline(3000)), 3000u);
  EXPECT_EQ(device.pipelines_built(), built) << "the pipeline run last was compiled again";

  // A larger budget keeps every one of a longer turn; a smaller one lets the extra ones go.
  device.keep_recent_pipelines(3 * kRecent);
  std::vector<std::weak_ptr<gpu::detail::PipelineObject>> made;
  for (std::uint32_t v = 3100; v < 3100 + 3 * kRecent; ++v) {
    auto p = variants.pipeline(v);
    EXPECT_EQ(variants.run(p), v);
    made.push_back(p.impl_->object);
  }
  must(device.poll_wait());
  EXPECT_EQ(live(made), std::ptrdiff_t(3 * kRecent));
  // Lowering the budget trims at once to kRecent, and the newest variant must be among those kept.
  device.keep_recent_pipelines(kRecent);
  EXPECT_EQ(live(made), std::ptrdiff_t(kRecent));
  EXPECT_FALSE(made.back().expired());
}

// std140: a vec3 takes 16-byte alignment and a following scalar fills its last lane; arrays
// and matrix columns have a 16-byte stride.
struct ProbeUniform {
  // Byte offset 0.
  float scalar;
  // Offset 4, a uint set to a bit pattern.
  std::uint32_t word;
  // Pads to 16, where the vec3 starts.
  float pad0[2];
  // Offset 16; the vec3 takes three lanes of a 16-byte slot.
  float v3[3];
  // Offset 28 fills the vec3's last lane.
  float after_v3;
  // Offset 32; a vec2 aligns to 8.
  float v2[2];
  // Pads to 48, where the array starts with its 16-byte stride.
  float pad1[2];
  // Offset 48, 3 * 16 = 48 bytes.
  float arr[3][4];  // vec4 arr[3]
  // Offset 96, 64 bytes, giving 160 in all.
  float m[16];      // mat4, column-major
};
// The checks fail the build, not the test, if the host struct stops matching the shader's block.
static_assert(sizeof(ProbeUniform) == 160);
static_assert(offsetof(ProbeUniform, v3) == 16 && offsetof(ProbeUniform, after_v3) == 28);
static_assert(offsetof(ProbeUniform, v2) == 32 && offsetof(ProbeUniform, arr) == 48 && offsetof(ProbeUniform, m) == 96);

// std430: scalars and vec2 pack tightly, vec3 aligns to 16 and a struct's stride is its
// largest alignment rounded.
struct ProbeItem {
  // Offset 0 within an item.
  float p[3];
  // Offset 12 fills the vec3's last lane, so the item's stride is 16.
  std::uint32_t id;
};
// The same members as the shader's readonly block, in host order with padding spelled out.
struct ProbeStorage {
  // Offset 0.
  float a;
  // Pads to 8 for the vec2.
  float pad0;
  float b2[2];  // vec2 aligns to 8
  ProbeItem items[2];  // at 16, stride 16
  std::uint32_t tail;  // at 48
  // Pads the struct to 64 bytes. The shader reads nothing past tail at 48.
  float pad1[3];
};
static_assert(offsetof(ProbeStorage, b2) == 8 && offsetof(ProbeStorage, items) == 16 &&
              offsetof(ProbeStorage, tail) == 48 && sizeof(ProbeStorage) == 64);

// Checks that the shader reads every member of a std140 uniform block and a std430 storage block
// at the byte offsets the host structs give.
TEST_F(GpuTest, RecordLayoutsMatchStd140AndStd430) {
  constexpr std::string_view glsl = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std140) uniform U {
  float scalar; uint word; vec3 v3; float after_v3; vec2 v2; vec4 arr[3]; mat4 m;
} u;
struct Item { vec3 p; uint id; };
layout(set = 0, binding = 1, std430) readonly buffer S { float a; vec2 b2; Item items[2]; uint tail; } s;
layout(set = 0, binding = 2, std430) buffer Out { uint w[]; } o;
void put(uint at, float v) { o.w[at] = floatBitsToUint(v); }
void main() {
  put(0u, u.scalar); o.w[1] = u.word;
  for (int i = 0; i < 3; ++i) put(4u + uint(i), u.v3[i]);
  put(7u, u.after_v3); put(8u, u.v2.x); put(9u, u.v2.y);
  for (int i = 0; i < 3; ++i) for (int j = 0; j < 4; ++j) put(12u + uint(4 * i + j), u.arr[i][j]);
  for (int c = 0; c < 4; ++c) for (int r = 0; r < 4; ++r) put(24u + uint(4 * c + r), u.m[c][r]);
  uint base = 40u;
  put(base + 0u, s.a); put(base + 2u, s.b2.x); put(base + 3u, s.b2.y);
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 3; ++j) put(base + 4u + uint(4 * i + j), s.items[i].p[j]);
    o.w[base + 7u + uint(4 * i)] = s.items[i].id;
  }
  o.w[base + 12u] = s.tail;
}
)";
  // Value-initialised, so every padding float starts at 0.
  ProbeUniform pu{};
  float next = 1.5f;
  // Distinct floats 1.5, 2.5, ... so a member read from a wrong offset shows a different value.
  for (float* f : {&pu.scalar, &pu.v3[0], &pu.v3[1], &pu.v3[2], &pu.after_v3, &pu.v2[0], &pu.v2[1]}) *f = next++;
  pu.word = 0xDEADBEEF;
  for (auto& row : pu.arr)
    for (float& f : row) f = next++;
  for (float& f : pu.m) f = next++;
  ProbeStorage ps{};
  ps.a = -1.0f;
  ps.b2[0] = -2.0f;
  ps.b2[1] = -3.0f;
  ps.items[0] = {{-4.0f, -5.0f, -6.0f}, 77};
  ps.items[1] = {{-7.0f, -8.0f, -9.0f}, 88};
  ps.tail = 0xC0FFEE;

  auto k = make_kernel(device, "layout-probe", glsl,
                       {entry(0, gpu::BindingType::uniform_buffer), entry(1, gpu::BindingType::storage_buffer_read_only),
                        entry(2, gpu::BindingType::storage_buffer)});
  // One struct as 160 bytes.
  auto ub = must(device.create_buffer_init({"probe-u", std::as_bytes(std::span(&pu, 1)), gpu::BufferUsage::uniform}));
  auto sb = must(device.create_buffer_init({"probe-s", std::as_bytes(std::span(&ps, 1)), gpu::BufferUsage::storage}));
  // 64 words hold the shader's output, which reaches word 52.
  auto out = must(device.create_buffer({"probe-out", 64 * 4, gpu::BufferUsage::storage}));
  auto group = must(device.create_bind_group(
      {"probe-bg", k.layout, {{0, gpu::BufferBinding{ub}}, {1, gpu::BufferBinding{sb}}, {2, gpu::BufferBinding{out}}}}));
  dispatch(device, queue, k, group, 1);
  auto words = read_words(device, queue, out);

  // Words 0..39 mirror the 160-byte uniform, and words 40..55 mirror the storage block. The shader
  // stores each member at its byte offset divided by 4, e.g. after_v3 at 28 / 4 = 7.
  std::uint32_t expect[40 + 16] = {};
  std::memcpy(expect, &pu, sizeof pu);
  std::memset(&expect[2], 0, 8);       // std140 padding the shader never reads
  // Words 10 and 11 are pad1, which the shader also never writes.
  std::memset(&expect[10], 0, 8);
  // 52 bytes are 13 words, from a to tail, leaving pad1 out.
  std::memcpy(&expect[40], &ps, 52);
  // Word 41 is pad0 of the storage struct: the shader does not write it and ps holds 0 there, so
  // both sides are zero.
  for (int i = 0; i < 40 + 13; ++i) EXPECT_EQ(words[i], expect[i]) << "word " << i;
}

// Checks nearest sampling under repeat and clamp, and the sRGB decode of a sampled texel.
TEST_F(GpuTest, SamplersFollowAddressModesAndSrgbDecodes) {
  constexpr std::string_view glsl = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0) uniform texture2D tex;
layout(set = 0, binding = 1) uniform texture2D grey;
layout(set = 0, binding = 2) uniform sampler clamp_s;
layout(set = 0, binding = 3) uniform sampler repeat_s;
layout(set = 0, binding = 4) buffer Out { vec4 v[]; } o;
void main() {
  o.v[0] = textureLod(sampler2D(tex, repeat_s), vec2(1.25, 0.5), 0.0);
  o.v[1] = textureLod(sampler2D(tex, clamp_s), vec2(1.25, 0.5), 0.0);
  o.v[2] = textureLod(sampler2D(grey, clamp_s), vec2(0.5), 0.0);
}
)";
  // Kept as a named desc only so its entries can be passed to make_kernel.
  gpu::BindGroupLayoutDesc bgl{"sample-bgl",
                               {entry(0, gpu::BindingType::sampled_texture), entry(1, gpu::BindingType::sampled_texture),
                                entry(2, gpu::BindingType::sampler), entry(3, gpu::BindingType::sampler),
                                entry(4, gpu::BindingType::storage_buffer)}};
  auto k = make_kernel(device, "sample", glsl, bgl.entries);
  auto usage = gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst;
  auto tex = must(device.create_texture({"red-blue", 2, 1, gpu::TextureFormat::rgba8_unorm, usage}));
  // Texel 0 is red and texel 1 is blue, in one 8-byte row.
  std::vector<std::uint8_t> red_blue{255, 0, 0, 255, 0, 0, 255, 255};
  must(queue.write_texture(tex, bytes_of(red_blue), 8));
  auto grey = must(device.create_texture({"grey-srgb", 1, 1, gpu::TextureFormat::rgba8_unorm_srgb, usage}));
  std::vector<std::uint8_t> mid{128, 128, 128, 255};
  must(queue.write_texture(grey, bytes_of(mid), 4));
  // Only the filters are set here, so this sampler's clamping comes from the default address
  // modes.
  gpu::SamplerDesc sd{"clamp-sampler"};
  sd.mag_filter = sd.min_filter = gpu::FilterMode::nearest;
  auto clamp = must(device.create_sampler(sd));
  sd.label = "repeat-sampler";
  // Still nearest, since only the label and address modes change from the first sampler.
  sd.address_u = sd.address_v = gpu::AddressMode::repeat;
  auto repeat = must(device.create_sampler(sd));
  // Three vec4 results of 16 bytes each.
  auto out = must(device.create_buffer({"sample-out", 3 * 16, gpu::BufferUsage::storage}));
  auto group = must(device.create_bind_group({"sample-bg", k.layout,
                                              {{0, must(tex.create_view())}, {1, must(grey.create_view())},
                                               {2, clamp}, {3, repeat}, {4, gpu::BufferBinding{out}}}}));
  dispatch(device, queue, k, group, 1);
  auto words = read_words(device, queue, out);
  std::vector<float> v(12);
  // v[0..3] is the repeat result, v[4..7] the clamp result and v[8..11] the grey one.
  std::memcpy(v.data(), words.data(), 48);
  // With repeat, u = 1.25 wraps to 0.25, which is in texel 0 of a 2-texel row, so red is 1 and
  // blue is 0.
  EXPECT_EQ(v[0], 1.0f) << "repeat wraps 1.25 to the red texel";
  EXPECT_EQ(v[2], 0.0f);
  // With clamp, u = 1.25 is held at the right edge, which is texel 1, so red is 0 and blue is 1.
  EXPECT_EQ(v[4], 0.0f) << "clamp holds 1.25 at the blue texel";
  EXPECT_EQ(v[6], 1.0f);
  EXPECT_NEAR(v[8], 0.2158f, 0.002f) << "sRGB 128 decodes to linear";
}

// Vertices 0, 1 and 2 give uv (0,0), (2,0) and (0,2), placed at clip (-1,1), (3,1) and (-1,-3).
// The triangle covers the whole clip square, and uv y = 0 lands on clip y = +1.
constexpr std::string_view fullscreen_vs = R"(#version 460
layout(location = 0) out vec2 uv;
void main() {
  float x = float((gl_VertexIndex << 1) & 2);
  float y = float(gl_VertexIndex & 2);
  uv = vec2(x, y);
  gl_Position = vec4(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
}
)";

// Checks that uv (0,0) lands in the top-left pixel and that the triangle covers every pixel.
TEST_F(GpuTest, FullScreenTriangleUsesWebGpuClipSpace) {
  constexpr std::string_view fs = R"(#version 460
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = vec4(uv, 0.0, 1.0); }
)";
  auto vs_mod = must(device.create_shader_module({"fullscreen.vert", gpu::Stage::vertex, fullscreen_vs, {}}));
  auto fs_mod = must(device.create_shader_module({"uv.frag", gpu::Stage::fragment, fs, {}}));
  gpu::RenderPipelineDesc rp{"uv-pipeline"};
  rp.vertex = vs_mod;
  rp.fragment = fs_mod;
  // A single rgba8 colour target and no vertex buffers, because positions come from the vertex
  // index.
  rp.targets = {{gpu::TextureFormat::rgba8_unorm}};
  auto pipeline = must(device.create_render_pipeline(rp));
  auto target = must(device.create_texture({"uv-target", 8, 8, gpu::TextureFormat::rgba8_unorm,
                                            gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src}));
  auto enc = must(device.create_command_encoder("uv-enc"));
  // The pass clears to opaque blue, so any pixel the triangle misses keeps blue 255.
  auto pass = enc.begin_render_pass({"uv-pass", {{must(target.create_view()), gpu::LoadOp::clear, gpu::StoreOp::store, {0, 0, 1, 1}}}});
  pass.set_pipeline(pipeline);
  pass.draw(3);
  pass.end();
  must(queue.submit(must(enc.finish())));
  auto px = must(gpu::read_texture_rgba8(device, queue, target));
  // Reads channel c of pixel (x, y) from the tight 8-wide rows.
  auto at = [&](int x, int y, int c) { return int(px[(y * 8 + x) * 4 + c]); };
  // The pixel centre (0.5, 0.5) of 8 gives uv of about 1/16, which is about 16 of 255, under 32.
  EXPECT_LT(at(0, 0, 0), 32);
  EXPECT_LT(at(0, 0, 1), 32) << "uv (0, 0) is the top-left corner";
  // Pixel (7, 7) has uv of about 15/16, which is about 239, over 223.
  EXPECT_GT(at(7, 7, 0), 223);
  EXPECT_GT(at(7, 7, 1), 223);
  EXPECT_EQ(at(3, 4, 2), 0) << "the triangle covers the whole target";
}

// Checks indexed drawing with a depth buffer: the nearer red triangle must stay in front of a
// later, farther green one.
TEST_F(GpuTest, IndexedMeshWithDepthKeepsTheNearestSurface) {
  constexpr std::string_view vs = R"(#version 460
layout(location = 0) in vec3 pos;
layout(location = 1) in vec3 rgb;
layout(location = 0) out vec3 colour;
void main() { colour = rgb; gl_Position = vec4(pos, 1.0); }
)";
  constexpr std::string_view fs = R"(#version 460
layout(location = 0) in vec3 colour;
layout(location = 0) out vec4 color;
void main() { color = vec4(colour, 1.0); }
)";
  gpu::RenderPipelineDesc rp{"depth-pipeline"};
  rp.vertex = must(device.create_shader_module({"mesh.vert", gpu::Stage::vertex, vs, {}}));
  rp.fragment = must(device.create_shader_module({"mesh.frag", gpu::Stage::fragment, fs, {}}));
  // One 24-byte vertex: position at offset 0 in location 0 and colour at offset 12 in location 1.
  rp.buffers = {{24, gpu::VertexStepMode::vertex, {{gpu::VertexFormat::float32x3, 0, 0}, {gpu::VertexFormat::float32x3, 12, 1}}}};
  rp.targets = {{gpu::TextureFormat::rgba8_unorm}};
  // Default depth state, which the test needs to keep the lower depth value.
  rp.depth = gpu::DepthState{};
  auto pipeline = must(device.create_render_pipeline(rp));
  // A small near red triangle, then a far green one over the whole target.
  std::vector<float> verts{-0.5f, -0.5f, 0.2f, 1, 0, 0, 0.5f, -0.5f, 0.2f, 1, 0, 0, 0.0f, 0.5f, 0.2f, 1, 0, 0,
                           -1.0f, -1.0f, 0.8f, 0, 1, 0, 3.0f, -1.0f, 0.8f, 0, 1, 0, -1.0f, 3.0f, 0.8f, 0, 1, 0};
  std::vector<std::uint32_t> indices{0, 1, 2, 3, 4, 5};
  // Six vertices of six floats each. The red triangle is at depth 0.2 and drawn first; the green
  // one at 0.8 covers the target and is drawn second.
  auto vbuf = must(device.create_buffer_init({"vbuf", bytes_of(verts), gpu::BufferUsage::vertex}));
  auto ibuf = must(device.create_buffer_init({"ibuf", bytes_of(indices), gpu::BufferUsage::index}));
  auto usage = gpu::TextureUsage::render_attachment | gpu::TextureUsage::copy_src;
  auto target = must(device.create_texture({"mesh-target", 8, 8, gpu::TextureFormat::rgba8_unorm, usage}));
  // Same 8 by 8 size as the colour target.
  auto depth = must(device.create_texture({"depth", 8, 8, gpu::TextureFormat::depth32_float, gpu::TextureUsage::render_attachment}));
  auto enc = must(device.create_command_encoder("mesh-enc"));
  gpu::RenderPassDesc rpd{"mesh-pass", {{must(target.create_view())}}, gpu::DepthAttachment{must(depth.create_view())}};
  auto pass = enc.begin_render_pass(rpd);
  pass.set_pipeline(pipeline);
  pass.set_vertex_buffer(0, vbuf);
  pass.set_index_buffer(ibuf, gpu::IndexFormat::uint32);
  pass.draw_indexed(6);
  pass.end();
  must(queue.submit(must(enc.finish())));
  auto px = must(gpu::read_texture_rgba8(device, queue, target));
  // Returns the red and green bytes of pixel (x, y).
  auto at = [&](int x, int y) { return std::array<int, 2>{px[(y * 8 + x) * 4], px[(y * 8 + x) * 4 + 1]}; };
  // Pixel (4, 4) lies inside the red triangle, so the green triangle drawn later must fail the
  // depth test there.
  EXPECT_EQ(at(4, 4), (std::array<int, 2>{255, 0})) << "the near triangle wins at the centre";
  // The corner lies outside the red triangle, so green fills it.
  EXPECT_EQ(at(0, 0), (std::array<int, 2>{0, 255}));
}

}  // namespace

namespace {

// Checks that large, unaligned and overlapping queue writes land byte for byte, in submission
// order.
TEST_F(GpuTest, LargeAndUnalignedWritesLandExactly) {
  // Over 64 KiB and odd sizes or offsets take the staging path instead of inline updates.
  std::vector<std::uint8_t> big(100003);
  // Byte i holds the low byte of i * 7 + 3, so a shifted copy shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7 + 3);
  // 100008 bytes, so the last 5 bytes are never written and must stay zero.
  auto buffer = must(device.create_buffer({"big", 100008, gpu::BufferUsage::storage}));
  must(queue.write_buffer(buffer, 0, bytes_of(big)));
  std::vector<std::uint8_t> odd{0xA1, 0xB2, 0xC3};
  // Overwrites bytes 5..7 after the big write, so it must land last.
  must(queue.write_buffer(buffer, 5, bytes_of(odd)));
  auto words = read_words(device, queue, buffer);
  std::vector<std::uint8_t> got(100008);
  std::memcpy(got.data(), words.data(), got.size());
  std::vector<std::uint8_t> want = big;
  want.resize(100008, 0);
  std::copy(odd.begin(), odd.end(), want.begin() + 5);
  EXPECT_EQ(got, want);

  // The index buffer is uploaded at creation.
  std::vector<std::uint16_t> indices{1, 2, 3};  // 6 bytes, padded inside the buffer
  auto ibuf = must(device.create_buffer_init({"u16-indices", bytes_of(indices), gpu::BufferUsage::index}));
  // The reported size is the 6 bytes asked for, unlike the zero-size request that reports 16.
  EXPECT_EQ(ibuf.size(), 6u);
  auto iw = read_words(device, queue, ibuf);
  // Little-endian: index 1 is in the low half and index 2 in the high half.
  EXPECT_EQ(iw[0], 0x00020001u);
  // Only the low half of the second word holds data, so the rest is masked off.
  EXPECT_EQ(iw[1] & 0xFFFFu, 3u);
}

// Checks that storage reads past the end of the bound buffer return zero instead of faulting.
TEST_F(GpuTest, OutOfRangeStorageReadsGiveZero) {
  // Invocation i reads src[i * 1000 + 1]. Only i = 0 reads index 1, inside 8 words; 1001, 2001 and
  // 3001 are all out of range.
  constexpr std::string_view glsl = R"(#version 460
layout(local_size_x = 4) in;
layout(set = 0, binding = 0) readonly buffer In { uint words[]; } src;
layout(set = 0, binding = 1) buffer Out { uint words[]; } dst;
void main() { uint i = gl_GlobalInvocationID.x; dst.words[i] = src.words[i * 1000u + 1u]; }
)";
  auto k = make_kernel(device, "oob", glsl,
                       {entry(0, gpu::BindingType::storage_buffer_read_only), entry(1, gpu::BindingType::storage_buffer)});
  // 8 words, 32 bytes.
  std::vector<std::uint32_t> ones(8, 0x11111111u);
  auto in = must(device.create_buffer_init({"oob-in", bytes_of(ones), gpu::BufferUsage::storage}));
  // Four results, one per invocation of the single workgroup.
  auto out = must(device.create_buffer({"oob-out", 16, gpu::BufferUsage::storage}));
  auto group = must(device.create_bind_group({"oob-bg", k.layout, {{0, gpu::BufferBinding{in}}, {1, gpu::BufferBinding{out}}}}));
  dispatch(device, queue, k, group, 1);
  auto words = read_words(device, queue, out);
  EXPECT_EQ(words[0], 0x11111111u);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[3], 0u);
}

}  // namespace

namespace {

// A plain test, not on the fixture, that checks the validation-message counter the fixture's check
// reads.
TEST(GpuSupport, ValidationMessagesFailTheTestThatCausedThem) {
  // A baseline, so messages from earlier tests are not counted.
  auto before = gpu::validation_message_count();
  // Injects a validation message containing the id the check must report.
  gpu::detail::note_validation_message("Validation Error: [ VUID-synthetic ] made up by this test");
  EXPECT_EQ(gpu::validation_message_count(), before + 1);
  // The check must raise exactly one non-fatal failure whose text contains the id. The macro
  // absorbs that failure, so this test passes.
  EXPECT_NONFATAL_FAILURE(testsupport::expect_no_validation_since(before), "VUID-synthetic");
}

}  // namespace
