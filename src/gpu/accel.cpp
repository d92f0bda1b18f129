// Acceleration structures for ray queries: one opaque triangle mesh in a bottom-level structure,
// one instance of it with the identity transform in a top-level structure.
#include <cstring>

#include "gpu/internal.hpp"
#include "util/check.hpp"

namespace gpu {
namespace detail {

// Handles are set by record_build as soon as each structure exists, so a half-built impl frees
// only what was created. The body runs before the members are destroyed, so both structures go
// before the storage buffers that back them.
AccelerationStructureImpl::~AccelerationStructureImpl() {
  if (tlas != VK_NULL_HANDLE) core->destroy_accel(core->device, tlas, nullptr);
  if (blas != VK_NULL_HANDLE) core->destroy_accel(core->device, blas, nullptr);
}

namespace {

Result<std::shared_ptr<OwnedBuffer>> owned_buffer(DeviceCore& core, std::string label, std::uint64_t size,
                                                  VkBufferUsageFlags usage) {
  // Every buffer made here gets device-address usage, because the builds and the instance record
  // refer to buffers by address and not by handle.
  return create_owned_buffer(core, label, size, usage | VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT, false);
}

VkDeviceAddress address_of(const DeviceCore& core, VkBuffer buffer) {
  VkBufferDeviceAddressInfo info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
  info.buffer = buffer;
  return vkGetBufferDeviceAddress(core.device, &info);
}

// Sizes, creates and records the build of one structure from one geometry.
struct Built {
  VkAccelerationStructureKHR handle = VK_NULL_HANDLE;
  std::shared_ptr<OwnedBuffer> storage, scratch;
};

// Records into cb without submitting it. It queries the build sizes, creates the storage buffer
// and the structure on it, then allocates aligned scratch and records the build and a barrier. Any
// failure after creation leaves the handle in handle_out for the caller's destructor to free.
Result<Built> record_build(DeviceCore& core, VkCommandBuffer cb, std::string_view label,
                           VkAccelerationStructureTypeKHR type, const VkAccelerationStructureGeometryKHR& geometry,
                           std::uint32_t primitives, VkAccelerationStructureKHR& handle_out) {
  VkAccelerationStructureBuildGeometryInfoKHR build{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR};
  build.type = type;
  build.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
  build.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  build.geometryCount = 1;
  build.pGeometries = &geometry;
  VkAccelerationStructureBuildSizesInfoKHR sizes{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR};
  // The sizes depend on the geometry description and on the primitive count passed by pointer, not
  // on the data itself.
  core.accel_build_sizes(core.device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &build, &primitives, &sizes);

  Built out;
  auto storage = owned_buffer(core, std::string(label), sizes.accelerationStructureSize,
                              VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR);
  if (!storage) return std::unexpected(storage.error());
  out.storage = *storage;
  VkAccelerationStructureCreateInfoKHR create{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR};
  create.buffer = out.storage->raw.buffer;
  create.size = sizes.accelerationStructureSize;
  create.type = type;
  GPU_VK_TRY(core.create_accel(core.device, &create, nullptr, &out.handle), "vkCreateAccelerationStructureKHR", label);
  handle_out = out.handle;  // owned by the caller from here, so a later failure frees it
  core.name_object(VK_OBJECT_TYPE_ACCELERATION_STRUCTURE_KHR, std::uint64_t(out.handle), label);

  // The scratch address must be aligned; allocate enough to align inside the buffer.
  std::uint64_t align = core.accel_scratch_alignment;
  // align extra bytes let the address be rounded up inside the buffer. For example, with align 128
  // and a base of 0x1010, the scratch starts at 0x1080; at most 127 bytes are skipped, and
  // buildScratchSize still fits.
  auto scratch = owned_buffer(core, std::string(label) + "-scratch", sizes.buildScratchSize + align,
                              VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
  if (!scratch) return std::unexpected(scratch.error());
  out.scratch = *scratch;
  // Division and multiplication round up to a multiple of align without assuming it is a power of
  // two.
  VkDeviceAddress scratch_address = (address_of(core, out.scratch->raw.buffer) + align - 1) / align * align;

  build.dstAccelerationStructure = out.handle;
  build.scratchData.deviceAddress = scratch_address;
  // The range covers all primitives with zero offsets; for triangles, the count is triangles and
  // not indices.
  VkAccelerationStructureBuildRangeInfoKHR range{primitives, 0, 0, 0};
  const VkAccelerationStructureBuildRangeInfoKHR* ranges = &range;
  // One build info takes one array of ranges, so the call wants a pointer to a pointer.
  core.cmd_build_accel(cb, 1, &build, &ranges);
  // The next build (or any later read) sees this one complete.
  VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
  barrier.srcAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR;
  barrier.dstAccessMask = VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR | VK_ACCESS_SHADER_READ_BIT;
  // The destination stages cover a following build, which reads the bottom level, and any later
  // command that reads a structure.
  vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                       VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR | VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1,
                       &barrier, 0, nullptr, 0, nullptr);
  return out;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Checks the request, then records the bottom-level build, uploads one instance and records the
// top-level build, all in one command buffer. It submits that buffer and waits for the device to
// go idle before it returns the structure.
Result<AccelerationStructure> Device::create_mesh_acceleration(const MeshAccelDesc& desc) {
  auto& core = *owner_->core;
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("create_mesh_acceleration({}): {}", desc.label, why));
  };
  if (!has(core.features, Feature::ray_query)) return fail("the device has no ray_query");
  if (!desc.vertices || !desc.indices) return fail("no vertex or index buffer");
  // Both the vertex and the index buffer must carry the build-input usage.
  for (const auto* b : {&desc.vertices, &desc.indices})
    if (!has(b->usage(), BufferUsage::acceleration_structure_input))
      return fail(fmt::format("buffer `{}` lacks acceleration_structure_input usage", b->label()));
  // Indices form a plain triangle list, so their count must be a nonzero multiple of 3. For
  // example, 6 indices make 2 triangles, while 7 are refused.
  if (desc.vertex_count == 0 || desc.index_count == 0 || desc.index_count % 3 != 0)
    return fail(fmt::format("{} vertices and {} indices make no triangle list", desc.vertex_count, desc.index_count));
  // A stride under 12 bytes cannot hold three f32 positions. The index byte count is widened to 64
  // bits so that 4 × index_count cannot wrap.
  if (desc.vertex_stride < 12 || desc.vertex_stride * desc.vertex_count > desc.vertices.size() ||
      std::uint64_t(desc.index_count) * 4 > desc.indices.size())
    return fail("the counts run past the ends of the buffers");
  std::uint32_t triangles = desc.index_count / 3;
  if (triangles > core.limits.max_blas_primitive_count)
    return fail(fmt::format("{} triangles exceed the device limit {}", triangles, core.limits.max_blas_primitive_count));

  auto impl = std::make_shared<AccelerationStructureImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  // The input buffers stay referenced by the structure for as long as it lives; the two storage
  // buffers are added after their builds.
  impl->storage = {desc.vertices.impl_, desc.indices.impl_};

  // The command pool is shared by the device, so allocation and freeing both happen under
  // core.mutex.
  auto cb = [&] {
    std::lock_guard lock(core.mutex);
    return core.allocate_command_buffer(desc.label + "-build");
  }();
  if (!cb) return std::unexpected(cb.error());
  // keep holds objects that must survive until the submitted work finishes: both scratch buffers,
  // the instance buffer and impl itself.
  std::vector<Keep> keep;
  // Used only on failures before submission; after a submit the command buffer is no longer freed
  // here.
  auto give_back = [&] {
    std::lock_guard lock(core.mutex);
    vkFreeCommandBuffers(core.device, core.pool, 1, &*cb);
  };

  VkAccelerationStructureGeometryKHR mesh{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  mesh.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
  mesh.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
  auto& tri = mesh.geometry.triangles;
  tri.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
  tri.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
  tri.vertexData.deviceAddress = address_of(core, desc.vertices.impl_->buffer);
  tri.vertexStride = desc.vertex_stride;
  // maxVertex is the highest index the build may read, which is one less than the vertex count.
  tri.maxVertex = desc.vertex_count - 1;
  tri.indexType = VK_INDEX_TYPE_UINT32;
  tri.indexData.deviceAddress = address_of(core, desc.indices.impl_->buffer);
  // Uploads of the inputs (queued writes) finish before the build reads them.
  full_barrier(*cb);
  auto blas = record_build(core, *cb, desc.label + "-blas", VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR, mesh,
                           triangles, impl->blas);
  if (!blas) {
    give_back();
    return fail(blas.error());
  }
  // Scratch goes to keep and not to impl, so it is freed once the build work has finished.
  keep.push_back(blas->scratch);
  impl->storage.push_back(blas->storage);

  VkAccelerationStructureDeviceAddressInfoKHR blas_address{
      VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR};
  blas_address.accelerationStructure = impl->blas;
  VkAccelerationStructureInstanceKHR instance{};
  // The instance was zeroed, so only the diagonal needs setting to give the identity 3×4
  // transform.
  instance.transform.matrix[0][0] = instance.transform.matrix[1][1] = instance.transform.matrix[2][2] = 1.0f;
  // A mask of 0xFF makes the instance match any nonzero ray cull mask.
  instance.mask = 0xFF;
  // The instance points to the bottom level by its device address.
  instance.accelerationStructureReference = core.accel_address(core.device, &blas_address);
  auto instances = upload_buffer(core, desc.label + "-instances", std::as_bytes(std::span(&instance, 1)),
                                 VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR |
                                     VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT);
  if (!instances) {
    give_back();
    return fail(instances.error());
  }
  keep.push_back(*instances);

  VkAccelerationStructureGeometryKHR top{VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR};
  top.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
  top.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
  top.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
  top.geometry.instances.data.deviceAddress = address_of(core, (*instances)->raw.buffer);
  // The top level carries the caller's label itself and builds from a single instance.
  auto tlas = record_build(core, *cb, desc.label, VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR, top, 1, impl->tlas);
  if (!tlas) {
    give_back();
    return fail(tlas.error());
  }
  keep.push_back(tlas->scratch);
  impl->storage.push_back(tlas->storage);

  if (VkResult r = vkEndCommandBuffer(*cb); r != VK_SUCCESS) {
    give_back();
    return std::unexpected(vk_error("vkEndCommandBuffer", desc.label, r));
  }
  // With impl in keep, it outlives the GPU work even if the wait below fails and the caller never
  // receives it.
  keep.push_back(impl);
  {
    std::lock_guard lock(core.mutex);
    // submit_locked is called only while core.mutex is held by this scope.
    if (auto r = core.submit_locked({*cb}, std::move(keep)); !r) return fail(r.error());
  }
  // The wait covers the whole device, so it also waits for work submitted elsewhere.
  if (auto r = core.wait_idle(); !r) return fail(r.error());
  AccelerationStructure out;
  out.impl_ = std::move(impl);
  return out;
}

}  // namespace gpu
