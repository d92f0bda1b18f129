// The device core: submissions on one timeline semaphore, queued writes, retiring finished work,
// and the readback helpers.
#include <cstring>

#include "gpu/internal.hpp"
#include "logging/logging.hpp"
#include "util/check.hpp"

namespace gpu {
namespace detail {

const char* vk_result_name(VkResult r) {
  // Each listed code turns into its own name through the macro's stringizing. Any other value,
  // including non-error codes, reads as "VK_ERROR_UNKNOWN".
  switch (r) {
#define GPU_NAME(x) \
  case x: return #x;
    GPU_NAME(VK_SUCCESS)
    GPU_NAME(VK_NOT_READY)
    GPU_NAME(VK_TIMEOUT)
    GPU_NAME(VK_INCOMPLETE)
    GPU_NAME(VK_ERROR_OUT_OF_HOST_MEMORY)
    GPU_NAME(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    GPU_NAME(VK_ERROR_INITIALIZATION_FAILED)
    GPU_NAME(VK_ERROR_DEVICE_LOST)
    GPU_NAME(VK_ERROR_MEMORY_MAP_FAILED)
    GPU_NAME(VK_ERROR_LAYER_NOT_PRESENT)
    GPU_NAME(VK_ERROR_EXTENSION_NOT_PRESENT)
    GPU_NAME(VK_ERROR_FEATURE_NOT_PRESENT)
    GPU_NAME(VK_ERROR_INCOMPATIBLE_DRIVER)
    GPU_NAME(VK_ERROR_TOO_MANY_OBJECTS)
    GPU_NAME(VK_ERROR_FORMAT_NOT_SUPPORTED)
    GPU_NAME(VK_ERROR_FRAGMENTED_POOL)
    GPU_NAME(VK_ERROR_OUT_OF_POOL_MEMORY)
    GPU_NAME(VK_ERROR_SURFACE_LOST_KHR)
    GPU_NAME(VK_SUBOPTIMAL_KHR)
    GPU_NAME(VK_ERROR_OUT_OF_DATE_KHR)
#undef GPU_NAME
    default: return "VK_ERROR_UNKNOWN";
  }
}

std::string vk_error(std::string_view op, std::string_view label, VkResult result) {
  // For example, "vkQueueSubmit(main): VK_ERROR_DEVICE_LOST (-4)".
  return fmt::format("{}({}): {} ({})", op, label, vk_result_name(result), int(result));
}

// A global barrier across all stages: every earlier write becomes visible to every later read or
// write. This trades precision for never needing per-resource tracking.
void full_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0,
                       nullptr, 0, nullptr);
}

// Makes the buffer's GPU writes visible to the host once the submission is known finished.
void host_barrier(VkCommandBuffer cb) {
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr,
                       0, nullptr);
}

void DeviceCore::name_object(VkObjectType type, std::uint64_t handle, std::string_view name) const {
  // Naming is skipped when the debug-utils function was not loaded or the name is empty. `text`
  // supplies the null terminator that the string_view may lack.
  if (!set_object_name || name.empty()) return;
  std::string text(name);
  VkDebugUtilsObjectNameInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = type;
  info.objectHandle = handle;
  info.pObjectName = text.c_str();
  set_object_name(device, &info);  // only fails when out of host memory; a name is not worth a failure
}

Result<std::uint32_t> DeviceCore::memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags want,
                                              VkMemoryPropertyFlags need) const {
  // Two passes: first a type with all the `want` flags, then one with only the `need` flags.
  // Within each pass the lowest allowed index wins. With type_bits 0b0110, only types 1 and 2 are
  // considered.
  for (auto flags : {want, need}) {
    for (std::uint32_t i = 0; i < memory_props.memoryTypeCount; ++i) {
      if ((type_bits & (1u << i)) && (memory_props.memoryTypes[i].propertyFlags & flags) == flags) return i;
    }
  }
  return std::unexpected(fmt::format("no memory type with flags {:#x}", need));
}

Result<VkCommandBuffer> DeviceCore::allocate_command_buffer(std::string_view name) {
  VkCommandBufferAllocateInfo info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  info.commandPool = pool;
  info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  info.commandBufferCount = 1;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  GPU_VK_TRY(vkAllocateCommandBuffers(device, &info, &cb), "vkAllocateCommandBuffers", name);
  // Buffers come back already recording, with one-time-submit set, since each is submitted once
  // and then freed.
  VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (VkResult r = vkBeginCommandBuffer(cb, &begin); r != VK_SUCCESS) {
    // A failed begin frees the buffer so that it does not leak from the pool.
    vkFreeCommandBuffers(device, pool, 1, &cb);
    return std::unexpected(vk_error("vkBeginCommandBuffer", name, r));
  }
  // A command buffer is a dispatchable handle, a pointer, so it is converted through uintptr_t to
  // reach the 64-bit handle field.
  name_object(VK_OBJECT_TYPE_COMMAND_BUFFER, std::uint64_t(reinterpret_cast<std::uintptr_t>(cb)), name);
  return cb;
}

// The caller must hold the mutex. All queued writes share this one lazily allocated buffer until
// the next submission takes it.
Result<VkCommandBuffer> DeviceCore::pending_locked() {
  if (pending == VK_NULL_HANDLE) {
    auto cb = allocate_command_buffer("queue-writes");
    if (!cb) return cb;
    pending = *cb;
  }
  // Each queued operation waits for everything before it, including earlier submissions that
  // may still read what it overwrites.
  full_barrier(pending);
  return pending;
}

Result<void> DeviceCore::submit_locked(std::vector<VkCommandBuffer> buffers, std::vector<Keep> keep,
                                       const SubmitSync& sync) {
  // Queued writes are placed first so that they run before the caller's command buffers in the
  // same submission. Their staging and target objects join this submission's keep list.
  if (pending != VK_NULL_HANDLE) {
    host_barrier(pending);
    VkCommandBuffer cb = pending;
    pending = VK_NULL_HANDLE;
    buffers.insert(buffers.begin(), cb);
    keep.insert(keep.end(), pending_keep.begin(), pending_keep.end());
    pending_keep.clear();
    if (VkResult r = vkEndCommandBuffer(cb); r != VK_SUCCESS) {
      // On failure every buffer is freed, the caller's included, since they can no longer be
      // submitted.
      vkFreeCommandBuffers(device, pool, std::uint32_t(buffers.size()), buffers.data());
      return std::unexpected(vk_error("vkEndCommandBuffer", "queue-writes", r));
    }
  }
  // With no queued writes and no buffers, nothing is submitted and the serial does not advance.
  if (buffers.empty()) return {};
  // Serials rise by one per submission: if the last was 7, this one signals the timeline to 8, and
  // collect_finished_locked frees it once the counter reaches 8.
  std::uint64_t serial = last_serial + 1;
  // The timeline first; a binary semaphore's value entry is ignored.
  std::array<VkSemaphore, 2> signals{timeline, sync.signal};
  std::array<std::uint64_t, 2> signal_values{serial, 0};
  std::uint64_t wait_value = 0;
  VkTimelineSemaphoreSubmitInfo timeline_info{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
  // The array always holds both entries, but the counts limit the submission to the timeline alone
  // unless the caller passes a signal semaphore.
  timeline_info.signalSemaphoreValueCount = sync.signal != VK_NULL_HANDLE ? 2 : 1;
  timeline_info.pSignalSemaphoreValues = signal_values.data();
  VkSubmitInfo info{VK_STRUCTURE_TYPE_SUBMIT_INFO};
  info.pNext = &timeline_info;
  info.commandBufferCount = std::uint32_t(buffers.size());
  info.pCommandBuffers = buffers.data();
  info.signalSemaphoreCount = timeline_info.signalSemaphoreValueCount;
  info.pSignalSemaphores = signals.data();
  if (sync.wait != VK_NULL_HANDLE) {
    timeline_info.waitSemaphoreValueCount = 1;
    timeline_info.pWaitSemaphoreValues = &wait_value;
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &sync.wait;
    info.pWaitDstStageMask = &sync.wait_stage;
  }
  // On failure last_serial is left unchanged and the kept objects are released when this call
  // returns.
  if (VkResult r = vkQueueSubmit(queue, 1, &info, VK_NULL_HANDLE); r != VK_SUCCESS) {
    vkFreeCommandBuffers(device, pool, std::uint32_t(buffers.size()), buffers.data());
    return std::unexpected(vk_error("vkQueueSubmit", label, r));
  }
  last_serial = serial;
  // Submissions are appended in serial order, which lets collect_finished_locked stop at the first
  // one not yet reached.
  in_flight.push_back(Submission{serial, std::move(buffers), std::move(keep)});
  return {};
}

void DeviceCore::free_submission_locked(Submission& s) {
  if (!s.command_buffers.empty())
    vkFreeCommandBuffers(device, pool, std::uint32_t(s.command_buffers.size()), s.command_buffers.data());
  // Cleared so that a second call on the same submission frees nothing twice.
  s.command_buffers.clear();
}

void DeviceCore::collect_finished_locked(std::vector<Submission>& done) {
  if (in_flight.empty()) return;
  std::uint64_t reached = 0;
  // If the counter cannot be read, nothing is retired now and the same work is retried on a later
  // call.
  if (vkGetSemaphoreCounterValue(device, timeline, &reached) != VK_SUCCESS) return;
  // For example, with serials 5, 6 and 7 in flight and the counter at 6, the first two are freed
  // and moved to `done`.
  while (!in_flight.empty() && in_flight.front().serial <= reached) {
    free_submission_locked(in_flight.front());
    done.push_back(std::move(in_flight.front()));
    in_flight.pop_front();
  }
}

void DeviceCore::retire() {
  std::vector<Submission> done;  // destroyed after the lock is released: objects may die here
  // `done` is declared before the guard, so the kept objects die after unlocking. A destructor
  // that takes this mutex, as PipelineHoldImpl's does, would otherwise block on a lock its own
  // thread holds.
  std::lock_guard lock(mutex);
  collect_finished_locked(done);
}

Result<void> DeviceCore::wait_idle() {
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mutex);
    // An empty submit flushes any queued writes, so that waiting on last_serial also covers them.
    if (auto r = submit_locked({}, {}); !r) return r;
    target = last_serial;
  }
  // A target of 0 means nothing was ever submitted. The wait runs without the lock, so work
  // submitted meanwhile is not waited for.
  if (target > 0) {
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &timeline;
    wait.pValues = &target;
    // No time-out: a long dispatch on a CPU driver can run for minutes.
    GPU_VK_TRY(vkWaitSemaphores(device, &wait, UINT64_MAX), "vkWaitSemaphores", label);
  }
  retire();
  return {};
}

DeviceCore::~DeviceCore() {
  if (device == VK_NULL_HANDLE) return;
  // Every submission must have finished before its buffers, and the pipelines that may still be in
  // use, are destroyed.
  vkDeviceWaitIdle(device);
  // Pipelines are cleared while the device still exists, because their destructors call vkDestroy*
  // on it.
  pipelines.clear();
  for (auto& s : in_flight) free_submission_locked(s);
  in_flight.clear();
  if (pending != VK_NULL_HANDLE) vkFreeCommandBuffers(device, pool, 1, &pending);
  pending_keep.clear();
  if (timeline != VK_NULL_HANDLE) vkDestroySemaphore(device, timeline, nullptr);
  if (pool != VK_NULL_HANDLE) vkDestroyCommandPool(device, pool, nullptr);
  // The device goes last, after every object made from it.
  vkDestroyDevice(device, nullptr);
}

DeviceOwner::~DeviceOwner() {
  // The user let go of the device: finish the GPU work and drop what it held, so the objects
  // (and through them the core) can go.
  std::vector<Submission> done;  // destroyed after the lock is released
  {
    std::lock_guard lock(core->mutex);
    // Errors are only logged, since a destructor cannot report them to the caller.
    if (auto r = core->submit_locked({}, {}); !r) logging::get("korvane::vulkan").error("{}", r.error());
    if (VkResult r = vkDeviceWaitIdle(core->device); r != VK_SUCCESS)
      logging::get("korvane::vulkan").error("{}", vk_error("vkDeviceWaitIdle", core->label, r));
    for (auto& s : core->in_flight) core->free_submission_locked(s);
    // The buffers are already freed; moving the submissions out lets their kept objects die after
    // the lock is released.
    done.assign(std::make_move_iterator(core->in_flight.begin()), std::make_move_iterator(core->in_flight.end()));
    core->in_flight.clear();
  }
}

}  // namespace detail

using namespace detail;

Result<void> Queue::write_buffer(const Buffer& buffer, std::uint64_t offset, std::span<const std::byte> data) {
  KV_CHECK(buffer, "write_buffer on an empty buffer handle");
  auto& b = *buffer.impl_;
  auto& core = *owner_->core;
  // Checked in two steps so that nothing can overflow: with size 100, offset 90 and 20 bytes, 20 >
  // 100 − 90 rejects the write, where offset + length could wrap around.
  if (offset > b.size || data.size() > b.size - offset)
    return std::unexpected(fmt::format("write_buffer({}): {} bytes at offset {} exceed the size {}", b.label,
                                       data.size(), offset, b.size));
  // An empty write returns before retiring work or recording anything.
  if (data.empty()) return {};
  core.retire();
  // Small aligned writes go inline in the command buffer; others through a staging buffer.
  bool inline_write = data.size() <= 65536 && data.size() % 4 == 0 && offset % 4 == 0;
  std::shared_ptr<OwnedBuffer> staging;
  if (!inline_write) {
    // The staging buffer is made before taking the mutex.
    auto upload = upload_buffer(core, "staging", data, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    if (!upload) return std::unexpected(fmt::format("write_buffer({}): {}", b.label, upload.error()));
    staging = std::move(*upload);
  }
  std::lock_guard lock(core.mutex);
  auto cb = core.pending_locked();
  if (!cb) return std::unexpected(cb.error());
  if (inline_write) {
    vkCmdUpdateBuffer(*cb, b.buffer, offset, data.size(), data.data());
  } else {
    VkBufferCopy region{0, offset, data.size()};
    vkCmdCopyBuffer(*cb, staging->raw.buffer, b.buffer, 1, &region);
    // The copy only runs at the next submission, so the staging buffer must stay alive until that
    // submission finishes.
    core.pending_keep.push_back(staging);
  }
  // The destination is kept too, so that it cannot be destroyed before the queued write executes.
  core.pending_keep.push_back(buffer.impl_);
  return {};
}

Result<void> Queue::write_texture(const Texture& texture, std::span<const std::byte> data,
                                  std::uint32_t bytes_per_row) {
  KV_CHECK(texture, "write_texture on an empty texture handle");
  auto& t = *texture.impl_;
  auto& core = *owner_->core;
  std::uint32_t texel = texel_size(t.format);
  std::uint64_t tight = std::uint64_t(t.width) * texel;
  // A row must hold the whole width and a whole number of texels, because the copy measures row
  // length in texels.
  if (bytes_per_row < tight || bytes_per_row % texel != 0)
    return std::unexpected(fmt::format("write_texture({}): {} bytes per row for {} texels of {} bytes", t.label,
                                       bytes_per_row, t.width, texel));
  // The last row needs no padding. For width 10 at 4 bytes per texel, tight is 40; with 64 bytes
  // per row and height 3, need is 64·2 + 40 = 168.
  std::uint64_t need = std::uint64_t(bytes_per_row) * (t.height - 1) + tight;
  if (data.size() < need)
    return std::unexpected(fmt::format("write_texture({}): {} bytes given, {} needed for {}x{}", t.label,
                                       data.size(), need, t.width, t.height));
  if (is_depth(t.format)) return std::unexpected(fmt::format("write_texture({}): depth textures take no writes", t.label));
  core.retire();
  // Only the `need` bytes are uploaded, so extra trailing data is ignored.
  auto staging = upload_buffer(core, "staging", data.first(need), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  if (!staging) return std::unexpected(fmt::format("write_texture({}): {}", t.label, staging.error()));
  std::lock_guard lock(core.mutex);
  auto cb = core.pending_locked();
  if (!cb) return std::unexpected(cb.error());
  VkBufferImageCopy region{};
  // The row pitch is given in texels: 64 bytes per row at 4 bytes per texel gives 16.
  region.bufferRowLength = bytes_per_row / texel;
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {t.width, t.height, 1};
  // The image is expected to be in the GENERAL layout.
  vkCmdCopyBufferToImage(*cb, (*staging)->raw.buffer, t.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
  core.pending_keep.push_back(*staging);
  core.pending_keep.push_back(texture.impl_);
  return {};
}

Result<void> Queue::submit(std::span<const CommandBuffer> buffers) {
  auto& core = *owner_->core;
  core.retire();
  std::vector<VkCommandBuffer> cbs;
  std::vector<Keep> keep;
  std::lock_guard lock(core.mutex);
  for (const auto& b : buffers) {
    // A buffer's handle is cleared when it is submitted, so submitting it again fails this check.
    KV_CHECK(b && b.impl_->cb != VK_NULL_HANDLE, "command buffer `{}` submitted twice or empty",
             b ? b.impl_->label : std::string());
    cbs.push_back(b.impl_->cb);
    b.impl_->cb = VK_NULL_HANDLE;
    keep.insert(keep.end(), std::make_move_iterator(b.impl_->keep.begin()),
                std::make_move_iterator(b.impl_->keep.end()));
    b.impl_->keep.clear();
    // Running a pipeline is a use of it: the device keeps the ones used last, not only the ones
    // asked for last (a tracer asks once and then runs its pipeline on every batch).
    for (auto& pipeline : b.impl_->pipelines) {
      core.pipelines.use(pipeline);
      keep.push_back(std::move(pipeline));
    }
    // The recorded pipelines have moved into `keep`; clearing the list empties the consumed
    // buffer.
    b.impl_->pipelines.clear();
  }
  // The buffers go to the GPU in the caller's order, after any queued writes.
  return core.submit_locked(std::move(cbs), std::move(keep));
}

Result<void> Device::poll_wait() { return owner_->core->wait_idle(); }

namespace {

// Copies the texture into a host buffer with tight rows and returns its bytes.
Result<std::vector<std::byte>> read_texture_bytes(Device& device, Queue& queue, const Texture& texture) {
  auto& t = *texture.impl_;
  // Rows are tight, width times texel size, so the returned bytes hold no padding.
  std::uint32_t row = t.width * texel_size(t.format);
  auto staging = device.create_buffer({t.label + "-readback", std::uint64_t(row) * t.height,
                                       BufferUsage::map_read | BufferUsage::copy_dst});
  if (!staging) return std::unexpected(staging.error());
  auto encoder = device.create_command_encoder(t.label + "-readback");
  if (!encoder) return std::unexpected(encoder.error());
  encoder->copy_texture_to_buffer(texture, *staging, {0, row});
  auto cb = encoder->finish();
  if (!cb) return std::unexpected(cb.error());
  if (auto r = queue.submit(*cb); !r) return std::unexpected(r.error());
  auto bytes = staging->map_read();
  if (!bytes) return std::unexpected(bytes.error());
  // Exactly row × height bytes are copied, even if the mapping is larger.
  std::vector<std::byte> out(bytes->begin(), bytes->begin() + std::ptrdiff_t(row) * t.height);
  staging->unmap();
  return out;
}

}  // namespace

Result<std::vector<float>> read_texture_rgba32f(Device& device, Queue& queue, const Texture& texture) {
  KV_CHECK(texture && texture.format() == TextureFormat::rgba32_float, "read_texture_rgba32f({}): not rgba32float",
           texture ? texture.label() : std::string());
  auto bytes = read_texture_bytes(device, queue, texture);
  if (!bytes) return std::unexpected(bytes.error());
  // Four bytes per float, with four floats per texel in row order.
  std::vector<float> out(bytes->size() / 4);
  std::memcpy(out.data(), bytes->data(), out.size() * 4);
  return out;
}

Result<std::vector<std::uint8_t>> read_texture_rgba8(Device& device, Queue& queue, const Texture& texture) {
  // Any non-depth format of 4 bytes per texel is accepted, and its bytes are returned unconverted.
  KV_CHECK(texture && texel_size(texture.format()) == 4 && !is_depth(texture.format()),
           "read_texture_rgba8({}): not an 8-bit RGBA texture", texture ? texture.label() : std::string());
  auto bytes = read_texture_bytes(device, queue, texture);
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<std::uint8_t> out(bytes->size());
  std::memcpy(out.data(), bytes->data(), out.size());
  return out;
}

}  // namespace gpu
