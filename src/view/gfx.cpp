// The viewport's window and GPU start-up, and presentation: the blit pass that stretches the
// frame texture over the window, the background clear and the frame upload.
#include "view/view.hpp"

#include <algorithm>
#include <vector>

#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "resources/resources.hpp"
#include "util/env.hpp"
#include "util/num.hpp"

namespace view {
namespace {

spdlog::logger& log() { return logging::get("korvane::view"); }

// The two sRGB formats, which pick_surface_format prefers.
bool is_srgb(gpu::TextureFormat f) {
  return f == gpu::TextureFormat::rgba8_unorm_srgb || f == gpu::TextureFormat::bgra8_unorm_srgb;
}

// Unwraps a start-up result, or ends the program through cli::fatal with `what` as context. Used
// for steps that have no fallback.
template <class T>
T must(gpu::Result<T> r, std::string_view what) {
  if (!r) cli::fatal(what, r.error());
  return std::move(*r);
}

// Loads the shader source from resources and compiles it. Either failure ends the program.
gpu::ShaderModule blit_module(gpu::Device& device, gpu::Stage stage, std::string_view file) {
  auto source = resources::text(file);
  if (!source) cli::fatal("view-blit", source.error());
  return must(device.create_shader_module({"view-blit", stage, *source, {}}), "view-blit");
}

}  // namespace

// Examples: unset or "abc" gives the default silently, "800" gives 800, and "0" or "1e300" gives
// the default with a warning.
double window_side_from_env(std::string_view name) {
  auto text = util::env(name);
  if (!text) return default_window_side;
  auto value = util::parse_f64(*text);
  if (!value) return default_window_side;
  // A window side is a modest positive number; anything else (inf, 1e300, 0, negative) would ask
  // the window system for an impossible window.
  if (!(*value >= 1.0 && *value <= 16384.0)) {
    log().warn("{}={}: not a window size from 1 to 16384; using {}", name, *text, default_window_side);
    return default_window_side;
  }
  return *value;
}

// Returns the first sRGB format offered, else the first format at all. For {bgra8_unorm,
// bgra8_unorm_srgb} that is the second. An empty list gives nullopt, which resumed treats as
// fatal.
std::optional<gpu::TextureFormat> pick_surface_format(std::span<const gpu::TextureFormat> formats) {
  if (formats.empty()) return std::nullopt;
  auto srgb = std::find_if(formats.begin(), formats.end(), is_srgb);
  return srgb != formats.end() ? *srgb : formats.front();
}

void ViewApp::resumed(::window::EventLoop& loop) {
  // resumed can be called again; once the window exists, later calls do nothing.
  if (window) return;
  double w = window_side_from_env("KORVANE_VIEW_W");
  double h = window_side_from_env("KORVANE_VIEW_H");
  auto made = loop.create_window("korvane view", w, h);
  if (!made) cli::fatal("create window", made.error());

  Gfx g;
  g.instance = must(gpu::Instance::create(loop.required_vulkan_extensions()), "no GPU adapter");
  g.surface = must(g.instance.create_surface(made->handle()), "create surface");
  // Every adapter that presents is acceptable, a CPU driver too (ranked last): on a machine
  // without a GPU it is the only one.
  gpu::AdapterOptions options;
  options.compatible_surface = &g.surface;
  auto adapter = g.instance.request_adapter(options);
  if (!adapter) cli::fatal("no GPU adapter", adapter.error());
  log().info("view GPU: {}", adapter->caps().name);
  auto extras = offscreen::rt_device_extras(adapter->caps());
  auto dq = adapter->request_device({"view-device", extras.features, extras.limits, extras.experimental});
  if (!dq) cli::fatal(dq.error());  // already "request_device failed: …"
  g.device = dq->device;
  g.queue = dq->queue;

  // A minimised window can report a zero side, so both sides are raised to at least 1 below.
  auto size = made->inner_size();
  auto caps = must(g.surface.capabilities(*adapter), "surface capabilities");
  auto format = pick_surface_format(caps.formats);
  if (!format) cli::fatal("the window surface offers no format this program can draw");
  if (caps.alpha_modes.empty()) cli::fatal("the window surface offers no alpha mode");
  g.config.usage = gpu::TextureUsage::render_attachment;
  g.config.format = *format;
  g.config.width = std::max(size.width, 1u);
  g.config.height = std::max(size.height, 1u);
  // fifo waits for the display's refresh, with at most two frames queued ahead.
  g.config.present_mode = gpu::PresentMode::fifo;
  g.config.desired_maximum_frame_latency = 2;
  // The list was checked to be non-empty above, so front() is valid.
  g.config.alpha_mode = caps.alpha_modes.front();
  if (auto r = g.surface.configure(g.device, g.config); !r) cli::fatal("configure surface", r.error());

  // The blit draws three vertices with no vertex buffer (see present_existing), so its vertex
  // shader alone places the covering shape.
  auto vs = blit_module(g.device, gpu::Stage::vertex, "shaders/view_blit.vert");
  auto fs = blit_module(g.device, gpu::Stage::fragment, "shaders/view_blit.frag");
  g.bind_group_layout = must(g.device.create_bind_group_layout(
                                 {"view-blit-bgl",
                                  {{0, gpu::Stage::fragment, gpu::BindingType::sampled_texture},
                                   {1, gpu::Stage::fragment, gpu::BindingType::sampler}}}),
                             "view-blit-bgl");
  gpu::RenderPipelineDesc pipeline;
  pipeline.label = "view-blit";
  pipeline.layouts = {g.bind_group_layout};
  pipeline.vertex = vs;
  pipeline.fragment = fs;
  // The pipeline writes the surface's own format and replaces the cleared background outright.
  pipeline.targets = {{g.config.format, gpu::BlendMode::replace}};
  pipeline.cull_mode = gpu::CullMode::none;
  g.pipeline = must(g.device.create_render_pipeline(pipeline), "view-blit");
  gpu::SamplerDesc sampler;
  sampler.label = "view-blit-sampler";
  sampler.mag_filter = gpu::FilterMode::linear;
  sampler.min_filter = gpu::FilterMode::linear;
  // Linear filtering stretches the trace-size frame smoothly to the window size.
  sampler.mipmap_filter = gpu::FilterMode::nearest;
  sampler.lod_min = 0.0f;
  sampler.lod_max = 32.0f;
  g.sampler = must(g.device.create_sampler(sampler), "view-blit-sampler");

  // gfx and window are set only after every step has succeeded. Any failure before this point has
  // already ended the program.
  gfx = std::move(g);
  window = std::move(*made);
  // The first load happens once the window and the device exist.
  if (scene_path) load_scene(*scene_path);
}

// Zero sizes become 1. A failed configure is logged, not fatal, so the window stays open.
void ViewApp::resize(std::uint32_t width, std::uint32_t height) {
  if (!gfx) return;
  gfx->config.width = std::max(width, 1u);
  gfx->config.height = std::max(height, 1u);
  // A minimised window keeps its 1 x 1 configuration but gets no swapchain until it grows.
  if (auto r = gfx->surface.configure(gfx->device, gfx->config); !r) log().error("view: configure surface: {}", r.error());
}

// Shows whatever frame texture is held, over the background clear, without tracing anything. With
// no frame texture only the clear is shown.
void ViewApp::present_existing() {
  if (!gfx) return;
  auto image = gfx->surface.acquire();
  if (!image) return;  // outdated, lost or timed out: the next redraw tries again
  // Collects every failure into one log line, while the present below still runs.
  auto draw = [&]() -> gpu::Result<void> {
    auto target = image->create_view();
    if (!target) return std::unexpected(target.error());
    auto encoder = gfx->device.create_command_encoder("view-enc");
    if (!encoder) return std::unexpected(encoder.error());
    {
      auto pass = encoder->begin_render_pass({"view-blit", {{*target, gpu::LoadOp::clear, gpu::StoreOp::store, background}}, {}});
      if (gfx->frame) {
        pass.set_pipeline(gfx->pipeline);
        pass.set_bind_group(0, gfx->frame->bind_group);
        pass.draw(3, 1);
      }
      pass.end();
    }
    auto commands = encoder->finish();
    if (!commands) return std::unexpected(commands.error());
    if (auto r = gfx->queue.submit(*commands); !r) return r;
    return {};
  };
  if (auto r = draw(); !r) log().error("view: draw: {}", r.error());
  // The acquired image goes back even when drawing failed, so the next acquire can proceed.
  if (auto r = gfx->surface.present(gfx->queue); !r) log().error("view: present: {}", r.error());
}

void ViewApp::present_clear() {
  if (!gfx) return;
  // Dropping the frame texture leaves only the background clear on screen.
  gfx->frame.reset();
  present_existing();
}

void ViewApp::upload_frame(std::span<const std::uint8_t> rgb, std::uint32_t tw, std::uint32_t th) {
  // Expects tightly packed RGB, three bytes per pixel, row after row. A shorter buffer or a zero
  // side is ignored without a message.
  if (!gfx || tw == 0 || th == 0 || rgb.size() < std::size_t(tw) * th * 3) return;
  // The texture and bind group are rebuilt only when the size changes.
  if (!gfx->frame || gfx->frame->width != tw || gfx->frame->height != th) {
    // An sRGB texture, so the uploaded bytes are read as sRGB-encoded values when sampled.
    auto texture = gfx->device.create_texture({"view-frame", tw, th, gpu::TextureFormat::rgba8_unorm_srgb,
                                               gpu::TextureUsage::copy_dst | gpu::TextureUsage::texture_binding});
    if (!texture) return log().error("view: {}", texture.error());
    auto view = texture->create_view();
    if (!view) return log().error("view: {}", view.error());
    auto group = gfx->device.create_bind_group({"view-frame-bg", gfx->bind_group_layout, {{0, *view}, {1, gfx->sampler}}});
    if (!group) return log().error("view: {}", group.error());
    gfx->frame = FrameTexture{*texture, *group, tw, th};
  }
  // Alpha comes from the 255 fill; the loop copies only RGB. Example: tw = 2 and th = 1 turn 6
  // input bytes into 8, each pixel ending in 255.
  std::vector<std::uint8_t> rgba(std::size_t(tw) * th * 4, 255);
  for (std::size_t i = 0, n = std::size_t(tw) * th; i < n; ++i) {
    rgba[i * 4 + 0] = rgb[i * 3 + 0];
    rgba[i * 4 + 1] = rgb[i * 3 + 1];
    rgba[i * 4 + 2] = rgb[i * 3 + 2];
  }
  // Rows are tw * 4 bytes apart, with no padding.
  if (auto r = gfx->queue.write_texture(gfx->frame->texture, std::as_bytes(std::span(rgba)), tw * 4); !r)
    return log().error("view: {}", r.error());
  // The new picture is shown at once, without waiting for the next redraw.
  present_existing();
}

}  // namespace view
