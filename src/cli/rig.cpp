/*
 * Implements the two rig render modes. Both start in load_for: it copies the entries after the
 * flag, loads the rig named by the first entry at RIG_FIT_SIZE, and lets take_motion turn any
 * "--motion file.anim" pair into a new clip appended to the rig. The pair is removed from the
 * copy. rig_args then reads the remaining positionals from that copy, and the still or loop
 * renderer consumes the result. A motion clip replaces the clip-name positional, so each later
 * number moves down by one entry.
 */
#include "cli/rig.hpp"

#include <fmt/format.h>

#include "anim/anim.hpp"
#include "hero/hero.hpp"
#include "offscreen/sequences.hpp"
#include "offscreen/still.hpp"
#include "util/fs.hpp"

namespace cli {

std::expected<std::optional<std::size_t>, std::string> try_take_motion(Args& copy, rig_import::Rigged& rig, std::string_view mode) {
  auto pos = position(copy, "--motion");
  if (!pos) return std::optional<std::size_t>{};
  // A "--motion" that is the last entry is an error rather than being ignored.
  if (*pos + 1 >= copy.size()) return std::unexpected(fmt::format("{}: --motion file.anim", mode));
  // The path is copied out before the two entries are erased from `copy`.
  const std::string path = copy[*pos + 1];
  copy.erase(copy.begin() + std::ptrdiff_t(*pos), copy.begin() + std::ptrdiff_t(*pos) + 2);
  auto text = util::read_file_or_reason(path, anim::max_document_bytes);
  if (!text) return std::unexpected(fmt::format("{}: --motion {}: {}", mode, path, text.error()));
  auto clip = anim::compile(rig, *text);
  if (!clip) return std::unexpected(fmt::format("{}: --motion {}: {}", mode, path, clip.error()));
  rig.clips.push_back(std::move(*clip));
  // The new clip was appended last, so its index is one less than the clip count.
  return std::optional<std::size_t>(rig.clips.size() - 1);
}

std::optional<std::size_t> take_motion(Args& copy, rig_import::Rigged& rig, std::string_view mode) {
  auto taken = try_take_motion(copy, rig, mode);
  if (!taken) fatal(taken.error());
  return *taken;
}

std::size_t pick_clip(const rig_import::Rigged& rig, const std::optional<std::string>& text) {
  if (!text) return 0;
  // An unknown name gives clip 0, the same as no name at all.
  return rig.clip_index(*text).value_or(0);
}

RigArgs rig_args(const Args& copy, const rig_import::Rigged& rig, std::optional<std::size_t> motion_clip, bool loop) {
  RigArgs a;
  a.out = arg_text(copy, 1).value_or(loop ? "renders/rig" : "rig.png");
  // `next` is the entry after the clip. Without a motion clip, the clip text sits at entry 2 and
  // the numbers start at 3: "a.glb o.png walk 1.5" picks clip "walk" at t 1.5, and with --motion
  // "a.glb o.png 1.5" reads t 1.5.
  std::size_t next = 2;
  if (motion_clip) {
    a.clip = *motion_clip;
  } else {
    // The "0" default still goes through clip_index; if no clip matches that text, clip 0 is used
    // anyway.
    a.clip = pick_clip(rig, arg_text(copy, next).value_or("0"));
    ++next;
  }
  if (loop) {
    a.frames = arg_u32(copy, next, 48);
    a.spp = arg_u32(copy, next + 1, 400);
  } else {
    a.t = arg_f32(copy, next, 0.0f);
    a.spp = arg_u32(copy, next + 1, 500);
  }
  a.w = arg_u32(copy, next + 2, 1200);
  a.h = arg_u32(copy, next + 3, 900);
  return a;
}

namespace {

// Load and motion, shared by both modes; `copy` is left with the positionals.
rig_import::Rigged load_for(const Args& args, std::size_t at, std::string_view mode, const char* usage, Args& copy,
                            std::optional<std::size_t>& motion) {
  copy.assign(args.begin() + std::ptrdiff_t(at) + 1, args.end());
  // Entry 0 of the copy is the model path, so an empty copy stops with the usage text.
  if (copy.empty()) fatal(usage);
  auto rig = rig_import::load(copy[0], RIG_FIT_SIZE);
  if (!rig) fatal(mode, rig.error());
  motion = take_motion(copy, *rig, mode);
  return std::move(*rig);
}

}  // namespace

int run_rig_still(const Args& args, std::size_t at) {
  Args copy;
  std::optional<std::size_t> motion;
  const rig_import::Rigged rig = load_for(args, at, "--rig", "--rig file.glb out.png", copy, motion);
  const RigArgs a = rig_args(copy, rig, motion, false);
  // The rig is posed once, at time `t` of the chosen clip, and that single mesh is rendered with
  // the fixed hero scene.
  const gem::GemMesh mesh = rig.pose(a.clip, a.t);
  gem::GemScene scene = hero::scene(30.0f, 12.0f, 7.0f);
  scene.render.samples = a.spp;
  scene.render.width = a.w;
  scene.render.height = a.h;
  offscreen::render_mesh_to_png(scene, mesh, nullptr, a.out);
  return 0;
}

int run_rig_loop(const Args& args, std::size_t at) {
  Args copy;
  std::optional<std::size_t> motion;
  const rig_import::Rigged rig = load_for(args, at, "--rigloop", "--rigloop file.glb dir", copy, motion);
  const RigArgs a = rig_args(copy, rig, motion, true);
  offscreen::render_rig_loop(rig, a.clip, a.out, a.frames, a.spp, a.w, a.h);
  return 0;
}

}  // namespace cli
