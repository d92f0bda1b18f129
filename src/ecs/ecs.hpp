#pragma once
// A small entity-component store. Entities are plain numbers handed out from 0 upward; each
// component kind lives in its own hash map keyed by entity; a query returns the entities that
// hold every kind of a list. Map iteration order is unspecified, so callers must not let it
// decide a result (the drop physics has one moving body).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace ecs {

using Entity = std::uint32_t;

// Names a component map.
enum class ComponentKind : std::uint8_t { transform = 0, linear_vel = 1, angular_vel = 2, rigid_body = 3, collider = 4 };

// Placement; the physics moves only the translation and carries rotation and scale along.
struct Transform {
  static constexpr ComponentKind KIND = ComponentKind::transform;
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // identity (glm's constructor order is w, x, y, z)
  glm::vec3 translation{0.0f};
  glm::vec3 scale{1.0f};
};

// Units per second.
struct LinearVel {
  static constexpr ComponentKind KIND = ComponentKind::linear_vel;
  glm::vec3 v{0.0f};
};

// Radians per second about each axis; stored, not simulated.
struct AngularVel {
  static constexpr ComponentKind KIND = ComponentKind::angular_vel;
  glm::vec3 w{0.0f};
};

// Mass 0 or less is immovable. A plane's friction is the share of tangential speed a sphere
// loses on contact with it; a sphere's own friction is stored but read by no contact.
struct RigidBody {
  static constexpr ComponentKind KIND = ComponentKind::rigid_body;
  float mass = 1.0f;
  float restitution = 0.0f;
  float friction = 0.0f;
};

struct Sphere {
  float radius = 0.0f;
};

// The points p with dot(normal, p) + d = 0; the solid side is below (against the normal).
struct Plane {
  glm::vec3 normal{0.0f, 1.0f, 0.0f};
  float d = 0.0f;
};

struct Collider {
  static constexpr ComponentKind KIND = ComponentKind::collider;
  std::variant<Sphere, Plane> shape;
};

// The store: the next entity number, the live entities and one map per component kind.
class World {
 public:
  // A new entity number (0, 1, 2, ... in order), now live.
  Entity spawn();

  // Puts a component on an entity, replacing any earlier one of the same kind.
  template <class C>
  void insert(Entity e, C component) {
    map<C>().insert_or_assign(e, std::move(component));
  }

  // The entity's component of that type, or nullptr.
  template <class C>
  [[nodiscard]] C* get(Entity e) {
    auto& m = map<C>();
    auto it = m.find(e);
    return it == m.end() ? nullptr : &it->second;
  }
  template <class C>
  [[nodiscard]] const C* get(Entity e) const {
    const auto& m = map<C>();
    auto it = m.find(e);
    return it == m.end() ? nullptr : &it->second;
  }

  [[nodiscard]] bool has(Entity e, ComponentKind kind) const;

  // With no kinds, every live entity; otherwise the entities of the first kind's map (in its
  // iteration order) that hold every later kind too.
  [[nodiscard]] std::vector<Entity> query(std::span<const ComponentKind> kinds) const;
  [[nodiscard]] std::vector<Entity> query(std::initializer_list<ComponentKind> kinds) const {
    return query(std::span<const ComponentKind>(kinds.begin(), kinds.size()));
  }

 private:
  template <class C>
  std::unordered_map<Entity, C>& map() {
    return std::get<std::unordered_map<Entity, C>>(maps_);
  }
  template <class C>
  const std::unordered_map<Entity, C>& map() const {
    return std::get<std::unordered_map<Entity, C>>(maps_);
  }

  Entity next_ = 0;
  std::unordered_set<Entity> live_;
  std::tuple<std::unordered_map<Entity, Transform>, std::unordered_map<Entity, LinearVel>,
             std::unordered_map<Entity, AngularVel>, std::unordered_map<Entity, RigidBody>,
             std::unordered_map<Entity, Collider>>
      maps_;
};

}  // namespace ecs
