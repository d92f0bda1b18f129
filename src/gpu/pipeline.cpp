// Compute and render pipelines. A pipeline is compiled once per device for each distinct
// description (shader SPIR-V, layouts, fixed state) and shared by later requests while it lives:
// while a handle or GPU work holds it, while it is among the device's most recently used ones, or
// while a PipelineHold open when it was used lives. Jobs and the viewer's loop hold theirs, so
// each variant they pass through is compiled once; a session that shows ever new variants keeps
// only its current loop's and those it used last, not every one it compiled.
#include "gpu/internal.hpp"

#include "util/check.hpp"

namespace gpu {
namespace detail {

PipelineObject::~PipelineObject() {
  if (pipeline != VK_NULL_HANDLE) vkDestroyPipeline(device, pipeline, nullptr);
  if (layout != VK_NULL_HANDLE) vkDestroyPipelineLayout(device, layout, nullptr);
}

// Closing the hold returns the pipelines it alone was keeping. They move into `kept`, which is
// declared outside the locked scope, so their destructors (and so vkDestroyPipeline) run only
// after the mutex is released.
PipelineHoldImpl::~PipelineHoldImpl() {
  std::vector<std::shared_ptr<PipelineObject>> kept;  // dropped after the lock is released
  {
    std::lock_guard lock(core->mutex);
    kept = core->pipelines.close_hold(id);
  }
}

namespace {

// Joins each layout's key in brackets, in order: layouts keyed "a" and "b" give "[a][b]", and no
// layouts give an empty string. Two pipelines share a cache entry only if their layout lists match
// in both content and order.
std::string layouts_key(const std::vector<BindGroupLayout>& layouts) {
  std::string key;
  for (const auto& l : layouts) key += "[" + l.impl_->key + "]";
  return key;
}

// The cached pipeline for `key`, or a new one made by `build` (which fills `pipeline`).
template <class Build>
Result<std::shared_ptr<PipelineObject>> cached_pipeline(DeviceCore& core, const std::string& key,
                                                        std::vector<std::shared_ptr<const Spirv>> code,
                                                        const std::vector<BindGroupLayout>& layouts,
                                                        std::string_view label, Build build) {
  {
    // The lookup holds the mutex only briefly. Compilation below runs without the lock, so other
    // threads can still look up and submit while a slow driver compiles.
    std::lock_guard lock(core.mutex);
    if (auto found = core.pipelines.find(key)) return found;
  }
  // The limit check comes after the lookup, so a cached key has already passed it when it was
  // first built.
  if (layouts.size() > core.limits.max_bind_groups)
    return std::unexpected(fmt::format("create pipeline({}): {} bind groups exceed the limit {}", label,
                                       layouts.size(), core.limits.max_bind_groups));
  auto object = std::make_shared<PipelineObject>();
  // The key identifies shaders by the address of their Spirv object. Keeping those objects alive
  // with the pipeline stops another Spirv from reusing an address while this entry can still be
  // found under it.
  object->code = std::move(code);
  object->device = core.device;
  object->group_count = std::uint32_t(layouts.size());
  std::vector<VkDescriptorSetLayout> sets;
  for (const auto& l : layouts) {
    // An empty handle here stops the build before any Vulkan object is made.
    KV_CHECK(l, "pipeline `{}`: empty bind group layout", label);
    sets.push_back(l.impl_->layout);
  }
  VkPipelineLayoutCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  info.setLayoutCount = std::uint32_t(sets.size());
  info.pSetLayouts = sets.data();
  GPU_VK_TRY(vkCreatePipelineLayout(core.device, &info, nullptr, &object->layout), "vkCreatePipelineLayout", label);
  // If `build` fails, `object` goes out of scope here, and its destructor destroys the layout made
  // above while skipping the null pipeline.
  if (auto r = build(*object); !r) return std::unexpected(r.error());
  // The name is set only when a pipeline is actually built. A later cache hit under a different
  // label reuses this pipeline with the first label's debug name.
  core.name_object(VK_OBJECT_TYPE_PIPELINE, std::uint64_t(object->pipeline), label);
  std::lock_guard lock(core.mutex);
  // Counts compilations, not requests: a cache hit returns early and never reaches this increment.
  ++core.pipelines_built;
  return core.pipelines.insert(key, std::move(object));
}

// A VkShaderModule that lives for the duration of one pipeline creation.
struct TempModule {
  VkDevice device = VK_NULL_HANDLE;
  VkShaderModule module = VK_NULL_HANDLE;
  ~TempModule() {
    if (module != VK_NULL_HANDLE) vkDestroyShaderModule(device, module, nullptr);
  }
};

// The module is needed only until the pipeline is created, so it lives in the caller's TempModule
// and is destroyed when that goes out of scope.
Result<void> make_module(DeviceCore& core, const ShaderModule& m, TempModule& out) {
  out.device = core.device;
  VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  // Vulkan takes the size in bytes, and SPIR-V words are 4 bytes: 256 words give a codeSize of
  // 1024.
  info.codeSize = m.impl_->spirv->words.size() * 4;
  info.pCode = m.impl_->spirv->words.data();
  GPU_VK_TRY(vkCreateShaderModule(core.device, &info, nullptr, &out.module), "vkCreateShaderModule", m.label());
  return {};
}

VkFormat vertex_format(VertexFormat f) {
  switch (f) {
    case VertexFormat::float32: return VK_FORMAT_R32_SFLOAT;
    case VertexFormat::float32x2: return VK_FORMAT_R32G32_SFLOAT;
    case VertexFormat::float32x3: return VK_FORMAT_R32G32B32_SFLOAT;
    case VertexFormat::float32x4: return VK_FORMAT_R32G32B32A32_SFLOAT;
    case VertexFormat::uint32: return VK_FORMAT_R32_UINT;
    case VertexFormat::uint32x4: return VK_FORMAT_R32G32B32A32_UINT;
  }
  // A value outside the enumerators falls through to VK_FORMAT_UNDEFINED, which the pipeline
  // creation then receives as the attribute format.
  return VK_FORMAT_UNDEFINED;
}

VkCompareOp compare_op(CompareFunction f) {
  switch (f) {
    case CompareFunction::never: return VK_COMPARE_OP_NEVER;
    case CompareFunction::less: return VK_COMPARE_OP_LESS;
    case CompareFunction::less_equal: return VK_COMPARE_OP_LESS_OR_EQUAL;
    case CompareFunction::equal: return VK_COMPARE_OP_EQUAL;
    case CompareFunction::greater: return VK_COMPARE_OP_GREATER;
    case CompareFunction::greater_equal: return VK_COMPARE_OP_GREATER_OR_EQUAL;
    case CompareFunction::always: return VK_COMPARE_OP_ALWAYS;
  }
  // A value outside the enumerators maps to ALWAYS, so the depth test passes every fragment.
  return VK_COMPARE_OP_ALWAYS;
}

}  // namespace
}  // namespace detail

std::uint64_t Device::pipelines_built() const {
  // Read under the mutex because cached_pipeline increments the counter under the same lock.
  std::lock_guard lock(owner_->core->mutex);
  return owner_->core->pipelines_built;
}

// Opens a hold on the shared cache under the mutex. The core is stored in the hold so that its
// destructor can close the same hold later.
PipelineHold Device::hold_pipelines() {
  auto impl = std::make_shared<detail::PipelineHoldImpl>();
  impl->core = owner_->core;
  std::lock_guard lock(impl->core->mutex);
  impl->id = impl->core->pipelines.open_hold();
  PipelineHold out;
  out.impl_ = std::move(impl);
  return out;
}

void Device::keep_recent_pipelines(std::size_t count) {
  // `dropped` is declared before the lock guard, so it is destroyed after the guard. The evicted
  // pipelines are therefore freed outside the mutex.
  std::vector<std::shared_ptr<detail::PipelineObject>> dropped;  // freed after the lock is released
  std::lock_guard lock(owner_->core->mutex);
  dropped = owner_->core->pipelines.set_limit(count);
}

using namespace detail;

const std::string& ComputePipeline::label() const { return impl_->label; }
const std::string& RenderPipeline::label() const { return impl_->label; }

Result<ComputePipeline> Device::create_compute_pipeline(const ComputePipelineDesc& desc) {
  auto& core = *owner_->core;
  // A valid module of the compute stage is required; another stage would fail at pipeline
  // creation.
  KV_CHECK(desc.module && desc.module.stage() == Stage::compute, "compute pipeline `{}` needs a compute module",
           desc.label);
  // The key holds only the SPIR-V identity and the layouts, and the label is not part of it. Two
  // requests that differ only in label share one compiled pipeline.
  std::string key = fmt::format("compute|{}|{}", static_cast<const void*>(desc.module.impl_->spirv.get()),
                                layouts_key(desc.layouts));
  // The lambda captures by reference. This is safe only because cached_pipeline calls it
  // synchronously before returning.
  auto object = cached_pipeline(core, key, {desc.module.impl_->spirv}, desc.layouts, desc.label,
                                [&](PipelineObject& o) -> Result<void> {
    TempModule module;
    if (auto r = make_module(core, desc.module, module); !r) return r;
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module.module;
    // The entry point is always "main", so modules whose compute entry has another name cannot be
    // used here.
    info.stage.pName = "main";
    info.layout = o.layout;
    o.bind_point = VK_PIPELINE_BIND_POINT_COMPUTE;
    GPU_VK_TRY(vkCreateComputePipelines(core.device, VK_NULL_HANDLE, 1, &info, nullptr, &o.pipeline),
               "vkCreateComputePipelines", desc.label);
    return {};
  });
  if (!object) return std::unexpected(object.error());
  // Each request gets its own handle object carrying its own label, while the compiled
  // PipelineObject inside may be shared with other handles.
  auto impl = std::make_shared<ComputePipelineImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  impl->object = std::move(*object);
  ComputePipeline out;
  out.impl_ = std::move(impl);
  return out;
}

Result<RenderPipeline> Device::create_render_pipeline(const RenderPipelineDesc& desc) {
  auto& core = *owner_->core;
  KV_CHECK(desc.vertex && desc.vertex.stage() == Stage::vertex, "render pipeline `{}` needs a vertex module",
           desc.label);
  KV_CHECK(desc.fragment && desc.fragment.stage() == Stage::fragment, "render pipeline `{}` needs a fragment module",
           desc.label);
  // The key covers every field that the build below turns into Vulkan state.
  std::string key = fmt::format("render|{}|{}|{}|{}|{}", static_cast<const void*>(desc.vertex.impl_->spirv.get()),
                                static_cast<const void*>(desc.fragment.impl_->spirv.get()), layouts_key(desc.layouts),
                                int(desc.front_face), int(desc.cull_mode));
  for (const auto& b : desc.buffers) {
    // For example, one buffer of stride 12 with a single attribute at offset 0, location 0 appends
    // "|vb12:<step>,<format>:0:0".
    key += fmt::format("|vb{}:{}", b.stride, int(b.step_mode));
    for (const auto& a : b.attributes) key += fmt::format(",{}:{}:{}", int(a.format), a.offset, a.location);
  }
  for (const auto& t : desc.targets) key += fmt::format("|t{}:{}", int(t.format), int(t.blend));
  // Without depth nothing is appended, so pipelines with and without a depth attachment get
  // different keys.
  if (desc.depth) key += fmt::format("|d{}:{}:{}", int(desc.depth->format), desc.depth->depth_write, int(desc.depth->compare));

  auto object = cached_pipeline(core, key, {desc.vertex.impl_->spirv, desc.fragment.impl_->spirv}, desc.layouts,
                                desc.label, [&](PipelineObject& o) -> Result<void> {
    // Both modules must outlive vkCreateGraphicsPipelines. They are destroyed when the lambda
    // returns.
    TempModule vs, fs;
    if (auto r = make_module(core, desc.vertex, vs); !r) return r;
    if (auto r = make_module(core, desc.fragment, fs); !r) return r;
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs.module;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs.module;
    stages[1].pName = "main";

    std::vector<VkVertexInputBindingDescription> bindings;
    std::vector<VkVertexInputAttributeDescription> attributes;
    // The binding number is the buffer's position in `desc.buffers`, and each attribute refers to
    // its buffer by that same number.
    for (std::uint32_t i = 0; i < desc.buffers.size(); ++i) {
      const auto& b = desc.buffers[i];
      bindings.push_back({i, b.stride, b.step_mode == VertexStepMode::instance ? VK_VERTEX_INPUT_RATE_INSTANCE
                                                                                : VK_VERTEX_INPUT_RATE_VERTEX});
      for (const auto& a : b.attributes) attributes.push_back({a.location, i, vertex_format(a.format), a.offset});
    }
    VkPipelineVertexInputStateCreateInfo vertex_input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vertex_input.vertexBindingDescriptionCount = std::uint32_t(bindings.size());
    vertex_input.pVertexBindingDescriptions = bindings.data();
    vertex_input.vertexAttributeDescriptionCount = std::uint32_t(attributes.size());
    vertex_input.pVertexAttributeDescriptions = attributes.data();
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    // Topology is fixed to triangle lists, which is why it is not part of the cache key.
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    // Only the counts are given. The viewport and scissor rectangles themselves are dynamic state
    // set when drawing.
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Any value other than none or front gives back-face culling.
    raster.cullMode = desc.cull_mode == CullMode::none    ? VK_CULL_MODE_NONE
                      : desc.cull_mode == CullMode::front ? VK_CULL_MODE_FRONT_BIT
                                                          : VK_CULL_MODE_BACK_BIT;
    // The flipped viewport keeps WebGPU's framebuffer orientation, so its winding rule holds as is.
    raster.frontFace = desc.front_face == FrontFace::ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    // Vulkan requires a line width even for filled triangles, and 1.0 needs no wide-lines feature.
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineDepthStencilStateCreateInfo depth{VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
    // Without depth the struct stays zeroed, so the depth test and depth writes are both disabled.
    if (desc.depth) {
      depth.depthTestEnable = VK_TRUE;
      depth.depthWriteEnable = desc.depth->depth_write ? VK_TRUE : VK_FALSE;
      depth.depthCompareOp = compare_op(desc.depth->compare);
    }
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    std::vector<VkFormat> color_formats;
    for (const auto& t : desc.targets) {
      // Zero-initialised, so targets not in alpha mode have blending off and write the shader's
      // color as is.
      VkPipelineColorBlendAttachmentState b{};
      b.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                         VK_COLOR_COMPONENT_A_BIT;
      // Color becomes src·srcAlpha + dst·(1−srcAlpha), and alpha becomes srcAlpha +
      // dstAlpha·(1−srcAlpha). For example, srcAlpha 0.5 over an opaque target keeps alpha at 0.5
      // + 1·0.5 = 1.
      if (t.blend == BlendMode::alpha) {
        b.blendEnable = VK_TRUE;
        b.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        b.colorBlendOp = VK_BLEND_OP_ADD;
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        b.alphaBlendOp = VK_BLEND_OP_ADD;
      }
      blends.push_back(b);
      color_formats.push_back(vk_format(t.format));
    }
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = std::uint32_t(blends.size());
    blend.pAttachments = blends.data();
    // Viewport and scissor are dynamic, so one pipeline serves every target size without a
    // rebuild.
    VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    // Dynamic rendering: attachments are described by format only, with no render pass. The
    // formats bound when drawing must match these.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = std::uint32_t(color_formats.size());
    rendering.pColorAttachmentFormats = color_formats.data();
    rendering.depthAttachmentFormat = desc.depth ? vk_format(desc.depth->format) : VK_FORMAT_UNDEFINED;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.pNext = &rendering;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &vertex_input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &depth;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = o.layout;
    // Set in the build so that the command encoder can bind the object without knowing which
    // create call made it.
    o.bind_point = VK_PIPELINE_BIND_POINT_GRAPHICS;
    GPU_VK_TRY(vkCreateGraphicsPipelines(core.device, VK_NULL_HANDLE, 1, &info, nullptr, &o.pipeline),
               "vkCreateGraphicsPipelines", desc.label);
    return {};
  });
  if (!object) return std::unexpected(object.error());
  auto impl = std::make_shared<RenderPipelineImpl>();
  impl->core = owner_->core;
  impl->label = desc.label;
  impl->object = std::move(*object);
  RenderPipeline out;
  out.impl_ = std::move(impl);
  return out;
}

}  // namespace gpu
