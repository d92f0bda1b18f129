/*
 * Renders a particle burst on a headless GPU device and grades the result into 8-bit RGB PNGs.
 * open_job builds one Job: a film buffer of three 32-bit words per texel, a uniform block, and a
 * compute pipeline bound to both. integrate zeroes the film, then runs the particle count in
 * dispatches cut by plan. readback copies the film to a mappable buffer and turns its fixed-point
 * words into floats, and grade applies glow, tone and grain. The still path runs this once; the
 * animation path keeps one Job and repeats integrate, readback, grade and write for each frame.
 */
#include "burst/burst.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/look.hpp"
#include "offscreen/offscreen.hpp"
#include "resources/resources.hpp"
#include "util/fs.hpp"
#include "util/parallel.hpp"

namespace burst {
namespace {

spdlog::logger& log() { return logging::get("korvane::burst"); }

// plan splits the particle count into dispatches of at most max_groups workgroups, each of
// group_size invocations.
constexpr std::uint32_t group_size = 256;
constexpr std::uint32_t max_groups = 65535;

// Everything a burst job keeps for its frames.
struct Job {
  gpu::Device device;
  gpu::Queue queue;
  gpu::Buffer film;
  gpu::Buffer uniforms;
  gpu::ComputePipeline pipeline;
  gpu::BindGroup bind_group;
  // The film's length in 32-bit words, three per texel; readback needs it to size its copy.
  std::size_t words = 0;
};

// Debug names for the device, buffers, layout, pipeline, bind group and passes, kept apart for
// still and animation jobs.
struct Labels {
  const char* device;
  const char* line;
  const char* film;
  const char* uniforms;
  const char* bgl;
  const char* pipeline;
  const char* bg;
  const char* dispatch;
};
constexpr Labels still_labels{"burst-device", "burst headless", "burst-film", "burst-uniforms", "burst-bgl", "burst",
                              "burst-bg", "burst-dispatch"};
constexpr Labels anim_labels{"burst-anim-device", "burst-anim", "burst-anim-film", "burst-anim-uniforms",
                             "burst-anim-bgl", "burst-anim", "burst-anim-bg", "burst-anim-dispatch"};

std::expected<Job, std::string> open_job(const Labels& l, std::uint32_t width, std::uint32_t height) {
  // Zero sides stop before the device opens.
  if (width == 0 || height == 0) return std::unexpected(fmt::format("invalid frame size {}x{}", width, height));
  auto dq = offscreen::open_headless_device(l.device, l.line, {true, "korvane::burst"});
  if (!dq) return std::unexpected(dq.error());
  Job job;
  job.device = dq->device;
  job.queue = dq->queue;
  // For example, 1920x1080 needs 2,073,600 texels × 12 = 24,883,200 bytes, which is 6,220,800
  // words. The film must fit both the device's largest buffer and its largest storage binding.
  const std::uint64_t bytes = std::uint64_t(width) * height * 12;  // 64-bit: 3 words a texel
  if (bytes > job.device.limits().max_storage_buffer_binding_size || bytes > job.device.limits().max_buffer_size)
    return std::unexpected(fmt::format("invalid frame size {}x{}: the film needs {} bytes, the device binds at most {}",
                                       width, height, bytes, job.device.limits().max_storage_buffer_binding_size));
  job.words = std::size_t(bytes / 4);
  using U = gpu::BufferUsage;
  auto film = job.device.create_buffer({l.film, bytes, U::storage | U::copy_src | U::copy_dst});
  if (!film) return std::unexpected(film.error());
  job.film = *film;
  auto uniforms = job.device.create_buffer({l.uniforms, sizeof(Uniforms), U::uniform | U::copy_dst});
  if (!uniforms) return std::unexpected(uniforms.error());
  job.uniforms = *uniforms;
  // Binding 0 is the uniform block and binding 1 the film, the same numbering the bind group below
  // uses.
  auto layout = job.device.create_bind_group_layout(
      {l.bgl, {{0, gpu::Stage::compute, gpu::BindingType::uniform_buffer}, {1, gpu::Stage::compute, gpu::BindingType::storage_buffer}}});
  if (!layout) return std::unexpected(layout.error());
  auto source = resources::text("shaders/burst.comp");
  if (!source) return std::unexpected(source.error());
  auto module = job.device.create_shader_module({"burst.comp", gpu::Stage::compute, *source, {}});
  if (!module) return std::unexpected(module.error());
  auto pipeline = job.device.create_compute_pipeline({l.pipeline, {*layout}, *module});
  if (!pipeline) return std::unexpected(pipeline.error());
  job.pipeline = *pipeline;
  auto group = job.device.create_bind_group(
      {l.bg, *layout, {{0, gpu::BufferBinding{job.uniforms}}, {1, gpu::BufferBinding{job.film}}}});
  if (!group) return std::unexpected(group.error());
  job.bind_group = *group;
  return job;
}

// Zeroes the film, then integrates every particle into it, one dispatch per chunk of the plan.
std::expected<void, std::string> integrate(Job& job, const Labels& l, Uniforms u) {
  auto encoder = job.device.create_command_encoder(l.dispatch);
  if (!encoder) return std::unexpected(encoder.error());
  // The clear goes in its own submission ahead of every dispatch, so particles accumulate into a
  // zeroed film. Without it, a job reused across frames would add onto the previous frame.
  encoder->clear_buffer(job.film);
  auto cleared = encoder->finish();
  if (!cleared) return std::unexpected(cleared.error());
  if (auto r = job.queue.submit(*cleared); !r) return r;
  // u is a copy, so setting base per chunk leaves the caller's value alone. A count of 0 gives an
  // empty plan, and only the clear runs.
  for (const auto& d : plan(u.count)) {
    u.base = d.base;
    // The uniform write and its dispatch go to the same queue in that order, so each chunk's
    // dispatch reads its own base.
    if (auto w = job.queue.write_buffer(job.uniforms, 0, std::as_bytes(std::span(&u, 1))); !w) return w;
    auto enc = job.device.create_command_encoder(l.dispatch);
    if (!enc) return std::unexpected(enc.error());
    auto pass = enc->begin_compute_pass(l.dispatch);
    pass.set_pipeline(job.pipeline);
    pass.set_bind_group(0, job.bind_group);
    pass.dispatch_workgroups(d.groups);
    pass.end();
    auto cb = enc->finish();
    if (!cb) return std::unexpected(cb.error());
    if (auto r = job.queue.submit(*cb); !r) return r;
  }
  // Waits for the queue, so the film is complete before the caller copies it out.
  return job.device.poll_wait();
}

float smooth(float e0, float e1, float v) {
  float t = std::clamp((v - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

float luma(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

}  // namespace

// t = 0 gives 40 steps and t = 2 gives 92. From about t = 5.4 on, the count is capped at 180.
std::uint32_t substeps(float t) {
  float steps = std::min(26.0f * t + 40.0f, 180.0f);
  return steps >= 0.0f ? std::uint32_t(steps) : 0u;  // NaN and negatives: 0
}

// 600,000 particles get 0.02 each and 1,200,000 get 0.01. A count of 0 is treated as 1.
float energy(std::uint32_t count) { return (600000.0f / float(std::max<std::uint32_t>(count, 1))) * 0.02f; }

Uniforms pack(std::uint32_t width, std::uint32_t height, std::uint32_t count, std::uint32_t seed, float t, int frame) {
  Uniforms u;
  u.width = width;
  u.height = height;
  u.count = count;
  u.seed = seed;
  u.t = t;
  u.substeps = substeps(t);
  // A negative frame adds nothing. Frame 50 at t = 4 gives 0.4 + 0.3 = 0.7.
  u.field_time = 0.1f * t + (frame >= 0 ? 0.006f * float(frame) : 0.0f);
  u.energy = energy(count);
  return u;
}

float anim_time(std::uint32_t i, std::uint32_t frames) {
  // A single frame, or none, is shown at the final time.
  if (frames < 2) return 4.0f;
  float p = float(i) / float(frames - 1);
  // An ease-out from 0.12 at the first frame to 4.0 at the last. With 11 frames, frame 5 has p =
  // 0.5 and lands at about 3.16, so the early frames change fastest.
  return 0.12f + 3.88f * (1.0f - std::pow(1.0f - p, 2.2f));
}

std::vector<Dispatch> plan(std::uint32_t count) {
  std::vector<Dispatch> out;
  // Rounds up to whole groups. A count of 20,000,000 needs 78,125 groups, which become two
  // dispatches: base 0 with 65,535 groups, then base 16,776,960 with 12,590.
  const std::uint64_t groups = (std::uint64_t(count) + group_size - 1) / group_size;
  for (std::uint64_t first = 0; first < groups; first += max_groups)
    out.push_back({std::uint32_t(first * group_size), std::uint32_t(std::min<std::uint64_t>(groups - first, max_groups))});
  return out;
}

// Copies the film into a map-readable staging buffer and decodes each little word as fixed point
// with 12 fractional bits.
std::expected<std::vector<float>, std::string> readback(gpu::Device& device, gpu::Queue& queue, const gpu::Buffer& film,
                                                        std::size_t words) {
  auto staging = device.create_buffer({"burst-staging", std::uint64_t(words) * 4,
                                       gpu::BufferUsage::map_read | gpu::BufferUsage::copy_dst});
  if (!staging) return std::unexpected(staging.error());
  auto encoder = device.create_command_encoder("");
  if (!encoder) return std::unexpected(encoder.error());
  encoder->copy_buffer_to_buffer(film, 0, *staging, 0, std::uint64_t(words) * 4);
  auto cb = encoder->finish();
  if (!cb) return std::unexpected(cb.error());
  if (auto r = queue.submit(*cb); !r) return std::unexpected(r.error());
  auto bytes = staging->map_read();
  if (!bytes) return std::unexpected(bytes.error());
  std::vector<float> out(words);
  const auto* w = reinterpret_cast<const unsigned char*>(bytes->data());
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word;
    std::memcpy(&word, w + i * 4, 4);
    // A word of 4096 becomes 1.0 and a word of 6144 becomes 1.5.
    out[i] = float(word) * (1.0f / 4096.0f);
  }
  staging->unmap();
  return out;
}

util::Image8 grade(std::span<const float> film, std::uint32_t width, std::uint32_t height) {
  const std::size_t n = std::size_t(width) * height;
  util::Image8 out{width, height, 3, std::vector<std::uint8_t>(n * 3, 0)};
  // An empty frame or a film too short for it yields an all-black image of the requested size.
  if (n == 0 || film.size() < n * 3) return out;
  std::vector<float> img(n * 3);
  // A fixed exposure of 0.15 is applied before any other step.
  for (std::size_t i = 0; i < n * 3; ++i) img[i] = film[i] * 0.15f;
  // The blur radii scale with width. At 1920 they are 8 and 32; at 320 they are 2 and 5, because
  // of the minimums.
  const std::size_t ra = std::max<std::size_t>(width / 240, 2), rb = std::max<std::size_t>(width / 60, 4);
  std::vector<float> channel(n);
  for (int c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < n; ++i) channel[i] = img[i * 3 + c];
    auto a = offscreen::box_blur(channel, width, height, ra);
    auto b = offscreen::box_blur(channel, width, height, rb);
    // Each channel gains a small fraction of a tight and a wide blur of itself, which adds glow
    // around bright areas.
    for (std::size_t i = 0; i < n; ++i) img[i * 3 + c] += 0.035f * a[i] + 0.02f * b[i];
  }
  // Each texel depends only on its own values and its coordinates, so row ranges can run in any
  // order or split with the same result.
  util::parallel_for(height, 0, 16, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      float* v = &img[(y * width + x) * 3];
      float l = luma(v[0], v[1], v[2]);
      // Spreads each channel 15% further from the luma, then clips negatives at 0.
      for (int c = 0; c < 3; ++c) v[c] = std::max(l + (v[c] - l) * 1.15f, 0.0f);
      float l1 = luma(v[0], v[1], v[2]);
      if (l1 > 0.0001f) {
        // Scales all three channels by one factor, which keeps their ratios. Luma 1 gives k ≈
        // 0.778 and luma 3.5 gives k = 0.5.
        float k = (l1 / (1.0f + l1 / 3.5f)) / l1;
        for (int c = 0; c < 3; ++c) v[c] *= k;
      }
      float l2 = luma(v[0], v[1], v[2]);
      // Bright texels shift toward red and away from blue. Dark ones, where s3 is near 0, gain up
      // to 12% blue.
      float s1 = smooth(0.7f, 1.9f, l2), s2 = smooth(0.5f, 1.6f, l2), s3 = smooth(0.02f, 0.5f, l2);
      v[0] *= (1.0f + 0.3f * s1) * (1.0f + 0.12f * s2);
      v[1] *= 1.0f + 0.05f * s1;
      v[2] *= (1.0f - 0.1f * s2) * (1.0f - 0.45f * s1) * (1.0f + 0.12f * (1.0f - s3));
      // The hash depends only on x and y, so the grain pattern is identical in every frame and
      // every run.
      std::uint32_t h = (std::uint32_t(x) * 0x7B5u) ^ ((std::uint32_t(y) * 0x243Du) ^ 0x9E3779B9u);
      h ^= h << 13;
      h ^= h >> 17;
      h ^= h << 5;
      // The grain spans about ±1.6 of one 8-bit step.
      float g = 1.6f * (2.0f * float(h & 0xFFFFu) / 65535.0f - 1.0f) / 255.0f;
      for (int c = 0; c < 3; ++c) {
        float xv = std::max(v[c], 0.0f);
        // This rational curve maps 0 to 0 and rises toward 1, and the min caps it there.
        float f = std::min(xv * (2.51f * xv + 0.03f) / (xv * (2.43f * xv + 0.59f) + 0.14f), 1.0f);
        // Input that maps below 0.02 is clamped to black, and the rest is stretched back over 0 to
        // 1.
        float uu = std::max((f - 0.02f) / 0.98f, 0.0f);
        // Blends a linear ramp with a smoothstep for extra midtone contrast, then applies a 1/2.2
        // gamma.
        float cc = 0.65f * uu + 0.35f * uu * uu * (3.0f - 2.0f * uu);
        float value = std::pow(cc, 1.0f / 2.2f);
        // fmax/fmin so a NaN from the film gives 0, never an undefined conversion.
        out.pixels[(y * width + x) * 3 + c] = std::uint8_t(std::fmin(std::fmax(value + g, 0.0f), 1.0f) * 255.0f);
      }
    }
  });
  return out;
}

std::expected<void, std::string> render_burst_to_png(const std::string& path, std::uint32_t count, std::uint32_t width,
                                                     std::uint32_t height, std::uint32_t seed, float t) {
  // A million particles take a while: a file that cannot be written is refused before them.
  if (auto ready = util::check_png_output(path); !ready) return std::unexpected("failed to write PNG: " + ready.error());
  // The output path is checked before the device opens, so a bad path costs no GPU work.
  auto job = open_job(still_labels, width, height);
  if (!job) return std::unexpected(job.error());
  Uniforms u = pack(width, height, count, seed, t);
  log().info("integrating {} particles, {} steps, t={} at {}x{} ...", count, u.substeps, t, width, height);
  if (auto r = integrate(*job, still_labels, u); !r) return r;
  auto film = readback(job->device, job->queue, job->film, job->words);
  if (!film) return std::unexpected(film.error());
  auto image = grade(*film, width, height);
  if (auto w = util::write_png(path, image.pixels, width, height, 3); !w) return std::unexpected("failed to write PNG: " + w.error());
  log().info("wrote {}", path);
  return {};
}

std::expected<void, std::string> render_burst_anim(const std::string& dir, std::uint32_t frames, std::uint32_t count,
                                                   std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  // Said before any work, with the folder's own reason: the first write could only say the file
  // is missing.
  if (auto made = util::make_folder(dir); !made) return std::unexpected("failed to write frame: " + made.error());
  auto job = open_job(anim_labels, width, height);
  if (!job) return std::unexpected(job.error());
  // One job serves every frame. Its pipeline and buffers are built once, and integrate re-zeroes
  // the film for each frame.
  for (std::uint32_t i = 0; i < frames; ++i) {
    float t = anim_time(i, frames);
    // The frame index is clamped to int's range before it reaches pack's field-time offset.
    if (auto r = integrate(*job, anim_labels, pack(width, height, count, seed, t, int(std::min<std::uint32_t>(i, 0x7FFFFFFF))));
        !r)
      return r;
    auto film = readback(job->device, job->queue, job->film, job->words);
    if (!film) return std::unexpected(film.error());
    auto image = grade(*film, width, height);
    auto path = offscreen::frame_path(dir, i);
    if (auto w = util::write_png(path, image.pixels, width, height, 3); !w)
      return std::unexpected("failed to write frame: " + w.error());
    // Progress is logged every fifteenth frame and on the last. With zero frames the loop never
    // runs, and only the closing line is logged.
    if (i % 15 == 0 || i + 1 == frames) log().info("  frame {}/{}  t={:.2f}", i, frames, t);
  }
  log().info("wrote {} frames to {}/", frames, dir);
  return {};
}

}  // namespace burst
