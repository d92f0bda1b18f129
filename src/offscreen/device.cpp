// The headless GPU device of a render job, and the one place KORVANE_RT turns on ray queries.
#include "offscreen/offscreen.hpp"

#include <cstdio>

#include "logging/logging.hpp"
#include "util/env.hpp"
#include "util/term.hpp"

namespace offscreen {

// Texture format features are requested unconditionally, whatever the environment says.
DeviceExtras rt_device_extras(const gpu::AdapterCaps& adapter) {
  DeviceExtras extras;
  extras.features = gpu::Feature::texture_adapter_specific_format_features;
  extras.limits = gpu::Limits::defaults();
  // Large meshes bind as long as the adapter allows them.
  extras.limits.max_storage_buffer_binding_size = adapter.limits.max_storage_buffer_binding_size;
  extras.limits.max_buffer_size = adapter.limits.max_buffer_size;

  // Ray queries need both the KORVANE_RT switch and adapter support. A request the adapter cannot
  // meet only logs a warning and keeps the base features; support without a request stays silent.
  bool requested = util::env_on("KORVANE_RT");
  bool offered = gpu::has(adapter.features, gpu::Feature::ray_query);
  auto& log = logging::get("korvane::offscreen");
  if (requested && offered) {
    log.info("RT cores: ray query features enabled");
    extras.features = extras.features | gpu::Feature::ray_query;
    // Only with ray queries on is the device marked experimental, and the acceleration-structure
    // limits are raised from the defaults to the adapter's own.
    extras.experimental = true;
    extras.limits.max_blas_primitive_count = adapter.limits.max_blas_primitive_count;
    extras.limits.max_blas_geometry_count = adapter.limits.max_blas_geometry_count;
    extras.limits.max_tlas_instance_count = adapter.limits.max_tlas_instance_count;
    extras.limits.max_acceleration_structures_per_shader_stage =
        adapter.limits.max_acceleration_structures_per_shader_stage;
  } else if (requested) {
    log.warn("KORVANE_RT=1 but adapter lacks ray query; software BVH");
  }
  return extras;
}

gpu::Result<gpu::DeviceQueue> open_headless_device(std::string_view label, std::string_view line_prefix,
                                                   const HeadlessOptions& options) {
  // Without any driver, creating the instance is what fails.
  auto instance = gpu::Instance::create();
  // Instance and adapter failures share the "no GPU adapter: " prefix, so callers see one message
  // shape.
  if (!instance) return std::unexpected("no GPU adapter: " + instance.error());
  auto adapter = instance->request_adapter({gpu::PowerPreference::high_performance, false});
  if (!adapter) return std::unexpected("no GPU adapter: " + adapter.error());
  auto& log = logging::get(options.log_target);
  // The GPU line is named by line_prefix, or by the label when the prefix is empty.
  if (log.should_log(spdlog::level::info)) log.info("{} GPU: {}", line_prefix.empty() ? label : line_prefix, adapter->caps().name);
  // A plain device skips the extras entirely: no features, default limits, not experimental, and
  // KORVANE_RT is never read.
  if (options.plain) return adapter->request_device({std::string(label), gpu::Feature::none, gpu::Limits::defaults(), false});
  auto extras = rt_device_extras(adapter->caps());
  return adapter->request_device({std::string(label), extras.features, extras.limits, extras.experimental});
}

gpu::DeviceQueue headless_device(std::string_view label, std::string_view line_prefix) {
  auto device = open_headless_device(label, line_prefix);
  // On failure the error is printed alone on standard error and the process ends with
  // gpu_failure_exit; on success the device and queue are moved out.
  if (!device) {
    util::put_line(stderr, device.error());
    std::exit(gpu_failure_exit);
  }
  return std::move(*device);
}

}  // namespace offscreen
