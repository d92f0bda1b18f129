#pragma once
// The Vulkan objects behind the handles of gpu.hpp. Private to src/gpu/.
//
// Lifetime: every object holds the DeviceCore it was made on. Recorded command buffers hold
// every object they reference; a submission takes those references and drops them only when the
// timeline semaphore shows it finished, so an object dropped by its user while the GPU still
// uses it is destroyed after that work. The user-facing Device and Queue share one DeviceOwner;
// when both are gone it waits for the GPU and retires everything, which breaks the cycle
// core -> submission -> object -> core.
#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <vulkan/vulkan.h>

#include "gpu/gpu.hpp"

// Vulkan structs are written `VkX info{VK_STRUCTURE_TYPE_X};`: the remaining members are
// value-initialised to zero, which is what every create-info wants.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gpu::detail {

// "vkCreateBuffer(gem-verts): VK_ERROR_OUT_OF_DEVICE_MEMORY"
[[nodiscard]] std::string vk_error(std::string_view op, std::string_view label, VkResult result);
[[nodiscard]] const char* vk_result_name(VkResult result);

#define GPU_VK_TRY(call, op, label)                                              \
  do {                                                                           \
    VkResult gpu_vk_result_ = (call);                                            \
    if (gpu_vk_result_ != VK_SUCCESS)                                            \
      return std::unexpected(::gpu::detail::vk_error((op), (label), gpu_vk_result_)); \
  } while (0)

using Keep = std::shared_ptr<const void>;

struct InstanceImpl {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  bool debug_utils = false;
  ~InstanceImpl();
};

struct AdapterImpl {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  AdapterCaps caps;
  bool swapchain = false;  // chosen for a surface: its devices enable VK_KHR_swapchain
};

// Binary semaphores a submission waits on or signals besides the timeline (window surfaces).
struct SubmitSync {
  VkSemaphore wait = VK_NULL_HANDLE;
  VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
  VkSemaphore signal = VK_NULL_HANDLE;
};

// One finished batch of GPU work in flight.
struct Submission {
  std::uint64_t serial = 0;
  std::vector<VkCommandBuffer> command_buffers;
  std::vector<Keep> keep;
};


// Objects shared by every request with the same key, without keeping every one made. An object
// stays while anything outside holds it (a handle, a recorded command buffer, a submission in
// flight); besides those, the `limit` most recently used stay held here (a request and every use
// the owner reports count), so the variants shown a moment ago are never rebuilt, and so does every
// object used while a hold is open, until that hold closes. Anything else is freed with its last
// outside reference, so a session that asks for ever new variants keeps a bounded number. Not
// thread-safe by itself.
template <class T>
class RecentCache {
 public:
  using HoldId = std::uint64_t;

  explicit RecentCache(std::size_t limit) : limit_(limit) {}

  // The live object for `key` (now the most recent one), or null.
  [[nodiscard]] std::shared_ptr<T> find(std::string_view key) {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return nullptr;
    auto object = it->second.lock();
    if (!object) {
      by_key_.erase(it);
      return nullptr;
    }
    use(object);
    return object;
  }

  // Stores `object` under `key` unless a live one is there already; returns the one kept.
  std::shared_ptr<T> insert(std::string key, std::shared_ptr<T> object) {
    if (auto existing = find(key)) return existing;
    // Keys whose objects are gone are dropped, so the index stays as small as what is alive.
    std::erase_if(by_key_, [](const auto& entry) { return entry.second.expired(); });
    by_key_[std::move(key)] = object;
    use(object);
    return object;
  }

  // `object` was used: it becomes the most recent one, and every open hold keeps it.
  void use(const std::shared_ptr<T>& object) {
    if (recent_.empty() || recent_.front() != object) {
      std::erase(recent_, object);
      recent_.push_front(object);
      if (recent_.size() > limit_) recent_.pop_back();
    }
    for (auto& [id, kept] : holds_)
      if (std::find(kept.begin(), kept.end(), object) == kept.end()) kept.push_back(object);
  }

  // Keeps the `limit` most recent from now on; gives those that no longer fit, for the caller to
  // drop once its lock is released (the objects no one else holds are freed with them).
  [[nodiscard]] std::vector<std::shared_ptr<T>> set_limit(std::size_t limit) {
    limit_ = limit;
    std::vector<std::shared_ptr<T>> dropped;
    while (recent_.size() > limit_) {
      dropped.push_back(std::move(recent_.back()));
      recent_.pop_back();
    }
    return dropped;
  }

  // From now on every object used is also kept by this hold.
  [[nodiscard]] HoldId open_hold() {
    holds_[++last_hold_];
    return last_hold_;
  }
  // Ends the hold; gives what it kept, to be dropped as set_limit() says.
  [[nodiscard]] std::vector<std::shared_ptr<T>> close_hold(HoldId id) {
    std::vector<std::shared_ptr<T>> kept;
    if (auto it = holds_.find(id); it != holds_.end()) {
      kept = std::move(it->second);
      holds_.erase(it);
    }
    return kept;
  }

  void clear() {
    recent_.clear();
    holds_.clear();
    by_key_.clear();
  }

 private:
  std::size_t limit_;
  std::map<std::string, std::weak_ptr<T>, std::less<>> by_key_;
  std::deque<std::shared_ptr<T>> recent_;  // most recent first
  std::map<HoldId, std::vector<std::shared_ptr<T>>> holds_;
  HoldId last_hold_ = 0;
};

// Compiled SPIR-V, shared by every module with the same stage, source and defines.
struct Spirv {
  std::string key;
  std::vector<std::uint32_t> words;
};

// A compiled pipeline shared by every handle made from an equal description.
struct PipelineObject {
  // The SPIR-V it was made from. Pipelines are keyed by these objects' addresses, and holding
  // them keeps an address from being reused for other code while this pipeline can be found.
  std::vector<std::shared_ptr<const Spirv>> code;
  VkDevice device = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkPipelineBindPoint bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
  std::uint32_t group_count = 0;
  ~PipelineObject();
};

struct DeviceCore {
  std::shared_ptr<InstanceImpl> instance;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  std::uint32_t queue_family = 0;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkSemaphore timeline = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_props{};
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  // Ray-query devices only.
  PFN_vkCreateAccelerationStructureKHR create_accel = nullptr;
  PFN_vkDestroyAccelerationStructureKHR destroy_accel = nullptr;
  PFN_vkGetAccelerationStructureBuildSizesKHR accel_build_sizes = nullptr;
  PFN_vkCmdBuildAccelerationStructuresKHR cmd_build_accel = nullptr;
  PFN_vkGetAccelerationStructureDeviceAddressKHR accel_address = nullptr;
  std::uint32_t accel_scratch_alignment = 256;

  std::string label;
  Feature features = Feature::none;
  Limits limits;
  AdapterCaps adapter;

  // Guards everything below (the pool, the queue, the pending writes, the in-flight list).
  std::mutex mutex;
  std::uint64_t last_serial = 0;  // of the newest submission
  std::deque<Submission> in_flight;
  // Writes and initialisations waiting for the next submission, recorded in `pending`.
  VkCommandBuffer pending = VK_NULL_HANDLE;
  std::vector<Keep> pending_keep;
  // Pipelines by description: the live ones, of which the most recently used are held here (a
  // few unless the device's user asks for more, as the viewer does).
  static constexpr std::size_t kRecentPipelines = 4;
  RecentCache<PipelineObject> pipelines{kRecentPipelines};
  std::uint64_t pipelines_built = 0;

  ~DeviceCore();

  void name_object(VkObjectType type, std::uint64_t handle, std::string_view label) const;
  // A memory type index for the requirements, preferring `want`, else any with `need`.
  [[nodiscard]] Result<std::uint32_t> memory_type(std::uint32_t type_bits, VkMemoryPropertyFlags want,
                                                  VkMemoryPropertyFlags need) const;

  // The following need `mutex` held.
  [[nodiscard]] Result<VkCommandBuffer> allocate_command_buffer(std::string_view label);
  [[nodiscard]] Result<VkCommandBuffer> pending_locked();  // begins the pending buffer if needed
  [[nodiscard]] Result<void> submit_locked(std::vector<VkCommandBuffer> buffers, std::vector<Keep> keep,
                                           const SubmitSync& sync = {});
  // Moves finished submissions out (their objects are destroyed by the caller, unlocked).
  void collect_finished_locked(std::vector<Submission>& done);
  void free_submission_locked(Submission& s);

  // Takes the lock itself.
  [[nodiscard]] Result<void> wait_idle();
  void retire();
};

// Held by Device and Queue; its end waits for the GPU and drops all in-flight work.
struct DeviceOwner {
  std::shared_ptr<DeviceCore> core;
  ~DeviceOwner();
};

struct BufferImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;  // map_read buffers stay mapped
  bool coherent = true;
  std::uint64_t size = 0;
  BufferUsage usage = BufferUsage::none;
  ~BufferImpl();
};

struct TextureImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t width = 0, height = 0;
  TextureFormat format = TextureFormat::rgba8_unorm;
  TextureUsage usage = TextureUsage::none;
  bool owns_image = true;  // false for swapchain images, which their swapchain destroys
  ~TextureImpl();
};

struct TextureViewImpl {
  std::shared_ptr<TextureImpl> texture;
  std::string label;
  VkImageView view = VK_NULL_HANDLE;
  ~TextureViewImpl();
};

struct SamplerImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkSampler sampler = VK_NULL_HANDLE;
  ~SamplerImpl();
};

// A top-level structure over one bottom-level structure, each in its own buffer.
struct AccelerationStructureImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkAccelerationStructureKHR blas = VK_NULL_HANDLE;
  VkAccelerationStructureKHR tlas = VK_NULL_HANDLE;
  std::vector<Keep> storage;  // the buffers behind both structures and the build inputs
  ~AccelerationStructureImpl();
};

struct BindGroupLayoutImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;  // sorted by binding
  std::string key;                            // the entries as text, for pipeline caching
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ~BindGroupLayoutImpl();
};

struct BindGroupImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::shared_ptr<BindGroupLayoutImpl> layout;
  std::vector<Keep> resources;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ~BindGroupImpl();
};

struct ShaderModuleImpl {
  std::string label;
  Stage stage = Stage::compute;
  std::shared_ptr<const Spirv> spirv;
};

// An open hold on the device's pipeline cache; closing it (with its last handle) lets what it kept
// go with its last other user.
struct PipelineHoldImpl {
  std::shared_ptr<DeviceCore> core;
  RecentCache<PipelineObject>::HoldId id = 0;
  ~PipelineHoldImpl();
};

struct ComputePipelineImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::shared_ptr<PipelineObject> object;
};

struct RenderPipelineImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  std::shared_ptr<PipelineObject> object;
};

struct CommandBufferImpl {
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkCommandBuffer cb = VK_NULL_HANDLE;  // null once submitted
  std::vector<Keep> keep;
  // The pipelines it runs, in order: a submission counts as a use of each.
  std::vector<std::shared_ptr<PipelineObject>> pipelines;
  ~CommandBufferImpl();
};

struct EncoderImpl {
  enum class State { recording, compute_pass, render_pass, finished };
  std::shared_ptr<DeviceCore> core;
  std::string label;
  VkCommandBuffer cb = VK_NULL_HANDLE;
  std::vector<Keep> keep;
  State state = State::recording;
  // State of the open pass.
  std::string pass_label;
  std::shared_ptr<PipelineObject> pipeline;
  std::vector<std::shared_ptr<PipelineObject>> pipelines;  // every one set, for the submission
  std::array<std::shared_ptr<BindGroupImpl>, 4> groups{};
  ~EncoderImpl();
};

// A window surface and its swapchain (src/gpu/surface.cpp).
struct SurfaceImpl;
// Empty when the queue family can present to the surface and the device has swapchains; else why not.
[[nodiscard]] std::string presents_to(VkPhysicalDevice physical, std::uint32_t family, const Surface& surface);

// Vulkan equivalents.
[[nodiscard]] VkFormat vk_format(TextureFormat format);
[[nodiscard]] bool is_depth(TextureFormat format);

// Records a barrier that makes every earlier write visible to every later access.
void full_barrier(VkCommandBuffer cb);
// Records a barrier that makes every earlier write visible to host reads after completion.
void host_barrier(VkCommandBuffer cb);

// Creates a buffer with its own memory. `host` picks host-visible memory.
struct RawBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* mapped = nullptr;
  bool coherent = true;
};
[[nodiscard]] Result<RawBuffer> create_raw_buffer(DeviceCore& core, std::string_view label, std::uint64_t size,
                                                  VkBufferUsageFlags usage, bool host);

// A buffer the layer itself owns (upload staging, acceleration-structure storage), freed with
// the last reference; submissions that use it hold one.
struct OwnedBuffer {
  VkDevice device = VK_NULL_HANDLE;
  RawBuffer raw;
  ~OwnedBuffer();
};
[[nodiscard]] Result<std::shared_ptr<OwnedBuffer>> create_owned_buffer(DeviceCore& core, std::string_view label,
                                                                       std::uint64_t size, VkBufferUsageFlags usage,
                                                                       bool host);
// A host buffer holding a copy of `data`, ready for the GPU to read.
[[nodiscard]] Result<std::shared_ptr<OwnedBuffer>> upload_buffer(DeviceCore& core, std::string_view label,
                                                                 std::span<const std::byte> data,
                                                                 VkBufferUsageFlags usage);

// SPIR-V for a GLSL source, compiled once per process per stage, source and defines.
[[nodiscard]] Result<std::shared_ptr<const Spirv>> compile_glsl(const ShaderModuleDesc& desc);

// Records the validation message counter (set by the debug messenger).
void note_validation_message(std::string message);

}  // namespace gpu::detail
