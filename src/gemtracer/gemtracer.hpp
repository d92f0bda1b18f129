#pragma once
// The host half of the production renderer. One GemTracer serves one gem::GemMesh at one image
// size: creating it uploads the mesh, the optional decal and the eight surface textures, builds
// ray-query structures when the device offers them, compiles shaders/gem.comp and allocates the
// accumulation image. Batches then add samples; readback_accum returns the raw sums.
//
// Reproducibility: every sample is seeded from its global index (frame_index + s), the pixel and
// `salt` alone, and samples are added in index order, so any split of a sample count into
// batches gives bit-identical sums.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gem/gem.hpp"
#include "gpu/gpu.hpp"
#include "util/png.hpp"

namespace gemtracer {

struct GemUniforms;

// Samples per dispatch from KORVANE_BATCH: an unsigned 32-bit decimal (optional "+"); unset or
// unreadable gives 16, 0 gives 1.
[[nodiscard]] std::uint32_t batch_size_from_env();

// The dispatch sizes that add `spp` samples in batches of at most `batch` (batch 0 acts as 1).
[[nodiscard]] std::vector<std::uint32_t> plan_batches(std::uint32_t spp, std::uint32_t batch);

// Bytes per accumulation row in the readback buffer: width × 16 rounded up to 256.
[[nodiscard]] std::uint64_t readback_row_bytes(std::uint32_t width);

// Tight top-down rows of width × 4 floats from rows `row_bytes` apart.
[[nodiscard]] std::vector<float> compact_rows(std::span<const std::byte> padded, std::uint32_t width,
                                              std::uint32_t height, std::uint64_t row_bytes);

// The shader text: the embedded gem.comp, with the ray-query hit_mesh spliced in front of the
// software traversal (renamed hit_mesh_sw) when `ray_query` is set.
[[nodiscard]] std::expected<std::string, std::string> shader_source(bool ray_query);

// Hardware ray-query structures over the mesh, kept alive for the tracer's lifetime.
struct RtAccel {
  gpu::AccelerationStructure tlas;  // "gem-tlas" and its bottom level
  gpu::Buffer verts;                // "gem-rt-verts"
  gpu::Buffer indices;              // "gem-rt-indices"
};

// The eight built-in surface images uploaded to one device, with the sampler that reads them.
// A set is made once per device and handed to every tracer created on it, so a sequence that
// makes many tracers uploads the 32 MB of images once. Handles are shared: copies are cheap.
struct SurfaceSet {
  std::array<gpu::TextureView, 8> views;  // surface_textures::LABELS order
  gpu::Sampler sampler;                   // "cc-sampler", repeating, linear

  // Uploads surface_textures::builtin() (generated on first use) to `device`.
  [[nodiscard]] static std::expected<SurfaceSet, std::string> upload(gpu::Device& device, gpu::Queue& queue);
};

// Extras a tracer can be built with.
struct TracerOptions {
  // Surface images already on this device; null uploads a private set.
  const SurfaceSet* surfaces = nullptr;
  // Count the path segments traced (benchmarks): adds the storage buffer "gem-stats" at
  // binding 19 and compiles the shader with GEM_COUNT_SEGMENTS.
  bool count_segments = false;
  // Compile the shader for the mesh's material ids and for each scene's switches (clay, world,
  // smoke, haze, explosion), one pipeline per set seen: the same pictures, less code per path.
  // Off, one shader reads every switch from the uniforms (tests compare the two).
  bool specialise = true;
};

class GemTracer {
 public:
  // Width and height from 1 to the device's 2D texture limit. The decal, when given, is RGBA8
  // (4 channels, 4 × width × height bytes). A mesh with no triangles is drawn as empty space.
  [[nodiscard]] static std::expected<GemTracer, std::string> create(gpu::Device& device, gpu::Queue& queue,
                                                                    std::uint32_t width, std::uint32_t height,
                                                                    const gem::GemMesh& mesh,
                                                                    const util::Image8* decal = nullptr,
                                                                    const TracerOptions& options = {});

  // Replaces the mesh: new mesh buffers, ray-query structures (when on) and bind group; the
  // image size, decal, surface images and shader stay. Accumulation restarts (frame_index 0).
  // On failure the tracer keeps its previous mesh.
  [[nodiscard]] std::expected<void, std::string> set_mesh(gpu::Device& device, gpu::Queue& queue,
                                                          const gem::GemMesh& mesh);

  // Adds spp samples per pixel in batches of KORVANE_BATCH; returns without waiting for the GPU.
  [[nodiscard]] std::expected<void, std::string> converge(gpu::Device& device, gpu::Queue& queue,
                                                          const gem::GemScene& scene, std::uint32_t spp);

  // One dispatch of max(n, 1) samples per pixel; returns without waiting.
  [[nodiscard]] std::expected<void, std::string> render_batch(gpu::Device& device, gpu::Queue& queue,
                                                              const gem::GemScene& scene, std::uint32_t n);

  // Waits for all submitted work; width × height × 4 floats (sum r, g, b, sample count), rows
  // top-down, not divided.
  [[nodiscard]] std::expected<std::vector<float>, std::string> readback_accum(gpu::Device& device,
                                                                              gpu::Queue& queue);

  // Path segments traced since creation or the last call (needs TracerOptions::count_segments);
  // waits for all submitted work. The count wraps at 2^32 between calls.
  [[nodiscard]] std::expected<std::uint32_t, std::string> take_segment_count(gpu::Device& device, gpu::Queue& queue);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] bool ray_query() const { return rt_.has_value(); }

  // Most samples one dispatch may carry (0: no cap). Mesa's CPU driver ends every loop of an
  // invocation once the invocation has run 65535 loop iterations in all, which a batch of a few
  // samples already reaches, silently dropping the rest; on a CPU device this is therefore 1,
  // and a batch of n samples becomes n dispatches of one (the sums are the same bits).
  std::uint32_t dispatch_cap = 0;

 private:
  GemTracer() = default;
  // Packs the scene and records one dispatch of `batch` samples.
  [[nodiscard]] std::expected<void, std::string> dispatch(gpu::Device& device, gpu::Queue& queue,
                                                          const gem::GemScene& scene, std::uint32_t batch);

  // Builds the mesh-dependent objects and the bind group over them and `fixed_`.
  [[nodiscard]] std::expected<void, std::string> bind_mesh(gpu::Device& device, const gem::GemMesh& mesh);
  // The pipeline for the bound mesh's materials, the scene switches of `record` and, for a keyed
  // backdrop, the keyed shader (compiled on first use; the most recent few are kept).
  [[nodiscard]] std::expected<gpu::ComputePipeline, std::string> pipeline_for(gpu::Device& device,
                                                                               const GemUniforms& record,
                                                                               bool keyed_backdrop);

  std::optional<RtAccel> rt_;
  std::vector<gpu::BindGroupEntry> fixed_;  // every entry that does not depend on the mesh
  gpu::BindGroupLayout layout_;             // "gem-bgl"
  bool ray_query_ = false;
  gpu::Texture accum_;        // "gem-accum"
  gpu::Buffer uniforms_;      // "gem-uniforms"
  // "gem-tracer": one pipeline per material set and scene switch set, keyed by their defines as
  // text, most recently used first. Only the last few are held, so a tracer that is shown ever
  // new sets (a viewer over a long editing session) keeps a bounded number.
  static constexpr std::size_t kHeldPipelines = 4;
  std::vector<std::pair<std::string, gpu::ComputePipeline>> pipelines_;
  std::string source_;                                       // the shader text
  std::vector<std::pair<std::string, std::string>> defines_;  // options' defines (segment counter)
  std::vector<std::pair<std::string, std::string>> mesh_defines_;  // the bound mesh's materials
  bool specialise_ = true;
  gpu::BindGroup bind_group_;      // "gem-bg"
  gpu::Buffer stats_;              // "gem-stats", only when counting segments
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;

 public:
  // Samples per pixel accumulated so far; setting it to 0 restarts accumulation.
  std::uint32_t frame_index = 0;
  // Mixed into every sample seed (sequences use frame number × 0x9E3779B9).
  std::uint32_t salt = 0;
};

}  // namespace gemtracer
