// The GLB export modes: the op-graph export, the rig clip export and the avatar export.
#include <cstdio>

#include <fmt/format.h>

#include "anim/anim.hpp"
#include "avatar/avatar.hpp"
#include "avatar_export/avatar_export.hpp"
#include "cli/cli.hpp"
#include "logging/logging.hpp"
#include "mesh_export/mesh_export.hpp"
#include "rig_export/rig_export.hpp"
#include "rig_import/rig_import.hpp"
#include "scene/scene.hpp"
#include "scene_data/scene_data.hpp"
#include "util/fs.hpp"
#include "util/json_reader.hpp"
#include "util/num.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace cli {
namespace {

// The value at an RFC 6901 pointer, or nothing: a pointer that does not parse, or that names an
// array element by a malformed index, matches nothing rather than throwing.
const nlohmann::json* at_pointer(const nlohmann::json& value, const std::string& pointer) {
  try {
    const nlohmann::json::json_pointer p(pointer);
    // Checking contains first means a well-formed pointer to a missing member returns null instead
    // of making at() throw.
    if (!value.contains(p)) return nullptr;
    return &value.at(p);
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

// Bundles the headline message and an optional detail into a Stop so export_glb_args can return it
// directly as its error.
std::unexpected<Stop> stop(std::string message, std::string error = {}) {
  return std::unexpected(Stop{std::move(message), std::move(error)});
}

}  // namespace

std::expected<ExportGlbArgs, Stop> export_glb_args(const Args& args, std::size_t at) {
  auto in = arg_text(args, at + 1), out = arg_text(args, at + 2);
  if (!in || !out) return stop("usage: --export-glb <file.json> <out.glb> [--pick <json-pointer>]");
  // The read is capped at scene_data::max_document_bytes; the read failure's text becomes the
  // stop's detail.
  auto text = util::read_file(*in, scene_data::max_document_bytes);
  if (!text) return stop("--export-glb", text.error());
  util::json::Reader reader(*text);
  auto document = reader.tree();
  // finish runs only after a tree was read, and ok() is checked after it, so a failure in either
  // step stops with the reader's own error text.
  if (document) reader.finish();
  if (!document || !reader.ok()) return stop(fmt::format("--export-glb: {}", *in), reader.error());
  // Only the parsed tree is used from here on, so the raw text is emptied before the ops are
  // converted.
  text->clear();

  // A document holding "/model/ops" exports that subtree, and any other document is taken whole. A
  // --pick pointer is resolved relative to this value, so "--pick /0" on a model selects the first
  // op of /model/ops.
  const nlohmann::json* value = at_pointer(*document, "/model/ops");
  if (!value) value = &*document;
  if (has(args, "--pick")) {
    auto pointer = value_after(args, "--pick");
    if (!pointer) return stop("--pick needs a JSON pointer");
    value = at_pointer(*value, *pointer);
    if (!value) return stop(fmt::format("--export-glb: --pick {} matched nothing in {}", *pointer, *in));
  }

  ExportGlbArgs a;
  // An array becomes the op list as it stands; any other value must be a single op, which becomes
  // a one-element list.
  if (value->is_array()) {
    auto list = ops::ops_from_tree(*value);
    if (!list) return stop("--export-glb: not a list of ops", list.error());
    a.ops = std::move(*list);
  } else {
    auto op = ops::op_from_tree(*value);
    if (!op) return stop("--export-glb: not an op", op.error());
    a.ops.push_back(std::move(*op));
  }
  a.out = *out;
  if (auto name = value_after(args, "--name")) {
    a.name = *name;
  } else {
    // With no --name, the output file's stem is used, e.g. "out/ship.glb" gives "ship". Non-UTF-8
    // bytes are replaced. A path with an empty stem falls back to the fixed name.
    a.name = util::utf8_lossy(std::filesystem::path(*out).stem().string());
    if (a.name.empty()) a.name = "korvane-export";
  }
  // A --norm that does not parse only warns and leaves a.norm unchanged; the warning names that as
  // 0, no scaling.
  if (auto text = value_after(args, "--norm")) {
    if (auto norm = util::parse_f32(*text))
      a.norm = *norm;
    else
      warn_unread_number(*text, "0 (no scaling)");
  }
  // Centering is on by default; only "--in-place" turns it off.
  a.center = !has(args, "--in-place");
  return a;
}

int export_glb_mode(const Args& args, std::size_t at) {
  auto a = export_glb_args(args, at);
  // A stop carries both its message and the reader's or parser's detail into the fatal exit.
  if (!a) fatal(a.error().message, a.error().error);
  auto report = mesh_export::write(a->ops, a->out, a->name, a->norm, a->center);
  if (!report) fatal(report.error());
  // The write report's summary goes to stdout; failures have already ended the run through fatal.
  util::put_text(stdout, mesh_export::summary(*report, a->out));
  return 0;
}

int rig_export_mode(const Args& args, std::size_t at) {
  constexpr std::string_view usage = "--rig-export in.glb out.glb --motion x.anim [fps]";
  auto in = arg_text(args, at + 1), out = arg_text(args, at + 2);
  if (!in || !out) fatal(usage);
  if (!has(args, "--motion")) fatal("--rig-export: --motion x.anim is required");
  auto motion = value_after(args, "--motion");
  if (!motion) fatal("--rig-export: --motion x.anim");
  // The fps entry is the second one after "--motion", the entry after the motion path. It is only
  // logged: a number there has no effect on the export.
  if (auto fps = arg_text(args, *position(args, "--motion") + 2).and_then([](const std::string& t) { return util::parse_f32(t); }))
    logging::get("korvane").info("rig-export: fps {} ignored (channels baked LINEAR at compile time)", *fps);

  // Loads at 2.2, the same value as RIG_FIT_SIZE used by the other rig modes.
  auto rig = rig_import::load(*in, 2.2f);
  if (!rig) fatal("--rig-export", rig.error());
  auto text = util::read_file_or_reason(*motion, anim::max_document_bytes);
  if (!text) fatal(fmt::format("--rig-export: {}", *motion), text.error());
  auto clip = anim::compile(*rig, *text);
  if (!clip) fatal(fmt::format("--rig-export: {}", *motion), clip.error());
  // The input GLB is passed again together with the compiled clip, which was compiled against the
  // rig loaded from that same file.
  if (auto done = rig_export::export_clip(*in, *out, *clip); !done) fatal("--rig-export", done.error());
  return 0;
}

int avatar_export_mode(const Args& args, std::size_t at) {
  // Without arguments the avatar scene's built-in parameters are written to "renders/avatar.glb".
  const std::string out = arg_text(args, at + 1).value_or("renders/avatar.glb");
  gem::Params params = avatar::scene().params;
  if (auto path = arg_text(args, at + 2)) {
    // Whatever the file's recipe, only its geometry knobs are taken.
    auto preset = scene::load_preset(*path);
    if (!preset) fatal("load avatar scene", preset.error());
    params = preset->scene.params;
  }
  if (auto done = avatar_export::write(out, params); !done) fatal("export Orvelle avatar", done.error());
  return 0;
}

}  // namespace cli
