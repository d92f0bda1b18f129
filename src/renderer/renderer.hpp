#pragma once
// The prism window's raster preview: the harness glass as triangles shaded by per-channel
// refraction, drawn in real time. The renderer owns the window's device, queue and surface; the
// window borrows them for the spectral tracer and the photon pass, and takes frames from
// `acquire` for the tracer's present pass.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "gpu/gpu.hpp"
#include "harness/harness.hpp"

struct GLFWwindow;

namespace renderer {

// The uniform record, std140 (112 bytes).
struct Uniforms {
  glm::mat4 view_proj{1.0f};  // column-major
  glm::vec3 cam_pos{0.0f};
  float _pad0 = 0.0f;
  glm::vec3 ior_rgb{1.0f};  // the glass's index at 680, 550 and 440 nm
  float _pad1 = 0.0f;
  glm::vec3 light_dir{0.0f};  // the unit beam direction, zero for a zero or non-finite beam
  float _pad2 = 0.0f;
};
static_assert(sizeof(Uniforms) == 112 && std::is_trivially_copyable_v<Uniforms>);
static_assert(offsetof(Uniforms, view_proj) == 0);
static_assert(offsetof(Uniforms, cam_pos) == 64);
static_assert(offsetof(Uniforms, _pad0) == 76);
static_assert(offsetof(Uniforms, ior_rgb) == 80);
static_assert(offsetof(Uniforms, _pad1) == 92);
static_assert(offsetof(Uniforms, light_dir) == 96);
static_assert(offsetof(Uniforms, _pad2) == 108);

[[nodiscard]] Uniforms pack_uniforms(const harness::Scene& scene, float aspect);

// A depth view "depth" (depth32float, render attachment).
[[nodiscard]] gpu::Result<gpu::TextureView> make_depth(gpu::Device& device, std::uint32_t width, std::uint32_t height);

// A surface frame and its default view.
struct Frame {
  gpu::Texture texture;
  gpu::TextureView view;
};

class Renderer {
 public:
  // Opens the GPU for a window (instance with the window system's `extensions`). Errors: the
  // surface's, "no GPU adapter: …", the missing-feature message, "request_device failed: …", or
  // a surface without formats.
  [[nodiscard]] static std::expected<Renderer, std::string> create(GLFWwindow* window, std::uint32_t width,
                                                                   std::uint32_t height,
                                                                   const std::vector<std::string>& extensions,
                                                                   const harness::Scene& scene);
  // Without a window: draws into textures of `format` (tests and benchmarks).
  [[nodiscard]] static std::expected<Renderer, std::string> create_offscreen(gpu::Device device, gpu::Queue queue,
                                                                             gpu::TextureFormat format,
                                                                             std::uint32_t width, std::uint32_t height,
                                                                             const harness::Scene& scene);

  // Draws one frame and presents it; skipped when no frame can be had.
  void render(const harness::Scene& scene);
  // Draws the scene into `target` (the configured size, the configured format).
  [[nodiscard]] gpu::Result<void> draw(const harness::Scene& scene, const gpu::TextureView& target);
  // A zero side is ignored.
  void resize(std::uint32_t width, std::uint32_t height);
  // The next surface frame; on failure the surface is configured again and nothing returned.
  [[nodiscard]] std::optional<Frame> acquire();
  // Presents the frame `acquire` gave.
  void present();
  // Rebuilds the mesh when a shape knob changed (floats compared exactly).
  void ensure_mesh(const harness::Scene& scene);

  gpu::Device device;
  gpu::Queue queue;
  std::optional<gpu::Surface> surface;
  gpu::SurfaceConfiguration config;
  std::uint32_t mesh_builds = 0;  // how often the mesh was built (diagnostics and tests)

 private:
  Renderer() = default;
  [[nodiscard]] gpu::Result<void> build_pipeline(const harness::Scene& scene);

  struct MeshKey {
    std::uint8_t shape = 255;  // 255 until the first build
    std::uint32_t sides = 0;
    float radius = 0, length = 0, roll = 0;
  };
  gpu::Buffer uniforms_;  // "uniforms"
  gpu::BindGroupLayout layout_;  // "bgl"
  gpu::BindGroup bind_group_;    // "bg"
  gpu::RenderPipeline pipeline_;  // "prism-pipeline"
  gpu::Buffer vbuf_, ibuf_;
  std::uint32_t index_count_ = 0;
  gpu::TextureView depth_;
  MeshKey key_{};
};

}  // namespace renderer
