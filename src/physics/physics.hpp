#pragma once
// Drop physics for the slab world's stone: a sphere let fall onto an infinite plane, one fixed
// step per frame, on the entity store. The answer is one height offset per frame above the
// stone's resting place.
#include <cstdint>
#include <vector>

#include "ecs/ecs.hpp"

namespace physics {

// The drop as it runs: a sphere of `radius` let fall from `drop_height` above its resting
// height `rest_y` (its centre rests at rest_y on the plane y = rest_y - radius), with the given
// restitution and time step. Each step applies gravity 9.81, damps the velocity by 0.999, then
// resolves contacts. Stepping as frames are needed lets a sequence of any length start at once.
class Drop {
 public:
  Drop(float rest_y, float radius, float drop_height, float restitution, float dt);
  // Runs one more step and gives the stone's height above its resting place after it.
  [[nodiscard]] float step();

 private:
  ecs::World world_;
  ecs::Entity stone_;
  float rest_y_, dt_;
};

// The first `frames` steps of a Drop with these arguments, one offset each. Each is the state
// after its step, so the first is already below `drop_height`. No frames give an empty list. The
// same arguments always give the same offsets.
[[nodiscard]] std::vector<float> drop_offsets(std::uint32_t frames, float rest_y, float radius, float drop_height,
                                              float restitution, float dt);

// One contact pass: every moving sphere is pushed back out of every plane (its inward speed
// reversed and scaled by its restitution, its tangential speed reduced by the plane's friction),
// then overlapping pairs of moving spheres are separated and given an impulse.
void collide(ecs::World& world);

}  // namespace physics
