/*
 * Provides the program's two help texts. The long manual for automated agents is one fixed raw
 * string, returned as a view by machine_text() or written by print(). The short help is rebuilt on
 * every help_text() call from literals, the compile-time version and releases address, and the
 * shared recipe list, and print_help() writes it. Both writers go through write_all to standard
 * output.
 */
#include "manual/manual.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace manual {
namespace {

// The recipe names in registry order, as both texts list them.
constexpr std::string_view recipe_list = "blank petrol emerald gem slab carabiner pav mark can jelly tire avatar";

// Where releases and docs are published; a build setting.
#ifndef KORVANE_RELEASES_URL
#define KORVANE_RELEASES_URL "https://korvane.dev/releases"
#endif

// A raw string with the delimiter MANUAL, so its quotes, JSON examples and parentheses need no
// escaping and only the closing )MANUAL ends it. Its text is fixed at compile time: it carries no
// version, and its recipe line repeats recipe_list's words as literal text, so editing one does
// not change the other. It begins right after the opening quote, so the output starts with the
// title and ends with the newline before the delimiter.
constexpr std::string_view machine_manual = R"MANUAL(KORVANE ENGINE (binary: korvane). Machine manual for AI agents.

WHAT
  A command-line-native spectral path tracer.
  Scenes are programs: geometry is an op graph evaluated deterministically; materials, camera and lighting are plain-text knobs.
  Same inputs, same pixels.
  Iterate by editing files and re-running; a persistent viewport mirrors the state.

QUICKSTART (one loop)
  1. korvane --scene-new tire scenes/work.scene     # dump a starting scene
  2. korvane --view scenes/work.scene &             # open the live viewport
  3. edit scenes/work.scene                         # any change hot-reloads
  4. echo '{"cmd":"snapshot","path":"look.png"}' | nc 127.0.0.1 7878
                                                    # verify with your eyes
  5. korvane --render-scene scenes/work.scene out.png 2048 1600 2000
                                                    # the final, headless

WORLDS (every recipe brings its own; see rules/worlds.md)
  A scene is a subject and its world. The defaults are the rough-diamond studio: black
  void, glossy floor, three rectangular softboxes and a silver reflection tent, so a new
  look that inherits them reads as a gem shot.
    set.on              paper-cyclorama mode: an analytic sun + a dome
    set.floor_tint      the paper colour; in set mode the floor IS the paper
    set.sky_mix         0 = that colour everywhere (a flat drench field),
                        1 = the editorial dome lifting to grey overhead
    set.sun_dir/_color/_softness/_ambient    the key and the sky fill
    set.gobo_depth      leave at 0 unless you want slats: the default 1 with
                        gobo.freq 0 multiplies the key by zero (no sun, no shadow)
    lights[i].radiance  the rectangular softboxes; zero them in a set, a
                        clear coat mirrors them as hard rectangles
    grade_sat/_glow/_vignette/exposure       part of the look, not post
  Organic subjects want a clear coat plus a wrap term, not a diffuse ball; jitter what a
  coat reflects or it reads as a decal.

SCENE FILES (.scene)
  Text files, one key=value per line, # comments. recipe=<name> picks the geometry
  program; every other key is a knob. Dump any recipe with --scene-new to discover the
  full knob list.
    geometry (params.*)        regrow the mesh (slower per change)
    trace (camera.*, scene.*)  restart accumulation only (fast)
  Recipes: blank petrol emerald gem slab carabiner pav mark can jelly tire avatar

AVATAR
  korvane --scene-new avatar scenes/avatar.scene
    avatar.gender               -1 masculine, +1 feminine, continuous blend
    avatar.skin.r/g/b           skin base colour
    avatar.eyes.r/g/b           iris colour
    avatar.hair.r/g/b           hair colour
    avatar.hair_style           0 long, 1 bob, 2 short
    avatar.anim / avatar.anim_t clip selector and normalized preview time
  --avatar-export out.glb [avatar.scene]
                                  export mesh, skin, sockets and 14 clips

VIEWPORT  (korvane --view [file.scene | file.glb [--motion x.anim] [clip]])
  One window that stays open while you work. It watches the scene file's modification
  time and reloads on save. A .glb opens the rig viewer: its clip loops on its own
  duration (not the 12 s scene loop), same socket and keys, camera and lights from the
  hero studio. KORVANE_OPS_WATCH=model.ops.json makes a procedural op graph the geometry
  while the scene file owns camera and lighting; both hot-reload.
  Newline-JSON socket on 127.0.0.1:7878 (KORVANE_VIEW_PORT overrides the port); it answers
  only the user who started the viewer:
    {"cmd":"ping"}                          -> {"ok":true,"scene":..,"spp":..,"quality":..}
    {"cmd":"open","path":"f.scene"}         switch scene
    {"cmd":"quality","mode":"fast"|"good"}  64 spp cap vs 4096 spp
    {"cmd":"snapshot","path":"out.png"}     write exactly what the window shows
    {"cmd":"reset"}                         reload the file (= your state)
    {"cmd":"play"} / {"cmd":"pause"}        play/pause the animated scene, real time
    {"cmd":"time","t":0.42}                 scrub to a frame (t in 0..1), hold it
    {"cmd":"clay"}                          toggle clay/solid shading (read the form)
  Window size from KORVANE_VIEW_W/H (e.g. 506x900 for 9:16); the window is resizable.
  Keys: mouse orbit, SPACE play/pause, R reset (file state, rewind), C clay, G quality,
  P save, Esc quit. Snapshot before claiming any visual result. All look, framing,
  lighting and palette iteration happens in the viewport; never render a still to judge
  a look.

RENDERS (headless)
  --render-scene f.scene out.png [spp] [w h]    replay a scene file (finals)
  --render out.png [spp] [w h]                  default harness scene
  --cloud out.png [march|path] [spp] [w h]      volumetrics, two transports:
      march = fast approximation, path = ground truth. ALWAYS offer both.
  --tire-build dir [shot] [frames] [spp] [w h]  the tire construction reel
  --jellyloop dir [frames spp w h]              seamless jelly squish loop
  --jellybuild dir [frames spp w h]             the jelly BUILD reel: revolve
      -> flute -> garnish -> flavour, the op graph replayed on camera
  --canspin dir [frames spp w h]                can packshot, one full orbit
  --markbuild dir [frames spp w h]              the Korvane mark assembling
      metaballs -> fused blob -> carved letterform -> the finished mark; for reel outros, engine output, not a PNG
  --mark-theme jelly|can|tire                   the endcard wears the world of
      the clip it closes: its materials, its backdrop, its light
  --rig file.glb out.png [clip t spp w h]       pose a rigged GLB's clip at t
  --rigloop file.glb dir [clip frames spp w h]  render the whole clip (skins,
      joints + weights, inverse bind matrices, LINEAR and STEP samplers); clip by
      name or index. Static GLBs stay on --hero
  --rig-info file.glb [json]                    rig introspection: node tree
      (names, rest TRS), skins (named joints, inverse-bind presence), clips
      (duration, channels with target node names); json = machine-readable
  --rig-export in.glb out.glb --motion x.anim [fps]
      copies the GLB with the compiled clip appended (LINEAR samplers, opens in any
      DCC); fps is reserved and ignored: channels are baked at compile time

ASSET EXPORT (geometry out, not pixels)
  --export-glb f.json out.glb [--pick <json-pointer>] [--name s]
               [--in-place] [--norm size]
      The op graph as a glTF 2.0 binary. Input: a scene ({"model":{"ops":[...]}}) or a
      bare op array, evaluated by the same ops::eval the renderer traces, so asset and
      render cannot drift. --pick is a JSON Pointer into the op array (e.g.
      --pick /0/Transform/sub/2, the stone inside a card). One primitive per material
      id, flat normals, centred on its bounding box unless --in-place; --norm fits the
      largest bound to that size. Reports triangle count and bounds, and warns when
      zero-area triangles had to be dropped.
  --motion x.anim  (on --rig/--rigloop/--view)  compile a .anim against the
      GLB's node names and select that clip. It drops the clip-selector slot, so
      positionals go after it: --rigloop e.glb dir --motion x.anim 48 400 1200 900
  Long jobs write renders/progress.json (job, pct, eta_s); poll it instead
  of asking the renderer.

ANIM AUTHORING (.anim — full spec in docs/anim-format.md)
  Declarative keyframes for an outside skeleton, compiled against the GLB's node names
  (--rig-info lists them). Track key = bone name. Values are glTF node-local and
  override the node TRS verbatim, no axis conversion. rotate = Euler degrees, XYZ order.
  Optional per-key ease (linear|in|out|in_out|out_back) applies to the segment ending at
  that key, baked to 60 Hz LINEAR sub-keys at compile time. One key may carry translate,
  rotate and scale together (one channel per property, shared ease). duration defaults
  to the largest key time; a first/last key mismatch warns.
    {"name":"squat","tracks":{
      "hips":[{"t":0,"translate":[0,1.28,0]},
              {"t":0.5,"translate":[0,0.9,0],"ease":"in_out"},
              {"t":1,"translate":[0,1.28,0],"ease":"in_out"}],
      "thigh_l":[{"t":0,"rotate":[0,0,0]},
                 {"t":0.5,"rotate":[-70,0,0],"ease":"in_out"},
                 {"t":1,"rotate":[0,0,0],"ease":"in_out"}]}}
  IK + LIMITS (solved at compile time; same format document)
    "ik":[{"chain":["Leg_Upper.L","MCH_Leg_Lower.L"],"effector":"Foot_Tarsals.L",
           "target":"Foot_Tarsals.L","pole":[{"t":0,"pos":[0.15,0.4,1.0]}],
           "influence":1.0}],
    "limits":{"MCH_Leg_Lower.L":{"rotate":{"x":[-175,0]}}}
  CCD solved at compile time and baked to the same 60 Hz LINEAR keys. FK first, chains
  in file order, IK wins its bones. Targets and poles in armature space (the only
  space); tracks node-local. Limits clamp the solver relative to rest and only warn on
  authored FK violations. Targets past full extension straighten the chain. Move the
  pelvis with an FK translate on the hip and the chains re-conform the legs.

QUALITY POLICY
  --draft (any command) or KORVANE_DRAFT=1 is the validation tier: samples capped at
  64, resolution halved, volumes forced to march, every clamp logs a warning. Never ship
  it.
  Finals: with KORVANE_DENOISE=1 (Open Image Denoise) 128-256 spp reads like 2000;
  without it use 2048+ for glass and caustics, 512+ for diffuse.
  KORVANE_BATCH tunes samples per dispatch (default 16; use 1 on macOS); the output is
  bit-identical at any batch.
  KORVANE_RT=1 uses hardware ray tracing for the gem tracer (3-11x faster wall-clock,
  glass gains most): look-identical, not bit-identical (traversal order differs); falls
  back to the software BVH with a warning when the device lacks ray query.
)MANUAL";

// fwrite takes the view's size rather than stopping at a NUL, so a view that is not NUL-terminated
// is written exactly; the flush pushes the text out at once instead of leaving it in stdout's
// buffer.
void write_all(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The view points at static storage, so callers may keep it for the whole run without copying.
std::string_view machine_text() { return machine_manual; }

// Builds a fresh string on each call, appending line by line; every appended line ends in its own
// newline, the last included.
std::string help_text() {
  std::string out;
  out += "korvane " KORVANE_VERSION " \u2014 a CLI-native spectral path tracer. Scenes are programs.\n";
  out += "\n";
  out += "USAGE\n";
  // Each command is padded to the same width so the notes line up in one column, the column the
  // releases line reproduces by computation.
  out += "  korvane --view [file.scene]        live viewport, hot-reloads on save\n";
  out += "  korvane --scene-new <recipe> <f>   write a starting scene file\n";
  // This command runs past the note column, so its note goes on a continuation line indented to
  // that column.
  out += "  korvane --render-scene <f> <out.png> [spp] [w h]\n";
  out += "                                     the final frame, headless\n";
  out += "\n";
  // Headings are unindented capitals, matching the long manual's layout, and entries under them
  // are indented by two spaces.
  out += "RECIPES\n";
  // The names come from recipe_list, in registry order and separated by single spaces, as the
  // constant holds them.
  out += fmt::format("  {}\n", recipe_list);
  out += "\n";
  out += "GETTING STARTED\n";
  // The getting-started pair mirrors the first two quickstart steps of the long manual, without
  // its scenes/ directory.
  out += "  korvane --scene-new tire work.scene\n";
  out += "  korvane --view work.scene          # edit work.scene, the view follows\n";
  out += "\n";
  out += "MORE\n";
  // Names the flag for the long manual; that manual is the string machine_text() returns and
  // print() writes.
  out += "  korvane --help-ai                  full manual (scene format, socket, modes)\n";
  // The note starts at column 38, like the notes above; a long address keeps one blank.
  std::string_view url = KORVANE_RELEASES_URL;
  // The pad is 35 − url.size() spaces, so two leading spaces, address and pad total 37 characters
  // and the note starts in column 38, like the --help-ai line (2 + 17 + 18); a 28-character
  // address gets 7 spaces, and one of 35 or more gets exactly one, so the subtraction never
  // underflows.
  out += fmt::format("  {}{}releases and docs\n", url, std::string(url.size() < 35 ? 35 - url.size() : 1, ' '));
  out += "\n";
  // Fixed text: it names the GPU back end per platform whichever platform this build targets.
  out += "Renders on any GPU: Metal on macOS, Vulkan on Linux, DX12 on Windows.\n";
  return out;
}

// Writes the fixed manual verbatim; it already ends in a newline, so nothing is added.
void print() { write_all(machine_manual); }

// Builds the short help and writes it with a single fwrite.
void print_help() { write_all(help_text()); }

}  // namespace manual
