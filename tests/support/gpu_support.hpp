#pragma once
// The one way GPU tests get a device. A test program opens one device and shares it between its
// tests. When no Vulkan device exists the tests skip, unless KORVANE_REQUIRE_GPU=1 (CI), where
// they fail instead. A test also fails when the Vulkan validation layer (or the loader) reported
// anything while it ran.
#include <gtest/gtest.h>

#include "gpu/gpu.hpp"

namespace testsupport {

// The shared device, opened on first use; nullptr with `why` set when there is none.
gpu::DeviceQueue* shared_gpu(std::string* why = nullptr);

// Fixture for GPU tests: `device` and `queue` are ready in the test body.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  gpu::Device device;
  gpu::Queue queue;

 private:
  std::uint64_t validation_before_ = 0;
};

// Adds a test failure when the validation layer reported anything since `count_before`
// (a value of gpu::validation_message_count()).
void expect_no_validation_since(std::uint64_t count_before);

// True when KORVANE_REQUIRE_GPU is "1".
bool gpu_required();

}  // namespace testsupport
