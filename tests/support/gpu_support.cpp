#include "support/gpu_support.hpp"

#include <optional>

#include "offscreen/offscreen.hpp"
#include "util/env.hpp"

namespace testsupport {

bool gpu_required() { return util::env_on("KORVANE_REQUIRE_GPU"); }

gpu::DeviceQueue* shared_gpu(std::string* why) {
  // Opened once per test program; a missing adapter is remembered so every test reports it.
  static std::optional<gpu::Result<gpu::DeviceQueue>> opened;
  if (!opened) opened = offscreen::open_headless_device("test");
  if (*opened) return &**opened;
  if (why) *why = opened->error();
  return nullptr;
}

void GpuTest::SetUp() {
  validation_before_ = gpu::validation_message_count();
  std::string why;
  auto* gpu = shared_gpu(&why);
  if (!gpu) {
    // A device that exists but refuses us is a failure everywhere; only a machine without any
    // adapter may skip, and not in CI.
    if (gpu_required() || !why.starts_with("no GPU adapter")) GTEST_FAIL() << why;
    GTEST_SKIP() << why;
  }
  device = gpu->device;
  queue = gpu->queue;
}

void GpuTest::TearDown() {
  if (device) {
    // Finish the test's GPU work so that messages it causes land in this test.
    auto done = device.poll_wait();
    EXPECT_TRUE(done) << done.error();
  }
  expect_no_validation_since(validation_before_);
}

void expect_no_validation_since(std::uint64_t count_before) {
  auto count = gpu::validation_message_count();
  EXPECT_EQ(count, count_before) << "Vulkan validation reported " << (count - count_before)
                                 << " message(s); last: " << gpu::last_validation_message();
}

}  // namespace testsupport
