/*
 * Steps a small rigid-body world held in the entity store. integrate adds gravity and damping to
 * each moving body's velocity and then moves it. collide then gathers the plane colliders and the
 * moving spheres, pushes spheres out of planes and resolves sphere pairs. Drop builds a world of
 * one stone and one ground and runs those two functions in that order on each step. drop_offsets
 * records the stone's height after each step. A body counts as moving only when its mass is
 * positive.
 */
#include "physics/physics.hpp"

#include <algorithm>
#include <cmath>

#include "gem/vecmath.hpp"

namespace physics {
namespace {

using ecs::ComponentKind;
using gem::detail::dot3;

constexpr float GRAVITY = 9.81f;
constexpr float DAMPING = 0.999f;

struct PlaneContact {
  glm::vec3 normal;
  float d;
  float friction;
};

struct Body {
  ecs::Entity e;
  float radius;
};

// A null body, or one whose mass is 0 or less, counts as static; this also keeps the 1 / mass in
// sphere_pair finite.
bool moving(const ecs::RigidBody* body) { return body && body->mass > 0.0f; }

glm::vec3 velocity_of(ecs::World& world, ecs::Entity e) {
  const auto* v = world.get<ecs::LinearVel>(e);
  return v ? v->v : glm::vec3(0.0f);
}

void integrate(ecs::World& world, float dt) {
  const float g = GRAVITY * dt;
  for (ecs::Entity e : world.query({ComponentKind::rigid_body, ComponentKind::linear_vel, ComponentKind::transform})) {
    if (!moving(world.get<ecs::RigidBody>(e))) continue;
    auto& v = world.get<ecs::LinearVel>(e)->v;
    auto& p = world.get<ecs::Transform>(e)->translation;
    // The velocity updates first and the position uses the new velocity. With dt = 1/60 from rest,
    // v becomes 0.999 × −0.1635 ≈ −0.163, and the stone drops about 0.0027 in the first step.
    v = DAMPING * (v + glm::vec3(0.0f, -g, 0.0f));
    p += dt * v;
  }
}

void sphere_against_planes(ecs::World& world, const Body& s, const std::vector<PlaneContact>& planes) {
  glm::vec3 p = world.get<ecs::Transform>(s.e)->translation;
  glm::vec3 v = velocity_of(world, s.e);
  const float e = world.get<ecs::RigidBody>(s.e)->restitution;
  for (const PlaneContact& plane : planes) {
    const glm::vec3 n = plane.normal;
    // The signed gap between the sphere's surface and the plane; for the Drop ground it equals the
    // centre height minus rest_y.
    const float depth = dot3(p, n) + plane.d - s.radius;
    if (!(depth < 0.0f)) continue;
    // Moves the centre out along the normal by the penetration, so it ends exactly on the surface.
    p = p - n * depth;
    const float vn = dot3(v, n);
    // Only inward motion is changed. The tangential part is scaled by 1 − friction and the normal
    // part is reversed and scaled by restitution, so a friction of 1 stops sliding entirely.
    if (vn < 0.0f) v = (1.0f - plane.friction) * (v - vn * n) - e * vn * n;
  }
  world.get<ecs::Transform>(s.e)->translation = p;
  // The resolved velocity is written back through insert; velocity_of reads a missing LinearVel as
  // zero.
  world.insert(s.e, ecs::LinearVel{v});
}

void sphere_pair(ecs::World& world, const Body& a, const Body& b) {
  glm::vec3& pa = world.get<ecs::Transform>(a.e)->translation;
  glm::vec3& pb = world.get<ecs::Transform>(b.e)->translation;
  const glm::vec3 delta = pb - pa;
  const float dist = std::sqrt(dot3(delta, delta));
  // Coincident centres give no usable normal, so the pair is skipped.
  if (!(dist > 0.000001f)) return;
  const float overlap = a.radius + b.radius - dist;
  if (!(overlap > 0.0f)) return;
  const glm::vec3 n = delta / dist;
  const auto& ba = *world.get<ecs::RigidBody>(a.e);
  const auto& bb = *world.get<ecs::RigidBody>(b.e);
  const float wa = 1.0f / ba.mass, wb = 1.0f / bb.mass, w = wa + wb;
  // The separation is split by inverse mass, so two equal masses each move half the overlap.
  pa -= n * (overlap / w) * wa;
  pb += n * (overlap / w) * wb;
  glm::vec3 va = velocity_of(world, a.e), vb = velocity_of(world, b.e);
  const float vn = dot3(vb - va, n);
  if (vn < 0.0f) {
    // The impulse uses the mean restitution of the two bodies and is applied only while they are
    // closing (vn < 0).
    const float j = -(1.0f + (ba.restitution + bb.restitution) / 2.0f) * vn / w;
    va -= n * (j * wa);
    vb += n * (j * wb);
    world.insert(a.e, ecs::LinearVel{va});
    world.insert(b.e, ecs::LinearVel{vb});
  }
}

}  // namespace

void collide(ecs::World& world) {
  std::vector<PlaneContact> planes;
  // A plane needs a rigid body to be gathered, but its mass is not checked, so static grounds are
  // included.
  for (ecs::Entity e : world.query({ComponentKind::collider, ComponentKind::rigid_body})) {
    const auto* plane = std::get_if<ecs::Plane>(&world.get<ecs::Collider>(e)->shape);
    if (!plane) continue;
    const auto* body = world.get<ecs::RigidBody>(e);
    planes.push_back({plane->normal, plane->d, body ? body->friction : 1.0f});
  }
  std::vector<Body> spheres;
  for (ecs::Entity e : world.query({ComponentKind::rigid_body, ComponentKind::collider, ComponentKind::transform})) {
    if (!moving(world.get<ecs::RigidBody>(e))) continue;
    if (const auto* sphere = std::get_if<ecs::Sphere>(&world.get<ecs::Collider>(e)->shape)) spheres.push_back({e, sphere->radius});
  }
  // Every plane contact is resolved before any sphere pair, and pairs go in index order, so each
  // later pair sees the earlier corrections.
  for (const Body& s : spheres) sphere_against_planes(world, s, planes);
  for (std::size_t i = 0; i < spheres.size(); ++i)
    for (std::size_t k = i + 1; k < spheres.size(); ++k) sphere_pair(world, spheres[i], spheres[k]);
}

Drop::Drop(float rest_y, float radius, float drop_height, float restitution, float dt) : rest_y_(rest_y), dt_(dt) {
  stone_ = world_.spawn();
  world_.insert(stone_, ecs::Transform{.translation = {0.0f, drop_height + rest_y, 0.0f}});
  world_.insert(stone_, ecs::LinearVel{});
  world_.insert(stone_, ecs::RigidBody{1.0f, restitution, 0.6f});
  world_.insert(stone_, ecs::Collider{ecs::Sphere{radius}});
  const ecs::Entity ground = world_.spawn();
  world_.insert(ground, ecs::Transform{.translation = {0.0f, rest_y - radius, 0.0f}});
  world_.insert(ground, ecs::RigidBody{0.0f, 0.0f, 1.0f});
  // The plane y + (radius − rest_y) = 0 lies at y = rest_y − radius, where the stone's centre
  // rests at rest_y.
  world_.insert(ground, ecs::Collider{ecs::Plane{{0.0f, 1.0f, 0.0f}, radius - rest_y}});
}

float Drop::step() {
  integrate(world_, dt_);
  collide(world_);
  // Zero means resting; with drop_height 2 the offset starts at 2 before the first step.
  return world_.get<ecs::Transform>(stone_)->translation.y - rest_y_;
}

std::vector<float> drop_offsets(std::uint32_t frames, float rest_y, float radius, float drop_height, float restitution,
                                float dt) {
  Drop drop(rest_y, radius, drop_height, restitution, dt);
  std::vector<float> offsets;
  // The reservation is capped at 65,536 so that a huge frame count does not reserve everything up
  // front; push_back grows the list past the cap.
  offsets.reserve(std::min<std::uint32_t>(frames, 1u << 16));
  for (std::uint32_t f = 0; f < frames; ++f) offsets.push_back(drop.step());
  return offsets;
}

}  // namespace physics
