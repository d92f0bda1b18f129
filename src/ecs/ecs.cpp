/*
 * Answers component and multi-kind queries over the World's per-kind maps. with_map turns a
 * runtime ComponentKind into the matching tuple element, so has and query share one dispatch.
 */
#include "ecs/ecs.hpp"

namespace ecs {
namespace {

// Calls f with the map of `kind`; the tuple index is the kind's number.
template <class Maps, class F>
decltype(auto) with_map(Maps& maps, ComponentKind kind, F&& f) {
  switch (kind) {
    case ComponentKind::transform: return f(std::get<0>(maps));
    case ComponentKind::linear_vel: return f(std::get<1>(maps));
    case ComponentKind::angular_vel: return f(std::get<2>(maps));
    case ComponentKind::rigid_body: return f(std::get<3>(maps));
    // The collider case breaks to the final return, so a value outside the named kinds also
    // reaches the collider map.
    case ComponentKind::collider: break;
  }
  return f(std::get<4>(maps));
}

}  // namespace

Entity World::spawn() {
  const Entity e = next_++;
  live_.insert(e);
  return e;
}

bool World::has(Entity e, ComponentKind kind) const {
  return with_map(maps_, kind, [e](const auto& m) { return m.contains(e); });
}

std::vector<Entity> World::query(std::span<const ComponentKind> kinds) const {
  if (kinds.empty()) return {live_.begin(), live_.end()};
  std::vector<Entity> out;
  // The first kind's map supplies the candidates, so a query with a rare kind first does fewer
  // lookups; a repeated kind only repeats a lookup.
  with_map(maps_, kinds.front(), [&](const auto& m) {
    for (const auto& [e, component] : m) {
      bool all = true;
      for (ComponentKind k : kinds.subspan(1)) all = all && has(e, k);
      if (all) out.push_back(e);
    }
  });
  return out;
}

}  // namespace ecs
