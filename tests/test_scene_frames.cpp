// Scene documents to frames: the base frame's model choice, the shot mesh's tracks, blur
// schedules, key pairs and sizes; then the shot and reel jobs at a tiny size, with ffmpeg
// replaced by the argument recorder, and the real ffmpeg where it is installed.
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gem/gem.hpp"
#include "hero/hero.hpp"
#include "cli/cli.hpp"
#include "offscreen/reels.hpp"
#include "offscreen/scene_frames.hpp"
#include "scene/scene.hpp"
#include "support/fifo.hpp"
#include "support/glb_builder.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "tire/tire.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/png.hpp"
#include "util/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::must;
using testsupport::ScratchDir;

// A one-triangle GLB.
void write_triangle(const fs::path& path) {
  // Builds a one-triangle file with corners (0,0,0), (1,0,0) and (0,1,0) under a single node, so
  // each loaded instance adds exactly one triangle.
  testsupport::GlbBuilder g;
  const auto mesh = g.mesh(nlohmann::json::array(
      {{{"attributes", {{"POSITION", g.vec3({0, 0, 0, 1, 0, 0, 0, 1, 0})}}}, {"indices", g.indices({0, 1, 2})}}}));
  g.scene({g.node({{"mesh", mesh}})});
  g.write(path);
}

// Leaving vis empty means no visibility window is set.
scene_data::Instance instance(const fs::path& glb, std::optional<scene_data::Vec2> vis = {}) {
  scene_data::Instance i;
  i.glb = glb.string();
  i.vis = vis;
  return i;
}

std::size_t tris_of(const scene_data::Model& m, float t, std::string_view shot = "lathe",
                    const std::optional<std::string>& world = {}) {
  // Folds the result into one number: the base frame's triangle count, or kAbsent when base_frame
  // fails. Each visibility case then compares a single value.
  auto base = offscreen::base_frame(m, world, shot, t);
  return base ? base->second.tris.size() : std::size_t(-1);
}

constexpr std::size_t kAbsent = std::size_t(-1);

TEST(BaseFrame, ModelKindsInOrderAndVisibilityWindows) {
  ScratchDir dir;
  write_triangle(dir / "tri.glb");
  scene_data::Model m;
  m.glb = (dir / "missing.glb").string();
  m.builtin = "nonsense";
  m.instances = std::vector<scene_data::Instance>{};
  // glb, builtin and instances are all set. The instance list is chosen first, and its being empty
  // still counts as a choice, so the missing glb and the nonsense builtin are never tried.
  EXPECT_EQ(tris_of(m, 0.0f), 0u) << "an empty instance list wins and gives an empty studio";
  m.instances = {instance(dir / "tri.glb", scene_data::Vec2{0.25f, 0.5f})};
  struct Case {
    float t;
    std::size_t tris;
  };
  // The window (0.25, 0.5) includes its start and excludes its end: the triangle is visible at
  // 0.25 and 0.49 and gone at 0.5.
  for (const Case& c : {Case{0.0f, 0}, Case{0.25f, 1}, Case{0.49f, 1}, Case{0.5f, 0}, Case{1.0f, 0}})
    EXPECT_EQ(tris_of(m, c.t), c.tris) << "t " << c.t;
  // An unreadable instance fails the frame only while it is visible.
  m.instances->push_back(instance(dir / "missing.glb", scene_data::Vec2{0.6f, 0.7f}));
  // The missing file matters only inside its 0.6–0.7 window. At 0.3 the frame builds with the one
  // triangle; at 0.65 the whole frame fails.
  EXPECT_EQ(tris_of(m, 0.3f), 1u);
  EXPECT_EQ(tris_of(m, 0.65f), kAbsent);

  // The battleground world only changes imported models' studio.
  scene_data::Model glb;
  glb.glb = (dir / "tri.glb").string();
  // World names compare exactly. "battleground" gives the battleground scene's camera, while
  // "Battleground" falls back to the studio from hero::scene(0, 0, 6).
  auto battle = offscreen::base_frame(glb, std::string("battleground"), "x", 0.0f);
  auto studio = offscreen::base_frame(glb, std::string("Battleground"), "x", 0.0f);
  ASSERT_TRUE(battle && studio);
  EXPECT_EQ(battle->first.camera.distance, hero::battleground(0.0f).camera.distance);
  EXPECT_EQ(studio->first.camera.distance, hero::scene(0.0f, 0.0f, 6.0f).camera.distance);
  glb.glb = (dir / "missing.glb").string();
  // With no instances and no builtin, an unreadable glb fails the frame rather than giving an
  // empty studio.
  EXPECT_FALSE(offscreen::base_frame(glb, {}, "x", 0.0f));

  EXPECT_FALSE(offscreen::base_frame(scene_data::Model{}, {}, "lathe", 0.0f)) << "no model";
}

TEST(BaseFrame, BuiltinsByExactNameAndShotId) {
  scene_data::Model tire_model;
  tire_model.builtin = "tire";
  // The tire builtin needs a shot id it knows: knobs builds and Knobs does not.
  EXPECT_NE(tris_of(tire_model, 0.0f, "knobs"), kAbsent);
  EXPECT_EQ(tris_of(tire_model, 0.0f, "Knobs"), kAbsent) << "shot ids compare exactly";
  scene_data::Model petrol;
  petrol.builtin = "petrol";
  auto base = offscreen::base_frame(petrol, {}, "any", 0.0f);
  ASSERT_TRUE(base);
  // Any shot id works for petrol. Its frame starts from seed 31 and a mesh grown from default gem
  // parameters.
  EXPECT_EQ(base->first.params.seed, 31u) << "the recipe's own starting scene";
  EXPECT_EQ(base->second.verts, gem::generate(gem::Params{}).verts) << "grown from the default parameters";
  petrol.builtin = "Petrol";
  // Builtin names compare exactly too.
  EXPECT_FALSE(offscreen::base_frame(petrol, {}, "any", 0.0f));
}

TEST(ShotMesh, TracksBuildTheTyreWhateverTheModel) {
  scene_data::Shot plain;
  gem::GemScene scene;
  const gem::GemMesh cube = gem::cube(0, 1.0f, 0.0f);
  // With no animate block, the base mesh passes through with its vertices unchanged.
  EXPECT_EQ(must(offscreen::shot_mesh(cube, scene, plain, 0.5f)).verts, cube.verts) << "no animate block";

  scene_data::Shot animated;
  animated.animate = scene_data::Animate{};
  animated.animate->decal_ink = std::vector<scene_data::ParamKey>{{0.0f, 0.25f}};
  // Any animate block, even one holding only decal_ink, rebuilds the mesh as a tyre with more
  // triangles than the cube. The track's value at t is written into the scene, and a single key
  // gives 0.25 at any time.
  const gem::GemMesh tyre = must(offscreen::shot_mesh(cube, scene, animated, 0.5f));
  EXPECT_GT(tyre.tris.size(), cube.tris.size());
  EXPECT_EQ(scene.decal_ink, 0.25f);

  struct Case {
    float lugs;
    std::uint32_t want;
  };
  // A lugs value of 15.5 becomes 16, values below 1 become 1, and 1e12 saturates at the u32
  // maximum instead of wrapping.
  for (const Case& c : {Case{0.3f, 1}, Case{15.5f, 16}, Case{-4.0f, 1}, Case{1e12f, 4294967295u}}) {
    scene_data::AnimValues v;
    v.lugs = c.lugs;
    EXPECT_EQ(offscreen::track_params(v).tire_lugs, c.want) << c.lugs;
  }
  // Without a lugs value, gem's default count stays.
  EXPECT_EQ(offscreen::track_params({}).tire_lugs, gem::Params{}.tire_lugs);
}

TEST(BlurSchedule, CentredSubFramesAndTheOffCases) {
  const scene_data::MotionBlur blur{0.5f, 4};
  // For frame 3 of 11, the step between frames is 1/(11 − 1) = 0.1 of the shot, and the shutter
  // spans 0.5 × 0.1 = 0.05. The 4 samples sit at the centres of equal slices, at offsets ±0.00625
  // and ±0.01875 around 0.5. Each salt index is frame × 31 + sample.
  auto subs = offscreen::blur_schedule(blur, false, 0.5f, 3, 11);
  ASSERT_EQ(subs.size(), 4u);
  const float want[] = {0.48125f, 0.49375f, 0.50625f, 0.51875f};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(subs[i].t, want[i], 1e-6f);
    EXPECT_EQ(subs[i].salt_index, 3u * 31u + i);
  }
  // At t 0 the two earlier samples would fall below zero and are clamped to 0, leaving only the
  // later two above it.
  subs = offscreen::blur_schedule(blur, false, 0.0f, 0, 11);
  EXPECT_EQ(subs[0].t, 0.0f);
  EXPECT_EQ(subs[1].t, 0.0f);
  EXPECT_GT(subs[2].t, 0.0f);
  // A one-frame shot spreads over the whole shutter.
  subs = offscreen::blur_schedule(blur, false, 0.5f, 0, 1);
  EXPECT_NEAR(subs[3].t - subs[0].t, 0.375f, 1e-6f);
  // Off: no block, one sample, no shutter, draft.
  struct Off {
    std::optional<scene_data::MotionBlur> blur;
    bool draft;
  };
  // Each of these cases yields one sample at the frame's own time, with the plain frame index as
  // its salt.
  for (const Off& o : {Off{std::nullopt, false}, Off{scene_data::MotionBlur{0.5f, 1}, false},
                       Off{scene_data::MotionBlur{0.0f, 8}, false}, Off{blur, true}}) {
    subs = offscreen::blur_schedule(o.blur, o.draft, 0.4f, 9, 11);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].t, 0.4f);
    EXPECT_EQ(subs[0].salt_index, 9u);
  }
  // Salt indices wrap instead of overflowing.
  EXPECT_EQ(offscreen::blur_schedule(blur, false, 0.5f, 0xFFFFFFFFu, 11)[1].salt_index, 0xFFFFFFFFu * 31u + 1u);
}

TEST(KeyPair, OpaqueBackdropAndGlass) {
  // Builds a one-row, three-channel image from packed RGB bytes.
  auto img = [](std::vector<std::uint8_t> px) { return util::Image8{std::uint32_t(px.size() / 3), 1, 3, px}; };
  // key_pair takes the frame rendered over black and the same frame rendered over white. Pixel 0
  // matches in both, so it is opaque at its colour. Pixel 1 goes from 0 to 255, so it is fully
  // clear.
  const auto out = offscreen::key_pair(img({200, 100, 50, 0, 0, 0, 100, 50, 20}), img({200, 100, 50, 255, 255, 255, 227, 177, 147}));
  ASSERT_EQ(out.channels, 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.pixels.begin(), out.pixels.begin() + 4), (std::vector<std::uint8_t>{200, 100, 50, 255}));
  EXPECT_EQ(std::vector<std::uint8_t>(out.pixels.begin() + 4, out.pixels.begin() + 8), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // Half coverage (white adds 127 everywhere): colour divided by alpha.
  EXPECT_NEAR(out.pixels[11], 128, 1);
  EXPECT_NEAR(out.pixels[8], 200, 1);
  // Measured against a graded white backdrop of 200, a difference of 200 is the full key step.
  const util::Image8 backdrop = img({200, 200, 200, 200, 200, 200});
  const auto keyed = offscreen::key_pair(img({0, 0, 0, 10, 10, 10}), img({200, 200, 200, 110, 110, 110}), &backdrop);
  EXPECT_EQ(keyed.pixels[3], 0);
  EXPECT_NEAR(keyed.pixels[7], 128, 1);
  EXPECT_NEAR(keyed.pixels[4], 20, 1);
}

TEST(FrameSizes, AspectsReelCountsAndNames) {
  presets::Format wide;
  wide.aspect = std::pair(16.0f, 9.0f);
  // The height stays and the width follows the ratio: 1920 × 16/9 ≈ 3413.3 comes out as the even
  // width 3412.
  EXPECT_EQ(offscreen::aspect_size(1080, 1920, wide), std::pair(3412u, 1920u));
  presets::Format narrow;
  narrow.aspect = std::pair(1.0f, 1000.0f);
  // 1920 × 1/1000 is under 2 pixels, yet the width comes out as 16.
  EXPECT_EQ(offscreen::aspect_size(1080, 1920, narrow), std::pair(16u, 1920u));
  presets::Format flat;
  flat.aspect = std::pair(16.0f, 0.0f);
  // A zero in the ratio leaves the size alone, odd dimensions included, and so does having no
  // aspect.
  EXPECT_EQ(offscreen::aspect_size(1081, 1921, flat), std::pair(1081u, 1921u));
  EXPECT_EQ(offscreen::aspect_size(1081, 1921, {}), std::pair(1081u, 1921u));
  presets::Format square;
  square.aspect = std::pair(1.0f, 1.0f);
  // From 10 × 33, a square aspect gives 32 × 32: the odd height drops to even and the width
  // follows it.
  EXPECT_EQ(offscreen::aspect_size(10, 33, square), std::pair(32u, 32u));

  std::vector<scene_data::Shot> shots(3);
  shots[0].dur = 2.5f;
  shots[1].dur = 0.0f;
  // Frames per shot are duration × fps, so 2.5 × 24 = 60. A zero duration still gets 1 frame. The
  // untouched third shot gets 72, which is 3 seconds at 24 fps.
  EXPECT_EQ(offscreen::reel_frame_counts(shots, 24), (std::vector<std::uint32_t>{60, 1, 72}));
  shots[0].dur = 1e30f;
  EXPECT_EQ(offscreen::reel_frame_counts(shots, 24)[0], 4294967295u) << "saturates";

  struct Name {
    const char* in;
    const char* out;
  };
  // Separators, tabs and a leading dot each become an underscore, and names with nothing usable
  // become "reel". In "../up" the leading dot and the slash are replaced and the middle dot is
  // kept. Percent signs pass through. Some multi-byte sequences and a stray invalid byte each
  // collapse to one underscore, while the last case keeps its multi-byte letter whole.
  for (const Name& n : {Name{"demo", "demo"}, Name{"", "reel"}, Name{".", "reel"}, Name{"..", "reel"},
                        Name{"a/b\\c", "a_b_c"}, Name{".hidden", "_hidden"}, Name{"../up", "_._up"},
                        Name{"tab\there", "tab_here"}, Name{"50%", "50%"}, Name{"r\xc2\x9bx\xe2\x80\xaey", "r_x_y"},
                        Name{"\xe2\x81\xa6.\xff", "_._"}, Name{"caf\xc3\xa9", "caf\xc3\xa9"}})
    EXPECT_EQ(offscreen::reel_name(n.in), n.out) << n.in;

  // The folder's % is doubled because the -i value is a pattern in which %04d numbers the frames.
  // -frames:v limits encoding to the count of frames written.
  EXPECT_EQ(offscreen::ffmpeg_args(24, "renders/50%-frames", 3, "renders/x.mp4"),
            (std::vector<std::string>{"-y", "-framerate", "24", "-i", "renders/50%%-frames/frame_%04d.png", "-c:v",
                                      "libx264", "-pix_fmt", "yuv420p", "-crf", "18", "-frames:v", "3", "renders/x.mp4"}));
}

// ----- the jobs --------------------------------------------------------------------------------

std::string read_text(const fs::path& p) {
  // Reads the whole file into one string, so the recorded arguments and progress files can be
  // compared or searched in full.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each job test gets a GPU device and queue from GpuTest and runs in its own scratch folder.
// ffmpeg is found only in a bin folder that is the sole entry on PATH.
class DocJobs : public testsupport::GpuTest {
 protected:
  ScratchDir dir;
  std::optional<testsupport::InDir> in;
  std::optional<util::EnvOverride> env;

  void SetUp() override {
    GpuTest::SetUp();
    // Changing into the scratch folder makes the jobs' relative paths, renders/ and doc.json, land
    // there.
    in.emplace(dir.path());
    fs::create_directories(dir / "bin");
    // ffmpeg is the argument recorder unless a test asks for the real one.
    fs::copy_file(testsupport::bin_dir() / "argv_recorder", dir / "bin" / "ffmpeg");
    // Only the scratch bin folder is searched, and the three switches are cleared so values from
    // the surrounding shell cannot change how the jobs run.
    env.emplace(std::initializer_list<util::EnvOverride::Var>{{"PATH", (dir / "bin").string()}, {"KORVANE_DRAFT", std::nullopt},
                                  {"KORVANE_DENOISE", std::nullopt}, {"PAVLUNE_URL", std::nullopt}});
  }
  void TearDown() override {
    // Teardown undoes SetUp in reverse order: the environment first, then the working directory,
    // then the device.
    env.reset();
    in.reset();
    GpuTest::TearDown();
  }

  void write_doc(const std::string& name, const std::string& shots, const std::string& model = R"({"builtin":"blank"})") {
    // Braces are doubled for fmt, and the default model is the blank builtin.
    std::ofstream(dir / "doc.json") << fmt::format(R"({{"meta":{{"name":"{}"}},"model":{},"shots":[{}]}})", name, model, shots);
  }
  static std::string shot(const std::string& id, float dur) {
    // A shot with an empty key list, so the camera stays where the base frame put it.
    return fmt::format(R"({{"id":"{}","dur":{},"camera":{{"keys":[]}}}})", id, dur);
  }
  // The recorder leaves its arguments as quoted words on one line in ffmpeg.args, beside itself.
  std::string recorded() { return read_text(dir / "bin" / "ffmpeg.args"); }
};

TEST_F(DocJobs, ReelEncodesExactlyTheFramesWrittenFromASafeFolder) {
  // The name 50%/x becomes the folder 50%_x-frames: the slash is replaced and the percent kept.
  write_doc("50%/x", shot("a", 0.1f) + "," + shot("b", 0.1f));
  // A stale frame from an earlier, longer run must not be encoded.
  fs::create_directories(dir / "renders" / "50%_x-frames");
  std::ofstream(dir / "renders" / "50%_x-frames" / "frame_0009.png") << "old";
  // Two 0.1 s shots at 20 fps give 2 frames each, 4 in all, which is what the job returns.
  const std::uint32_t g = offscreen::render_reel("doc.json", "renders/out/v.mp4", 20, 1, 16, 16, false);
  EXPECT_EQ(g, 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(dir / fmt::format("renders/50%_x-frames/frame_{:04}.png", i)));
  // -frames:v 4 keeps the encoder to frames 0–3, even though frame_0009 is still in the folder.
  EXPECT_EQ(recorded(), "\"-y\" \"-framerate\" \"20\" \"-i\" \"renders/50%%_x-frames/frame_%04d.png\" \"-c:v\" \"libx264\" "
                        "\"-pix_fmt\" \"yuv420p\" \"-crf\" \"18\" \"-frames:v\" \"4\" \"renders/out/v.mp4\"\n");
  // The video's parent folder renders/out is created for the encoder.
  EXPECT_TRUE(fs::is_directory(dir / "renders" / "out"));
  EXPECT_NE(read_text(dir / "renders" / "progress.json").find("\"done\":4,\"total\":4"), std::string::npos);
}

TEST_F(DocJobs, AnUnbuildableLaterShotKeepsEarlierFramesAndRunsNoEncoder) {
  write_doc("t", shot("lathe", 0.1f) + "," + shot("nope", 0.1f), R"({"builtin":"tire"})");
  // The tire builtin has a lathe shot but no nope shot. The first shot's single frame is kept and
  // the second shot fails, so the job reports 0 and the encoder never starts.
  EXPECT_EQ(offscreen::render_reel("doc.json", "renders/t.mp4", 10, 1, 16, 16, false), 0u);
  EXPECT_TRUE(fs::exists(dir / "renders/t-frames/frame_0000.png"));
  EXPECT_FALSE(fs::exists(dir / "renders/t-frames/frame_0001.png"));
  EXPECT_FALSE(fs::exists(dir / "bin" / "ffmpeg.args"));
}

TEST_F(DocJobs, NoShotsRunNoEncoderAndAMissingFfmpegKeepsTheCount) {
  write_doc("empty", "");
  testing::internal::CaptureStderr();
  // With no shots there are no frames, so the encoder is skipped and the message names the frames
  // folder.
  EXPECT_EQ(offscreen::render_reel("doc.json", "renders/e.mp4", 10, 1, 16, 16, false), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ffmpeg not run (no frames); frames left in renders/empty-frames"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "bin" / "ffmpeg.args"));

  fs::remove(dir / "bin" / "ffmpeg");
  write_doc("one", shot("a", 0.1f));
  testing::internal::CaptureStderr();
  // With no ffmpeg on PATH the encoder cannot start, yet the one frame written is still returned.
  EXPECT_EQ(offscreen::render_reel("doc.json", "renders/o.mp4", 10, 1, 16, 16, false), 1u);
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("ffmpeg not run (start ffmpeg: "), std::string::npos) << err2;
  EXPECT_NE(err2.find("frames left in renders/one-frames"), std::string::npos) << err2;

  // An encoder that fails: its status is named once, and the frames written are still counted.
  fs::copy_file(testsupport::bin_dir() / "argv_recorder", dir / "bin" / "ffmpeg");
  // ffmpeg.status makes the recorder exit with status 3.
  std::ofstream(dir / "bin" / "ffmpeg.status") << "3";
  testing::internal::CaptureStderr();
  EXPECT_EQ(offscreen::render_reel("doc.json", "renders/o.mp4", 10, 1, 16, 16, false), 1u);
  const std::string err3 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err3.find("ffmpeg exited with status 3; frames left in renders/one-frames\n"), std::string::npos) << err3;
  // A run ended by a signal is reported by the signal rather than an exit status.
  EXPECT_EQ(offscreen::ffmpeg_failure({.code = 0, .signal = 9}), "killed by signal 9");
}

TEST_F(DocJobs, TooLongAReelIsRefusedBeforeTheDevice) {
  // Two saturated shots: a 32-bit sum would wrap to a small count.
  write_doc("long", shot("a", 1e9f) + "," + shot("b", 1e9f));
  testing::internal::CaptureStderr();
  // Each 1e9 s shot at 30 fps saturates to 4294967295 frames. Summed without wrapping, that is
  // 8589934590, over the limit of 1000000, so the job stops before creating any frame folder.
  EXPECT_EQ(offscreen::render_reel("doc.json", "renders/l.mp4", 30, 1, 16, 16, false), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("scene error: reel of 8589934590 frames is too long (limit 1000000)"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "renders/long-frames"));
}

TEST_F(DocJobs, ShotAndAlphaShotWriteTheirFrames) {
  write_doc("s", shot("a", 1.0f));
  const scene_data::Scene doc = must(scene_data::Scene::load("doc.json"));
  // Two frames of shot a go to the given folder, and progress.json counts them.
  EXPECT_EQ(offscreen::render_scene_shot(doc, "doc.json", "a", "renders/scene-a", 2, 1, 16, 16, false), 2u);
  EXPECT_TRUE(fs::exists(dir / "renders/scene-a/frame_0001.png"));
  EXPECT_NE(read_text(dir / "renders" / "progress.json").find("\"done\":2,\"total\":2"), std::string::npos);
  // Shot ids compare exactly: A is not a, so nothing is rendered and no folder is made.
  EXPECT_EQ(offscreen::render_scene_shot(doc, "doc.json", "A", "renders/scene-A", 2, 1, 16, 16, false), 0u);
  EXPECT_FALSE(fs::exists(dir / "renders/scene-A"));

  EXPECT_EQ(offscreen::render_alpha_shot(doc, "doc.json", "a", "renders/alpha", 1, 1, 16, 16), 1u);
  auto bytes = must(util::read_file(dir / "renders/alpha/frame_0000.png"));
  auto image = must(util::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
  ASSERT_EQ(image.width, 16u);
  // The blank model leaves the corner on bare backdrop, so its alpha is 0.
  EXPECT_EQ(image.pixels[3], 0) << "the top-left corner is bare backdrop";
}

// An op graph of a clay cube (id 8), a glass cube (id 0) or both, with shots close up and from
// further away.
std::string cube_doc(const std::string& ops, const std::string& style = "{}") {
  // Both shots look from yaw 0.6 and pitch 0.3. At distance 1.6 the near shot sees mostly cube,
  // while at 7 the far shot leaves backdrop all around it.
  return fmt::format(R"({{"meta":{{"name":"cubes"}},"model":{{"ops":[{}]}},"style_inline":{},"shots":[)"
                     R"({{"id":"near","camera":{{"keys":[{{"t":0,"distance":1.6,"yaw":0.6,"pitch":0.3}}]}}}},)"
                     R"({{"id":"far","camera":{{"keys":[{{"t":0,"distance":7.0,"yaw":0.6,"pitch":0.3}}]}}}}]}})",
                     ops, style);
}
constexpr const char* kClayCube = R"({"Cube":{"size":2.0,"mat":8}})";
constexpr const char* kGlassCube = R"({"Cube":{"size":2.0,"mat":0}})";

// The key lights nothing but what the camera sees of the backdrop: a solid subject is opaque,
// the bare backdrop clear, and glass over a backlit key lets the key through.
TEST_F(DocJobs, AlphaShotsKeyOnlyTheBackdropTheCameraSees) {
  struct Case {
    std::string doc;
    const char* shot;
    double min_opaque;  // share of pixels with alpha 255
    int corner_alpha;   // alpha of the top-left pixel, or -1 to skip
    bool see_through;   // some pixel at the centre lies strictly between 0 and 255
  };
  const Case cases[] = {
      {cube_doc(kClayCube), "near", 0.9, -1, false},
      {cube_doc(kClayCube), "far", 0.0, 0, false},
      {cube_doc(kGlassCube, R"({"bg_backlit":"1"})"), "far", 0.0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shot) + " " + c.doc);
    std::ofstream(dir / "doc.json") << c.doc;
    const scene_data::Scene doc = must(scene_data::Scene::load("doc.json"));
    // Renders one frame at 48 × 64.
    ASSERT_EQ(offscreen::render_alpha_shot(doc, "doc.json", c.shot, "renders/alpha", 1, 8, 48, 64), 1u);
    auto bytes = must(util::read_file(dir / "renders/alpha/frame_0000.png"));
    auto image = must(util::decode_png_rgba(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
    ASSERT_EQ(image.width, 48u);
    // Pixels are RGBA rows 48 wide, so the alpha of pixel (x, y) is byte 3 of pixel y × 48 + x.
    auto alpha = [&](std::uint32_t x, std::uint32_t y) { return int(image.pixels[(y * 48 + x) * 4 + 3]); };
    std::size_t opaque = 0;
    for (std::uint32_t y = 0; y < 64; ++y)
      for (std::uint32_t x = 0; x < 48; ++x) opaque += alpha(x, y) == 255;
    EXPECT_GE(double(opaque) / (48 * 64), c.min_opaque);
    if (c.corner_alpha >= 0) {
      EXPECT_EQ(alpha(0, 0), c.corner_alpha);
    }
    bool partial = false;
    // Checks an 8 × 8 block around the image centre (24, 32).
    for (std::uint32_t y = 28; y < 36; ++y)
      for (std::uint32_t x = 20; x < 28; ++x) partial = partial || (alpha(x, y) > 0 && alpha(x, y) < 255);
    EXPECT_EQ(partial, c.see_through);
  }
}

// Keying the backdrop changes only what the key itself adds: over the black key the keyed shader
// traces the very same bits as the plain one.
TEST_F(DocJobs, AKeyedBlackFrameIsTheBlackFrameBitForBit) {
  // A clay cube with a half-size glass cube placed 1.6 along z.
  auto doc = must(scene_data::Scene::parse(cube_doc(
      std::string(kClayCube) + R"(,{"Transform":{"translate":[0.0,0.0,1.6],"rotate":[0.0,0.0,0.0],"scale":0.5,"sub":[)" + kGlassCube + "]}}")));
  auto base = offscreen::base_frame(doc.model, doc.world, "far", 0.0f);
  ASSERT_TRUE(base);
  gem::GemScene scene = base->first;
  // shots[1] is the far shot.
  scene_data::apply_camera(scene, doc.shots[1], 0.0f);
  // The key colour is black, so keying adds nothing to the backdrop's contribution.
  offscreen::key_backdrop(scene, {0.0f, 0.0f, 0.0f});
  ASSERT_TRUE(scene.keyed_backdrop);
  auto tracer = must(offscreen::FrameTracer::create(device, queue, 24, 32, nullptr));
  // Both renders use the same mesh, scene and numeric arguments, so any difference can come only
  // from the keyed flag.
  const auto keyed = must(tracer.render(base->second, scene, 4, 3));
  scene.keyed_backdrop = false;
  const auto plain = must(tracer.render(base->second, scene, 4, 3));
  ASSERT_EQ(keyed.size(), plain.size());
  // The float buffers are compared bit for bit, because a tolerance would hide a change that
  // shifts only the last bits.
  EXPECT_EQ(std::memcmp(keyed.data(), plain.data(), keyed.size() * sizeof(float)), 0);
}

TEST_F(DocJobs, RealFfmpegMakesAnH264ReelOfTheFramesWritten) {
  // The override is dropped so that ffprobe and ffmpeg are found on the system's own PATH.
  env.reset();  // the system's own search path
  auto probe = util::run({"ffprobe", {"-version"}, {}, {}, {}, {}});
  if (!probe || !probe->success()) {
    if (testsupport::gpu_required()) FAIL() << "ffprobe is required";
    GTEST_SKIP() << "ffprobe not installed";
  }
  // The override is reapplied without PATH, so the switches stay cleared while the real encoder
  // stays reachable.
  env.emplace(std::initializer_list<util::EnvOverride::Var>{{"KORVANE_DRAFT", std::nullopt}, {"KORVANE_DENOISE", std::nullopt}, {"PAVLUNE_URL", std::nullopt}});
  // 0.3 s at 10 fps gives 3 frames. A real decode of the folder whose name holds % shows that the
  // doubled %% pattern reaches the files.
  write_doc("a%b/c", shot("a", 0.3f));
  EXPECT_EQ(offscreen::render_reel("doc.json", "renders/r.mp4", 10, 1, 16, 16, false), 3u);
  // ffprobe decodes every frame and prints the codec and frame count as "h264,3".
  util::Command cmd{"ffprobe",
                    {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                     "stream=codec_name,nb_read_frames", "-of", "csv=p=0", "renders/r.mp4"},
                    {}, util::Redirect::file(dir / "probe.txt"), {}, {}};
  auto status = util::run(cmd);
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(read_text(dir / "probe.txt"), "h264,3\n");
}


// Runs the built binary as a separate process from the scratch folder. The working directory is
// restored before any check, so a failed check cannot leave it changed.
TEST(DocModes, ReelShotFailuresAreLoggedAsFailedRuns) {
  ScratchDir dir;
  std::ofstream(dir / "doc.json") << R"({"meta":{"name":"d"},"model":{"builtin":"blank"},"shots":[]})";
  std::ofstream(dir / "war.json") << R"({"meta":{"name":"w"},"world":"battleground","model":{"builtin":"blank"},"shots":[]})";
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto unknown = testsupport::run(testsupport::korvane_bin(), {"--reel-shot", "doc.json", "nope", "2"}, {"KORVANE_LOG_STYLE=never"});
  auto war = testsupport::run(testsupport::korvane_bin(), {"--reel-shot", "war.json", "a"}, {"KORVANE_LOG_STYLE=never"});
  auto missing = testsupport::run(testsupport::korvane_bin(), {"--reel", "missing/doc.json"}, {"KORVANE_LOG_STYLE=never"});
  fs::current_path(old);
  // A scene error is reported on stderr and in the log, not through the exit code.
  EXPECT_EQ(unknown.exit_code, 0);
  EXPECT_NE(unknown.err.find("scene error: no shot 'nope' in doc.json"), std::string::npos) << unknown.err;
  // The shot is looked up before a device is opened, so no GPU line is printed.
  EXPECT_EQ(unknown.err.find("GPU: "), std::string::npos) << "no device for a shot that is not there";
  EXPECT_NE(war.err.find("this scene wants the strike renderer, an internal recipe absent from a public build"),
            std::string::npos);
  EXPECT_NE(missing.err.find("scene error: read missing/doc.json: "), std::string::npos) << missing.err;
  // Each failed run appends a record to renders/.telemetry.jsonl with its command, scene, tier and
  // frame count, with ok set to false and the bad shot id as the note.
  const std::string log = read_text(dir / "renders" / ".telemetry.jsonl");
  EXPECT_NE(log.find(R"("cmd":"reel-shot","scene":"doc.json","tier":"draft","frames":0,)"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("ok":false,"note":"nope"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("cmd":"reel","scene":"missing/doc.json")"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir / "renders" / "scene-nope"));
}

// A document given as a pipe can be read once only: the dispatcher's reading is the one the job
// uses. A second reading would wait on the FIFO for ever (the run then times out) or, for a shell's
// pipe, find it empty.
TEST(DocModes, AReelShotReadsAPipedDocumentOnce) {
  ScratchDir dir;
  testsupport::InDir in(dir.path());
  const std::string fifo = (dir / "doc.json").string();
  // Opening a FIFO for reading waits for a writer, and the feeder writes only once. A second read
  // therefore waits with no writer to come.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string doc = R"({"meta":{"name":"d"},"model":{"builtin":"blank"},"shots":[{"id":"a","camera":{"keys":[]}}]})";
  struct Case {
    std::string text;
    std::vector<std::string> extra;
    std::string want;
  };
  // The plain path, the --alpha path and a document that fails to parse must each produce their
  // one error from the single reading.
  const Case cases[] = {
      {doc, {}, "scene error: no shot 'nope' in " + fifo + "\n"},
      {doc, {"--alpha"}, "scene error: bad model/shot for " + fifo + ":nope\n"},
      {"{", {}, "scene error: parse " + fifo + ": "},
  };
  for (const Case& c : cases) {
    bool fed = false;
    // The feeder writes the text once and gives up after 10 seconds. The run's 20-second limit is
    // longer, so a second read shows up as a timeout rather than a hang.
    std::thread feed([&] { fed = testsupport::feed_fifo(fifo, c.text, std::chrono::seconds(10)); });
    std::vector<std::string> args{"--reel-shot", fifo, "nope", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = testsupport::run(testsupport::korvane_bin(), args, {"KORVANE_LOG_STYLE=never"}, std::chrono::seconds(20));
    feed.join();
    ASSERT_FALSE(r.timed_out) << "the document was read twice: " << c.want;
    EXPECT_TRUE(fed) << c.want;
    EXPECT_EQ(r.exit_code, 0);
    // The error must sit at the very start of stderr, and the next check makes sure it appears
    // only once.
    EXPECT_EQ(r.err.find(c.want), 0u) << r.err;
    EXPECT_EQ(r.err.find("scene error", 1), std::string::npos) << "one error line: " << r.err;
  }
}

TEST(DocModes, AShotIdNeverLeadsFramesOutOfRenders) {
  EXPECT_EQ(cli::shot_frames_dir("lathe"), "renders/scene-lathe");
  // Separators and the leading dot become underscores, so the id can never add a path level; inner
  // dots are kept.
  EXPECT_EQ(cli::shot_frames_dir("../../up"), "renders/scene-_._.._up");
  EXPECT_EQ(cli::shot_frames_dir("a/b\\c"), "renders/scene-a_b_c");
  EXPECT_EQ(cli::shot_frames_dir("r\xc2\x9bx\xe2\x80\xaey"), "renders/scene-r_x_y");
}

// The reel's video is named after the document's folder; a folder written as "." or ".." is the
// one it resolves to, never a hidden "renders/..mp4".
TEST(DocModes, AReelVideoIsNamedAfterTheFolderTheDocumentIsIn) {
  ScratchDir dir;
  fs::create_directories(dir / "work" / "scenes" / "tire");
  testsupport::InDir in(dir / "work" / "scenes");
  struct Case {
    const char* doc;
    const char* video;
  };
  // Paths resolve lexically from the working directory work/scenes: "./doc.json" names scenes and
  // "../doc.json" names work. A bare "doc.json" and "/doc.json" fall back to reel.
  // "missing/../../" resolves to work even though the missing folder does not exist. A leading dot
  // or a double slash is handled as in reel names.
  for (const Case& c : {Case{"tire/doc.json", "renders/tire.mp4"}, Case{"doc.json", "renders/reel.mp4"},
                        Case{"./doc.json", "renders/scenes.mp4"}, Case{"../doc.json", "renders/work.mp4"},
                        Case{"tire/../doc.json", "renders/scenes.mp4"}, Case{"tire/./doc.json", "renders/tire.mp4"},
                        Case{"missing/../../doc.json", "renders/work.mp4"}, Case{"/doc.json", "renders/reel.mp4"},
                        Case{".hidden/doc.json", "renders/_hidden.mp4"}, Case{"./tire//doc.json", "renders/tire.mp4"},
                        Case{"r\xc2\x9bx\xe2\x80\xaey/doc.json", "renders/r_x_y.mp4"}})
    EXPECT_EQ(cli::reel_video_path(c.doc), c.video) << c.doc;
}

}  // namespace
