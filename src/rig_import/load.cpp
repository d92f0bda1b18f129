// Loading a rigged GLB: nodes, parents, skins, clips and primitives, each reference checked as it
// is read so that posing and reporting never meet a bad one.
#include "rig_import/rig_import.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "import/accessor.hpp"
#include "import/json.hpp"
#include "logging/logging.hpp"
#include "util/fs.hpp"

namespace rig_import {
namespace {

namespace json = import::json;

// Each finite overload is true only when every component is finite; an empty span counts as
// finite.
bool finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }
bool finite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}
bool finite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// Length of the column's xyz only, which is the scale along that axis for an affine matrix; w is
// ignored.
float column_length(const glm::vec4& c) { return std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z); }

// Saturating float to u16: negative and NaN to 0, above 65535 to 65535.
std::uint16_t to_u16(float v) {
  // Written as !(v > 0) so that NaN, which fails every comparison, lands here too. Fractions
  // truncate: 3.7 becomes 3.
  if (!(v > 0.0f)) return 0;
  if (v >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(v);
}

// The rest transform of node `i`. A TRS node with a scale that is not all positive keeps the
// file's own translation, rotation and scale: decomposing its matrix would give another
// rotation/scale pair that agrees only at rest, and a zero scale would divide by zero. Other
// nodes are decomposed from their matrix, the sign of the determinant going to the x scale.
std::expected<NodeTrs, std::string> rest_transform(const nlohmann::json& node, std::size_t i) {
  NodeTrs out;
  const auto not_finite = [&] { return std::unexpected(fmt::format("rig: node {}: transform is not finite", i)); };
  // A TRS node with an all-positive scale falls through to the matrix path below, like any matrix
  // node.
  if (auto trs = import::node_trs(node)) {
    if (!finite(trs->translation) || !finite(trs->scale)) return not_finite();
    // For example, scale (1, -1, 1) or (0, 1, 1) keeps the file's values, while (1, 2, 3) is
    // decomposed.
    if (!(trs->scale.x > 0.0f && trs->scale.y > 0.0f && trs->scale.z > 0.0f)) {
      out.translation = trs->translation;
      out.rotation = trs->rotation;
      out.scale = trs->scale;
      return out;
    }
  }
  const glm::mat4 m = import::node_local(node);
  if (!finite(m)) return not_finite();
  // Column 3 holds the translation in glm's column-major layout.
  out.translation = glm::vec3(m[3]);
  // Example: m = diag(-2, 1, 1) has det -2, so scale becomes (-2, 1, 1). Dividing column 0 by -2
  // gives (1, 0, 0), and the columns then form the identity rotation.
  const float det = glm::determinant(glm::mat3(m));
  const float sign = det < 0.0f ? -1.0f : 1.0f;
  const float lx = column_length(m[0]), ly = column_length(m[1]), lz = column_length(m[2]);
  out.scale = {sign * lx, ly, lz};
  // Column lengths of huge finite entries can overflow to infinity, and such a scale is refused
  // here.
  if (!finite(out.scale)) return not_finite();
  // A zero column has no direction to take a rotation from.
  if (lx > 0.0f && ly > 0.0f && lz > 0.0f) {
    const glm::vec3 a = glm::vec3(m[0]) / out.scale.x, b = glm::vec3(m[1]) / out.scale.y, c = glm::vec3(m[2]) / out.scale.z;
    const glm::quat q = util::quat_from_rotation_columns(a, b, c);
    // A non-finite quaternion leaves out.rotation at NodeTrs's default.
    if (std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w)) out.rotation = q;
  }
  return out;
}

// Holds the state the read steps share: the rig being built, the material slot bookkeeping, and
// running totals checked against the limits before decoding, so the limits cover the whole file
// rather than one accessor. The steps depend on order: link_parents and read_skins index
// rig.nodes, and read_primitives indexes rig.skins.
struct Loader {
  const import::Glb& glb;
  std::string path;
  Rigged rig;
  import::MaterialSlots slots;
  std::vector<bool> textured;  // a rig binds no image: the texture flag stays 0
  // Set after the first CUBICSPLINE warning, so the log gets one such warning per load.
  bool warned_cubic = false;
  std::size_t key_values = 0, vertices = 0, triangles = 0, primitive_instances = 0, inverse_binds = 0;

  const nlohmann::json& doc() const { return glb.doc; }

  std::expected<void, std::string> read_nodes();
  std::expected<void, std::string> link_parents();
  std::expected<void, std::string> read_skins();
  std::expected<void, std::string> read_clips();
  std::expected<void, std::string> read_channel(const nlohmann::json& anim, std::size_t a, std::size_t c, Clip& clip);
  std::expected<std::vector<float>, std::string> read_keys(std::uint64_t accessor, std::uint32_t components);
  std::expected<void, std::string> read_primitives();
  std::expected<void, std::string> read_primitive(const nlohmann::json& prim, std::size_t node, std::optional<std::size_t> skin,
                                                  std::uint64_t m, std::size_t p);
  void fit(float fit_size);
};

std::expected<void, std::string> Loader::read_nodes() {
  // Nodes are read in file order, so rig.nodes[i] is glTF node i, and every later index check
  // compares against this size. Without a nodes array the rig has no nodes.
  const auto& nodes = json::at(doc(), "nodes");
  if (!nodes.is_array()) return {};
  rig.nodes.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    auto node = rest_transform(nodes[i], i);
    if (!node) return std::unexpected(std::move(node.error()));
    const auto& name = json::at(nodes[i], "name");
    // Unnamed nodes get their index as a name, for example node7.
    node->name = name.is_string() ? name.get<std::string>() : fmt::format("node{}", i);
    rig.nodes.push_back(std::move(*node));
  }
  return {};
}

// Parents from "children" (a later parent of the same child wins), then a check that no chain
// loops: each node's chain is walked until it meets a node already cleared, so the whole check
// visits every node a bounded number of times whatever the depth.
std::expected<void, std::string> Loader::link_parents() {
  const auto& nodes = json::at(doc(), "nodes");
  // nodes is an array whenever rig.nodes is non-empty, since read_nodes added one entry per
  // element.
  for (std::size_t i = 0; i < rig.nodes.size(); ++i) {
    const auto& children = json::at(nodes[i], "children");
    if (!children.is_array()) continue;
    for (const auto& child : children) {
      auto c = json::index(child);
      // Entries that are not indices are skipped rather than refused.
      if (!c) continue;
      if (*c >= rig.nodes.size()) return std::unexpected(fmt::format("rig: node {}: child {} is not a node", i, *c));
      rig.nodes[*c].parent = i;
    }
  }
  enum : std::uint8_t { unseen, on_path, cleared };
  std::vector<std::uint8_t> state(rig.nodes.size(), unseen);
  std::vector<std::size_t> path;
  for (std::size_t start = 0; start < rig.nodes.size(); ++start) {
    path.clear();
    std::optional<std::size_t> at = start;
    while (at && state[*at] == unseen) {
      state[*at] = on_path;
      path.push_back(*at);
      at = rig.nodes[*at].parent;
    }
    // Example with parents 0→1→2→0: starting at 0 marks 0, 1 and 2 on_path, and the walk then
    // reaches 0 while it is still on_path, so node 0 is reported. A walk that ends at a root or a
    // cleared node clears its whole path.
    if (at && state[*at] == on_path) return std::unexpected(fmt::format("rig: node {} is its own ancestor", *at));
    for (std::size_t n : path) state[n] = cleared;
  }
  return {};
}

std::expected<void, std::string> Loader::read_skins() {
  const auto& skins = json::at(doc(), "skins");
  if (!skins.is_array()) return {};
  for (std::size_t k = 0; k < skins.size(); ++k) {
    // Joint entries that are not indices are skipped, while an index outside the nodes fails the
    // load.
    Skin skin;
    const auto& joints = json::at(skins[k], "joints");
    if (joints.is_array())
      for (const auto& j : joints)
        if (auto index = json::index(j)) {
          if (*index >= rig.nodes.size()) return std::unexpected(fmt::format("rig: skin {}: joint {} is not a node", k, *index));
          skin.joints.push_back(static_cast<std::size_t>(*index));
        }
    if (auto ibm = json::index(json::at(skins[k], "inverseBindMatrices"))) {
      auto layout = import::resolve_accessor(doc(), glb.bin.size(), *ibm, 16);
      if (!layout) return std::unexpected(layout.error());
      // Compared as the limit minus the running total so the sum cannot overflow. The total counts
      // matrices across all skins.
      if (layout->count > max_inverse_binds - inverse_binds)
        return std::unexpected(fmt::format("rig: skins are over the limit of {} inverse bind matrices", max_inverse_binds));
      inverse_binds += layout->count;
      auto floats = import::decode_floats(*layout, glb.bin, layout->count);
      if (!floats) return std::unexpected(floats.error());
      skin.inverse_binds.reserve(floats->size() / 16);
      // Each group of 16 floats fills the matrix column by column (e / 4 picks the column), which
      // is glTF's order. A trailing partial group is not read.
      for (std::size_t at = 0; at + 16 <= floats->size(); at += 16) {
        glm::mat4 m;
        for (int e = 0; e < 16; ++e) m[e / 4][e % 4] = (*floats)[at + e];
        if (!finite(m))
          return std::unexpected(fmt::format("rig: skin {}: inverse bind matrix {} is not finite", k, skin.inverse_binds.size()));
        skin.inverse_binds.push_back(m);
      }
    } else {
      // Without inverseBindMatrices each joint gets the identity, as glTF specifies.
      skin.inverse_binds.assign(skin.joints.size(), glm::mat4(1.0f));
    }
    rig.skins.push_back(std::move(skin));
  }
  return {};
}

// One accessor of key data, counted against the limit before anything is decoded.
std::expected<std::vector<float>, std::string> Loader::read_keys(std::uint64_t accessor, std::uint32_t components) {
  auto layout = import::resolve_accessor(doc(), glb.bin.size(), accessor, components);
  if (!layout) return std::unexpected(layout.error());
  // Dividing the remaining room by components avoids multiplying count first. With 10 values of
  // room and 4 components, count 2 passes and count 3 fails.
  if (layout->count > (max_key_values - key_values) / components)
    return std::unexpected(fmt::format("rig: clips are over the limit of {} key values", max_key_values));
  key_values += static_cast<std::size_t>(layout->count) * components;
  return import::decode_floats(*layout, glb.bin, layout->count);
}

std::expected<void, std::string> Loader::read_channel(const nlohmann::json& anim, std::size_t a, std::size_t c, Clip& clip) {
  const auto& channel = json::at(json::at(anim, "channels"), c);
  const auto& target = json::at(channel, "target");
  auto node = json::index(json::at(target, "node"));
  const auto& path_value = json::at(target, "path");
  std::uint8_t path;
  if (path_value == "translation") path = path_translation;
  else if (path_value == "rotation") path = path_rotation;
  else if (path_value == "scale") path = path_scale;
  else return {};  // "weights" and anything else: not a transform channel
  // A channel without a node index is skipped, not refused.
  if (!node) return {};
  const std::string where = fmt::format("rig: animation {} channel {}", a, c);
  if (*node >= rig.nodes.size()) return std::unexpected(fmt::format("{}: target node {} is not a node", where, *node));

  const auto& samplers = json::at(anim, "samplers");
  // A missing sampler reference falls back to sampler 0.
  const std::uint64_t s = json::index(json::at(channel, "sampler")).value_or(0);
  if (!samplers.is_array() || s >= samplers.size())
    return std::unexpected(fmt::format("{}: sampler {} is not a sampler", where, s));
  const auto& sampler = samplers[s];
  auto input = json::index(json::at(sampler, "input"));
  if (!input) return std::unexpected("sampler: no input");
  auto times = read_keys(*input, 1);
  if (!times) return std::unexpected(times.error());
  auto output = json::index(json::at(sampler, "output"));
  if (!output) return std::unexpected("sampler: no output");
  // n is the per-key component count for the path, and the output accessor is resolved with it.
  const std::uint32_t n = path_components(path);
  auto values = read_keys(*output, n);
  if (!values) return std::unexpected(values.error());

  if (json::at(sampler, "interpolation") == "CUBICSPLINE") {
    // (in-tangent, value, out-tangent) per key: keep the middles, drop a trailing partial triple.
    const std::size_t keys = values->size() / (3 * n);
    std::vector<float> middles;
    middles.reserve(keys * n);
    // Key k's value is the middle n floats of its triple. For rotation (n = 4), key 1 reads floats
    // 16 to 19 of the output.
    for (std::size_t k = 0; k < keys; ++k)
      middles.insert(middles.end(), values->begin() + (3 * k + 1) * n, values->begin() + (3 * k + 2) * n);
    *values = std::move(middles);
    if (!warned_cubic) {
      logging::get("korvane::rig_import").warn("rig: CUBICSPLINE sampled as LINEAR (v1)");
      warned_cubic = true;
    }
  }

  // Equal times are accepted here, unlike rig_export::check_clip, which needs strictly rising
  // times. Negative times also pass this loop.
  for (std::size_t k = 0; k < times->size(); ++k) {
    if (!std::isfinite((*times)[k])) return std::unexpected(fmt::format("{}: key time {} is not finite", where, k));
    if (k > 0 && (*times)[k] < (*times)[k - 1])
      return std::unexpected(fmt::format("{}: key time {} comes before the key before it", where, k));
  }
  // The division rounds down, so a partial key at the end does not count. Values beyond the keys'
  // needs are kept.
  if (values->size() / n < times->size())
    return std::unexpected(fmt::format("{}: output holds {} values, its {} keys need {}", where, values->size(), times->size(),
                                       times->size() * n));
  if (!finite(*values)) return std::unexpected(fmt::format("{}: a key value is not finite", where));

  Channel out;
  out.node = static_cast<std::size_t>(*node);
  out.path = path;
  out.times = std::move(*times);
  out.values = std::move(*values);
  clip.channels.push_back(std::move(out));
  return {};
}

// Every animation becomes a clip, even one with no transform channels. Such a clip has no channels
// and the minimum duration.
std::expected<void, std::string> Loader::read_clips() {
  const auto& animations = json::at(doc(), "animations");
  if (!animations.is_array()) return {};
  for (std::size_t a = 0; a < animations.size(); ++a) {
    const auto& anim = animations[a];
    Clip clip;
    const auto& name = json::at(anim, "name");
    clip.name = name.is_string() ? name.get<std::string>() : fmt::format("clip{}", a);
    const auto& channels = json::at(anim, "channels");
    if (channels.is_array())
      for (std::size_t c = 0; c < channels.size(); ++c)
        if (auto read = read_channel(anim, a, c, clip); !read) return read;
    float end = 0.0f;
    for (const auto& ch : clip.channels)
      if (!ch.times.empty() && ch.times.back() > end) end = ch.times.back();
    // The duration is the latest last-key time, at least 0.001, so a clip whose keys all sit at 0
    // still has a positive length.
    clip.duration = std::max(end, 0.001f);
    rig.clips.push_back(std::move(clip));
  }
  return {};
}

std::expected<void, std::string> Loader::read_primitive(const nlohmann::json& prim, std::size_t node, std::optional<std::size_t> skin,
                                                        std::uint64_t m, std::size_t p) {
  // Only triangle lists are read. A mode other than glTF's 4 (TRIANGLES) is skipped, and a missing
  // mode counts as triangles.
  if (auto mode = json::index(json::at(prim, "mode")); mode && *mode != 4) return {};
  const auto& attributes = json::at(prim, "attributes");
  auto position_index = json::index(json::at(attributes, "POSITION"));
  if (!position_index) return {};
  const std::string where = fmt::format("rig: mesh {} primitive {}", m, p);
  // These two are checked up front, so a malformed entry fails even on a node without a skin,
  // where the two are otherwise unused.
  for (const char* key : {"JOINTS_0", "WEIGHTS_0"})
    if (attributes.contains(key) && !json::index(attributes[key]))
      return std::unexpected(fmt::format("{}: {} is not an accessor index", where, key));

  auto layout = import::resolve_accessor(doc(), glb.bin.size(), *position_index, 3);
  if (!layout) return std::unexpected(layout.error());
  const std::uint64_t count = layout->count;
  // vertices counts across all placed primitives, so a mesh placed by two nodes counts twice.
  if (count > import::max_vertices - vertices)
    return std::unexpected(fmt::format("rig: model is over the limit of {} vertices", import::max_vertices));
  vertices += static_cast<std::size_t>(count);
  auto positions = import::decode_floats(*layout, glb.bin, count);
  if (!positions) return std::unexpected(positions.error());
  if (!finite(*positions)) return std::unexpected(fmt::format("{}: a vertex position is not finite", where));

  // A NORMAL or TEXCOORD_0 shorter than POSITION, or holding non-finite values, reads as zero
  // normals and (0, 0) where it falls short.
  auto optional_attribute = [&](const char* key, std::uint32_t n) -> std::expected<std::vector<float>, std::string> {
    auto index = json::index(json::at(attributes, key));
    if (!index) return std::vector<float>{};
    auto l = import::resolve_accessor(doc(), glb.bin.size(), *index, n);
    if (!l) return std::unexpected(l.error());
    // Decoded for count vertices. A shorter result is handled per vertex in the loop below.
    return import::decode_floats(*l, glb.bin, count);
  };
  auto normals = optional_attribute("NORMAL", 3);
  if (!normals) return std::unexpected(normals.error());
  auto uvs = optional_attribute("TEXCOORD_0", 2);
  if (!uvs) return std::unexpected(uvs.error());

  // The material id is stored as each triangle's fourth component.
  const std::uint32_t id = slots.id(doc(), prim, rig.materials, textured);
  const std::size_t vcount = static_cast<std::size_t>(count);
  std::vector<glm::vec3> pos(vcount), nrm(vcount, glm::vec3(0.0f));
  std::vector<glm::vec2> tex(vcount, glm::vec2(0.0f));
  for (std::size_t k = 0; k < vcount; ++k) {
    pos[k] = {(*positions)[3 * k], (*positions)[3 * k + 1], (*positions)[3 * k + 2]};
    if (3 * k + 2 < normals->size()) {
      const glm::vec3 n((*normals)[3 * k], (*normals)[3 * k + 1], (*normals)[3 * k + 2]);
      if (finite(n)) nrm[k] = n;
    }
    if (2 * k + 1 < uvs->size()) {
      const glm::vec2 uv((*uvs)[2 * k], (*uvs)[2 * k + 1]);
      if (std::isfinite(uv.x) && std::isfinite(uv.y)) tex[k] = uv;
    }
  }

  std::vector<glm::uvec4> tris;
  if (auto index_accessor = json::index(json::at(prim, "indices"))) {
    auto il = import::resolve_accessor(doc(), glb.bin.size(), *index_accessor, 1);
    if (!il) return std::unexpected(il.error());
    // count / 3 rounds down like the loop below, which skips a trailing partial triangle.
    if (il->count / 3 > import::max_triangles - triangles)
      return std::unexpected(fmt::format("rig: model is over the limit of {} triangles", import::max_triangles));
    auto indices = import::decode_indices(*il, glb.bin);
    if (!indices) return std::unexpected(indices.error());
    tris.reserve(indices->size() / 3);
    for (std::size_t t = 0; t + 3 <= indices->size(); t += 3) {
      const std::uint32_t* abc = indices->data() + t;
      // Every index is checked against this primitive's vertex count, so later passes can index
      // pos, nrm and tex directly.
      for (int i = 0; i < 3; ++i)
        if (abc[i] >= count)
          return std::unexpected(fmt::format("{}: index {} is past the primitive's {} vertices", where, abc[i], count));
      tris.emplace_back(abc[0], abc[1], abc[2], id);
    }
  } else {
    // Without indices the vertices are taken in threes. For example, 7 vertices give triangles
    // (0,1,2) and (3,4,5), and vertex 6 is unused.
    if (count / 3 > import::max_triangles - triangles)
      return std::unexpected(fmt::format("rig: model is over the limit of {} triangles", import::max_triangles));
    for (std::uint32_t k = 0; std::uint64_t(3) * k + 2 < count; ++k) tris.emplace_back(3 * k, 3 * k + 1, 3 * k + 2, id);
  }
  triangles += tris.size();

  auto joints_index = json::index(json::at(attributes, "JOINTS_0"));
  auto weights_index = json::index(json::at(attributes, "WEIGHTS_0"));
  // A primitive becomes rigid when its node has no skin or either attribute is absent. It keeps
  // the index of the node that placed it.
  if (!skin || !joints_index || !weights_index) {
    rig.rigid.push_back({std::move(pos), std::move(nrm), std::move(tex), std::move(tris), node});
    return {};
  }
  // Joints and weights must cover every vertex: a vertex without them has no pose.
  auto per_vertex = [&](const char* key, std::uint64_t index) -> std::expected<std::vector<float>, std::string> {
    auto l = import::resolve_accessor(doc(), glb.bin.size(), index, 4);
    if (!l) return std::unexpected(l.error());
    if (l->count < count)
      return std::unexpected(fmt::format("{}: {} holds {} vertices, POSITION {}", where, key, l->count, count));
    return import::decode_floats(*l, glb.bin, count);
  };
  auto joints = per_vertex("JOINTS_0", *joints_index);
  if (!joints) return std::unexpected(joints.error());
  auto weights = per_vertex("WEIGHTS_0", *weights_index);
  if (!weights) return std::unexpected(weights.error());

  SkinnedPrim out;
  out.joints.resize(vcount);
  out.weights.resize(vcount);
  for (std::size_t k = 0; k < vcount; ++k) {
    // Joint indices arrive as floats from decode_floats and are saturated into u16.
    for (int i = 0; i < 4; ++i) out.joints[k][i] = to_u16((*joints)[4 * k + i]);
    glm::vec4 w((*weights)[4 * k], (*weights)[4 * k + 1], (*weights)[4 * k + 2], (*weights)[4 * k + 3]);
    const float sum = w.x + w.y + w.z + w.w;
    // Weights are normalised to sum to 1: (2, 2, 0, 0) becomes (0.5, 0.5, 0, 0). A row summing to
    // 1e-6 or less is kept as it is.
    if (sum > 1e-6f) w /= sum;
    out.weights[k] = w;
  }
  out.positions = std::move(pos);
  out.normals = std::move(nrm);
  out.uvs = std::move(tex);
  out.tris = std::move(tris);
  out.skin = *skin;
  rig.skinned.push_back(std::move(out));
  return {};
}

// Every node of the document that names a mesh, in node order, whether or not a scene reaches it.
std::expected<void, std::string> Loader::read_primitives() {
  const auto& nodes = json::at(doc(), "nodes");
  for (std::size_t i = 0; i < rig.nodes.size(); ++i) {
    // The skin index is checked even on nodes without a mesh.
    std::optional<std::size_t> skin;
    if (auto s = json::index(json::at(nodes[i], "skin"))) {
      if (*s >= rig.skins.size()) return std::unexpected(fmt::format("rig: node {}: skin {} is not a skin", i, *s));
      skin = static_cast<std::size_t>(*s);
    }
    auto m = json::index(json::at(nodes[i], "mesh"));
    if (!m) continue;
    const auto& primitives = json::at(json::at(json::at(doc(), "meshes"), *m), "primitives");
    if (!primitives.is_array()) continue;
    // Counted per node, so a mesh used by three nodes adds its primitives three times.
    if (primitives.size() > import::max_primitive_instances - primitive_instances)
      return std::unexpected(fmt::format("rig: model is over the limit of {} placed primitives", import::max_primitive_instances));
    primitive_instances += primitives.size();
    for (std::size_t p = 0; p < primitives.size(); ++p)
      if (auto read = read_primitive(primitives[p], i, skin, *m, p); !read) return read;
  }
  return {};
}

// The rest pose's bounding box gives the centre; its largest side maps to `fit_size`.
void Loader::fit(float fit_size) {
  // fit runs after every primitive is read, so the box covers the rigid and skinned geometry
  // alike.
  const import::Imported rest = rig.world_mesh_raw(std::numeric_limits<std::size_t>::max(), 0.0f);
  glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
  for (const auto& p : rest.positions)
    for (int a = 0; a < 3; ++a) {
      if (p[a] < lo[a]) lo[a] = p[a];
      if (p[a] > hi[a]) hi[a] = p[a];
    }
  // Without vertices the box stays inverted: centre 0 and an extent below 1e-6.
  rig.centre = (lo + hi) / 2.0f;
  const glm::vec3 size = hi - lo;
  const float extent = std::max({size.x, size.y, size.z});
  // Example: a box 4 wide, 2 tall and 1 deep with fit_size 2 gives scale 0.5, and the centre is
  // the box's midpoint.
  rig.scale = fit_size / std::max(extent, 1e-6f);
}

// Joins the clip names and durations for the log line, for example "walk (1.20s), run (0.80s)".
std::string clip_list(const std::vector<Clip>& clips) {
  std::string out;
  for (const auto& c : clips) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({:.2f}s)", c.name, c.duration);
  }
  return out;
}

}  // namespace

// Runs the read steps in a fixed order, stopping at the first error, because each later step
// indexes what the earlier ones filled.
std::expected<Rigged, std::string> load(const std::filesystem::path& path, float fit_size) {
  // Regular files only, as the static loader: a FIFO would block with no writer and a device
  // such as /dev/zero would be read up to the size cap before anything is said.
  auto bytes = util::read_file_or_reason(path, import::max_file_bytes, util::Source::regular_only);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path.string(), bytes.error()));
  auto glb = import::split_glb(std::as_bytes(std::span(bytes->data(), bytes->size())));
  if (!glb) return std::unexpected(std::move(glb.error()));
  // The loader works from glb's JSON and BIN, so the raw bytes are released before parsing begins.
  bytes->clear();
  bytes->shrink_to_fit();

  // Loader holds a reference to glb, which lives until this function returns.
  Loader loader{*glb, path.string(), {}, {}, {}};
  for (auto step : {&Loader::read_nodes, &Loader::link_parents, &Loader::read_skins, &Loader::read_clips, &Loader::read_primitives})
    if (auto done = (loader.*step)(); !done) return std::unexpected(std::move(done.error()));
  Rigged& rig = loader.rig;
  // A file with clips but no skinned primitives still loads, as does one with skinned primitives
  // but no clips.
  if (rig.skinned.empty() && rig.clips.empty())
    return std::unexpected(fmt::format("{}: no skins and no animations, use --hero for static GLBs", path.string()));
  loader.fit(fit_size);

  std::size_t joints = 0;
  // Joints are summed per skin, so a node used by two skins counts twice.
  for (const auto& s : rig.skins) joints += s.joints.size();
  logging::get("korvane::rig_import").info("rig: {} skinned prims, {} rigid, {} joints, clips: [{}]", rig.skinned.size(),
                                           rig.rigid.size(), joints, clip_list(rig.clips));
  return std::move(rig);
}

}  // namespace rig_import
