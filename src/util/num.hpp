#pragma once
// Numbers from text and back, locale-free. Every reader consumes the whole text: no leading or
// trailing blanks, no trailing comment. Unparsable text gives std::nullopt, never a partial value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

enum class F32Syntax {
  // Decimal only: optional sign ("+" or "-"), digits with an optional point and fraction (a digit
  // on at least one side), optional exponent. A value beyond the f32 range is refused.
  finite,
  // As `finite`, plus the words inf, infinity and nan in any letter case with an optional sign;
  // a magnitude beyond the range gives infinity, one below it zero.
  ieee,
  // As `ieee` without the word nan: the form of scene knobs and environment knobs. An infinity
  // can be a real setting (a light pool that never fades); a NaN read from a file would reach
  // the tracer's uniforms and poison every pixel, so it is refused like any other bad value.
  knob,
};

[[nodiscard]] std::optional<float> parse_f32(std::string_view text, F32Syntax syntax = F32Syntax::finite);
[[nodiscard]] std::optional<double> parse_f64(std::string_view text);

// Optional single "+", then one or more ASCII digits (leading zeros allowed), at most 4294967295.
[[nodiscard]] std::optional<std::uint32_t> parse_u32(std::string_view text);

// As parse_u32, up to 18446744073709551615.
[[nodiscard]] std::optional<std::uint64_t> parse_u64(std::string_view text);

// Exactly "true" or "false", lower case.
[[nodiscard]] std::optional<bool> parse_bool(std::string_view text);

// Shortest text that reads back to the same f32, as std::to_chars writes it (may use an exponent).
[[nodiscard]] std::string format_f32(float value);
// Shortest round-trip text in plain positional notation, never an exponent ("1", "0.0000001").
[[nodiscard]] std::string format_f32_fixed(float value);

// An environment variable read as an f32 (knob syntax, whole text, no trimming); unset or
// unparsable (NaN included) gives `fallback`, silently.
[[nodiscard]] float envf(std::string_view name, float fallback);

// Float to integer as a saturating truncation: toward zero, clamped to the type's range, NaN to 0.
// A plain cast of an out-of-range float is undefined behaviour; knob-made values can be anything.
[[nodiscard]] std::int32_t trunc_sat_i32(float value);
[[nodiscard]] std::uint32_t trunc_sat_u32(float value);

}  // namespace util
