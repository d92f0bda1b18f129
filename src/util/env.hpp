#pragma once
// The one way korvane reads its environment. Tests replace values with a scoped override
// instead of touching the process environment, so suites stay hermetic and parallel-safe.
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

// The variable's value, or nothing when unset. Overrides (innermost first) win over the process.
[[nodiscard]] std::optional<std::string> env(std::string_view name);

// A switch is on only when its value is exactly "1".
[[nodiscard]] bool env_on(std::string_view name);

// Sets a variable for the rest of the run. Inside an override scope the value lands in the
// innermost override (so tests never leak it); otherwise in the process environment.
void set_env(std::string_view name, std::string_view value);

// Replaces some variables while it lives. A value of std::nullopt reads as unset.
// With `isolated`, every variable not named reads as unset, hiding the real environment.
class EnvOverride {
 public:
  using Var = std::pair<std::string, std::optional<std::string>>;
  explicit EnvOverride(std::initializer_list<Var> vars, bool isolated = false);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::size_t depth_;
};

}  // namespace util
