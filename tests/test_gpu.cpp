// The GPU layer on the CPU Vulkan driver: ordering, zero-initialisation, lifetimes, errors,
// shaders and pipelines, passes, copies and readback.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.hpp"
#include "gpu/internal.hpp"
#include "support/gpu_support.hpp"

namespace {

using testsupport::GpuTest;

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

template <class T>
T must(gpu::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}

void must(gpu::Result<void> r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) throw std::runtime_error(r.error());
}

std::vector<std::uint32_t> read_words(gpu::Device& device, gpu::Queue& queue, const gpu::Buffer& src) {
  auto staging = must(device.create_buffer({"test-readback", src.size(), gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst}));
  auto enc = must(device.create_command_encoder("test-readback"));
  enc.copy_buffer_to_buffer(src, 0, staging, 0, src.size());
  must(queue.submit(must(enc.finish())));
  auto bytes = must(staging.map_read());
  std::vector<std::uint32_t> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// A compute pipeline over one bind group layout, from GLSL text.
struct Kernel {
  gpu::BindGroupLayout layout;
  gpu::ComputePipeline pipeline;
};

Kernel make_kernel(gpu::Device& device, std::string_view label, std::string_view source,
                   std::vector<gpu::BindGroupLayoutEntry> entries) {
  Kernel k;
  k.layout = must(device.create_bind_group_layout({std::string(label) + "-bgl", std::move(entries)}));
  auto module = must(device.create_shader_module({std::string(label), gpu::Stage::compute, source, {}}));
  k.pipeline = must(device.create_compute_pipeline({std::string(label), {k.layout}, module}));
  return k;
}

gpu::BindGroupLayoutEntry entry(std::uint32_t binding, gpu::BindingType type) {
  return {binding, gpu::Stage::compute, type, gpu::TextureFormat::rgba32_float};
}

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

TEST_F(GpuTest, WritesTakeEffectBetweenSubmissionsInQueueOrder) {
  auto k = make_kernel(device, "slow-copy", slow_copy_glsl,
                       {entry(0, gpu::BindingType::uniform_buffer), entry(1, gpu::BindingType::storage_buffer)});
  auto uniforms = must(device.create_buffer({"slow-uniforms", 12, gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst}));
  auto out = must(device.create_buffer({"slow-out", 16, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  auto group = must(device.create_bind_group({"slow-bg", k.layout, {{0, gpu::BufferBinding{uniforms}}, {1, gpu::BufferBinding{out}}}}));

  std::vector<std::uint32_t> first{111, 0, 3000000}, second{222, 1, 10};
  must(queue.write_buffer(uniforms, 0, bytes_of(first)));
  dispatch(device, queue, k, group, 1);
  // The first dispatch is still spinning: this write must wait for it and precede the second.
  must(queue.write_buffer(uniforms, 0, bytes_of(second)));
  dispatch(device, queue, k, group, 1);
  auto words = read_words(device, queue, out);
  EXPECT_EQ(words[0], 111u);
  EXPECT_EQ(words[1], 222u);
}

TEST_F(GpuTest, NewBuffersAndTexturesReadAsZero) {
  // Dirty some memory first, so that a fresh allocation reusing it would show.
  for (int i = 0; i < 4; ++i) {
    std::vector<std::uint32_t> junk(4096, 0xABABABABu);
    auto b = must(device.create_buffer_init({"junk", bytes_of(junk), gpu::BufferUsage::storage}));
    auto t = must(device.create_texture({"junk-tex", 16, 16, gpu::TextureFormat::rgba8_unorm, gpu::TextureUsage::copy_dst}));
    must(queue.write_texture(t, std::as_bytes(std::span(junk)).first(16 * 16 * 4), 16 * 4));
    must(device.poll_wait());
  }
  auto empty = must(device.create_buffer({"empty", 0, gpu::BufferUsage::storage}));
  EXPECT_EQ(empty.size(), 16u);
  auto big = must(device.create_buffer({"fresh", 4096 * 4, gpu::BufferUsage::storage}));
  for (const auto* b : {&empty, &big}) {
    auto words = read_words(device, queue, *b);
    EXPECT_EQ(std::count(words.begin(), words.end(), 0u), std::ptrdiff_t(words.size())) << b->label();
  }
  auto tex8 = must(device.create_texture({"fresh8", 16, 16, gpu::TextureFormat::rgba8_unorm, gpu::TextureUsage::copy_src}));
  auto px8 = must(gpu::read_texture_rgba8(device, queue, tex8));
  EXPECT_EQ(std::count(px8.begin(), px8.end(), 0), std::ptrdiff_t(px8.size()));
  auto tex32 = must(device.create_texture({"fresh32", 7, 3, gpu::TextureFormat::rgba32_float, gpu::TextureUsage::copy_src}));
  auto px32 = must(gpu::read_texture_rgba32f(device, queue, tex32));
  ASSERT_EQ(px32.size(), 7u * 3u * 4u);
  EXPECT_EQ(std::count(px32.begin(), px32.end(), 0.0f), std::ptrdiff_t(px32.size()));
}

TEST_F(GpuTest, ObjectsDroppedDuringGpuWorkLiveUntilItEnds) {
  auto k = make_kernel(device, "slow-copy", slow_copy_glsl,
                       {entry(0, gpu::BindingType::uniform_buffer), entry(1, gpu::BindingType::storage_buffer)});
  auto out = must(device.create_buffer({"kept-out", 16, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  {
    std::vector<std::uint32_t> u{333, 0, 3000000};
    auto uniforms = must(device.create_buffer_init({"dropped-uniforms", bytes_of(u), gpu::BufferUsage::uniform}));
    auto group = must(device.create_bind_group({"dropped-bg", k.layout, {{0, gpu::BufferBinding{uniforms}}, {1, gpu::BufferBinding{out}}}}));
    dispatch(device, queue, k, group, 1);
  }  // the uniform buffer and bind group handles are gone while the dispatch spins
  EXPECT_EQ(read_words(device, queue, out)[0], 333u);
}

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
  auto k = make_kernel(device, "coords", glsl, {entry(0, gpu::BindingType::storage_texture)});
  const std::uint32_t w = 37, h = 5;  // rows of 592 bytes: not a multiple of 256
  auto tex = must(device.create_texture({"coords-accum", w, h, gpu::TextureFormat::rgba32_float,
                                         gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src}));
  auto group = must(device.create_bind_group({"coords-bg", k.layout, {{0, must(tex.create_view())}}}));
  dispatch(device, queue, k, group, (w + 7) / 8, (h + 7) / 8);
  dispatch(device, queue, k, group, (w + 7) / 8, (h + 7) / 8);
  auto px = must(gpu::read_texture_rgba32f(device, queue, tex));
  ASSERT_EQ(px.size(), std::size_t(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const float* t = &px[(std::size_t(y) * w + x) * 4];
      ASSERT_EQ(t[0], float(x));
      ASSERT_EQ(t[1], float(y));
      ASSERT_EQ(t[2], 2.0f) << "the second dispatch saw the first one's writes";
    }
}

TEST_F(GpuTest, AtomicAddsFromEveryInvocationAllLand) {
  constexpr std::string_view glsl = R"(#version 460
layout(local_size_x = 64) in;
layout(set = 0, binding = 0) buffer Film { uint words[]; } film;
void main() { atomicAdd(film.words[gl_GlobalInvocationID.x % 3u], 1u); }
)";
  auto k = make_kernel(device, "atomics", glsl, {entry(0, gpu::BindingType::storage_buffer)});
  auto film = must(device.create_buffer({"atomic-film", 12, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  auto group = must(device.create_bind_group({"atomic-bg", k.layout, {{0, gpu::BufferBinding{film}}}}));
  dispatch(device, queue, k, group, 30);  // 1920 invocations
  auto words = read_words(device, queue, film);
  EXPECT_EQ(words[0] + words[1] + words[2], 1920u);
  EXPECT_EQ(words[0], 640u);
}

}  // namespace
