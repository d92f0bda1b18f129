/*
 * Builds and drives a progressive GPU renderer. create validates the size and the caustic buffer,
 * then makes the accumulation texture, the uniform buffer, a compute pipeline and a present render
 * pipeline, and finally calls bind to tie them into two bind groups. Each render packs the scene
 * and tracer state into the uniform buffer, dispatches the compute pass that writes the
 * accumulation, and draws the present pass from that same texture into the caller's target, all in
 * one submission. resize swaps in a new accumulation and must rebind, because both bind groups
 * hold the old view. readback_accum copies the accumulation into a mappable buffer and returns its
 * floats.
 */
#include "tracer/tracer.hpp"

#include <fmt/format.h>

#include "gemtracer/gemtracer.hpp"
#include "resources/resources.hpp"
#include "tracer/uniforms.hpp"

namespace tracer {
namespace {

// render derives its workgroup counts from this value, so it must stay equal to the shader's local
// size.
constexpr std::uint32_t WORKGROUP = 8;  // the shader's workgroup is 8 × 8 × 1

// Loads a shader's source text through resources::text and compiles it for one stage. If the
// resource is missing, its error text is returned unchanged.
std::expected<gpu::ShaderModule, std::string> module(gpu::Device& device, const char* path, const char* label,
                                                     gpu::Stage stage) {
  auto source = resources::text(path);
  if (!source) return std::unexpected(source.error());
  return device.create_shader_module({label, stage, *source, {}});
}

// Each side may run from 1 up to the device's 2D texture limit, inclusive. With a limit of 8192,
// 8192x1 passes, while 0x10 and 8193x10 both fail.
std::expected<void, std::string> check_size(const gpu::Device& device, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t max_dim = device.limits().max_texture_dimension_2d;
  if (width == 0 || height == 0 || width > max_dim || height > max_dim) {
    return std::unexpected(fmt::format("spectral tracer: image size {}x{} outside 1..{}", width, height, max_dim));
  }
  return {};
}

}  // namespace

// The texture needs storage binding for the compute and present bind groups, and copy source for
// readback_accum. A failure in either step returns the device's error text.
std::expected<Accum, std::string> make_accum(gpu::Device& device, std::uint32_t width, std::uint32_t height) {
  auto texture = device.create_texture({"accum", width, height, gpu::TextureFormat::rgba32_float,
                                        gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src});
  if (!texture) return std::unexpected(texture.error());
  auto view = texture->create_view("accum-view");
  if (!view) return std::unexpected(view.error());
  return Accum{*texture, *view};
}

std::expected<Tracer, std::string> Tracer::create(gpu::Device& device, gpu::TextureFormat target_format,
                                                  std::uint32_t width, std::uint32_t height,
                                                  const gpu::Buffer& caustic, std::uint32_t wall_res_u,
                                                  std::uint32_t wall_res_v) {
  if (auto ok = check_size(device, width, height); !ok) return std::unexpected(ok.error());
  // The caustic map holds three 4-byte words per wall cell, so a 256x128 map needs 256*128*12 =
  // 393216 bytes. The product is taken in 64 bits so that large resolutions cannot wrap, and a
  // buffer that tests false is refused first.
  if (!caustic || caustic.size() < std::uint64_t{wall_res_u} * wall_res_v * 12) {
    return std::unexpected(fmt::format("spectral tracer: the caustic buffer is smaller than a {}x{} map", wall_res_u,
                                       wall_res_v));
  }
  // Members are filled in step by step. Any failure returns early, and the partly built t is
  // dropped.
  Tracer t;
  t.width_ = width;
  t.height_ = height;
  t.wall_res_u_ = wall_res_u;
  t.wall_res_v_ = wall_res_v;
  t.caustic_ = caustic;
  // accum_ and uniforms_ must exist before bind runs. bind is called last because it also needs
  // caustic_ and both layouts.
  auto accum = make_accum(device, width, height);
  if (!accum) return std::unexpected(accum.error());
  t.accum_ = *accum;
  auto uniforms = device.create_buffer(
      {"tracer-uniforms", sizeof(TracerUniforms), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!uniforms) return std::unexpected(uniforms.error());
  t.uniforms_ = *uniforms;

  using gpu::BindingType;
  // These binding numbers must match shaders/tracer.comp: 0 is the uniform record, 1 the
  // accumulation as an rgba32float storage image, and 2 the caustic map, read-only.
  auto compute_layout = device.create_bind_group_layout(
      {"compute-bgl",
       {{0, gpu::Stage::compute, BindingType::uniform_buffer},
        {1, gpu::Stage::compute, BindingType::storage_texture, gpu::TextureFormat::rgba32_float},
        {2, gpu::Stage::compute, BindingType::storage_buffer_read_only}}});
  if (!compute_layout) return std::unexpected(compute_layout.error());
  t.compute_layout_ = *compute_layout;
  auto comp = module(device, "shaders/tracer.comp", "tracer.comp", gpu::Stage::compute);
  if (!comp) return std::unexpected(comp.error());
  auto compute = device.create_compute_pipeline({"tracer-compute", {*compute_layout}, *comp});
  if (!compute) return std::unexpected(compute.error());
  t.compute_ = *compute;

  // The present pass reads the same accumulation texture as a storage image, from the fragment
  // stage.
  auto present_layout = device.create_bind_group_layout(
      {"present-bgl", {{0, gpu::Stage::fragment, BindingType::storage_texture, gpu::TextureFormat::rgba32_float}}});
  if (!present_layout) return std::unexpected(present_layout.error());
  t.present_layout_ = *present_layout;
  auto vert = module(device, "shaders/present.vert", "present.vert", gpu::Stage::vertex);
  if (!vert) return std::unexpected(vert.error());
  auto frag = module(device, "shaders/present.frag", "present.frag", gpu::Stage::fragment);
  if (!frag) return std::unexpected(frag.error());
  gpu::RenderPipelineDesc desc;
  desc.label = "present";
  desc.layouts = {*present_layout};
  desc.vertex = *vert;
  desc.fragment = *frag;
  // Replace blending with no culling means the present pass overwrites every target pixel it
  // covers, whatever its winding.
  desc.targets = {{target_format, gpu::BlendMode::replace}};
  desc.front_face = gpu::FrontFace::ccw;
  desc.cull_mode = gpu::CullMode::none;
  auto present = device.create_render_pipeline(desc);
  if (!present) return std::unexpected(present.error());
  t.present_ = *present;
  if (auto ok = t.bind(device); !ok) return std::unexpected(ok.error());
  return t;
}

std::expected<void, std::string> Tracer::bind(gpu::Device& device) {
  // Both groups are created before either member is assigned, so a failure leaves the previous
  // pair in place.
  auto compute_bg = device.create_bind_group({"compute-bg",
                                              compute_layout_,
                                              {{0, gpu::BufferBinding{uniforms_}},
                                               {1, accum_.view},
                                               {2, gpu::BufferBinding{caustic_}}}});
  if (!compute_bg) return std::unexpected(compute_bg.error());
  auto present_bg = device.create_bind_group({"present-bg", present_layout_, {{0, accum_.view}}});
  if (!present_bg) return std::unexpected(present_bg.error());
  compute_bg_ = *compute_bg;
  present_bg_ = *present_bg;
  return {};
}

std::expected<void, std::string> Tracer::render(gpu::Device& device, gpu::Queue& queue, const harness::Scene& scene,
                                                const gpu::TextureView& target) {
  // The record carries the current frame_index. The first render after creation, a resize or a
  // reset to 0 is therefore packed with 0 and the seed for sample 0.
  const TracerUniforms record =
      pack_uniforms(scene, {width_, height_, frame_index, mode, wall_res_u_, wall_res_v_});
  if (auto w = queue.write_buffer(uniforms_, 0, std::as_bytes(std::span(&record, 1))); !w) {
    return std::unexpected(w.error());
  }
  auto enc = device.create_command_encoder("trace-enc");
  if (!enc) return std::unexpected(enc.error());
  gpu::ComputePass pass = enc->begin_compute_pass("trace");
  pass.set_pipeline(compute_);
  pass.set_bind_group(0, compute_bg_);
  // Workgroup counts round up: a 1001x600 image gets 126x75 groups, which covers 1008x600
  // invocations.
  pass.dispatch_workgroups((width_ + WORKGROUP - 1) / WORKGROUP, (height_ + WORKGROUP - 1) / WORKGROUP, 1);
  pass.end();
  // This pass is recorded after the compute pass in the same encoder, so it reads this render's
  // accumulation.
  gpu::RenderPass draw = enc->begin_render_pass(
      {"present", {{target, gpu::LoadOp::clear, gpu::StoreOp::store, {0.0, 0.0, 0.0, 1.0}}}, std::nullopt});
  draw.set_pipeline(present_);
  draw.set_bind_group(0, present_bg_);
  // No vertex buffer is bound, so the three vertices' positions come from present.vert alone.
  draw.draw(3, 1);
  draw.end();
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  // frame_index is advanced only after the submission succeeds. A failed render leaves it
  // unchanged, so the next attempt reuses the same seed.
  frame_index += 1;
  return {};
}

std::expected<void, std::string> Tracer::resize(gpu::Device& device, std::uint32_t width, std::uint32_t height) {
  // A zero side or the current size returns success without touching anything.
  if (width == 0 || height == 0 || (width == width_ && height == height_)) return {};
  // Validation and the new texture both come before any member changes, so a rejected size keeps
  // the old accumulation and size.
  if (auto ok = check_size(device, width, height); !ok) return std::unexpected(ok.error());
  auto accum = make_accum(device, width, height);
  if (!accum) return std::unexpected(accum.error());
  accum_ = *accum;
  width_ = width;
  height_ = height;
  // The new texture holds no samples yet, so counting restarts and the next render overwrites it
  // instead of adding to it.
  frame_index = 0;
  // Rebinding is required because both bind groups still refer to the previous accumulation view.
  return bind(device);
}

std::expected<std::vector<float>, std::string> Tracer::readback_accum(gpu::Device& device, gpu::Queue& queue) {
  // Staging rows are row_bytes wide, as gemtracer::readback_row_bytes gives them. compact_rows
  // then packs them into the width x height x 4 floats returned.
  const std::uint64_t row_bytes = gemtracer::readback_row_bytes(width_);
  auto staging = device.create_buffer(
      {"readback", row_bytes * height_, gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!staging) return std::unexpected(staging.error());
  auto enc = device.create_command_encoder("readback-enc");
  if (!enc) return std::unexpected(enc.error());
  enc->copy_texture_to_buffer(accum_.texture, *staging, {0, static_cast<std::uint32_t>(row_bytes)});
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  auto mapped = staging->map_read();
  if (!mapped) return std::unexpected(fmt::format("readback: {}", mapped.error()));
  std::vector<float> out = gemtracer::compact_rows(*mapped, width_, height_, row_bytes);
  // Unmapping happens only after compact_rows has copied the floats into out, which owns its own
  // storage.
  staging->unmap();
  return out;
}

}  // namespace tracer
