// Buffers, textures, views, samplers, bind group layouts and bind groups.
#include <algorithm>
#include <cstring>

#include "gpu/internal.hpp"
#include "util/check.hpp"

namespace gpu {
namespace detail {

// Maps each TextureFormat to the Vulkan format with the same channel layout. A value outside the
// enum falls out of the switch and yields VK_FORMAT_UNDEFINED.
VkFormat vk_format(TextureFormat format) {
  switch (format) {
    case TextureFormat::rgba8_unorm: return VK_FORMAT_R8G8B8A8_UNORM;
    case TextureFormat::rgba8_unorm_srgb: return VK_FORMAT_R8G8B8A8_SRGB;
    case TextureFormat::bgra8_unorm: return VK_FORMAT_B8G8R8A8_UNORM;
    case TextureFormat::bgra8_unorm_srgb: return VK_FORMAT_B8G8R8A8_SRGB;
    case TextureFormat::rgba32_float: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case TextureFormat::depth32_float: return VK_FORMAT_D32_SFLOAT;
  }
  return VK_FORMAT_UNDEFINED;
}

// Only depth32_float counts as depth. Views, clears and attachment usage pick the depth aspect or
// the depth attachment bit from this test, and treat every other format as colour.
bool is_depth(TextureFormat format) { return format == TextureFormat::depth32_float; }

// Creates a buffer, gives it a dedicated allocation bound at offset 0, and for host buffers maps
// the whole allocation for good. Any failure after vkCreateBuffer runs the destroy lambda first,
// so the caller gets either a complete RawBuffer or an error with nothing left to clean up. The
// result is bare handles with no owner; create_owned_buffer and Device::create_buffer wrap them.
Result<RawBuffer> create_raw_buffer(DeviceCore& core, std::string_view label, std::uint64_t size,
                                    VkBufferUsageFlags usage, bool host) {
  RawBuffer out;
  VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  GPU_VK_TRY(vkCreateBuffer(core.device, &info, nullptr, &out.buffer), "vkCreateBuffer", label);
  // Captures out by reference, so it sees whichever handles exist when it runs. Memory is freed
  // only when out.memory holds a real allocation.
  auto destroy = [&] {
    if (out.memory != VK_NULL_HANDLE) vkFreeMemory(core.device, out.memory, nullptr);
    vkDestroyBuffer(core.device, out.buffer, nullptr);
  };
  VkMemoryRequirements req;
  // The allocation size comes from req.size rather than size, because the driver may need more
  // than was asked for. memoryTypeBits limits which memory types may back this buffer.
  vkGetBufferMemoryRequirements(core.device, out.buffer, &req);
  // Host buffers pass host-visible, cached and coherent as one mask and host-visible alone as the
  // other; device buffers pass device-local and 0. The chosen index decides coherent below, since
  // the picked type need not carry every requested bit.
  auto type = host ? core.memory_type(req.memoryTypeBits,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_CACHED_BIT |
                                          VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
                   : core.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  // No memory type matched, so the buffer exists without memory and destroy frees only the buffer.
  if (!type) {
    destroy();
    return std::unexpected(fmt::format("vkAllocateMemory({}): {}", label, type.error()));
  }
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  // Acceleration-structure builds address their inputs by GPU address.
  VkMemoryAllocateFlagsInfo flags{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  // Only buffers created with the device-address usage get the allocate flag chained in. Every
  // other allocation has no pNext.
  if (usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT) alloc.pNext = &flags;
  if (VkResult r = vkAllocateMemory(core.device, &alloc, nullptr, &out.memory); r != VK_SUCCESS) {
    // Resets the handle so that destroy, which frees memory whenever it is not null, does not free
    // an allocation that never succeeded.
    out.memory = VK_NULL_HANDLE;
    destroy();
    return std::unexpected(vk_error("vkAllocateMemory", label, r));
  }
  if (VkResult r = vkBindBufferMemory(core.device, out.buffer, out.memory, 0); r != VK_SUCCESS) {
    destroy();
    return std::unexpected(vk_error("vkBindBufferMemory", label, r));
  }
  if (host) {
    // Records whether the chosen type is coherent. When it is not, writers must flush and readers
    // must invalidate the mapped range, as upload_buffer and Buffer::map_read do.
    out.coherent = core.memory_props.memoryTypes[*type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    // Maps the whole allocation once. mapped then stays valid until the memory is freed.
    if (VkResult r = vkMapMemory(core.device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped); r != VK_SUCCESS) {
      destroy();
      return std::unexpected(vk_error("vkMapMemory", label, r));
    }
  }
  core.name_object(VK_OBJECT_TYPE_BUFFER, std::uint64_t(out.buffer), label);
  return out;
}

// Releases the handles in raw, the buffer before its memory. A null handle is skipped.
OwnedBuffer::~OwnedBuffer() {
  if (raw.buffer != VK_NULL_HANDLE) vkDestroyBuffer(device, raw.buffer, nullptr);
  if (raw.memory != VK_NULL_HANDLE) vkFreeMemory(device, raw.memory, nullptr);
}

// Wraps create_raw_buffer's handles in a shared owner, so the buffer and its memory go when the
// last shared_ptr does. On failure the error passes through unchanged and nothing stays allocated.
Result<std::shared_ptr<OwnedBuffer>> create_owned_buffer(DeviceCore& core, std::string_view label, std::uint64_t size,
                                                         VkBufferUsageFlags usage, bool host) {
  auto raw = create_raw_buffer(core, label, size, usage, host);
  if (!raw) return std::unexpected(raw.error());
  auto out = std::make_shared<OwnedBuffer>();
  out->device = core.device;
  out->raw = *raw;
  return out;
}

// Makes a host-visible buffer of exactly data.size() bytes and copies data into its persistent
// mapping. For non-coherent memory the whole mapped range is then flushed so the device sees the
// bytes; coherent memory needs no flush.
Result<std::shared_ptr<OwnedBuffer>> upload_buffer(DeviceCore& core, std::string_view label,
                                                   std::span<const std::byte> data, VkBufferUsageFlags usage) {
  auto out = create_owned_buffer(core, label, data.size(), usage, true);
  if (!out) return out;
  std::memcpy((*out)->raw.mapped, data.data(), data.size());
  if (!(*out)->raw.coherent) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = (*out)->raw.memory;
    range.size = VK_WHOLE_SIZE;
    GPU_VK_TRY(vkFlushMappedMemoryRanges(core.device, 1, &range), "vkFlushMappedMemoryRanges", label);
  }
  return out;
}

// Releases what Device::create_buffer made. Either handle may be null and is then skipped.
BufferImpl::~BufferImpl() {
  if (buffer != VK_NULL_HANDLE) vkDestroyBuffer(core->device, buffer, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

// The image is destroyed only when owns_image is set; the swapchain images wrapped in
// build_swapchain have it cleared. The memory is freed whenever a handle is held.
TextureImpl::~TextureImpl() {
  if (image != VK_NULL_HANDLE && owns_image) vkDestroyImage(core->device, image, nullptr);
  if (memory != VK_NULL_HANDLE) vkFreeMemory(core->device, memory, nullptr);
}

// The view reaches the device through the texture it was made from.
TextureViewImpl::~TextureViewImpl() {
  if (view != VK_NULL_HANDLE) vkDestroyImageView(texture->core->device, view, nullptr);
}

SamplerImpl::~SamplerImpl() {
  if (sampler != VK_NULL_HANDLE) vkDestroySampler(core->device, sampler, nullptr);
}

BindGroupLayoutImpl::~BindGroupLayoutImpl() {
  if (layout != VK_NULL_HANDLE) vkDestroyDescriptorSetLayout(core->device, layout, nullptr);
}

BindGroupImpl::~BindGroupImpl() {
  // Destroying the pool frees its one set.
  if (pool != VK_NULL_HANDLE) vkDestroyDescriptorPool(core->device, pool, nullptr);
}

namespace {

// Read-only and writable storage buffers share one Vulkan descriptor type, so read-only access is
// not expressed in the descriptor. An unknown value yields the uniform-buffer type.
VkDescriptorType descriptor_type(BindingType type) {
  switch (type) {
    case BindingType::uniform_buffer: return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    case BindingType::storage_buffer_read_only:
    case BindingType::storage_buffer: return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    case BindingType::sampled_texture: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case BindingType::storage_texture: return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    case BindingType::sampler: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case BindingType::acceleration_structure: return VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR;
  }
  return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
}

// Treats Stage as a bit set and ORs in the Vulkan bit for each of the three stages present. For
// example, vertex|fragment gives the vertex and fragment bits, and a value with none of the three
// gives 0.
VkShaderStageFlags stage_flags(Stage stage) {
  VkShaderStageFlags out = 0;
  auto bits = std::uint32_t(stage);
  if (bits & std::uint32_t(Stage::vertex)) out |= VK_SHADER_STAGE_VERTEX_BIT;
  if (bits & std::uint32_t(Stage::fragment)) out |= VK_SHADER_STAGE_FRAGMENT_BIT;
  if (bits & std::uint32_t(Stage::compute)) out |= VK_SHADER_STAGE_COMPUTE_BIT;
  return out;
}

// An unknown mode falls back to clamp-to-edge.
VkSamplerAddressMode address_mode(AddressMode m) {
  switch (m) {
    case AddressMode::clamp_to_edge: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case AddressMode::repeat: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    case AddressMode::mirror_repeat: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
  }
  return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
}

// Any mode other than linear becomes nearest.
VkFilter filter(FilterMode m) { return m == FilterMode::linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST; }

// What a resource must be to sit in a binding of the given type; empty when it fits.
std::string binding_mismatch(const DeviceCore& core, const BindGroupLayoutEntry& entry, const BindingResource& res) {
  switch (entry.type) {
    case BindingType::uniform_buffer:
    case BindingType::storage_buffer_read_only:
    case BindingType::storage_buffer: {
      // The variant must hold a BufferBinding with a non-empty buffer handle; any other
      // alternative fails here.
      const auto* b = std::get_if<BufferBinding>(&res);
      if (!b || !b->buffer) return "expects a buffer";
      const auto& buf = *b->buffer.impl_;
      bool uniform = entry.type == BindingType::uniform_buffer;
      // Uniform bindings need uniform usage and both storage kinds need storage usage. These are
      // the same flags that set the Vulkan usage bits in create_buffer.
      if (!has(buf.usage, uniform ? BufferUsage::uniform : BufferUsage::storage))
        return fmt::format("buffer `{}` lacks {} usage", buf.label, uniform ? "uniform" : "storage");
      // Checked before the range, so the subtraction buf.size - b->offset below cannot wrap
      // around.
      if (b->offset >= buf.size) return fmt::format("offset {} is past the end of `{}`", b->offset, buf.label);
      // A size of 0 means the rest of the buffer from offset. For example, a 1024-byte buffer
      // bound at offset 256 with size 0 gets range 768, the same value create_bind_group writes
      // into the descriptor.
      std::uint64_t range = b->size ? b->size : buf.size - b->offset;
      // Compares against the remaining bytes rather than offset + range, so a huge size cannot
      // overflow the sum. With a 1024-byte buffer and offset 256, a range of 800 fails here.
      if (range > buf.size - b->offset) return fmt::format("range {} runs past the end of `{}`", range, buf.label);
      // The limit follows the descriptor kind; read-only storage uses the storage limit.
      std::uint64_t max = uniform ? core.limits.max_uniform_buffer_binding_size
                                  : core.limits.max_storage_buffer_binding_size;
      if (range > max) return fmt::format("range {} of `{}` exceeds the device limit {}", range, buf.label, max);
      std::uint32_t align = uniform ? core.limits.min_uniform_buffer_offset_alignment
                                    : core.limits.min_storage_buffer_offset_alignment;
      // The offset must be a multiple of the device's minimum alignment. With an alignment of 256,
      // an offset of 128 fails and 512 passes.
      if (b->offset % align != 0) return fmt::format("offset {} is not a multiple of {}", b->offset, align);
      return {};
    }
    case BindingType::sampled_texture:
    case BindingType::storage_texture: {
      const auto* v = std::get_if<TextureView>(&res);
      // The view must be non-empty before its texture is reached through impl_.
      if (!v || !*v) return "expects a texture view";
      const auto& tex = *v->impl_->texture;
      bool storage = entry.type == BindingType::storage_texture;
      // Sampled textures need texture_binding usage and storage textures need storage_binding.
      // These match the sampled and storage image bits that create_texture sets.
      if (!has(tex.usage, storage ? TextureUsage::storage_binding : TextureUsage::texture_binding))
        return fmt::format("texture `{}` lacks {} usage", tex.label, storage ? "storage_binding" : "texture_binding");
      // A storage image must match the layout's storage_format exactly; sampled textures accept
      // any format.
      if (storage && tex.format != entry.storage_format)
        return fmt::format("texture `{}` is {}, the layout wants {}", tex.label, format_name(tex.format),
                           format_name(entry.storage_format));
      return {};
    }
    case BindingType::sampler: {
      const auto* s = std::get_if<Sampler>(&res);
      // Samplers and acceleration structures are only checked for holding a non-empty handle of
      // the right alternative.
      return s && *s ? std::string() : "expects a sampler";
    }
    case BindingType::acceleration_structure: {
      const auto* a = std::get_if<AccelerationStructure>(&res);
      return a && *a ? std::string() : "expects an acceleration structure";
    }
  }
  // Reached only for a binding type outside the enum.
  return "unknown binding type";
}

}  // namespace
}  // namespace detail

using namespace detail;

// Bytes per texel: 16 for rgba32_float and 4 for every other format, including depth32_float,
// whose single 32-bit channel is also 4 bytes.
std::uint32_t texel_size(TextureFormat format) { return format == TextureFormat::rgba32_float ? 16 : 4; }

// Names used in error messages, such as the storage format mismatch in binding_mismatch. An
// unknown value gives "?".
std::string_view format_name(TextureFormat format) {
  switch (format) {
    case TextureFormat::rgba8_unorm: return "rgba8unorm";
    case TextureFormat::rgba8_unorm_srgb: return "rgba8unorm-srgb";
    case TextureFormat::bgra8_unorm: return "bgra8unorm";
    case TextureFormat::bgra8_unorm_srgb: return "bgra8unorm-srgb";
    case TextureFormat::rgba32_float: return "rgba32float";
    case TextureFormat::depth32_float: return "depth32float";
  }
  return "?";
}

const std::string& Buffer::label() const { return impl_->label; }
// Reports the size given at creation, or 16 for a zero request. It is not the size rounded up to
// whole 4-byte words for the allocation.
std::uint64_t Buffer::size() const { return impl_->size; }
BufferUsage Buffer::usage() const { return impl_->usage; }

// Gives read access to a map_read buffer's persistent mapping. It fails without map_read usage,
// then waits for the whole device to go idle. On non-coherent memory it then invalidates the
// mapped range so host reads see what the device wrote.
Result<std::span<const std::byte>> Buffer::map_read() {
  auto& b = *impl_;
  if (!has(b.usage, BufferUsage::map_read))
    return std::unexpected(fmt::format("map_read({}): the buffer lacks map_read usage", b.label));
  // Every submission that could write the buffer is older than now; waiting for all is simple
  // and is what a readback needs anyway.
  if (auto r = b.core->wait_idle(); !r) return std::unexpected(fmt::format("map_read({}): {}", b.label, r.error()));
  if (!b.coherent) {
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = b.memory;
    range.size = VK_WHOLE_SIZE;
    GPU_VK_TRY(vkInvalidateMappedMemoryRanges(b.core->device, 1, &range), "vkInvalidateMappedMemoryRanges", b.label);
  }
  // The span covers size() bytes of memory mapped since creation, not the rounded allocation. It
  // stays readable as long as the buffer lives, since unmap does nothing.
  return std::span<const std::byte>(static_cast<const std::byte*>(b.mapped), b.size);
}

// The memory stays mapped for the buffer's life; unmapping only ends the caller's view.
void Buffer::unmap() {}

const std::string& Texture::label() const { return impl_->label; }
std::uint32_t Texture::width() const { return impl_->width; }
std::uint32_t Texture::height() const { return impl_->height; }
TextureFormat Texture::format() const { return impl_->format; }
TextureUsage Texture::usage() const { return impl_->usage; }

// Creates a 2D view over the texture's single mip level and array layer, in the texture's own
// format. It uses the depth aspect for depth textures and colour otherwise. An empty label becomes
// the texture's label plus "-view".
Result<TextureView> Texture::create_view(std::string_view label) const {
  auto& t = *impl_;
  auto view = std::make_shared<TextureViewImpl>();
  // The view keeps a reference to its texture's impl, which is also how its destructor finds the
  // device.
  view->texture = impl_;
  view->label = label.empty() ? t.label + "-view" : std::string(label);
  VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  info.image = t.image;
  info.viewType = VK_IMAGE_VIEW_TYPE_2D;
  info.format = vk_format(t.format);
  info.subresourceRange = {is_depth(t.format) ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT)
                                              : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT),
                           0, 1, 0, 1};
  // On failure the partly built impl is dropped, and its destructor skips the null view.
  GPU_VK_TRY(vkCreateImageView(t.core->device, &info, nullptr, &view->view), "vkCreateImageView", view->label);
  t.core->name_object(VK_OBJECT_TYPE_IMAGE_VIEW, std::uint64_t(view->view), view->label);
  TextureView out;
  out.impl_ = std::move(view);
  return out;
}

// The returned handle shares the view's texture impl, so it refers to the same image rather than a
// new one.
Texture TextureView::texture() const {
  Texture t;
  t.impl_ = impl_->texture;
  return t;
}
const std::string& TextureView::label() const { return impl_->label; }
const std::string& Sampler::label() const { return impl_->label; }
const std::string& AccelerationStructure::label() const { return impl_->label; }
const std::string& BindGroupLayout::label() const { return impl_->label; }
const std::string& BindGroup::label() const { return impl_->label; }

const std::string& Device::label() const { return owner_->core->label; }
Feature Device::features() const { return owner_->core->features; }
const Limits& Device::limits() const { return owner_->core->limits; }
const AdapterCaps& Device::adapter() const { return owner_->core->adapter; }

// Creates a device-local buffer, or a host-visible mapped one for map_read usage, and records a
// zero fill into the device's pending command buffer. Transfer source and destination bits are
// always set, so every buffer can be filled and copied whatever usage was asked for.
Result<Buffer> Device::create_buffer(const BufferDesc& desc) {
  auto& core = *owner_->core;
  core.retire();
  // Checked before the zero-size and rounding adjustments, so the limit applies to the size as
  // requested.
  if (desc.size > core.limits.max_buffer_size)
    return std::unexpected(fmt::format("create_buffer({}): {} bytes exceed the device limit {}", desc.label,
                                       desc.size, core.limits.max_buffer_size));
  // Vulkan refuses zero sizes, and fills and copies work in 4-byte words.
  std::uint64_t size = desc.size == 0 ? 16 : desc.size;
  // Rounds up to a multiple of 4: a request of 10 bytes allocates 12, and 16 stays 16. The rounded
  // size goes to Vulkan while impl->size keeps the unrounded one.
  std::uint64_t alloc_size = (size + 3) & ~std::uint64_t(3);
  VkBufferUsageFlags usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  if (has(desc.usage, BufferUsage::index)) usage |= VK_BUFFER_USAGE_INDEX_BUFFER_BIT;
  if (has(desc.usage, BufferUsage::vertex)) usage |= VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
  if (has(desc.usage, BufferUsage::uniform)) usage |= VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
  if (has(desc.usage, BufferUsage::storage)) usage |= VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
  // Acceleration structure inputs need the ray_query feature. They also get the device-address
  // bit, which makes create_raw_buffer chain the device-address allocate flag.
  if (has(desc.usage, BufferUsage::acceleration_structure_input)) {
    if (!has(core.features, Feature::ray_query))
      return std::unexpected(fmt::format("create_buffer({}): acceleration structure input needs ray_query", desc.label));
    usage |= VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
             VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
  }
  // Only map_read buffers live in host-visible memory. Every other buffer is device-local and has
  // no mapping.
  bool host = has(desc.usage, BufferUsage::map_read);
  auto raw = create_raw_buffer(core, desc.label, alloc_size, usage, host);
  if (!raw) return std::unexpected(raw.error());
  auto impl = std::make_shared<BufferImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  impl->buffer = raw->buffer;
  impl->memory = raw->memory;
  impl->mapped = raw->mapped;
  impl->coherent = raw->coherent;
  // Holds 16 for a zero request and otherwise the requested size, never alloc_size.
  impl->size = size;
  impl->usage = desc.usage;
  {
    // New buffers read as zero: the fill runs before any later submission.
    std::lock_guard lock(core.mutex);
    // The pending command buffer is fetched and recorded into while core.mutex is held.
    auto cb = core.pending_locked();
    if (!cb) return std::unexpected(cb.error());
    // VK_WHOLE_SIZE fills the buffer as created with alloc_size, including the bytes added by
    // rounding.
    vkCmdFillBuffer(*cb, impl->buffer, 0, VK_WHOLE_SIZE, 0);
    // The reference in pending_keep keeps the buffer alive while the recorded fill still names it,
    // even if the returned handle is dropped first.
    core.pending_keep.push_back(impl);
  }
  Buffer out;
  out.impl_ = std::move(impl);
  return out;
}

// Creates the buffer with contents.size() bytes and the given usage, then writes contents through
// a Queue bound to the same device owner. If the write fails, its error is returned and the new
// buffer is dropped.
Result<Buffer> Device::create_buffer_init(const BufferInitDesc& desc) {
  auto buffer = create_buffer({desc.label, desc.contents.size(), desc.usage});
  if (!buffer) return buffer;
  Queue queue;
  queue.owner_ = owner_;
  if (auto r = queue.write_buffer(*buffer, 0, desc.contents); !r) return std::unexpected(r.error());
  return buffer;
}

// Creates a single-sample 2D texture with one mip level and one layer in device-local memory.
// Then, under core.mutex, it records into the pending command buffer a move into the GENERAL
// layout and a clear to zero. Transfer destination usage is always set because both clear commands
// write to the image as a transfer.
Result<Texture> Device::create_texture(const TextureDesc& desc) {
  auto& core = *owner_->core;
  core.retire();
  // Either side being zero is rejected, e.g. 0x512.
  if (desc.width == 0 || desc.height == 0)
    return std::unexpected(fmt::format("create_texture({}): zero size {}x{}", desc.label, desc.width, desc.height));
  auto max = core.limits.max_texture_dimension_2d;
  if (desc.width > max || desc.height > max)
    return std::unexpected(fmt::format("create_texture({}): {}x{} exceeds the device limit {}", desc.label,
                                       desc.width, desc.height, max));
  bool depth = is_depth(desc.format);
  VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (has(desc.usage, TextureUsage::copy_src)) usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  if (has(desc.usage, TextureUsage::texture_binding)) usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (has(desc.usage, TextureUsage::storage_binding)) usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  // Render attachments become depth-stencil attachments for depth formats and colour attachments
  // otherwise.
  if (has(desc.usage, TextureUsage::render_attachment))
    usage |= depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  auto impl = std::make_shared<TextureImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  impl->width = desc.width;
  impl->height = desc.height;
  impl->format = desc.format;
  impl->usage = desc.usage;
  VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = vk_format(desc.format);
  info.extent = {desc.width, desc.height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  GPU_VK_TRY(vkCreateImage(core.device, &info, nullptr, &impl->image), "vkCreateImage", desc.label);
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(core.device, impl->image, &req);
  // Textures always use device-local memory and are never host-mapped.
  auto type = core.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 0);
  if (!type) return std::unexpected(fmt::format("vkAllocateMemory({}): {}", desc.label, type.error()));
  VkMemoryAllocateInfo alloc{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  GPU_VK_TRY(vkAllocateMemory(core.device, &alloc, nullptr, &impl->memory), "vkAllocateMemory", desc.label);
  GPU_VK_TRY(vkBindImageMemory(core.device, impl->image, impl->memory, 0), "vkBindImageMemory", desc.label);
  core.name_object(VK_OBJECT_TYPE_IMAGE, std::uint64_t(impl->image), desc.label);

  // Every image lives in the GENERAL layout, which serves storage, sampling, copies and
  // attachments alike, so passes never need layout transitions. It starts cleared to zero.
  std::lock_guard lock(core.mutex);
  // The lock taken just above lasts to the end of the function, covering the barrier, the clear
  // and the pending_keep push.
  auto cb = core.pending_locked();
  if (!cb) return std::unexpected(cb.error());
  VkImageSubresourceRange range{VkImageAspectFlags(depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT), 0,
                                1, 0, 1};
  // The barrier discards the undefined contents, so it has no source access. It makes the GENERAL
  // layout available to the transfer stage, where the clear runs.
  VkImageMemoryBarrier to_general{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  to_general.srcAccessMask = 0;
  to_general.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  to_general.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  to_general.newLayout = VK_IMAGE_LAYOUT_GENERAL;
  to_general.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_general.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  to_general.image = impl->image;
  to_general.subresourceRange = range;
  vkCmdPipelineBarrier(*cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &to_general);
  if (depth) {
    // Depth clears to 0.0; colour clears to all-zero channels.
    VkClearDepthStencilValue zero{0.0f, 0};
    vkCmdClearDepthStencilImage(*cb, impl->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  } else {
    VkClearColorValue zero{};
    vkCmdClearColorImage(*cb, impl->image, VK_IMAGE_LAYOUT_GENERAL, &zero, 1, &range);
  }
  // As with buffers, the texture stays referenced until the pending commands that name it are done
  // with it.
  core.pending_keep.push_back(impl);
  Texture out;
  out.impl_ = std::move(impl);
  return out;
}

// Builds a sampler straight from the description. Anisotropy stays off, since maxAnisotropy is 1
// and anisotropyEnable stays zero from value-initialisation. The border colour applies only to
// border address modes, which address_mode never produces.
Result<Sampler> Device::create_sampler(const SamplerDesc& desc) {
  auto& core = *owner_->core;
  auto impl = std::make_shared<SamplerImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  info.magFilter = filter(desc.mag_filter);
  info.minFilter = filter(desc.min_filter);
  info.mipmapMode =
      desc.mipmap_filter == FilterMode::linear ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = address_mode(desc.address_u);
  info.addressModeV = address_mode(desc.address_v);
  info.addressModeW = address_mode(desc.address_w);
  info.maxAnisotropy = 1.0f;
  info.minLod = desc.lod_min;
  // The LOD range is copied as given and not checked here.
  info.maxLod = desc.lod_max;
  info.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  GPU_VK_TRY(vkCreateSampler(core.device, &info, nullptr, &impl->sampler), "vkCreateSampler", desc.label);
  core.name_object(VK_OBJECT_TYPE_SAMPLER, std::uint64_t(impl->sampler), desc.label);
  Sampler out;
  out.impl_ = std::move(impl);
  return out;
}

// Copies the entries, sorts them by binding number and builds one Vulkan binding of count 1 per
// entry. Sorting puts duplicates side by side and makes key independent of the order the entries
// were listed in.
Result<BindGroupLayout> Device::create_bind_group_layout(const BindGroupLayoutDesc& desc) {
  auto& core = *owner_->core;
  auto impl = std::make_shared<BindGroupLayoutImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  impl->entries = desc.entries;
  std::sort(impl->entries.begin(), impl->entries.end(),
            [](const auto& a, const auto& b) { return a.binding < b.binding; });
  std::vector<VkDescriptorSetLayoutBinding> bindings;
  for (std::size_t i = 0; i < impl->entries.size(); ++i) {
    const auto& e = impl->entries[i];
    // Example: bindings 2, 0, 2 sort to 0, 2, 2. At i = 2 the previous entry is also 2, so the
    // layout fails.
    if (i > 0 && impl->entries[i - 1].binding == e.binding)
      return std::unexpected(fmt::format("create_bind_group_layout({}): binding {} twice", desc.label, e.binding));
    if (e.type == BindingType::acceleration_structure && !has(core.features, Feature::ray_query))
      return std::unexpected(
          fmt::format("create_bind_group_layout({}): binding {} needs the ray_query feature", desc.label, e.binding));
    bindings.push_back({e.binding, descriptor_type(e.type), 1, stage_flags(e.visibility), nullptr});
    // Each entry appends a "binding:type:visibility:format;" record, with -1 as the format for all
    // but storage textures. Two layouts built from the same entries in any order therefore get
    // equal keys.
    impl->key += fmt::format("{}:{}:{}:{};", e.binding, int(e.type), std::uint32_t(e.visibility),
                             e.type == BindingType::storage_texture ? int(e.storage_format) : -1);
  }
  VkDescriptorSetLayoutCreateInfo info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  info.bindingCount = std::uint32_t(bindings.size());
  info.pBindings = bindings.data();
  // On failure impl is dropped with a null layout, which its destructor skips.
  GPU_VK_TRY(vkCreateDescriptorSetLayout(core.device, &info, nullptr, &impl->layout), "vkCreateDescriptorSetLayout",
             desc.label);
  core.name_object(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, std::uint64_t(impl->layout), desc.label);
  BindGroupLayout out;
  out.impl_ = std::move(impl);
  return out;
}

// Checks the description against the layout, then builds a descriptor set in a pool of its own,
// sized for exactly this layout. The first pass matches each given entry to a layout entry by
// binding; the second writes one descriptor per layout entry. The bind group keeps references to
// the layout and to every bound resource.
Result<BindGroup> Device::create_bind_group(const BindGroupDesc& desc) {
  auto& core = *owner_->core;
  KV_CHECK(desc.layout, "create_bind_group({}): no layout", desc.label);
  const auto& layout = *desc.layout.impl_;
  auto fail = [&](std::uint32_t binding, std::string_view why) {
    return std::unexpected(fmt::format("create_bind_group({}): binding {}: {}", desc.label, binding, why));
  };
  // Every layout entry needs exactly one resource.
  std::vector<const BindingResource*> resources(layout.entries.size(), nullptr);
  // Entries may come in any order. Each is located in the layout by a linear search on its binding
  // number.
  for (const auto& e : desc.entries) {
    auto it = std::find_if(layout.entries.begin(), layout.entries.end(),
                           [&](const auto& l) { return l.binding == e.binding; });
    if (it == layout.entries.end()) return fail(e.binding, fmt::format("not in layout `{}`", layout.label));
    // The slot index is the layout entry's position, so resources stays parallel to
    // layout.entries, which create_bind_group_layout sorted by binding.
    auto& slot = resources[std::size_t(it - layout.entries.begin())];
    // A second entry for the same binding fails even when both name the same resource.
    if (slot) return fail(e.binding, "given twice");
    if (auto why = binding_mismatch(core, *it, e.resource); !why.empty()) return fail(e.binding, why);
    slot = &e.resource;
  }
  // A layout entry left without a resource is reported by its binding number. The lowest missing
  // binding comes first, since entries are sorted.
  for (std::size_t i = 0; i < resources.size(); ++i)
    if (!resources[i]) return fail(layout.entries[i].binding, "missing");

  auto impl = std::make_shared<BindGroupImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  impl->layout = desc.layout.impl_;
  // Counts descriptors per Vulkan type. For example, two uniform buffers and a sampler give pool
  // sizes of 2 uniform buffers and 1 sampler, and both storage buffer kinds add to one count.
  std::map<VkDescriptorType, std::uint32_t> counts;
  for (const auto& e : layout.entries) counts[descriptor_type(e.type)]++;
  std::vector<VkDescriptorPoolSize> sizes;
  for (auto [type, n] : counts) sizes.push_back({type, n});
  VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // One set per pool; the set is never freed on its own, only together with the pool.
  pool.maxSets = 1;
  pool.poolSizeCount = std::uint32_t(sizes.size());
  pool.pPoolSizes = sizes.data();
  GPU_VK_TRY(vkCreateDescriptorPool(core.device, &pool, nullptr, &impl->pool), "vkCreateDescriptorPool", desc.label);
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = impl->pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout.layout;
  GPU_VK_TRY(vkAllocateDescriptorSets(core.device, &alloc, &impl->set), "vkAllocateDescriptorSets", desc.label);
  core.name_object(VK_OBJECT_TYPE_DESCRIPTOR_SET, std::uint64_t(impl->set), desc.label);

  // All three info arrays are sized before the loop so the pointers stored in writes stay valid
  // until vkUpdateDescriptorSets. Growing them inside the loop could move their elements.
  std::vector<VkDescriptorBufferInfo> buffer_infos(layout.entries.size());
  std::vector<VkDescriptorImageInfo> image_infos(layout.entries.size());
  std::vector<VkWriteDescriptorSetAccelerationStructureKHR> accel_infos(layout.entries.size());
  std::vector<VkWriteDescriptorSet> writes;
  for (std::size_t i = 0; i < layout.entries.size(); ++i) {
    const auto& entry = layout.entries[i];
    VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = impl->set;
    w.dstBinding = entry.binding;
    w.descriptorCount = 1;
    w.descriptorType = descriptor_type(entry.type);
    const auto& res = *resources[i];
    // The variant alternative decides which info the write points to; binding_mismatch has already
    // checked that it fits the entry's type.
    if (const auto* b = std::get_if<BufferBinding>(&res)) {
      const auto& buf = *b->buffer.impl_;
      // Same range rule as the check: size 0 binds from offset to the end of the buffer.
      buffer_infos[i] = {buf.buffer, b->offset, b->size ? b->size : buf.size - b->offset};
      w.pBufferInfo = &buffer_infos[i];
      // Holding the impl keeps the buffer handle in the descriptor alive as long as the bind
      // group.
      impl->resources.push_back(b->buffer.impl_);
    } else if (const auto* v = std::get_if<TextureView>(&res)) {
      image_infos[i] = {VK_NULL_HANDLE, v->impl_->view, VK_IMAGE_LAYOUT_GENERAL};
      w.pImageInfo = &image_infos[i];
      impl->resources.push_back(v->impl_);
    } else if (const auto* s = std::get_if<Sampler>(&res)) {
      // A sampler descriptor carries no image, so the image view and layout fields stay empty.
      image_infos[i] = {s->impl_->sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
      w.pImageInfo = &image_infos[i];
      impl->resources.push_back(s->impl_);
    } else if (const auto* a = std::get_if<AccelerationStructure>(&res)) {
      accel_infos[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR};
      accel_infos[i].accelerationStructureCount = 1;
      // Acceleration structures are written through a pNext extension structure rather than a
      // buffer or image info, pointing at the structure's tlas handle.
      accel_infos[i].pAccelerationStructures = &a->impl_->tlas;
      w.pNext = &accel_infos[i];
      impl->resources.push_back(a->impl_);
    }
    writes.push_back(w);
  }
  // All writes go to Vulkan in one call, with no descriptor copies.
  vkUpdateDescriptorSets(core.device, std::uint32_t(writes.size()), writes.data(), 0, nullptr);
  BindGroup out;
  out.impl_ = std::move(impl);
  return out;
}

}  // namespace gpu
