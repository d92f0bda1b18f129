// The mark's built-in cell patterns, the recipe's mesh and the end-card themes.
#include "mark/mark.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "can/can.hpp"
#include "jelly/jelly.hpp"
#include "logging/logging.hpp"
#include "tire/tire.hpp"

namespace mark {
namespace {

// Four rows of four cells, top row first; '#' occupied.
constexpr std::array<std::array<std::string_view, 4>, PATTERN_COUNT> PATTERNS{{
    {".##.", "####", ".##.", "#..#"},
    {"#...", "##..", ".##.", "..##"},
    {"####", "#..#", "#..#", ".##."},
    {"##.#", "...#", "#...", "#.##"},
    {"#.#.", ".#.#", "#.#.", ".#.#"},
}};

// Subdivision knob values above this give the largest grid; clamping first keeps 16·subdiv from
// wrapping in 32 bits.
constexpr std::uint32_t MAX_SUBDIV = 10;

constexpr std::uint32_t TIRE_MATERIAL = 21;
constexpr std::uint32_t CAN_MATERIAL = 26;

gem::GemScene tire_card() {
  gem::GemScene s = tire::scene();
  s.card_o[0].w = 0.0f;  // the tyre frame in card slot a is absent: no tyre here to letter
  return s;
}

gem::GemScene can_card() {
  gem::GemScene s{};
  can::paper_studio(s);
  return s;
}

// The framing every theme shares: the mark fills the frame from straight ahead, no floor.
void end_card(gem::GemScene& s) {
  s.params.seed = 0;
  s.camera.target = {0.0f, -0.3f, 0.0f};
  s.camera.distance = 14.5f;
  s.camera.yaw = 1.5708f;
  s.camera.pitch = 0.1f;
  s.camera.fov_y = 0.43633232f;  // 25°
  s.aperture = 0.0f;
  s.focus = 14.5f;
  s.floor_on = false;
  s.render.width = 1200;
  s.render.height = 900;
  s.render.samples = 800;
}

}  // namespace

std::array<float, 16> pattern_radii(std::uint32_t index) {
  const auto& rows = PATTERNS[std::min(index, PATTERN_COUNT - 1)];
  std::array<float, 16> radii{};
  for (std::size_t r = 0; r < 4; ++r)
    for (std::size_t c = 0; c < 4; ++c) radii[4 * r + c] = rows[r][c] == '#' ? CELL_RADIUS : 0.0f;
  return radii;
}

namespace detail {

Plan plan(const gem::Params& params) {
  Plan p;
  p.pattern = std::min(params.seed, PATTERN_COUNT - 1);
  const std::uint32_t subdiv = std::min(params.subdiv, MAX_SUBDIV);
  p.resolution = 16 * (subdiv >= 5 ? subdiv : 4);
  p.blend = params.striation > MIN_RADIUS ? params.striation : DEFAULT_BLEND;
  return p;
}

}  // namespace detail

gem::GemMesh generate(const gem::GemScene& scene, float /*t*/) {
  const detail::Plan p = detail::plan(scene.params);
  const std::array<float, 16> radii = pattern_radii(p.pattern);
  return polygonise(radii, p.resolution, RECIPE_MATERIAL, p.blend);
}

Theme theme(std::string_view name) {
  Theme t;
  if (name == "jelly") {
    t = {jelly::scene(), jelly::BODY_MATERIAL};
  } else if (name == "can") {
    t = {can_card(), CAN_MATERIAL};
  } else {
    if (name != "tire" && name != "ink" && name != "default" && !name.empty())
      logging::get("korvane::mark").warn("mark: unknown clip theme '{}', falling back to the tyre endcard", name);
    t = {tire_card(), TIRE_MATERIAL};
  }
  end_card(t.scene);
  return t;
}

}  // namespace mark
