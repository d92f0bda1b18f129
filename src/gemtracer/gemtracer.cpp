/*
 * Host side of the gem compute tracer: it checks a mesh, uploads it with the decal and surface
 * images, and gathers everything into one bind group. The entries that do not depend on the mesh
 * are built once in `fixed_`, and bind_mesh adds the mesh buffers to them. create must set
 * `layout_`, `fixed_`, `ray_query_` and `specialise_` before bind_mesh runs, because bind_mesh and
 * pipeline_for read them. Rendering splits a sample count into dispatches. Each dispatch rewrites
 * the packed uniforms, takes or compiles a pipeline keyed by its defines as text, and submits one
 * grid of 8 × 8 workgroups over the image. Readbacks copy the accumulation image or the segment
 * counter into mapped staging buffers.
 */
#include "gemtracer/gemtracer.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gemtracer/uniforms.hpp"
#include "logging/logging.hpp"
#include "resources/resources.hpp"
#include "surface_textures/surface_textures.hpp"
#include "util/check.hpp"
#include "util/env.hpp"
#include "util/num.hpp"

namespace gemtracer {
namespace {

constexpr std::uint32_t WORKGROUP = 8;  // the shader's workgroup is 8 × 8 × 1

template <class T>
std::span<const std::byte> bytes_of(const std::vector<T>& v) {
  // A view of the vector's elements as raw bytes, v.size() × sizeof(T) long, valid only while the
  // vector lives unchanged.
  return std::as_bytes(std::span<const T>(v));
}

// Binding numbers of the layout (binding 12, the ray-query structure, is added on that path).
enum Binding : std::uint32_t {
  UNIFORMS = 0,
  ACCUM = 1,
  VERTS = 2,
  TRIS = 3,
  NODES = 4,
  NORMS = 5,
  DECAL = 6,
  DECAL_SAMPLER = 7,
  // Bindings 8 and 9 are also the first two SURFACE_BINDINGS entries, which is how layout_entries
  // and create add them.
  CC_ALBEDO = 8,
  CC_ROUGH = 9,
  CC_SAMPLER = 10,
  PBR_MATS = 11,
  TLAS = 12,
  STATS = 19,  // benchmarks' segment counter
};
// Bindings of the eight surface textures, in surface_textures::LABELS order.
constexpr std::uint32_t SURFACE_BINDINGS[8] = {8, 9, 13, 14, 15, 16, 17, 18};

// The mesh as uploaded: a mesh with no triangles becomes one degenerate triangle (all corners at
// the origin) in a one-leaf tree, which no ray can hit; the shader never sees an empty tree.
struct UploadMesh {
  std::vector<glm::vec4> verts;
  std::vector<glm::vec4> norms;
  std::vector<glm::uvec4> tris;
  std::vector<gem::BvhNode> nodes;
  std::vector<gem::PbrMat> pbr_mats;
};

// Returns the first problem found as text: vertex and normal counts that differ, a triangle corner
// out of range, or, for a mesh with triangles, a missing or malformed tree. With no triangles, the
// nodes are not looked at.
std::expected<void, std::string> validate_mesh(const gem::GemMesh& mesh) {
  if (mesh.verts.size() != mesh.norms.size()) {
    return std::unexpected(
        fmt::format("gem mesh: {} vertices but {} normal rows", mesh.verts.size(), mesh.norms.size()));
  }
  for (std::size_t k = 0; k < mesh.tris.size(); ++k) {
    const glm::uvec4& t = mesh.tris[k];
    // Only x, y and z are corners; w is a material id and is not range-checked here.
    if (std::max({t.x, t.y, t.z}) >= mesh.verts.size()) {
      return std::unexpected(fmt::format("gem mesh: triangle {} indexes past {} vertices", k, mesh.verts.size()));
    }
  }
  if (mesh.tris.empty()) return {};
  if (mesh.nodes.empty()) return std::unexpected(std::string("gem mesh: triangles without a BVH"));
  // Pre-order tree: an inner node's children follow it, so traversal always moves forward.
  const std::size_t n = mesh.nodes.size();
  for (std::size_t j = 0; j < n; ++j) {
    const gem::BvhNode& node = mesh.nodes[j];
    // An inner node (count 0) needs a node right after it and a second index `a` further on, still
    // inside the array: j = 3 in 10 nodes accepts a from 5 to 9. For a leaf, the sum is taken in
    // 64 bits, so a huge first index plus a count cannot wrap to a small value and pass.
    const bool ok = node.count == 0 ? (j + 1 < n && node.a > j + 1 && node.a < n)
                                    : (std::uint64_t{node.a} + node.count <= mesh.tris.size());
    if (!ok) return std::unexpected(fmt::format("gem mesh: BVH node {} is malformed", j));
  }
  return {};
}

// Expects a mesh that validate_mesh has accepted; bind_mesh checks first.
UploadMesh upload_mesh(const gem::GemMesh& mesh) {
  UploadMesh up;
  if (mesh.tris.empty()) {
    up.verts.assign(3, glm::vec4(0.0f));
    up.norms.assign(3, glm::vec4(0.0f));
    up.tris = {glm::uvec4(0, 1, 2, 0)};
    up.nodes = {gem::BvhNode{glm::vec3(0.0f), 0, glm::vec3(0.0f), 1}};
  } else {
    up.verts = mesh.verts;
    up.norms = mesh.norms;
    up.tris = mesh.tris;
    up.nodes = mesh.nodes;
  }
  // Binding 11 is never empty: without imported materials one all-zero record.
  up.pbr_mats = mesh.pbr_mats.empty() ? std::vector<gem::PbrMat>(1) : mesh.pbr_mats;
  return up;
}

std::expected<gpu::Buffer, std::string> storage_buffer(gpu::Device& device, std::string label,
                                                       std::span<const std::byte> contents,
                                                       gpu::BufferUsage extra = gpu::BufferUsage::none) {
  // Oversized contents are refused with a message naming the label, before anything is allocated.
  if (contents.size() > device.limits().max_storage_buffer_binding_size) {
    return std::unexpected(fmt::format("{}: {} bytes exceed the device's storage binding limit of {}", label,
                                       contents.size(), device.limits().max_storage_buffer_binding_size));
  }
  return device.create_buffer_init({std::move(label), contents, gpu::BufferUsage::storage | extra});
}

std::expected<gpu::TextureView, std::string> image_texture(gpu::Device& device, gpu::Queue& queue,
                                                           std::string label, std::uint32_t width,
                                                           std::uint32_t height, bool srgb,
                                                           std::span<const std::uint8_t> rgba) {
  // `srgb` only picks the format, so the same bytes are read either decoded from sRGB or as linear
  // values.
  auto tex = device.create_texture({std::move(label), width, height,
                                    srgb ? gpu::TextureFormat::rgba8_unorm_srgb : gpu::TextureFormat::rgba8_unorm,
                                    gpu::TextureUsage::texture_binding | gpu::TextureUsage::copy_dst});
  if (!tex) return std::unexpected(tex.error());
  // Rows are tightly packed at 4 bytes per pixel, so `rgba` must hold width × height × 4 bytes, as
  // create checks for the decal.
  if (auto w = queue.write_texture(*tex, std::as_bytes(rgba), width * 4); !w) return std::unexpected(w.error());
  return tex->create_view();
}

// Bilinear within a mip level, nearest between levels, with every level from 0 to 32 allowed.
gpu::SamplerDesc linear_sampler(std::string label, gpu::AddressMode mode) {
  gpu::SamplerDesc d;
  d.label = std::move(label);
  d.address_u = d.address_v = d.address_w = mode;
  d.mag_filter = d.min_filter = gpu::FilterMode::linear;
  d.mipmap_filter = gpu::FilterMode::nearest;
  d.lod_min = 0.0f;
  d.lod_max = 32.0f;
  return d;
}

bool ray_query_wanted(const gpu::Device& device) {
  // Both conditions are needed: the KORVANE_RT switch and the device feature. Without either, the
  // shader keeps its software traversal.
  return util::env_on("KORVANE_RT") && gpu::has(device.features(), gpu::Feature::ray_query);
}

// The vertex and index buffers are returned with the structure so they stay alive as long as the
// tracer holds it.
std::expected<RtAccel, std::string> build_rt(gpu::Device& device, const UploadMesh& mesh) {
  RtAccel rt;
  const auto usage = gpu::BufferUsage::acceleration_structure_input | gpu::BufferUsage::storage;
  auto verts = device.create_buffer_init({"gem-rt-verts", bytes_of(mesh.verts), usage});
  if (!verts) return std::unexpected(verts.error());
  std::vector<std::uint32_t> indices;
  indices.reserve(mesh.tris.size() * 3);
  for (const glm::uvec4& t : mesh.tris) indices.insert(indices.end(), {t.x, t.y, t.z});  // material id dropped
  auto idx = device.create_buffer_init({"gem-rt-indices", bytes_of(indices), usage});
  if (!idx) return std::unexpected(idx.error());
  // A stride of 16 bytes matches the vec4 vertices. The index count is three per triangle, so 1000
  // triangles give 3000.
  auto tlas = device.create_mesh_acceleration({"gem-tlas", *verts, static_cast<std::uint32_t>(mesh.verts.size()),
                                               16, *idx, static_cast<std::uint32_t>(indices.size())});
  if (!tlas) return std::unexpected(tlas.error());
  rt.verts = *verts;
  rt.indices = *idx;
  rt.tlas = *tlas;
  logging::get("korvane::gemtracer").info("RT cores: BLAS/TLAS built ({} tris)", mesh.tris.size());
  return rt;
}

std::vector<gpu::BindGroupLayoutEntry> layout_entries(bool ray_query) {
  using gpu::BindingType;
  std::vector<gpu::BindGroupLayoutEntry> e = {
      {UNIFORMS, gpu::Stage::compute, BindingType::uniform_buffer},
      {ACCUM, gpu::Stage::compute, BindingType::storage_texture, gpu::TextureFormat::rgba32_float},
      {VERTS, gpu::Stage::compute, BindingType::storage_buffer_read_only},
      {TRIS, gpu::Stage::compute, BindingType::storage_buffer_read_only},
      {NODES, gpu::Stage::compute, BindingType::storage_buffer_read_only},
      {NORMS, gpu::Stage::compute, BindingType::storage_buffer_read_only},
      {DECAL, gpu::Stage::compute, BindingType::sampled_texture},
      {DECAL_SAMPLER, gpu::Stage::compute, BindingType::sampler},
      {CC_SAMPLER, gpu::Stage::compute, BindingType::sampler},
      {PBR_MATS, gpu::Stage::compute, BindingType::storage_buffer_read_only},
  };
  for (std::uint32_t b : SURFACE_BINDINGS) e.push_back({b, gpu::Stage::compute, BindingType::sampled_texture});
  // Sorted by binding once the surface bindings are in. The ray-query entry goes on the end after
  // the sort, and create appends the stats entry later still.
  std::sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
  if (ray_query) e.push_back({TLAS, gpu::Stage::compute, BindingType::acceleration_structure});
  return e;
}

}  // namespace

std::uint32_t batch_size_from_env() {
  const auto text = util::env("KORVANE_BATCH");
  const auto value = text ? util::parse_u32(*text) : std::nullopt;
  if (!value) return 16;
  return std::max(*value, 1u);
}

std::vector<std::uint32_t> plan_batches(std::uint32_t spp, std::uint32_t batch) {
  batch = std::max(batch, 1u);
  std::vector<std::uint32_t> sizes;
  // A count of 0 gives an empty plan, so converge dispatches nothing. For example, spp 37 with
  // batch 16 gives 16, 16, 5.
  for (std::uint32_t remaining = spp; remaining > 0;) {
    const std::uint32_t n = std::min(batch, remaining);
    sizes.push_back(n);
    remaining -= n;
  }
  return sizes;
}

std::uint64_t readback_row_bytes(std::uint32_t width) {
  // 16 bytes per pixel (four floats), computed in 64 bits. For example, width 100 gives 1600,
  // which rounds up to 1792.
  const std::uint64_t unpadded = std::uint64_t{width} * 16;
  return (unpadded + 255) / 256 * 256;
}

std::vector<float> compact_rows(std::span<const std::byte> padded, std::uint32_t width, std::uint32_t height,
                                std::uint64_t row_bytes) {
  const std::size_t row_floats = std::size_t{width} * 4;
  // Each padded row must hold a full row of pixels, and the buffer must hold every row.
  KV_CHECK(row_bytes >= row_floats * sizeof(float) && padded.size() >= row_bytes * height,
           "readback of {}x{} with {}-byte rows from {} bytes", width, height, row_bytes, padded.size());
  std::vector<float> out(row_floats * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    // Row y starts y × row_bytes into the source; the padding after each row is not copied.
    std::memcpy(out.data() + row_floats * y, padded.data() + row_bytes * y, row_floats * sizeof(float));
  }
  return out;
}

namespace {

// The material rows the mesh needs: GEM_MAT_<id> is 1 for each built-in id it uses (0 for the
// others), GEM_MAT_PBR 1 when it uses imported ones. Ids without a row of their own fall to the
// opaque metal, which always stays.
std::vector<std::pair<std::string, std::string>> material_defines(const gem::GemMesh& mesh) {
  // Ids 0 to 63 have built-in rows, and any id of 64 or more counts as imported (PBR).
  std::vector<bool> used(64, false);
  bool pbr = false;
  for (const auto& t : mesh.tris) {
    if (t.w >= 64) {
      pbr = true;
    } else {
      used[t.w] = true;
    }
  }
  // Every name gets a value: the shader's #if may not name an undefined macro.
  std::vector<std::pair<std::string, std::string>> out{{"GEM_MATS_KNOWN", "1"}};
  // Always 66 pairs. For example, a mesh using ids 2 and 70 gets GEM_MAT_2 = 1, the other 63 set
  // to 0, and GEM_MAT_PBR = 1. A mesh with no triangles gets every flag 0.
  for (std::uint32_t id = 0; id < used.size(); ++id) out.emplace_back(fmt::format("GEM_MAT_{}", id), used[id] ? "1" : "0");
  out.emplace_back("GEM_MAT_PBR", pbr ? "1" : "0");
  return out;
}

// The scene switches as the shader would read them from the packed record, with the same f32
// comparisons, so a specialised shader takes the branch the uniforms would have chosen.
std::vector<std::pair<std::string, std::string>> switch_defines(const GemUniforms& u) {
  const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  // The sum is taken in the order x + y, then + z, the shader's order, so the threshold below sees
  // the same bits.
  const float tint = (u.env_tint.x + u.env_tint.y) + u.env_tint.z;
  return {
      {"GEM_SW_CLAY", flag(u.shade_clay > 0.5f)},
      {"GEM_SW_CLAY_BELOW", flag(u.shade_clay < 0.5f)},
      {"GEM_SW_SET_MODE", fmt::format("{}u", u.set_mode)},
      {"GEM_SW_CYC", flag(u.bg_vertical > 0.5f)},
      {"GEM_SW_SMOKE", flag(!(u.set_mode != 0u || tint < 1e-4f))},
      {"GEM_SW_HAZE", flag(u.haze.w > 0.0f)},
      {"GEM_SW_EXPL", flag(u.expl.w > 0.0f)},
  };
}

}  // namespace

std::expected<std::string, std::string> shader_source(bool ray_query) {
  auto base = resources::text("shaders/gem.comp");
  if (!base) return std::unexpected(base.error());
  std::string text(*base);
  if (!ray_query) return text;
  auto snippet = resources::text("shaders/gem_rayquery.glsl");
  if (!snippet) return std::unexpected(snippet.error());
  constexpr std::string_view marker = "MeshHit hit_mesh(";
  // Only the first occurrence of the marker is replaced.
  const std::size_t at = text.find(marker);
  // The insert below relies on the marker lying after this first newline, so the replacement does
  // not move it.
  const std::size_t eol = text.find('\n');
  if (at == std::string::npos || eol == std::string::npos) {
    return std::unexpected(std::string("shaders/gem.comp: no software hit_mesh to replace"));
  }
  // The snippet is placed where the software function began, and that function carries on under
  // the name hit_mesh_sw.
  text.replace(at, marker.size(), fmt::format("{}\nMeshHit hit_mesh_sw(", *snippet));
  // The extension must come before any code, so it goes right after the #version line.
  text.insert(eol + 1, "#extension GL_EXT_ray_query : require\n");
  return text;
}

// Stops at the first image or sampler that fails, so a set is returned only whole.
std::expected<SurfaceSet, std::string> SurfaceSet::upload(gpu::Device& device, gpu::Queue& queue) {
  SurfaceSet set;
  const auto& surfaces = surface_textures::builtin();
  for (std::size_t i = 0; i < surfaces.size(); ++i) {
    const auto& s = surfaces[i];
    auto view = image_texture(device, queue, std::string(s.label), s.width, s.height, s.srgb, s.rgba);
    if (!view) return std::unexpected(view.error());
    set.views[i] = *view;
  }
  auto sampler = device.create_sampler(linear_sampler("cc-sampler", gpu::AddressMode::repeat));
  if (!sampler) return std::unexpected(sampler.error());
  set.sampler = *sampler;
  return set;
}

std::expected<GemTracer, std::string> GemTracer::create(gpu::Device& device, gpu::Queue& queue,
                                                        std::uint32_t width, std::uint32_t height,
                                                        const gem::GemMesh& mesh, const util::Image8* decal,
                                                        const TracerOptions& options) {
  const std::uint32_t max_dim = device.limits().max_texture_dimension_2d;
  // Checked before any GPU object is made, so a bad size allocates nothing.
  if (width == 0 || height == 0 || width > max_dim || height > max_dim) {
    return std::unexpected(fmt::format("gem tracer: image size {}x{} outside 1..{}", width, height, max_dim));
  }
  if (decal) {
    if (decal->width == 0 || decal->height == 0 || decal->width > max_dim || decal->height > max_dim) {
      return std::unexpected(fmt::format("gem-decal: size {}x{} outside 1..{}", decal->width, decal->height, max_dim));
    }
    // The byte count must be exactly width × height × 4. For example, a 2 × 3 decal needs 24
    // bytes.
    if (decal->channels != 4 || decal->pixels.size() != std::size_t{decal->width} * decal->height * 4) {
      return std::unexpected(fmt::format("gem-decal: {} bytes for {}x{} RGBA8 (expected {})", decal->pixels.size(),
                                         decal->width, decal->height, std::size_t{decal->width} * decal->height * 4));
    }
  }
  // The mesh is also checked here, before the image and buffers are allocated.
  if (auto ok = validate_mesh(mesh); !ok) return std::unexpected(ok.error());

  GemTracer t;
  t.width_ = width;
  t.height_ = height;

  // Storage use lets the shader write the sums; copy-source use lets readback_accum copy them out.
  auto accum = device.create_texture({"gem-accum", width, height, gpu::TextureFormat::rgba32_float,
                                      gpu::TextureUsage::storage_binding | gpu::TextureUsage::copy_src});
  if (!accum) return std::unexpected(accum.error());
  t.accum_ = *accum;
  auto accum_view = accum->create_view();
  if (!accum_view) return std::unexpected(accum_view.error());

  // Copy-destination use lets dispatch rewrite the whole record before every submit.
  auto uniforms = device.create_buffer(
      {"gem-uniforms", sizeof(GemUniforms), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!uniforms) return std::unexpected(uniforms.error());
  t.uniforms_ = *uniforms;

  // Without a decal, a 1 × 1 transparent black image fills binding 6. The array is static, so its
  // bytes outlive the upload.
  static const std::uint8_t no_decal[4] = {0, 0, 0, 0};
  auto decal_view = decal ? image_texture(device, queue, "gem-decal", decal->width, decal->height, true, decal->pixels)
                          : image_texture(device, queue, "gem-decal", 1, 1, true, no_decal);
  if (!decal_view) return std::unexpected(decal_view.error());
  auto decal_sampler = device.create_sampler(linear_sampler("gem-decal-sampler", gpu::AddressMode::clamp_to_edge));
  if (!decal_sampler) return std::unexpected(decal_sampler.error());

  t.fixed_ = {
      {UNIFORMS, gpu::BufferBinding{*uniforms}},
      {ACCUM, *accum_view},
      {DECAL, *decal_view},
      {DECAL_SAMPLER, *decal_sampler},
  };
  // A private set made here is not kept. Its handles in `fixed_` are what hold its images.
  std::optional<SurfaceSet> own;
  if (!options.surfaces) {
    auto uploaded = SurfaceSet::upload(device, queue);
    if (!uploaded) return std::unexpected(uploaded.error());
    own = std::move(*uploaded);
  }
  const SurfaceSet& surfaces = options.surfaces ? *options.surfaces : *own;
  for (std::size_t i = 0; i < surfaces.views.size(); ++i) t.fixed_.push_back({SURFACE_BINDINGS[i], surfaces.views[i]});
  t.fixed_.push_back({CC_SAMPLER, surfaces.sampler});
  // Decided before the layout is built, because the layout includes binding 12 only on this path.
  t.ray_query_ = ray_query_wanted(device);

  auto bgl_entries = layout_entries(t.ray_query_);
  std::vector<std::pair<std::string, std::string>> defines;
  // The 16-byte counter buffer is cleared by take_segment_count, which reads only its first 4
  // bytes.
  if (options.count_segments) {
    auto stats = device.create_buffer(
        {"gem-stats", 16, gpu::BufferUsage::storage | gpu::BufferUsage::copy_src | gpu::BufferUsage::copy_dst});
    if (!stats) return std::unexpected(stats.error());
    t.stats_ = *stats;
    bgl_entries.push_back({STATS, gpu::Stage::compute, gpu::BindingType::storage_buffer});
    t.fixed_.push_back({STATS, gpu::BufferBinding{*stats}});
    defines.emplace_back("GEM_COUNT_SEGMENTS", "1");
  }
  auto layout = device.create_bind_group_layout({"gem-bgl", std::move(bgl_entries)});
  if (!layout) return std::unexpected(layout.error());
  t.layout_ = *layout;
  auto source = shader_source(t.ray_query_);
  if (!source) return std::unexpected(source.error());
  // The pipeline itself is compiled for the first scene dispatched (pipeline_for).
  t.source_ = std::move(*source);
  t.defines_ = std::move(defines);
  t.specialise_ = options.specialise;
  // Must follow everything above, because bind_mesh reads `fixed_`, `layout_`, `ray_query_` and
  // `specialise_`.
  if (auto bound = t.bind_mesh(device, mesh); !bound) return std::unexpected(bound.error());
  t.frame_index = 0;
  t.salt = 0;
  // A CPU device gets a cap of 1 sample per dispatch; any other device gets no cap.
  t.dispatch_cap = device.adapter().type == gpu::DeviceType::cpu ? 1 : 0;
  return t;
}

std::expected<void, std::string> GemTracer::bind_mesh(gpu::Device& device, const gem::GemMesh& mesh) {
  // Every new object is made before any member changes. An early return therefore leaves the
  // previous buffers, bind group and defines in place.
  if (auto ok = validate_mesh(mesh); !ok) return ok;
  const UploadMesh up = upload_mesh(mesh);
  auto verts = storage_buffer(device, "gem-verts", bytes_of(up.verts));
  if (!verts) return std::unexpected(verts.error());
  auto tris = storage_buffer(device, "gem-tris", bytes_of(up.tris));
  if (!tris) return std::unexpected(tris.error());
  auto nodes = storage_buffer(device, "gem-nodes", bytes_of(up.nodes));
  if (!nodes) return std::unexpected(nodes.error());
  auto norms = storage_buffer(device, "gem-norms", bytes_of(up.norms));
  if (!norms) return std::unexpected(norms.error());
  auto pbr = storage_buffer(device, "gem-pbr-mats", bytes_of(up.pbr_mats));
  if (!pbr) return std::unexpected(pbr.error());

  // A copy, so `fixed_` stays free of mesh entries for the next call.
  std::vector<gpu::BindGroupEntry> entries = fixed_;
  entries.push_back({VERTS, gpu::BufferBinding{*verts}});
  entries.push_back({TRIS, gpu::BufferBinding{*tris}});
  entries.push_back({NODES, gpu::BufferBinding{*nodes}});
  entries.push_back({NORMS, gpu::BufferBinding{*norms}});
  entries.push_back({PBR_MATS, gpu::BufferBinding{*pbr}});
  std::optional<RtAccel> rt;
  if (ray_query_) {
    auto built = build_rt(device, up);
    if (!built) return std::unexpected(built.error());
    rt = std::move(*built);
    entries.push_back({TLAS, rt->tlas});
  }
  // Sorted by binding, like the layout's entries.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.binding < b.binding; });
  auto group = device.create_bind_group({"gem-bg", layout_, std::move(entries)});
  if (!group) return std::unexpected(group.error());
  bind_group_ = *group;
  // Replacing `rt_` releases the previous structures, which the old bind group no longer needs
  // once `bind_group_` has been swapped above.
  rt_ = std::move(rt);
  // With specialisation off, `mesh_defines_` is never filled. Held pipelines are not dropped here;
  // a new material set simply gives a new key.
  if (specialise_) mesh_defines_ = material_defines(mesh);
  return {};
}

std::expected<void, std::string> GemTracer::set_mesh(gpu::Device& device, gpu::Queue&, const gem::GemMesh& mesh) {
  if (auto bound = bind_mesh(device, mesh); !bound) return bound;
  // Reset only on success.
  frame_index = 0;
  return {};
}

std::expected<void, std::string> GemTracer::converge(gpu::Device& device, gpu::Queue& queue,
                                                     const gem::GemScene& scene, std::uint32_t spp) {
  // KORVANE_BATCH is read again on each call.
  for (std::uint32_t n : plan_batches(spp, batch_size_from_env())) {
    if (auto ok = render_batch(device, queue, scene, n); !ok) return ok;
  }
  return {};
}

std::expected<void, std::string> GemTracer::render_batch(gpu::Device& device, gpu::Queue& queue,
                                                         const gem::GemScene& scene, std::uint32_t n) {
  // n = 0 is treated as 1. With a cap of 1, n = 16 becomes 16 dispatches of one sample each; with
  // no cap, it is a single dispatch.
  std::uint32_t remaining = std::max(n, 1u);
  while (remaining > 0) {
    const std::uint32_t batch = dispatch_cap == 0 ? remaining : std::min(remaining, dispatch_cap);
    if (auto ok = dispatch(device, queue, scene, batch); !ok) return ok;
    remaining -= batch;
  }
  return {};
}

std::expected<void, std::string> GemTracer::dispatch(gpu::Device& device, gpu::Queue& queue,
                                                     const gem::GemScene& scene, std::uint32_t batch) {
  // frame_index is the base of this dispatch's sample indices, which keeps the seeds the same
  // however the samples are split.
  const GemUniforms record = pack_uniforms(scene, {width_, height_, frame_index, salt, batch});
  // There is one uniform buffer, rewritten before the commands that read it are submitted.
  if (auto w = queue.write_buffer(uniforms_, 0, std::as_bytes(std::span(&record, 1))); !w) {
    return std::unexpected(w.error());
  }
  auto pipeline = pipeline_for(device, record, scene.keyed_backdrop);
  if (!pipeline) return std::unexpected(pipeline.error());
  auto enc = device.create_command_encoder("gem-enc");
  if (!enc) return std::unexpected(enc.error());
  gpu::ComputePass pass = enc->begin_compute_pass("gem-trace");
  pass.set_pipeline(*pipeline);
  pass.set_bind_group(0, bind_group_);
  // Rounds up so partial tiles are covered. For example, 1920 × 1081 gives 240 × 136 groups.
  pass.dispatch_workgroups((width_ + WORKGROUP - 1) / WORKGROUP, (height_ + WORKGROUP - 1) / WORKGROUP, 1);
  pass.end();
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  // Advanced only after a successful submit.
  frame_index += batch;  // wraps
  return {};
}

std::expected<gpu::ComputePipeline, std::string> GemTracer::pipeline_for(gpu::Device& device,
                                                                          const GemUniforms& record,
                                                                          bool keyed_backdrop) {
  // Without specialisation this list is empty, leaving only the keyed flag and the options'
  // defines.
  auto defines = mesh_defines_;
  if (specialise_) {
    auto switches = switch_defines(record);
    defines.insert(defines.end(), switches.begin(), switches.end());
  }
  // Whatever the specialisation: the uniforms cannot tell a keyed backdrop from a flat one.
  if (keyed_backdrop) defines.emplace_back("GEM_KEYED", "1");
  defines.insert(defines.end(), defines_.begin(), defines_.end());
  std::string key;
  // The defines are always added in the same order, so an identical set always yields the same key
  // text, such as "GEM_MATS_KNOWN=1;GEM_MAT_0=0;…".
  for (const auto& [name, value] : defines) key += name + "=" + value + ";";
  auto held = std::find_if(pipelines_.begin(), pipelines_.end(), [&](const auto& p) { return p.first == key; });
  if (held != pipelines_.end()) {
    // A hit is moved to the front, keeping the list ordered most recently used first.
    std::rotate(pipelines_.begin(), held, held + 1);
    return pipelines_.front().second;
  }
  auto module = device.create_shader_module({"gem.comp", gpu::Stage::compute, source_, std::move(defines)});
  if (!module) return std::unexpected(module.error());
  auto pipeline = device.create_compute_pipeline({"gem-tracer", {layout_}, *module});
  if (!pipeline) return std::unexpected(pipeline.error());
  pipelines_.emplace(pipelines_.begin(), std::move(key), *pipeline);
  // The least recently used pipeline is dropped once more than kHeldPipelines are held.
  if (pipelines_.size() > kHeldPipelines) pipelines_.pop_back();
  return *pipeline;
}

std::expected<std::vector<float>, std::string> GemTracer::readback_accum(gpu::Device& device, gpu::Queue& queue) {
  const std::uint64_t row_bytes = readback_row_bytes(width_);
  auto staging = device.create_buffer(
      {"gem-readback", row_bytes * height_, gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!staging) return std::unexpected(staging.error());
  auto enc = device.create_command_encoder("gem-rb-enc");
  if (!enc) return std::unexpected(enc.error());
  // The copy writes rows `row_bytes` apart, which compact_rows then removes.
  enc->copy_texture_to_buffer(accum_, *staging, {0, static_cast<std::uint32_t>(row_bytes)});
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  auto mapped = staging->map_read();
  if (!mapped) return std::unexpected(fmt::format("gem-readback: {}", mapped.error()));
  // Compacted before unmap, while the mapped bytes are still readable.
  std::vector<float> out = compact_rows(*mapped, width_, height_, row_bytes);
  staging->unmap();
  return out;
}

std::expected<std::uint32_t, std::string> GemTracer::take_segment_count(gpu::Device& device, gpu::Queue& queue) {
  // `stats_` exists only when create was asked to count segments.
  if (!stats_) return std::unexpected(std::string("gem-stats: the tracer was built without segment counting"));
  auto staging = device.create_buffer({"gem-stats-readback", 16, gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!staging) return std::unexpected(staging.error());
  auto enc = device.create_command_encoder("gem-stats-enc");
  if (!enc) return std::unexpected(enc.error());
  // The copy is recorded before the clear, so the staging buffer receives the count from before
  // the reset.
  enc->copy_buffer_to_buffer(stats_, 0, *staging, 0, 16);
  enc->clear_buffer(stats_);
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  auto mapped = staging->map_read();
  if (!mapped) return std::unexpected(fmt::format("gem-stats: {}", mapped.error()));
  std::uint32_t count = 0;
  // Only the first 4 of the 16 bytes hold the count.
  std::memcpy(&count, mapped->data(), 4);
  staging->unmap();
  return count;
}

}  // namespace gemtracer
