// Command encoders, compute and render passes, copies. Every dispatch, pass and copy starts with
// a full memory barrier, which gives WebGPU's rule that each command sees the writes of the
// commands before it (in this buffer and in earlier submissions) without tracking usages.
#include "gpu/internal.hpp"
#include "util/check.hpp"

namespace gpu {
namespace detail {

// Frees the buffer under core.mutex because the command pool is shared across the device.
CommandBufferImpl::~CommandBufferImpl() {
  if (cb != VK_NULL_HANDLE) {
    std::lock_guard lock(core->mutex);
    vkFreeCommandBuffers(core->device, core->pool, 1, &cb);
  }
}

// cb is null once finish() has moved it to a CommandBufferImpl, so only an encoder that was never
// finished frees it here.
EncoderImpl::~EncoderImpl() {
  if (cb != VK_NULL_HANDLE) {
    std::lock_guard lock(core->mutex);
    vkFreeCommandBuffers(core->device, core->pool, 1, &cb);
  }
}

namespace {

// A wrong state aborts through KV_CHECK; the states print as their integer values.
void expect_state(const EncoderImpl& e, EncoderImpl::State want, std::string_view what) {
  KV_CHECK(e.state == want, "encoder `{}`: {} in the wrong state ({} expected, {} now)", e.label, what, int(want),
           int(e.state));
}

// Binds the pipeline and every bind group the pipeline's layout has room for.
void flush_bindings(EncoderImpl& e, std::string_view what) {
  // Runs on every dispatch and draw, so the pipeline and all its groups are rebound each time.
  // Groups set beyond the layout's group_count are ignored.
  KV_CHECK(e.pipeline, "encoder `{}` pass `{}`: {} without a pipeline", e.label, e.pass_label, what);
  auto& p = *e.pipeline;
  vkCmdBindPipeline(e.cb, p.bind_point, p.pipeline);
  for (std::uint32_t i = 0; i < p.group_count; ++i) {
    // Every group index below group_count must have been set in this pass, because beginning a
    // pass clears them all.
    KV_CHECK(e.groups[i], "encoder `{}` pass `{}`: {} without bind group {}", e.label, e.pass_label, what, i);
    vkCmdBindDescriptorSets(e.cb, p.bind_point, p.layout, i, 1, &e.groups[i]->set, 0, nullptr);
  }
}

// bufferRowLength is counted in texels. For example, an rgba8 texture 100 wide with 512 bytes per
// row gives 128. A zero image height means rows follow one another with no gap between layers. The
// region covers mip 0, layer 0.
VkBufferImageCopy image_region(const TextureImpl& t, TexelCopyLayout layout) {
  std::uint32_t texel = texel_size(t.format);
  KV_CHECK(layout.bytes_per_row >= t.width * texel && layout.bytes_per_row % texel == 0,
           "copy of `{}`: {} bytes per row for {} texels of {} bytes", t.label, layout.bytes_per_row, t.width, texel);
  VkBufferImageCopy region{};
  region.bufferOffset = layout.offset;
  region.bufferRowLength = layout.bytes_per_row / texel;
  region.imageSubresource = {VkImageAspectFlags(is_depth(t.format) ? VK_IMAGE_ASPECT_DEPTH_BIT
                                                                   : VK_IMAGE_ASPECT_COLOR_BIT),
                             0, 0, 1};
  region.imageExtent = {t.width, t.height, 1};
  return region;
}

void check_buffer_range(const BufferImpl& b, std::uint64_t offset, std::uint64_t size, std::string_view what) {
  // The test is written so that offset plus size cannot wrap. For example, with a 100-byte buffer,
  // 20 bytes at offset 90 fail because 20 > 100 - 90.
  KV_CHECK(offset <= b.size && size <= b.size - offset, "{} of `{}`: {} bytes at {} exceed its {} bytes", what,
           b.label, size, offset, b.size);
}

}  // namespace
}  // namespace detail

using namespace detail;

const std::string& CommandBuffer::label() const { return impl_->label; }
const std::string& CommandEncoder::label() const { return impl_->label; }

Result<CommandEncoder> Device::create_command_encoder(std::string_view label) {
  auto& core = *owner_->core;
  // retire() runs before each new encoder is allocated.
  core.retire();
  auto impl = std::make_shared<EncoderImpl>();
  impl->core = owner_->core;
  impl->label = label;
  {
    std::lock_guard lock(core.mutex);
    auto cb = core.allocate_command_buffer(label);
    if (!cb) return std::unexpected(cb.error());
    impl->cb = *cb;
  }
  CommandEncoder out;
  out.impl_ = std::move(impl);
  return out;
}

// A pass shares the encoder's impl; begin and end only switch its state, so a pass object is not
// used after end().
ComputePass CommandEncoder::begin_compute_pass(std::string_view label) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "begin_compute_pass");
  e.state = EncoderImpl::State::compute_pass;
  e.pass_label = label;
  // The pipeline and groups are cleared so that nothing set in an earlier pass carries into this
  // one.
  e.pipeline.reset();
  e.groups = {};
  ComputePass pass;
  pass.impl_ = impl_;
  return pass;
}

void ComputePass::set_pipeline(const ComputePipeline& pipeline) {
  expect_state(*impl_, EncoderImpl::State::compute_pass, "set_pipeline");
  impl_->pipeline = pipeline.impl_->object;
  // Every pipeline used is appended, even a repeat, and moves to the command buffer at finish so
  // it lives as long as the submission.
  impl_->pipelines.push_back(pipeline.impl_->object);
}

void ComputePass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  expect_state(*impl_, EncoderImpl::State::compute_pass, "set_bind_group");
  // index must fit the fixed groups array, and the group must not be empty.
  KV_CHECK(index < impl_->groups.size() && group, "bind group index {} in `{}`", index, impl_->label);
  impl_->groups[index] = group.impl_;
  // keep grows on every call, duplicates included, so each bound group survives the submission.
  impl_->keep.push_back(group.impl_);
}

void ComputePass::dispatch_workgroups(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::compute_pass, "dispatch_workgroups");
  // Bindings are checked before the zero test, so an empty dispatch still aborts when the pipeline
  // or a group is missing. It then records nothing, not even a barrier.
  flush_bindings(e, "dispatch");
  if (x == 0 || y == 0 || z == 0) return;
  full_barrier(e.cb);
  vkCmdDispatch(e.cb, x, y, z);
}

void ComputePass::end() {
  expect_state(*impl_, EncoderImpl::State::compute_pass, "end");
  impl_->state = EncoderImpl::State::recording;
}

RenderPass CommandEncoder::begin_render_pass(const RenderPassDesc& desc) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "begin_render_pass");
  // At least one attachment is needed: the render area comes from the first colour view or, with
  // no colour, from the depth view. Every other attachment must match that size.
  KV_CHECK(!desc.color.empty() || desc.depth, "render pass `{}` has no attachment", desc.label);
  e.state = EncoderImpl::State::render_pass;
  e.pass_label = desc.label;
  e.pipeline.reset();
  e.groups = {};
  // The barrier is recorded before rendering begins; no draw inside the pass gets a barrier of its
  // own.
  full_barrier(e.cb);

  const TextureImpl& first = desc.color.empty() ? *desc.depth->view.impl_->texture : *desc.color[0].view.impl_->texture;
  std::uint32_t w = first.width, h = first.height;
  std::vector<VkRenderingAttachmentInfo> colors;
  for (const auto& c : desc.color) {
    KV_CHECK(c.view, "render pass `{}`: empty colour view", desc.label);
    const auto& t = *c.view.impl_->texture;
    KV_CHECK(t.width == w && t.height == h, "render pass `{}`: attachment `{}` is {}x{}, not {}x{}", desc.label,
             t.label, t.width, t.height, w, h);
    VkRenderingAttachmentInfo a{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    a.imageView = c.view.impl_->view;
    // Attachments and copies all use the GENERAL layout, so this file records no layout
    // transitions.
    a.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    a.loadOp = c.load == LoadOp::clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    a.storeOp = c.store == StoreOp::store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Clear colours are stored as double but are narrowed to float for Vulkan.
    a.clearValue.color.float32[0] = float(c.clear_value.r);
    a.clearValue.color.float32[1] = float(c.clear_value.g);
    a.clearValue.color.float32[2] = float(c.clear_value.b);
    a.clearValue.color.float32[3] = float(c.clear_value.a);
    colors.push_back(a);
    // Each view is kept so that it outlives the submission.
    e.keep.push_back(c.view.impl_);
  }
  VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  if (desc.depth) {
    const auto& t = *desc.depth->view.impl_->texture;
    KV_CHECK(t.width == w && t.height == h, "render pass `{}`: depth `{}` is {}x{}, not {}x{}", desc.label, t.label,
             t.width, t.height, w, h);
    depth.imageView = desc.depth->view.impl_->view;
    depth.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    depth.loadOp = desc.depth->load == LoadOp::clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    depth.storeOp = desc.depth->store == StoreOp::store ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Depth formats here have no stencil, so the stencil clear value is 0.
    depth.clearValue.depthStencil = {desc.depth->clear_value, 0};
    e.keep.push_back(desc.depth->view.impl_);
  }
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, {w, h}};
  info.layerCount = 1;
  info.colorAttachmentCount = std::uint32_t(colors.size());
  info.pColorAttachments = colors.data();
  info.pDepthAttachment = desc.depth ? &depth : nullptr;
  vkCmdBeginRendering(e.cb, &info);
  // A negative height puts clip-space +y at the top, as in WebGPU.
  VkViewport viewport{0.0f, float(h), float(w), -float(h), 0.0f, 1.0f};
  VkRect2D scissor{{0, 0}, {w, h}};
  vkCmdSetViewport(e.cb, 0, 1, &viewport);
  vkCmdSetScissor(e.cb, 0, 1, &scissor);
  RenderPass pass;
  pass.impl_ = impl_;
  return pass;
}

void RenderPass::set_pipeline(const RenderPipeline& pipeline) {
  expect_state(*impl_, EncoderImpl::State::render_pass, "set_pipeline");
  impl_->pipeline = pipeline.impl_->object;
  impl_->pipelines.push_back(pipeline.impl_->object);
}

void RenderPass::set_bind_group(std::uint32_t index, const BindGroup& group) {
  expect_state(*impl_, EncoderImpl::State::render_pass, "set_bind_group");
  KV_CHECK(index < impl_->groups.size() && group, "bind group index {} in `{}`", index, impl_->label);
  impl_->groups[index] = group.impl_;
  impl_->keep.push_back(group.impl_);
}

void RenderPass::set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset) {
  expect_state(*impl_, EncoderImpl::State::render_pass, "set_vertex_buffer");
  KV_CHECK(buffer && has(buffer.usage(), BufferUsage::vertex), "vertex buffer in `{}` lacks vertex usage",
           impl_->label);
  VkDeviceSize off = offset;
  // The offset is passed unchecked; only the usage is verified.
  vkCmdBindVertexBuffers(impl_->cb, slot, 1, &buffer.impl_->buffer, &off);
  impl_->keep.push_back(buffer.impl_);
}

void RenderPass::set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset) {
  expect_state(*impl_, EncoderImpl::State::render_pass, "set_index_buffer");
  KV_CHECK(buffer && has(buffer.usage(), BufferUsage::index), "index buffer in `{}` lacks index usage", impl_->label);
  // Any format other than uint32 is bound as 16-bit indices.
  vkCmdBindIndexBuffer(impl_->cb, buffer.impl_->buffer, offset,
                       format == IndexFormat::uint32 ? VK_INDEX_TYPE_UINT32 : VK_INDEX_TYPE_UINT16);
  impl_->keep.push_back(buffer.impl_);
}

void RenderPass::draw(std::uint32_t vertex_count, std::uint32_t instance_count, std::uint32_t first_vertex,
                      std::uint32_t first_instance) {
  expect_state(*impl_, EncoderImpl::State::render_pass, "draw");
  // Draws get no barrier; the one recorded at begin_render_pass orders the whole pass.
  flush_bindings(*impl_, "draw");
  vkCmdDraw(impl_->cb, vertex_count, instance_count, first_vertex, first_instance);
}

void RenderPass::draw_indexed(std::uint32_t index_count, std::uint32_t instance_count, std::uint32_t first_index,
                              std::int32_t base_vertex, std::uint32_t first_instance) {
  expect_state(*impl_, EncoderImpl::State::render_pass, "draw_indexed");
  flush_bindings(*impl_, "draw_indexed");
  vkCmdDrawIndexed(impl_->cb, index_count, instance_count, first_index, base_vertex, first_instance);
}

void RenderPass::end() {
  expect_state(*impl_, EncoderImpl::State::render_pass, "end");
  // Rendering ends before the state returns to recording, so copies and new passes are recorded
  // outside it.
  vkCmdEndRendering(impl_->cb);
  impl_->state = EncoderImpl::State::recording;
}

void CommandEncoder::copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                                           std::uint64_t dst_offset, std::uint64_t size) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "copy_buffer_to_buffer");
  // Both ranges are checked even for size 0, so an offset past the end aborts before the early
  // return.
  check_buffer_range(*src.impl_, src_offset, size, "copy source");
  check_buffer_range(*dst.impl_, dst_offset, size, "copy destination");
  // A zero-size copy records nothing and keeps neither buffer.
  if (size == 0) return;
  full_barrier(e.cb);
  VkBufferCopy region{src_offset, dst_offset, size};
  vkCmdCopyBuffer(e.cb, src.impl_->buffer, dst.impl_->buffer, 1, &region);
  e.keep.push_back(src.impl_);
  e.keep.push_back(dst.impl_);
}

void CommandEncoder::copy_texture_to_buffer(const Texture& src, const Buffer& dst, TexelCopyLayout layout) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "copy_texture_to_buffer");
  const auto& t = *src.impl_;
  KV_CHECK(has(t.usage, TextureUsage::copy_src), "copy from `{}`: texture lacks copy_src usage", t.label);
  auto region = image_region(t, layout);
  // Every row but the last takes bytes_per_row; the last takes only its texels. For example, an
  // rgba8 texture 100×50 with 512 bytes per row spans 512×49 + 400 = 25488 bytes.
  std::uint64_t span = std::uint64_t(layout.bytes_per_row) * (t.height - 1) + std::uint64_t(t.width) * texel_size(t.format);
  check_buffer_range(*dst.impl_, layout.offset, span, "copy destination");
  full_barrier(e.cb);
  vkCmdCopyImageToBuffer(e.cb, t.image, VK_IMAGE_LAYOUT_GENERAL, dst.impl_->buffer, 1, &region);
  e.keep.push_back(src.impl_);
  e.keep.push_back(dst.impl_);
}

void CommandEncoder::copy_buffer_to_texture(const Buffer& src, TexelCopyLayout layout, const Texture& dst) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "copy_buffer_to_texture");
  const auto& t = *dst.impl_;
  KV_CHECK(has(t.usage, TextureUsage::copy_dst), "copy into `{}`: texture lacks copy_dst usage", t.label);
  auto region = image_region(t, layout);
  // The same span as in copy_texture_to_buffer, checked against the source buffer this time.
  std::uint64_t span = std::uint64_t(layout.bytes_per_row) * (t.height - 1) + std::uint64_t(t.width) * texel_size(t.format);
  check_buffer_range(*src.impl_, layout.offset, span, "copy source");
  full_barrier(e.cb);
  vkCmdCopyBufferToImage(e.cb, src.impl_->buffer, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  e.keep.push_back(src.impl_);
  e.keep.push_back(dst.impl_);
}

void CommandEncoder::clear_buffer(const Buffer& buffer, std::uint64_t offset, std::uint64_t size) {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "clear_buffer");
  const auto& b = *buffer.impl_;
  // Size 0 means to the end. For example, a 100-byte buffer with offset 40 gets 60 bytes. The
  // min() keeps an offset past the end from wrapping, so the range check that follows catches it.
  if (size == 0) size = b.size - std::min(offset, b.size);
  check_buffer_range(b, offset, size, "clear_buffer");
  KV_CHECK(offset % 4 == 0, "clear_buffer of `{}`: offset {} is not a multiple of 4", b.label, offset);
  // Checks run first; an empty range then records nothing.
  if (size == 0) return;
  full_barrier(e.cb);
  // The allocation is padded to whole words, so rounding the size up stays inside it.
  vkCmdFillBuffer(e.cb, b.buffer, offset, (size + 3) & ~std::uint64_t(3), 0);
  e.keep.push_back(buffer.impl_);
}

Result<CommandBuffer> CommandEncoder::finish() {
  auto& e = *impl_;
  expect_state(e, EncoderImpl::State::recording, "finish");
  // The state is set before ending, so even if ending fails the encoder cannot record again.
  e.state = EncoderImpl::State::finished;
  // Host reads after the submission completes see every write of it.
  host_barrier(e.cb);
  auto impl = std::make_shared<CommandBufferImpl>();
  impl->core = e.core;
  impl->label = e.label;
  VkCommandBuffer cb = e.cb;
  // The encoder's handle is nulled first, so the buffer is freed exactly once: here on failure, or
  // later by CommandBufferImpl.
  e.cb = VK_NULL_HANDLE;
  if (VkResult r = vkEndCommandBuffer(cb); r != VK_SUCCESS) {
    std::lock_guard lock(e.core->mutex);
    vkFreeCommandBuffers(e.core->device, e.core->pool, 1, &cb);
    return std::unexpected(vk_error("vkEndCommandBuffer", e.label, r));
  }
  impl->cb = cb;
  // keep and pipelines move to the command buffer, whose lifetime spans the submission.
  impl->keep = std::move(e.keep);
  impl->pipelines = std::move(e.pipelines);
  CommandBuffer out;
  out.impl_ = std::move(impl);
  return out;
}

}  // namespace gpu
