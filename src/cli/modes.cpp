// The mode table: what each mode flag reads after it and which job it hands the work to.
// A mode whose job is not built yet is still recognised (so it never falls through to another
// mode or to the window) and stops with "{flag}: not built yet".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "burst/burst.hpp"
#include "cli/cli.hpp"
#include "cli/rig.hpp"
#include "cli/stills.hpp"
#include "cloud/cloud.hpp"
#include "harness/harness.hpp"
#include "logging/logging.hpp"
#include "motioncheck/motioncheck.hpp"
#include "pack/pack.hpp"
#include "jelly/jelly.hpp"
#include "offscreen/prism.hpp"
#include "offscreen/scene_frames.hpp"
#include "offscreen/reels.hpp"
#include "offscreen/sequences.hpp"
#include "physics/physics.hpp"
#include "rig_import/rig_import.hpp"
#include "scene_data/scene_data.hpp"
#include "scene/commands.hpp"
#include "slab/slab.hpp"
#include "telemetry/telemetry.hpp"
#include "util/env.hpp"
#include "util/json_text.hpp"
#include "util/num.hpp"
#include "util/term.hpp"
#include "view/view.hpp"

namespace cli {
namespace {

// Usage errors and notices that should not end the run with fatal go to stderr through this
// helper.
void say(std::string_view line) { util::put_line(stderr, line); }

// dispatch ends with this call, so a flag that no branch handles still stops here instead of
// returning.
[[noreturn]] void not_built(std::string_view flag) { fatal(fmt::format("{}: not built yet", flag)); }

// Returns 0 whether or not the output path is present; only the message printed differs.
int bake_strike(const Args& args, std::size_t at) {
  if (at + 1 >= args.size())
    say("--bake-strike <out.json> <dir>: the output path is required");
  else
    say("--bake-strike is an internal recipe; not in a public build");
  return 0;
}

int aerial_scene(const Args& args, std::size_t at) {
  // Reads spp, width and height from the fifth to seventh entries after the flag and clamps them,
  // then only prints the notice and returns 0.
  std::uint32_t spp = arg_u32(args, at + 5, 128);
  std::uint32_t w = arg_u32(args, at + 6, 1280);
  std::uint32_t h = arg_u32(args, at + 7, 720);
  fast_clamp(spp, w, h);
  say("--aerial-scene is an internal recipe; not in a public build");
  return 0;
}

// The hero flag is passed straight to the renderer: "--render" passes false and "--darkside"
// passes true.
int spectral(const SpectralArgs& a, bool hero) {
  offscreen::render_to_png(a.scene, a.out, a.spp, a.w, a.h, hero);
  return 0;
}

int caustic(const Args& args, std::size_t at) {
  const CausticArgs a = caustic_args(args, at);
  offscreen::render_caustic_png(harness::headless_scene(), a.out, a.photons, a.w, a.h);
  return 0;
}

int rig_info(const Args& args, std::size_t at) {
  // Exit status 2 means the path is missing and 1 means the rig did not load; a report printed to
  // stdout returns 0.
  if (at + 1 >= args.size()) {
    say("--rig-info <file.glb> [json]: the file path is required");
    return 2;
  }
  auto rig = rig_import::load(args[at + 1], RIG_FIT_SIZE);
  if (!rig) {
    say(fmt::format("--rig-info: {}", rig.error()));
    return 1;
  }
  // An absent second entry compares unequal to "json", so the plain printed report is the default.
  if (arg_text(args, at + 2) == "json") {
    // Names come from the file: text that is not UTF-8 is replaced rather than ending the report,
    // and the controls JSON lets stand raw are written as escapes.
    const std::string text = rig_import::rig_info_json(*rig).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    util::put_text(stdout, util::json_for_terminal(text) + '\n');
  } else {
    rig_import::print_info(*rig);
  }
  return 0;
}

// The still tail starting at `at`: samples, then width and height only as a pair, then the seed.
// Entries that do not read leave the scene's own values.
void still_tail(const Args& args, std::size_t at, gem::GemScene& scene) {
  // Returns nothing for an absent entry or one that is not an unsigned 32-bit number, so that
  // field keeps the scene's value.
  auto number = [&](std::size_t i) { return arg_text(args, i).and_then([](const std::string& t) { return util::parse_u32(t); }); };
  if (auto spp = number(at)) scene.render.samples = *spp;
  auto w = number(at + 1), h = number(at + 2);
  // The two sizes are only taken together, e.g. "64 800 x 7" changes samples to 64 and seed to 7
  // but keeps both scene dimensions.
  if (w && h) scene.render.width = *w, scene.render.height = *h;
  if (auto seed = number(at + 3)) scene.params.seed = *seed;
}

// The positional directory, frames, samples and size of a recipe sequence.
struct SequenceArgs {
  std::string dir;
  std::uint32_t frames, spp, w, h;
};
// Reads directory, frames, spp, width and height from the five entries after the flag; each
// missing or unreadable entry takes the default passed in.
SequenceArgs sequence_args(const Args& args, std::size_t at, std::string_view dir, std::uint32_t frames, std::uint32_t spp,
                           std::uint32_t w, std::uint32_t h) {
  return {arg_text(args, at + 1).value_or(std::string(dir)), arg_u32(args, at + 2, frames), arg_u32(args, at + 3, spp),
          arg_u32(args, at + 4, w), arg_u32(args, at + 5, h)};
}

int drop(const Args& args, std::size_t at) {
  // For example "--drop out 12" renders 12 frames into "out" at 64 spp and 540×675.
  const SequenceArgs a = sequence_args(args, at, "renders/drop", 36, 64, 540, 675);
  std::error_code ignored;
  // Errors from creating the directory are discarded and the render goes ahead.
  std::filesystem::create_directories(a.dir, ignored);
  gem::GemScene scene = slab::scene();
  scene.render.samples = a.spp;
  scene.render.width = a.w;
  scene.render.height = a.h;
  const physics::Drop drop(-0.07f, 0.8f, 2.5f, 0.25f, 1.0f / 60.0f);
  // The logged offsets are stepped on a copy, so `drop` reaches the renderer in its starting
  // state.
  physics::Drop ahead = drop;
  std::vector<float> first;
  // At most four offsets are logged, or fewer when the sequence has fewer frames.
  for (std::uint32_t k = 0; k < std::min(a.frames, 4u); ++k) first.push_back(ahead.step());
  logging::get("korvane").info("drop: {} frames, rest_y={}, first offsets [{}]", a.frames, -0.07f, fmt::join(first, ", "));
  offscreen::render_drop_sequence(scene, drop, a.frames, a.dir);
  return 0;
}

// Returns -1 for a flag this table does not know, so dispatch goes on testing other flags; a
// handled flag returns 0 or the drop job's status.
int sequence(const Args& args, std::size_t at, std::string_view flag) {
  if (flag == "--canspin") {
    auto a = sequence_args(args, at, "renders/can", 64, 500, 1200, 900);
    offscreen::render_can_spin(a.dir, a.frames, a.spp, a.w, a.h);
  } else if (flag == "--pavloop") {
    auto a = sequence_args(args, at, "pav-frames", 360, 700, 1920, 1080);
    offscreen::render_pav_loop(a.dir, a.frames, a.spp, a.w, a.h);
  } else if (flag == "--tire-loop") {
    auto a = sequence_args(args, at, "renders/tire-loop", 90, 1500, 1080, 1920);
    offscreen::render_tire_loop(a.dir, a.frames, a.spp, a.w, a.h);
  } else if (flag == "--jellybuild") {
    auto a = sequence_args(args, at, "renders/jelly-build", 64, 500, 1200, 900);
    offscreen::render_jelly_build(a.dir, a.frames, a.spp, a.w, a.h);
  } else if (flag == "--jellyloop") {
    auto a = sequence_args(args, at, "renders/jelly", 48, 500, 1200, 900);
    // This job takes a scene rather than separate numbers, so the parsed settings are written into
    // the jelly scene's render fields.
    gem::GemScene scene = jelly::scene();
    scene.render.samples = a.spp;
    scene.render.width = a.w;
    scene.render.height = a.h;
    offscreen::render_jelly_loop(scene, a.dir, a.frames);
  } else if (flag == "--tire-build") {
    // +2 is the construction shot; the rest move up by one.
    const std::string dir = arg_text(args, at + 1).value_or("renders/tire-build");
    // Defaults after the directory are 1, 60 frames, 700 spp and 1080×1920.
    offscreen::render_tire_build(dir, arg_u32(args, at + 2, 1), arg_u32(args, at + 3, 60), arg_u32(args, at + 4, 700),
                                 arg_u32(args, at + 5, 1080), arg_u32(args, at + 6, 1920));
  } else if (flag == "--markbuild") {
    auto a = sequence_args(args, at, "renders/mark", 60, 600, 1000, 1000);
    // "--mark-theme" is looked up anywhere in the arguments, not at a fixed position, and defaults
    // to "tire".
    offscreen::render_mark_build(a.dir, a.frames, a.spp, a.w, a.h, value_after(args, "--mark-theme").value_or("tire"));
  } else if (flag == "--drop") {
    return drop(args, at);
  } else if (flag == "--spin") {
    // "--spin" starts from a default scene: output folder (default "frames") at +1, frame count
    // (default 180) at +2, then the still tail from +3.
    gem::GemScene scene;
    still_tail(args, at + 3, scene);
    offscreen::render_gem_turntable(scene, arg_text(args, at + 1).value_or("frames"), arg_u32(args, at + 2, 180));
  } else {
    return -1;
  }
  return 0;
}

// The quality tier of the document jobs; the draft tier switches draft mode on for the run.
scene_data::Tier document_tier(const Args& args) {
  // The tier is read from the whole argument list. Choosing "draft" also sets KORVANE_DRAFT for
  // the rest of the process.
  const scene_data::Tier tier = scene_data::tier_from_argv(args);
  if (tier.name == "draft") util::set_env("KORVANE_DRAFT", "1");
  return tier;
}

int reel_shot(const Args& args, std::size_t at) {
  if (at + 1 >= args.size()) {
    say("--reel-shot <scene.json> [shot] [frames]: the scene path is required");
    // A missing scene path prints usage and still returns 0.
    return 0;
  }
  const scene_data::Tier tier = document_tier(args);
  const bool clay = scene_data::clay_on(args);
  const bool alpha = has(args, "--alpha");
  const std::string& doc = args[at + 1];
  const std::string shot = arg_text(args, at + 2).value_or("lathe");
  const std::uint32_t frames = arg_u32(args, at + 3, 60);
  // The frame folder depends only on the shot name, e.g. shot "lathe" gives "renders/scene-"
  // followed by reel_name("lathe").
  const std::string dir = shot_frames_dir(shot);
  // The timer starts before the document is loaded, so load time is included. A load error or the
  // strike world ends it with 0 frames written.
  auto timer = telemetry::Timer::start(alpha ? "alpha-shot" : "reel-shot", doc, std::string(tier.name));
  std::uint32_t written = 0;
  // Loaded once here and handed to the job: a document given as a pipe cannot be read twice.
  auto loaded = scene_data::Scene::load(doc);
  if (!loaded) {
    say(fmt::format("scene error: {}", loaded.error()));
  } else if (loaded->world == "battleground") {
    say("this scene wants the strike renderer, an internal recipe absent from a public build");
  } else if (alpha) {
    written = offscreen::render_alpha_shot(*loaded, doc, shot, dir, frames, tier.spp, tier.width, tier.height);
  } else {
    written = offscreen::render_scene_shot(*loaded, doc, shot, dir, frames, tier.spp, tier.width, tier.height, clay);
  }
  // done takes the timer by rvalue, so it is finished exactly once here.
  std::move(timer).done(written, shot);
  return 0;
}

int reel(const Args& args, std::size_t at) {
  if (at + 1 >= args.size()) {
    say("--reel <scene.json>: the scene path is required");
    return 0;
  }
  const scene_data::Tier tier = document_tier(args);
  const bool clay = scene_data::clay_on(args);
  // The default fps follows the tier: 24 for preview, 30 for final, 12 for any other. A "--fps"
  // value replaces it, and an unreadable value falls back to the tier rate.
  const std::uint32_t tier_fps = tier.name == "preview" ? 24 : tier.name == "final" ? 30 : 12;
  const auto fps_at = position(args, "--fps");
  const std::uint32_t fps = fps_at ? arg_u32(args, *fps_at + 1, tier_fps) : tier_fps;
  const std::string& doc = args[at + 1];
  // The video path is derived from the document's folder, not from its file name.
  const std::string video = reel_video_path(doc);
  auto timer = telemetry::Timer::start("reel", doc, std::string(tier.name));
  const std::uint32_t written = offscreen::render_reel(doc, video, fps, tier.spp, tier.width, tier.height, clay);
  std::move(timer).done(written, "");
  return 0;
}

}  // namespace

std::string shot_frames_dir(std::string_view shot) {
  return fmt::format("renders/scene-{}", offscreen::reel_name(shot));
}

// A document with no folder, e.g. "scene.json", gives "renders/reel.mp4".
// "scenes/harbor/scene.json" names the video after "harbor".
std::string reel_video_path(std::string_view doc) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(doc).parent_path();
  if (folder.empty()) return "renders/reel.mp4";
  std::string name = folder.filename().string();
  // A folder written as ".", ".." or with a trailing separator has no usable name, so it is
  // resolved against the working directory and the resolved folder's own name is used.
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(folder, ec), ec).lexically_normal();
    // An absolute path ending in a separator has an empty filename, so the step to the parent
    // recovers the last real component.
    if (resolved.filename().empty()) resolved = resolved.parent_path();
    // When resolving fails, the name is empty and is still passed through reel_name.
    name = ec ? std::string() : resolved.filename().string();
  }
  return fmt::format("renders/{}.mp4", offscreen::reel_name(name));
}

// Accepts one leading '+' and then only decimal digits. An empty string, a lone "+", a sign of '-'
// or any other character gives nothing.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = std::uint64_t(c - '0');
    // Guarantees value*10+digit fits before computing it: "18446744073709551615" is accepted, and
    // one more gives nothing.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Fixed prism scene for "--darkside"; darkside_args starts from it and may change samples, size
// and shape.
harness::Scene darkside_scene() {
  harness::Scene s;
  s.glass = gem::GLASS_STAGE;
  s.sides = 3;
  s.radius = 1.0f;
  s.length = 2.4f;
  s.roll = 1.0472f;
  s.center = {1.6f, 0.5f, 0.0f};
  s.bevel = 0.008f;
  s.yaw = 0.0f;
  s.shape = harness::Shape::Prism;
  s.beam_lo_nm = 410.0f;
  s.beam_hi_nm = 680.0f;
  s.beam_origin = {-7.0f, 1.02f, 0.0f};
  s.beam_dir = {1.0f, 0.0f, 0.0f};
  s.beam_radius = 0.045f;
  s.divergence = 0.1f;
  s.width = 1536;
  s.height = 1024;
  s.spp = 1024;
  s.bloom = 0.12f;
  s.wall_point = {0.0f, 0.0f, 0.0f};
  s.wall_normal = {0.0f, 1.0f, 0.0f};  // the wall is the floor
  s.wall_half_u = 5.0f;
  s.wall_half_v = 8.0f;
  s.caustic_scale = 0.0f;
  s.softbox = {{-1.8f, 5.2f, 3.4f}, {1.6f, 0.5f, 0.0f}, 2.4f, 1.8f, 5.5f};
  s.camera = {{0.8f, 0.5f, 0.0f}, 11.0f, 1.22f, 0.335f, 0.418879f};
  return s;
}

// The headless scene keeps its own settings. Only the output path (default "out.png"), spp 256 and
// 1280×800 are read, and they go to the renderer beside it.
SpectralArgs render_args(const Args& args, std::size_t at) {
  SpectralArgs a;
  a.scene = harness::headless_scene();
  a.out = arg_text(args, at + 1).value_or("out.png");
  a.spp = arg_u32(args, at + 2, 256);
  a.w = arg_u32(args, at + 3, 1280);
  a.h = arg_u32(args, at + 4, 800);
  return a;
}

SpectralArgs darkside_args(const Args& args, std::size_t at) {
  SpectralArgs a;
  a.scene = darkside_scene();
  a.out = arg_text(args, at + 1).value_or("darkside.png");
  a.spp = 1024;
  // A readable sample count updates both the arguments and the scene; an unreadable one keeps 1024
  // in both.
  if (auto text = arg_text(args, at + 2); text && util::parse_u32(*text)) a.spp = a.scene.spp = *util::parse_u32(*text);
  a.w = 1536;
  a.h = 1024;
  auto tw = arg_text(args, at + 3), th = arg_text(args, at + 4);
  // As in still_tail, width and height change only when both read, and then both the arguments and
  // the scene take them.
  if (tw && th) {
    auto pw = util::parse_u32(*tw), ph = util::parse_u32(*th);
    if (pw && ph) a.w = a.scene.width = *pw, a.h = a.scene.height = *ph;
  }
  auto word = arg_text(args, at + 5);
  // A fifth entry beginning "pyr" switches to the pyramid shape; the yaw entry after it is only
  // read for the pyramid.
  if (word && word->size() >= 3 && word->starts_with("pyr")) {
    a.scene.shape = harness::Shape::Pyramid;
    a.scene.radius = 1.15f;
    a.scene.length = 1.99f;
    a.scene.center = {1.6f, 0.0f, 0.0f};
    a.scene.bevel = 0.01f;
    // The yaw is given in degrees and converted to radians, e.g. 90 gives about 1.5708.
    if (auto yaw = arg_text(args, at + 6).and_then([](const std::string& t) { return util::parse_f32(t); }))
      a.scene.yaw = *yaw * 0.017453292f;
  }
  return a;
}

// The photon count is given in millions, e.g. "3" gives 3,000,000. A value that does not parse, or
// whose product would overflow 64 bits, warns and keeps the default count.
CausticArgs caustic_args(const Args& args, std::size_t at) {
  CausticArgs a;
  a.out = arg_text(args, at + 1).value_or("caustic.png");
  if (auto text = arg_text(args, at + 2)) {
    auto millions = parse_u64(*text);
    if (millions && *millions <= UINT64_MAX / 1'000'000)
      a.photons = *millions * 1'000'000;
    else
      warn_unread_number(*text, fmt::format("{} photons", a.photons));
  }
  a.w = arg_u32(args, at + 3, 800);
  a.h = arg_u32(args, at + 4, 600);
  return a;
}

// The flag of the chosen mode must be present in `args`, because its position is dereferenced
// without a check. Flags are tested in order, and the stills table is asked before the other
// modes.
int dispatch(const Args& args, std::size_t mode) {
  std::string_view flag = mode_flags[mode];
  std::size_t at = *position(args, flag);
  if (flag == "--bake-strike") return bake_strike(args, at);
  if (auto status = dispatch_stills(args, flag, at)) return *status;
  if (flag == "--aerial-scene") return aerial_scene(args, at);
  if (flag == "--rig-info") return rig_info(args, at);
  if (flag == "--export-glb") return export_glb_mode(args, at);
  if (flag == "--rig-export") return rig_export_mode(args, at);
  if (flag == "--avatar-export") return avatar_export_mode(args, at);
  if (flag == "--scene-new") {
    // Defaults to the "petrol" recipe saved to "scenes/out.scene".
    scene::save_recipe_preset(arg_text(args, at + 1).value_or("petrol"), arg_text(args, at + 2).value_or("scenes/out.scene"));
    return 0;
  }
  if (flag == "--render-scene") {
    if (at + 1 >= args.size()) fatal("usage: --render-scene <file.scene> <out.png>");
    // The three entries after the output are optional and passed on as they stand, absent ones
    // included.
    scene::render_preset(args[at + 1], arg_text(args, at + 2).value_or("renders/studio/out.png"),
                         {arg_text(args, at + 3), arg_text(args, at + 4), arg_text(args, at + 5)});
    return 0;
  }
  if (flag == "--caustic") return caustic(args, at);
  if (flag == "--session-report") {
    telemetry::report();
    return 0;
  }
  if (flag == "--motioncheck") {
    motioncheck::run(arg_text(args, at + 1).value_or("renders/tire-reel-frames"));
    return 0;
  }
  if (flag == "--cloud") {
    // A transport word beginning with "p" (path, pink, …) selects path tracing.
    auto word = arg_text(args, at + 2).value_or("");
    // The transport also picks the default sample count: 512 for path tracing and 16 otherwise.
    const bool path = !word.empty() && word[0] == 'p';
    auto done = cloud::render_cloud_to_png(path ? 1 : 0, arg_text(args, at + 1).value_or("cloud.png"),
                                           arg_u32(args, at + 3, path ? 512 : 16), arg_u32(args, at + 4, 960),
                                           arg_u32(args, at + 5, 540));
    if (!done) fatal(done.error());
    return 0;
  }
  if (flag == "--burst") {
    auto done = burst::render_burst_to_png(arg_text(args, at + 1).value_or("renders/burst.png"),
                                           arg_u32(args, at + 2, 1500000), arg_u32(args, at + 3, 720),
                                           arg_u32(args, at + 4, 1280), arg_u32(args, at + 5, 7),
                                           arg_f32(args, at + 6, 3.5f));
    if (!done) fatal(done.error());
    return 0;
  }
  if (flag == "--burstanim") {
    auto done = burst::render_burst_anim(arg_text(args, at + 1).value_or("renders/burst-frames"),
                                         arg_u32(args, at + 2, 150), arg_u32(args, at + 3, 1500000),
                                         arg_u32(args, at + 4, 720), arg_u32(args, at + 5, 1280),
                                         arg_u32(args, at + 6, 7));
    if (!done) fatal(done.error());
    return 0;
  }
  if (flag == "--view") {
    // With no file the viewer opens with nothing loaded.
    if (at + 1 >= args.size()) {
      view::run(std::nullopt);
      return 0;
    }
    const std::string& file = args[at + 1];
    // A rigged model (".glb", case-sensitive: "X.GLB" is a scene file) opens in the rig viewer.
    if (file.size() >= 4 && file.ends_with(".glb")) {
      // The copy holds the entries after the flag, so take_motion can remove a "--motion" pair
      // without changing `args`. After that, entry 1 of the copy is the clip name.
      Args copy(args.begin() + std::ptrdiff_t(at) + 1, args.end());
      auto rig = rig_import::load(file, RIG_FIT_SIZE);
      if (!rig) fatal("--view", rig.error());
      const auto motion = take_motion(copy, *rig, "--view");
      // A clip compiled from --motion takes precedence over any clip name; an unknown name gives
      // clip 0.
      const std::size_t clip = motion ? *motion : pick_clip(*rig, arg_text(copy, 1));
      view::run_rig(std::move(*rig), clip);
      return 0;
    }
    view::run(file);
    return 0;
  }
  // Only flags the sequence table does not know fall through to the rest of this list.
  if (int done = sequence(args, at, flag); done >= 0) return done;
  if (flag == "--render") return spectral(render_args(args, at), false);
  if (flag == "--darkside") return spectral(darkside_args(args, at), true);  // no fast clamp
  if (flag == "--open") {
    if (at + 1 >= args.size()) {
      say("usage: korvane --open <file.korva>");
      return 0;
    }
    // The viewer gets a callback that builds the scene for a shot at time 0, or nothing when the
    // base frame cannot be built.
    view::open_doc(args[at + 1], [](const scene_data::Scene& doc, const std::string& shot) -> std::optional<gem::GemScene> {
      auto frame = offscreen::base_frame(doc.model, doc.world, shot, 0.0f);
      if (!frame) return std::nullopt;
      return std::move(frame->first);
    });
    return 0;
  }
  if (flag == "--reel-shot") return reel_shot(args, at);
  if (flag == "--reel") return reel(args, at);
  if (flag == "--pack") {
    // Both entries are optional and passed through as they stand.
    pack::run(arg_text(args, at + 1), arg_text(args, at + 2));
    return 0;
  }
  // Any flag not handled above stops here as not built.
  not_built(flag);
}

}  // namespace cli
