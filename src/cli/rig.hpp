#pragma once
// The rig modes' shared steps: a motion file authored on the command line ("--motion x.anim")
// compiled into a rig's clip list, and the positionals of "--rig" and "--rigloop", which read a
// copy of the entries after the flag with the motion pair taken out.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.hpp"
#include "rig_import/rig_import.hpp"

namespace cli {

// Every rig mode loads with this fit size.
inline constexpr float RIG_FIT_SIZE = 2.2f;

// Looks for the first "--motion" in `copy`. Absent: nothing changes and nothing is returned.
// Present: the motion file after it is read and compiled against `rig`, both entries leave
// `copy`, the clip is appended to the rig's clips and its index returned. Errors are the whole
// stop message: "{mode}: --motion file.anim" (no file after it), "{mode}: --motion {path}: {why}"
// (unreadable, or the compiler's text).
[[nodiscard]] std::expected<std::optional<std::size_t>, std::string> try_take_motion(Args& copy, rig_import::Rigged& rig,
                                                                                     std::string_view mode);
// The same; an error is a fatal stop.
std::optional<std::size_t> take_motion(Args& copy, rig_import::Rigged& rig, std::string_view mode);

// The clip a text names (rig_import::Rigged::clip_index); no text or no match gives clip 0.
[[nodiscard]] std::size_t pick_clip(const rig_import::Rigged& rig, const std::optional<std::string>& text);

// The positionals of "--rig" (`loop` false) and "--rigloop" (`loop` true) from the copy after
// take_motion: the output ("rig.png") or folder ("renders/rig"); without a motion clip the clip
// text ("0"); then "--rig": t 0, spp 500, w 1200, h 900; "--rigloop": frames 48, spp 400, w 1200,
// h 900.
struct RigArgs {
  std::string out;
  std::size_t clip = 0;
  float t = 0.0f;
  std::uint32_t frames = 48;
  std::uint32_t spp = 500;
  std::uint32_t w = 1200;
  std::uint32_t h = 900;
};
[[nodiscard]] RigArgs rig_args(const Args& copy, const rig_import::Rigged& rig, std::optional<std::size_t> motion_clip, bool loop);

// "--rig" and "--rigloop" whole: load, motion, positionals, render.
int run_rig_still(const Args& args, std::size_t at);
int run_rig_loop(const Args& args, std::size_t at);

}  // namespace cli
