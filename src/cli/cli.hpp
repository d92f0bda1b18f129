#pragma once
// The command line's front door: the argument readers, the mode table and the dispatcher.
// One invocation is one job; the first mode flag present (in table order) decides it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/harness.hpp"
#include "ops/ops.hpp"

namespace cli {

// The process arguments, program path first. Searches run over the whole list, entry 0 included.
using Args = std::vector<std::string>;

// The 45 mode flags in the order they are tested.
extern const std::array<std::string_view, 45> mode_flags;

// Index of the first argument equal to `flag` (whole-string, case-sensitive match).
[[nodiscard]] std::optional<std::size_t> position(const Args& args, std::string_view flag);
[[nodiscard]] bool has(const Args& args, std::string_view flag);
// The entry after the first occurrence of `flag`, when there is one.
[[nodiscard]] std::optional<std::string> value_after(const Args& args, std::string_view flag);
// The entry at `index`, when the list is long enough.
[[nodiscard]] std::optional<std::string> arg_text(const Args& args, std::size_t index);

// The entry at `index` read as an unsigned 32-bit integer (optional "+", digits only), else `fallback`.
// An entry that is present but does not read (and is not an option "--…") gives one warning
// naming it and the value used instead.
[[nodiscard]] std::uint32_t arg_u32(const Args& args, std::size_t index, std::uint32_t fallback);
// Text read as an unsigned 64-bit integer by the rule of arg_u32 (optional "+", digits only).
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// Where `--reel-shot` writes a shot's frames: "renders/scene-{id}" with the id made one safe
// folder-name piece, so that an id such as "../x" cannot put frames outside renders/.
[[nodiscard]] std::string shot_frames_dir(std::string_view shot);
// Where `--reel` writes its video: "renders/{name}.mp4" with the name of the folder that holds the
// document. A folder written as ".", ".." or ending in a separator is named by the folder it
// resolves to; the name is made one safe folder-name piece, so the video is never a hidden file
// nor outside renders/. A document given by its bare file name gives "renders/reel.mp4".
[[nodiscard]] std::string reel_video_path(std::string_view doc);
// The entry at `index` read as a decimal float, else `fallback`; warns as arg_u32 does.
[[nodiscard]] float arg_f32(const Args& args, std::size_t index, float fallback);
// The warning of arg_u32 and arg_f32, for readers whose fallback is decided elsewhere.
void warn_unread_number(std::string_view text, std::string_view used);

// The modifiers some mode reads, and the manual and version flags.
extern const std::array<std::string_view, 17> modifier_flags;
// One warning per entry that starts with "--" and is neither a mode flag nor a modifier
// ("unknown option --hlep (did you mean --help?)"); the values of modifiers are skipped.
void warn_unknown_options(const Args& args);
// An environment variable read as a decimal float, else `fallback`.
[[nodiscard]] float env_f32(std::string_view name, float fallback);

// "--caustic" positionals: +1 output, +2 photons in millions (default 20; a count whose photons
// would pass 64 bits does not read), +3 and +4 the size (800 x 600).
struct CausticArgs {
  std::string out;
  std::uint64_t photons = 20'000'000;
  std::uint32_t w = 800;
  std::uint32_t h = 600;
};
[[nodiscard]] CausticArgs caustic_args(const Args& args, std::size_t at);

// A spectral still's job: the harness scene, output, samples and size.
struct SpectralArgs {
  harness::Scene scene;
  std::string out;
  std::uint32_t spp = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};
// "--render": headless_scene; +1 output "out.png", +2 samples 256, +3 width 1280, +4 height 800.
[[nodiscard]] SpectralArgs render_args(const Args& args, std::size_t at);
// "--darkside": the dark studio literal; +1 output "darkside.png", +2 samples 1024 (when it reads
// it is also the scene's), +3 and +4 the size only as a pair (1536 x 1024), +5 a word of at least
// three bytes beginning "pyr" for the pyramid, +6 its yaw in degrees.
[[nodiscard]] SpectralArgs darkside_args(const Args& args, std::size_t at);
// The dark studio scene before the positionals.
[[nodiscard]] harness::Scene darkside_scene();

// The fast-preview clamp, active only when KORVANE_FAST is exactly "1": at most 64 samples, each
// side halved, a side below 34 becomes 16. Warns once with the new values.
void fast_clamp(std::uint32_t& spp, std::uint32_t& w, std::uint32_t& h);

// The mode flag that decides the run (index into mode_flags), or nothing for the prism window.
[[nodiscard]] std::optional<std::size_t> find_mode(const Args& args);

// Whether the draft switch lowers the samples and size of the job that `flag` runs. The gem-tracer
// stills, the turntables, the burst, the caustic still and the modes that render nothing keep
// their quality; the imported-model modes follow the fast-preview clamp (KORVANE_FAST) instead.
[[nodiscard]] bool draft_lowers(std::string_view flag);

// Writes "{message}: {error}" (or just the message) to standard error and ends the process with
// status 101. Files written before stay.
[[noreturn]] void fatal(std::string_view message, std::string_view error = {});

// A fatal stop not yet taken: "{message}: {error}", or the message alone when error is empty.
struct Stop {
  std::string message;
  std::string error;
};

// "--export-glb": +1 the op-graph or scene-document JSON, +2 the output; the base value is the
// document's "/model/ops" when it has one, "--pick" a JSON pointer into the base value (a
// malformed pointer matches nothing), "--name" (else the output's file stem, else
// "korvane-export"), "--norm" (else 0), centred unless "--in-place".
struct ExportGlbArgs {
  ops::OpList ops;
  std::string out;
  std::string name;
  float norm = 0.0f;
  bool center = true;
};
[[nodiscard]] std::expected<ExportGlbArgs, Stop> export_glb_args(const Args& args, std::size_t at);

// The export modes; a failure is a fatal stop. Each returns the exit status.
int export_glb_mode(const Args& args, std::size_t at);
int rig_export_mode(const Args& args, std::size_t at);
int avatar_export_mode(const Args& args, std::size_t at);

// Runs the whole start-up: manuals and version, the draft switch, then the chosen mode.
// Returns the exit status.
int run(const Args& args);

}  // namespace cli
