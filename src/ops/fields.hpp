/*
 * Maps each record kind to a tuple of named references into its fields, so a reader or writer can
 * walk every field with std::apply and apply one generic step per field. The tuple order is the
 * declaration order. It is also the order the positional array form of a record follows. req marks
 * a field that must be present, and dflt marks one that may be left out, so it keeps the value the
 * record already holds. A kind with no branch here fails to compile at the static_assert rather
 * than at run time.
 */
#pragma once
// The field table of every op kind, in declaration order: the one list the readers and the writer
// walk, so that names, order and defaults cannot drift apart between them.
#include <string_view>
#include <tuple>
#include <type_traits>

#include "ops/ops.hpp"

namespace ops::detail {

// One named field of a record; `value` is const when the record is.
template <typename T>
struct FieldRef {
  // The key matched in the object form and quoted in messages such as the missing-field error.
  std::string_view name;
  // Points into the record passed to fields_of, so the tuple is usable only while that record
  // lives.
  T* value;
  // When true, a reader accepts the field's absence and leaves the value that default_of_tag put
  // there.
  bool has_default;
};

template <typename T>
FieldRef<T> req(std::string_view name, T& value) {
  return {name, &value, false};
}
template <typename T>
FieldRef<T> dflt(std::string_view name, T& value) {
  return {name, &value, true};
}

// The fields of a kind (or of a ProfPt) as a tuple of FieldRef, in declaration order.
template <typename K>
auto fields_of(K& k) {
  using R = std::remove_const_t<K>;
  // Only the matching branch of the if-constexpr chain is instantiated, so each kind returns its
  // own tuple type. The static_assert depends on R, so it fires only for a type with no branch.
  if constexpr (std::is_same_v<R, ProfPt>) return std::tuple{req("s", k.s), req("z", k.z), req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Revolve>)
    return std::tuple{req("profile", k.profile), req("radial", k.radial), dflt("arc", k.arc)};
  else if constexpr (std::is_same_v<R, Cube>) return std::tuple{req("size", k.size), req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Rough>)
    return std::tuple{req("seed", k.seed), req("height", k.height), dflt("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Rock>)
    return std::tuple{req("seed", k.seed), req("radius", k.radius), req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Glb>)
    return std::tuple{req("path", k.path), req("mat", k.mat), dflt("norm", k.norm)};
  else if constexpr (std::is_same_v<R, Cylinder>)
    return std::tuple{req("sides", k.sides), req("rows", k.rows), req("radius", k.radius), req("height", k.height),
                      req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Wheel>)
    return std::tuple{req("sides", k.sides), req("r_outer", k.r_outer), req("r_inner", k.r_inner),
                      req("width", k.width),  req("shoulder", k.shoulder), req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Extrude>)
    return std::tuple{req("poly", k.poly), req("z0", k.z0), req("z1", k.z1), req("chamfer", k.chamfer),
                      req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Text>)
    return std::tuple{req("text", k.text), req("font", k.font), req("size", k.size),
                      req("z0", k.z0),     req("z1", k.z1),     req("mat", k.mat)};
  else if constexpr (std::is_same_v<R, Transform>)
    return std::tuple{req("translate", k.translate), req("rotate", k.rotate), req("scale", k.scale),
                      req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, Bevel>) return std::tuple{req("amount", k.amount), req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, ExtrudeNormals>)
    return std::tuple{req("amount", k.amount), req("inset", k.inset), req("checker", k.checker), req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, Subsurf>) return std::tuple{req("iters", k.iters), req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, Boolean>) return std::tuple{req("op", k.op), req("a", k.a), req("b", k.b)};
  else if constexpr (std::is_same_v<R, ArrayRadial>)
    return std::tuple{req("count", k.count), req("phase", k.phase), req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, ArrayLinear>)
    return std::tuple{req("count", k.count), req("step", k.step), req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, Wrap>) return std::tuple{req("r", k.r), req("sub", k.sub)};
  else if constexpr (std::is_same_v<R, Tread>)
    return std::tuple{req("lugs", k.lugs),       req("vcs", k.vcs),         req("block_w", k.block_w),
                      req("block_h", k.block_h), req("chamfer", k.chamfer), dflt("taper", k.taper),
                      dflt("reveal", k.reveal),  req("r_floor", k.r_floor), req("crown_f", k.crown_f),
                      req("r_top", k.r_top),     req("crown_t", k.crown_t), req("hw", k.hw),
                      req("mat", k.mat)};
  else static_assert(sizeof(R) == 0, "no field table for this record");
}

}  // namespace ops::detail
