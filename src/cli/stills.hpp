#pragma once
// The modes whose scene the dispatcher builds itself before a still job renders it: the gem and
// petrol stills, the recipe stills (set, slab, carabiner, tyre, cards), the imported-model still
// and its arc spin, and the op-graph modes. Every scene comes from a pure function of the
// argument list and the environment, so the values can be checked without a GPU; the run_*
// functions add the files and the render.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "gem/gem.hpp"
#include "ops/ops.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"

namespace cli {

// Degrees typed on the command line to the radians a scene keeps.
inline constexpr float DEG = 0.017453292f;

// A still's scene and output path.
struct Still {
  gem::GemScene scene;
  std::string out;
};

// The still tail at `at` (the flag's position): +2 read as a number sets render.samples; +3 and
// +4 set the size only when both read; +5 sets params.seed. Entries that do not read keep the
// scene's values.
void apply_still_tail(gem::GemScene& scene, const Args& args, std::size_t at);

// "--gem": the default scene with the dark backdrop and grade of the petrol look; still tail;
// +6 yaw in degrees, +90 (so 0 keeps the default yaw).
[[nodiscard]] Still gem_still(const Args& args, std::size_t at);
// "--petrol": the petrol scene, still tail and yaw as "--gem"; PETROL_DIST sets the camera
// distance and focus; GEM_GREEN (set to anything) switches to the emerald glass with the
// absorption of ABS_R, ABS_G, ABS_B (1.9, 0.3, 0.95), which are read only then.
[[nodiscard]] Still petrol_still(const Args& args, std::size_t at);
// "--set": the paper-set world, still tail, +6 the stone's spin in degrees.
[[nodiscard]] Still set_still(const Args& args, std::size_t at);
// "--slab", "--carabiner" and "--tire": their recipe's studio and the still tail.
[[nodiscard]] Still slab_still(const Args& args, std::size_t at);
[[nodiscard]] Still carabiner_still(const Args& args, std::size_t at);
[[nodiscard]] Still tire_still(const Args& args, std::size_t at);

// "--pav": +1 output, +2 samples 800, +3 width 1600, +4 height 900, +5 loop time 0.15.
struct PavStill {
  Still still;
  float t = 0.15f;
};
[[nodiscard]] PavStill pav_still(const Args& args, std::size_t at);

// "--hero" (`first` = 1) and "--hero-spin" (`first` = 2, everything one place later): the GLB
// path (required), the output or frame folder, samples, the size pair, yaw 232, pitch 14 and
// distance 6.4, with the fast-preview clamp applied. Error: "--hero needs a .glb path" or
// "--hero-spin needs a .glb path".
struct HeroArgs {
  std::string glb;
  std::string out;
  std::uint32_t frames = 96;  // "--hero-spin" only
  float yaw = 232.0f;
  gem::GemScene scene;
};
[[nodiscard]] std::expected<HeroArgs, std::string> hero_args(const Args& args, std::size_t at);
[[nodiscard]] std::expected<HeroArgs, std::string> hero_spin_args(const Args& args, std::size_t at);

// The decal HERO_TEX names: any image util::decode_image_rgba reads. Unset, unreadable,
// undecodable or too large: no decal and no message.
[[nodiscard]] std::optional<util::Image8> hero_texture();

// The spinning part and its turns for "--hero-spin": HERO_SPIN_GLB trimmed of white space (empty
// means none) and HERO_SPIN_TURNS (untrimmed, default 0.8).
struct SpinPart {
  std::optional<std::string> glb;
  float turns = 0.8f;
};
[[nodiscard]] SpinPart spin_part();

// "--ops": the op-graph path, the output, and the scene: the tyre studio, or the recipe scene of
// the ".scene" file after "--scene"; "--smoke" sets smoke_t; +3 sets the samples and "--spp"
// sets them again; +4 and +5 the size as a pair. The scene file is read here. Errors are the
// whole stop message ("--scene needs a path", "load --scene: …").
struct OpsArgs {
  std::string ops_path;
  // A path given on the command line may be a pipe; the default "scenes/tire.ops.json" is read
  // only as a regular file, so nothing standing in its place can hold the run.
  util::Source ops_source = util::Source::streams;
  std::string out;
  gem::GemScene scene;
};
[[nodiscard]] std::expected<OpsArgs, std::string> ops_args(const Args& args, std::size_t at);

// Largest op-graph file "--ops" reads: the scene documents' cap.
inline constexpr std::size_t MAX_OPS_FILE_BYTES = std::size_t(256) << 20;

// Reads and parses an op-graph file. Errors are the whole stop message ("read ops json: …",
// "parse ops json: …").
[[nodiscard]] std::expected<ops::OpList, std::string> read_ops_file(const std::string& path,
                                                                    util::Source source = util::Source::streams);

// "--tire-ops": writes the tyre's op list to +1 ("scenes/tire.ops.json"), making the folders;
// prints "wrote {} ({} ops)".
int run_tire_ops(const Args& args, std::size_t at);

// The dispatcher's entry for the modes of this file, "--rig" and the material library: the exit
// status, or nothing when `flag` is none of them.
[[nodiscard]] std::optional<int> dispatch_stills(const Args& args, std::string_view flag, std::size_t at);

}  // namespace cli
