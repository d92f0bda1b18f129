// Instance, adapter choice and device creation, and the debug messenger that turns validation
// messages into log lines and a counter.
#include <algorithm>
#include <cstring>

#include "gpu/internal.hpp"
#include "logging/logging.hpp"

namespace gpu {
namespace detail {
namespace {

// Bumped once per validation message and read without the lock by validation_message_count, so
// callers can compare counts before and after a step to see whether new findings arrived.
std::atomic<std::uint64_t> g_validation_count{0};
// Guards g_last_validation only; the counter is atomic and needs no lock.
std::mutex g_validation_mutex;
// Holds only the newest validation text; each message replaces the one before.
std::string g_last_validation;

// Used both while the instance is being created and as the lasting messenger, so it can run on any
// thread that makes Vulkan calls; the state it writes lives in the guarded globals above.
VKAPI_ATTR VkBool32 VKAPI_CALL on_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                VkDebugUtilsMessageTypeFlagsEXT type,
                                                const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
  // Severity bits rise with importance (verbose, info, warning, error), so this numeric comparison
  // drops verbose and info messages.
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
  // A null callback record or a null message still yields a line, so the counter never misses an
  // event.
  std::string text = data && data->pMessage ? data->pMessage : "(no message)";
  // Validation findings fail tests; loader and performance notes are only logged, warnings at
  // warning level (the default filter shows the driver's errors only).
  if (type & VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT)
    note_validation_message(text);
  else if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)
    logging::get("korvane::vulkan").error("{}", text);
  else
    logging::get("korvane::vulkan").warn("{}", text);
  // Returning VK_FALSE tells the layer not to abort the Vulkan call that raised the message.
  return VK_FALSE;
}

// Returned by value because Instance::create uses one record twice: chained into the instance
// create info, then again for the lasting messenger.
VkDebugUtilsMessengerCreateInfoEXT messenger_info() {
  VkDebugUtilsMessengerCreateInfoEXT info{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  info.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  info.pfnUserCallback = on_debug_message;
  return info;
}

// Exact, case-sensitive name match; an empty list yields false.
bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(), [&](const auto& e) { return std::strcmp(e.extensionName, name) == 0; });
}

std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice physical) {
  // A device whose extensions cannot be listed is treated as having none.
  std::uint32_t n = 0;
  // Standard two-call pattern: the first call reports the count, the second fills the records.
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr) != VK_SUCCESS) return {};
  std::vector<VkExtensionProperties> list(n);
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, list.data()) != VK_SUCCESS) return {};
  // The second call may report fewer records than the first, so the vector is trimmed to what was
  // written.
  list.resize(n);
  return list;
}

// Lower rank wins in request_adapter. Example: with high_performance a discrete GPU ranks 0 and an
// integrated one 1; with any other preference the two swap, so an integrated GPU is preferred.
// Virtual, CPU and other types keep ranks 2, 3 and 4 whatever the preference.
int type_rank(DeviceType type, PowerPreference power) {
  switch (type) {
    case DeviceType::discrete: return power == PowerPreference::high_performance ? 0 : 1;
    case DeviceType::integrated: return power == PowerPreference::high_performance ? 1 : 0;
    case DeviceType::virtual_gpu: return 2;
    case DeviceType::cpu: return 3;
    case DeviceType::other: return 4;
  }
  // Reached only if type holds a value outside the listed enumerators; such a value ranks with
  // other.
  return 4;
}

// Any physical type not named here maps to other.
DeviceType device_type(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceType::discrete;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceType::integrated;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceType::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceType::cpu;
    default: return DeviceType::other;
  }
}

// The feature records this layer reads or enables, linked as one pNext chain. Filled by a query,
// or set by hand to ask for features. Not copyable: the chain points into itself.
struct FeatureChain {
  VkPhysicalDeviceFeatures2 base{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceVulkan12Features v12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
  VkPhysicalDeviceVulkan13Features v13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  VkPhysicalDeviceRobustness2FeaturesEXT robust{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
  VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR};
  VkPhysicalDeviceRayQueryFeaturesKHR ray_query{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR};

  // Records of extensions the device lacks stay out of the chain.
  FeatureChain(bool with_robustness2, bool with_ray) {
    // end always points at the pNext slot of the last linked record, so each link call appends at
    // the tail.
    void** end = &base.pNext;
    // Example: FeatureChain(false, true) builds base, v12, v13, accel, ray_query in that order;
    // robust keeps a null pNext and is never seen by the driver.
    auto link = [&](auto& next) {
      *end = &next;
      end = &next.pNext;
    };
    link(v12);
    link(v13);
    if (with_robustness2) link(robust);
    if (with_ray) {
      link(accel);
      link(ray_query);
    }
  }
  // A copy would keep pointers into the source's members, so copying and assignment are removed.
  FeatureChain(const FeatureChain&) = delete;
  FeatureChain& operator=(const FeatureChain&) = delete;
};

// Everything an adapter must offer for this layer, and what it offers beyond.
struct PhysicalInfo {
  // Set to true only at the end of inspect, after every requirement has passed.
  bool usable = false;
  // Filled on refusal with the adapter name and reason; request_adapter gathers these into its
  // error text.
  std::string why_not;
  // Index of the first queue family with both graphics and compute; meaningful only when usable is
  // true.
  std::uint32_t queue_family = 0;
  AdapterCaps caps;
};

// Checks requirements in order and returns at the first failure: Vulkan 1.3, then timeline
// semaphores and dynamic rendering, then dynamic indexing of uniform buffer arrays, then a
// graphics-and-compute queue; only after all pass are features and limits filled in.
PhysicalInfo inspect(VkPhysicalDevice physical) {
  PhysicalInfo info;
  VkPhysicalDeviceAccelerationStructurePropertiesKHR accel_props{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
  VkPhysicalDeviceVulkan13Properties props13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES};
  VkPhysicalDeviceVulkan12Properties props12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES};
  VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
  // The core query runs first so the API version is checked before the 1.2 and 1.3 property
  // records are chained, which only a 1.3 device is then asked to fill.
  vkGetPhysicalDeviceProperties(physical, &props.properties);
  info.caps.name = props.properties.deviceName;
  info.caps.type = device_type(props.properties.deviceType);
  if (props.properties.apiVersion < VK_API_VERSION_1_3) {
    info.why_not = fmt::format("{}: Vulkan {}.{} (1.3 needed)", info.caps.name,
                               VK_API_VERSION_MAJOR(props.properties.apiVersion),
                               VK_API_VERSION_MINOR(props.properties.apiVersion));
    return info;
  }
  auto extensions = device_extensions(physical);
  // Ray query is considered only when all three extensions are listed; the feature check below may
  // still withdraw it.
  bool ray = has_extension(extensions, VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME) &&
             has_extension(extensions, VK_KHR_RAY_QUERY_EXTENSION_NAME) &&
             has_extension(extensions, VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
  props.pNext = &props12;
  props12.pNext = &props13;
  // The acceleration-structure record is chained only when its extension exists; otherwise
  // accel_props stays zeroed and is never read, since ray is false.
  if (ray) props13.pNext = &accel_props;
  vkGetPhysicalDeviceProperties2(physical, &props);
  info.caps.driver = fmt::format("{} {}", props12.driverName, props12.driverInfo);

  // No robustness2 record here: adapter choice does not depend on it, and request_device queries
  // it on its own.
  FeatureChain f(false, ray);
  vkGetPhysicalDeviceFeatures2(physical, &f.base);
  if (!f.v12.timelineSemaphore || !f.v13.dynamicRendering) {
    info.why_not = fmt::format("{}: no timeline semaphores or dynamic rendering", info.caps.name);
    return info;
  }
  if (!f.base.features.shaderUniformBufferArrayDynamicIndexing) {
    info.why_not = fmt::format("{}: no dynamic indexing of uniform buffer arrays", info.caps.name);
    return info;
  }
  // Listed extensions are not enough; each feature must also be reported, including buffer device
  // address.
  ray = ray && f.ray_query.rayQuery && f.accel.accelerationStructure && f.v12.bufferDeviceAddress;

  std::uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &n, families.data());
  bool found = false;
  // The loop stops at the first match, so the lowest matching family index is chosen.
  for (std::uint32_t i = 0; i < n && !found; ++i) {
    auto flags = families[i].queueFlags;
    if ((flags & VK_QUEUE_GRAPHICS_BIT) && (flags & VK_QUEUE_COMPUTE_BIT)) {
      info.queue_family = i;
      found = true;
    }
  }
  if (!found) {
    info.why_not = fmt::format("{}: no graphics and compute queue", info.caps.name);
    return info;
  }

  // Vulkan always offers what WebGPU calls the adapter-specific format features.
  info.caps.features = Feature::texture_adapter_specific_format_features;
  // The plain assignment above means features start fresh on every inspect call; ray query is
  // added only when fully supported.
  if (ray) info.caps.features = info.caps.features | Feature::ray_query;

  // Each WebGPU-style limit below is copied from the matching Vulkan device limit, with a few
  // derived or fixed values.
  const auto& l = props.properties.limits;
  Limits& o = info.caps.limits;
  o.max_texture_dimension_1d = l.maxImageDimension1D;
  o.max_texture_dimension_2d = l.maxImageDimension2D;
  o.max_texture_dimension_3d = l.maxImageDimension3D;
  o.max_texture_array_layers = l.maxImageArrayLayers;
  o.max_bind_groups = l.maxBoundDescriptorSets;
  o.max_bindings_per_bind_group = 65535;  // Vulkan has no such limit
  o.max_dynamic_uniform_buffers_per_pipeline_layout = l.maxDescriptorSetUniformBuffersDynamic;
  o.max_dynamic_storage_buffers_per_pipeline_layout = l.maxDescriptorSetStorageBuffersDynamic;
  o.max_sampled_textures_per_shader_stage = l.maxPerStageDescriptorSampledImages;
  o.max_samplers_per_shader_stage = l.maxPerStageDescriptorSamplers;
  o.max_storage_buffers_per_shader_stage = l.maxPerStageDescriptorStorageBuffers;
  o.max_storage_textures_per_shader_stage = l.maxPerStageDescriptorStorageImages;
  o.max_uniform_buffers_per_shader_stage = l.maxPerStageDescriptorUniformBuffers;
  o.max_uniform_buffer_binding_size = l.maxUniformBufferRange;
  o.max_storage_buffer_binding_size = l.maxStorageBufferRange;
  // These alignments are VkDeviceSize values narrowed to 32 bits to fit the Limits fields.
  o.min_uniform_buffer_offset_alignment = std::uint32_t(l.minUniformBufferOffsetAlignment);
  o.min_storage_buffer_offset_alignment = std::uint32_t(l.minStorageBufferOffsetAlignment);
  o.max_vertex_buffers = l.maxVertexInputBindings;
  // Read from the 1.3 properties record, which is why that record was chained above.
  o.max_buffer_size = props13.maxBufferSize;
  o.max_vertex_attributes = l.maxVertexInputAttributes;
  o.max_vertex_buffer_array_stride = l.maxVertexInputBindingStride;
  // The vertex stage's output component count stands for the inter-stage limit.
  o.max_inter_stage_shader_components = l.maxVertexOutputComponents;
  o.max_color_attachments = l.maxColorAttachments;
  // Derived as 16 bytes per attachment: a device allowing 8 color attachments gives 128.
  o.max_color_attachment_bytes_per_sample = 16 * l.maxColorAttachments;
  o.max_compute_workgroup_storage_size = l.maxComputeSharedMemorySize;
  o.max_compute_invocations_per_workgroup = l.maxComputeWorkGroupInvocations;
  o.max_compute_workgroup_size_x = l.maxComputeWorkGroupSize[0];
  o.max_compute_workgroup_size_y = l.maxComputeWorkGroupSize[1];
  o.max_compute_workgroup_size_z = l.maxComputeWorkGroupSize[2];
  // One limit must hold for all three axes, so the smallest is taken: counts of 65535, 65535 and
  // 1024 give 1024.
  o.max_compute_workgroups_per_dimension =
      std::min({l.maxComputeWorkGroupCount[0], l.maxComputeWorkGroupCount[1], l.maxComputeWorkGroupCount[2]});
  o.max_non_sampler_bindings = 0xffffffffu;  // Vulkan has no such limit
  // Without ray support these four limits are not written here.
  if (ray) {
    o.max_blas_primitive_count = accel_props.maxPrimitiveCount;
    o.max_blas_geometry_count = accel_props.maxGeometryCount;
    o.max_tlas_instance_count = accel_props.maxInstanceCount;
    o.max_acceleration_structures_per_shader_stage = accel_props.maxPerStageDescriptorAccelerationStructures;
  }
  info.usable = true;
  return info;
}

// The first limit the request asks beyond the adapter, as text; empty when all fit.
std::string limit_excess(const Limits& want, const Limits& have) {
// Each macro expands to an early return, so checks run in the listed order and only the first
// excess is reported; #field turns the member name into text for the message.
#define GPU_MAX_LIMIT(field) \
  if (want.field > have.field) return fmt::format(#field " {} exceeds the adapter's {}", want.field, have.field);
// Alignment limits run the other way, since a smaller alignment is a stricter demand. Example:
// asking for 64 where the adapter needs 256 returns "min_uniform_buffer_offset_alignment 64 is
// below the adapter's 256", while asking for 512 passes.
#define GPU_ALIGN_LIMIT(field) \
  if (want.field < have.field) return fmt::format(#field " {} is below the adapter's {}", want.field, have.field);
  GPU_MAX_LIMIT(max_texture_dimension_1d)
  GPU_MAX_LIMIT(max_texture_dimension_2d)
  GPU_MAX_LIMIT(max_texture_dimension_3d)
  GPU_MAX_LIMIT(max_texture_array_layers)
  GPU_MAX_LIMIT(max_bind_groups)
  GPU_MAX_LIMIT(max_bindings_per_bind_group)
  GPU_MAX_LIMIT(max_dynamic_uniform_buffers_per_pipeline_layout)
  GPU_MAX_LIMIT(max_dynamic_storage_buffers_per_pipeline_layout)
  GPU_MAX_LIMIT(max_sampled_textures_per_shader_stage)
  GPU_MAX_LIMIT(max_samplers_per_shader_stage)
  GPU_MAX_LIMIT(max_storage_buffers_per_shader_stage)
  GPU_MAX_LIMIT(max_storage_textures_per_shader_stage)
  GPU_MAX_LIMIT(max_uniform_buffers_per_shader_stage)
  GPU_MAX_LIMIT(max_uniform_buffer_binding_size)
  GPU_MAX_LIMIT(max_storage_buffer_binding_size)
  GPU_ALIGN_LIMIT(min_uniform_buffer_offset_alignment)
  GPU_ALIGN_LIMIT(min_storage_buffer_offset_alignment)
  GPU_MAX_LIMIT(max_vertex_buffers)
  GPU_MAX_LIMIT(max_buffer_size)
  GPU_MAX_LIMIT(max_vertex_attributes)
  GPU_MAX_LIMIT(max_vertex_buffer_array_stride)
  GPU_MAX_LIMIT(max_inter_stage_shader_components)
  GPU_MAX_LIMIT(max_color_attachments)
  GPU_MAX_LIMIT(max_color_attachment_bytes_per_sample)
  GPU_MAX_LIMIT(max_compute_workgroup_storage_size)
  GPU_MAX_LIMIT(max_compute_invocations_per_workgroup)
  GPU_MAX_LIMIT(max_compute_workgroup_size_x)
  GPU_MAX_LIMIT(max_compute_workgroup_size_y)
  GPU_MAX_LIMIT(max_compute_workgroup_size_z)
  GPU_MAX_LIMIT(max_compute_workgroups_per_dimension)
  GPU_MAX_LIMIT(max_non_sampler_bindings)
  GPU_MAX_LIMIT(max_blas_primitive_count)
  GPU_MAX_LIMIT(max_blas_geometry_count)
  GPU_MAX_LIMIT(max_tlas_instance_count)
  GPU_MAX_LIMIT(max_acceleration_structures_per_shader_stage)
#undef GPU_MAX_LIMIT
#undef GPU_ALIGN_LIMIT
  return {};
}

}  // namespace

// Takes the string by value so it can be moved into g_last_validation; the log line is written
// before the lock is taken, keeping logging out of the critical section.
void note_validation_message(std::string message) {
  logging::get("korvane::vulkan").error("{}", message);
  std::lock_guard lock(g_validation_mutex);
  g_last_validation = std::move(message);
  // Incremented after the text is stored and under the same lock, so two messages cannot
  // interleave their store and count.
  g_validation_count.fetch_add(1);
}

// The messenger belongs to the instance, so it is destroyed first; its destroy function is an
// extension entry point and has to be looked up at run time.
InstanceImpl::~InstanceImpl() {
  if (messenger != VK_NULL_HANDLE) {
    auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
    if (destroy) destroy(instance, messenger, nullptr);
  }
  // Guarded so an impl whose instance was never created can still be destroyed.
  if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

}  // namespace detail

using namespace detail;

// Counts every validation message since the process started; nothing here resets it.
std::uint64_t validation_message_count() { return g_validation_count.load(); }

// Returns a copy taken under the lock, so later messages do not change the caller's string.
std::string last_validation_message() {
  std::lock_guard lock(g_validation_mutex);
  return g_last_validation;
}

Result<Instance> Instance::create(const std::vector<std::string>& extra_extensions) {
  std::uint32_t n = 0;
  std::vector<VkExtensionProperties> available;
  // If enumeration fails, available stays empty and the instance is created without debug
  // utilities rather than failing.
  if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) == VK_SUCCESS) {
    available.resize(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, available.data());
    available.resize(n);
  }
  // Shared because every adapter made from this instance holds the same pointer, keeping the
  // instance alive.
  auto impl = std::make_shared<InstanceImpl>();
  impl->debug_utils = has_extension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "korvane";
  app.pEngineName = "korvane";
  app.apiVersion = VK_API_VERSION_1_3;
  std::vector<const char*> extensions;
  if (impl->debug_utils) extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
  // These pointers refer into extra_extensions, which outlives the vkCreateInstance call below.
  for (const auto& name : extra_extensions) extensions.push_back(name.c_str());
  auto messenger = messenger_info();
  VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = std::uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();
  // Chained so that messages about instance creation itself are caught too.
  if (impl->debug_utils) info.pNext = &messenger;
  GPU_VK_TRY(vkCreateInstance(&info, nullptr, &impl->instance), "vkCreateInstance", "instance");
  // If the create function cannot be found, no messenger is made and the handle stays null, which
  // the destructor skips.
  if (impl->debug_utils) {
    auto create = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        vkGetInstanceProcAddr(impl->instance, "vkCreateDebugUtilsMessengerEXT"));
    if (create) GPU_VK_TRY(create(impl->instance, &messenger, nullptr, &impl->messenger),
                           "vkCreateDebugUtilsMessengerEXT", "instance");
  }
  Instance out;
  out.impl_ = std::move(impl);
  return out;
}

// Inspects every physical device and keeps the best-ranked usable one; refusal reasons are
// collected so the error explains each rejected device.
Result<Adapter> Instance::request_adapter(const AdapterOptions& options) const {
  std::uint32_t n = 0;
  GPU_VK_TRY(vkEnumeratePhysicalDevices(impl_->instance, &n, nullptr), "vkEnumeratePhysicalDevices", "instance");
  std::vector<VkPhysicalDevice> devices(n);
  GPU_VK_TRY(vkEnumeratePhysicalDevices(impl_->instance, &n, devices.data()), "vkEnumeratePhysicalDevices",
             "instance");
  devices.resize(n);
  std::shared_ptr<AdapterImpl> best;
  // Larger than any rank type_rank returns, so the first accepted device always replaces it.
  int best_rank = 1 << 30;
  std::vector<std::string> refused;
  for (auto physical : devices) {
    auto info = inspect(physical);
    if (!info.usable) {
      refused.push_back(info.why_not);
      continue;
    }
    // With the fallback option only CPU devices are kept; others are skipped without a refusal
    // note.
    if (options.force_fallback_adapter && info.caps.type != DeviceType::cpu) continue;
    bool swapchain = false;
    if (options.compatible_surface) {
      // A non-empty string from presents_to is the reason this device's chosen queue family cannot
      // present to the surface.
      if (auto why = presents_to(physical, info.queue_family, *options.compatible_surface); !why.empty()) {
        refused.push_back(fmt::format("{}: {}", info.caps.name, why));
        continue;
      }
      // Remembered so request_device enables the swapchain extension only for adapters chosen for
      // a surface.
      swapchain = true;
    }
    int rank = type_rank(info.caps.type, options.power);
    // The strict comparison keeps the earlier device on ties, so enumeration order breaks them.
    if (rank < best_rank) {
      best_rank = rank;
      best = std::make_shared<AdapterImpl>(
          AdapterImpl{impl_, physical, info.queue_family, std::move(info.caps), swapchain});
    }
  }
  if (!best) {
    // n is the device count, so with three devices all refused the text reads "no usable Vulkan
    // device among 3" followed by each reason in parentheses.
    std::string why = devices.empty() ? "no Vulkan device" : fmt::format("no usable Vulkan device among {}", n);
    if (!refused.empty()) why += fmt::format(" ({})", fmt::join(refused, "; "));
    return std::unexpected(why);
  }
  Adapter out;
  out.impl_ = std::move(best);
  return out;
}

const AdapterCaps& Adapter::caps() const { return impl_->caps; }

Result<DeviceQueue> Adapter::request_device(const DeviceDesc& desc) const {
  // Every failure below carries this prefix, so callers can tell the step that refused.
  auto fail = [](std::string why) { return std::unexpected("request_device failed: " + why); };
  if (has(desc.features, Feature::ray_query) && !has(impl_->caps.features, Feature::ray_query))
    return fail("the adapter does not offer ray_query");
  if (has(desc.features, Feature::ray_query) && !desc.experimental)
    return fail("ray_query needs the experimental opt-in");
  // Rejects any limit above the adapter's, or any alignment below it, before anything is created.
  if (auto excess = limit_excess(desc.limits, impl_->caps.limits); !excess.empty()) return fail(excess);
  bool ray = has(desc.features, Feature::ray_query);

  // Robustness2 is optional: it is enabled only when both the extension and its feature are
  // present.
  bool robust2 = has_extension(device_extensions(impl_->physical), VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  // The ray records are left out because only core and robustness2 features are read from this
  // query.
  FeatureChain supported(robust2, false);
  vkGetPhysicalDeviceFeatures2(impl_->physical, &supported.base);
  const auto& have = supported.base.features;
  // robustBufferAccess alone may return any in-range value; robustness2 makes it zero.
  robust2 = robust2 && supported.robust.robustBufferAccess2 && have.robustBufferAccess;

  // A fresh chain is used for the request, so only the features set below are enabled and
  // everything else stays off.
  FeatureChain f(robust2, ray);
  // These optional core features are enabled exactly when the device reports them.
  f.base.features.robustBufferAccess = have.robustBufferAccess;
  f.base.features.shaderStorageImageReadWithoutFormat = have.shaderStorageImageReadWithoutFormat;
  f.base.features.shaderStorageImageWriteWithoutFormat = have.shaderStorageImageWriteWithoutFormat;
  f.base.features.fragmentStoresAndAtomics = have.fragmentStoresAndAtomics;
  f.base.features.shaderInt16 = have.shaderInt16;
  // Every compute shader reads its uniform record through a one-element array at an index the
  // compiler cannot see (shaders/shared/uniform_slot.glsl); adapters without it are refused above.
  f.base.features.shaderUniformBufferArrayDynamicIndexing = VK_TRUE;
  f.v12.timelineSemaphore = VK_TRUE;
  // Buffer device address is enabled only together with ray query.
  f.v12.bufferDeviceAddress = ray ? VK_TRUE : VK_FALSE;
  f.v13.dynamicRendering = VK_TRUE;
  // Copied from the query, so maintenance4 is on only where the device offers it.
  f.v13.maintenance4 = supported.v13.maintenance4;
  std::vector<const char*> extensions;
  if (robust2) {
    f.robust.robustBufferAccess2 = VK_TRUE;
    extensions.push_back(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
  }
  if (ray) {
    f.accel.accelerationStructure = VK_TRUE;
    f.ray_query.rayQuery = VK_TRUE;
    for (const char* name : {VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME, VK_KHR_RAY_QUERY_EXTENSION_NAME,
                             VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME})
      extensions.push_back(name);
  }

  // swapchain is true only when request_adapter was given a compatible surface.
  if (impl_->swapchain) extensions.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);

  // Must stay alive until vkCreateDevice, which reads it through pQueuePriorities.
  float priority = 1.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = impl_->queue_family;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  info.pNext = &f.base;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue_info;
  info.enabledExtensionCount = std::uint32_t(extensions.size());
  info.ppEnabledExtensionNames = extensions.data();

  // The core records the request's label, features and limits rather than the adapter's, alongside
  // a copy of the adapter caps.
  auto core = std::make_shared<DeviceCore>();
  core->instance = impl_->instance;
  core->physical = impl_->physical;
  core->queue_family = impl_->queue_family;
  core->label = desc.label;
  core->features = desc.features;
  core->limits = desc.limits;
  core->adapter = impl_->caps;
  if (VkResult r = vkCreateDevice(impl_->physical, &info, nullptr, &core->device); r != VK_SUCCESS)
    return fail(vk_error("vkCreateDevice", desc.label, r));
  // Exactly one queue was requested, so index 0 is the only one that exists.
  vkGetDeviceQueue(core->device, core->queue_family, 0, &core->queue);
  vkGetPhysicalDeviceMemoryProperties(core->physical, &core->memory_props);
  // The naming function is fetched only when the instance has debug utilities; otherwise it is not
  // set here.
  if (impl_->instance->debug_utils)
    core->set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetDeviceProcAddr(core->device, "vkSetDebugUtilsObjectNameEXT"));
  if (ray) {
    // The ray-query functions are extension entry points, fetched from the created device.
    auto load = [&](const char* name) { return vkGetDeviceProcAddr(core->device, name); };
    core->create_accel = reinterpret_cast<PFN_vkCreateAccelerationStructureKHR>(load("vkCreateAccelerationStructureKHR"));
    core->destroy_accel = reinterpret_cast<PFN_vkDestroyAccelerationStructureKHR>(load("vkDestroyAccelerationStructureKHR"));
    core->accel_build_sizes =
        reinterpret_cast<PFN_vkGetAccelerationStructureBuildSizesKHR>(load("vkGetAccelerationStructureBuildSizesKHR"));
    core->cmd_build_accel =
        reinterpret_cast<PFN_vkCmdBuildAccelerationStructuresKHR>(load("vkCmdBuildAccelerationStructuresKHR"));
    core->accel_address =
        reinterpret_cast<PFN_vkGetAccelerationStructureDeviceAddressKHR>(load("vkGetAccelerationStructureDeviceAddressKHR"));
    VkPhysicalDeviceAccelerationStructurePropertiesKHR accel{
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR};
    VkPhysicalDeviceProperties2 props{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
    props.pNext = &accel;
    vkGetPhysicalDeviceProperties2(core->physical, &props);
    // A reported alignment of 0 becomes 1, so the stored value is always at least 1; a reported
    // 128 stays 128.
    core->accel_scratch_alignment = std::max(1u, accel.minAccelerationStructureScratchOffsetAlignment);
    // Checked after all lookups, so any single missing function fails the whole request.
    if (!core->create_accel || !core->destroy_accel || !core->accel_build_sizes || !core->cmd_build_accel ||
        !core->accel_address)
      return fail("the driver lacks acceleration-structure entry points");
  }
  // A device handle is a dispatchable pointer; it is widened to the 64-bit handle value the naming
  // call takes.
  core->name_object(VK_OBJECT_TYPE_DEVICE, std::uint64_t(reinterpret_cast<std::uintptr_t>(core->device)), desc.label);

  VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets each command buffer from this pool be reset on its own.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = core->queue_family;
  if (VkResult r = vkCreateCommandPool(core->device, &pool, nullptr, &core->pool); r != VK_SUCCESS)
    return fail(vk_error("vkCreateCommandPool", desc.label, r));
  // A timeline semaphore carries a rising counter value rather than a binary signal.
  VkSemaphoreTypeCreateInfo timeline_type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  timeline_type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo sem{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  sem.pNext = &timeline_type;
  if (VkResult r = vkCreateSemaphore(core->device, &sem, nullptr, &core->timeline); r != VK_SUCCESS)
    return fail(vk_error("vkCreateSemaphore", desc.label, r));

  // Device and queue share one owner, so the core stays alive while either of them is held.
  auto owner = std::make_shared<DeviceOwner>();
  owner->core = std::move(core);
  DeviceQueue out;
  out.device.owner_ = owner;
  out.queue.owner_ = owner;
  return out;
}

}  // namespace gpu
