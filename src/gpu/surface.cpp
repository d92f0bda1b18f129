// Window surfaces and swapchains: the one file of the layer that knows about GLFW.
//
// Swapchain images stay in the GENERAL layout while the program draws, like every other texture
// of the layer. Acquire submits a transition from UNDEFINED that waits on the image's acquire
// semaphore; every later pass starts with a full barrier, which orders it after that transition.
// Present submits the transition to PRESENT_SRC, signalling the image's own render-finished
// semaphore, which the presentation waits on.
#include <algorithm>
#include <array>
#include <cstring>

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>

#include "gpu/internal.hpp"
#include "logging/logging.hpp"

namespace gpu {
namespace detail {

// Holds a window surface and, once configured, its swapchain with per-image textures and
// semaphores. acquire and present must alternate: acquired is set between them, slot cycles over
// frames_in_flight acquire semaphores, and rebuild asks the next acquire to recreate the swapchain
// first.
struct SurfaceImpl {
  static constexpr std::uint32_t frames_in_flight = 2;

  // Keeps the instance alive, since the surface belongs to it and is destroyed through it in the
  // destructor.
  std::shared_ptr<InstanceImpl> instance;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  std::shared_ptr<DeviceCore> core;  // set by configure
  SurfaceConfiguration config;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // Swapchain images wrapped as textures that do not own their VkImage; the vector index is the
  // swapchain image index.
  std::vector<std::shared_ptr<TextureImpl>> images;
  std::vector<VkSemaphore> render_done;  // one per image: reused only when that image comes back
  // One per slot, created by the first configure and kept across swapchain rebuilds.
  std::array<VkSemaphore, frames_in_flight> acquired_sem{};
  std::array<std::uint64_t, frames_in_flight> slot_serial{};  // submission that waited on the slot
  std::uint32_t slot = 0;
  std::optional<std::uint32_t> acquired;  // image index between acquire and present
  // Set when the swapchain is out of date, suboptimal or has no area. The next acquire rebuilds
  // before acquiring.
  bool rebuild = false;
  // Counts swapchain creations, read through Surface::swapchain_builds.
  std::uint32_t builds = 0;

  ~SurfaceImpl();
  Result<void> build_swapchain();
  void destroy_swapchain(VkSwapchainKHR keep_old = VK_NULL_HANDLE);
  Result<VkSemaphore> make_semaphore(std::string_view label) const;
  Result<void> submit_transition(VkImage image, VkImageLayout from, VkImageLayout to, const SubmitSync& sync,
                                 std::string_view label);
};

namespace {

// Only the four 8-bit colour formats the layer can name map to a TextureFormat. Any other format
// gives nullopt and is left out of the capabilities.
std::optional<TextureFormat> texture_format(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8G8B8A8_UNORM: return TextureFormat::rgba8_unorm;
    case VK_FORMAT_R8G8B8A8_SRGB: return TextureFormat::rgba8_unorm_srgb;
    case VK_FORMAT_B8G8R8A8_UNORM: return TextureFormat::bgra8_unorm;
    case VK_FORMAT_B8G8R8A8_SRGB: return TextureFormat::bgra8_unorm_srgb;
    default: return std::nullopt;
  }
}

// An unknown mode falls back to opaque.
VkCompositeAlphaFlagBitsKHR vk_alpha(CompositeAlphaMode m) {
  switch (m) {
    case CompositeAlphaMode::opaque: return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    case CompositeAlphaMode::pre_multiplied: return VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR;
    case CompositeAlphaMode::post_multiplied: return VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR;
    case CompositeAlphaMode::inherit: return VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  }
  return VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
}

Result<VkSurfaceCapabilitiesKHR> surface_caps(VkPhysicalDevice physical, VkSurfaceKHR surface) {
  VkSurfaceCapabilitiesKHR caps{};
  GPU_VK_TRY(vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical, surface, &caps),
             "vkGetPhysicalDeviceSurfaceCapabilitiesKHR", "surface");
  return caps;
}

}  // namespace

// Returns an empty string when the queue family can present to the surface and the device offers
// the swapchain extension. Otherwise it returns a short reason.
std::string presents_to(VkPhysicalDevice physical, std::uint32_t family, const Surface& surface) {
  VkBool32 supported = VK_FALSE;
  if (vkGetPhysicalDeviceSurfaceSupportKHR(physical, family, surface.impl_->surface, &supported) != VK_SUCCESS ||
      !supported)
    return "its queue cannot present to the window";
  std::uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, nullptr) != VK_SUCCESS) return "no extensions";
  std::vector<VkExtensionProperties> list(n);
  // The second call fills the list; the resize covers it reporting fewer entries than the first.
  vkEnumerateDeviceExtensionProperties(physical, nullptr, &n, list.data());
  list.resize(n);
  bool swapchain = std::any_of(list.begin(), list.end(), [](const auto& e) {
    return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
  });
  return swapchain ? std::string() : "no swapchain support";
}

Result<VkSemaphore> SurfaceImpl::make_semaphore(std::string_view label) const {
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore sem = VK_NULL_HANDLE;
  GPU_VK_TRY(vkCreateSemaphore(core->device, &info, nullptr, &sem), "vkCreateSemaphore", label);
  core->name_object(VK_OBJECT_TYPE_SEMAPHORE, std::uint64_t(sem), label);
  return sem;
}

// Frees the per-image semaphores, drops the image wrappers, which leave swapchain images alone,
// and destroys the swapchain unless it is keep_old. build_swapchain passes the old swapchain as
// keep_old because it still served as oldSwapchain and is destroyed there. acquired is cleared
// since any held index no longer exists.
void SurfaceImpl::destroy_swapchain(VkSwapchainKHR keep_old) {
  // A surface that was never configured has no device and nothing to free.
  if (!core) return;
  for (auto sem : render_done) vkDestroySemaphore(core->device, sem, nullptr);
  render_done.clear();
  images.clear();
  if (swapchain != VK_NULL_HANDLE && swapchain != keep_old) vkDestroySwapchainKHR(core->device, swapchain, nullptr);
  swapchain = VK_NULL_HANDLE;
  acquired.reset();
}

// Rebuilds the swapchain for the current config. It waits for the device to go idle, clamps the
// configured size to the surface's extent range, picks an image count and creates the new
// swapchain from the old one. It then wraps each image and gives it a render-done semaphore. A
// zero-area surface leaves no swapchain and rebuild set.
Result<void> SurfaceImpl::build_swapchain() {
  // Cleared first; only the zero-area path sets it again. After a failure a null swapchain still
  // makes the next acquire retry.
  rebuild = false;
  // Nothing may still use the old images or semaphores.
  if (auto r = core->wait_idle(); !r) return r;
  auto caps = surface_caps(core->physical, surface);
  if (!caps) return std::unexpected(caps.error());
  SurfaceCapabilities range;
  range.min_width = caps->minImageExtent.width;
  range.min_height = caps->minImageExtent.height;
  range.max_width = caps->maxImageExtent.width;
  range.max_height = caps->maxImageExtent.height;
  auto extent = swapchain_extent(config.width, config.height, range);
  if (!extent) {
    // A minimised window: no swapchain until it has an area again.
    destroy_swapchain();
    rebuild = true;
    return {};
  }
  // Example: minImageCount 2 and latency 2 ask for 3. A maxImageCount of 2 cuts that to 2, while 0
  // means no upper bound and leaves 3.
  std::uint32_t count = std::max(caps->minImageCount, config.desired_maximum_frame_latency + 1);
  if (caps->maxImageCount > 0) count = std::min(count, caps->maxImageCount);

  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  info.minImageCount = count;
  info.imageFormat = vk_format(config.format);
  info.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  info.imageExtent = {extent->width, extent->height};
  info.imageArrayLayers = 1;
  // Images serve only as colour attachments and copy sources, matching the usage recorded on the
  // wrapper textures below.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps->currentTransform;
  info.compositeAlpha = vk_alpha(config.alpha_mode);
  // Always FIFO; configure refuses every other present mode.
  info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
  info.clipped = VK_TRUE;
  info.oldSwapchain = swapchain;
  VkSwapchainKHR fresh = VK_NULL_HANDLE;
  VkResult r = vkCreateSwapchainKHR(core->device, &info, nullptr, &fresh);
  // The old swapchain is released whether or not the new one was created. On failure swapchain
  // stays null, so the next acquire tries again.
  VkSwapchainKHR old = swapchain;
  destroy_swapchain(old);
  if (old != VK_NULL_HANDLE) vkDestroySwapchainKHR(core->device, old, nullptr);
  if (r != VK_SUCCESS) return std::unexpected(vk_error("vkCreateSwapchainKHR", "surface", r));
  swapchain = fresh;
  ++builds;

  // Two-call enumeration: the count first, then the handles.
  std::uint32_t n = 0;
  GPU_VK_TRY(vkGetSwapchainImagesKHR(core->device, swapchain, &n, nullptr), "vkGetSwapchainImagesKHR", "surface");
  std::vector<VkImage> vk_images(n);
  GPU_VK_TRY(vkGetSwapchainImagesKHR(core->device, swapchain, &n, vk_images.data()), "vkGetSwapchainImagesKHR",
             "surface");
  for (std::uint32_t i = 0; i < n; ++i) {
    auto t = std::make_shared<TextureImpl>();
    t->core = core;
    t->label = fmt::format("surface-image-{}", i);
    t->image = vk_images[i];
    // The swapchain owns these images, so the wrapper must not destroy them.
    t->owns_image = false;
    t->width = extent->width;
    t->height = extent->height;
    t->format = config.format;
    t->usage = TextureUsage::render_attachment | TextureUsage::copy_src;
    core->name_object(VK_OBJECT_TYPE_IMAGE, std::uint64_t(vk_images[i]), t->label);
    images.push_back(std::move(t));
    // If a semaphore cannot be made, the images and semaphores made so far stay in place and the
    // error is returned.
    auto sem = make_semaphore(fmt::format("surface-render-done-{}", i));
    if (!sem) return std::unexpected(sem.error());
    render_done.push_back(*sem);
  }
  logging::get("korvane::gpu").debug("swapchain {}x{} with {} images", extent->width, extent->height, n);
  return {};
}

Result<void> SurfaceImpl::submit_transition(VkImage image, VkImageLayout from, VkImageLayout to,
                                            const SubmitSync& sync, std::string_view label) {
  // Holds core->mutex across allocating, recording and submitting a one-off command buffer with a
  // single all-commands barrier on the image's colour aspect.
  std::lock_guard lock(core->mutex);
  auto cb = core->allocate_command_buffer(label);
  if (!cb) return std::unexpected(cb.error());
  VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  // Coming from UNDEFINED there is nothing to make available; otherwise all earlier memory writes
  // are.
  barrier.srcAccessMask = from == VK_IMAGE_LAYOUT_UNDEFINED ? 0 : VK_ACCESS_MEMORY_WRITE_BIT;
  // Presentation is not a pipeline access, so the move to PRESENT_SRC has no destination access.
  // Other moves make the image visible to every later read and write.
  barrier.dstAccessMask = to == VK_IMAGE_LAYOUT_PRESENT_SRC_KHR ? 0 : VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(*cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &barrier);
  if (VkResult r = vkEndCommandBuffer(*cb); r != VK_SUCCESS) {
    // A command buffer that failed to end is freed here, because it is never submitted.
    vkFreeCommandBuffers(core->device, core->pool, 1, &*cb);
    return std::unexpected(vk_error("vkEndCommandBuffer", label, r));
  }
  return core->submit_locked({*cb}, {}, sync);
}

// Waits for idle so no submission still uses the swapchain or its semaphores, logging instead of
// stopping when the wait fails. The swapchain is destroyed before the surface it was made from.
SurfaceImpl::~SurfaceImpl() {
  if (core) {
    if (auto r = core->wait_idle(); !r) logging::get("korvane::vulkan").error("{}", r.error());
    destroy_swapchain();
    for (auto sem : acquired_sem)
      if (sem != VK_NULL_HANDLE) vkDestroySemaphore(core->device, sem, nullptr);
  }
  if (surface != VK_NULL_HANDLE) vkDestroySurfaceKHR(instance->instance, surface, nullptr);
}

}  // namespace detail

using namespace detail;

// Returns nullopt when either wanted side or either maximum side is zero, as for a minimised
// window. Otherwise each side is clamped into [min, max]. For example, 1920x1080 with a maximum of
// 1280x720 gives 1280x720, and 100x100 with a minimum of 200x200 gives 200x200.
std::optional<Extent> swapchain_extent(std::uint32_t want_width, std::uint32_t want_height,
                                       const SurfaceCapabilities& caps) {
  if (want_width == 0 || want_height == 0 || caps.max_width == 0 || caps.max_height == 0) return std::nullopt;
  auto clamp = [](std::uint32_t v, std::uint32_t lo, std::uint32_t hi) { return std::max(std::min(v, hi), lo); };
  Extent e{clamp(want_width, caps.min_width, caps.max_width), clamp(want_height, caps.min_height, caps.max_height)};
  if (e.width == 0 || e.height == 0) return std::nullopt;
  return e;
}

// Creates the surface through GLFW for the window; no device is involved until configure.
Result<Surface> Instance::create_surface(GLFWwindow* window) const {
  auto impl = std::make_shared<SurfaceImpl>();
  impl->instance = impl_;
  GPU_VK_TRY(glfwCreateWindowSurface(impl_->instance, window, nullptr, &impl->surface), "glfwCreateWindowSurface",
             "surface");
  Surface out;
  out.impl_ = std::move(impl);
  return out;
}

// Reports the extent range, the distinct nameable formats offered with the sRGB non-linear colour
// space, and the supported alpha modes. The alpha modes are checked in the order opaque,
// pre-multiplied, post-multiplied, inherit.
Result<SurfaceCapabilities> Surface::capabilities(const Adapter& adapter) const {
  VkPhysicalDevice physical = adapter.impl_->physical;
  auto caps = surface_caps(physical, impl_->surface);
  if (!caps) return std::unexpected(caps.error());
  SurfaceCapabilities out;
  out.min_width = caps->minImageExtent.width;
  out.min_height = caps->minImageExtent.height;
  out.max_width = caps->maxImageExtent.width;
  out.max_height = caps->maxImageExtent.height;
  std::uint32_t n = 0;
  GPU_VK_TRY(vkGetPhysicalDeviceSurfaceFormatsKHR(physical, impl_->surface, &n, nullptr),
             "vkGetPhysicalDeviceSurfaceFormatsKHR", "surface");
  std::vector<VkSurfaceFormatKHR> formats(n);
  GPU_VK_TRY(vkGetPhysicalDeviceSurfaceFormatsKHR(physical, impl_->surface, &n, formats.data()),
             "vkGetPhysicalDeviceSurfaceFormatsKHR", "surface");
  for (std::uint32_t i = 0; i < n; ++i) {
    // Swapchains are always created with this colour space, so formats offered only under other
    // spaces are skipped.
    if (formats[i].colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) continue;
    // A format listed more than once by the surface is added only once.
    if (auto f = texture_format(formats[i].format);
        f && std::find(out.formats.begin(), out.formats.end(), *f) == out.formats.end())
      out.formats.push_back(*f);
  }
  for (auto mode : {CompositeAlphaMode::opaque, CompositeAlphaMode::pre_multiplied,
                    CompositeAlphaMode::post_multiplied, CompositeAlphaMode::inherit})
    if (caps->supportedCompositeAlpha & vk_alpha(mode)) out.alpha_modes.push_back(mode);
  return out;
}

// Binds the surface to a device, stores the config with width and height raised to at least 1, and
// rebuilds the swapchain. The acquire semaphores are made only on the first configure and kept
// afterwards.
Result<void> Surface::configure(const Device& device, const SurfaceConfiguration& config) {
  auto& s = *impl_;
  if (config.present_mode != PresentMode::fifo) return std::unexpected("configure(surface): only FIFO presents");
  // A configured surface stays on its first device, since its semaphores and swapchain belong to
  // that device.
  if (s.core && s.core != device.owner_->core) return std::unexpected("configure(surface): another device");
  bool first = !s.core;
  s.core = device.owner_->core;
  s.config = config;
  s.config.width = std::max(config.width, 1u);
  s.config.height = std::max(config.height, 1u);
  if (first) {
    for (std::uint32_t i = 0; i < SurfaceImpl::frames_in_flight; ++i) {
      auto sem = s.make_semaphore(fmt::format("surface-acquired-{}", i));
      if (!sem) return std::unexpected(sem.error());
      s.acquired_sem[i] = *sem;
    }
  }
  return s.build_swapchain();
}

const SurfaceConfiguration& Surface::config() const { return impl_->config; }

std::uint32_t Surface::swapchain_builds() const { return impl_->builds; }

// Returns the next swapchain image as a texture in the GENERAL layout. It rebuilds first when
// asked to, refuses while an image is still unpresented, and waits until the slot's semaphore is
// free. It then acquires with a one-second timeout and submits the UNDEFINED to GENERAL transition
// that waits on that semaphore.
std::expected<Texture, AcquireError> Surface::acquire() {
  auto& s = *impl_;
  // The surface was never configured.
  if (!s.core) return std::unexpected(AcquireError::other);
  if (s.rebuild || s.swapchain == VK_NULL_HANDLE) {
    if (auto r = s.build_swapchain(); !r) {
      logging::get("korvane::gpu").debug("{}", r.error());
      return std::unexpected(AcquireError::lost);
    }
    // The rebuild succeeded but the window has no area, so the caller is told outdated and can try
    // again later.
    if (s.swapchain == VK_NULL_HANDLE) return std::unexpected(AcquireError::outdated);
  }
  if (s.acquired) return std::unexpected(AcquireError::other);  // the last image was not presented
  // The slot's semaphore is free again once the submission that waited on it has finished.
  std::uint32_t slot = s.slot;
  // A serial of 0 means the slot has not been used yet, so there is nothing to wait for.
  if (s.slot_serial[slot] > 0) {
    VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
    wait.semaphoreCount = 1;
    wait.pSemaphores = &s.core->timeline;
    wait.pValues = &s.slot_serial[slot];
    if (vkWaitSemaphores(s.core->device, &wait, UINT64_MAX) != VK_SUCCESS) return std::unexpected(AcquireError::lost);
  }
  std::uint32_t index = 0;
  // The timeout is in nanoseconds: 1'000'000'000 is one second. The semaphore signals once the
  // image is really free.
  VkResult r = vkAcquireNextImageKHR(s.core->device, s.swapchain, 1'000'000'000ull, s.acquired_sem[slot],
                                     VK_NULL_HANDLE, &index);
  switch (r) {
    case VK_SUCCESS: break;
    case VK_SUBOPTIMAL_KHR: s.rebuild = true; break;  // still usable; rebuilt at the next acquire
    case VK_TIMEOUT:
    case VK_NOT_READY: return std::unexpected(AcquireError::timeout);
    case VK_ERROR_OUT_OF_DATE_KHR: s.rebuild = true; return std::unexpected(AcquireError::outdated);
    case VK_ERROR_SURFACE_LOST_KHR: return std::unexpected(AcquireError::lost);
    default: return std::unexpected(AcquireError::other);
  }
  SubmitSync sync;
  sync.wait = s.acquired_sem[slot];
  if (auto t = s.submit_transition(s.images[index]->image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, sync,
                                   "surface-acquire");
      !t) {
    logging::get("korvane::gpu").debug("{}", t.error());
    return std::unexpected(AcquireError::other);
  }
  {
    std::lock_guard lock(s.core->mutex);
    // Stores the serial read under the mutex right after the transition was submitted. The next
    // acquire on this slot waits for it before reusing the slot's semaphore.
    s.slot_serial[slot] = s.core->last_serial;
  }
  // Marks the image held; a further acquire fails until present clears this.
  s.acquired = index;
  Texture out;
  out.impl_ = s.images[index];
  return out;
}

// Ends the frame. It submits the GENERAL to PRESENT_SRC transition that signals the image's
// render-done semaphore, advances the slot and presents while holding the device mutex.
// Out-of-date and suboptimal results count as success and set rebuild for the next acquire.
Result<void> Surface::present(Queue& queue) {
  auto& s = *impl_;
  if (!s.acquired) return std::unexpected("present(surface): no image acquired");
  if (queue.owner_->core != s.core) return std::unexpected("present(surface): another device's queue");
  std::uint32_t index = *s.acquired;
  // Cleared before any step that can fail, so even a failed present lets the next acquire go
  // ahead.
  s.acquired.reset();
  SubmitSync sync;
  sync.signal = s.render_done[index];
  if (auto r = s.submit_transition(s.images[index]->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                                   sync, "surface-present");
      !r)
    return r;
  // Advances only after the transition was submitted. With two slots, successive frames alternate
  // between acquire semaphores 0 and 1.
  s.slot = (s.slot + 1) % SurfaceImpl::frames_in_flight;
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.waitSemaphoreCount = 1;
  info.pWaitSemaphores = &s.render_done[index];
  info.swapchainCount = 1;
  info.pSwapchains = &s.swapchain;
  info.pImageIndices = &index;
  VkResult r;
  {
    std::lock_guard lock(s.core->mutex);  // the queue is externally synchronised
    r = vkQueuePresentKHR(s.core->queue, &info);
  }
  if (r == VK_SUBOPTIMAL_KHR || r == VK_ERROR_OUT_OF_DATE_KHR) {
    s.rebuild = true;
    return {};
  }
  if (r != VK_SUCCESS) return std::unexpected(vk_error("vkQueuePresentKHR", "surface", r));
  // Retirement runs only after a successful present.
  s.core->retire();
  return {};
}

}  // namespace gpu
