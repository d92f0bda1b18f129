/*
 * Draws the raster preview. create() builds a GPU instance, a surface, an adapter and a device for
 * a window; create_offscreen() takes a given device and has no surface. Both finish in
 * build_pipeline(), which makes the uniform buffer, bind group, shaders, depth buffer and first
 * mesh. draw() rebuilds the mesh only when its key changes, refreshes the uniforms and records one
 * pass that clears colour and depth. render() wraps draw() between acquire() and present(), which
 * do nothing offscreen, and logs the errors instead of returning them.
 */
#include "renderer/renderer.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <glm/geometric.hpp>

#include "logging/logging.hpp"
#include "prism/prism.hpp"
#include "resources/resources.hpp"

namespace renderer {
namespace {

constexpr gpu::Color clear_colour{0.02, 0.02, 0.03, 1.0};

// An sRGB surface format is taken when one is offered; otherwise the first format offered is used.
bool is_srgb(gpu::TextureFormat f) {
  return f == gpu::TextureFormat::rgba8_unorm_srgb || f == gpu::TextureFormat::bgra8_unorm_srgb;
}

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  return std::as_bytes(std::span(v));
}

}  // namespace

Uniforms pack_uniforms(const harness::Scene& scene, float aspect) {
  Uniforms u;
  u.view_proj = scene.camera.view_proj(aspect);
  u.cam_pos = scene.camera.eye();
  // The index of refraction is sampled at three wavelengths, one per colour channel in red, green,
  // blue order.
  u.ior_rgb = {gem::ior(scene.glass, 680.0f), gem::ior(scene.glass, 550.0f), gem::ior(scene.glass, 440.0f)};
  float len = glm::length(scene.beam_dir);
  // A zero, NaN or infinite beam length yields a zero direction instead of a division by zero.
  u.light_dir = std::isfinite(len) && len > 0.0f ? scene.beam_dir / len : glm::vec3(0.0f);
  // A second check zeroes any non-finite component the division still produced.
  if (!std::isfinite(u.light_dir.x) || !std::isfinite(u.light_dir.y) || !std::isfinite(u.light_dir.z))
    u.light_dir = glm::vec3(0.0f);
  return u;
}

gpu::Result<gpu::TextureView> make_depth(gpu::Device& device, std::uint32_t width, std::uint32_t height) {
  // depth32_float matches the pipeline's depth state; both draw and resize rebuild the buffer
  // through here.
  auto texture = device.create_texture(
      {"depth", width, height, gpu::TextureFormat::depth32_float, gpu::TextureUsage::render_attachment});
  if (!texture) return std::unexpected(texture.error());
  return texture->create_view();
}

std::expected<Renderer, std::string> Renderer::create(GLFWwindow* window, std::uint32_t width, std::uint32_t height,
                                                      const std::vector<std::string>& extensions,
                                                      const harness::Scene& scene) {
  auto instance = gpu::Instance::create(extensions);
  if (!instance) return std::unexpected("no GPU adapter: " + instance.error());
  auto surface = instance->create_surface(window);
  if (!surface) return std::unexpected(surface.error());
  gpu::AdapterOptions options;
  options.compatible_surface = &*surface;  // a CPU driver is accepted, ranked last
  auto adapter = instance->request_adapter(options);
  if (!adapter) return std::unexpected("no GPU adapter: " + adapter.error());
  logging::get("korvane::renderer").info("GPU: {}", adapter->caps().name);
  constexpr auto needed = gpu::Feature::texture_adapter_specific_format_features;
  // The device is created with this feature, so an adapter without it stops here with a reason.
  if (!gpu::has(adapter->caps().features, needed))
    return std::unexpected("GPU lacks TEXTURE_ADAPTER_SPECIFIC_FORMAT_FEATURES (needed for the spectral accumulator)");
  auto dq = adapter->request_device({"device", needed, gpu::Limits::defaults(), false});
  if (!dq) return std::unexpected(dq.error());
  auto caps = surface->capabilities(*adapter);
  if (!caps) return std::unexpected(caps.error());
  if (caps->formats.empty()) return std::unexpected("the window surface offers no format");
  auto srgb = std::find_if(caps->formats.begin(), caps->formats.end(), is_srgb);

  Renderer r;
  r.device = dq->device;
  r.queue = dq->queue;
  r.config.usage = gpu::TextureUsage::render_attachment;
  r.config.format = srgb != caps->formats.end() ? *srgb : caps->formats.front();
  // Sizes are clamped to 1 so a minimised window cannot configure a zero-size surface.
  r.config.width = std::max(width, 1u);
  r.config.height = std::max(height, 1u);
  // FIFO present waits for vertical sync, with at most two frames queued.
  r.config.present_mode = gpu::PresentMode::fifo;
  r.config.desired_maximum_frame_latency = 2;
  r.config.alpha_mode = caps->alpha_modes.empty() ? gpu::CompositeAlphaMode::opaque : caps->alpha_modes.front();
  // The surface is configured before it is moved into the renderer; any failure returns without a
  // half-built renderer.
  if (auto c = surface->configure(r.device, r.config); !c) return std::unexpected(c.error());
  r.surface = std::move(*surface);
  if (auto b = r.build_pipeline(scene); !b) return std::unexpected(b.error());
  return r;
}

std::expected<Renderer, std::string> Renderer::create_offscreen(gpu::Device device, gpu::Queue queue,
                                                                gpu::TextureFormat format, std::uint32_t width,
                                                                std::uint32_t height, const harness::Scene& scene) {
  // No surface is set, so acquire, present and render do nothing; the caller draws into its own
  // targets with draw().
  Renderer r;
  r.device = std::move(device);
  r.queue = std::move(queue);
  r.config.format = format;
  r.config.width = std::max(width, 1u);
  r.config.height = std::max(height, 1u);
  if (auto b = r.build_pipeline(scene); !b) return std::unexpected(b.error());
  return r;
}

gpu::Result<void> Renderer::build_pipeline(const harness::Scene& scene) {
  auto uniforms = device.create_buffer({"uniforms", sizeof(Uniforms), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!uniforms) return std::unexpected(uniforms.error());
  uniforms_ = *uniforms;
  auto layout = device.create_bind_group_layout(
      {"bgl", {{0, gpu::Stage::vertex | gpu::Stage::fragment, gpu::BindingType::uniform_buffer}}});
  if (!layout) return std::unexpected(layout.error());
  layout_ = *layout;
  auto group = device.create_bind_group({"bg", layout_, {{0, gpu::BufferBinding{uniforms_}}}});
  if (!group) return std::unexpected(group.error());
  bind_group_ = *group;
  auto vs_text = resources::text("shaders/prism.vert");
  auto fs_text = resources::text("shaders/prism.frag");
  if (!vs_text) return std::unexpected(vs_text.error());
  if (!fs_text) return std::unexpected(fs_text.error());
  auto vs = device.create_shader_module({"prism.vert", gpu::Stage::vertex, *vs_text, {}});
  if (!vs) return std::unexpected(vs.error());
  auto fs = device.create_shader_module({"prism.frag", gpu::Stage::fragment, *fs_text, {}});
  if (!fs) return std::unexpected(fs.error());
  gpu::RenderPipelineDesc desc;
  desc.label = "prism-pipeline";
  desc.layouts = {layout_};
  desc.vertex = *vs;
  // Stride 24, with the position at location 0, offset 0, and the normal at location 1, offset 12,
  // matching prism::Vertex.
  desc.buffers = {{24, gpu::VertexStepMode::vertex,
                   {{gpu::VertexFormat::float32x3, 0, 0}, {gpu::VertexFormat::float32x3, 12, 1}}}};
  desc.fragment = *fs;
  desc.targets = {{config.format, gpu::BlendMode::replace}};
  desc.front_face = gpu::FrontFace::ccw;
  // Culling is off, so faces are drawn whatever their winding.
  desc.cull_mode = gpu::CullMode::none;
  desc.depth = gpu::DepthState{gpu::TextureFormat::depth32_float, true, gpu::CompareFunction::less};
  auto pipeline = device.create_render_pipeline(desc);
  if (!pipeline) return std::unexpected(pipeline.error());
  pipeline_ = *pipeline;
  auto depth = make_depth(device, config.width, config.height);
  if (!depth) return std::unexpected(depth.error());
  depth_ = *depth;
  // The key is reset so ensure_mesh builds for this device; a mesh that fails to build is only
  // logged, not returned.
  key_ = MeshKey{};
  ensure_mesh(scene);
  return {};
}

void Renderer::ensure_mesh(const harness::Scene& s) {
  const auto shape = std::uint8_t(s.shape);
  // Shape, sides, radius, length and roll are the only scene fields prism::build reads. Floats
  // compare exactly, so any change rebuilds, and a shape of 255 means no mesh yet.
  if (key_.shape != 255 && key_.shape == shape && key_.sides == s.sides && key_.radius == s.radius &&
      key_.length == s.length && key_.roll == s.roll)
    return;
  auto mesh = prism::build(s);
  auto v = device.create_buffer_init({"vbuf", bytes_of(mesh.vertices), gpu::BufferUsage::vertex});
  auto i = device.create_buffer_init({"ibuf", bytes_of(mesh.indices), gpu::BufferUsage::index});
  if (!v || !i) {
    logging::get("korvane::renderer").error("prism mesh: {}", !v ? v.error() : i.error());
    // On failure the old buffers and key stay, so the old mesh is still drawn and the next call
    // tries again.
    return;
  }
  vbuf_ = *v;
  ibuf_ = *i;
  index_count_ = std::uint32_t(mesh.indices.size());
  key_ = MeshKey{shape, s.sides, s.radius, s.length, s.roll};
  ++mesh_builds;
}

gpu::Result<void> Renderer::draw(const harness::Scene& scene, const gpu::TextureView& target) {
  ensure_mesh(scene);
  // The surface may clamp its images to another size than configured: the depth must match.
  const auto t = target.texture();
  if (const auto d = depth_.texture(); d.width() != t.width() || d.height() != t.height()) {
    auto depth = make_depth(device, t.width(), t.height());
    if (!depth) return std::unexpected(depth.error());
    depth_ = *depth;
  }
  // The aspect comes from the configured size, not the target's, which can differ.
  auto u = pack_uniforms(scene, float(config.width) / float(config.height));
  // The uniform write goes through the queue before the pass is submitted, so the draw reads this
  // frame's values.
  if (auto w = queue.write_buffer(uniforms_, 0, std::as_bytes(std::span(&u, 1))); !w) return w;
  auto encoder = device.create_command_encoder("enc");
  if (!encoder) return std::unexpected(encoder.error());
  {
    gpu::RenderPassDesc pass_desc{"prism-pass",
                                  {{target, gpu::LoadOp::clear, gpu::StoreOp::store, clear_colour}},
                                  gpu::DepthAttachment{depth_, gpu::LoadOp::clear, gpu::StoreOp::store, 1.0f}};
    auto pass = encoder->begin_render_pass(pass_desc);
    // With no indices the pass still clears, so the target shows the clear colour.
    if (index_count_ > 0) {
      pass.set_pipeline(pipeline_);
      pass.set_bind_group(0, bind_group_);
      pass.set_vertex_buffer(0, vbuf_);
      pass.set_index_buffer(ibuf_, gpu::IndexFormat::uint32);
      pass.draw_indexed(index_count_, 1, 0, 0, 0);
    }
    pass.end();
  }
  auto commands = encoder->finish();
  if (!commands) return std::unexpected(commands.error());
  return queue.submit(*commands);
}

void Renderer::render(const harness::Scene& scene) {
  auto frame = acquire();
  // Without a surface image the frame is skipped; a failed draw is still presented.
  if (!frame) return;
  if (auto r = draw(scene, frame->view); !r) logging::get("korvane::renderer").error("{}", r.error());
  present();
}

void Renderer::resize(std::uint32_t width, std::uint32_t height) {
  // A zero size, as from a minimised window, keeps the previous configuration.
  if (width == 0 || height == 0) return;
  config.width = width;
  config.height = height;
  if (surface)
    if (auto r = surface->configure(device, config); !r) logging::get("korvane::renderer").error("{}", r.error());
  // If a new depth buffer cannot be made the old one stays; draw remakes it at the target's size.
  if (auto d = make_depth(device, width, height)) depth_ = *d;
}

std::optional<Frame> Renderer::acquire() {
  if (!surface) return std::nullopt;
  auto texture = surface->acquire();
  if (!texture) {
    (void)surface->configure(device, config);
    return std::nullopt;
  }
  auto view = texture->create_view();
  if (!view) {
    (void)surface->present(queue);
    return std::nullopt;
  }
  return Frame{*texture, *view};
}

void Renderer::present() {
  if (!surface) return;
  if (auto r = surface->present(queue); !r) logging::get("korvane::renderer").error("{}", r.error());
}

}  // namespace renderer
