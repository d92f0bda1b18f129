// The evaluator loop: each op's mesh built in a scratch mesh and appended in list order, under
// one budget shared with every nested list.
#include "ops/ops.hpp"

#include <fmt/format.h>

#include <limits>
#include <type_traits>
#include <variant>

#include "ops/arms.hpp"

namespace ops {
namespace detail {

// Overflow shows as a wrapped sum smaller than an operand, and the result then sticks at the
// maximum. For example, max + 1 wraps to 0, and 0 < max gives max. A limit check on a saturated
// total therefore cannot be slipped past by wrapping.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// The builtin returns true when the exact product does not fit, so an oversized request such as a
// huge sides × rows count saturates instead of wrapping small.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::uint64_t>::max();
  return product;
}

// The constant is 2^64, which a float holds exactly; a value at or above it would not fit in the
// cast, so it saturates. Other values truncate toward zero: 3.7 gives 3.
std::uint64_t count_from_f32(float value) {
  if (!(value > 0.0f)) return 0;  // negative, zero or NaN
  if (value >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Both sums saturate, and the reported figure is the total after this charge, not the request
// alone.
std::expected<void, std::string> Budget::charge(std::string_view kind, std::uint64_t triangles,
                                                std::uint64_t positions) {
  const std::uint64_t tris_after = sat_add(triangles_, triangles);
  if (tris_after > max_triangles_)
    return std::unexpected(
        fmt::format("op graph too large: {} would make {} triangles (limit {})", kind, tris_after, max_triangles_));
  const std::uint64_t positions_after = sat_add(positions_, positions);
  if (positions_after > max_positions_)
    return std::unexpected(fmt::format("op graph too large: {} would make {} positions (limit {})", kind,
                                       positions_after, max_positions_));
  // Committed only after both checks pass, so a refused charge leaves both counters unchanged.
  triangles_ = tris_after;
  positions_ = positions_after;
  return {};
}

namespace {

using Built = std::expected<void, std::string>;

// One op's mesh built in a scratch mesh, cleaned of non-finite positions, then appended.
template <typename K>
Built primitive(const K& op, Mesh& running, Budget& budget, Built (*build)(const K&, Mesh&, Budget&)) {
  // A build that fails returns before the append, so none of its partial output reaches the
  // running mesh.
  Mesh scratch;
  if (auto built = build(op, scratch, budget); !built) return built;
  // The zero starts cover the whole scratch mesh, matching how the Tread arm passes its first
  // indices.
  drop_non_finite(scratch, 0, 0);
  running.append(std::move(scratch));
  return {};
}

Built eval_one(const Op& op, Mesh& running, Budget& budget) {
  return std::visit(
      [&](const auto& kind) -> Built {
        using K = std::decay_t<decltype(kind)>;
        // Each alternative is tied at compile time to its builder. Boolean's builder calls
        // eval_into on its operands with this same budget.
        if constexpr (std::is_same_v<K, Revolve>) return primitive(kind, running, budget, build_revolve);
        else if constexpr (std::is_same_v<K, Cube>) return primitive(kind, running, budget, build_cube);
        else if constexpr (std::is_same_v<K, Cylinder>) return primitive(kind, running, budget, build_cylinder);
        else if constexpr (std::is_same_v<K, Wheel>) return primitive(kind, running, budget, build_wheel);
        else if constexpr (std::is_same_v<K, Extrude>) return primitive(kind, running, budget, build_extrude);
        else if constexpr (std::is_same_v<K, Text>) return primitive(kind, running, budget, build_text);
        else if constexpr (std::is_same_v<K, ExtrudeNormals>) return primitive(kind, running, budget, build_extrude_normals);
        else if constexpr (std::is_same_v<K, Bevel>) return primitive(kind, running, budget, build_bevel);
        else if constexpr (std::is_same_v<K, Subsurf>) return primitive(kind, running, budget, build_subsurf);
        else if constexpr (std::is_same_v<K, Rough>) return primitive(kind, running, budget, build_rough);
        else if constexpr (std::is_same_v<K, Rock>) return primitive(kind, running, budget, build_rock);
        else if constexpr (std::is_same_v<K, Glb>) return primitive(kind, running, budget, build_glb);
        else if constexpr (std::is_same_v<K, Transform>) return primitive(kind, running, budget, build_transform);
        else if constexpr (std::is_same_v<K, ArrayRadial>) return primitive(kind, running, budget, build_array_radial);
        else if constexpr (std::is_same_v<K, ArrayLinear>) return primitive(kind, running, budget, build_array_linear);
        else if constexpr (std::is_same_v<K, Wrap>) return primitive(kind, running, budget, build_wrap);
        else if constexpr (std::is_same_v<K, Boolean>) return primitive(kind, running, budget, build_boolean);
        else {
          // The last branch compiles only for Tread, so a new variant alternative without its own
          // arm stops the build here.
          static_assert(std::is_same_v<K, Tread>, "every op kind has an arm");
          // Tread writes its lugs straight onto the running mesh; indices stay relative to it.
          const std::size_t first_pos = running.positions.size();
          const std::size_t first_tri = running.tris.size();
          if (auto built = build_tread(kind, running, budget); !built) return built;
          drop_non_finite(running, first_pos, first_tri);
          return {};
        }
      },
      op.kind);
}

}  // namespace

// Stops at the first failing op; the output of the ops before it stays appended to `mesh`.
std::expected<void, std::string> eval_into(std::span<const Op> ops, Mesh& mesh, Budget& budget) {
  for (const Op& op : ops)
    if (auto done = eval_one(op, mesh, budget); !done) return done;
  return {};
}

}  // namespace detail

// Each call gets a fresh default budget, so limits hold per call, not across calls.
std::expected<void, std::string> eval_into(std::span<const Op> ops, Mesh& mesh) {
  detail::Budget budget;
  return detail::eval_into(ops, mesh, budget);
}

// On failure the partly built mesh is discarded and only the message is returned.
std::expected<Mesh, std::string> eval(std::span<const Op> ops) {
  Mesh mesh;
  detail::Budget budget;
  if (auto done = detail::eval_into(ops, mesh, budget); !done) return std::unexpected(std::move(done.error()));
  return mesh;
}

}  // namespace ops
