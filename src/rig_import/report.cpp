// The rig report, as text for a person and as JSON for an agent.
#include "rig_import/rig_import.hpp"

#include <cmath>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "util/text.hpp"

namespace rig_import {
namespace {

// Children in node-index order, and the roots (nodes without a parent) in index order.
struct Tree {
  std::vector<std::vector<std::size_t>> children;
  std::vector<std::size_t> roots;
};

Tree tree_of(const std::vector<NodeTrs>& nodes) {
  Tree t;
  t.children.resize(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].parent) t.children[*nodes[i].parent].push_back(i);
    else t.roots.push_back(i);
  }
  return t;
}

bool file_inverse_binds(const Skin& skin) {
  const glm::mat4 identity(1.0f);
  for (const auto& m : skin.inverse_binds)
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r)
        if (std::abs(m[c][r] - identity[c][r]) > 1e-6f) return true;
  return false;
}

// An f32 widened to double; not finite gives null.
nlohmann::json number(float v) { return std::isfinite(v) ? nlohmann::json(double(v)) : nlohmann::json(nullptr); }

template <class V>
nlohmann::json numbers(const V& v, int n) {
  nlohmann::json out = nlohmann::json::array();
  for (int i = 0; i < n; ++i) out.push_back(number(v[i]));
  return out;
}

}  // namespace

// Names are written as they stand, without quotes; only the characters a terminal would act on
// (line ends, escape sequences, bidirectional controls) are escaped, so each node keeps its line.
void write_info(const Rigged& rig, const std::function<void(std::string_view)>& emit) {
  emit("nodes:\n");
  // Depth first in the order a recursive walk would take, with an explicit stack so that a chain
  // of any depth is fine: children pushed last-first come off first-first. The indentation of a
  // deep chain grows with its depth, so it is handed out of one shared run of spaces.
  const Tree tree = tree_of(rig.nodes);
  std::string spaces;
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // node, depth
  for (auto it = tree.roots.rbegin(); it != tree.roots.rend(); ++it) stack.emplace_back(*it, 0);
  while (!stack.empty()) {
    const auto [i, depth] = stack.back();
    stack.pop_back();
    const NodeTrs& n = rig.nodes[i];
    if (spaces.size() < 2 * (depth + 1)) spaces.resize(2 * (depth + 1), ' ');
    emit(std::string_view(spaces).substr(0, 2 * (depth + 1)));
    emit(fmt::format("{}  t=[{:.3f}, {:.3f}, {:.3f}] r=[{:.3f}, {:.3f}, {:.3f}, {:.3f}] s=[{:.3f}, {:.3f}, {:.3f}]\n", util::one_line(n.name),
                     n.translation.x, n.translation.y, n.translation.z, n.rotation.x, n.rotation.y, n.rotation.z, n.rotation.w,
                     n.scale.x, n.scale.y, n.scale.z));
    const auto& kids = tree.children[i];
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, depth + 1);
  }
  emit("skins:\n");
  for (std::size_t k = 0; k < rig.skins.size(); ++k) {
    const Skin& skin = rig.skins[k];
    std::string line = fmt::format("  skin {}: {} joints, ibm: {}\n    ", k, skin.joints.size(), file_inverse_binds(skin) ? "file" : "identity");
    for (std::size_t j = 0; j < skin.joints.size(); ++j) {
      if (j > 0) line += ' ';
      line += util::one_line(rig.nodes[skin.joints[j]].name);
    }
    line += '\n';
    emit(line);
  }
  emit("clips:\n");
  for (const auto& clip : rig.clips) {
    emit(fmt::format("  {}: {:.2f}s, {} channels\n", util::one_line(clip.name), clip.duration, clip.channels.size()));
    for (const auto& ch : clip.channels)
      emit(fmt::format("    {}.{} ({} keys)\n", util::one_line(rig.nodes[ch.node].name), path_name(ch.path), ch.times.size()));
  }
}

std::string info_text(const Rigged& rig) {
  std::string out;
  write_info(rig, [&](std::string_view piece) { out += piece; });
  return out;
}

void print_info(const Rigged& rig) {
  write_info(rig, [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
  std::fflush(stdout);
}

nlohmann::json rig_info_json(const Rigged& rig) {
  nlohmann::json nodes = nlohmann::json::array();
  for (std::size_t i = 0; i < rig.nodes.size(); ++i) {
    const NodeTrs& n = rig.nodes[i];
    nodes.push_back({{"index", i},
                     {"name", n.name},
                     {"parent", n.parent ? nlohmann::json(*n.parent) : nlohmann::json(nullptr)},
                     {"t", numbers(n.translation, 3)},
                     {"r", numbers(util::to_xyzw(n.rotation), 4)},
                     {"s", numbers(n.scale, 3)}});
  }
  nlohmann::json skins = nlohmann::json::array();
  for (const auto& skin : rig.skins) {
    nlohmann::json joints = nlohmann::json::array();
    for (std::size_t j : skin.joints) joints.push_back(rig.nodes[j].name);
    skins.push_back({{"joints", std::move(joints)}, {"ibm", file_inverse_binds(skin)}});
  }
  nlohmann::json clips = nlohmann::json::array();
  for (const auto& clip : rig.clips) {
    nlohmann::json channels = nlohmann::json::array();
    for (const auto& ch : clip.channels)
      channels.push_back({{"node", rig.nodes[ch.node].name}, {"path", path_name(ch.path)}, {"keys", ch.times.size()}});
    clips.push_back({{"name", clip.name}, {"duration", number(clip.duration)}, {"channels", std::move(channels)}});
  }
  return {{"nodes", std::move(nodes)}, {"skins", std::move(skins)}, {"clips", std::move(clips)}};
}

}  // namespace rig_import
