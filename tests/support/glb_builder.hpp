#pragma once
// A small GLB writer for tests and benchmarks: a JSON document built by hand plus the bytes of
// its BIN chunk, assembled into a container. `glb_container` takes raw chunks with any declared
// length and padding, for hostile layouts. Header-only so benchmarks can use it without gtest.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

inline std::vector<std::byte> to_bytes(std::string_view text) {
  auto b = std::as_bytes(std::span(text.data(), text.size()));
  return {b.begin(), b.end()};
}

template <class T>
std::vector<std::byte> to_bytes(std::span<const T> values) {
  auto b = std::as_bytes(values);
  return {b.begin(), b.end()};
}

// One chunk as written: `declared` is the length field (the data's size unless set), `type` its
// four type bytes; with `pad`, the data is followed by `pad_byte` up to a multiple of 4.
struct GlbChunk {
  std::string type;  // "JSON", or "BIN" plus a zero byte: std::string("BIN\0", 4)
  std::vector<std::byte> data;
  std::optional<std::uint32_t> declared;
  bool pad = true;
  std::byte pad_byte{0x20};
};

inline void put_u32(std::vector<std::byte>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((v >> (8 * i)) & 0xff));
}

// "glTF", version 2, the total length, then the chunks as given.
inline std::vector<std::byte> glb_container(const std::vector<GlbChunk>& chunks) {
  std::vector<std::byte> body;
  for (const auto& c : chunks) {
    put_u32(body, c.declared.value_or(std::uint32_t(c.data.size())));
    for (std::size_t i = 0; i < 4; ++i) body.push_back(i < c.type.size() ? std::byte(c.type[i]) : std::byte{0});
    body.insert(body.end(), c.data.begin(), c.data.end());
    if (c.pad)
      while (body.size() % 4 != 0) body.push_back(c.pad_byte);
  }
  std::vector<std::byte> out = to_bytes("glTF");
  put_u32(out, 2);
  put_u32(out, std::uint32_t(12 + body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline GlbChunk chunk(std::string type, std::vector<std::byte> data, std::byte pad_byte = std::byte{0x20}) {
  GlbChunk c;
  c.type = std::move(type);
  c.data = std::move(data);
  c.pad_byte = pad_byte;
  return c;
}
inline GlbChunk json_chunk(std::string_view text) { return chunk("JSON", to_bytes(text)); }
inline GlbChunk bin_chunk(std::vector<std::byte> data) { return chunk(std::string("BIN\0", 4), std::move(data), std::byte{0}); }

// A document and its BIN bytes, with helpers that append data, views, accessors, meshes and
// nodes and return their indices.
struct GlbBuilder {
  nlohmann::json doc = {{"asset", {{"version", "2.0"}}}};
  std::vector<std::byte> bin;

  static std::uint64_t push(nlohmann::json& list, nlohmann::json value) {
    if (!list.is_array()) list = nlohmann::json::array();
    list.push_back(std::move(value));
    return list.size() - 1;
  }

  // Appends bytes at a 4-byte aligned offset; returns the offset.
  std::size_t add_bytes(std::span<const std::byte> bytes) {
    while (bin.size() % 4 != 0) bin.push_back(std::byte{0});
    std::size_t at = bin.size();
    bin.insert(bin.end(), bytes.begin(), bytes.end());
    return at;
  }

  std::uint64_t view(std::size_t offset, std::size_t length, std::optional<std::uint64_t> stride = {}) {
    nlohmann::json v = {{"buffer", 0}, {"byteOffset", offset}, {"byteLength", length}};
    if (stride) v["byteStride"] = *stride;
    return push(doc["bufferViews"], v);
  }

  std::uint64_t accessor(nlohmann::json fields) { return push(doc["accessors"], std::move(fields)); }

  // Bytes, a view over them and a tightly packed accessor of `type` ("SCALAR", "VEC2", ...).
  template <class T>
  std::uint64_t data(const std::vector<T>& values, std::uint32_t component_type, std::string_view type, std::uint64_t count) {
    std::size_t at = add_bytes(std::as_bytes(std::span(values)));
    auto v = view(at, values.size() * sizeof(T));
    return accessor({{"bufferView", v}, {"componentType", component_type}, {"count", count}, {"type", type}});
  }
  std::uint64_t vec3(const std::vector<float>& xyz) { return data(xyz, 5126, "VEC3", xyz.size() / 3); }
  std::uint64_t vec2(const std::vector<float>& uv) { return data(uv, 5126, "VEC2", uv.size() / 2); }
  std::uint64_t indices(const std::vector<std::uint32_t>& abc) { return data(abc, 5125, "SCALAR", abc.size()); }
  std::uint64_t scalars(const std::vector<float>& v) { return data(v, 5126, "SCALAR", v.size()); }
  std::uint64_t vec4(const std::vector<float>& v) { return data(v, 5126, "VEC4", v.size() / 4); }
  std::uint64_t mat4(const std::vector<float>& column_major) { return data(column_major, 5126, "MAT4", column_major.size() / 16); }
  std::uint64_t joints(const std::vector<std::uint16_t>& v) { return data(v, 5123, "VEC4", v.size() / 4); }

  // A skin over `joints`, with an inverse-bind accessor when given.
  std::uint64_t skin(const std::vector<std::uint64_t>& joint_nodes, std::optional<std::uint64_t> inverse_binds = {}) {
    nlohmann::json s = {{"joints", joint_nodes}};
    if (inverse_binds) s["inverseBindMatrices"] = *inverse_binds;
    return push(doc["skins"], std::move(s));
  }

  // One animated property: its own sampler with key times and values (components per key as the
  // path needs, three times that for CUBICSPLINE).
  struct Track {
    std::uint64_t node = 0;
    std::string path;  // "translation", "rotation", "scale", "weights"
    std::vector<float> times;
    std::vector<float> values;
    std::string interpolation = "LINEAR";
  };
  // An animation with one sampler per track, in order; unnamed when `name` is empty.
  std::uint64_t animation(const std::vector<Track>& tracks, std::string_view name = {}) {
    nlohmann::json a = {{"channels", nlohmann::json::array()}, {"samplers", nlohmann::json::array()}};
    if (!name.empty()) a["name"] = name;
    for (const auto& t : tracks) {
      const std::size_t per_key = t.path == "rotation" ? 4 : 3;
      const std::string type = per_key == 4 ? "VEC4" : "VEC3";
      const auto input = data(t.times, 5126, "SCALAR", t.times.size());
      const auto output = data(t.values, 5126, type, t.values.size() / per_key);
      a["samplers"].push_back({{"input", input}, {"output", output}, {"interpolation", t.interpolation}});
      a["channels"].push_back({{"sampler", a["samplers"].size() - 1}, {"target", {{"node", t.node}, {"path", t.path}}}});
    }
    return push(doc["animations"], std::move(a));
  }

  std::uint64_t mesh(nlohmann::json primitives) { return push(doc["meshes"], {{"primitives", std::move(primitives)}}); }
  std::uint64_t node(nlohmann::json fields) { return push(doc["nodes"], std::move(fields)); }
  std::uint64_t material(nlohmann::json fields) { return push(doc["materials"], std::move(fields)); }
  void scene(std::vector<std::uint64_t> roots) {
    doc["scenes"] = nlohmann::json::array({{{"nodes", roots}}});
    doc["scene"] = 0;
  }

  // The container: JSON padded with spaces, BIN (when there are bytes) padded with zeros and
  // described as buffer 0.
  std::vector<std::byte> glb() const {
    nlohmann::json d = doc;
    std::vector<GlbChunk> chunks;
    if (!bin.empty() && !d.contains("buffers")) d["buffers"] = nlohmann::json::array({{{"byteLength", bin.size()}}});
    chunks.push_back(json_chunk(d.dump()));
    if (!bin.empty()) chunks.push_back(bin_chunk(bin));
    return glb_container(chunks);
  }

  void write(const std::filesystem::path& path) const {
    auto bytes = glb();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
};

// A wavy height field of side x side points (x in [x0, x0 + 1], z in [0, 1]) with normals,
// texture coordinates and 32-bit indices: 2 (side - 1)^2 triangles, for loader benchmarks.
inline GlbBuilder wavy_grid(std::uint32_t side, float x0 = 0.0f) {
  std::vector<float> pos, nrm, uv;
  for (std::uint32_t j = 0; j < side; ++j)
    for (std::uint32_t i = 0; i < side; ++i) {
      const float x = float(i) / float(side - 1), z = float(j) / float(side - 1);
      pos.insert(pos.end(), {x0 + x, 0.05f * std::sin(20.0f * x) * std::cos(17.0f * z), z});
      nrm.insert(nrm.end(), {0, 1, 0});
      uv.insert(uv.end(), {x, z});
    }
  std::vector<std::uint32_t> idx;
  for (std::uint32_t j = 0; j + 1 < side; ++j)
    for (std::uint32_t i = 0; i + 1 < side; ++i) {
      const std::uint32_t a = j * side + i, b = a + 1, c = a + side, d = c + 1;
      idx.insert(idx.end(), {a, c, b, b, c, d});
    }
  GlbBuilder g;
  nlohmann::json prim = {{"attributes", {{"POSITION", g.vec3(pos)}, {"NORMAL", g.vec3(nrm)}, {"TEXCOORD_0", g.vec2(uv)}}},
                         {"indices", g.indices(idx)}};
  g.scene({g.node({{"mesh", g.mesh(nlohmann::json::array({prim}))}})});
  return g;
}

}  // namespace testsupport
