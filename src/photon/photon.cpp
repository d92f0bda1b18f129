/*
 * Drives the forward photon pass on the GPU. create sizes and allocates the caustic map, the
 * uniform record, the pipeline and the bind group. Each dispatch uploads a freshly packed record,
 * whose seed depends on the running dispatch count, then submits one compute pass. clear zeroes
 * the map and restarts that count. readback copies the map into a mappable staging buffer and can
 * turn the fixed-point words into energies. The one uniform buffer is rewritten on every dispatch,
 * so the queue order of upload then submit is what pairs each batch with its own record.
 */
#include "photon/photon.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "resources/resources.hpp"

namespace photon {
namespace {

constexpr std::uint32_t WORKGROUP = 64;  // the shader's workgroup is 64 × 1 × 1
// The per-dimension limit on workgroups in one dispatch; workgroup_grid spills larger group counts
// into y.
constexpr std::uint32_t MAX_GROUPS = 65535;

}  // namespace

PhotonUniforms pack_uniforms(const harness::Scene& s, std::uint32_t res_u, std::uint32_t res_v,
                             std::uint32_t dispatch_count, std::uint32_t photons) {
  PhotonUniforms p{};
  p.sellmeier_b = s.glass.b;
  p.prism_radius = s.radius;
  p.sellmeier_c = s.glass.c;
  // The scene gives the full prism length; the record holds half of it.
  p.prism_half_len = s.length * 0.5f;
  p.prism_sides = harness::traced_sides(s.sides);
  p.prism_roll = s.roll;
  p.photons_per_dispatch = photons;
  // The seed comes from the count of earlier dispatches, so the same batch sequence after a clear
  // repeats the same seeds: the third dispatch after a clear has count 2 and seed 3 × 0x85EBCA77,
  // modulo 2³².
  p.seed = dispatch_seed(dispatch_count);
  p.beam_origin = s.beam_origin;
  p.beam_radius = s.beam_radius;
  // Directions are normalised here, and a zero vector stays zero, as the record's fields state.
  p.beam_dir = harness::unit_or_zero(s.beam_dir);
  p.beam_lo_nm = s.beam_lo_nm;
  p.beam_hi_nm = s.beam_hi_nm;
  p.divergence = s.divergence;
  p.wall_point = s.wall_point;
  p.wall_half_u = s.wall_half_u;
  p.wall_normal = harness::unit_or_zero(s.wall_normal);
  p.wall_half_v = s.wall_half_v;
  p.wall_res_u = res_u;
  p.wall_res_v = res_v;
  p.shape = static_cast<std::uint32_t>(s.shape);
  p.prism_center = s.center;
  p.prism_bevel = s.bevel;
  return p;
}

Grid workgroup_grid(std::uint32_t photons) {
  // Ceiling division: 100 photons give 1 + 1 = 2 groups, and 128 give exactly 2.
  const std::uint32_t groups = photons / WORKGROUP + (photons % WORKGROUP != 0 ? 1 : 0);
  // Zero photons give the empty grid {0, 0}, which dispatch treats as nothing to run.
  if (groups == 0) return {};
  const std::uint32_t x = std::min(groups, MAX_GROUPS);
  // Rows hold at most 65,535 groups and y is rounded up. For example, 10,000,000 photons need
  // 156,250 groups, giving x = 65,535 and y = 3, so the grid can launch more groups than the
  // photons need.
  return {x, (groups + x - 1) / x};
}

std::expected<PhotonTracer, std::string> PhotonTracer::create(gpu::Device& device, std::uint32_t res_u,
                                                              std::uint32_t res_v) {
  // Three u32 words per cell, computed in 64 bits so that a large map cannot wrap before the limit
  // check.
  const std::uint64_t bytes = std::uint64_t{res_u} * res_v * 12;
  const std::uint64_t limit = std::min(device.limits().max_storage_buffer_binding_size, device.limits().max_buffer_size);
  // An empty side would make a zero-byte buffer, so it is rejected before any GPU object is made.
  if (res_u == 0 || res_v == 0) return std::unexpected(fmt::format("caustic: map size {}x{} is empty", res_u, res_v));
  if (bytes > limit) {
    return std::unexpected(fmt::format("caustic: a {}x{} map needs {} bytes, over the device's storage binding limit of {}",
                                       res_u, res_v, bytes, limit));
  }
  PhotonTracer t;
  t.res_u_ = res_u;
  t.res_v_ = res_v;
  auto caustic = device.create_buffer(
      {"caustic", bytes, gpu::BufferUsage::storage | gpu::BufferUsage::copy_dst | gpu::BufferUsage::copy_src});
  if (!caustic) return std::unexpected(caustic.error());
  t.caustic_ = *caustic;
  auto uniforms = device.create_buffer(
      {"photon-uniforms", sizeof(PhotonUniforms), gpu::BufferUsage::uniform | gpu::BufferUsage::copy_dst});
  if (!uniforms) return std::unexpected(uniforms.error());
  t.uniforms_ = *uniforms;

  // Binding 0 is the uniform record and binding 1 the caustic map, matching the bind group made
  // below.
  auto layout = device.create_bind_group_layout(
      {"photon-bgl",
       {{0, gpu::Stage::compute, gpu::BindingType::uniform_buffer},
        {1, gpu::Stage::compute, gpu::BindingType::storage_buffer}}});
  if (!layout) return std::unexpected(layout.error());
  auto source = resources::text("shaders/photon.comp");
  if (!source) return std::unexpected(source.error());
  auto module = device.create_shader_module({"photon.comp", gpu::Stage::compute, *source, {}});
  if (!module) return std::unexpected(module.error());
  auto pipeline = device.create_compute_pipeline({"photon", {*layout}, *module});
  if (!pipeline) return std::unexpected(pipeline.error());
  t.pipeline_ = *pipeline;
  auto group = device.create_bind_group(
      {"photon-bg", *layout, {{0, gpu::BufferBinding{*uniforms}}, {1, gpu::BufferBinding{*caustic}}}});
  if (!group) return std::unexpected(group.error());
  t.bind_group_ = *group;
  return t;
}

std::expected<void, std::string> PhotonTracer::clear(gpu::Device& device, gpu::Queue& queue) {
  auto enc = device.create_command_encoder("caustic-clear");
  if (!enc) return std::unexpected(enc.error());
  // Zeroing is queued like any other command, so dispatches submitted later see the cleared map.
  enc->clear_buffer(caustic_);
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  // Restarting the count restarts the seed sequence at dispatch_seed(0).
  dispatch_count_ = 0;
  return {};
}

std::expected<void, std::string> PhotonTracer::dispatch(gpu::Device& device, gpu::Queue& queue,
                                                        const harness::Scene& scene, std::uint32_t photons) {
  // Written as !(x > 0) so that a NaN scale also returns early.
  if (!(scene.caustic_scale > 0.0f)) return {};
  const PhotonUniforms record = pack_uniforms(scene, res_u_, res_v_, dispatch_count_, photons);
  // The single uniform buffer is overwritten on each call; this upload is queued ahead of this
  // call's submission, so the pass reads this record.
  if (auto w = queue.write_buffer(uniforms_, 0, std::as_bytes(std::span(&record, 1))); !w) {
    return std::unexpected(w.error());
  }
  auto enc = device.create_command_encoder("photon-enc");
  if (!enc) return std::unexpected(enc.error());
  const Grid grid = workgroup_grid(photons);
  gpu::ComputePass pass = enc->begin_compute_pass("photon-dispatch");
  // With zero photons the pass is begun and ended empty but still submitted, and the count below
  // still advances.
  if (grid.x > 0) {
    pass.set_pipeline(pipeline_);
    pass.set_bind_group(0, bind_group_);
    pass.dispatch_workgroups(grid.x, grid.y, 1);
  }
  pass.end();
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  // The count grows only after a successful submit, so a failed dispatch leaves the next seed
  // unchanged.
  dispatch_count_ += 1;
  return {};
}

std::expected<std::vector<std::uint32_t>, std::string> PhotonTracer::readback_words(gpu::Device& device,
                                                                                   gpu::Queue& queue) {
  const std::uint64_t bytes = std::uint64_t{res_u_} * res_v_ * 12;
  // A fresh staging buffer is made per call, because the caustic buffer has no map usage and
  // map_read needs one that does.
  auto staging = device.create_buffer({"caustic-staging", bytes, gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!staging) return std::unexpected(staging.error());
  auto enc = device.create_command_encoder("caustic-readback");
  if (!enc) return std::unexpected(enc.error());
  enc->copy_buffer_to_buffer(caustic_, 0, *staging, 0, bytes);
  auto commands = enc->finish();
  if (!commands) return std::unexpected(commands.error());
  if (auto s = queue.submit(*commands); !s) return std::unexpected(s.error());
  // Mapping follows the copy's submission, so the words include every dispatch queued before this
  // call.
  auto mapped = staging->map_read();
  if (!mapped) return std::unexpected(fmt::format("caustic-staging: {}", mapped.error()));
  // bytes / 4 gives res_u × res_v × 3 words.
  std::vector<std::uint32_t> words(bytes / 4);
  std::memcpy(words.data(), mapped->data(), bytes);
  staging->unmap();
  return words;
}

std::expected<std::vector<float>, std::string> PhotonTracer::readback(gpu::Device& device, gpu::Queue& queue) {
  auto words = readback_words(device, queue);
  if (!words) return std::unexpected(words.error());
  std::vector<float> energy(words->size());
  // Undoes the ×4096 fixed point: a word of 8192 reads as an energy of 2.0.
  for (std::size_t i = 0; i < energy.size(); ++i) energy[i] = float((*words)[i]) * (1.0f / 4096.0f);
  return energy;
}

}  // namespace photon
