// Opening a scene document in the viewport: one shot of it, at time 0, becomes a `.scene` file
// and its inline op graph an op-graph file, both in a private folder of the temporary directory,
// and the viewport runs on them.
#include "view/view.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/logging.hpp"
#include "ops/ops.hpp"
#include "scene_data/scene_data.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace view {
namespace fs = std::filesystem;

namespace {

// A name inside the private folder is ours alone; whatever stands there that is not a regular
// file (a symbolic link, a folder, a pipe) is taken away rather than followed or written through.
std::expected<void, std::string> clear_non_regular(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISREG(st.st_mode)) return {};
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The writers word their errors "write {path}: {reason}"; the opening names the path itself.
std::string reason(const std::string& error, const fs::path& path) {
  const std::string prefix = fmt::format("write {}: ", path.string());
  return error.starts_with(prefix) ? error.substr(prefix.size()) : error;
}

std::expected<void, std::string> write_ops_file(const fs::path& path, const std::string& text) {
  if (auto cleared = clear_non_regular(path); !cleared) return cleared;
  return util::write_file_atomic(path, text);
}

std::expected<void, std::string> write_scene_file(const fs::path& path, const gem::GemScene& scene) {
  if (auto cleared = clear_non_regular(path); !cleared) return cleared;
  return scene::save_preset(*scene::Recipe::parse("blank"), scene, 8, path, 0.0f);
}

}  // namespace

fs::path private_temp_root() {
  auto tmp = util::env("TMPDIR");
  return tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
}

std::expected<fs::path, std::string> private_temp_dir() {
  const fs::path dir = private_temp_root() / fmt::format("korvane-view-{}", ::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(fmt::format("{} is not a private folder of this user", dir.string()));
  return dir;
}

std::string document_stem(const std::string& path) {
  const std::string stem = fs::path(path).stem().string();
  if (stem.empty() || !util::is_utf8(stem)) return "doc";
  return util::replace_controls(stem, '_');
}

std::expected<OpenedDoc, std::string> prepare_doc(const std::string& path, const BaseFrame& base_frame) {
  auto doc = scene_data::Scene::load(path);
  if (!doc) return std::unexpected(fmt::format("open: {}", doc.error()));
  if (doc->shots.empty()) return std::unexpected(fmt::format("open: {} has no shots", path));
  const scene_data::Shot* shot = &doc->shots.front();
  if (auto wanted = util::env("KORVANE_SHOT"); wanted && util::is_utf8(*wanted)) {
    for (const auto& s : doc->shots)
      if (s.id == *wanted) {
        shot = &s;
        break;
      }
  }
  auto base = base_frame(*doc, shot->id);
  if (!base) return std::unexpected(fmt::format("open: cannot build model/shot '{}' from {}", shot->id, path));
  gem::GemScene scene = *base;
  scene_data::apply_camera(scene, *shot, 0.0f);
  scene_data::document_style(*doc).apply(scene);

  // Both files go into a folder only this user can enter: names in the shared temporary
  // directory could be planted by anyone.
  const std::string stem = document_stem(path);
  auto dir = private_temp_dir();
  const fs::path folder = dir ? *dir : private_temp_root() / fmt::format("korvane-view-{}", ::geteuid());
  const fs::path scene_path = folder / (stem + ".scene");
  OpenedDoc opened;
  opened.shot = shot->id;
  opened.scene_path = scene_path.string();
  if (doc->model.ops) {
    const fs::path ops_path = folder / (stem + ".ops.json");
    auto written = dir ? write_ops_file(ops_path, ops::write_ops(*doc->model.ops)) : std::unexpected(dir.error());
    if (!written) return std::unexpected(fmt::format("open: write {}: {}", ops_path.string(), reason(written.error(), ops_path)));
    util::set_env("KORVANE_OPS_WATCH", ops_path.string());
    opened.ops_path = ops_path.string();
  }
  auto saved = dir ? write_scene_file(scene_path, scene) : std::unexpected(dir.error());
  if (!saved) return std::unexpected(fmt::format("open: write {}: {}", scene_path.string(), reason(saved.error(), scene_path)));
  logging::get("korvane::view").info("open: {} :: shot '{}' -> {}", path, shot->id, opened.scene_path);
  return opened;
}

}  // namespace view

namespace view {

void open_doc(const std::string& path, const BaseFrame& base_frame) {
  auto opened = prepare_doc(path, base_frame);
  if (!opened) {
    util::put_line(stderr, opened.error());
    return;
  }
  run(opened->scene_path);
}

}  // namespace view
