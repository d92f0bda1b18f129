// The `.scene` knob files: the knob table, the reader and the writer.
#include "scene/scene.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.hpp"
#include "util/fs.hpp"
#include "util/num.hpp"
#include "util/text.hpp"

namespace scene {
namespace {

constexpr const char* HEADER = "# korvane studio scene";

// "card_o.a.x", "card_u.a.x", "card_v.a.x", then y, z, w, then card b ... g.
const std::array<std::array<std::string, 3>, gem::CARD_COUNT * 4>& card_names() {
  static const auto names = [] {
    std::array<std::array<std::string, 3>, gem::CARD_COUNT * 4> out;
    for (std::size_t card = 0; card < gem::CARD_COUNT; ++card)
      for (std::size_t c = 0; c < 4; ++c) {
        const char letter = static_cast<char>('a' + card), comp = "xyzw"[c];
        out[card * 4 + c] = {fmt::format("card_o.{}.{}", letter, comp), fmt::format("card_u.{}.{}", letter, comp),
                             fmt::format("card_v.{}.{}", letter, comp)};
      }
    return out;
  }();
  return names;
}

// "light{i}.pos.x" ... "light{i}.radiance.z", eleven per light.
const std::array<std::array<std::string, 11>, gem::LIGHT_COUNT>& light_names() {
  static const auto names = [] {
    constexpr std::array<std::string_view, 11> fields{"pos.x", "pos.y", "pos.z", "aim.x", "aim.y", "aim.z",
                                                      "half_w", "half_h", "radiance.x", "radiance.y", "radiance.z"};
    std::array<std::array<std::string, 11>, gem::LIGHT_COUNT> out;
    for (std::size_t i = 0; i < gem::LIGHT_COUNT; ++i)
      for (std::size_t k = 0; k < fields.size(); ++k) out[i][k] = fmt::format("light{}.{}", i, fields[k]);
    return out;
  }();
  return names;
}

// Calls f(name, field) for every knob in file order; the field is a float, std::uint32_t or bool
// of `p` (const when `p` is). This one function is the knob table: its names, kinds and order.
template <class P, class F>
void visit_knobs(P& p, F&& f) {
  auto& s = p.scene;
  f("chip_t", p.chip_t);
  f("cube_mat", p.cube_mat);
  f("camera.target.x", s.camera.target[0]);
  f("camera.target.y", s.camera.target[1]);
  f("camera.target.z", s.camera.target[2]);
  f("camera.distance", s.camera.distance);
  f("camera.yaw", s.camera.yaw);
  f("camera.pitch", s.camera.pitch);
  f("camera.fov_y", s.camera.fov_y);
  f("aperture", s.aperture);
  f("focus", s.focus);
  for (std::size_t card = 0; card < gem::CARD_COUNT; ++card)
    for (std::size_t c = 0; c < 4; ++c) {
      const auto& names = card_names()[card * 4 + c];
      f(names[0], s.card_o[card][c]);
      f(names[1], s.card_u[card][c]);
      f(names[2], s.card_v[card][c]);
    }
  f("params.seed", s.params.seed);
  f("params.subdiv", s.params.subdiv);
  f("params.scale.x", s.params.scale[0]);
  f("params.scale.y", s.params.scale[1]);
  f("params.scale.z", s.params.scale[2]);
  f("params.base_noise", s.params.base_noise);
  f("params.pnorm", s.params.pnorm);
  f("params.trigons", s.params.trigons);
  f("params.cuts", s.params.cuts);
  f("params.cut_min", s.params.cut_min);
  f("params.cut_max", s.params.cut_max);
  f("params.scoops", s.params.scoops);
  f("params.scoop_depth_min", s.params.scoop_depth_min);
  f("params.scoop_depth_max", s.params.scoop_depth_max);
  f("params.striation", s.params.striation);
  f("params.frost", s.params.frost);
  f("params.wave", s.params.wave);
  f("params.height", s.params.height);
  f("params.spin", s.params.spin);
  f("scene.decal_ink", s.decal_ink);
  f("params.tire_lugs", s.params.tire_lugs);
  f("params.tire_block_w", s.params.tire_block_w);
  f("params.tire_block_h", s.params.tire_block_h);
  f("params.tire_chamfer", s.params.tire_chamfer);
  f("avatar.gender", s.params.avatar_gender);
  f("avatar.skin.r", s.params.avatar_skin[0]);
  f("avatar.skin.g", s.params.avatar_skin[1]);
  f("avatar.skin.b", s.params.avatar_skin[2]);
  f("avatar.eyes.r", s.params.avatar_eyes[0]);
  f("avatar.eyes.g", s.params.avatar_eyes[1]);
  f("avatar.eyes.b", s.params.avatar_eyes[2]);
  f("avatar.hair.r", s.params.avatar_hair[0]);
  f("avatar.hair.g", s.params.avatar_hair[1]);
  f("avatar.hair.b", s.params.avatar_hair[2]);
  f("avatar.hair_style", s.params.avatar_hair_style);
  f("avatar.anim", s.params.avatar_anim);
  f("avatar.anim_t", s.params.avatar_anim_t);
  f("gem_absorb.x", s.gem_absorb[0]);
  f("gem_absorb.y", s.gem_absorb[1]);
  f("gem_absorb.z", s.gem_absorb[2]);
  f("gem_absorb_hi.x", s.gem_absorb_hi[0]);
  f("gem_absorb_hi.y", s.gem_absorb_hi[1]);
  f("gem_absorb_hi.z", s.gem_absorb_hi[2]);
  f("gem_grad", s.gem_grad);
  f("gem_grad_y0", s.gem_grad_y0);
  f("gem_grad_y1", s.gem_grad_y1);
  f("glass_rough", s.glass_rough);
  f("glass_milk", s.glass_milk);
  f("bg_backlit", s.bg_backlit);
  for (std::size_t i = 0; i < gem::LIGHT_COUNT; ++i) {
    auto& light = s.lights[i];
    const auto& names = light_names()[i];
    const std::array fields{&light.pos[0], &light.pos[1], &light.pos[2], &light.aim[0], &light.aim[1], &light.aim[2],
                            &light.half_w, &light.half_h, &light.radiance[0], &light.radiance[1], &light.radiance[2]};
    for (std::size_t k = 0; k < 11; ++k) f(names[k], *fields[k]);
  }
  f("floor_y", s.floor_y);
  f("floor_gloss", s.floor_gloss);
  f("floor_albedo", s.floor_albedo);
  f("floor_on", s.floor_on);
  f("shade_clay", s.shade_clay);
  f("env_tint.x", s.env_tint[0]);
  f("env_tint.y", s.env_tint[1]);
  f("env_tint.z", s.env_tint[2]);
  f("back_lo.x", s.back_lo[0]);
  f("back_lo.y", s.back_lo[1]);
  f("back_lo.z", s.back_lo[2]);
  f("back_hi.x", s.back_hi[0]);
  f("back_hi.y", s.back_hi[1]);
  f("back_hi.z", s.back_hi[2]);
  f("back_pow", s.back_pow);
  f("smoke_t", s.smoke_t);
  f("exposure", s.exposure);
  f("grade_wb.x", s.grade_wb[0]);
  f("grade_wb.y", s.grade_wb[1]);
  f("grade_wb.z", s.grade_wb[2]);
  f("grade_sat", s.grade_sat);
  f("grade_black", s.grade_black);
  f("grade_vignette", s.grade_vignette);
  f("grade_warm", s.grade_warm);
  f("grade_glare", s.grade_glare);
  f("grade_ca", s.grade_ca);
  f("grade_glow", s.grade_glow);
  f("grade_denoise", s.grade_denoise);
  f("grade_sharpen", s.grade_sharpen);
  f("grade_grain", s.grade_grain);
  f("set.on", s.set.on);
  f("set.sun_dir.x", s.set.sun_dir[0]);
  f("set.sun_dir.y", s.set.sun_dir[1]);
  f("set.sun_dir.z", s.set.sun_dir[2]);
  f("set.sun_color.x", s.set.sun_color[0]);
  f("set.sun_color.y", s.set.sun_color[1]);
  f("set.sun_color.z", s.set.sun_color[2]);
  f("set.sun_softness", s.set.sun_softness);
  f("set.sun_ambient", s.set.sun_ambient);
  f("set.floor_tint.x", s.set.floor_tint[0]);
  f("set.floor_tint.y", s.set.floor_tint[1]);
  f("set.floor_tint.z", s.set.floor_tint[2]);
  f("set.floor_rough", s.set.floor_rough);
  f("set.tooth", s.set.tooth);
  f("set.tooth_scale", s.set.tooth_scale);
  f("set.mottle", s.set.mottle);
  f("set.sky_mix", s.set.sky_mix);
  f("set.gobo_depth", s.set.gobo_depth);
  f("set.gobo.freq", s.set.gobo.freq);
  f("set.gobo.duty", s.set.gobo.duty);
  f("set.gobo.blur", s.set.gobo.blur);
  f("set.gobo.warp", s.set.gobo.warp);
  f("set.gobo.center.x", s.set.gobo.center[0]);
  f("set.gobo.center.y", s.set.gobo.center[1]);
  f("set.gobo.pool_near", s.set.gobo.pool_near);
  f("set.gobo.pool_far", s.set.gobo.pool_far);
  f("render.width", s.render.width);
  f("render.height", s.render.height);
  f("render.samples", s.render.samples);
  f("render.bloom", s.render.bloom);
}

template <class T>
constexpr KnobKind kind_of() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, float>) return KnobKind::f32;
  else if constexpr (std::is_same_v<U, std::uint32_t>) return KnobKind::u32;
  else {
    static_assert(std::is_same_v<U, bool>);
    return KnobKind::boolean;
  }
}

enum class Read { ok, unreadable, out_of_range };

Read read_value(std::string_view text, float& out) {
  auto v = util::parse_f32(text, util::F32Syntax::knob);
  if (!v) return Read::unreadable;
  // The words inf and infinity are a deliberate setting; digits that overflow to an infinity
  // are a slip (a missing point or minus in the exponent) that would hang or blank the tracer.
  const std::string_view body = text.substr(text.front() == '+' || text.front() == '-' ? 1 : 0);
  if (std::isinf(*v) && !body.empty() && (body.front() == '.' || (body.front() >= '0' && body.front() <= '9')))
    return Read::out_of_range;
  out = *v;
  return Read::ok;
}
Read read_value(std::string_view text, std::uint32_t& out) {
  auto v = util::parse_u32(text);
  if (v) out = *v;
  return v ? Read::ok : Read::unreadable;
}
Read read_value(std::string_view text, bool& out) {
  auto v = util::parse_bool(text);
  if (v) out = *v;
  return v ? Read::ok : Read::unreadable;
}

std::string write_value(float v) { return util::format_f32_fixed(v); }
std::string write_value(std::uint32_t v) { return fmt::format("{}", v); }
std::string write_value(bool v) { return v ? "true" : "false"; }

// A warning quotes at most this many characters of a key, value or line, and one file shows at
// most this many warnings: a file of millions of bad lines must neither flood the terminal nor
// be held in memory.
constexpr std::size_t QUOTE_CHARS = 80;
constexpr std::size_t MAX_WARNINGS = 100;

// File text in a warning: on one line (control bytes escaped, so the file cannot drive the
// terminal) and cut short.
std::string quoted(std::string_view text) { return "\"" + util::one_line_cut(text, QUOTE_CHARS) + "\""; }

// The warnings of one file, shown in line order once the file has been read. Only the first
// MAX_WARNINGS by line are kept; the rest are counted and summed up in one line.
class Warnings {
 public:
  explicit Warnings(const std::filesystem::path& path) : path_(path.string()) {}

  // `text` builds the warning's text; it is called only for a warning that will be shown.
  template <class F>
  void add(std::size_t line, F&& text) {
    if (kept_.size() == MAX_WARNINGS) {
      ++hidden_;
      if (line >= kept_.front().first) return;
      std::pop_heap(kept_.begin(), kept_.end(), by_line);
      kept_.pop_back();
    }
    kept_.emplace_back(line, text());
    std::push_heap(kept_.begin(), kept_.end(), by_line);
  }

  void flush() {
    std::sort_heap(kept_.begin(), kept_.end(), by_line);
    auto& log = logging::get("korvane::scene");
    for (const auto& [line, text] : kept_) log.warn("{}:{}: {}", path_, line, text);
    if (hidden_ > 0) log.warn("{}: {} more warnings not shown", path_, hidden_);
  }

 private:
  static bool by_line(const std::pair<std::size_t, std::string>& a, const std::pair<std::size_t, std::string>& b) {
    return a.first < b.first;
  }
  std::string path_;
  std::vector<std::pair<std::size_t, std::string>> kept_;  // a heap, the latest line on top
  std::size_t hidden_ = 0;
};

// "recipe", "glass" and every knob name.
struct KnownKeys {
  std::vector<std::string_view> names;
  std::unordered_set<std::string_view> set;
};
const KnownKeys& known_keys() {
  static const KnownKeys known = [] {
    KnownKeys k{{"recipe", "glass"}, {}};
    for (const KnobInfo& knob : knobs()) k.names.push_back(knob.name);
    k.set.insert(k.names.begin(), k.names.end());
    return k;
  }();
  return known;
}

// The known keys' values, a later line replacing an earlier one, with their line numbers; views
// into the text. Unknown keys and lines without "=" are warned about as they are read and not
// kept, so the map never holds more than the known keys.
struct Entry {
  std::string_view value;
  std::size_t line = 0;
};
using Pairs = std::unordered_map<std::string_view, Entry>;

Pairs read_pairs(std::string_view text, Warnings& warnings) {
  const KnownKeys& known = known_keys();
  Pairs pairs;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t eol = text.find('\n');
    std::string_view line = util::trim_unicode(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      warnings.add(number, [&] { return fmt::format("no \"=\" in {}; line ignored", quoted(line)); });
      continue;
    }
    const std::string_view key = util::trim_unicode(line.substr(0, eq));
    if (!known.set.contains(key)) {
      warnings.add(number, [&] {
        std::string out = fmt::format("unknown key {}", quoted(key));
        if (auto near = util::nearest(key, known.names)) out += fmt::format(" (did you mean {}?)", *near);
        return out + "; ignored";
      });
      continue;
    }
    pairs.insert_or_assign(key, Entry{util::trim_unicode(line.substr(eq + 1)), number});
  }
  return pairs;
}

}  // namespace

std::span<const KnobInfo> knobs() {
  static const std::vector<KnobInfo> table = [] {
    std::vector<KnobInfo> out;
    static const Preset probe{};
    // The names the visitor passes are literals or the static name arrays above, so the views
    // outlive the table.
    visit_knobs(probe, [&out]<class T>(std::string_view name, T&) { out.push_back({name, kind_of<T>()}); });
    return out;
  }();
  return table;
}

std::expected<Preset, std::string> load_preset(const std::filesystem::path& path, util::Source source) {
  auto text = util::read_file_or_reason(path, max_preset_bytes, source);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  return parse_preset(*text, path);
}

std::expected<Preset, std::string> parse_preset(std::string_view text, const std::filesystem::path& path) {
  if (!util::is_utf8(text)) return std::unexpected(fmt::format("{}: stream did not contain valid UTF-8", path.string()));
  // Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the key.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  Warnings warnings(path);
  const Pairs pairs = read_pairs(text, warnings);
  auto lookup = [&pairs](std::string_view key) -> std::optional<std::string_view> {
    auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return it->second.value;
  };

  std::optional<Recipe> recipe;
  if (auto name = lookup("recipe")) recipe = Recipe::parse(*name);
  if (!recipe) return std::unexpected(fmt::format("{}: missing/unknown recipe", path.string()));

  Preset preset{*recipe, recipe->scene(), 0.0f, 8};
  if (auto name = lookup("glass")) {
    auto glass = gem::find_glass(*name);
    if (!glass) return std::unexpected(fmt::format("{}: unknown glass '{}'", path.string(), util::one_line_cut(*name, QUOTE_CHARS)));
    preset.scene.glass = *glass;
  }
  visit_knobs(preset, [&](std::string_view name, auto& field) {
    auto it = pairs.find(name);
    if (it == pairs.end()) return;
    const Read read = read_value(it->second.value, field);
    if (read == Read::ok) return;
    warnings.add(it->second.line, [&] {
      const std::string value = quoted(it->second.value);
      if (read == Read::out_of_range) return fmt::format("{}: {} is out of range; keeping {}", name, value, write_value(field));
      return fmt::format("{}: cannot read {}; keeping {}", name, value, write_value(field));
    });
  });
  warnings.flush();
  return preset;
}

std::string format_preset(Recipe recipe, const gem::GemScene& scene, std::uint32_t cube_mat, float chip_t) {
  const Preset preset{recipe, scene, chip_t, cube_mat};
  std::string out = fmt::format("{}\nrecipe={}\nglass={}\n", HEADER, recipe.name(), scene.glass.name);
  visit_knobs(preset, [&out](std::string_view name, const auto& field) {
    out += name;
    out += '=';
    out += write_value(field);
    out += '\n';
  });
  return out;
}

std::expected<void, std::string> save_preset(Recipe recipe, const gem::GemScene& scene, std::uint32_t cube_mat,
                                             const std::filesystem::path& path, float chip_t) {
  const std::string text = format_preset(recipe, scene, cube_mat, chip_t);
  if (auto made = util::make_parent_folder(path); !made) return made;
  return util::write_file_atomic(path, text);
}

}  // namespace scene
