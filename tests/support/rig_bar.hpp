#pragma once
// A small rigged model for the rig modes and the viewport: a bar two units tall in the x-y plane,
// skinned to two bones ("hip" at the origin, "knee" one unit up), with one clip that turns the
// knee 90 degrees about z over `seconds`.
#include <filesystem>
#include <string>

#include "support/glb_builder.hpp"

namespace testsupport {

inline GlbBuilder rig_bar(float seconds = 1.0f, const std::string& clip_name = "bend") {
  using nlohmann::json;
  constexpr float half = 0.70710678f;
  GlbBuilder g;
  const auto positions = g.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 0, 2, 0, 1, 2, 0});
  const auto normals = g.vec3({0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1});
  const auto joints = g.joints({0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  const auto weights = g.vec4({1, 0, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0, 0.5f, 0.5f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});
  const auto idx = g.indices({0, 1, 2, 2, 1, 3, 2, 3, 4, 4, 3, 5});
  g.mesh(json::array({{{"attributes", {{"POSITION", positions}, {"NORMAL", normals}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}},
                       {"indices", idx}}}));
  g.node({{"name", "hip"}, {"children", {1}}});
  g.node({{"name", "knee"}, {"translation", {0, 1, 0}}});
  g.node({{"name", "body"}, {"mesh", 0}, {"skin", 0}});
  const auto ibm = g.mat4({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -1, 0, 1});
  g.skin({0, 1}, ibm);
  g.animation({{1, "rotation", {0, seconds}, {0, 0, 0, 1, 0, 0, half, half}}}, clip_name);
  g.scene({0, 2});
  return g;
}

inline std::filesystem::path write_rig_bar(const std::filesystem::path& path, float seconds = 1.0f,
                                           const std::string& clip_name = "bend") {
  rig_bar(seconds, clip_name).write(path);
  return path;
}

}  // namespace testsupport
