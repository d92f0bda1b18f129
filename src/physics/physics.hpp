#pragma once
// Drop physics for the slab world's stone: a sphere let fall onto an infinite plane, one fixed
// step per frame, on the entity store. The answer is one height offset per frame above the
// stone's resting place.
#include <cstdint>
#include <vector>

#include "ecs/ecs.hpp"

namespace physics {

// Offsets of a sphere of `radius` dropped from `drop_height` above its resting height `rest_y`
// (its centre rests at rest_y on the plane y = rest_y - radius), with the given restitution and
// time step. Each offset is the state after that frame's step (gravity 9.81, velocity damped by
// 0.999 a step, then contacts), so the first is already below `drop_height`. No frames give an
// empty list. The same arguments always give the same offsets.
[[nodiscard]] std::vector<float> drop_offsets(std::uint32_t frames, float rest_y, float radius, float drop_height,
                                              float restitution, float dt);

// One contact pass: every moving sphere is pushed back out of every plane (its inward speed
// reversed and scaled by its restitution, its tangential speed reduced by the plane's friction),
// then overlapping pairs of moving spheres are separated and given an impulse.
void collide(ecs::World& world);

}  // namespace physics
