// The drop physics on the entity store: the stone's height offsets frame by frame, and the
// store's queries.
#include <algorithm>
#include <bit>
#include <cmath>

#include <gtest/gtest.h>

#include "ecs/ecs.hpp"
#include "physics/physics.hpp"

namespace {

using ecs::ComponentKind;

// The command line's drop: rest -0.07, radius 0.8, height 2.5, restitution 0.25, 60 frames a second.
std::vector<float> command_line_drop(std::uint32_t frames, float height = 2.5f, float restitution = 0.25f) {
  return physics::drop_offsets(frames, -0.07f, 0.8f, height, restitution, 1.0f / 60.0f);
}

TEST(Drop, CommandLineConstants) {
  const auto y = command_line_drop(90);
  ASSERT_EQ(y.size(), 90u);
  EXPECT_NEAR(y[0], 2.49728f, 1e-5f);
  EXPECT_LT(y[0], 2.5f);
  // Step n is entry n - 1: the first contact is step 43, the next landing step 63.
  for (int i = 0; i < 42; ++i) EXPECT_GT(y[i], 0.0f) << i;
  EXPECT_NEAR(y[42], 0.0f, 1e-6f);
  const auto peak = std::max_element(y.begin() + 43, y.begin() + 62);
  EXPECT_NEAR(*peak, 0.1357f, 5e-4f);
  EXPECT_NEAR(peak - y.begin() + 1, 53, 1);
  for (int i = 43; i < 62; ++i) EXPECT_GT(y[i], 0.0f) << i;
  EXPECT_NEAR(y[62], 0.0f, 1e-6f);
  for (std::size_t i = 66; i < y.size(); ++i) EXPECT_NEAR(y[i], 0.0f, 1e-6f) << i;
  for (float v : y) EXPECT_GE(v, -1e-6f);
  EXPECT_EQ(command_line_drop(90), y) << "the same arguments give the same offsets";
  EXPECT_EQ(command_line_drop(10), std::vector<float>(y.begin(), y.begin() + 10));
}

// The offsets of the command line's 70-frame drop, pinned bit for bit (FNV-1a over their bytes)
// when the list was still computed whole before the first frame: stepping the drop as frames go
// must give the same frames.
TEST(Drop, SeventyFramesKeepTheirBits) {
  const auto y = command_line_drop(70);
  std::uint64_t hash = 14695981039346656037ull;
  for (float v : y) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) hash = (hash ^ ((b >> (8 * i)) & 0xffu)) * 1099511628211ull;
  }
  EXPECT_EQ(hash, 0x48c723f13134cee2ull);
}

TEST(Drop, EdgeCases) {
  EXPECT_TRUE(command_line_drop(0).empty());
  for (float v : command_line_drop(50, 0.0f)) EXPECT_NEAR(v, 0.0f, 1e-6f);
  // Restitution 0: dead stop at the first contact.
  const auto dead = command_line_drop(120, 2.5f, 0.0f);
  for (std::size_t i = 42; i < dead.size(); ++i) EXPECT_NEAR(dead[i], 0.0f, 1e-6f) << i;
  // Restitution 1: keeps bouncing, each rebound a little lower (damping).
  const auto live = command_line_drop(600, 2.5f, 1.0f);
  std::vector<float> peaks;
  for (std::size_t i = 1; i + 1 < live.size(); ++i)
    if (live[i] > live[i - 1] && live[i] >= live[i + 1] && live[i] > 0.01f) peaks.push_back(live[i]);
  ASSERT_GE(peaks.size(), 3u);
  for (std::size_t i = 1; i < peaks.size(); ++i) EXPECT_LT(peaks[i], peaks[i - 1]);
  EXPECT_GT(peaks.back(), 1.0f);
  for (float v : live) EXPECT_GE(v, -1e-6f);
}

TEST(World, Query) {
  ecs::World w;
  const ecs::Entity a = w.spawn(), b = w.spawn(), c = w.spawn();
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(c, 2u);
  w.insert(a, ecs::Transform{});
  w.insert(b, ecs::Transform{});
  w.insert(b, ecs::RigidBody{2.0f, 0.5f, 0.1f});
  w.insert(c, ecs::RigidBody{});

  auto sorted = [](std::vector<ecs::Entity> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(w.query({ComponentKind::transform})), (std::vector<ecs::Entity>{a, b}));
  EXPECT_EQ(sorted(w.query({ComponentKind::rigid_body})), (std::vector<ecs::Entity>{b, c}));
  EXPECT_EQ(w.query({ComponentKind::transform, ComponentKind::rigid_body}), (std::vector<ecs::Entity>{b}));
  EXPECT_EQ(sorted(w.query({})), (std::vector<ecs::Entity>{a, b, c}));
  EXPECT_TRUE(w.query({ComponentKind::collider}).empty());
  EXPECT_TRUE(w.query({ComponentKind::transform, ComponentKind::angular_vel}).empty());
  EXPECT_TRUE(w.has(b, ComponentKind::rigid_body));
  EXPECT_FALSE(w.has(a, ComponentKind::rigid_body));

  w.insert(b, ecs::RigidBody{5.0f, 0.0f, 0.0f});
  EXPECT_EQ(w.get<ecs::RigidBody>(b)->mass, 5.0f);
  EXPECT_EQ(w.query({ComponentKind::rigid_body}).size(), 2u);
}

TEST(Collide, TwoSpheresSeparateAndExchangeSpeed) {
  ecs::World w;
  const ecs::Entity a = w.spawn(), b = w.spawn();
  w.insert(a, ecs::Transform{.translation = {0, 0, 0}});
  w.insert(b, ecs::Transform{.translation = {1.5f, 0, 0}});
  w.insert(a, ecs::LinearVel{{1, 0, 0}});
  w.insert(b, ecs::LinearVel{{-1, 0, 0}});
  for (ecs::Entity e : {a, b}) {
    w.insert(e, ecs::RigidBody{1.0f, 1.0f, 0.0f});
    w.insert(e, ecs::Collider{ecs::Sphere{1.0f}});
  }
  physics::collide(w);
  EXPECT_NEAR(w.get<ecs::Transform>(a)->translation.x, -0.25f, 1e-6f);
  EXPECT_NEAR(w.get<ecs::Transform>(b)->translation.x, 1.75f, 1e-6f);
  EXPECT_NEAR(w.get<ecs::LinearVel>(a)->v.x, -1.0f, 1e-6f);
  EXPECT_NEAR(w.get<ecs::LinearVel>(b)->v.x, 1.0f, 1e-6f);
}

}  // namespace
