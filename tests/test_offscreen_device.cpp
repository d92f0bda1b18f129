// The headless job device: which extras KORVANE_RT asks for (with made-up adapter records for the
// ray-query side), the adapter log line, and the stop without any driver.
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "logging/logging.hpp"
#include "offscreen/offscreen.hpp"
#include "support/gpu_support.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/env.hpp"

namespace {

using testsupport::LogCapture;

// Builds an adapter description with every limit nonzero, so tests can tell copied limits from
// defaulted ones. The ray flag adds the ray_query feature and changes the name.
gpu::AdapterCaps fake_adapter(bool ray) {
  gpu::AdapterCaps caps;
  caps.name = ray ? "fake rt gpu" : "fake gpu";
  caps.type = gpu::DeviceType::discrete;
  caps.features = gpu::Feature::texture_adapter_specific_format_features;
  if (ray) caps.features = caps.features | gpu::Feature::ray_query;
  // The storage binding size is the largest signed 32-bit value, and the buffer size is 2^40.
  caps.limits.max_storage_buffer_binding_size = 2147483647;
  caps.limits.max_buffer_size = 1ull << 40;
  caps.limits.max_blas_primitive_count = 1u << 29;
  caps.limits.max_blas_geometry_count = 1u << 24;
  caps.limits.max_tlas_instance_count = 1u << 24;
  caps.limits.max_acceleration_structures_per_shader_stage = 16;
  return caps;
}

// Every KORVANE_RT setting other than exactly "1" leaves ray queries off. That covers unset,
// empty, "0", "true", a leading space, "11" and a non-UTF-8 byte. It holds even on an adapter that
// supports them, and nothing is logged.
TEST(RtDeviceExtras, OnlyExactlyOneAsksForRayQueries) {
  const std::optional<std::string> off_values[] = {std::nullopt, "", "0", "true", " 1", "11", "\xff"};
  for (bool ray : {false, true}) {
    for (const auto& value : off_values) {
      // The override holds for one loop pass only; nullopt leaves the variable unset.
      util::EnvOverride env({{"KORVANE_RT", value}});
      // Captures what the offscreen logger emits during this pass.
      LogCapture log("korvane::offscreen");
      auto extras = offscreen::rt_device_extras(fake_adapter(ray));
      // Labels any failure with the value tried, or "unset".
      SCOPED_TRACE(value ? "\"" + *value + "\"" : "unset");
      // Only the base feature the adapter always has is passed through. The experimental flag and
      // the ray-tracing limits stay off or zero.
      EXPECT_EQ(extras.features, gpu::Feature::texture_adapter_specific_format_features);
      EXPECT_FALSE(extras.experimental);
      EXPECT_EQ(extras.limits.max_blas_primitive_count, 0u);
      EXPECT_EQ(extras.limits.max_acceleration_structures_per_shader_stage, 0u);
      EXPECT_EQ(log.text(), "");
    }
  }
}

// Asking for ray queries on an adapter without them produces exactly one warning line. The device
// request is otherwise the same as with the setting off.
TEST(RtDeviceExtras, RequestedWithoutAdapterSupportWarnsOnce) {
  util::EnvOverride env({{"KORVANE_RT", "1"}});
  LogCapture log("korvane::offscreen");
  auto extras = offscreen::rt_device_extras(fake_adapter(false));
  EXPECT_EQ(extras.features, gpu::Feature::texture_adapter_specific_format_features);
  EXPECT_FALSE(extras.experimental);
  EXPECT_EQ(log.text(), "warning KORVANE_RT=1 but adapter lacks ray query; software BVH\n");
}

// With the setting on and adapter support, ray_query is added to the base feature and the
// experimental flag is set. All four ray-tracing limits are copied from the adapter, and one info
// line is logged.
TEST(RtDeviceExtras, RequestedWithAdapterSupportEnablesRayQueries) {
  util::EnvOverride env({{"KORVANE_RT", "1"}});
  LogCapture log("korvane::offscreen");
  auto adapter = fake_adapter(true);
  auto extras = offscreen::rt_device_extras(adapter);
  EXPECT_TRUE(gpu::has(extras.features, gpu::Feature::ray_query));
  EXPECT_TRUE(gpu::has(extras.features, gpu::Feature::texture_adapter_specific_format_features));
  EXPECT_TRUE(extras.experimental);
  EXPECT_EQ(extras.limits.max_blas_primitive_count, adapter.limits.max_blas_primitive_count);
  EXPECT_EQ(extras.limits.max_blas_geometry_count, adapter.limits.max_blas_geometry_count);
  EXPECT_EQ(extras.limits.max_tlas_instance_count, adapter.limits.max_tlas_instance_count);
  EXPECT_EQ(extras.limits.max_acceleration_structures_per_shader_stage,
            adapter.limits.max_acceleration_structures_per_shader_stage);
  EXPECT_EQ(log.text(), "info RT cores: ray query features enabled\n");
}

// Whatever KORVANE_RT says and whatever the adapter supports, the storage binding and buffer size
// limits are taken from the adapter.
TEST(RtDeviceExtras, StorageAndBufferSizesAlwaysComeFromTheAdapter) {
  for (const char* value : {"0", "1"}) {
    util::EnvOverride env({{"KORVANE_RT", value}});
    for (bool ray : {false, true}) {
      auto adapter = fake_adapter(ray);
      auto extras = offscreen::rt_device_extras(adapter);
      EXPECT_EQ(extras.limits.max_storage_buffer_binding_size, adapter.limits.max_storage_buffer_binding_size);
      EXPECT_EQ(extras.limits.max_buffer_size, adapter.limits.max_buffer_size);
      // Everything else stays at the defaults.
      EXPECT_EQ(extras.limits.max_bind_groups, 4u);
      EXPECT_EQ(extras.limits.max_compute_invocations_per_workgroup, 256u);
    }
  }
}

// The real device: on the CPU driver the warning path is the one that runs.
class HeadlessDevice : public testsupport::GpuTest {};

// Opens a real headless device labelled "scene" with ray queries requested.
TEST_F(HeadlessDevice, CpuDriverIsAcceptedAndLacksRayQuery) {
  util::EnvOverride env({{"KORVANE_RT", "1"}});
  LogCapture log("korvane::offscreen");
  auto gpu = offscreen::open_headless_device("scene");
  ASSERT_TRUE(gpu) << gpu.error();
  EXPECT_EQ(gpu->device.label(), "scene");
  auto text = log.text();
  // rfind with a start position of 0 only matches at offset 0, so this checks that the log begins
  // with the adapter line.
  EXPECT_EQ(text.rfind("info scene GPU: " + gpu->device.adapter().name + "\n", 0), 0u) << text;
  // The warning is checked only on a CPU-type adapter. Other adapters may really support ray
  // queries and take the info path instead.
  if (gpu->device.adapter().type == gpu::DeviceType::cpu) {
    EXPECT_NE(text.find("warning KORVANE_RT=1 but adapter lacks ray query; software BVH"), std::string::npos);
    EXPECT_FALSE(gpu::has(gpu->device.features(), gpu::Feature::ray_query));
  }
  // The opened device reports the adapter's storage binding size, as the extras rule requires.
  EXPECT_EQ(gpu->device.limits().max_storage_buffer_binding_size,
            gpu->device.adapter().limits.max_storage_buffer_binding_size);
}

TEST_F(HeadlessDevice, AdapterLineOnlyWhenInfoIsLogged) {
  // Runs the gpu_open helper with the label "reel" under a given KORVANE_LOG filter.
  auto run = [](const char* filter) {
    return testsupport::run(testsupport::bin_dir() / "gpu_open", {"reel"}, {std::string("KORVANE_LOG=") + filter});
  };
  auto quiet = run("warn");
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  // At the warn level the info-level adapter line is suppressed.
  EXPECT_EQ(quiet.err.find("GPU:"), std::string::npos) << quiet.err;
  auto chatty = run("info");
  EXPECT_EQ(chatty.exit_code, 0) << chatty.err;
  // At the info level stderr carries "reel GPU: " followed by the first line the helper prints on
  // stdout.
  EXPECT_NE(chatty.err.find("reel GPU: " + chatty.out.substr(0, chatty.out.find('\n'))), std::string::npos)
      << chatty.err;
}

TEST(HeadlessDeviceWithoutDriver, StopsWithNoAdapterAndStatus101) {
  // Pointing both Vulkan loader driver-list variables at a missing file leaves the loader with no
  // driver.
  auto r = testsupport::run(testsupport::bin_dir() / "gpu_open", {"cloud"},
                            {"VK_DRIVER_FILES=/nonexistent/none.json", "VK_ICD_FILENAMES=/nonexistent/none.json"});
  // The helper stops with exit status 101, names the failed instance creation on stderr, and
  // prints nothing on stdout.
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("no GPU adapter: vkCreateInstance"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
