// Recipe registry, `.scene` knob files and the two change keys.
#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scene/scene.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "util/num.hpp"

namespace {

using scene::Recipe;
using Id = Recipe::Id;

// Negative infinity is compared exactly against the knob read from "-Infinity", so an exact
// constant is needed rather than a range check.
constexpr float INF = std::numeric_limits<float>::infinity();

// Floats are compared by bit pattern where the sign of zero or an underflowed value matters,
// because EXPECT_EQ treats -0 and +0 as equal.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Binary mode keeps "\r\n", a stray 0xff byte and other raw bytes exactly as the test wrote them.
// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before load_preset opens it.
void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode lets the saved text be compared byte for byte with the expected text, line endings
// included.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------------------------------------
// Recipe registry

TEST(Recipe, NamesParseBackInIndexOrder) {
  // The order of this list must match Recipe::all(), since each name is checked against the recipe
  // at the same index.
  const std::vector<std::string_view> want{"blank", "petrol", "emerald", "gem", "slab", "carabiner",
                                           "pav", "mark", "can", "jelly", "tire", "avatar"};
  ASSERT_EQ(Recipe::all().size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Recipe r = Recipe::all()[i];
    EXPECT_EQ(r.index(), i);
    EXPECT_EQ(r.name(), want[i]);
    // parse must give back the same recipe that all() yields at this index, so name and parse are
    // inverse for every recipe.
    EXPECT_EQ(Recipe::parse(want[i]), r);
  }
  EXPECT_EQ(Recipe::parse("pav")->index(), 6);
  // Parsing is exact: a change of case, surrounding spaces, an empty string, a prefix or a longer
  // word all fail.
  for (const char* bad : {"Tire", " tire", "tire ", "", "ti", "tires", "TIRE"}) EXPECT_FALSE(Recipe::parse(bad)) << bad;
}

TEST(Recipe, StartingScenes) {
  // Holds the default GemScene values, for the fields that a recipe's starting scene is expected
  // to leave untouched.
  const gem::GemScene def{};
  const auto blank = Recipe{Id::blank}.scene();
  EXPECT_EQ(blank.glass.name, "N-BK7");
  EXPECT_EQ(blank.params.height, 1.6f);
  EXPECT_EQ(blank.camera.target, glm::vec3(0.0f, 0.8f, 0.0f));
  EXPECT_EQ(blank.camera.yaw, 2.05f);
  EXPECT_EQ(blank.floor_albedo, 0.13f);
  EXPECT_EQ(blank.exposure, def.exposure);

  auto petrol_seeded = gem::GemScene::petrol();
  petrol_seeded.params.seed = 31;
  // Both scenes are compared through their formatted text, which checks every knob at once. The
  // petrol recipe equals GemScene::petrol() with seed 31 and nothing else changed.
  EXPECT_EQ(scene::format_preset(Recipe{Id::petrol}, Recipe{Id::petrol}.scene(), 8, 0),
            scene::format_preset(Recipe{Id::petrol}, petrol_seeded, 8, 0));

  const auto emerald = Recipe{Id::emerald}.scene();
  EXPECT_EQ(emerald.glass.name, "emerald");
  EXPECT_EQ(emerald.gem_absorb, glm::vec3(1.9f, 0.3f, 0.95f));
  EXPECT_EQ(emerald.back_hi, glm::vec3(0.0f));  // black backdrop
  EXPECT_EQ(emerald.camera.distance, 10.6f);

  const auto gem = Recipe{Id::gem}.scene();
  // The gem recipe takes petrol's seed and backdrop but keeps the default camera and striation, as
  // the next lines check.
  EXPECT_EQ(gem.params.seed, 31u);
  EXPECT_EQ(gem.back_hi, petrol_seeded.back_hi);
  EXPECT_EQ(gem.camera.distance, def.camera.distance);  // the default camera, not petrol's
  EXPECT_EQ(gem.params.striation, def.params.striation);
}

TEST(Recipe, BlankCubeTakesMaterialAndSize) {
  gem::GemScene s = Recipe{Id::blank}.scene();
  s.params.height = 0.75f;
  // Material 5 and time 0.3 are passed in. Each triangle's fourth index must carry the material,
  // and the mesh's vertical extent must follow params.height, so 0.75 gives a y span of 0.75.
  auto cube = Recipe{Id::blank}.mesh(s, 5, 0.3f);
  ASSERT_TRUE(cube) << cube.error();
  ASSERT_FALSE(cube->tris.empty());
  for (const auto& t : cube->tris) EXPECT_EQ(t.w, 5u);
  EXPECT_NEAR(cube->bmax.y - cube->bmin.y, 0.75f, 1e-5f);
}

TEST(Recipe, StoneRecipesIgnoreCubeMaterialAndTime) {
  // Each stone recipe must build the same mesh whether it gets cube material 8 at time 0 or
  // material 3 at time 0.7, so neither input reaches these generators.
  for (Id id : {Id::petrol, Id::emerald, Id::gem}) {
    gem::GemScene s = Recipe{id}.scene();
    // Only a small mesh is needed here, because the test checks which inputs are ignored, not the
    // stone's shape.
    s.params.subdiv = 2;  // small: the stone's shape rules are the generator's own tests
    auto a = Recipe{id}.mesh(s, 8, 0.0f), b = Recipe{id}.mesh(s, 3, 0.7f);
    ASSERT_TRUE(a && b);
    EXPECT_FALSE(a->tris.empty());
    EXPECT_EQ(a->verts, b->verts) << Recipe{id}.name();
    EXPECT_EQ(a->tris, b->tris) << Recipe{id}.name();
  }
}

TEST(Recipe, UnbuiltRecipesSaySoAndNothingElse) {
  for (Recipe r : Recipe::all()) {
    // These six recipes must give a successful but empty decal and no per-frame scene. decal()
    // returns a result that can fail, holding an optional value, so both layers are checked.
    if (r.id == Id::blank || r.id == Id::petrol || r.id == Id::emerald || r.id == Id::gem || r.id == Id::jelly ||
        r.id == Id::slab) {
      auto decal = r.decal();
      ASSERT_TRUE(decal) << decal.error();
      EXPECT_FALSE(*decal) << r.name();
      EXPECT_FALSE(r.anim_scene(0.5f)) << r.name();
      continue;
    }
    // Built recipes outside the list above are skipped. Every recipe still unbuilt must fail
    // mesh() with exactly this message, naming itself.
    if (r.built()) continue;  // recipes with a decal or a per-frame scene have their own suites
    auto mesh = r.mesh(r.scene(), 8, 0.0f);
    ASSERT_FALSE(mesh) << r.name();
    EXPECT_EQ(mesh.error(), fmt::format("{}: recipe not built yet", r.name()));
  }
}

TEST(Recipe, JellySquish) {
  // At each of these times, a zero or negative first argument gives no squish. Values from 0.04
  // upward give the same value as 5.0, which shows the amplitude saturates at 0.04.
  for (float t : {0.0f, 0.25f, 0.6f}) {
    EXPECT_EQ(scene::jelly_squish(0.0f, t), 0.0f);
    EXPECT_EQ(scene::jelly_squish(-1.0f, t), 0.0f);
    EXPECT_EQ(scene::jelly_squish(0.04f, t), scene::jelly_squish(5.0f, t));  // full amplitude from 0.04
  }
  EXPECT_FLOAT_EQ(scene::jelly_squish(1.0f, 0.0f), 0.09f * std::sin(0.9f));
  // At time 0 the full value is 0.09·sin(0.9), and 0.02, half of the saturation point 0.04, gives
  // exactly half of it.
  EXPECT_FLOAT_EQ(scene::jelly_squish(0.02f, 0.0f), 0.5f * 0.09f * std::sin(0.9f));
}

// ---------------------------------------------------------------------------------------------
// Knob table

TEST(Knobs, TableShape) {
  const auto table = scene::knobs();
  // The table has 248 knobs with unique names. They are counted by the numeric value of their
  // kind: 0 for f32, 1 for u32 and 2 for bool, giving 233 + 12 + 3 = 248.
  ASSERT_EQ(table.size(), 248u);
  std::set<std::string_view> names;
  int counts[3] = {};
  for (const auto& k : table) {
    EXPECT_TRUE(names.insert(k.name).second) << "duplicate " << k.name;
    ++counts[static_cast<int>(k.kind)];
  }
  EXPECT_EQ(counts[0], 233);  // f32
  EXPECT_EQ(counts[1], 12);   // u32
  EXPECT_EQ(counts[2], 3);    // bool
  // Positions are 1-based as in the file's knob order.
  struct Pos { std::size_t at; std::string_view name; };
  // Positions 12, 14 and 15 show the card knobs ordered by component first: card_o.a.x comes two
  // places before card_v.a.x, and card_o.a.y follows it.
  for (auto p : {Pos{1, "chip_t"}, {2, "cube_mat"}, {11, "focus"}, {12, "card_o.a.x"}, {14, "card_v.a.x"},
                 {15, "card_o.a.y"}, {95, "card_v.g.w"}, {96, "params.seed"}, {115, "scene.decal_ink"},
                 {121, "avatar.skin.r"}, {132, "avatar.anim_t"}, {145, "light0.pos.x"}, {155, "light0.radiance.z"},
                 {156, "light1.pos.x"}, {188, "light3.radiance.z"}, {192, "floor_on"}, {219, "set.on"},
                 {242, "set.gobo.center.y"}, {245, "render.width"}, {248, "render.bloom"}}) {
    // The expected positions are 1-based, so one is subtracted before indexing the table.
    EXPECT_EQ(table[p.at - 1].name, p.name) << "position " << p.at;
  }
}

// ---------------------------------------------------------------------------------------------
// Scene files

// A file in canonical form that sets every knob to a value unlike its neighbours' and unlike
// the defaults, with the awkward floats spread among them.
std::string every_knob_file() {
  // These strings cover negative zero, both infinities, a decimal with no exact float form, and
  // values of very small and very large magnitude. Each must survive a read and write unchanged.
  const std::vector<std::string> awkward{"-0", "inf", "-inf", "0.1", "0.000000000000000000000000000000000000000000001",
                                         "340282350000000000000000000000000000000", "0.0000001"};
  std::string text = "# korvane studio scene\nrecipe=carabiner\nglass=N-SF11\n";
  std::size_t i = 0;
  for (const auto& k : scene::knobs()) {
    std::string value;
    switch (k.kind) {
      case scene::KnobKind::f32:
        // Every 30th knob starting at index 3 takes the next awkward string, as long as the index
        // is below 210, which uses all seven strings at indices 3, 33, …, 183. Index 3 is position
        // 4, read back as camera.target[1] = -0. Other floats get i·0.37 − 41, so index 0 (chip_t)
        // is -41, and each index gets a different value.
        value = i < awkward.size() * 30 && i % 30 == 3 ? awkward[i / 30]
                                                       : util::format_f32_fixed(static_cast<float>(i) * 0.37f - 41.0f);
        break;
      // Index 244 is position 245, render.width, which gets the largest 32-bit value. The other
      // u32 knobs get i·1000 + 7, for example 7 at index 0.
      case scene::KnobKind::u32: value = i == 244 ? "4294967295" : std::to_string(i * 1000 + 7); break;
      // Booleans alternate with the parity of the knob index, so neighbouring knobs differ.
      case scene::KnobKind::boolean: value = i % 2 ? "false" : "true"; break;
    }
    // Three header lines plus 248 knob lines give the 251 newlines counted after saving.
    text += fmt::format("{}={}\n", k.name, value);
    ++i;
  }
  return text;
}

TEST(SceneFile, RoundTripIsBitExact) {
  testsupport::ScratchDir dir;
  const std::string original = every_knob_file();
  write_text(dir / "in.scene", original);
  auto first = scene::load_preset(dir / "in.scene");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->recipe, Recipe{Id::carabiner});
  EXPECT_EQ(first->scene.glass.name, "N-SF11");
  EXPECT_EQ(first->scene.glass.c[2], 155.2363f);
  // chip_t is the first knob, index 0, so it must hold exactly -41, since 0·0.37 − 41 = -41.
  EXPECT_EQ(bits(first->chip_t), bits(-41.0f));
  EXPECT_EQ(bits(first->scene.camera.target[1]), bits(-0.0f));  // position 4 is "-0"
  EXPECT_EQ(first->scene.render.width, 4294967295u);

  // The argument order is recipe, scene, cube material, path, then chip_t, with chip_t last.
  ASSERT_TRUE(scene::save_preset(first->recipe, first->scene, first->cube_mat, dir / "out.scene", first->chip_t));
  const std::string written = read_text(dir / "out.scene");
  // Every knob was read into its own field and written back from it: the text is unchanged.
  EXPECT_EQ(written, original);
  // The count is 3 header lines plus one line for each of the 248 knobs.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 251);

  auto second = scene::load_preset(dir / "out.scene");
  ASSERT_TRUE(second);
  // Formatting the reloaded preset in memory gives the same text as the saved file. Equal trace
  // keys show the reloaded scene matches the first one bit for bit in every traced field.
  EXPECT_EQ(scene::format_preset(second->recipe, second->scene, second->cube_mat, second->chip_t), written);
  EXPECT_EQ(scene::trace_key(second->scene), scene::trace_key(first->scene));
}

TEST(SceneFile, DefaultsRoundTripAndNanIsNotReadBack) {
  testsupport::ScratchDir dir;
  gem::GemScene s = Recipe{Id::gem}.scene();
  s.exposure = std::numeric_limits<float>::quiet_NaN();
  s.focus = 0.1f;
  // The parent directories a/b do not exist beforehand, so save_preset creates them when it
  // writes.
  ASSERT_TRUE(scene::save_preset(Recipe{Id::gem}, s, 8, dir / "a" / "b" / "g.scene", 0.0f));
  const std::string text = read_text(dir / "a" / "b" / "g.scene");
  // The header order is a comment line, recipe, glass, and then the knobs in table order starting
  // with chip_t and cube_mat. A zero chip_t is written as "0", with no decimals.
  EXPECT_TRUE(text.starts_with("# korvane studio scene\nrecipe=gem\nglass=diamond\nchip_t=0\ncube_mat=8\n")) << text;
  EXPECT_NE(text.find("\nexposure=NaN\n"), std::string::npos);
  EXPECT_NE(text.find("\nfocus=0.1\n"), std::string::npos);
  // A large default such as pool_far is written in plain digits, not in exponent form.
  EXPECT_NE(text.find("\nset.gobo.pool_far=1000000000\n"), std::string::npos);
  auto back = scene::load_preset(dir / "a" / "b" / "g.scene");
  ASSERT_TRUE(back);
  // A NaN knob would poison every traced pixel: it reads as unparsable and keeps the recipe's value.
  EXPECT_EQ(back->scene.exposure, Recipe{Id::gem}.scene().exposure);
  EXPECT_EQ(back->scene.focus, 0.1f);
}

TEST(SceneFile, SaveFailsCleanly) {
  testsupport::ScratchDir dir;
  write_text(dir / "plain", "x");
  // The parent path is a regular file, so the save must fail, name the path in its error, and
  // leave that file's contents as they were.
  auto r = scene::save_preset(Recipe{Id::blank}, gem::GemScene{}, 8, dir / "plain" / "s.scene", 0.0f);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("plain"), std::string::npos) << r.error();
  EXPECT_EQ(read_text(dir / "plain"), "x");
}

TEST(SceneFile, Errors) {
  testsupport::ScratchDir dir;
  struct Case { std::string text; std::string want; };  // want: message after "{path}: "
  // The recipe line is required and must match a name exactly. Glass names are case sensitive.
  // Invalid UTF-8 anywhere rejects the whole file.
  for (const auto& c : {Case{"", "missing/unknown recipe"},
                        {"camera.yaw=1\n", "missing/unknown recipe"},
                        {"recipe=Tire\n", "missing/unknown recipe"},
                        {"recipe=\n", "missing/unknown recipe"},
                        {"recipe=nope\nglass=nope\n", "missing/unknown recipe"},
                        {"recipe=blank\nglass=n-bk7\n", "unknown glass 'n-bk7'"},
                        {"recipe=blank\nglass=\n", "unknown glass ''"},
                        {"recipe=blank\nglass=\x1b[31m" + std::string(100, 'g') + "\n",
                         "unknown glass '\\u{1b}[31m" + std::string(70, 'g') + "…'"},
                        {"recipe=blank\n\xff\n", "stream did not contain valid UTF-8"}}) {
    const auto path = dir / "bad.scene";
    write_text(path, c.text);
    auto r = scene::load_preset(path);
    ASSERT_FALSE(r) << c.text;
    // Every load error is the file path, then ": ", then the message.
    EXPECT_EQ(r.error(), path.string() + ": " + c.want) << c.text;
  }
  auto missing = scene::load_preset(dir / "none.scene");
  ASSERT_FALSE(missing);
  // A missing file reports the system's own error text after the path.
  EXPECT_EQ(missing.error(), (dir / "none.scene").string() + ": No such file or directory");
}

TEST(SceneFile, LineAndValueRules) {
  testsupport::ScratchDir dir;
  const gem::GemScene blank = Recipe{Id::blank}.scene();
  struct Case {
    // Each case is loaded as its lines placed after a blank-recipe header, so any knob left unset
    // must equal the value in the blank scene.
    std::string lines;  // after "recipe=blank\n"
    std::function<bool(const scene::Preset&)> ok;
  };
  const std::vector<Case> cases{
      {"", [&](const auto& p) { return p.chip_t == 0.0f && p.cube_mat == 8 && p.scene.glass.name == "N-BK7"; }},
      {"camera.yaw=1.0 # note\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw; }},
      {"camera.yaw=1e0\n", [](const auto& p) { return p.scene.camera.yaw == 1.0f; }},
      {"  camera.yaw \t=\t 0.5  \r\n", [](const auto& p) { return p.scene.camera.yaw == 0.5f; }},
      {"\xc2\xa0" "camera.yaw=0.5\xe3\x80\x80\n", [](const auto& p) { return p.scene.camera.yaw == 0.5f; }},
      {"# camera.yaw=0.5\n  #camera.pitch=0.5\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw && p.scene.camera.pitch == blank.camera.pitch; }},
      {"camera.yaw\n=5\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw; }},
      {"camera.yaw=0x1p1\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw; }},
      {"camera.yaw=1 000\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw; }},
      {"camera.yaw=nan\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw; }},
      {"set.gobo.pool_far=-Infinity\n", [](const auto& p) { return p.scene.set.gobo.pool_far == -INF; }},
      {"focus=1e39\ncamera.distance=-1e39\naperture=1e-50\nexposure=1e-40\n", [&](const auto& p) {
         return p.scene.focus == blank.focus && p.scene.camera.distance == blank.camera.distance &&
                bits(p.scene.aperture) == 0 && p.scene.exposure == 1e-40f;
       }},
      {"render.samples=+5\n", [](const auto& p) { return p.scene.render.samples == 5u; }},
      {"render.samples=-5\nrender.width=5.0\nrender.height=4294967296\n", [&](const auto& p) {
         return p.scene.render.samples == blank.render.samples && p.scene.render.width == blank.render.width &&
                p.scene.render.height == blank.render.height;
       }},
      {"cube_mat=007\nchip_t=0.25\n", [](const auto& p) { return p.cube_mat == 7u && p.chip_t == 0.25f; }},
      {"floor_on=True\nshade_clay=1\n", [](const auto& p) { return p.scene.floor_on && !p.scene.shade_clay; }},
      {"floor_on=false\nset.on=true\n", [](const auto& p) { return !p.scene.floor_on && p.scene.set.on; }},
      {"focus=3\nfocus=4\n", [](const auto& p) { return p.scene.focus == 4.0f; }},
      {"focus=3\nfocus=x\n", [&](const auto& p) { return p.scene.focus == blank.focus; }},
      {"glass=stage\n", [](const auto& p) { return p.scene.glass.name == "stage" && p.scene.glass.b[0] == 0.3533f; }},
      {"camera.yaw = 0.5 = 2\ncamra.yaw=0.5\n", [&](const auto& p) { return p.scene.camera.yaw == blank.camera.yaw; }},
      {"recipe=gem\n", [](const auto& p) { return p.recipe == Recipe{Id::gem} && p.scene.params.seed == 31u; }},
      {"light2.half_h=0.75\ncard_u.c.w=2\n", [](const auto& p) { return p.scene.lights[2].half_h == 0.75f && p.scene.card_u[2][3] == 2.0f; }},
  };
  for (const auto& c : cases) {
    write_text(dir / "s.scene", "recipe=blank\n" + c.lines);
    auto p = scene::load_preset(dir / "s.scene");
    ASSERT_TRUE(p) << p.error();
    EXPECT_TRUE(c.ok(*p)) << c.lines;
  }
  // A header-less file with only the recipe, spaced and with CRLF endings; and one that starts
  // with a byte-order mark.
  for (const std::string text : {"  recipe = tire  \r\n", "\xef\xbb\xbfrecipe=tire\n"}) {
    write_text(dir / "t.scene", text);
    auto t = scene::load_preset(dir / "t.scene");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->recipe, Recipe{Id::tire});
  }
}

// A mistyped line is still ignored as before, but now says so: one warning naming file, line and
// key, with the nearest knob when one is close.
TEST(SceneFile, MistakesAreWarnedOnceEach) {
  testsupport::ScratchDir dir;
  const auto path = dir / "w.scene";
  write_text(path, "recipe=blank\n# fine\nexposre=3\nfocus=abc\ncamera.yaw\nzzzzzz=1\nfocus=4\nexposure=2\n"
                   "render.samples=-5\n");
  // The capture must exist before load_preset runs, so that it collects the warnings from this
  // load.
  testsupport::LogCapture log("korvane::scene");
  auto p = scene::load_preset(path);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->scene.exposure, 2.0f);
  EXPECT_EQ(p->scene.focus, 4.0f) << "the later line wins and reads; the earlier bad one is not reported";
  const std::string f = path.string();
  EXPECT_EQ(log.text(), "warning " + f + ":3: unknown key \"exposre\" (did you mean exposure?); ignored\n"
                        "warning " + f + ":5: no \"=\" in \"camera.yaw\"; line ignored\n"
                        "warning " + f + ":6: unknown key \"zzzzzz\"; ignored\n"
                        "warning " + f + ":9: render.samples: cannot read \"-5\"; keeping " +
                        std::to_string(p->scene.render.samples) + "\n");
  // A clean file says nothing.
  testsupport::LogCapture quiet("korvane::scene");
  // The same path is rewritten with only valid lines, and this second capture must stay empty.
  write_text(path, "recipe=blank\nexposure=2\n");
  ASSERT_TRUE(scene::load_preset(path));
  EXPECT_EQ(quiet.text(), "");
}

// Hostile files: numbers that overflow, control bytes meant for the terminal, floods of bad
// lines and huge lines. Each warns on one short line, and a file warns at most 101 times.
TEST(SceneFile, HostileFilesWarnBrieflyOnOneLineEach) {
  testsupport::ScratchDir dir;
  const auto path = dir / "h.scene";
  const std::string f = path.string();
  const gem::GemScene blank = Recipe{Id::blank}.scene();
  // Kept values are printed with the same fixed formatting the file writer uses, so the expected
  // text is built the same way.
  const std::string distance = util::format_f32_fixed(blank.camera.distance), focus = util::format_f32_fixed(blank.focus);
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "x\n";
  std::string late = "recipe=blank\n";
  for (int i = 0; i < 150; ++i) late += "x\n";
  struct Case {
    std::string name, text;
    std::vector<std::string> want;  // the warnings, whole, in order
  };
  // An overflowing value warns as out of range, while the underflowing aperture gives no warning.
  // Control bytes are escaped in the warning text, and huge keys or values are cut to 80
  // characters plus an ellipsis. A byte-order mark produces no warning.
  const std::vector<Case> cases{
      {"overflow", "recipe=blank\ncamera.distance=1e39\nfocus=-1e39\naperture=1e-50\n",
       {f + ":2: camera.distance: \"1e39\" is out of range; keeping " + distance,
        f + ":3: focus: \"-1e39\" is out of range; keeping " + focus}},
      {"control bytes", "recipe=blank\n\x1b]0;title\x07\x1b[31m red=1\nfocus=\x1b[2J\n\x1b[0m\n",
       {f + ":2: unknown key \"\\u{1b}]0;title\\u{7}\\u{1b}[31m red\"; ignored",
        f + ":3: focus: cannot read \"\\u{1b}[2J\"; keeping " + focus, f + ":4: no \"=\" in \"\\u{1b}[0m\"; line ignored"}},
      {"huge line", "recipe=blank\n" + std::string(1 << 20, 'y') + "\n",
       {f + ":2: no \"=\" in \"" + std::string(80, 'y') + "…\"; line ignored"}},
      {"huge value", "recipe=blank\nfocus=" + std::string(1 << 20, '7') + "x\n",
       {f + ":2: focus: cannot read \"" + std::string(80, '7') + "…\"; keeping " + focus}},
      {"byte-order mark", "\xef\xbb\xbfrecipe=blank\nfocus=2\n", {}},
  };
  for (const Case& c : cases) {
    write_text(path, c.text);
    testsupport::LogCapture log("korvane::scene");
    auto p = scene::load_preset(path);
    ASSERT_TRUE(p) << c.name << ": " << p.error();
    std::string want;
    // Every expected warning is prefixed with "warning " and ends with a newline, matching the
    // captured log text.
    for (const std::string& w : c.want) want += "warning " + w + "\n";
    EXPECT_EQ(log.text(), want) << c.name;
  }

  // Floods: the first 100 warnings by line, then one line for the rest. A bad value read after
  // the bad lines still takes its place by line number.
  struct Flood {
    std::string text;
    std::size_t first_line, last_line, more;
  };
  for (const Flood& c : {Flood{"recipe=blank\n" + many, 2, 101, 4900}, Flood{late + "focus=x\n", 2, 101, 51},
                         Flood{"recipe=blank\nfocus=x\n" + many, 2, 101, 4901}}) {
    write_text(path, c.text);
    testsupport::LogCapture log("korvane::scene");
    ASSERT_TRUE(scene::load_preset(path));
    std::vector<std::string> lines;
    std::istringstream in(log.text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The 100 shown warnings plus the one summary line make 101 lines.
    ASSERT_EQ(lines.size(), 101u);
    EXPECT_TRUE(lines.front().starts_with(fmt::format("warning {}:{}: ", f, c.first_line))) << lines.front();
    EXPECT_TRUE(lines[99].starts_with(fmt::format("warning {}:{}: ", f, c.last_line))) << lines[99];
    EXPECT_EQ(lines.back(), fmt::format("warning {}: {} more warnings not shown", f, c.more));
  }
}

// ---------------------------------------------------------------------------------------------
// Change keys

TEST(ChangeKeys, WhichEditTouchesWhichKey) {
  struct Case {
    const char* what;
    // Each edit may change the scene, chip_t or the cube material. The case's flags say whether
    // geo_key or trace_key must then differ from the base.
    std::function<void(gem::GemScene&, float&, std::uint32_t&)> edit;
    bool geo, trace;
  };
  const std::vector<Case> cases{
      {"nothing", [](auto&, auto&, auto&) {}, false, false},
      {"camera.yaw", [](auto& s, auto&, auto&) { s.camera.yaw += 0.1f; }, false, true},
      {"params.wave", [](auto& s, auto&, auto&) { s.params.wave = 0.01f; }, true, false},
      {"avatar.anim_t", [](auto& s, auto&, auto&) { s.params.avatar_anim_t = 0.5f; }, true, false},
      {"chip_t to -0", [](auto&, float& t, auto&) { t = -0.0f; }, true, false},
      {"cube_mat", [](auto&, auto&, std::uint32_t& m) { m = 9; }, true, false},
      {"floor_on", [](auto& s, auto&, auto&) { s.floor_on = false; }, false, true},
      {"focus to -0", [](auto& s, auto&, auto&) { s.focus = 0.0f; }, false, true},
      {"swap B1 and C1", [](auto& s, auto&, auto&) { std::swap(s.glass.b[0], s.glass.c[0]); }, false, true},
      {"decal_rect", [](auto& s, auto&, auto&) { s.decal_rect[2] = 1.0f; }, false, true},
      {"set.gobo.pool_far", [](auto& s, auto&, auto&) { s.set.gobo.pool_far = 5.0f; }, false, true},
      {"light3.radiance.z", [](auto& s, auto&, auto&) { s.lights[3].radiance[2] = 1.0f; }, false, true},
      // Fields the tracer reads beyond the classic list: each restarts the accumulation.
      {"glass_rough", [](auto& s, auto&, auto&) { s.glass_rough = 0.2f; }, false, true},
      {"glass_milk", [](auto& s, auto&, auto&) { s.glass_milk = 0.2f; }, false, true},
      {"gem_absorb_hi", [](auto& s, auto&, auto&) { s.gem_absorb_hi[1] = 0.2f; }, false, true},
      {"gem_grad_y1", [](auto& s, auto&, auto&) { s.gem_grad_y1 = 2.0f; }, false, true},
      {"bg_backlit", [](auto& s, auto&, auto&) { s.bg_backlit = 1.0f; }, false, true},
      {"scene.decal_ink", [](auto& s, auto&, auto&) { s.decal_ink = 0.5f; }, false, true},
      {"card_v.g.w", [](auto& s, auto&, auto&) { s.card_v[6][3] = 1.0f; }, false, true},
      {"expl2", [](auto& s, auto&, auto&) { s.expl2[0] = 0.5f; }, false, true},
      {"haze", [](auto& s, auto&, auto&) { s.haze[3] = 0.1f; }, false, true},
      {"bg_vertical", [](auto& s, auto&, auto&) { s.bg_vertical = 1.0f; }, false, true},
      {"metal_f0", [](auto& s, auto&, auto&) { s.metal_f0[0] = 0.5f; }, false, true},
      {"metal_gloss", [](auto& s, auto&, auto&) { s.metal_gloss = 10.0f; }, false, true},
      // Look-pass and output knobs apply after accumulation.
      {"exposure", [](auto& s, auto&, auto&) { s.exposure = 2.0f; }, false, false},
      {"grade_sharpen", [](auto& s, auto&, auto&) { s.grade_sharpen = 0.5f; }, false, false},
      {"grade_wb", [](auto& s, auto&, auto&) { s.grade_wb[2] = 1.0f; }, false, false},
      {"render", [](auto& s, auto&, auto&) { s.render = {64, 48, 4, 0.5f}; }, false, false},
      {"set.sky_mix", [](auto& s, auto&, auto&) { s.set.sky_mix = 0.0f; }, false, false},
      {"look_seed", [](auto& s, auto&, auto&) { s.look_seed = 9; }, false, false},
      {"glass name only", [](auto& s, auto&, auto&) { s.glass.name = "renamed"; }, false, false},
  };
  const Recipe recipe{Id::gem};
  const gem::GemScene base = recipe.scene();
  // The base keys are computed once from the unedited gem scene, with chip_t 0 and cube material
  // 8.
  const auto geo0 = scene::geo_key(recipe, base, 0.0f, 8);
  const auto trace0 = scene::trace_key(base);
  for (const auto& c : cases) {
    gem::GemScene s = base;
    float chip_t = 0.0f;
    std::uint32_t cube_mat = 8;
    c.edit(s, chip_t, cube_mat);
    EXPECT_EQ(scene::geo_key(recipe, s, chip_t, cube_mat) != geo0, c.geo) << c.what;
    EXPECT_EQ(scene::trace_key(s) != trace0, c.trace) << c.what;
  }
}

TEST(ChangeKeys, RecipesDifferAndKeysAreStable) {
  const gem::GemScene s{};
  std::set<std::uint64_t> keys;
  // With the same scene for every recipe, all recipes still give distinct geo keys, so the recipe
  // itself is part of the hash.
  for (Recipe r : Recipe::all()) keys.insert(scene::geo_key(r, s, 0.0f, 8));
  EXPECT_EQ(keys.size(), Recipe::COUNT);
  // The hash is FNV-1a over whole values from its own start value: one value fed is checkable.
  std::uint64_t h = 0x14650fb0739d0383ull;
  // The values are fed in this order: the recipe index (3 for gem), chip_t's bits, the cube
  // material, and then each params word. Each whole 32-bit value is XORed in, then multiplied by
  // 0x100000001b3.
  h = (h ^ 3u) * 0x100000001b3ull;
  h = (h ^ bits(0.25f)) * 0x100000001b3ull;
  h = (h ^ 8u) * 0x100000001b3ull;
  for (std::uint32_t w : s.params.words()) h = (h ^ w) * 0x100000001b3ull;
  // Matching this hand-built chain pins geo_key's input order and arithmetic exactly, so
  // reordering its inputs would fail here.
  EXPECT_EQ(scene::geo_key(Recipe{Id::gem}, s, 0.25f, 8), h);
}

}  // namespace
