/*
 * Looks up environment variables through a process-wide, mutex-guarded stack of override layers
 * before the real environment. env searches from the innermost layer outward, stops at an isolated
 * layer, and only then calls getenv. set_env writes into the innermost layer when one exists.
 * EnvOverride pushes a layer and later pops it, so scopes must nest.
 */
#include "util/env.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "util/check.hpp"

namespace util {
namespace {

struct Layer {
  // A nullopt entry counts as a hit that reads as unset. std::less<> lets string_view names be
  // looked up without building a string.
  std::map<std::string, std::optional<std::string>, std::less<>> vars;
  bool isolated = false;
};

struct Overrides {
  std::mutex mutex;
  std::vector<Layer> layers;
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

}  // namespace

std::optional<std::string> env(std::string_view name) {
  auto& o = overrides();
  {
    std::lock_guard lock(o.mutex);
    for (auto it = o.layers.rbegin(); it != o.layers.rend(); ++it) {
      if (auto found = it->vars.find(name); found != it->vars.end()) return found->second;
      // An isolated layer that lacks the name ends the search, hiding both outer layers and the
      // process environment.
      if (it->isolated) return std::nullopt;
    }
  }
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool env_on(std::string_view name) {
  auto value = env(name);
  return value && *value == "1";
}

void set_env(std::string_view name, std::string_view value) {
  auto& o = overrides();
  {
    std::lock_guard lock(o.mutex);
    if (!o.layers.empty()) {
      o.layers.back().vars[std::string(name)] = std::string(value);
      return;
    }
  }
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

EnvOverride::EnvOverride(std::initializer_list<Var> vars, bool isolated) {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  Layer layer;
  layer.isolated = isolated;
  for (const auto& [name, value] : vars) layer.vars[name] = value;
  o.layers.push_back(std::move(layer));
  depth_ = o.layers.size();
}

EnvOverride::~EnvOverride() {
  auto& o = overrides();
  std::lock_guard lock(o.mutex);
  // depth_ recorded this layer's position, so destroying scopes out of nesting order aborts
  // instead of popping another scope's layer.
  KV_CHECK(o.layers.size() == depth_, "EnvOverride scopes must end in reverse order");
  o.layers.pop_back();
}

}  // namespace util
