/*
 * Runs one workgroup of a GLSL compute program and returns the words it wrote. The output is a
 * storage buffer at binding 1, with an optional input at binding 0, and it is copied into a
 * mappable readback buffer. Every fallible GPU call goes through must, so any error throws.
 */
#include "support/gpu_probe.hpp"

#include <cstring>

#include "support/must.hpp"

namespace testsupport {

std::vector<std::uint32_t> run_probe(gpu::Device& device, gpu::Queue& queue, std::string_view source,
                                     std::span<const std::byte> input, std::size_t out_words,
                                     bool storage_input) {
  std::vector<gpu::BindGroupLayoutEntry> entries = {{1, gpu::Stage::compute, gpu::BindingType::storage_buffer}};
  auto out = must(device.create_buffer(
      {"probe-out", out_words * 4, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src}));
  std::vector<gpu::BindGroupEntry> bindings = {{1, gpu::BufferBinding{out}}};
  if (!input.empty()) {
    // Inserted at the front so that both the layout entries and the group bindings list binding 0
    // before binding 1. An empty input leaves only binding 1.
    entries.insert(entries.begin(), {0, gpu::Stage::compute,
                                     storage_input ? gpu::BindingType::storage_buffer_read_only
                                                   : gpu::BindingType::uniform_buffer});
    auto in = must(device.create_buffer_init(
        {"probe-in", input, storage_input ? gpu::BufferUsage::storage : gpu::BufferUsage::uniform}));
    bindings.insert(bindings.begin(), {0, gpu::BufferBinding{in}});
  }
  auto layout = must(device.create_bind_group_layout({"probe-bgl", entries}));
  auto module = must(device.create_shader_module({"probe.comp", gpu::Stage::compute, source, {}}));
  auto pipeline = must(device.create_compute_pipeline({"probe", {layout}, module}));
  auto group = must(device.create_bind_group({"probe-bg", layout, bindings}));
  auto staging = must(device.create_buffer(
      {"probe-readback", out_words * 4, gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst}));
  auto enc = must(device.create_command_encoder("probe-enc"));
  auto pass = enc.begin_compute_pass("probe-pass");
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, group);
  pass.dispatch_workgroups(1);
  pass.end();
  // The output buffer is not created mappable, so its out_words * 4 bytes are copied into the
  // map_read staging buffer, which is read on the host after the submit.
  enc.copy_buffer_to_buffer(out, 0, staging, 0, out_words * 4);
  must(queue.submit(must(enc.finish())));
  auto bytes = must(staging.map_read());
  std::vector<std::uint32_t> words(out_words);
  std::memcpy(words.data(), bytes.data(), out_words * 4);
  return words;
}

}  // namespace testsupport
