// The modes whose scene the dispatcher builds: the values each sets from its arguments and the
// environment, the rig modes' motion and clip handling, the hero decal, the op-graph modes, and a
// few real renders through the program at tiny sizes.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "anim/anim.hpp"
#include "cli/rig.hpp"
#include "cli/stills.hpp"
#include "hero/hero.hpp"
#include "ops/ops.hpp"
#include "pav/pav.hpp"
#include "scene/scene.hpp"
#include "set/set.hpp"
#include "sweep/sweep.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/png_stored.hpp"
#include "support/rig_bar.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "tire/tire.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/image.hpp"
#include "util/png.hpp"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using cli::Args;
using testsupport::must;
using testsupport::ScratchDir;

// The gem still reads its positionals in the order output, samples, width, height, seed, yaw. The
// two yaw cases pin the mapping: -90 gives 0 and 0 gives 1.5708, which matches (degrees + 90)
// converted to radians.
TEST(GemStills, PositionalsAndYaw) {
  // KORVANE_FAST is unset so the environment cannot alter the samples and sizes checked here.
  util::EnvOverride env({{"KORVANE_FAST", std::nullopt}});
  // The default-constructed scene is the reference for every value that a missing or unreadable
  // argument must leave alone.
  const gem::GemScene base;
  auto s = cli::gem_still({"korvane", "--gem", "o.png", "2", "16", "12", "5", "-90"}, 1);
  EXPECT_EQ(s.out, "o.png");
  EXPECT_EQ(s.scene.render.samples, 2u);
  EXPECT_EQ(s.scene.render.width, 16u);
  EXPECT_EQ(s.scene.render.height, 12u);
  EXPECT_EQ(s.scene.params.seed, 5u);
  EXPECT_EQ(s.scene.camera.yaw, 0.0f) << "+6 of -90 faces yaw 0";
  // These look and grade values are asserted even though no argument sets them, so the gem still
  // applies them itself.
  EXPECT_EQ(s.scene.back_pow, 0.7f);
  EXPECT_EQ(s.scene.back_hi, glm::vec3(0.011f, 0.032f, 0.036f));
  EXPECT_EQ(s.scene.grade_vignette, 0.26f);
  EXPECT_EQ(s.scene.grade_grain, 1.0f);
  // The distance and focus must match the plain default scene, which tells this mode apart from
  // the petrol still.
  EXPECT_EQ(s.scene.camera.distance, base.camera.distance) << "not the petrol camera";
  EXPECT_EQ(s.scene.focus, base.focus);

  // A width alone changes no size; words that do not read keep the scene's values.
  s = cli::gem_still({"korvane", "--gem", "o.png", "3", "640"}, 1);
  EXPECT_EQ(s.scene.render.samples, 3u);
  // Width and height only take effect as a pair: "640" with no height leaves both at the base
  // size, while the samples word is still read.
  EXPECT_EQ(std::tie(s.scene.render.width, s.scene.render.height), std::tie(base.render.width, base.render.height));
  // Every word here fails to parse. "640" stands in the width slot but has no readable height
  // after it, so the samples, size, seed and yaw all keep the base values.
  s = cli::gem_still({"korvane", "--gem", "o.png", "x", "640", "y", "z", "east"}, 1);
  EXPECT_EQ(s.scene.render.samples, base.render.samples);
  EXPECT_EQ(s.scene.render.width, base.render.width);
  EXPECT_EQ(s.scene.params.seed, base.params.seed);
  EXPECT_EQ(s.scene.camera.yaw, base.camera.yaw);
  // With no output word the file name falls back to "gem.png".
  EXPECT_EQ(cli::gem_still({"korvane", "--gem"}, 1).out, "gem.png");
  // Worked case: a yaw of 0 degrees becomes (0 + 90) · π/180 ≈ 1.5708 radians.
  EXPECT_NEAR(cli::gem_still({"korvane", "--gem", "o", "1", "1", "1", "1", "0"}, 1).scene.camera.yaw, 1.5708f, 1e-5f);
}

// The petrol still starts from GemScene::petrol(). PETROL_DIST moves both the camera distance and
// the focus. GEM_GREEN switches to emerald glass, and ABS_R, ABS_G and ABS_B override single
// absorption channels only while GEM_GREEN is present.
TEST(GemStills, PetrolEnvironment) {
  const gem::GemScene petrol = gem::GemScene::petrol();
  const Args args{"korvane", "--petrol"};
  {
    // ABS_R is set here without GEM_GREEN, so it must be ignored.
    util::EnvOverride env({{"PETROL_DIST", "3.5"}, {"GEM_GREEN", std::nullopt}, {"ABS_R", "5"}});
    auto s = cli::petrol_still(args, 1);
    EXPECT_EQ(s.out, "petrol.png");
    EXPECT_EQ(s.scene.camera.distance, 3.5f);
    EXPECT_EQ(s.scene.focus, 3.5f);
    EXPECT_EQ(s.scene.glass.name, petrol.glass.name) << "ABS_* without GEM_GREEN change nothing";
    EXPECT_EQ(s.scene.gem_absorb, petrol.gem_absorb);
  }
  {
    // "far" does not parse, so the petrol distance stays. The ABS variables are unset so that the
    // plain emerald absorption shows through.
    util::EnvOverride env({{"PETROL_DIST", "far"}, {"GEM_GREEN", ""}, {"ABS_R", std::nullopt}, {"ABS_G", std::nullopt},
                           {"ABS_B", std::nullopt}});
    auto s = cli::petrol_still(args, 1);
    EXPECT_EQ(s.scene.camera.distance, petrol.camera.distance);
    EXPECT_EQ(s.scene.glass.name, "emerald") << "GEM_GREEN set to the empty text still counts";
    // This is the emerald absorption when no ABS channel overrides it.
    EXPECT_EQ(s.scene.gem_absorb, glm::vec3(1.9f, 0.3f, 0.95f));
  }
  {
    // Each channel is read on its own: "2" replaces red, "bad" keeps green at 0.3, and "0" is
    // accepted and zeroes blue. GEM_GREEN="0" still counts, because only its presence is tested.
    util::EnvOverride env({{"PETROL_DIST", std::nullopt}, {"GEM_GREEN", "0"}, {"ABS_R", "2"}, {"ABS_G", "bad"}, {"ABS_B", "0"}});
    EXPECT_EQ(cli::petrol_still(args, 1).scene.gem_absorb, glm::vec3(2.0f, 0.3f, 0.0f));
  }
}

// The recipe stills share the positional layout output, samples, width, height, seed, with a
// mode-specific value after it where one exists.
TEST(RecipeStills, SetSlabTirePav) {
  auto set = cli::set_still({"korvane", "--set", "s.png", "4", "8", "6", "9", "90"}, 1);
  // The spin argument is in degrees and is multiplied by π/180 as a float. Exact equality means
  // the mode uses this same constant: 90 becomes about 1.5708.
  EXPECT_EQ(set.scene.params.spin, 90.0f * 0.017453292f);
  EXPECT_EQ(set.scene.params.seed, 9u);
  EXPECT_EQ(std::tie(set.scene.render.width, set.scene.render.height), std::make_tuple(8u, 6u));
  // Without a spin argument the set recipe's own default spin stays.
  EXPECT_EQ(cli::set_still({"korvane", "--set"}, 1).scene.params.spin, set::scene().params.spin);

  // Only samples are given, so the tire scene keeps its recipe camera.
  auto tire = cli::tire_still({"korvane", "--tire", "t.png", "7"}, 1);
  EXPECT_EQ(tire.out, "t.png");
  EXPECT_EQ(tire.scene.render.samples, 7u);
  EXPECT_EQ(tire.scene.camera.target, tire::scene().camera.target);
  EXPECT_EQ(cli::slab_still({"korvane", "--slab"}, 1).out, "slab.png");
  // The carabiner still is built on the sweep scene, which the camera check against sweep::scene()
  // confirms.
  auto carabiner = cli::carabiner_still({"korvane", "--carabiner", "c.png", "5", "40", "30", "11"}, 1);
  EXPECT_EQ(carabiner.out, "c.png");
  EXPECT_EQ(carabiner.scene.camera.distance, sweep::scene().camera.distance);
  EXPECT_EQ(std::tie(carabiner.scene.render.samples, carabiner.scene.render.width, carabiner.scene.params.seed),
            std::make_tuple(5u, 40u, 11u));

  // The pav defaults are t = 0.15, 800 samples and 1600x900.
  auto pav = cli::pav_still({"korvane", "--pav"}, 1);
  EXPECT_EQ(pav.still.out, "pav.png");
  EXPECT_EQ(pav.t, 0.15f);
  EXPECT_EQ(std::tie(pav.still.scene.render.samples, pav.still.scene.render.width, pav.still.scene.render.height),
            std::make_tuple(800u, 1600u, 900u));
  // The seventh word is the time t, and the scene is rebuilt with pav::scene(t) rather than
  // adjusted afterwards.
  pav = cli::pav_still({"korvane", "--pav", "p.png", "3", "20", "10", "0.5"}, 1);
  EXPECT_EQ(pav.t, 0.5f);
  EXPECT_EQ(pav.still.scene.card_o[0], pav::scene(0.5f).card_o[0]) << "the scene is the card studio at t";
}

// hero_args and hero_spin_args return an error text when the .glb path is missing; the other hero
// arguments fall back to defaults. The FAST clamp touches only the hero defaults, not the gem
// still.
TEST(HeroStills, ArgumentsAndFastClampOnlyHere) {
  {
    util::EnvOverride env({{"KORVANE_FAST", std::nullopt}});
    // Layout: glb, output, samples, width, height, then yaw, pitch and distance. The last three go
    // through hero::scene(10, 20, 3), so the camera is compared with that call rather than with
    // the raw numbers.
    auto a = must(cli::hero_args({"korvane", "--hero", "m.glb", "h.png", "9", "300", "200", "10", "20", "3"}, 1));
    EXPECT_EQ(a.glb, "m.glb");
    EXPECT_EQ(a.out, "h.png");
    const gem::GemScene want = hero::scene(10, 20, 3);
    EXPECT_EQ(a.scene.camera.yaw, want.camera.yaw);
    EXPECT_EQ(a.scene.camera.pitch, want.camera.pitch);
    EXPECT_EQ(a.scene.camera.distance, want.camera.distance);
    EXPECT_EQ(std::tie(a.scene.render.samples, a.scene.render.width, a.scene.render.height), std::make_tuple(9u, 300u, 200u));

    auto d = must(cli::hero_args({"korvane", "--hero", "m.glb"}, 1));
    EXPECT_EQ(d.out, "hero.png");
    // The default hero camera is hero::scene(232, 14, 6.4).
    EXPECT_EQ(d.scene.camera.yaw, hero::scene(232, 14, 6.4f).camera.yaw);
    EXPECT_EQ(cli::hero_args({"korvane", "--hero"}, 1).error(), "--hero needs a .glb path");
    EXPECT_EQ(cli::hero_spin_args({"korvane", "--hero-spin"}, 1).error(), "--hero-spin needs a .glb path");

    // The spin layout is glb, output folder, frame count, samples, width, height, yaw and further
    // values. The yaw is kept as the raw 10.0, not turned into a camera angle.
    auto s = must(cli::hero_spin_args({"korvane", "--hero-spin", "m.glb", "fr", "12", "9", "300", "200", "10", "20", "3"}, 1));
    EXPECT_EQ(s.out, "fr");
    EXPECT_EQ(s.frames, 12u);
    EXPECT_EQ(s.yaw, 10.0f);
    EXPECT_EQ(std::tie(s.scene.render.samples, s.scene.render.width, s.scene.render.height), std::make_tuple(9u, 300u, 200u));
    // The default spin output folder is "hero_frames".
    EXPECT_EQ(must(cli::hero_spin_args({"korvane", "--hero-spin", "m.glb"}, 1)).out, "hero_frames");
  }
  // With KORVANE_FAST=1 the default hero render drops to 64 samples at 640x360.
  util::EnvOverride env({{"KORVANE_FAST", "1"}});
  auto a = must(cli::hero_args({"korvane", "--hero", "m.glb"}, 1));
  EXPECT_EQ(std::tie(a.scene.render.samples, a.scene.render.width, a.scene.render.height), std::make_tuple(64u, 640u, 360u));
  auto g = cli::gem_still({"korvane", "--gem"}, 1);
  EXPECT_EQ(g.scene.render.width, gem::GemScene{}.render.width) << "the gem still takes no fast clamp";
}

// spin_part trims HERO_SPIN_GLB before use but reads HERO_SPIN_TURNS as given. A turns value that
// fails to parse, such as " 2" with its leading space, leaves the default of 0.8.
TEST(HeroStills, SpinPartEnvironment) {
  {
    util::EnvOverride env({{"HERO_SPIN_GLB", "  \t"}, {"HERO_SPIN_TURNS", " 2"}});
    auto p = cli::spin_part();
    EXPECT_FALSE(p.glb) << "only white space: no spinning part";
    EXPECT_EQ(p.turns, 0.8f) << "the turns are not trimmed";
  }
  // Surrounding spaces and the newline are stripped from the path, while "2.5" parses cleanly.
  util::EnvOverride env({{"HERO_SPIN_GLB", " rotor.glb\n"}, {"HERO_SPIN_TURNS", "2.5"}});
  auto p = cli::spin_part();
  EXPECT_EQ(p.glb, "rotor.glb");
  EXPECT_EQ(p.turns, 2.5f);
}

// Writes through write_file_atomic; must() fails the test if the write fails.
void write_text(const std::filesystem::path& path, std::string_view text) { must(util::write_file_atomic(path, text)); }

// HERO_TEX names an image that hero_texture decodes to 4-channel RGBA whether the file is PNG or
// JPEG. Missing, undecodable, over-wide or over-large files, and an unset variable, give no image.
TEST(HeroStills, TextureFormatsAndRefusals) {
  ScratchDir dir;
  // A 3 x 2 image, red on the left column.
  std::vector<std::uint8_t> rgb(3 * 2 * 3, 40);
  // The row stride is 3 pixels × 3 channels = 9 bytes, so byte 0 is the red of pixel (0,0) and
  // byte 9 is the red of pixel (0,1).
  rgb[0] = rgb[9] = 250;
  must(util::write_png(dir / "t.png", rgb, 3, 2, 3));
  std::string jpeg;
  // The JPEG is encoded into a string in memory through stb's write callback at quality 95, then
  // saved to disk like the PNG.
  stbi_write_jpg_to_func([](void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); },
                         &jpeg, 3, 2, 3, rgb.data(), 95);
  write_text(dir / "t.jpg", jpeg);
  for (const char* name : {"t.png", "t.jpg"}) {
    util::EnvOverride env({{"HERO_TEX", (dir / name).string()}});
    auto img = cli::hero_texture();
    ASSERT_TRUE(img) << name;
    // Both formats must come back as RGBA: 3x2 with 4 channels and an opaque alpha of 255.
    EXPECT_EQ(std::tie(img->width, img->height, img->channels), std::make_tuple(3u, 2u, 4u)) << name;
    // The red test uses "> 200" rather than 250 so that JPEG's lossy rounding still passes.
    EXPECT_GT(img->pixels[0], 200) << name;
    EXPECT_EQ(img->pixels[3], 255) << name;
  }

  write_text(dir / "garbage.png", "not an image at all");
  // The header declares a 20000 x 10 image with no pixel data behind it.
  write_text(dir / "huge.png", testsupport::png_header_only(20000, 10));
  {
    std::ofstream big(dir / "big.png", std::ios::binary);
  }
  // The file is one byte past MAX_IMAGE_FILE_BYTES, so the byte limit is tested without writing
  // that much data.
  std::filesystem::resize_file(dir / "big.png", util::MAX_IMAGE_FILE_BYTES + 1);  // sparse: nothing is written
  // Each name is refused for its own reason: the file is absent, the bytes are not an image, the
  // header's size is too large, or the file exceeds the byte cap.
  for (const char* name : {"missing.png", "garbage.png", "huge.png", "big.png"}) {
    util::EnvOverride env({{"HERO_TEX", (dir / name).string()}});
    EXPECT_FALSE(cli::hero_texture()) << name;
  }
  util::EnvOverride unset({{"HERO_TEX", std::nullopt}});
  EXPECT_FALSE(cli::hero_texture());

  // The size check runs on the header before any pixel memory is asked for.
  const std::string header = testsupport::png_header_only(20000, 10);
  // The same header is fed straight to decode_image_rgba to show that the refusal happens in the
  // decoder itself.
  auto refused = util::decode_image_rgba(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
  ASSERT_FALSE(refused);
}

// ops_args reads the graph path, output, samples, width and height. The --spp flag overrides the
// positional samples, --smoke sets smoke_t, and --scene replaces the base scene with a saved
// preset.
TEST(OpsModes, SceneSamplesAndErrors) {
  ScratchDir dir;
  auto a = must(cli::ops_args({"korvane", "--ops", "g.json", "o.png", "7", "--spp", "9"}, 1));
  EXPECT_EQ(a.ops_path, "g.json");
  EXPECT_EQ(a.out, "o.png");
  // The positional asks for 7 samples, but the --spp flag's 9 takes precedence.
  EXPECT_EQ(a.scene.render.samples, 9u) << "--spp wins over +3";
  // The base scene is the tire recipe's, so its width is the default here.
  EXPECT_EQ(a.scene.render.width, tire::scene().render.width);
  a = must(cli::ops_args({"korvane", "--ops", "g.json", "o.png", "7", "20", "10", "--smoke", "0.25"}, 1));
  EXPECT_EQ(a.scene.render.samples, 7u);
  EXPECT_EQ(std::tie(a.scene.render.width, a.scene.render.height), std::make_tuple(20u, 10u));
  EXPECT_EQ(a.scene.smoke_t, 0.25f);
  a = must(cli::ops_args({"korvane", "--ops"}, 1));
  // With no arguments the graph path is "scenes/tire.ops.json" and the output is "ops.png".
  EXPECT_EQ(a.ops_path, "scenes/tire.ops.json");
  EXPECT_EQ(a.out, "ops.png");

  gem::GemScene custom;
  custom.exposure = 2.25f;
  // The preset is saved with a distinctive exposure so that loading it through --scene can be seen
  // in the result.
  must(scene::save_preset(scene::Recipe{}, custom, 8, dir / "c.scene", 0.0f));
  a = must(cli::ops_args({"korvane", "--ops", "g.json", "o.png", "--scene", (dir / "c.scene").string()}, 1));
  EXPECT_EQ(a.scene.exposure, 2.25f);
  EXPECT_EQ(cli::ops_args({"korvane", "--ops", "g.json", "--scene"}, 1).error(), "--scene needs a path");
  // A --scene file that does not exist is reported with the "load --scene: " prefix.
  EXPECT_TRUE(cli::ops_args({"korvane", "--ops", "--scene", (dir / "none.scene").string()}, 1).error().starts_with("load --scene: "));

  // This is a JSON object where an op list is expected, so parsing must fail with the parse
  // prefix, unlike a missing file, which fails on the read.
  write_text(dir / "obj.json", R"({"Sphere": {}})");
  EXPECT_TRUE(cli::read_ops_file((dir / "obj.json").string()).error().starts_with("parse ops json: "));
  EXPECT_TRUE(cli::read_ops_file((dir / "none.json").string()).error().starts_with("read ops json: "));
}

// --tire-ops makes the missing nested folders and writes the tire op list. --ops then reads that
// list back, reports graph faults before any render, and refuses a default path that is not a
// regular file.
TEST(OpsModes, TireOpsWritesTheTyreListAndOpsReadsItBack) {
  ScratchDir dir;
  const auto out = dir / "deep" / "er" / "tire.ops.json";
  auto r = testsupport::run(testsupport::korvane_bin(), {"--tire-ops", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The exact output text pins both the path echo and the count of 2 ops.
  EXPECT_EQ(r.out, fmt::format("wrote {} (2 ops)\n", out.string()));
  auto list = must(cli::read_ops_file(out.string()));
  // The list read back and the list built in memory are compared through write_ops, so they must
  // serialize to identical text.
  EXPECT_EQ(ops::write_ops(list), ops::write_ops(tire::tire_ops_anim(gem::GemScene{}.params, 1.0f, 1.0f, 0.3f)));

  // An op graph that cannot be meshed stops with the evaluator's text, before any GPU work.
  write_text(dir / "glb.json", R"([{"Glb": {"path": "no/such/model.glb", "mat": 0}}])");
  // The run fails with exit 101 and the evaluator's message naming the Glb path, and no PNG is
  // left behind.
  r = testsupport::run(testsupport::korvane_bin(), {"--ops", (dir / "glb.json").string(), (dir / "o.png").string()});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("Glb no/such/model.glb"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
  r = testsupport::run(testsupport::korvane_bin(), {"--ops", (dir / "none.json").string()});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_TRUE(r.err.starts_with("read ops json: ")) << r.err;

  // The default graph is a name the program makes up: only a regular file there is read, so a
  // pipe standing in its place stops the run at once instead of holding it.
  std::filesystem::create_directories(dir / "scenes");
  // A FIFO sits at the default graph path. Opening a FIFO for reading blocks until a writer
  // appears, so the mode must check the file type first.
  ASSERT_EQ(::mkfifo((dir / "scenes" / "tire.ops.json").c_str(), 0600), 0);
  {
    // InDir changes the working directory for the duration of this scope, so that the relative
    // default path resolves inside the scratch folder.
    testsupport::InDir in(dir.path());
    // The 20-second timeout turns a hang on the pipe into a visible failure rather than a stuck
    // test.
    r = testsupport::run(testsupport::korvane_bin(), {"--ops"}, {}, std::chrono::seconds(20));
  }
  ASSERT_FALSE(r.timed_out) << "--ops waited on the pipe";
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_EQ(r.err, "read ops json: read scenes/tire.ops.json: not a regular file\n");
}

// ---------------------------------------------------------------------------------------------
// Rig modes

const char* kMotion = R"({"tracks": {"knee": [{"t": 0, "rotate": [0, 0, 0]}, {"t": 0.5, "rotate": [0, 0, 45]}]}})";

TEST(RigModes, MotionAnywhereAfterTheGlbEqualsLast) {
  ScratchDir dir;
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  const std::string anim = (dir / "m.anim").string();
  write_text(anim, kMotion);
  const std::vector<Args> layouts = {
      {glb, "out.png", "0.5", "8", "--motion", anim},
      {glb, "--motion", anim, "out.png", "0.5", "8"},
      {glb, "out.png", "--motion", anim, "0.5", "8"},
  };
  for (std::size_t i = 0; i < layouts.size(); ++i) {
    Args copy = layouts[i];
    // The rig is reloaded on each pass so that exactly one clip is added to the rig bar's single
    // clip, which keeps the count of 2 true on every layout.
    auto rig = must(rig_import::load(glb, cli::RIG_FIT_SIZE));
    auto clip = cli::take_motion(copy, rig, "--rig");
    ASSERT_EQ(clip, std::optional<std::size_t>(1)) << i;
    EXPECT_EQ(rig.clips.size(), 2u);
    // All three layouts reduce to the same argument list once the flag and its path are removed.
    EXPECT_EQ(copy, (Args{glb, "out.png", "0.5", "8"})) << i;
    auto a = cli::rig_args(copy, rig, clip, false);
    EXPECT_EQ(a.out, "out.png");
    EXPECT_EQ(a.clip, 1u);
    EXPECT_EQ(a.t, 0.5f) << "with a motion clip no clip text is read";
    EXPECT_EQ(a.spp, 8u);
    // No size is given, so the default 1200x900 applies.
    EXPECT_EQ(std::tie(a.w, a.h), std::make_tuple(1200u, 900u));
  }
}

// pick_clip turns the clip text into an index and falls back to 0 when the text is missing,
// unreadable or out of range. For example "2" gives 0, because only indices 0 and 1 exist once the
// motion clip is added.
TEST(RigModes, ClipTextAndDefaults) {
  ScratchDir dir;
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  write_text(dir / "m.anim", kMotion);
  auto rig = must(rig_import::load(glb, cli::RIG_FIT_SIZE));
  Args copy{glb, "--motion", (dir / "m.anim").string()};
  // The motion clip is added first, so the rig has two clips and index 1 is valid.
  ASSERT_TRUE(cli::take_motion(copy, rig, "--rig"));
  struct Case { std::optional<std::string> text; std::size_t want; };
  for (const auto& c : {Case{"1", 1}, {"bend", 0}, {"+1", 1}, {"2", 0}, {"nope", 0}, {std::nullopt, 0}})
    EXPECT_EQ(cli::pick_clip(rig, c.text), c.want) << c.text.value_or("(none)");

  // With no motion clip the still layout is output, clip, time, samples, width, height. The
  // defaults are rig.png, clip 0, t = 0, 500 samples and 1200x900.
  auto still = cli::rig_args({glb}, rig, std::nullopt, false);
  EXPECT_EQ(still.out, "rig.png");
  EXPECT_EQ(still.clip, 0u);
  EXPECT_EQ(std::tie(still.t, still.spp, still.w, still.h), std::make_tuple(0.0f, 500u, 1200u, 900u));
  auto named = cli::rig_args({glb, "o.png", "1", "0.25", "4", "32", "24"}, rig, std::nullopt, false);
  EXPECT_EQ(std::tie(named.clip, named.t, named.spp, named.w, named.h), std::make_tuple(std::size_t(1), 0.25f, 4u, 32u, 24u));
  // In loop mode the defaults are the "renders/rig" folder, 48 frames and 400 samples.
  auto loop = cli::rig_args({glb}, rig, std::nullopt, true);
  EXPECT_EQ(loop.out, "renders/rig");
  EXPECT_EQ(std::tie(loop.frames, loop.spp, loop.w, loop.h), std::make_tuple(48u, 400u, 1200u, 900u));
  // With a motion clip supplied there is no clip word, so "d", "6" and "2" are read as the folder,
  // the frame count and the samples.
  loop = cli::rig_args({glb, "d", "6", "2"}, rig, std::optional<std::size_t>(1), true);
  EXPECT_EQ(std::tie(loop.clip, loop.frames, loop.spp), std::make_tuple(std::size_t(1), 6u, 2u));
}

// Each motion or rig fault must end the process with exit 101 and an error that names the mode,
// the file and the cause, before any output file exists.
TEST(RigModes, MotionFaultsStopTheRun) {
  ScratchDir dir;
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  write_text(dir / "bad.anim", R"({"tracks": {"nope": [{"t": 0, "rotate": [0, 0, 0]}]}})");
  const std::string big = (dir / "big.anim").string();
  // A value of 1e39 exceeds the largest 32-bit float (about 3.4e38), so the key's translate cannot
  // be read as f32.
  write_text(big, R"({"duration":1,"tracks":{"hip":[{"t":0,"translate":[0,0,0]},{"t":1,"translate":[1e39,0,0]}]}})");
  const std::string big_error =
      ".anim: track \"hip\" key t=1: invalid value: floating point `1e+39`, expected f32 in field `translate`\n";
  // Two bytes over the cap (sparse, nothing is written): its real size and the real limit.
  const std::string huge = (dir / "huge.anim").string();
  write_text(huge, "");
  // The file is resized past the cap without writing data, so the reported byte count is the real
  // file size.
  std::filesystem::resize_file(huge, anim::max_document_bytes + 2);
  const std::string too_large = fmt::format("file too large ({} bytes, limit {})\n", anim::max_document_bytes + 2,
                                            anim::max_document_bytes);
  // /dev/zero has no size to report, so the stream case states only that the limit was passed.
  const std::string stream_too_large = fmt::format("file too large (more than the limit of {} bytes)\n", anim::max_document_bytes);
  struct Case { Args args; std::string err; };
  const std::vector<Case> cases = {
      {{"--rig", glb, "--motion", huge}, fmt::format("--rig: --motion {}: {}", huge, too_large)},
      {{"--rig-export", glb, (dir / "o.glb").string(), "--motion", huge}, fmt::format("--rig-export: {}: {}", huge, too_large)},
      {{"--rig-export", glb, (dir / "o.glb").string(), "--motion", "/dev/zero"},
       fmt::format("--rig-export: /dev/zero: {}", stream_too_large)},
      {{"--rig", glb, "o.png", "--motion"}, "--rig: --motion file.anim\n"},
      {{"--rig", glb, "--motion", (dir / "none.anim").string()}, fmt::format("--rig: --motion {}: ", (dir / "none.anim").string())},
      {{"--rig", glb, "--motion", (dir / "bad.anim").string()}, fmt::format("--rig: --motion {}: .anim: tracks: unknown bone", (dir / "bad.anim").string())},
      {{"--rig", glb, (dir / "o.png").string(), "--motion", big, "0.5", "2", "32", "24"}, fmt::format("--rig: --motion {}: {}", big, big_error)},
      {{"--rig-export", glb, (dir / "o.glb").string(), "--motion", big}, fmt::format("--rig-export: {}: {}", big, big_error)},
      {{"--rig"}, "--rig file.glb out.png\n"},
      {{"--rig", (dir / "none.glb").string()}, "--rig: "},
  };
  for (const auto& c : cases) {
    // Each case checks a substring, so a case like the missing file can match on its prefix alone,
    // before the system's own reason.
    auto r = testsupport::run(testsupport::korvane_bin(), c.args, {"KORVANE_LOG_STYLE=never"});
    EXPECT_EQ(r.exit_code, 101) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "o.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "o.glb"));
}

// Every still of the mode table writes into an existing folder: an output in a missing one, or a
// name without an encoder, stops the run before any GPU work with the message its write would
// give, and no folder is made. (--render-scene and --matlib make their folders.)
TEST(StillOutputs, EveryStillRefusesAnUnwritableOutputBeforeRendering) {
  // Each still is given an output in a folder that does not exist, or a name whose extension has
  // no encoder. The expected stderr ends with the write error and contains no "GPU: " line, and
  // the folder is never created.
  ScratchDir dir;
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  const std::string ops = (dir / "tire.ops.json").string();
  // KORVANE_DRAFT and KORVANE_FAST are set to empty so that settings from the outer environment
  // cannot change the runs.
  auto korvane = [](const Args& args) {
    return testsupport::run(testsupport::korvane_bin(), args, {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"});
  };
  // The --ops case needs a real graph, so the tire op list is written first.
  ASSERT_EQ(korvane({"--tire-ops", ops}).exit_code, 0);
  const std::string out = (dir / "nodir" / "x.png").string();
  const std::string missing = "write " + out + ": No such file or directory";
  struct Case {
    Args args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--render", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--darkside", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--caustic", out, "1", "16", "16"}, "write caustic png: " + missing},
      {{"--cloud", out, "march", "1", "16", "16"}, "write cloud png: " + missing},
      {{"--burst", out, "100", "16", "16"}, "failed to write PNG: " + missing},
      {{"--gem", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--petrol", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--set", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--slab", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--carabiner", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--tire", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--pav", out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--matball", "gold", out}, "failed to write PNG: " + missing},
      {{"--ops", ops, out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--rig", glb, out, "0", "0", "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--hero", glb, out, "1", "16", "16"}, "failed to write PNG: " + missing},
      {{"--gem", (dir / "x.jpg").string(), "1", "16", "16"}, "failed to write PNG: no encoder for the extension \".jpg\""},
      {{"--render", (dir / "x.jpg").string(), "1", "16", "16"}, "failed to write PNG: no encoder for the extension \".jpg\""},
  };
  for (const Case& c : cases) {
    auto r = korvane(c.args);
    EXPECT_EQ(r.exit_code, 101) << c.args[0] << r.err;
    EXPECT_TRUE(r.err.ends_with(c.said + "\n")) << c.args[0] << ": " << r.err;
    // Any "GPU: " text would mean a device was opened before the output check.
    EXPECT_EQ(r.err.find("GPU: "), std::string::npos) << c.args[0] << " opened a device first";
    EXPECT_FALSE(std::filesystem::exists(dir / "nodir")) << c.args[0];
  }
}

// The jobs that make their output folder say which folder they could not make and the real
// reason, before any work, for a user who may not write where it goes. Run as "nobody", since
// root writes anywhere.
TEST(FolderOutputs, AFolderThatCannotBeMadeIsNamedWithItsReason) {
  // The test needs root and setpriv so it can drop to uid and gid 65534 with no supplementary
  // groups. Without them it is skipped.
  const std::filesystem::path setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !std::filesystem::exists(setpriv)) GTEST_SKIP() << "needs root and setpriv to run as another user";
  ScratchDir dir;
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  write_text(dir / "m.anim", kMotion);
  write_text(dir / "ops.json", R"([{"Cube":{"size":1,"mat":0}}])");
  namespace fs = std::filesystem;
  fs::create_directories(dir / "ro");
  // The "ro" folder keeps its read and execute bits but loses every write bit, so a non-root user
  // cannot create "sub" inside it.
  fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const std::string sub = (dir / "ro" / "sub").string(), in_sub = sub + "/x.glb";
  // The folder-making jobs report the same "create <folder>: Permission denied" text, each with
  // its own prefix.
  const std::string denied = "create " + sub + ": Permission denied";
  struct Case {
    Args args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--matlib", sub}, "failed to write PNG: " + denied},
      {{"--export-glb", (dir / "ops.json").string(), in_sub}, "create output directory: " + sub + ": Permission denied"},
      {{"--rig-export", glb, in_sub, "--motion", (dir / "m.anim").string()}, "--rig-export: " + denied},
      {{"--avatar-export", in_sub}, "export Orvelle avatar: " + denied},
      {{"--tire-ops", sub + "/t.ops.json"}, "write ops json: " + denied},
      {{"--burstanim", sub, "1", "100", "16", "16"}, "failed to write frame: " + denied},
  };
  for (const Case& c : cases) {
    // setpriv's own options come first, then the program path, then the mode's arguments.
    Args args = {"--reuid=65534", "--regid=65534", "--clear-groups", testsupport::korvane_bin().string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = testsupport::run(setpriv, args, {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"});
    EXPECT_EQ(r.exit_code, 101) << c.args[0] << r.err;
    EXPECT_TRUE(r.err.ends_with(c.said + "\n")) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err.find("GPU: "), std::string::npos) << c.args[0] << " opened a device first";
  }
  // No case may leave the subfolder behind.
  EXPECT_FALSE(fs::exists(dir / "ro" / "sub"));
}

// ---------------------------------------------------------------------------------------------
// Real renders, tiny

class ModeRenders : public testsupport::GpuTest {
 protected:
  // Each fixture instance gets its own scratch folder, so renders from different tests cannot
  // collide.
  ScratchDir dir;
  testsupport::RunResult korvane(const Args& args) {
    // Clears the same environment settings as the output tests, so the sizes asked for are the
    // sizes rendered.
    return testsupport::run(testsupport::korvane_bin(), args, {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never"});
  }
  // Reads the file and decodes it to RGBA; must() fails the test on a read or decode error.
  util::Image8 read_png(const std::filesystem::path& path) {
    auto bytes = must(util::read_file(path));
    return must(util::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  }
};

// Renders a gem still and an ops still at 16x16 and checks that each PNG has exactly that size.
TEST_F(ModeRenders, GemAndOpsStillsWriteTheirSize) {
  // Draft mode leaves a gem still as asked, and says so instead of promising a cap.
  auto r = korvane({"--gem", (dir / "o.png").string(), "2", "16", "16", "--draft"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The gem still must print the draft notice while leaving the job unchanged, so no "DRAFT" text
  // appears and the trace line still reports 2 samples at 16x16.
  EXPECT_NE(r.err.find("draft mode does not change this job"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("DRAFT"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tracing 2 samples at 16x16"), std::string::npos) << r.err;
  auto img = read_png(dir / "o.png");
  EXPECT_EQ(std::tie(img.width, img.height), std::make_tuple(16u, 16u));

  const std::string ops = (dir / "scenes" / "tire.ops.json").string();
  // The ops file goes into a "scenes" folder that does not exist yet, which --tire-ops creates.
  ASSERT_EQ(korvane({"--tire-ops", ops}).exit_code, 0);
  r = korvane({"--ops", ops, (dir / "ops.png").string(), "2", "16", "16"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  img = read_png(dir / "ops.png");
  EXPECT_EQ(std::tie(img.width, img.height), std::make_tuple(16u, 16u));
}

// The rig loop layout is glb, folder, clip, frames, samples, width, height, and the hero spin
// reuses the rig bar model. Both must write exactly frame_0000.png and frame_0001.png at 16x16.
TEST_F(ModeRenders, RigLoopAndHeroSpinWriteTheirFrames) {
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  auto r = korvane({"--rigloop", glb, (dir / "loop").string(), "0", "2", "1", "16", "16"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = korvane({"--hero-spin", glb, (dir / "spin").string(), "2", "1", "16", "16"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* folder : {"loop", "spin"}) {
    for (const char* frame : {"frame_0000.png", "frame_0001.png"}) {
      auto img = read_png(dir / folder / frame);
      EXPECT_EQ(std::tie(img.width, img.height), std::make_tuple(16u, 16u)) << folder << "/" << frame;
    }
    // Two frames were asked for, so no third file may appear.
    EXPECT_FALSE(std::filesystem::exists(dir / folder / "frame_0002.png")) << folder;
  }
  r = korvane({"--hero-spin"});
  EXPECT_EQ(r.exit_code, 101);
  // The whole of stderr is compared, so nothing may be printed before or after the usage text.
  EXPECT_EQ(r.err, "--hero-spin needs a .glb path\n");
}

TEST_F(ModeRenders, RigStillShowsThePosedModel) {
  const std::string glb = testsupport::write_rig_bar(dir / "rig.glb").string();
  // The layout is clip 0, t = 0.5, 2 samples, 24x16. Because the size is not square, a swapped
  // width and height would fail the check.
  auto r = korvane({"--rig", glb, (dir / "rig.png").string(), "0", "0.5", "2", "24", "16"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto img = read_png(dir / "rig.png");
  EXPECT_EQ(std::tie(img.width, img.height), std::make_tuple(24u, 16u));
}

}  // namespace
