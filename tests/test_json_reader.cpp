// The strict pull reader: record mapping, exact messages with positions, depth limit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "util/json_reader.hpp"

namespace probe {

using util::json::field;
using util::json::Need;
using util::json::Reader;

// A small record family with every presence rule the document readers use.
struct Item {
  // Required in both the object and the array form.
  float x = 0.0f;
  std::optional<float> y;  // must be present in the array form, null meaning absent
  // Left out of either form, it keeps 7.
  std::uint32_t n = 7;     // has a default
};
void read_into(Reader& r, Item& v) {
  // The name string is what length errors quote, e.g. "struct Item with 3 elements".
  util::json::read_record(r, "struct Item", {field("x", v.x), field("y", v.y, Need::array_required), field("n", v.n, Need::optional)});
}

struct Doc {
  std::string name;
  std::vector<Item> items;
  std::optional<std::array<float, 3>> p;
  std::optional<std::map<std::string, std::string>> m;
  bool flag = false;
};
void read_into(Reader& r, Doc& v) {
  util::json::read_record(r, "struct Doc", {field("name", v.name), field("items", v.items), field("p", v.p),
                                            field("m", v.m), field("flag", v.flag, Need::optional)});
}

}  // namespace probe

namespace {

// Parses a Doc and returns "ok" or the exact error message.
std::string outcome(std::string_view text) {
  auto doc = util::json::parse<probe::Doc>(text);
  return doc ? "ok" : doc.error();
}

TEST(JsonReader, MessagesAndPositions) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Columns count from 1 and point at the last character read. In {"name":"a"} the object closes
  // at column 12, where `items` is found missing. A repeated "name" after `"items":[],` is
  // reported at column 29, its closing quote. In the array form a sixth value, 9, is trailing at
  // column 24.
  const Case cases[] = {
      {R"({"name":"a","items":[]})", "ok"},
      {R"({"name":"a","items":[],"zzz":{"deep":[1,{"x":null}]},"p":null})", "ok"},
      {R"(["a",[[1.5,null]]])", "ok"},
      // Object form: missing and duplicate fields, reported where the mapping stopped.
      {R"({"name":"a"})", "missing field `items` at line 1 column 12"},
      {R"({"name":"a","items":[],"name":"b"})", "duplicate field `name` at line 1 column 29"},
      {"{\"items\":[],\n \"name\" :\"a\", \"name\" : 5}", "duplicate field `name` at line 2 column 21"},
      {R"({"name":"a","items":[{"y":1}]})", "missing field `x` at line 1 column 28"},
      // Array form: positions that must be present, defaults, too many values.
      {R"(["a"])", "invalid length 1, expected struct Doc with 5 elements at line 1 column 5"},
      {R"(["a",[[1]]])", "invalid length 1, expected struct Item with 3 elements at line 1 column 9"},
      {R"(["a",[],null,null,true,9])", "trailing characters at line 1 column 24"},
      {R"(["a",[],null,null,true,])", "trailing comma at line 1 column 24"},
      // Kinds: integer and float tokens are kept apart.
      {R"({"name":"a","items":[{"x":1,"y":null,"n":2.0}]})", "invalid type: floating point `2.0`, expected u32 at line 1 column 44"},
      {R"({"name":"a","items":[{"x":1,"n":-1}]})", "invalid value: integer `-1`, expected u32 at line 1 column 34"},
      {R"({"name":"a","items":[{"x":1,"n":-0.0}]})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 36"},
      {R"({"name":"a","items":[{"x":1,"n":4294967296}]})", "invalid value: integer `4294967296`, expected u32 at line 1 column 42"},
      {R"({"name":"a","items":[{"x":"1"}]})", "invalid type: string \"1\", expected f32 at line 1 column 29"},
      // Quoted input keeps the message on one line.
      {R"({"name":"a","items":[{"x":"1\n\u001f"}]})", "invalid type: string \"1\\n\\u{1f}\", expected f32 at line 1 column 37"},
      {R"({"name":5,"items":[]})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","items":{}})", "invalid type: map, expected a sequence at line 1 column 20"},
      {R"({"name":"a","items":[true]})", "invalid type: boolean `true`, expected struct Item at line 1 column 25"},
      {R"({"name":"a","items":[],"flag":null})", "invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"name":"a","items":[],"m":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 33"},
      {R"(5)", "invalid type: integer `5`, expected struct Doc at line 1 column 1"},
      // Fixed-size arrays.
      {R"({"name":"a","items":[],"p":[1,2]})", "invalid length 2, expected an array of length 3 at line 1 column 32"},
      {R"({"name":"a","items":[],"p":[1,2,3,4]})", "trailing characters at line 1 column 35"},
      // Syntax.
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name":"a","items":[]} x)", "trailing characters at line 1 column 25"},
      {R"({"name":"a","items":[[1,null] [2,null]]})", "expected `,` or `]` at line 1 column 31"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {R"({name:"a"})", "key must be a string at line 1 column 2"},
      {R"({"name":"a\q"})", "invalid escape at line 1 column 12"},
      {R"({"name":"a)", "EOF while parsing a string at line 1 column 10"},
      {R"({"name":"a","items":[],"zzz":01})", "invalid number at line 1 column 31"},
      {R"({"name":"a","items":[],"zzz":1e999})", "number out of range at line 1 column 34"},
      {R"({"name":"a","items":[],"zzz":nul})", "expected ident at line 1 column 33"},
  };
  // The input is streamed with each failure so a mismatch names its case.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(JsonReader, ValuesAndDefaults) {
  auto doc = util::json::parse<probe::Doc>(
      R"({"m":{"k":"1","k":"2"},"items":[{"n":3,"x":1e-400},[16777217,0.5]],"name":"\u00e9\ud83d\ude00\n","p":[1,-2,3.5]})");
  ASSERT_TRUE(doc) << doc.error();
  // The escapes decode to UTF-8: é, then the surrogate pair as one four-byte character, then a
  // newline.
  EXPECT_EQ(doc->name, "\xC3\xA9\xF0\x9F\x98\x80\n");
  ASSERT_EQ(doc->items.size(), 2u);
  EXPECT_EQ(doc->items[0].x, 0.0f);
  EXPECT_EQ(doc->items[0].n, 3u);
  EXPECT_FALSE(doc->items[0].y);
  EXPECT_EQ(doc->items[1].x, 16777216.0f) << "integers round straight to the nearest f32";
  EXPECT_EQ(doc->items[1].y, 0.5f);
  EXPECT_EQ(doc->items[1].n, 7u) << "a value left off the end of the array keeps its default";
  EXPECT_EQ(doc->m->at("k"), "2") << "a repeated map key keeps its last value";
  EXPECT_EQ(doc->p, (std::array<float, 3>{1, -2, 3.5f}));
  // Outside finite-f32 mode, a value past the float range becomes infinity instead of an error.
  EXPECT_TRUE(std::isinf(util::json::parse<float>("1e39").value()));
  EXPECT_TRUE(std::signbit(util::json::parse<float>("-0").value()));
}

TEST(JsonReader, TreeValuesAreDescribedLikeTokens) {
  const auto doc = nlohmann::json::parse(R"([null,true,-3,7,2.0,1e39,"a\"b\n",[],{}])");
  std::vector<std::string> got;
  for (const auto& v : doc) got.push_back(util::json::describe(v));
  // 7 parses as unsigned in the tree but is still described as an integer; 2.0 keeps its fraction
  // and 1e39 prints in exponent form.
  EXPECT_EQ(got, (std::vector<std::string>{"null", "boolean `true`", "integer `-3`", "integer `7`", "floating point `2.0`",
                                           "floating point `1e+39`", R"(string "a\"b\n")", "sequence", "map"}));
}

TEST(JsonReader, FiniteF32ModeRefusesOverflow) {
  // In `[1e38, -3.5e38]` the second number ends at column 14 and is past the float range.
  util::json::Reader r("[1e38, -3.5e38]");
  r.set_finite_f32(true);
  std::vector<float> values;
  read_into(r, values);
  EXPECT_EQ(r.error(), "invalid value: floating point `-3.5e+38`, expected f32 at line 1 column 14");
  util::json::Reader big("18446744073709551615");
  big.set_finite_f32(true);
  // The largest uint64 rounds to a finite float, so finite mode accepts it.
  EXPECT_EQ(big.f32(), 18446744073709551615.0f);
}

TEST(JsonReader, DepthLimitFailsAtThe128thBracket) {
  // Builds `levels` opening brackets and then as many closing ones.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(util::json::parse<nlohmann::json>(nested(127)));
  // 127 levels parse; the 128th '[' at column 128 fails.
  EXPECT_EQ(util::json::parse<nlohmann::json>(nested(128)).error(), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  auto skipped = R"({"name":"a","items":[],"zzz":)" + nested(127) + "}";
  EXPECT_EQ(outcome(skipped), "recursion limit exceeded at line 1 column 156");
}

TEST(JsonReader, TreeKeepsIntegersApartAndVariantsReadTheirTag) {
  auto tree = util::json::parse<nlohmann::json>(R"({"a":[1,-2,2.0,"s",true,null],"b":{"b":1,"b":2}})");
  ASSERT_TRUE(tree);
  // Non-negative integers come back unsigned, negative ones signed, and 2.0 as a float.
  EXPECT_TRUE((*tree)["a"][0].is_number_unsigned());
  EXPECT_TRUE((*tree)["a"][1].is_number_integer());
  EXPECT_TRUE((*tree)["a"][2].is_number_float());
  // A repeated object key keeps its last value.
  EXPECT_EQ((*tree)["b"]["b"], 2);

  struct Case {
    const char* text;
    const char* want;
  };
  // An object with one key is a tagged variant and a bare string a bare tag; two keys, an empty
  // object or a number fail.
  const Case cases[] = {
      {R"([{"A":1},"B"])", "ok A=1 B(bare)"},
      {R"([{"A":1,"B":2}])", "expected value at line 1 column 7"},
      {R"([{}])", "expected value at line 1 column 3"},
      {R"([7])", "expected value at line 1 column 2"},
  };
  for (const auto& c : cases) {
    util::json::Reader r(c.text);
    std::string seen = "ok";
    // The array is read only if it opens; after any error the reader stops and r.error() gives the
    // message.
    if (r.begin_array()) {
      while (r.next_element()) {
        auto tag = r.begin_variant();
        if (!tag) break;
        if (tag->bare) {
          seen += " " + tag->name + "(bare)";
          // A bare tag carries no value, so there is nothing to read and no variant to close.
          continue;
        }
        auto v = r.u32();
        r.end_variant();
        if (v) seen += " " + tag->name + "=" + std::to_string(*v);
      }
      r.end_array();
    }
    // finish runs last, so trailing text would also turn the outcome into an error.
    r.finish();
    EXPECT_EQ(r.ok() ? seen : r.error(), c.want) << c.text;
  }
}

}  // namespace
