// Scene documents: reading, keyframe tracks, shot evaluation and the document-job switches.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>

#include "scene_data/scene_data.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "util/xform.hpp"

namespace {

using scene_data::Scene;

// Reduces a parse result to the single string "ok" or to the reader's error text. Each table row
// then compares one value, and a mismatch prints both in full.
std::string outcome(std::string_view text) {
  auto scene = Scene::parse(text);
  return scene ? "ok" : scene.error();
}

// A minimal document around one shot text.
std::string with_shot(std::string_view shot) {
  // The fixed prefix is 41 characters long, so the shot text starts at column 42. The columns in
  // the expected errors count from there: for the shot ["s"] the error lands on column 46, its
  // closing bracket.
  return std::string(R"({"meta":{"name":"a"},"model":{},"shots":[)") + std::string(shot) + "]}";
}

// Every row pins the exact message, line and column together, so any change in the reader's
// wording or stopping point shows up here. Unknown keys at any level (korva, the top-level pivot,
// meta's x) are passed over. A null stands for an absent optional block such as ops or links. A
// whole document may also be written as a bare array in field order.
TEST(SceneDocument, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Values must match in kind: a map where ops wants a sequence is refused, and so is a float or a
  // negative number where fps wants a u32. A number where style_inline wants text is refused too.
  // An instance pivot takes either three numbers or a string, so two numbers or a bare number
  // match neither form.
  const Case cases[] = {
      {R"({"meta": {"name": "a"}, "model": {}, "shots": []})", "ok"},
      {R"({"korva":1,"meta":{"name":"a","x":[{}]},"model":{"ops":null},"shots":[],"links":null,"pivot":5})", "ok"},
      {R"({"meta":{"name":"a"},"model":{}})", "missing field `shots` at line 1 column 32"},
      {R"({"meta":{"name":"a"},"model":{},"shots":[],"shots":[]})", "duplicate field `shots` at line 1 column 50"},
      {with_shot(R"({"id":"s","camera":{"keys":[[0.5]]}})"),
       "invalid length 1, expected struct CamKey with 8 elements at line 1 column 74"},
      {with_shot(R"(["s"])"), "invalid length 2, expected struct Shot with 7 elements at line 1 column 46"},
      {with_shot(R"({"id":"s","camera":{"ease":null,"keys":[]}})"),
       "invalid type: null, expected a string at line 1 column 72"},
      {R"({"meta":{"name":"a","fps":24.0},"model":{},"shots":[]})",
       "invalid type: floating point `24.0`, expected u32 at line 1 column 30"},
      {R"({"meta":{"name":"a","fps":-1},"model":{},"shots":[]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"meta":{"name":"a"},"model":{"instances":[{"glb":"x","pivot":[1,2,3]},{"glb":"y","pivot":"hub"}]},"shots":[]})", "ok"},
      {R"({"meta":{"name":"a"},"model":{"instances":[{"glb":"x","pivot":[1,2]}]},"shots":[]})",
       "data did not match any variant of untagged enum Pivot at line 1 column 68"},
      {R"({"meta":{"name":"a"},"model":{"instances":[{"pivot":5,"glb":"x"}]},"shots":[]})",
       "data did not match any variant of untagged enum Pivot at line 1 column 53"},
      {R"({"meta":{"name":"a"},"model":{},"links":{"mode":"m"},"shots":[]})", "ok"},
      {R"({"meta":{"name":"a"},"model":{},"links":{},"shots":[]})", "missing field `mode` at line 1 column 42"},
      {R"({"meta":{"name":"a"},"model":{},"style_inline":{"exposure":1.2},"shots":[]})",
       "invalid type: floating point `1.2`, expected a string at line 1 column 62"},
      {R"({"meta":{"name":"a"},"model":{"ops":{"Cube":{}}},"shots":[]})",
       "invalid type: map, expected a sequence at line 1 column 36"},
      {R"({"meta":{"name":"a"},"model":{"ops":[{"Cube":{"size":1e39,"mat":0}}]},"shots":[]})",
       "invalid value: floating point `1e+39`, expected f32 in field `size` at line 1 column 57"},
      {R"({"meta":{"name":"a"},"model":{"ops":[{"Cube":[1]}]},"shots":[]})",
       "invalid length 1, expected struct variant Op::Cube with 2 elements at line 1 column 48"},
      {R"({"meta":{"name":"a"},"model":{},"shots":[]} {})", "trailing characters at line 1 column 45"},
      {R"([{"name":"a"},{},null,null,null,null,null,null,null,[]])", "ok"},
      {R"([{"name":"a"},{}])", "invalid length 9, expected struct Scene with 10 elements at line 1 column 17"},
      {R"({"meta":"a","model":{},"shots":[]})", "invalid type: string \"a\", expected struct Meta at line 1 column 11"},
  };
  // Streaming the document text after a failure names the row that broke, since the cases carry no
  // labels.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// A number beyond single precision is refused in every f32 field, naming the field and the value,
// in object and array form alike; the largest finite values still read.
TEST(SceneDocument, RefusesNumbersThatOverflowF32) {
  // Wraps a model object in a minimal document whose prefix is 29 characters long, so the model
  // text starts at column 30.
  const auto in_model = [](std::string_view model) {
    return std::string(R"({"meta":{"name":"a"},"model":)") + std::string(model) + R"(,"shots":[]})";
  };
  struct Case {
    std::string text;
    std::string want;
  };
  // Overflow is refused in object and array keys alike; in the array form, the fifth element of a
  // camera key is reported as fov. The error echoes the value in normalised form, 1e39 as 1e+39.
  // The 40-digit integer given as dur is read as a floating point number before the f32 check. The
  // last two rows show edges that still read: 3.4028234e38 and -3.4e38 fit, and 1e-60 is accepted
  // rather than refused.
  const Case cases[] = {
      {with_shot(R"({"id":"s","camera":{"keys":[{"t":0,"distance":1e39}]}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `distance` at line 1 column 91"},
      {with_shot(R"({"id":"s","camera":{"keys":[{"t":0,"yaw":-1e39}]}})"),
       "invalid value: floating point `-1e+39`, expected f32 in field `yaw` at line 1 column 87"},
      {with_shot(R"({"id":"s","camera":{"keys":[[0,null,null,null,3.5e38,null,null,null]]}})"),
       "invalid value: floating point `3.5e+38`, expected f32 in field `fov` at line 1 column 93"},
      {with_shot(R"({"id":"s","camera":{"keys":[{"t":0,"target":[0,1e39,0]}]}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `target` at line 1 column 92"},
      {with_shot(R"({"id":"s","camera":{"keys":[{"t":1e39}]}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `t` at line 1 column 78"},
      {with_shot(R"({"id":"s","dur":1000000000000000000000000000000000000000,"camera":{"keys":[]}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `dur` at line 1 column 97"},
      {with_shot(R"({"id":"s","camera":{"keys":[]},"dof":{"aperture":0.1,"focus":1e39}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `focus` at line 1 column 106"},
      {with_shot(R"({"id":"s","camera":{"keys":[]},"motion_blur":{"shutter":1e39}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `shutter` at line 1 column 101"},
      {with_shot(R"({"id":"s","camera":{"keys":[]},"animate":{"arc":[{"t":0,"v":1e39}]}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `v` at line 1 column 105"},
      {with_shot(R"({"id":"s","camera":{"keys":[]},"burst":{"center":[],"params":[],"ground":1e39}})"),
       "invalid value: floating point `1e+39`, expected f32 in field `ground` at line 1 column 118"},
      {in_model(R"({"instances":[{"glb":"x","scale":1e39}]})"),
       "invalid value: floating point `1e+39`, expected f32 in field `scale` at line 1 column 66"},
      {in_model(R"({"instances":[{"glb":"x","vis":[0,1e39]}]})"),
       "invalid value: floating point `1e+39`, expected f32 in field `vis` at line 1 column 67"},
      {in_model(R"({"instances":[{"glb":"x","animate":{"quat":[{"t":0,"v":[0,0,0,1e39]}]}}]})"),
       "invalid value: floating point `1e+39`, expected f32 in field `v` at line 1 column 95"},
      {in_model(R"({"instances":[{"glb":"x","pivot":[0,1e39,0]}]})"),
       "invalid value: floating point `1e+39`, expected f32 in field `pivot` at line 1 column 72"},
      {with_shot(R"({"id":"s","camera":{"keys":[{"t":0,"distance":3.4028234e38,"fov":-3.4e38,"yaw":1e-60}]}})"), "ok"},
      {in_model(R"({"instances":[{"glb":"x","pivot":[0,3.4e38,0]}]})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// One document mixes object and array forms, so both readers are checked against the same
// defaults.
TEST(SceneDocument, FieldsDefaultsAndForms) {
  auto scene = Scene::parse(R"({
    "meta": {"name": "reel"},
    "model": {"builtin": "tire", "ops": [{"Cube": {"size": 2, "mat": 1}}]},
    "style": "studio", "style_inline": {"exposure": "1.2"},
    "links": {"mode": "m"},
    "shots": [
      {"id": "a", "dur": 2, "camera": {"keys": [{"t": 0.5}]}, "dof": [null, 3],
       "animate": [null, null, null, null, [[0, 12]], null, null], "motion_blur": {"shutter": 0.5}},
      ["b", 4, ["linear", [[0, 5, null, null, null, null, null, null]]]]
    ]})");
  // ASSERT rather than EXPECT, because every following line dereferences the parsed scene.
  ASSERT_TRUE(scene) << scene.error();
  // meta gives no fps, so the default of 30 applies.
  EXPECT_EQ(scene->meta.fps, 30u);
  // The object form {"Cube":{"size":2,"mat":1}} reads as a Cube op with size 2.0f and material 1.
  EXPECT_EQ(scene->model.ops, (ops::OpList{ops::Cube{2.0f, 1}}));
  // Inline style values stay as the text they were written with; a bare number there is refused in
  // an earlier case.
  EXPECT_EQ(scene->style_inline->at("exposure"), "1.2");
  // The links block gives only mode, yet markers reads as set.
  EXPECT_TRUE(scene->links->markers);
  const auto& a = scene->shots[0];
  EXPECT_EQ(a.dur, 2.0f);
  // A camera object without ease gets "in_out".
  EXPECT_EQ(a.camera.ease, "in_out");
  EXPECT_FALSE(a.camera.keys[0].distance);
  // The two-element dof array [null, 3] leaves aperture absent and sets focus to 3.
  EXPECT_FALSE(a.dof->aperture);
  EXPECT_EQ(a.dof->focus, 3.0f);
  // A motion_blur block that gives only shutter gets 8 samples.
  EXPECT_EQ(a.motion_blur->samples, 8u);
  // In the array form of animate the fifth slot is the lugs track, and [[0, 12]] is a single key.
  ASSERT_EQ(a.animate->lugs->size(), 1u);
  const auto& b = scene->shots[1];
  // Shot b uses the array form: id, dur, then the camera as [ease, keys]. Each key is an
  // eight-element array whose second slot is distance, and the trailing shot fields are left out.
  EXPECT_EQ(b.dur, 4.0f);
  EXPECT_EQ(b.camera.ease, "linear");
  EXPECT_EQ(b.camera.keys[0].distance, 5.0f);
  // The shot array stops after the camera, so dof stays absent.
  EXPECT_FALSE(b.dof);
}

// Load errors carry a "read" or "parse" prefix with the path. This tells a file that could not be
// read as text from one that was read but did not parse.
TEST(SceneDocument, LoadFramesErrorsWithThePath) {
  testsupport::ScratchDir dir;
  const auto good = dir / "good.json", bad = dir / "bad.json", latin = dir / "latin.json";
  std::ofstream(good) << R"({"meta":{"name":"a"},"model":{},"shots":[]})";
  std::ofstream(bad) << R"({"meta":{"name":"a"},"model":{},"shots":[]}x)";
  // The byte 0xE9 on its own is not a valid UTF-8 sequence, so this file fails at the read step,
  // before any parsing.
  std::ofstream(latin) << "{\"meta\":{\"name\":\"\xe9\"},\"model\":{},\"shots\":[]}";
  EXPECT_TRUE(Scene::load(good));
  // The document is 43 characters long, so the stray x sits at column 44.
  EXPECT_EQ(Scene::load(bad).error(), "parse " + bad.string() + ": trailing characters at line 1 column 44");
  EXPECT_EQ(Scene::load(latin).error(), "read " + latin.string() + ": stream did not contain valid UTF-8");
  // Only the prefix is checked for the absent file, because the text after it comes from the
  // operating system.
  EXPECT_TRUE(Scene::load(dir / "absent.json").error().starts_with("read " + (dir / "absent.json").string() + ": "));
}

// Presets are looked up under styles/ and formats/ relative to the working directory. InDir points
// that directory at the scratch folder while the test runs.
TEST(SceneDocument, PresetsInlineThenNamedThenDefault) {
  testsupport::ScratchDir dir;
  std::filesystem::create_directories(dir / "styles");
  std::filesystem::create_directories(dir / "formats");
  std::ofstream(dir / "styles/product-studio-grey.md") << "---\nexposure: 1.5\n---\n";
  std::ofstream(dir / "styles/night.md") << "---\nexposure: 0.5\n---\n";
  std::ofstream(dir / "formats/square.md") << "---\naspect: 1:1\n---\n";
  testsupport::InDir in(dir.path());
  Scene scene;
  // A scene that names no style gets the product-studio-grey file, hence an exposure of 1.5.
  EXPECT_EQ(scene_data::document_style(scene).exposure, 1.5f);
  // With no format named and no inline format, aspect stays absent.
  EXPECT_FALSE(scene_data::document_format(scene).aspect);
  scene.style = "night";
  scene.format = "square";
  EXPECT_EQ(scene_data::document_style(scene).exposure, 0.5f);
  // The format file's aspect text 1:1 reads as the pair (1, 1).
  EXPECT_EQ(scene_data::document_format(scene).aspect, (std::pair{1.0f, 1.0f}));
  scene.style_inline = scene_data::TextMap{{"exposure", "2"}};
  scene.format_inline = scene_data::TextMap{{"fps", "12"}};
  // Inline maps win over named presets.
  EXPECT_EQ(scene_data::document_style(scene).exposure, 2.0f);
  // The inline format replaces the named one whole rather than merging with it. Once only fps is
  // given inline, square's aspect is gone.
  EXPECT_FALSE(scene_data::document_format(scene).aspect);
  EXPECT_EQ(scene_data::document_format(scene).fps, 12u);
}

// ramp runs from 5 at t 0 to 9 at t 1. At t 0.25, linear gives 5 + 4 × 0.25 = 6, "out" gives 5 + 4
// × (1 − 0.75²) = 6.75, and "in_out" gives 5 + 4 × (3 × 0.25² − 2 × 0.25³) = 5.625. "In_Out" and
// "Linear" also give 5.625, because ease names compare exactly and an unknown name falls back to
// in_out.
TEST(Keyframes, EasesAndTheKeyRule) {
  using scene_data::eval_track;
  const scene_data::Track ramp{{0.0f, 5.0f}, {1.0f, 9.0f}};
  struct EaseCase {
    const char* name;
    float want;
  };
  for (auto [name, want] : {EaseCase{"linear", 6.0f}, {"out", 6.75f}, {"in_out", 5.625f}, {"In_Out", 5.625f}, {"Linear", 5.625f}})
    EXPECT_FLOAT_EQ(*eval_track(ramp, 0.25f, scene_data::ease_fn(name)), want) << name;

  const auto smooth = scene_data::ease_in_out;
  // An empty track yields no value at all, not zero.
  EXPECT_FALSE(eval_track({}, 0.5f, smooth));
  // A single key holds its value at any time.
  EXPECT_EQ(eval_track({{0.3f, 2.0f}}, 0.9f, smooth), 2.0f);
  EXPECT_EQ(eval_track(ramp, 1.0f, smooth), 9.0f);
  // Outside the keyed span the track clamps: before the first key it gives the first value, and
  // after the last key it gives the last value.
  EXPECT_EQ(eval_track(ramp, -3.0f, smooth), 5.0f);
  EXPECT_EQ(eval_track(ramp, 7.0f, smooth), 9.0f);
  // Keys are used in document order, never sorted.
  const scene_data::Track backwards{{1.0f, 2.0f}, {0.0f, 4.0f}};
  // Keys are taken in written order. At 0.5 the first key (t 1) still lies ahead, so its value 2
  // holds. At 1.5, past the end, the last written key's value 4 holds.
  EXPECT_EQ(eval_track(backwards, 0.5f, smooth), 2.0f);
  EXPECT_EQ(eval_track(backwards, 1.5f, smooth), 4.0f);
  const scene_data::Track middle_back{{0.0f, 1.0f}, {0.8f, 2.0f}, {0.2f, 3.0f}, {1.0f, 4.0f}};
  // The segments are the written pairs (0, 0.8), (0.8, 0.2) and (0.2, 1.0). The time 0.9 first
  // falls inside the third, so u = (0.9 − 0.2) / 0.8 = 0.875 and the value is 3 + 0.875 × 1 =
  // 3.875.
  EXPECT_FLOAT_EQ(*eval_track(middle_back, 0.9f, scene_data::ease_linear), 3.875f) << "first segment holding t";
  const scene_data::Track twin{{0.0f, 1.0f}, {0.5f, 2.0f}, {0.5f, 7.0f}, {1.0f, 8.0f}};
  // The first segment already ends at 0.5, so its end value 2 wins over the 7 of the twin key.
  EXPECT_EQ(eval_track(twin, 0.5f, smooth), 2.0f) << "two keys at one time: the first one's value";
}

// A shot with one camera key at t = 0 whose fields `set` fills in.
scene_data::Shot one_key(const std::function<void(scene_data::CamKey&)>& set) {
  // Starts from a default CamKey, so the key's time and every field the callback leaves alone keep
  // their defaults.
  scene_data::CamKey key;
  set(key);
  scene_data::Shot shot;
  shot.camera.keys = {key};
  return shot;
}

using V3 = scene_data::Vec3;

// Each block copies the default scene and compares against it, so only the fields the key sets may
// change.
TEST(ShotEvaluation, Camera) {
  const gem::GemScene base;
  {
    gem::GemScene s = base;
    scene_data::apply_camera(s, one_key([](auto& k) { k.fov = 30.0f; }), 0.4f);
    // The key's fov is in degrees and is stored in radians by multiplying by π/180. The exact
    // comparison pins that factor as 0.017453292.
    EXPECT_EQ(s.camera.fov_y, 30.0f * 0.017453292f);
    EXPECT_EQ(s.camera.distance, base.camera.distance);
    EXPECT_EQ(s.camera.target, base.camera.target);
    // With no dof block, focus follows the camera distance.
    EXPECT_EQ(s.focus, base.camera.distance);
  }
  {
    gem::GemScene s = base;
    scene_data::apply_camera(s, one_key([](auto& k) { k.target = k.eye = V3{1, 2, 3}; }), 0.0f);
    // An eye placed on the target clamps distance to 0.0001 and sets pitch and yaw to zero, so no
    // zero length reaches later trigonometry. Focus follows the clamped distance.
    EXPECT_EQ(s.camera.distance, 0.0001f);
    EXPECT_EQ(s.camera.pitch, 0.0f);
    EXPECT_EQ(s.camera.yaw, 0.0f);
    EXPECT_EQ(s.focus, 0.0001f);
    scene_data::apply_camera(s, one_key([](auto& k) { k.target = V3{0, 0, 0}, k.eye = V3{0, 5, 0}; }), 0.0f);
    // The eye sits 5 units straight above the target, giving distance 5 and pitch π/2. Yaw is 0
    // because the horizontal offset is zero.
    EXPECT_EQ(s.camera.distance, 5.0f);
    EXPECT_FLOAT_EQ(s.camera.pitch, 1.5707964f);
    EXPECT_EQ(s.camera.yaw, 0.0f);
  }
  {
    // `look` wins over `target`; the eye is measured from the final target.
    gem::GemScene s = base;
    // The eye (3,1,0) minus look (0,1,0) is (3,0,0), giving distance 3. Measured from the
    // discarded target (9,9,9), the distance would be far larger.
    scene_data::apply_camera(s, one_key([](auto& k) { k.target = V3{9, 9, 9}, k.eye = V3{3, 1, 0}, k.look = V3{0, 1, 0}; }), 0.5f);
    EXPECT_EQ(s.camera.target, glm::vec3(0, 1, 0));
    EXPECT_FLOAT_EQ(s.camera.distance, 3.0f);
  }
  {
    gem::GemScene s = base;
    scene_data::Shot shot;
    scene_data::apply_camera(s, shot, 0.5f);
    // The whole scene is compared byte for byte: with no keys and no dof, the call must leave
    // every field as it was.
    EXPECT_EQ(std::memcmp(&s, &base, sizeof s), 0) << "no keys and no dof leave the scene alone";
    s.camera.distance = 4.0f;
    shot.dof.emplace().aperture = 0.2f;
    scene_data::apply_camera(s, shot, 0.5f);
    EXPECT_EQ(s.aperture, 0.2f);
    // An aperture alone leaves focus at the current camera distance, 4 here. The keyed focus of
    // 2.5 that follows overrides it.
    EXPECT_EQ(s.focus, 4.0f);
    shot.dof->focus = 2.5f;
    scene_data::apply_camera(s, shot, 0.5f);
    EXPECT_EQ(s.focus, 2.5f);
  }
}

// For each target and eye pair, the orbit camera's eye is rebuilt as target + distance × (cos
// pitch cos yaw, sin pitch, cos pitch sin yaw). Landing within 1e-4 of the keyed eye shows that
// apply_camera inverts exactly this convention, including for eyes below the target and on
// negative axes.
TEST(ShotEvaluation, KeyedEyeRoundTripsThroughTheOrbitCamera) {
  const glm::vec3 targets[] = {{0, 1.1f, 0}, {2, -1, 3}, {-4, 0.5f, -2}};
  const glm::vec3 eyes[] = {{5, 2, 1}, {-3, 0.2f, 4}, {0.1f, -6, 0.3f}, {-2, 3, -7}};
  for (auto target : targets) {
    for (auto eye : eyes) {
      gem::GemScene s;
      scene_data::apply_camera(s, one_key([&](auto& k) { k.target = V3{target.x, target.y, target.z}, k.eye = V3{eye.x, eye.y, eye.z}; }), 0.0f);
      const auto& c = s.camera;
      const glm::vec3 back = c.target + c.distance * glm::vec3(std::cos(c.pitch) * std::cos(c.yaw), std::sin(c.pitch), std::cos(c.pitch) * std::sin(c.yaw));
      for (int a = 0; a < 3; ++a) EXPECT_NEAR(back[a], eye[a], 1e-4f);
      EXPECT_EQ(c.target, target);
    }
  }
}

TEST(ShotEvaluation, Burst) {
  gem::GemScene s;
  scene_data::Shot shot;
  // The two keys lie a whole unit apart, so under the default easing t 0.5 gives (2, 3, 4).
  shot.burst.emplace().params = {{0.0f, {1, 2, 3}}, {1.0f, {3, 4, 5}}};
  shot.burst->ground = 0.7f;
  s.expl2.w = 9.0f;
  // The first parameter lands in expl.w, the other two in expl2.x and expl2.y, and ground in
  // expl2.z. expl2.w is reset to 0 although it was 9. With center empty, expl's x, y and z stay 0.
  scene_data::apply_burst(s, shot, 0.5f);
  EXPECT_EQ(s.expl, glm::vec4(0, 0, 0, 2));
  EXPECT_EQ(s.expl2, glm::vec4(3, 4, 0.7f, 0));
}

// Same rotation: q and -q are equal.
void expect_quat(const scene_data::Vec4& got, const scene_data::Vec4& want, const char* what) {
  // The sign of the four-component dot product flips got onto want's side, so a rotation written
  // as -q still matches q.
  const float sign = got[0] * want[0] + got[1] * want[1] + got[2] * want[2] + got[3] * want[3] < 0.0f ? -1.0f : 1.0f;
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(sign * got[i], want[i], 1e-6f) << what << " component " << i;
}

TEST(ShotEvaluation, InstancePose) {
  // h is sin 45°, which equals cos 45°, so (h,0,0,h) in x,y,z,w order is a 90° turn about x.
  const float h = std::sqrt(0.5f);
  scene_data::Instance inst;
  inst.rot = scene_data::Vec3{90, 0, 0};
  inst.pos = scene_data::Vec3{1, 2, 3};
  inst.scale = 2.0f;
  // Static rot is given in Euler degrees; pos and scale pass through unchanged at any t.
  auto pose = inst.at(0.3f);
  expect_quat(pose.rotation, {h, 0, 0, h}, "static x 90");
  EXPECT_EQ(pose.position, (scene_data::Vec3{1, 2, 3}));
  EXPECT_EQ(pose.scale, 2.0f);
  inst.rot = scene_data::Vec3{0, 90, 0};
  expect_quat(inst.at(0).rotation, {0, h, 0, h}, "static y 90");
  inst.rot = scene_data::Vec3{90, 90, 0};
  // Rotations about two axes compose as the x quaternion times the y quaternion.
  expect_quat(inst.at(0).rotation, util::to_xyzw(util::quat_xyzw(h, 0, 0, h) * util::quat_xyzw(0, h, 0, h)), "qx · qy");

  inst.animate.emplace();
  inst.animate->pos.emplace();
  inst.animate->quat.emplace();
  // Present but empty pos and quat tracks override the static pose. The instance goes to the
  // origin with no rotation instead of keeping (1, 2, 3) and the 90° turns.
  pose = inst.at(0.5f);
  EXPECT_EQ(pose.position, (scene_data::Vec3{0, 0, 0})) << "an empty key list places the instance at the origin";
  expect_quat(pose.rotation, {0, 0, 0, 1}, "empty quat list");

  inst.animate->quat = std::vector<scene_data::QuatKey>{{0.0f, {0, 0, 0, 2}}, {1.0f, {0, 0, 0, -1}}};
  // (0,0,0,2) and (0,0,0,−1) are the same rotation after normalising and sign alignment. Every t
  // in between therefore stays the identity instead of sweeping through a zero quaternion.
  for (float t : {0.0f, 0.3f, 1.0f}) expect_quat(inst.at(t).rotation, {0, 0, 0, 1}, "opposite identities");
  // A zero key would normalise to NaN; it stands for the identity instead.
  inst.animate->quat = std::vector<scene_data::QuatKey>{{0.0f, {0, 0, 0, 0}}, {1.0f, {0, 0, h, h}}};
  // Halfway between a zero key and a quarter turn about z, every component must stay finite.
  for (float v : inst.at(0.5f).rotation) EXPECT_TRUE(std::isfinite(v));
  expect_quat(inst.at(0.0f).rotation, {0, 0, 0, 1}, "zero key");

  inst.animate->quat.reset();
  inst.animate->rot = std::vector<scene_data::Vec3Key>{{0.0f, {0, 0, 0}}, {1.0f, {0, 0, 180}}};
  // Euler keys from 0° to 180° about z give 90° at t 0.5 under the default easing, which is the
  // quaternion (0,0,h,h).
  expect_quat(inst.at(0.5f).rotation, {0, 0, h, h}, "Euler keys halfway");
}

TEST(ShotEvaluation, ParameterTracks) {
  scene_data::Animate anim;
  anim.lugs = std::vector<scene_data::ParamKey>{};
  anim.arc = std::vector<scene_data::ParamKey>{{0.0f, 0.0f}, {1.0f, 1.0f}};
  // At 0.25 the arc track eases to 3 × 0.25² − 2 × 0.25³ = 0.15625.
  auto values = anim.resolve(0.25f);
  EXPECT_FALSE(values.lugs) << "an empty list is absent, not 0";
  // reveal was never set, so it stays absent too.
  EXPECT_FALSE(values.reveal);
  EXPECT_FLOAT_EQ(*values.arc, 0.15625f);
}

// With no flag, a bare trailing flag, or a value that is not an exact tier name, the tier is
// draft. The first --quality with a known value wins, and positional words around it are skipped.
TEST(DocumentSwitches, TierClayAndShotNumbers) {
  using Args = std::vector<std::string>;
  struct TierCase {
    Args args;
    std::string_view tier;
  };
  const TierCase tiers[] = {
      {{"korvane"}, "draft"},
      {{"korvane", "--quality"}, "draft"},
      {{"korvane", "--quality", "draft"}, "draft"},
      {{"korvane", "--quality", "Final"}, "draft"},
      {{"korvane", "--quality", "best"}, "draft"},
      {{"korvane", "--quality", "preview", "--quality", "final"}, "preview"},
      {{"korvane", "x", "--quality", "final", "y"}, "final"},
  };
  // The argument count is printed because the cases have no names.
  for (const auto& c : tiers) EXPECT_EQ(scene_data::tier_from_argv(c.args).name, c.tier) << c.args.size();
  // There is no program name here, and the scan still finds the flag as the first element.
  auto final_tier = scene_data::tier_from_argv(Args{"--quality", "final"});
  EXPECT_EQ(final_tier.spp, 900u);
  EXPECT_EQ(final_tier.width, 1080u);
  EXPECT_EQ(final_tier.height, 1920u);
  EXPECT_EQ(scene_data::tier_from_argv(Args{"--quality", "preview"}).spp, 220u);

  // Only the exact token --clay switches clay on; a different case, an =value or a single dash
  // does not.
  EXPECT_TRUE(scene_data::clay_on(Args{"korvane", "a", "--clay"}));
  for (const char* near_miss : {"--Clay", "--clay=1", "-clay"}) EXPECT_FALSE(scene_data::clay_on(Args{"korvane", near_miss}));

  // Shot ids map to fixed positions in the tire's shot list, with material at index 4. The lookup
  // is case-sensitive.
  EXPECT_EQ(scene_data::base_shot_index(std::string("tire"), "material"), 4u);
  EXPECT_EQ(scene_data::base_shot_index(std::string("tire"), "Hero").error(), "unknown tire shot id 'Hero'");
  // Only the tire builtin is known, and an absent model name prints as empty quotes.
  EXPECT_EQ(scene_data::base_shot_index(std::string("gem"), "hero").error(), "unknown builtin model 'gem' (M0 supports: tire)");
  EXPECT_EQ(scene_data::base_shot_index(std::nullopt, "hero").error(), "unknown builtin model '' (M0 supports: tire)");
}

}  // namespace
