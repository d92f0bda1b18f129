#pragma once
// korvane's GPU layer: a thin WebGPU-style API over Vulkan 1.3, sized to what the renderers need.
// Every call the rest of the program makes on the GPU is declared here; Vulkan types appear
// nowhere outside src/gpu/.
//
// What the layer guarantees on top of raw Vulkan:
// - Queue-ordered writes: Queue::write_buffer / write_texture take effect after every earlier
//   submission and before every later one (they are recorded at the head of the next submission;
//   host memory the GPU may still read is never touched).
// - New buffers and textures read as zero. A zero-size buffer is padded to 16 bytes.
// - Barriers between dispatches, passes and copies are automatic.
// - Objects are reference counted handles. Dropping the last handle while submitted GPU work
//   still uses the object keeps it alive until that work has finished.
// - robustBufferAccess is on: an out-of-range buffer read returns zero.
// - Every label becomes the Vulkan debug name of its object.
// - Every failure comes back as one error text naming the operation and the object's label.
//
// Shaders are GLSL (#version 460), compiled to SPIR-V at run time by libshaderc. One module is
// one stage with entry point "main". `#include "shared/x.glsl"` resolves against the embedded
// "shaders/" folder. SPIR-V and pipelines are cached in the process by source and defines: one
// lives while something uses it or while it is among the device's most recently used, and a
// PipelineHold keeps every one used during its life (a frame job or a viewer loop).
//
// Render targets use WebGPU's clip space (y up, depth 0..1): the layer flips the viewport, so
// vertex shaders are written exactly as for WebGPU.
//
// Window surfaces: a Surface made for a GLFW window hands out its swapchain images as Textures
// that the same render passes draw into. Its swapchain is rebuilt by the next acquire after the
// driver reports it suboptimal or out of date, and never while the window has a zero side.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

struct GLFWwindow;

namespace gpu {

namespace detail {
struct InstanceImpl;
struct AdapterImpl;
struct DeviceOwner;
struct BufferImpl;
struct TextureImpl;
struct TextureViewImpl;
struct SamplerImpl;
struct BindGroupLayoutImpl;
struct BindGroupImpl;
struct ShaderModuleImpl;
struct ComputePipelineImpl;
struct RenderPipelineImpl;
struct EncoderImpl;
struct CommandBufferImpl;
struct AccelerationStructureImpl;
struct SurfaceImpl;
struct PipelineHoldImpl;
}  // namespace detail

template <class T>
using Result = std::expected<T, std::string>;

// ---------------------------------------------------------------------------------------------
// Capabilities

enum class DeviceType : std::uint8_t { discrete, integrated, virtual_gpu, cpu, other };

// Optional device features, as a bit set.
enum class Feature : std::uint32_t {
  none = 0,
  // Format capabilities beyond the portable set; a read-write rgba32float storage texture needs it.
  texture_adapter_specific_format_features = 1u << 0,
  // Hardware ray queries with bottom- and top-level acceleration structures.
  ray_query = 1u << 1,
};
constexpr Feature operator|(Feature a, Feature b) {
  return Feature(std::uint32_t(a) | std::uint32_t(b));
}
constexpr Feature operator&(Feature a, Feature b) {
  return Feature(std::uint32_t(a) & std::uint32_t(b));
}
constexpr bool has(Feature set, Feature f) { return (std::uint32_t(set) & std::uint32_t(f)) == std::uint32_t(f); }

// Device limits. `defaults()` gives the WebGPU default limits; an adapter reports what it allows.
// A device request fails when it asks for more than the adapter allows (for the two alignments:
// for a smaller alignment).
struct Limits {
  std::uint32_t max_texture_dimension_1d = 8192;
  std::uint32_t max_texture_dimension_2d = 8192;
  std::uint32_t max_texture_dimension_3d = 2048;
  std::uint32_t max_texture_array_layers = 256;
  std::uint32_t max_bind_groups = 4;
  std::uint32_t max_bindings_per_bind_group = 1000;
  std::uint32_t max_dynamic_uniform_buffers_per_pipeline_layout = 8;
  std::uint32_t max_dynamic_storage_buffers_per_pipeline_layout = 4;
  std::uint32_t max_sampled_textures_per_shader_stage = 16;
  std::uint32_t max_samplers_per_shader_stage = 16;
  std::uint32_t max_storage_buffers_per_shader_stage = 8;
  std::uint32_t max_storage_textures_per_shader_stage = 4;
  std::uint32_t max_uniform_buffers_per_shader_stage = 12;
  std::uint64_t max_uniform_buffer_binding_size = 65536;
  std::uint64_t max_storage_buffer_binding_size = 134217728;
  std::uint32_t min_uniform_buffer_offset_alignment = 256;
  std::uint32_t min_storage_buffer_offset_alignment = 256;
  std::uint32_t max_vertex_buffers = 8;
  std::uint64_t max_buffer_size = 268435456;
  std::uint32_t max_vertex_attributes = 16;
  std::uint32_t max_vertex_buffer_array_stride = 2048;
  std::uint32_t max_inter_stage_shader_components = 60;
  std::uint32_t max_color_attachments = 8;
  std::uint32_t max_color_attachment_bytes_per_sample = 32;
  std::uint32_t max_compute_workgroup_storage_size = 16384;
  std::uint32_t max_compute_invocations_per_workgroup = 256;
  std::uint32_t max_compute_workgroup_size_x = 256;
  std::uint32_t max_compute_workgroup_size_y = 256;
  std::uint32_t max_compute_workgroup_size_z = 64;
  std::uint32_t max_compute_workgroups_per_dimension = 65535;
  std::uint32_t max_non_sampler_bindings = 1000000;
  // Ray tracing; 0 unless ray queries are asked for.
  std::uint64_t max_blas_primitive_count = 0;
  std::uint64_t max_blas_geometry_count = 0;
  std::uint64_t max_tlas_instance_count = 0;
  std::uint32_t max_acceleration_structures_per_shader_stage = 0;

  [[nodiscard]] static Limits defaults() { return {}; }
};

// What an adapter offers, as plain data (so code that decides on features can be tested with a
// made-up record).
struct AdapterCaps {
  std::string name;       // driver's device name, e.g. "llvmpipe (LLVM 15.0.6, 256 bits)"
  std::string driver;     // driver name and version
  DeviceType type = DeviceType::other;
  Feature features = Feature::none;
  Limits limits;
};

// ---------------------------------------------------------------------------------------------
// Resource descriptions

// Buffer usages, as a bit set (WebGPU's names).
enum class BufferUsage : std::uint32_t {
  none = 0,
  map_read = 1u << 0,   // host-readable after GPU work: Buffer::map_read
  copy_src = 1u << 1,
  copy_dst = 1u << 2,
  index = 1u << 3,
  vertex = 1u << 4,
  uniform = 1u << 5,
  storage = 1u << 6,    // read-only or read-write storage binding (u32 atomics included)
  acceleration_structure_input = 1u << 7,  // vertex or index data of an acceleration structure build
};
constexpr BufferUsage operator|(BufferUsage a, BufferUsage b) {
  return BufferUsage(std::uint32_t(a) | std::uint32_t(b));
}
constexpr bool has(BufferUsage set, BufferUsage f) {
  return (std::uint32_t(set) & std::uint32_t(f)) == std::uint32_t(f);
}

struct BufferDesc {
  std::string label;
  std::uint64_t size = 0;  // bytes; 0 is padded to 16
  BufferUsage usage = BufferUsage::none;
};

// A buffer created with contents (copied in through the queue, so ordered like a write).
struct BufferInitDesc {
  std::string label;
  std::span<const std::byte> contents;  // empty contents give a zero-filled 16-byte buffer
  BufferUsage usage = BufferUsage::none;
};

enum class TextureFormat : std::uint8_t {
  rgba8_unorm,
  rgba8_unorm_srgb,
  bgra8_unorm,
  bgra8_unorm_srgb,
  rgba32_float,
  depth32_float,
};
// Bytes of one texel.
[[nodiscard]] std::uint32_t texel_size(TextureFormat format);
[[nodiscard]] std::string_view format_name(TextureFormat format);

enum class TextureUsage : std::uint32_t {
  none = 0,
  copy_src = 1u << 0,
  copy_dst = 1u << 1,
  texture_binding = 1u << 2,  // sampled
  storage_binding = 1u << 3,  // storage image (read-write)
  render_attachment = 1u << 4,
};
constexpr TextureUsage operator|(TextureUsage a, TextureUsage b) {
  return TextureUsage(std::uint32_t(a) | std::uint32_t(b));
}
constexpr bool has(TextureUsage set, TextureUsage f) {
  return (std::uint32_t(set) & std::uint32_t(f)) == std::uint32_t(f);
}

// A 2D texture with one mip level and one sample.
struct TextureDesc {
  std::string label;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TextureFormat format = TextureFormat::rgba8_unorm;
  TextureUsage usage = TextureUsage::none;
};

enum class AddressMode : std::uint8_t { clamp_to_edge, repeat, mirror_repeat };
enum class FilterMode : std::uint8_t { nearest, linear };

struct SamplerDesc {
  std::string label;
  AddressMode address_u = AddressMode::clamp_to_edge;
  AddressMode address_v = AddressMode::clamp_to_edge;
  AddressMode address_w = AddressMode::clamp_to_edge;
  FilterMode mag_filter = FilterMode::nearest;
  FilterMode min_filter = FilterMode::nearest;
  FilterMode mipmap_filter = FilterMode::nearest;
  float lod_min = 0.0f;
  float lod_max = 32.0f;
};

// Shader stages, as a bit set (binding visibility).
enum class Stage : std::uint32_t { none = 0, vertex = 1u << 0, fragment = 1u << 1, compute = 1u << 2 };
constexpr Stage operator|(Stage a, Stage b) { return Stage(std::uint32_t(a) | std::uint32_t(b)); }

// What one binding of a bind group layout holds.
enum class BindingType : std::uint8_t {
  uniform_buffer,
  storage_buffer_read_only,
  storage_buffer,           // read-write
  sampled_texture,          // filterable float, 2D
  storage_texture,          // read-write, 2D, of `storage_format`
  sampler,                  // filtering
  acceleration_structure,   // top-level structure for ray queries
};

struct BindGroupLayoutEntry {
  std::uint32_t binding = 0;
  Stage visibility = Stage::compute;
  BindingType type = BindingType::uniform_buffer;
  TextureFormat storage_format = TextureFormat::rgba32_float;  // storage_texture only
};

struct BindGroupLayoutDesc {
  std::string label;
  std::vector<BindGroupLayoutEntry> entries;
};

class Buffer;
class TextureView;
class Sampler;
class AccelerationStructure;
class BindGroupLayout;

// A range of a buffer; size 0 means "to the end".
struct BufferBinding;

struct ShaderModuleDesc {
  std::string label;            // also the file name in compiler messages
  Stage stage = Stage::compute;  // exactly one stage
  std::string_view source;      // GLSL text
  std::vector<std::pair<std::string, std::string>> defines;  // -D name=value
};

struct ComputePipelineDesc;
struct RenderPipelineDesc;
struct RenderPassDesc;

// ---------------------------------------------------------------------------------------------
// Handles. Copies share the object; a default-constructed handle is empty (`!handle`).

class Buffer {
 public:
  Buffer() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] std::uint64_t size() const;  // bytes, after padding
  [[nodiscard]] BufferUsage usage() const;

  // Waits for every submitted command that may write the buffer (and flushes queued writes),
  // then gives its bytes. Needs BufferUsage::map_read. The view stays valid until unmap() or
  // until the buffer is used by a new submission.
  [[nodiscard]] Result<std::span<const std::byte>> map_read();
  void unmap();

  std::shared_ptr<detail::BufferImpl> impl_;
};

class Texture;
class TextureView {
 public:
  TextureView() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] Texture texture() const;

  std::shared_ptr<detail::TextureViewImpl> impl_;
};

class Texture {
 public:
  Texture() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] std::uint32_t width() const;
  [[nodiscard]] std::uint32_t height() const;
  [[nodiscard]] TextureFormat format() const;
  [[nodiscard]] TextureUsage usage() const;
  // The default view: the whole texture in its own format.
  [[nodiscard]] Result<TextureView> create_view(std::string_view label = {}) const;

  std::shared_ptr<detail::TextureImpl> impl_;
};

class Sampler {
 public:
  Sampler() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::SamplerImpl> impl_;
};

// A top-level acceleration structure over one triangle mesh (ray-query devices only).
class AccelerationStructure {
 public:
  AccelerationStructure() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::AccelerationStructureImpl> impl_;
};

class BindGroupLayout {
 public:
  BindGroupLayout() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::BindGroupLayoutImpl> impl_;
};

struct BufferBinding {
  Buffer buffer;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // 0: to the end of the buffer
};

using BindingResource = std::variant<BufferBinding, TextureView, Sampler, AccelerationStructure>;

struct BindGroupEntry {
  std::uint32_t binding = 0;
  BindingResource resource;
};

struct BindGroupDesc {
  std::string label;
  BindGroupLayout layout;
  std::vector<BindGroupEntry> entries;
};

class BindGroup {
 public:
  BindGroup() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::BindGroupImpl> impl_;
};

class ShaderModule {
 public:
  ShaderModule() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] Stage stage() const;
  std::shared_ptr<detail::ShaderModuleImpl> impl_;
};

struct ComputePipelineDesc {
  std::string label;
  std::vector<BindGroupLayout> layouts;  // group i uses layouts[i]
  ShaderModule module;                   // a compute module
};

class ComputePipeline {
 public:
  ComputePipeline() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::ComputePipelineImpl> impl_;
};

enum class VertexFormat : std::uint8_t { float32, float32x2, float32x3, float32x4, uint32, uint32x4 };
enum class VertexStepMode : std::uint8_t { vertex, instance };

struct VertexAttribute {
  VertexFormat format = VertexFormat::float32x3;
  std::uint32_t offset = 0;
  std::uint32_t location = 0;
};

struct VertexBufferLayout {
  std::uint32_t stride = 0;
  VertexStepMode step_mode = VertexStepMode::vertex;
  std::vector<VertexAttribute> attributes;
};

enum class FrontFace : std::uint8_t { ccw, cw };
enum class CullMode : std::uint8_t { none, front, back };
enum class CompareFunction : std::uint8_t { never, less, less_equal, equal, greater, greater_equal, always };
enum class BlendMode : std::uint8_t { replace, alpha };

struct ColorTargetState {
  TextureFormat format = TextureFormat::rgba8_unorm;
  BlendMode blend = BlendMode::replace;  // all channels written
};

struct DepthState {
  TextureFormat format = TextureFormat::depth32_float;
  bool depth_write = true;
  CompareFunction compare = CompareFunction::less;
};

// A triangle-list render pipeline with one sample.
struct RenderPipelineDesc {
  std::string label;
  std::vector<BindGroupLayout> layouts;
  ShaderModule vertex;                        // a vertex module
  std::vector<VertexBufferLayout> buffers;    // empty: vertices come from gl_VertexIndex alone
  ShaderModule fragment;                      // a fragment module
  std::vector<ColorTargetState> targets;
  FrontFace front_face = FrontFace::ccw;
  CullMode cull_mode = CullMode::none;
  std::optional<DepthState> depth;
};

class RenderPipeline {
 public:
  RenderPipeline() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::RenderPipelineImpl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Recording

enum class LoadOp : std::uint8_t { clear, load };
enum class StoreOp : std::uint8_t { store, discard };
enum class IndexFormat : std::uint8_t { uint16, uint32 };

struct Color {
  double r = 0, g = 0, b = 0, a = 0;
};

struct ColorAttachment {
  TextureView view;
  LoadOp load = LoadOp::clear;
  StoreOp store = StoreOp::store;
  Color clear_value;
};

struct DepthAttachment {
  TextureView view;
  LoadOp load = LoadOp::clear;
  StoreOp store = StoreOp::store;
  float clear_value = 1.0f;
};

struct RenderPassDesc {
  std::string label;
  std::vector<ColorAttachment> color;
  std::optional<DepthAttachment> depth;
};

// A recorded, finished list of commands, submitted once.
class CommandBuffer {
 public:
  CommandBuffer() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  std::shared_ptr<detail::CommandBufferImpl> impl_;
};

// A compute pass. Bind groups and the pipeline may be set in any order before a dispatch; every
// dispatch sees the writes of the commands before it.
class ComputePass {
 public:
  void set_pipeline(const ComputePipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void dispatch_workgroups(std::uint32_t x, std::uint32_t y = 1, std::uint32_t z = 1);
  void end();

  std::shared_ptr<detail::EncoderImpl> impl_;
};

// A render pass over its attachments. The viewport covers the whole of the first attachment.
class RenderPass {
 public:
  void set_pipeline(const RenderPipeline& pipeline);
  void set_bind_group(std::uint32_t index, const BindGroup& group);
  void set_vertex_buffer(std::uint32_t slot, const Buffer& buffer, std::uint64_t offset = 0);
  void set_index_buffer(const Buffer& buffer, IndexFormat format, std::uint64_t offset = 0);
  void draw(std::uint32_t vertex_count, std::uint32_t instance_count = 1, std::uint32_t first_vertex = 0,
            std::uint32_t first_instance = 0);
  void draw_indexed(std::uint32_t index_count, std::uint32_t instance_count = 1, std::uint32_t first_index = 0,
                    std::int32_t base_vertex = 0, std::uint32_t first_instance = 0);
  void end();

  std::shared_ptr<detail::EncoderImpl> impl_;
};

// Layout of texel rows in a buffer for copies between buffers and textures.
struct TexelCopyLayout {
  std::uint64_t offset = 0;
  std::uint32_t bytes_per_row = 0;  // a multiple of the texel size, at least width x texel size
};

// Records passes and copies into one command buffer. Misuse (a pass left open, a command after
// finish) is a programming error and aborts with the encoder's label.
class CommandEncoder {
 public:
  CommandEncoder() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const std::string& label() const;

  [[nodiscard]] ComputePass begin_compute_pass(std::string_view label = {});
  [[nodiscard]] RenderPass begin_render_pass(const RenderPassDesc& desc);
  void copy_buffer_to_buffer(const Buffer& src, std::uint64_t src_offset, const Buffer& dst,
                             std::uint64_t dst_offset, std::uint64_t size);
  // The whole texture (mip 0) into the buffer, rows top-down.
  void copy_texture_to_buffer(const Texture& src, const Buffer& dst, TexelCopyLayout layout);
  void copy_buffer_to_texture(const Buffer& src, TexelCopyLayout layout, const Texture& dst);
  // Sets a byte range (size 0: to the end) to zero.
  void clear_buffer(const Buffer& buffer, std::uint64_t offset = 0, std::uint64_t size = 0);
  [[nodiscard]] Result<CommandBuffer> finish();

  std::shared_ptr<detail::EncoderImpl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Device and queue

class Queue {
 public:
  Queue() = default;
  explicit operator bool() const { return owner_ != nullptr; }

  // Queue-ordered writes (see the top of this file). Offsets and sizes are multiples of 4.
  [[nodiscard]] Result<void> write_buffer(const Buffer& buffer, std::uint64_t offset,
                                          std::span<const std::byte> data);
  // The whole texture from tight or padded rows (bytes_per_row >= width x texel size), top-down.
  [[nodiscard]] Result<void> write_texture(const Texture& texture, std::span<const std::byte> data,
                                           std::uint32_t bytes_per_row);
  // Submits queued writes, then the command buffers in order. Returns without waiting.
  [[nodiscard]] Result<void> submit(std::span<const CommandBuffer> buffers);
  [[nodiscard]] Result<void> submit(const CommandBuffer& buffer) { return submit({&buffer, 1}); }

  std::shared_ptr<detail::DeviceOwner> owner_;
};

// Keeps every pipeline its device is asked for or runs, from its making until its last copy is
// dropped. A job that renders frames or a viewer's loop holds one, so each variant it passes
// through is compiled once however many it cycles through; beyond holds the device keeps only the
// ones it used last, so a session that holds only its current loop stays bounded.
class PipelineHold {
 public:
  PipelineHold() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  std::shared_ptr<detail::PipelineHoldImpl> impl_;
};

class Device {
 public:
  Device() = default;
  explicit operator bool() const { return owner_ != nullptr; }
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] Feature features() const;
  [[nodiscard]] const Limits& limits() const;
  [[nodiscard]] const AdapterCaps& adapter() const;

  [[nodiscard]] Result<Buffer> create_buffer(const BufferDesc& desc);
  [[nodiscard]] Result<Buffer> create_buffer_init(const BufferInitDesc& desc);
  [[nodiscard]] Result<Texture> create_texture(const TextureDesc& desc);
  [[nodiscard]] Result<Sampler> create_sampler(const SamplerDesc& desc);
  [[nodiscard]] Result<BindGroupLayout> create_bind_group_layout(const BindGroupLayoutDesc& desc);
  [[nodiscard]] Result<BindGroup> create_bind_group(const BindGroupDesc& desc);
  // Compile errors come back as "compile {label}: {compiler text}".
  [[nodiscard]] Result<ShaderModule> create_shader_module(const ShaderModuleDesc& desc);
  [[nodiscard]] Result<ComputePipeline> create_compute_pipeline(const ComputePipelineDesc& desc);
  [[nodiscard]] Result<RenderPipeline> create_render_pipeline(const RenderPipelineDesc& desc);
  // Opens a PipelineHold (above) on this device.
  [[nodiscard]] PipelineHold hold_pipelines();
  // From now on the device keeps the `count` pipelines used most recently (a request and every
  // submission that runs one count as a use) besides those a handle or a hold keeps; by default
  // it keeps a few. Those that no longer fit go with their last other user.
  void keep_recent_pipelines(std::size_t count);
  // How many pipelines this device compiled so far (diagnostics and benchmarks).
  [[nodiscard]] std::uint64_t pipelines_built() const;
  [[nodiscard]] Result<CommandEncoder> create_command_encoder(std::string_view label);

  // Builds a bottom-level structure over one opaque triangle geometry (vertex positions: three
  // f32 at the start of each `vertex_stride`-byte row; u32 indices) and a top-level structure
  // with that one instance and the identity transform; blocks until both are built. Needs
  // Feature::ray_query.
  struct MeshAccelDesc {
    std::string label;  // the top-level label; the bottom level gets "{label}-blas"
    Buffer vertices;
    std::uint32_t vertex_count = 0;
    std::uint64_t vertex_stride = 16;
    Buffer indices;
    std::uint32_t index_count = 0;
  };
  [[nodiscard]] Result<AccelerationStructure> create_mesh_acceleration(const MeshAccelDesc& desc);

  // Flushes queued writes and blocks until every submitted command has finished.
  [[nodiscard]] Result<void> poll_wait();

  std::shared_ptr<detail::DeviceOwner> owner_;
};

struct DeviceQueue {
  Device device;
  Queue queue;
};

struct DeviceDesc {
  std::string label;
  Feature features = Feature::none;  // every one must be offered by the adapter
  Limits limits;
  bool experimental = false;         // opt-in that ray queries need
};

class Adapter {
 public:
  Adapter() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] const AdapterCaps& caps() const;
  // Errors read "request_device failed: {reason}".
  [[nodiscard]] Result<DeviceQueue> request_device(const DeviceDesc& desc) const;
  std::shared_ptr<detail::AdapterImpl> impl_;
};

enum class PowerPreference : std::uint8_t { high_performance, low_power };

// ---------------------------------------------------------------------------------------------
// Window surfaces

enum class PresentMode : std::uint8_t { fifo };
enum class CompositeAlphaMode : std::uint8_t { opaque, pre_multiplied, post_multiplied, inherit };

// What a surface supports on an adapter, in the driver's order. Formats the layer has no name
// for are left out.
struct SurfaceCapabilities {
  std::vector<TextureFormat> formats;
  std::vector<CompositeAlphaMode> alpha_modes;
  std::uint32_t min_width = 1, min_height = 1;
  std::uint32_t max_width = 0, max_height = 0;  // 0 while the window is minimised
};

struct SurfaceConfiguration {
  TextureUsage usage = TextureUsage::render_attachment;
  TextureFormat format = TextureFormat::bgra8_unorm_srgb;
  std::uint32_t width = 1;   // physical pixels
  std::uint32_t height = 1;
  PresentMode present_mode = PresentMode::fifo;
  std::uint32_t desired_maximum_frame_latency = 2;
  CompositeAlphaMode alpha_mode = CompositeAlphaMode::opaque;
};

// Why no image could be taken.
enum class AcquireError : std::uint8_t { timeout, outdated, lost, other };

// The swapchain extent for a wanted size: each side clamped into the surface's range; nothing
// while either side (wanted or allowed) is 0.
struct Extent {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};
[[nodiscard]] std::optional<Extent> swapchain_extent(std::uint32_t want_width, std::uint32_t want_height,
                                                     const SurfaceCapabilities& caps);

class Adapter;
class Device;
class Queue;

// A window's presentation surface and, once configured, its swapchain. At most two frames are
// in flight: acquiring a third waits for the first.
class Surface {
 public:
  Surface() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  [[nodiscard]] Result<SurfaceCapabilities> capabilities(const Adapter& adapter) const;
  // Builds the swapchain for `config` on the device (later calls rebuild it).
  [[nodiscard]] Result<void> configure(const Device& device, const SurfaceConfiguration& config);
  [[nodiscard]] const SurfaceConfiguration& config() const;
  // The next image; render passes draw into its default view. Present it before the next acquire.
  [[nodiscard]] std::expected<Texture, AcquireError> acquire();
  // Queues the acquired image for display after the work submitted so far.
  [[nodiscard]] Result<void> present(Queue& queue);
  // How many swapchains were built so far (diagnostics and tests).
  [[nodiscard]] std::uint32_t swapchain_builds() const;

  std::shared_ptr<detail::SurfaceImpl> impl_;
};

struct AdapterOptions {
  PowerPreference power = PowerPreference::high_performance;
  bool force_fallback_adapter = false;  // true: only a CPU adapter is taken
  // Only adapters with a queue that presents to this surface (and swapchain support); their
  // devices can configure it.
  const Surface* compatible_surface = nullptr;
};

class Instance {
 public:
  Instance() = default;
  explicit operator bool() const { return impl_ != nullptr; }
  // Fails when no Vulkan driver loads at all. `extensions` adds instance extensions (a window
  // system's surface extensions).
  [[nodiscard]] static Result<Instance> create(const std::vector<std::string>& extensions = {});
  // A surface for a GLFW window created with GLFW_NO_API; the instance needs the extensions
  // glfwGetRequiredInstanceExtensions names.
  [[nodiscard]] Result<Surface> create_surface(GLFWwindow* window) const;
  // Ranks Vulkan 1.3 adapters: discrete, integrated, virtual, CPU (low power swaps the first two).
  [[nodiscard]] Result<Adapter> request_adapter(const AdapterOptions& options = {}) const;
  std::shared_ptr<detail::InstanceImpl> impl_;
};

// ---------------------------------------------------------------------------------------------
// Readback and diagnostics

// The whole texture as tight rows, top row first. Waits for every submitted command.
// RGBA32F: width x height x 4 floats.
[[nodiscard]] Result<std::vector<float>> read_texture_rgba32f(Device& device, Queue& queue, const Texture& texture);
// RGBA8 (unorm or sRGB, stored bytes as they are): width x height x 4 bytes.
[[nodiscard]] Result<std::vector<std::uint8_t>> read_texture_rgba8(Device& device, Queue& queue,
                                                                  const Texture& texture);

// Warnings and errors reported by the Vulkan validation layer (or loader) since the process
// started. Each one is also logged on "korvane::vulkan" at error level. Tests fail on any.
[[nodiscard]] std::uint64_t validation_message_count();
// The last such message, for test failure output.
[[nodiscard]] std::string last_validation_message();

}  // namespace gpu
