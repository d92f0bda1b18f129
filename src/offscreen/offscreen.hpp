#pragma once
// Headless rendering: the GPU device a job owns for its whole run. (The look pipeline and the
// job functions of this module live in their own files.)
#include <cstdlib>
#include <string>
#include <string_view>

#include "gpu/gpu.hpp"

namespace offscreen {

// What a device request asks for beyond the defaults: the adapter-specific texture format
// features always; ray queries (with the experimental opt-in and the adapter's four ray-tracing
// limits) only when KORVANE_RT is exactly "1" and the adapter offers them. The largest storage
// binding and buffer sizes are always the adapter's.
struct DeviceExtras {
  gpu::Feature features = gpu::Feature::none;
  gpu::Limits limits;
  bool experimental = false;
};

// Reads only the adapter record and KORVANE_RT. Logs on "korvane::offscreen" when KORVANE_RT is
// on: one info line when ray queries are enabled, one warning when the adapter lacks them.
[[nodiscard]] DeviceExtras rt_device_extras(const gpu::AdapterCaps& adapter);

// Exit status of a run stopped by a missing GPU adapter or device.
inline constexpr int gpu_failure_exit = 101;

// Opens a device and queue without a window: a high-performance adapter (no fallback adapter
// forced, no surface), "{label} GPU: {adapter}" logged at info, the extras above, the label on
// the device. Errors read "no GPU adapter: {reason}" or "request_device failed: {reason}".
// `line_prefix` replaces the label in the adapter line where a job's table says so ("gem" for the
// device "gem-device").
// `plain` asks for the default limits and no optional feature (renderers that need nothing more);
// `log_target` is where the adapter line goes.
struct HeadlessOptions {
  bool plain = false;
  std::string_view log_target = "korvane::offscreen";
};
[[nodiscard]] gpu::Result<gpu::DeviceQueue> open_headless_device(std::string_view label, std::string_view line_prefix = {},
                                                                const HeadlessOptions& options = {});

// The same, but a failure stops the run: the message on standard error, exit status 101.
[[nodiscard]] gpu::DeviceQueue headless_device(std::string_view label, std::string_view line_prefix = {});

}  // namespace offscreen
