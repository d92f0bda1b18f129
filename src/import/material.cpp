// glTF materials as tracer materials.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>

#include "import/import.hpp"
#include "import/json.hpp"
#include "presets/presets.hpp"
#include "util/env.hpp"

namespace import {
namespace {

const nlohmann::json& material_entry(const nlohmann::json& doc, std::optional<std::uint64_t> key) {
  return key ? json::at(json::at(doc, "materials"), *key) : json::null_value();
}

// A JSON number that is finite as an f32. A material value beyond the f32 range would reach the
// tracer as an infinity (and a NaN after 0 x inf), so it reads as missing.
std::optional<float> finite_number(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  const double wide = v.get<double>();
  if (!(std::abs(wide) <= double(std::numeric_limits<float>::max()))) return std::nullopt;
  return static_cast<float>(wide);
}

// The first three entries of an array property; a non-number entry, an entry beyond the f32
// range, a missing entry and a missing property all read as `fallback`.
glm::vec3 rgb(const nlohmann::json& v, float fallback) {
  glm::vec3 out(fallback);
  if (v.is_array())
    for (std::size_t i = 0; i < std::min<std::size_t>(3, v.size()); ++i) out[int(i)] = finite_number(v[i]).value_or(fallback);
  return out;
}

bool name_says_led(const nlohmann::json& m) {
  const auto& name = json::at(m, "name");
  if (!name.is_string()) return false;
  std::string lower = name.get<std::string>();
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return lower.find("led") != std::string::npos;
}

}  // namespace

std::uint32_t MaterialSlots::id(const nlohmann::json& doc, const nlohmann::json& primitive, std::vector<gem::PbrMat>& materials,
                                std::vector<bool>& base_color_textured) {
  const auto key = json::index(json::at(primitive, "material"));
  auto [it, inserted] = slot_of.try_emplace(key, std::uint32_t(materials.size()));
  if (inserted) {
    materials.push_back(material(doc, key));
    base_color_textured.resize(materials.size() - 1, false);
    base_color_textured.push_back(names_base_color_texture(doc, key));
  }
  return gem::PBR_MAT_BASE + it->second;
}

bool names_base_color_texture(const nlohmann::json& doc, std::optional<std::uint64_t> key) {
  const auto& pbr = json::at(material_entry(doc, key), "pbrMetallicRoughness");
  return pbr.is_object() && pbr.contains("baseColorTexture");
}

gem::PbrMat material(const nlohmann::json& doc, std::optional<std::uint64_t> key) {
  glm::vec3 albedo(0.6f), emissive(0.0f);
  float metallic = 0.0f, roughness = 0.6f;
  const auto& m = material_entry(doc, key);
  if (m.is_object()) {
    if (m.contains("pbrMetallicRoughness")) {
      const auto& pbr = m["pbrMetallicRoughness"];
      albedo = rgb(json::at(pbr, "baseColorFactor"), 1.0f);
      metallic = finite_number(json::at(pbr, "metallicFactor")).value_or(1.0f);
      roughness = finite_number(json::at(pbr, "roughnessFactor")).value_or(1.0f);
    }
    emissive = rgb(json::at(m, "emissiveFactor"), 0.0f);
    if (auto led = util::env("NIVO_LED_RGB"); led && name_says_led(m)) {
      auto values = presets::parse_float_list(*led, ',');
      if (values.size() == 3) emissive = glm::vec3(values[0], values[1], values[2]);
    }
    const auto& strength = json::at(json::at(json::at(m, "extensions"), "KHR_materials_emissive_strength"), "emissiveStrength");
    emissive *= finite_number(strength).value_or(1.0f);
    // Two large finite factors can still multiply past the range.
    for (int i = 0; i < 3; ++i)
      if (!std::isfinite(emissive[i])) emissive[i] = 0.0f;
  }
  gem::PbrMat out{};
  out.albedo_metal = glm::vec4(albedo, metallic);
  out.emis_rough = glm::vec4(emissive, roughness);
  out.tex_flags = glm::vec4(0.0f);
  return out;
}

}  // namespace import
