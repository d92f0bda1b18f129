#pragma once
// The material library: ten named looks of the gem tracer, each shown on the same preview ball
// in the same studio so looks compare side by side. One table serves the renders and the list
// printed for an unknown name.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <glm/glm.hpp>

#include "gem/gem.hpp"

namespace matlib {

// One row of the library.
struct Material {
  std::optional<glm::vec3> tint;    // written into metal_f0
  std::optional<glm::vec3> absorb;  // written into gem_absorb
  std::string_view name;            // lookup key and preview file name
  std::string_view description;
  std::optional<std::string_view> glass;  // "diamond" or "emerald" replace the studio's glass
  std::uint32_t mat = 0;                  // built-in material id on every triangle of the ball
};

inline constexpr std::size_t MATERIAL_COUNT = 10;

// The library in its fixed order.
[[nodiscard]] const std::array<Material, MATERIAL_COUNT>& table();

// The row named exactly `name` (byte for byte), or nothing.
[[nodiscard]] const Material* find(std::string_view name);

// The preview ball: the 5-step icosphere scaled by 0.95, uv bands from the unscaled direction
// (u = 3·(atan2(z, x)/2π + 0.5) in the position's fourth lane, v = 3·(asin(n.y)/π + 0.5) in the
// normal's), every triangle `mat`, with its BVH.
[[nodiscard]] gem::GemMesh ball(std::uint32_t mat);

// The preview studio built on `studio` (the carabiner's): camera at the origin from 5.2 units,
// 24° field, no aperture, 480 x 480 at 900 samples, then the row's tint, absorption and glass.
[[nodiscard]] gem::GemScene preview_scene(const Material& row, const gem::GemScene& studio);
// The same on the carabiner studio (sweep::scene).
[[nodiscard]] gem::GemScene preview_scene(const Material& row);

// Renders the row's preview still to `out` (the headless still pipeline; failures end the run).
void render_preview(const Material& row, const std::string& out);

// What renders one preview; tests put a fake in.
using Renderer = std::function<void(const Material& row, const std::string& out)>;

// Makes `dir` with its parents, renders every row to "{dir}/{name}.png" in table order, logging
// "material preview: {}" before each and "materials library -> {}/ ({} materials)" at the end.
// Error, before anything is rendered: "create {dir}: {reason}" when the folder cannot be made.
[[nodiscard]] std::expected<void, std::string> render_all(const std::string& dir, const Renderer& render = render_preview);

}  // namespace matlib
