/*
 * Turns the words after a mode flag into a scene and an output path, then renders, for each still
 * mode the dispatcher hands over. Each *_still builder starts from its recipe's scene. It then
 * overwrites only the entries that read as numbers, counted from the flag's position `at`, so a
 * short or garbled command keeps the recipe's values. The hero, ops and matball runners also load
 * models, op lists or materials, and stop through fatal when a load fails. dispatch_stills
 * compares the flag with each mode in turn and returns nothing when none matches, leaving the flag
 * to the caller.
 */
#include "cli/stills.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/rig.hpp"
#include "hero/hero.hpp"
#include "matlib/matlib.hpp"
#include "offscreen/sequences.hpp"
#include "offscreen/still.hpp"
#include "pav/pav.hpp"
#include "scene/scene.hpp"
#include "set/set.hpp"
#include "slab/slab.hpp"
#include "sweep/sweep.hpp"
#include "tire/tire.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/image.hpp"
#include "util/num.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace cli {
namespace {

// A word that does not read where a number stands is named in a warning, unless it is an option
// or the value of the option before it ("--scene file.scene" standing at a size's place).
void warn_unread(const Args& args, std::size_t index) {
  if (index > 0 && args[index - 1].starts_with("--")) return;
  warn_unread_number(args[index], "the scene's value");
}

// The entry at `index` as an unsigned number.
std::optional<std::uint32_t> read_u32(const Args& args, std::size_t index) {
  // When arg_text gives nothing there is no warning; only text that fails to parse is named.
  // Either way the caller keeps its own value.
  auto text = arg_text(args, index);
  if (!text) return std::nullopt;
  auto value = util::parse_u32(*text);
  if (!value) warn_unread(args, index);
  return value;
}

std::optional<float> read_f32(const Args& args, std::size_t index) {
  auto text = arg_text(args, index);
  if (!text) return std::nullopt;
  auto value = util::parse_f32(*text);
  if (!value) warn_unread(args, index);
  return value;
}

// Width and height at `iw` and `iw + 1`, only when both read.
void apply_size_pair(gem::GemScene& scene, const Args& args, std::size_t iw) {
  // Both entries are read before either is checked, so a bad height still warns after a bad width.
  // A single good value is dropped, and the scene keeps the recipe's width and height together.
  auto w = read_u32(args, iw);
  auto h = read_u32(args, iw + 1);
  if (w && h) {
    scene.render.width = *w;
    scene.render.height = *h;
  }
}

// +6 of "--gem" and "--petrol": the yaw in degrees, 0 facing the default 90.
void apply_gem_yaw(gem::GemScene& scene, const Args& args, std::size_t at) {
  // Worked: 0 typed gives (0 + 90) · DEG = 1.5708 rad, the default yaw; -90 gives 0 rad. Without a
  // readable entry the recipe's yaw stays.
  if (auto yaw = read_f32(args, at + 6)) scene.camera.yaw = (*yaw + 90.0f) * DEG;
}

Still recipe_still(gem::GemScene scene, const Args& args, std::size_t at, const char* default_out) {
  // The output is +1, or `default_out` when absent. The still tail then reads +2 to +5 into the
  // scene that was moved into the Still.
  Still s{std::move(scene), arg_text(args, at + 1).value_or(default_out)};
  apply_still_tail(s.scene, args, at);
  return s;
}

std::expected<HeroArgs, std::string> hero_common(const Args& args, std::size_t at, bool spin) {
  const char* flag = spin ? "--hero-spin" : "--hero";
  auto glb = arg_text(args, at + 1);
  if (!glb) return std::unexpected(fmt::format("{} needs a .glb path", flag));
  HeroArgs a;
  a.glb = *glb;
  a.out = arg_text(args, at + 2).value_or(spin ? "hero_frames" : "hero.png");
  // Worked: for "--hero" at 0, samples sit at 3, the size at 4 and 5, yaw 6, pitch 7, distance 8.
  // For "--hero-spin" the frames take 3 and the rest move to 4, 5 and 6, 7, 8, 9.
  const std::size_t k = spin ? at + 1 : at;  // "--hero-spin" reads one place later from the frames on
  if (spin) a.frames = arg_u32(args, at + 3, 96);
  a.yaw = arg_f32(args, k + 6, 232.0f);
  const float pitch = arg_f32(args, k + 7, 14.0f);
  const float distance = arg_f32(args, k + 8, 6.4f);
  // The scene is built from yaw, pitch and distance first, so the samples and size read afterwards
  // replace hero::scene's own.
  a.scene = hero::scene(a.yaw, pitch, distance);
  if (auto spp = read_u32(args, k + 3)) a.scene.render.samples = *spp;
  apply_size_pair(a.scene, args, k + 4);
  // Runs last, so it sees the samples and size as typed rather than the recipe's.
  fast_clamp(a.scene.render.samples, a.scene.render.width, a.scene.render.height);
  return a;
}

int run_hero(const Args& args, std::size_t at) {
  auto a = hero_args(args, at);
  if (!a) fatal(a.error());
  // The decal comes first: whether the model's textured materials read it depends on it.
  const auto decal = hero_texture();
  auto mesh = hero::load(a->glb, decal.has_value());
  if (!mesh) fatal(mesh.error());
  // The decal pointer is null when HERO_TEX gave no image; the scene's size and samples are the
  // ones hero_args settled.
  offscreen::render_mesh_to_png(a->scene, *mesh, decal ? &*decal : nullptr, a->out);
  return 0;
}

int run_hero_spin(const Args& args, std::size_t at) {
  auto a = hero_spin_args(args, at);
  if (!a) fatal(a.error());
  const SpinPart part = spin_part();
  const auto decal = hero_texture();
  const util::Image8* texture = decal ? &*decal : nullptr;
  // With HERO_SPIN_GLB set, the model and its spinning part load together and go in as the subject
  // with a null mesh. Otherwise the plain mesh goes in with a null subject, so exactly one of the
  // two pointers is set.
  if (part.glb) {
    auto subject = hero::load_with_spin(a->glb, *part.glb, decal.has_value());
    if (!subject) fatal(subject.error());
    offscreen::render_hero_arc_spin(a->scene, nullptr, &*subject, texture, a->out, part.turns, a->yaw, a->frames);
  } else {
    auto mesh = hero::load(a->glb, decal.has_value());
    if (!mesh) fatal(mesh.error());
    offscreen::render_hero_arc_spin(a->scene, &*mesh, nullptr, texture, a->out, part.turns, a->yaw, a->frames);
  }
  return 0;
}

int run_ops(const Args& args, std::size_t at) {
  auto a = ops_args(args, at);
  if (!a) fatal(a.error());
  auto ops = read_ops_file(a->ops_path, a->ops_source);
  if (!ops) fatal(ops.error());
  auto mesh = tire::mesh_from_ops(*ops);
  if (!mesh) fatal(mesh.error());
  const util::Image8 decal = tire::decal();
  offscreen::render_mesh_to_png(a->scene, *mesh, &decal, a->out);
  return 0;
}

int run_matball(const Args& args, std::size_t at) {
  // Without +1 the preview is of "anodized-blue". For a name that find does not know, the table's
  // names and descriptions go to stderr, and the exit status is still 0.
  const std::string name = arg_text(args, at + 1).value_or("anodized-blue");
  if (const matlib::Material* row = matlib::find(name)) {
    matlib::render_preview(*row, arg_text(args, at + 2).value_or("matball.png"));
    return 0;
  }
  std::string list = fmt::format("unknown material '{}'. available:\n", name);
  for (const matlib::Material& row : matlib::table()) list += fmt::format("  {} \u00b7 {}\n", row.name, row.description);
  util::put_text(stderr, list);
  return 0;
}

}  // namespace

void apply_still_tail(gem::GemScene& scene, const Args& args, std::size_t at) {
  // The three steps are independent: an unreadable sample count does not stop the size or the seed
  // from applying.
  if (auto spp = read_u32(args, at + 2)) scene.render.samples = *spp;
  apply_size_pair(scene, args, at + 3);
  if (auto seed = read_u32(args, at + 5)) scene.params.seed = *seed;
}

Still gem_still(const Args& args, std::size_t at) {
  gem::GemScene scene;
  // The dark backdrop and grade are set on a default-built scene before recipe_still. That
  // function only touches samples, size and seed, so these values hold for any command line.
  scene.back_lo = {0.002f, 0.006f, 0.007f};
  scene.back_hi = {0.011f, 0.032f, 0.036f};
  scene.back_pow = 0.7f;
  scene.grade_vignette = 0.26f;
  scene.grade_grain = 1.0f;
  Still s = recipe_still(scene, args, at, "gem.png");
  apply_gem_yaw(s.scene, args, at);
  return s;
}

Still petrol_still(const Args& args, std::size_t at) {
  Still s = recipe_still(gem::GemScene::petrol(), args, at, "petrol.png");
  apply_gem_yaw(s.scene, args, at);
  // Distance and focus are set together, so focus equals the new distance. An unparsable value
  // leaves both as the petrol recipe has them.
  if (auto dist = util::env("PETROL_DIST")) {
    if (auto d = util::parse_f32(*dist)) s.scene.camera.distance = s.scene.focus = *d;
  }
  // Only whether GEM_GREEN is set matters, not its value; the three ABS_* knobs are read only
  // inside this branch.
  if (util::env("GEM_GREEN")) {
    s.scene.glass = gem::GLASS_EMERALD;
    s.scene.gem_absorb = {env_f32("ABS_R", 1.9f), env_f32("ABS_G", 0.3f), env_f32("ABS_B", 0.95f)};
  }
  return s;
}

Still set_still(const Args& args, std::size_t at) {
  Still s = recipe_still(set::scene(), args, at, "set.png");
  // Degrees become radians as with the yaw, but without the +90 offset: 90 typed gives 1.5708.
  if (auto spin = read_f32(args, at + 6)) s.scene.params.spin = *spin * DEG;
  return s;
}

Still slab_still(const Args& args, std::size_t at) { return recipe_still(slab::scene(), args, at, "slab.png"); }

Still tire_still(const Args& args, std::size_t at) { return recipe_still(tire::scene(), args, at, "tire.png"); }

Still carabiner_still(const Args& args, std::size_t at) { return recipe_still(sweep::scene(), args, at, "carabiner.png"); }

PavStill pav_still(const Args& args, std::size_t at) {
  PavStill p;
  // The loop time is read first because pav::scene takes it. Samples and size then always replace
  // the scene's values with their own defaults (800, 1600 x 900). t is kept beside the scene for
  // the renderer.
  p.t = arg_f32(args, at + 5, 0.15f);
  p.still.scene = pav::scene(p.t);
  p.still.out = arg_text(args, at + 1).value_or("pav.png");
  p.still.scene.render.samples = arg_u32(args, at + 2, 800);
  p.still.scene.render.width = arg_u32(args, at + 3, 1600);
  p.still.scene.render.height = arg_u32(args, at + 4, 900);
  return p;
}

std::expected<HeroArgs, std::string> hero_args(const Args& args, std::size_t at) { return hero_common(args, at, false); }

std::expected<HeroArgs, std::string> hero_spin_args(const Args& args, std::size_t at) { return hero_common(args, at, true); }

std::optional<util::Image8> hero_texture() {
  // An empty HERO_TEX counts as unset. A failed load is dropped without a message, so a bad path
  // renders untextured.
  auto path = util::env("HERO_TEX");
  if (!path || path->empty()) return std::nullopt;
  auto img = util::load_image_rgba(*path);
  if (!img) return std::nullopt;
  return std::move(*img);
}

SpinPart spin_part() {
  SpinPart p;
  if (auto glb = util::env("HERO_SPIN_GLB")) {
    // UTF-8 text goes through the Unicode trim and anything else through the plain one. A value of
    // only white space means no spinning part.
    std::string_view t = util::is_utf8(*glb) ? util::trim_unicode(*glb) : util::trim(*glb);
    if (!t.empty()) p.glb = std::string(t);
  }
  p.turns = env_f32("HERO_SPIN_TURNS", 0.8f);
  return p;
}

std::expected<OpsArgs, std::string> ops_args(const Args& args, std::size_t at) {
  OpsArgs a;
  const auto given = arg_text(args, at + 1);
  a.ops_path = given.value_or("scenes/tire.ops.json");
  if (!given) a.ops_source = util::Source::regular_only;
  a.out = arg_text(args, at + 2).value_or("ops.png");
  // "--scene" is searched for anywhere in the list, not at a fixed place. Its file replaces the
  // tyre studio wholesale, and "--smoke", the samples and the size are then applied on top.
  if (auto pos = position(args, "--scene")) {
    auto path = arg_text(args, *pos + 1);
    if (!path) return std::unexpected("--scene needs a path");
    auto preset = scene::load_preset(*path);
    if (!preset) return std::unexpected(fmt::format("load --scene: {}", preset.error()));
    a.scene = preset->scene;
  } else {
    a.scene = tire::scene();
  }
  if (auto pos = position(args, "--smoke")) {
    if (auto t = read_f32(args, *pos + 1)) a.scene.smoke_t = *t;
  }
  // Order matters: +3 sets the samples first, then a readable "--spp" value overwrites them, so
  // "--spp" wins when both are given.
  if (auto spp = read_u32(args, at + 3)) a.scene.render.samples = *spp;
  if (auto pos = position(args, "--spp")) {
    if (auto spp = read_u32(args, *pos + 1)) a.scene.render.samples = *spp;
  }
  // The size pair is read at +4 and +5 wherever "--scene" stands; warn_unread keeps quiet when the
  // word there is the value of the option before it.
  apply_size_pair(a.scene, args, at + 4);
  return a;
}

std::expected<ops::OpList, std::string> read_ops_file(const std::string& path, util::Source source) {
  // The read is capped at MAX_OPS_FILE_BYTES (256 MiB). Read and parse failures get distinct
  // prefixes, so the stop message tells which stage failed.
  auto text = util::read_file(path, MAX_OPS_FILE_BYTES, source);
  if (!text) return std::unexpected(fmt::format("read ops json: {}", text.error()));
  auto list = ops::parse_ops(*text);
  if (!list) return std::unexpected(fmt::format("parse ops json: {}", list.error()));
  return list;
}

int run_tire_ops(const Args& args, std::size_t at) {
  const std::string out = arg_text(args, at + 1).value_or("scenes/tire.ops.json");
  const gem::GemScene studio;
  const ops::OpList list = tire::tire_ops_anim(studio.params, 1.0f, 1.0f, 0.3f);
  const std::string text = ops::write_ops(list);
  // The parent folder is made before the atomic write. Either failure stops the run through fatal
  // before anything is printed.
  if (auto made = util::make_parent_folder(out); !made) fatal("write ops json", made.error());
  if (auto done = util::write_file_atomic(out, text); !done) fatal("write ops json", done.error());
  util::put_line(stdout, fmt::format("wrote {} ({} ops)", out, list.size()));
  return 0;
}

std::optional<int> dispatch_stills(const Args& args, std::string_view flag, std::size_t at) {
  // "--gem" and "--petrol" share one branch and the gem renderer, which "--set" also uses; the
  // other scene modes each have their own renderer.
  if (flag == "--gem" || flag == "--petrol") {
    const Still s = flag == "--gem" ? gem_still(args, at) : petrol_still(args, at);
    offscreen::render_gem_to_png(s.scene, s.out);
    return 0;
  }
  if (flag == "--set") {
    const Still s = set_still(args, at);
    offscreen::render_gem_to_png(s.scene, s.out);
    return 0;
  }
  if (flag == "--slab") {
    const Still s = slab_still(args, at);
    offscreen::render_slab_to_png(s.scene, s.out);
    return 0;
  }
  if (flag == "--carabiner") {
    const Still s = carabiner_still(args, at);
    offscreen::render_carabiner_to_png(s.scene, s.out);
    return 0;
  }
  if (flag == "--tire") {
    const Still s = tire_still(args, at);
    offscreen::render_tire_to_png(s.scene, s.out);
    return 0;
  }
  if (flag == "--pav") {
    const PavStill p = pav_still(args, at);
    offscreen::render_pav_to_png(p.still.scene, p.still.out, p.t);
    return 0;
  }
  // Modes that need files or a model beyond a scene go to their runners, whose exit status is
  // returned as is.
  if (flag == "--hero") return run_hero(args, at);
  if (flag == "--tire-ops") return run_tire_ops(args, at);
  if (flag == "--ops") return run_ops(args, at);
  if (flag == "--hero-spin") return run_hero_spin(args, at);
  if (flag == "--rig") return run_rig_still(args, at);
  if (flag == "--rigloop") return run_rig_loop(args, at);
  if (flag == "--matlib") {
    // Every library entry is rendered into +1, or into "materials" by default; a failed write
    // stops the run.
    if (auto done = matlib::render_all(arg_text(args, at + 1).value_or("materials")); !done)
      fatal("failed to write PNG", done.error());
    return 0;
  }
  if (flag == "--matball") return run_matball(args, at);
  return std::nullopt;
}

}  // namespace cli
