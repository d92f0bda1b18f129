// Environment lookup and number reading shared by every module.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/env.hpp"
#include "util/json_text.hpp"
#include "util/num.hpp"
#include "util/term.hpp"
#include "util/text.hpp"

namespace {

// Overrides stack: an inner scope can unset a variable with nullopt, and leaving it restores what
// the outer scope set.
TEST(Env, OverrideScopesNestAndEnd) {
  {
    util::EnvOverride outer({{"KORVANE_TEST_A", "1"}, {"KORVANE_TEST_B", "outer"}});
    EXPECT_TRUE(util::env_on("KORVANE_TEST_A"));
    {
      util::EnvOverride inner({{"KORVANE_TEST_B", std::nullopt}});
      EXPECT_FALSE(util::env("KORVANE_TEST_B"));
      EXPECT_EQ(util::env("KORVANE_TEST_A"), "1");
      // set_env inside an override scope is undone when that scope ends, just like the override's
      // own variables.
      util::set_env("KORVANE_TEST_C", "set");
      EXPECT_EQ(util::env("KORVANE_TEST_C"), "set");
    }
    EXPECT_EQ(util::env("KORVANE_TEST_B"), "outer");
    EXPECT_FALSE(util::env("KORVANE_TEST_C")) << "set_env inside a scope must not leak";
  }
  EXPECT_FALSE(util::env("KORVANE_TEST_A"));
}

// An isolated override hides the whole process environment, PATH included, until it ends.
TEST(Env, IsolatedHidesTheProcess) {
  ASSERT_TRUE(util::env("PATH"));
  util::EnvOverride iso({}, /*isolated=*/true);
  EXPECT_FALSE(util::env("PATH"));
}

TEST(Env, SwitchIsOnOnlyForExactlyOne) {
  // Only the exact string "1" switches on; "true", "01", a trailing space and the empty string all
  // read as off.
  for (auto [value, on] : {std::pair{"1", true}, {"true", false}, {"01", false}, {"1 ", false}, {"", false}}) {
    util::EnvOverride o({{"KORVANE_TEST_SWITCH", value}});
    EXPECT_EQ(util::env_on("KORVANE_TEST_SWITCH"), on) << '"' << value << '"';
  }
}

TEST(Num, U32Table) {
  struct Case { const char* text; std::optional<std::uint32_t> want; };
  // parse_u32 takes one optional plus, leading zeros and values up to 4294967295; blanks, minus
  // signs, decimals, hex and 2^32 are refused.
  for (auto c : {Case{"8", 8u}, {"+8", 8u}, {"08", 8u}, {"4294967295", 4294967295u}, {"8.0", {}}, {"", {}},
                 {"+", {}}, {"-1", {}}, {" 8", {}}, {"8 ", {}}, {"4294967296", {}}, {"++8", {}}, {"0x10", {}}}) {
    EXPECT_EQ(util::parse_u32(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Num, F32Table) {
  struct Case { const char* text; std::optional<float> want; };
  // The default float syntax takes plain decimals with optional sign, point and exponent; words,
  // hex floats, commas, spaces and overflow such as 1e39 are refused, while underflow such as
  // 1e-50 reads as 0.
  for (auto c : {Case{"1", 1.0f}, {"+1.5", 1.5f}, {"-.5", -0.5f}, {"5.", 5.0f}, {"1e3", 1000.0f}, {"1E-2", 0.01f},
                 {"0.1", 0.1f}, {".", {}}, {"e5", {}}, {"1e", {}}, {" 1", {}}, {"1 ", {}}, {"1,5", {}},
                 {"0x1p3", {}}, {"inf", {}}, {"nan", {}}, {"1e39", {}}, {"1e-50", 0.0f}, {"", {}}}) {
    EXPECT_EQ(util::parse_f32(c.text), c.want) << '"' << c.text << '"';
  }
  // "-0" keeps its sign bit, so a negative zero round trips.
  EXPECT_TRUE(std::signbit(*util::parse_f32("-0")));
}

// The ieee syntax turns overflow into infinity and reads Infinity and NaN words, but trailing
// characters still fail.
TEST(Num, F32IeeeAcceptsWordsAndOverflow) {
  using util::F32Syntax;
  EXPECT_EQ(util::parse_f32("1e39", F32Syntax::ieee), std::numeric_limits<float>::infinity());
  EXPECT_EQ(util::parse_f32("-Infinity", F32Syntax::ieee), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(*util::parse_f32("NaN", F32Syntax::ieee)));
  EXPECT_FALSE(util::parse_f32("infx", F32Syntax::ieee));
}

// Out of range is decided by the value's size, not by whether it was written with an exponent.
TEST(Num, LongPlainDecimalsOverflowAndUnderflowBySize) {
  using util::F32Syntax;
  constexpr float inf = std::numeric_limits<float>::infinity();
  // These strings reach extreme sizes through long digit runs or through exponents on small
  // mantissas, checking the range test judges the value, not the spelling.
  const std::string tiny = "0." + std::string(59, '0') + "1";         // 1e-60
  const std::string huge = "1" + std::string(60, '0');                // 1e60
  const std::string huge_frac = huge + ".5";
  const std::string tiny_exp = "0." + std::string(30, '0') + "1e-20";  // 1e-51
  const std::string big_exp = "0." + std::string(30, '0') + "1e+80";   // 1e49
  struct Case { std::string text; std::optional<float> finite, knob; };
  // Each case gives the default result, then the knob result: both read underflow as zero with its
  // sign, while overflow is refused by default and is infinity under knob.
  for (const auto& c : {Case{tiny, 0.0f, 0.0f}, {"-" + tiny, -0.0f, -0.0f}, {huge, {}, inf}, {"-" + huge, {}, -inf},
                        {huge_frac, {}, inf}, {tiny_exp, 0.0f, 0.0f}, {big_exp, {}, inf},
                        {"1e99999999999999999999999", {}, inf}, {"1e-99999999999999999999999", 0.0f, 0.0f},
                        {"0.000001", 1e-6f, 1e-6f}}) {
    EXPECT_EQ(util::parse_f32(c.text), c.finite) << c.text;
    EXPECT_EQ(util::parse_f32(c.text, F32Syntax::knob), c.knob) << c.text;
  }
  EXPECT_TRUE(std::signbit(*util::parse_f32("-" + tiny)));
  // Doubles follow the same rule at their own range: 400 zeros after the point underflow to 0, 1
  // followed by 400 zeros is refused.
  const std::string tiny64 = "0." + std::string(400, '0') + "1";
  EXPECT_EQ(util::parse_f64(tiny64), 0.0);
  EXPECT_EQ(util::parse_f64("1" + std::string(400, '0')), std::nullopt);
}

TEST(Num, FormatRoundTrips) {
  // Both the shortest and the fixed formats must parse back to the identical float, including -0,
  // the largest float and 1e-7.
  for (float v : {0.1f, 1.0f, 1e-7f, 3.4028235e38f, -0.0f, 1.5707964f, 0.38397244f}) {
    EXPECT_EQ(util::parse_f32(util::format_f32(v)), v);
    EXPECT_EQ(util::parse_f32(util::format_f32_fixed(v)), v);
  }
  EXPECT_EQ(util::format_f32_fixed(1.0f), "1");
  EXPECT_EQ(util::format_f32_fixed(1e-7f), "0.0000001");
  EXPECT_EQ(util::format_f32_fixed(-0.0f), "-0");
}

TEST(Num, FixedFormatUsesShortestDigits) {
  struct Case { float value; const char* want; };
  // Fixed format writes the shortest digits that identify the float with no exponent, so
  // 3.4028235e38 becomes 34028235 followed by 31 zeros; non-finite values print as inf, -inf and
  // NaN.
  for (auto c : {Case{1e20f, "100000000000000000000"}, {3.4028235e38f, "340282350000000000000000000000000000000"},
                 {0.5f, "0.5"}, {-2.25f, "-2.25"}, {123456.0f, "123456"}, {1.5e-45f, "0.000000000000000000000000000000000000000000001"},
                 {0.0f, "0"}, {1e9f, "1000000000"}, {-0.001f, "-0.001"}, {std::numeric_limits<float>::infinity(), "inf"},
                 {-std::numeric_limits<float>::infinity(), "-inf"}, {std::numeric_limits<float>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(util::format_f32_fixed(c.value), c.want);
    if (std::isfinite(c.value)) {
      EXPECT_EQ(util::parse_f32(c.want), c.value) << c.want;
    }
  }
}

TEST(Num, EnvfFallsBackSilently) {
  // envf falls back to its default when the value does not parse (" 5" has a leading space) or the
  // variable is unset.
  util::EnvOverride o({{"KORVANE_TEST_F", " 5"}, {"KORVANE_TEST_G", "2.5"}});
  EXPECT_EQ(util::envf("KORVANE_TEST_F", 3.7f), 3.7f);
  EXPECT_EQ(util::envf("KORVANE_TEST_G", 3.7f), 2.5f);
  EXPECT_EQ(util::envf("KORVANE_TEST_UNSET", 3.7f), 3.7f);
}

}  // namespace

#include "presets/presets.hpp"

namespace {

TEST(FloatList, SplitsTrimsAndDrops) {
  using V = std::vector<float>;
  // Entries are split on the given delimiter and trimmed; empty and unparsable entries are dropped
  // rather than failing the list.
  EXPECT_EQ(presets::parse_float_list("1, 2, 3", ','), (V{1, 2, 3}));
  EXPECT_EQ(presets::parse_float_list("1,,2,x,3", ','), (V{1, 2, 3}));
  // Without commas "1 2 3" is one entry containing spaces, which does not parse, so the list is
  // empty.
  EXPECT_EQ(presets::parse_float_list("1 2 3", ','), V{});
  EXPECT_EQ(presets::parse_float_list("1,2", ','), (V{1, 2}));
  EXPECT_EQ(presets::parse_float_list("", ','), V{});
  // Non-finite results, including overflow to infinity, are dropped like unparsable text.
  EXPECT_EQ(presets::parse_float_list("nan,inf,1e39,4", ','), (V{4}));
  // The same Unicode blanks as the front-matter lines: no-break space, ideographic space, NEL.
  EXPECT_EQ(presets::parse_float_list("\xc2\xa0" "1\xe3\x80\x80,\xe2\x80\xaf" "2\xc2\x85,3", ','), (V{1, 2, 3}));
}

}  // namespace

#include "util/text.hpp"

namespace {

TEST(Num, KnobSyntaxTakesInfinitiesButRefusesNan) {
  using util::F32Syntax;
  constexpr float inf = std::numeric_limits<float>::infinity();
  struct Case { const char* text; std::optional<float> want; };
  // Knob syntax reads inf, INF and Infinity with either sign and turns overflow into infinity, but
  // refuses any NaN, partial words and leading spaces.
  for (auto c : {Case{"inf", inf}, {"-INF", -inf}, {"+Infinity", inf}, {"1e39", inf}, {"-1e39", -inf},
                 {"1e-50", 0.0f}, {"0.1", 0.1f}, {"nan", {}}, {"-NaN", {}}, {"infinit", {}}, {" inf", {}}}) {
    EXPECT_EQ(util::parse_f32(c.text, F32Syntax::knob), c.want) << '"' << c.text << '"';
  }
  // envf with knob rules: a NaN value falls back to the default, while -inf is taken as given.
  util::EnvOverride o({{"KORVANE_TEST_NAN", "nan"}, {"KORVANE_TEST_INF", "-inf"}});
  EXPECT_EQ(util::envf("KORVANE_TEST_NAN", 2.0f), 2.0f);
  EXPECT_EQ(util::envf("KORVANE_TEST_INF", 2.0f), -inf);
}

TEST(Num, BoolIsExactLowerCase) {
  // Only the exact lower-case words parse; any other case, digits, yes or surrounding spaces give
  // nothing.
  EXPECT_EQ(util::parse_bool("true"), true);
  EXPECT_EQ(util::parse_bool("false"), false);
  for (const char* bad : {"True", "1", "0", "yes", " true", "false ", ""}) EXPECT_FALSE(util::parse_bool(bad)) << bad;
}

TEST(Text, Utf8Validation) {
  // Valid text covers the empty string, two-, three- and four-byte sequences and a leading
  // byte-order mark.
  for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x92\x8e", "\xef\xbb\xbfx"})
    EXPECT_TRUE(util::is_utf8(good)) << good;
  // Lone continuation, overlong slash, surrogate, truncated, beyond U+10FFFF, 0xFF.
  for (const char* bad : {"\x80", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf4\x90\x80\x80", "a\xff"})
    EXPECT_FALSE(util::is_utf8(bad));
}

TEST(Text, TrimUnicodeWhiteSpace) {
  // Trimming removes ASCII and Unicode white space at both ends only; inner spaces stay, and the
  // byte-order mark and zero-width space are not white space.
  EXPECT_EQ(util::trim_unicode(" \t\v\f x y \r"), "x y");
  EXPECT_EQ(util::trim_unicode("\xc2\xa0x\xe3\x80\x80"), "x");                  // no-break space, ideographic space
  EXPECT_EQ(util::trim_unicode("\xe2\x80\x83x\xe2\x80\xa8\xc2\x85"), "x");      // em space, line separator, NEL
  EXPECT_EQ(util::trim_unicode("\xef\xbb\xbfx"), "\xef\xbb\xbfx");              // byte-order mark stays
  EXPECT_EQ(util::trim_unicode("\xe2\x80\x8bx"), "\xe2\x80\x8bx");              // zero-width space is not white
  EXPECT_EQ(util::trim_unicode("x\xc3\xa9"), "x\xc3\xa9");
  EXPECT_EQ(util::trim_unicode(" \xe2\x80\x80 "), "");
}

// What a terminal would act on is escaped; every printable character, non-ASCII ones included,
// stays as it is.
TEST(Text, OneLineTable) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"plain text, caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x92\x8e", "plain text, caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x92\x8e"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x1b[31mred\x07", "\\u{1b}[31mred\\u{7}"},
      {"one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"},
      {"del\x7f", "del\\u{7f}"},
      {"\xc2\x80 \xc2\x9b" "2J \xc2\x9d \xc2\x9f", "\\u{80} \\u{9b}2J \\u{9d} \\u{9f}"},  // C1, CSI among them
      {"\xc2\xa0\xc2\xa9\xc3\xbf", "\xc2\xa0\xc2\xa9\xc3\xbf"},                      // just past C1: printable
      {"a\xe2\x80\xae" "cba\xe2\x80\xac", "a\\u{202e}cba\\u{202c}"},                    // RLO ... PDF
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad", "\\u{202a}\\u{202b}\\u{202d}"},
      {"\xe2\x81\xa6x\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u{2066}x\\u{2067}\\u{2068}\\u{2069}"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},  // neighbours stay
      // Bytes of no character: a lone CSI byte, an overlong CSI, a cut sequence, 0xff.
      {"\x9b" "31m", "\\x{9b}31m"},
      {"\xe0\x82\x9b", "\\x{e0}\\x{82}\\x{9b}"},
      {"\xc0\x9b", "\\x{c0}\\x{9b}"},
      {"x\xe2\x80", "x\\x{e2}\\x{80}"},
      {"\xff", "\\x{ff}"},
  };
  // The failure message runs the input through one_line itself so raw controls never reach the
  // test log.
  for (const Case& c : cases) EXPECT_EQ(util::one_line(c.in), c.want) << util::one_line(c.in);
}

// A name made safe for the file system's listings: what one_line escapes, the invisible direction
// marks and line separators, and stray bytes become one replacement each; the rest stays.
TEST(Text, ReplaceControlsTable) {
  struct Case {
    std::string in, want;
  };
  // Every escaped control, direction mark or line separator becomes one '_', and each stray byte
  // gets its own, so "\x9b" "x\xc0\x9b\xe2\x80" yields "_x____".
  const std::vector<Case> cases{
      {"", ""},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x92\x8e 50%", "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x92\x8e 50%"},
      {std::string("a\0b\x1b\x7f", 5), "a_b__"},
      {"r\xc2\x9bx\xe2\x80\xaey", "r_x_y"},                                         // CSI, RLO
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9", "____"},                  // LRE, LRO, LRI, PDI
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xa8\xe2\x80\xa9", "_____"},         // ALM, LRM, RLM, LS, PS
      {"\xc2\xa0\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa", "\xc2\xa0\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xaa"},  // neighbours stay
      {"\x9b" "x\xc0\x9b\xe2\x80", "_x____"},                                       // one per stray byte
  };
  for (const Case& c : cases) EXPECT_EQ(util::replace_controls(c.in, '_'), c.want) << util::one_line(c.in);
}

// Blocks keep their own line ends; JSON keeps its meaning with the same characters escaped.
TEST(Text, TerminalBlocksAndJson) {
  // terminal_text keeps real line breaks inside a block but escapes other controls, including tab.
  EXPECT_EQ(util::terminal_text("a\x1b[2J\nb\xc2\x9b\tc\n"), "a\\u{1b}[2J\nb\\u{9b}\\tc\n");
  EXPECT_EQ(util::terminal_text("no end"), "no end");
  const nlohmann::json tree = {{"name", "r\xc2\x9b\x7f\xe2\x80\xae\xc3\xa9\n"}};
  const std::string json = util::json_for_terminal(tree.dump(2));
  EXPECT_EQ(json, "{\n  \"name\": \"r\\u009b\\u007f\\u202e\xc3\xa9\\n\"\n}");
  EXPECT_EQ(nlohmann::json::parse(json), tree);
}

// Quoting file text in a message: control bytes escaped, at most the given characters, cut
// between characters (never inside a UTF-8 sequence or an escape) with "…".
TEST(Text, OneLineCut) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // max counts characters of the escaped text, and an escape that would pass it is left out whole:
  // "\xff\xff" escapes to 6 + 6 = 12 characters, which fits 12 exactly, so no "…" is added.
  const std::vector<Case> cases{
      {"", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde…"},
      {"\x1b]0;t\x07", 20, "\\u{1b}]0;t\\u{7}"},
      {"ab\ncd", 3, "ab…"},       // the escape "\n" would pass the limit: left out whole
      {"ab\ncd", 4, "ab\\n…"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9…"},  // é counts as one character
      {"\xc2\x9b\xc2\x9b", 7, "\\u{9b}…"},               // a C1 escape is as wide as its text
      {"\xff\xff", 12, "\\x{ff}\\x{ff}"},
      {std::string(1 << 20, 'x'), 80, std::string(80, 'x') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(util::one_line_cut(c.in, c.max), c.want) << util::one_line(c.in);
}

TEST(Num, SaturatingTruncation) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float v;
    std::int32_t i;
    std::uint32_t u;
  } cases[] = {{2.9f, 2, 2}, {-2.9f, -2, 0}, {3e9f, INT32_MAX, 3000000000u}, {-3e9f, INT32_MIN, 0},
               {5e9f, INT32_MAX, UINT32_MAX}, {inf, INT32_MAX, UINT32_MAX}, {-inf, INT32_MIN, 0}, {nan, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(util::trunc_sat_i32(c.v), c.i) << c.v;
    EXPECT_EQ(util::trunc_sat_u32(c.v), c.u) << c.v;
  }
}

}  // namespace
