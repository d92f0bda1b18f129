// Frame sequences: the frame tracer against fresh tracers, each member's frame inputs, and every
// sequence job run by the program at a tiny size.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gemtracer/gemtracer.hpp"
#include "hero/hero.hpp"
#include "jelly/jelly.hpp"
#include "mark/mark.hpp"
#include "offscreen/frames.hpp"
#include "offscreen/jobs.hpp"
#include "offscreen/sequences.hpp"
#include "physics/physics.hpp"
#include "slab/slab.hpp"
#include "support/gpu_support.hpp"
#include "support/must.hpp"
#include "support/same_bytes.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "tire/tire.hpp"
#include "util/env.hpp"
#include "util/process.hpp"

namespace {

using testsupport::must;

// ----- the frame tracer ------------------------------------------------------------------------

class FrameTracerGpu : public testsupport::GpuTest {};

// Each case traces one mesh with a brand-new GemTracer and with the single FrameTracer kept across
// all cases, then compares the two accumulation buffers with memcmp, so any bit difference fails,
// including signed zeros and NaN payloads that float equality would treat differently.
TEST_F(FrameTracerGpu, EveryFrameEqualsAFreshTracerByteForByte) {
  constexpr std::uint32_t W = 16, H = 12, SPP = 2;
  gem::GemScene scene;
  scene.render.samples = SPP;
  const gem::GemMesh a = gem::generate(scene.params);
  const gem::GemMesh b = gem::cube(2, 1.4f, 0.6f);
  const gem::GemMesh empty;
  auto frames = must(offscreen::FrameTracer::create(device, queue, W, H, nullptr));
  struct Case {
    const gem::GemMesh* mesh;
    std::uint32_t salt;
    std::uint32_t spp;
  };
  // The zero-sample frame comes after a traced one: it must not read the earlier image back.
  for (const Case& c : {Case{&a, 0, SPP}, Case{&empty, 1, SPP}, Case{&b, 2, SPP}, Case{&a, 7, 0}}) {
    // The fresh tracer is built for this case's mesh only, so it carries nothing over from earlier
    // cases; the shared FrameTracer must match it despite having rendered the previous meshes.
    auto fresh = must(gemtracer::GemTracer::create(device, queue, W, H, *c.mesh));
    // The fresh tracer is given the already-mapped salt while FrameTracer::render receives the raw
    // index, so the test pins that render maps the index through frame_salt itself.
    fresh.salt = offscreen::frame_salt(c.salt);
    // With zero samples the fresh tracer is never converged, so its readback is the untouched
    // accumulation buffer that the shared tracer must also return.
    if (c.spp > 0) must(fresh.converge(device, queue, scene, c.spp));
    // The device is polled to completion before the readback so both buffers are read after all
    // submitted work.
    must(device.poll_wait());
    const std::vector<float> want = must(fresh.readback_accum(device, queue));
    const std::vector<float> got = must(frames.render(*c.mesh, scene, c.spp, c.salt));
    ASSERT_EQ(got.size(), want.size());
    // The salt index in the message identifies the failing case: 0, 1, 2, or 7 for the zero-sample
    // frame.
    EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "salt index " << c.salt;
  }
  // Single-sample batches give the same sums as one converge.
  const auto batched = must(frames.render(a, scene, SPP, 3, offscreen::Sampling::single_batches));
  const auto converged = must(frames.render(a, scene, SPP, 3));
  EXPECT_EQ(batched, converged);
}

// The first triangle's first index is set to 999 to break the mesh; set_mesh must return false,
// and the tracer must still converge and read back on the cube it was created with.
TEST_F(FrameTracerGpu, SetMeshRefusesABrokenMeshAndKeepsTheOldOne) {
  auto tracer = must(gemtracer::GemTracer::create(device, queue, 8, 8, gem::cube(0, 1.0f, 0.0f)));
  gem::GemMesh broken = gem::cube(0, 1.0f, 0.0f);
  broken.tris[0].x = 999;
  EXPECT_FALSE(tracer.set_mesh(device, queue, broken));
  gem::GemScene scene;
  must(tracer.converge(device, queue, scene, 1));
  // Only the success of the readback is checked, not its contents.
  EXPECT_TRUE(tracer.readback_accum(device, queue));
}

// The card conveyor's frames pass through more shader variants than the device keeps by itself
// (4); a job compiles each once, however often its frames come back to one.
TEST_F(FrameTracerGpu, AJobCompilesEachVariantOfItsFramesOnce) {
  // Twelve frames of the conveyor are rendered twice in a row by the same FrameTracer.
  const offscreen::PavLoop pav{12};
  auto frames = must(offscreen::FrameTracer::create(device, queue, 8, 6, nullptr));
  std::uint64_t built[2] = {};
  for (std::uint64_t& compiled : built) {
    // Pipelines compiled during a pass are counted as the difference of the device counter before
    // and after it.
    const std::uint64_t before = device.pipelines_built();
    for (std::uint32_t i = 0; i < pav.frames; ++i) {
      const offscreen::FrameInputs in = pav.frame_inputs(i);
      must(frames.render(*in.mesh, in.scene, 1, i));
    }
    compiled = device.pipelines_built() - before;
  }
  // More than 4 new pipelines in the first pass shows the frames need more variants than the
  // device's own store holds.
  EXPECT_GT(built[0], 4u) << "the frames pass through more variants than the device keeps by itself";
  // Zero in the second pass shows the FrameTracer itself keeps every variant from the first pass
  // for the rest of the job.
  EXPECT_EQ(built[1], 0u) << "the second pass compiled its variants again";
}

// ----- frame inputs ----------------------------------------------------------------------------

TEST(FrameTimes, LoopsDivideByFramesBuildsByFramesLessOne) {
  struct Case {
    std::uint32_t i, frames;
    float loop, build;
  };
  // loop_time is i / frames and build_time is i / (frames - 1), so the loop never reaches 1 while
  // a build ends on exactly 1: frame 32 of 64 gives 0.5 and 32/63, frame 59 of 60 gives 59/60 and
  // 1. One frame gives 0 for both rather than dividing by zero.
  for (const Case& c : {Case{0, 1, 0.0f, 0.0f}, Case{0, 2, 0.0f, 0.0f}, Case{1, 2, 0.5f, 1.0f}, Case{32, 64, 0.5f, 32.0f / 63.0f},
                        Case{59, 60, 59.0f / 60.0f, 1.0f}}) {
    EXPECT_EQ(offscreen::loop_time(c.i, c.frames), c.loop) << c.i << "/" << c.frames;
    EXPECT_EQ(offscreen::build_time(c.i, c.frames), c.build) << c.i << "/" << c.frames;
  }
}

TEST(FrameInputs, TireCardTurnsInItsOwnPlane) {
  const gem::GemScene studio = tire::scene();
  gem::GemScene s = studio;
  // A zero angle must leave the quad bit-identical, not just close.
  offscreen::turn_tire_card(s, 0.0f);
  EXPECT_EQ(s.card_u[0], studio.card_u[0]);
  EXPECT_EQ(s.card_v[0], studio.card_v[0]);
  EXPECT_EQ(s.card_o[0], studio.card_o[0]);
  // The normal is the unnormalized cross product of the studio axes; only its direction matters
  // for the plane checks.
  const glm::vec3 normal = glm::cross(glm::vec3(studio.card_u[0]), glm::vec3(studio.card_v[0]));
  for (float theta : {0.3f, 1.5707964f, 3.0f, 5.9f}) {
    // s is not reset between angles, so these checks hold whether turn_tire_card sets the angle or
    // adds to the previous one.
    offscreen::turn_tire_card(s, theta);
    const glm::vec3 u(s.card_u[0]), v(s.card_v[0]);
    EXPECT_NEAR(glm::length(u), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::length(v), 1.0f, 1e-5f);
    EXPECT_NEAR(glm::dot(u, v), 0.0f, 1e-5f);
    // Only u is checked against the normal; v is covered by being a unit vector perpendicular to
    // u.
    EXPECT_NEAR(glm::dot(u, normal), 0.0f, 1e-5f) << "stays in the card's plane";
    // The w lane of u stays exactly zero, and the origin never moves.
    EXPECT_EQ(s.card_u[0].w, 0.0f);
    EXPECT_EQ(s.card_o[0], studio.card_o[0]);
  }
  // The loop's frame 0 is the studio's own quad, with the frame index as grain seed.
  const offscreen::TireLoop loop{4};
  const auto f0 = loop.frame_inputs(0);
  EXPECT_EQ(f0.scene.card_u[0], studio.card_u[0]);
  EXPECT_EQ(loop.frame_inputs(3).scene.look_seed, 3u);
}

// With wave set to zero the jelly loop must give identical vertex data for different frames; with
// wave 0.04 consecutive frames must differ.
TEST(FrameInputs, JellyLoopWithoutWaveKeepsOneMesh) {
  gem::GemScene calm = jelly::scene();
  calm.params.wave = 0.0f;
  const offscreen::JellyLoop still{calm, 8};
  const auto m0 = still.frame_inputs(0).mesh, m3 = still.frame_inputs(3).mesh;
  // The vertex arrays are compared by contents, so this holds whether or not the two frames share
  // one mesh.
  EXPECT_EQ(m0->verts, m3->verts);
  gem::GemScene wavy = calm;
  wavy.params.wave = 0.04f;
  const offscreen::JellyLoop moving{wavy, 8};
  EXPECT_NE(moving.frame_inputs(0).mesh->verts, moving.frame_inputs(1).mesh->verts);
  // The scene itself never changes.
  EXPECT_EQ(moving.frame_inputs(5).scene.params.wave, 0.04f);
}

TEST(FrameInputs, DropFramesPadToThreeDigitsAndMoveTheStone) {
  // The last argument is a minimum digit count: 1234 keeps all four digits with a minimum of 3.
  EXPECT_EQ(offscreen::frame_path("d", 7, 3), "d/frame_007.png");
  EXPECT_EQ(offscreen::frame_path("d", 1234, 3), "d/frame_1234.png");
  EXPECT_EQ(offscreen::frame_path("d", 12, 4), "d/frame_0012.png");
  // SLAB_DROP is set to a value the sequence must ignore, so a frame that read it would fail the
  // mesh comparisons below.
  util::EnvOverride env({{"SLAB_DROP", "9"}});
  // The expected offsets come from the same drop parameters the sequence uses, for 70 frames,
  // which covers index 42.
  const std::vector<float> offsets = physics::drop_offsets(70, -0.07f, 0.8f, 2.5f, 0.25f, 1.0f / 60.0f);
  const offscreen::DropSequence drop{slab::scene(), physics::Drop(-0.07f, 0.8f, 2.5f, 0.25f, 1.0f / 60.0f)};
  // The drop runs along with the frames; a frame asked again or out of order has its own offset.
  std::map<std::uint32_t, std::shared_ptr<const gem::GemMesh>> meshes;
  // Frames are asked ahead (42), back (5) and twice (5), so the sequence cannot rely on frames
  // arriving in order or only once.
  for (std::uint32_t k : {0u, 42u, 5u, 5u}) {
    meshes[k] = drop.frame_inputs(k).mesh;
    EXPECT_TRUE(testsupport::same_mesh(*meshes[k], slab::generate(slab::scene().params, offsets[k]))) << k;
    // offset() reports the offset of the frame asked last.
    EXPECT_EQ(drop.offset(), offsets[k]) << k;
  }
  // The top of the frame 0 mesh sits the first offset above the top of the frame 42 mesh.
  EXPECT_NEAR(meshes[0]->bmax.y - meshes[42]->bmax.y, offsets[0], 1e-4f) << "the offset, not SLAB_DROP, lifts the stone";
}

TEST(FrameInputs, RigLoopPlaysTheClipOnceAndRestsPastTheClips) {
  rig_import::Rigged rig;
  rig.clips.push_back({"walk", {}, 2.0f});
  offscreen::RigLoop loop{&rig, 0, 48};
  // clip_seconds is i / frames times the clip length: frame 24 of 48 on a 2 s clip gives 1 s, and
  // frame 47 stays short of 2 s, so the clip plays once without repeating its first pose.
  EXPECT_EQ(loop.clip_seconds(0), 0.0f);
  EXPECT_EQ(loop.clip_seconds(24), 1.0f);
  EXPECT_LT(loop.clip_seconds(47), 2.0f);
  // An out-of-range clip index is timed as a 1 s clip, giving 24 / 48 = 0.5 s, and building its
  // frame must not throw.
  loop.clip = 3;  // past the clips: duration 1, rest pose
  EXPECT_EQ(loop.clip_seconds(24), 0.5f);
  EXPECT_NO_THROW((void)loop.frame_inputs(24));
}

TEST(FrameInputs, TurntableTurnsOnceRound) {
  const offscreen::Turntable spin{gem::GemScene{}, 4};
  // The spin is 2π i / frames: quarter turns for 4 frames, never reaching 2π, so the loop does not
  // repeat its first frame.
  const float want[] = {0.0f, 1.5707964f, 3.1415927f, 4.712389f};
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(spin.frame_inputs(i).scene.params.spin, want[i]) << i;
  // The spin changes the mesh's vertices, not only a scene value.
  EXPECT_NE(spin.frame_inputs(0).mesh->verts, spin.frame_inputs(1).mesh->verts);
}

TEST(FrameInputs, ArcSpinPositionsRollAndDolly) {
  const gem::GemMesh subject = gem::cube(0, 1.0f, 0.3f);
  // HERO_ARC_DEG is removed for the test so the arc is set only by the values given here.
  util::EnvOverride env({{"HERO_ARC_DEG", std::nullopt}});
  offscreen::ArcSpin arc{hero::scene(232.0f, 14.0f, 6.4f), &subject, nullptr, 0.8f, 232.0f, 1, {}};
  // Ending the dolly at the starting distance means no dolly.
  arc.knobs.dist_end = arc.scene.camera.distance;
  // With a single frame arc_u is 0 rather than a division by frames - 1 = 0.
  EXPECT_EQ(arc.arc_u(0), 0.0f) << "one frame sits at the start";
  auto one = arc.frame_inputs(0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->mesh.get(), &subject) << "no roll: the subject itself, no rebuilt tree";
  // The yaw is hero::spin_yaw in degrees at u = 0, converted to radians by π / 180.
  EXPECT_FLOAT_EQ(one->scene.camera.yaw, hero::spin_yaw(0.0f, 232.0f) * 0.017453292f);
  EXPECT_EQ(one->scene.camera.distance, arc.scene.camera.distance);

  arc.frames = 5;
  // With 5 frames, frame 4 gives u = 4 / (5 - 1) = 1.
  EXPECT_EQ(arc.arc_u(4), 1.0f);
  arc.knobs.dist_end = 3.0f;
  EXPECT_FLOAT_EQ(arc.frame_inputs(4)->scene.camera.distance, 3.0f);
  // The focus follows the camera distance to the dolly's end value.
  EXPECT_FLOAT_EQ(arc.frame_inputs(4)->scene.focus, 3.0f);

  arc.knobs.roll_start = 0.5f;
  arc.knobs.roll_end = 0.2f;
  // An end at or before the start yields a span of 0.001 rather than zero or a negative span;
  // otherwise the span is end minus start, 0.75 - 0.5 = 0.25.
  EXPECT_NEAR(arc.roll_span(), 0.001f, 1e-6f) << "an end not past the start";
  arc.knobs.roll_end = 0.75f;
  EXPECT_FLOAT_EQ(arc.roll_span(), 0.25f);

  arc.knobs.roll_deg = 90.0f;
  // u = 1 lies past roll_end 0.75, so the whole 90 degrees are applied.
  auto rolled = arc.frame_inputs(4);  // u = 1: the full roll
  ASSERT_TRUE(rolled);
  const gem::GemMesh& r = *rolled->mesh;
  ASSERT_EQ(r.verts.size(), subject.verts.size());
  for (std::size_t k = 0; k < r.verts.size(); ++k) {
    EXPECT_EQ(r.verts[k].w, subject.verts[k].w) << "texture u stays";
    // A 90 degree roll maps each position (x, y) to (-y, x).
    EXPECT_NEAR(r.verts[k].x, -subject.verts[k].y, 1e-5f);
    EXPECT_NEAR(r.verts[k].y, subject.verts[k].x, 1e-5f);
    EXPECT_EQ(r.norms[k].w, subject.norms[k].w) << "texture v stays";
  }
  // The bounds are recomputed from the turned positions: new x is -old y, so the new x maximum is
  // minus the old y minimum, and the new y minimum is the old x minimum.
  EXPECT_NEAR(r.bmax.x, -subject.bmin.y, 1e-5f) << "bounds of the turned positions";
  EXPECT_NEAR(r.bmin.y, subject.bmin.x, 1e-5f);
  EXPECT_EQ(r.tris.size(), subject.tris.size());
  // A rolled mesh has its node array filled, unlike frame 0 above, which hands back the subject
  // itself.
  EXPECT_FALSE(r.nodes.empty());

  // Without a subject there is nothing to frame and frame_inputs returns an empty result.
  const offscreen::ArcSpin none{hero::scene(0, 0, 5), nullptr, nullptr, 0.8f, 0.0f, 2, {}};
  EXPECT_FALSE(none.frame_inputs(0));
}

// ----- the jobs, run by the program ------------------------------------------------------------

std::string read_text(const std::filesystem::path& p) {
  // A missing file yields an empty string, which the tests use to tell that no progress file was
  // written.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SequenceJobs : public testsupport::GpuTest {
 protected:
  testsupport::ScratchDir dir;

  // The program runs from inside the scratch folder, so relative outputs such as
  // renders/progress.json and the frame folders land there; the listed environment variables are
  // set to empty values or to "never" for the run.
  testsupport::RunResult korvane(std::vector<std::string> args) {
    testsupport::InDir in(dir.path());
    return testsupport::run(testsupport::korvane_bin(), args,
                            {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never", "PAVLUNE_URL=", "KORVANE_DENOISE="});
  }
};

TEST_F(SequenceJobs, EveryMemberWritesItsFramesAndReports) {
  struct Case {
    std::vector<std::string> args;
    std::string first, second;
    bool reports;
  };
  // The argument after the folder is the frame count; two frames must give frames 0 and 1 and
  // nothing more.
  const std::vector<Case> cases = {
      {{"--spin", "f/spin", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", false},
      {{"--canspin", "f/can", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", true},
      {{"--pavloop", "f/pav", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", false},
      {{"--tire-loop", "f/tire", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", true},
      {{"--jellyloop", "f/jelly", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", true},
      {{"--jellybuild", "f/jb", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", true},
      {{"--tire-build", "f/tb", "1", "2", "1", "16", "16"}, "frame_0000.png", "frame_0001.png", true},
      {{"--drop", "f/drop", "2", "1", "16", "16"}, "frame_000.png", "frame_001.png", true},
  };
  for (const Case& c : cases) {
    // The renders folder is cleared before each case so a progress file left by an earlier job
    // cannot satisfy or spoil this one.
    std::filesystem::remove_all(dir / "renders");
    auto r = korvane(c.args);
    ASSERT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r.err;
    const auto frames = dir / c.args[1];
    EXPECT_TRUE(std::filesystem::is_regular_file(frames / c.first)) << c.args[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(frames / c.second)) << c.args[0];
    // A 14-character first name means four-digit numbering; the drop uses three digits, so its
    // third frame would be frame_002.png.
    EXPECT_FALSE(std::filesystem::exists(frames / (c.first.size() == 14 ? "frame_0002.png" : "frame_002.png")));
    // Jobs that keep no progress file read back as an empty string.
    const std::string state = read_text(dir / "renders" / "progress.json");
    if (c.reports)
      EXPECT_NE(state.find("\"done\":2,\"total\":2"), std::string::npos) << c.args[0] << ": " << state;
    else
      EXPECT_EQ(state, "") << c.args[0] << " keeps no progress file";
  }
}

// A FIFO in the progress file's place never holds a job: the job ends on its own, with one
// warning for the whole job, and the FIFO is left as it was.
TEST_F(SequenceJobs, AFifoInPlaceOfTheProgressFileNeverHoldsTheJob) {
  testsupport::InDir in(dir.path());
  std::filesystem::create_directories(dir / "renders");
  const auto state = dir / "renders" / "progress.json";
  // Opening a FIFO for writing blocks until a reader appears, so a job that opened it as a file
  // would hang; the 180 s timeout turns that into a failure.
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  auto r = testsupport::run(testsupport::korvane_bin(), {"--drop", "dd", "2", "1", "16", "16"},
                            {"KORVANE_DRAFT=", "KORVANE_FAST=", "KORVANE_LOG_STYLE=never", "PAVLUNE_URL=", "KORVANE_DENOISE="},
                            std::chrono::seconds(180));
  ASSERT_FALSE(r.timed_out) << "the job waited on the progress FIFO";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "dd" / "frame_001.png"));
  const std::string warning = "drop: renders/progress.json is not a regular file; this job's progress is not written";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  // Finding the warning first and last at the same place, having found it at all, means it appears
  // exactly once.
  EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "one warning per job\n" << r.err;
  // The FIFO must still be there, neither replaced nor removed.
  EXPECT_TRUE(std::filesystem::is_fifo(state));
}

// The drop of the largest frame count writes its first frame as soon as the device is up: the
// simulation runs along with the frames. The job is stopped after that frame; a stall fails
// the test instead of hanging the suite.
TEST_F(SequenceJobs, DropOfAnyLengthWritesItsFirstFrameAtOnce) {
  testsupport::InDir in(dir.path());
  // The frame count is the largest 32-bit unsigned value, so the job cannot finish in the test's
  // time and must write frames as it simulates.
  auto child = util::spawn({testsupport::korvane_bin().string(),
                            {"--drop", "dd", "4294967295", "1", "16", "16"},
                            {},
                            {},
                            {},
                            {"KORVANE_DRAFT=", "KORVANE_FAST=", "PAVLUNE_URL=", "KORVANE_DENOISE="}});
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  bool written = false, ended = false;
  // The loop polls every 50 ms until the first frame appears, the process ends on its own, or 90 s
  // pass.
  while (!written && !ended && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written = std::filesystem::exists(dir / "dd" / "frame_000.png");
    auto done = child->try_wait();
    ended = done && done->has_value();
  }
  // A still-running job is killed, whether or not it wrote its frame, and then waited for so no
  // process outlives the test.
  if (!ended) ::kill(child->pid(), SIGKILL);
  (void)child->wait();
  EXPECT_TRUE(written) << (ended ? "the job ended without a first frame" : "no first frame within 90 s");
}

TEST_F(SequenceJobs, SpinLogsAFrameLineEachAndTheClosingLine) {
  auto r = korvane({"--spin", "spin", "3", "1", "16", "12"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("turntable GPU: "), std::string::npos);
  // Frame lines count from 1, so three frames log 1/3, 2/3 and 3/3.
  for (int i = 1; i <= 3; ++i) EXPECT_NE(r.err.find(fmt::format("frame {}/3 (", i)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("turntable done: 3 frames in spin"), std::string::npos);
}

TEST_F(SequenceJobs, ZeroFramesOpenTheDeviceAndReportNothingDone) {
  auto r = korvane({"--canspin", "empty", "0", "1", "16", "16"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "empty"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "empty"));
  const std::string state = read_text(dir / "renders" / "progress.json");
  EXPECT_NE(state.find("\"done\":0,\"total\":0,\"pct\":0.0"), std::string::npos) << state;
  EXPECT_NE(r.err.find("can spin: 0 frames in empty"), std::string::npos);
}

TEST_F(SequenceJobs, ZeroSizeStopsBeforeTheDevice) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--canspin", "z", "1", "1", "0", "16"},
                                              std::vector<std::string>{"--spin", "z", "1", "1", "16", "0"},
                                              std::vector<std::string>{"--drop", "z", "1", "1", "0", "0"}}) {
    auto r = korvane(args);
    // Exit code 101 with no line containing "GPU: " shows the size is checked before any adapter
    // is opened; a zero in either dimension stops the job.
    EXPECT_EQ(r.exit_code, 101) << args[0];
    EXPECT_NE(r.err.find("invalid frame size"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("GPU: "), std::string::npos) << "no adapter line: " << r.err;
  }
}

TEST_F(SequenceJobs, AFolderUnderAFileStops) {
  // plain is an ordinary file, so creating plain/frames must fail.
  std::ofstream(dir / "plain") << "x";
  auto r = korvane({"--jellybuild", "plain/frames", "1", "1", "16", "16"});
  EXPECT_EQ(r.exit_code, 101);
  // ends_with requires the folder error to be the last thing the program writes.
  EXPECT_TRUE(r.err.ends_with("create frames dir: plain/frames: Not a directory\n")) << r.err;
}


TEST_F(SequenceJobs, RigLoopAndArcSpinWriteTheirFrames) {
  testsupport::InDir in(dir.path());
  // HERO_ROLL 30 is set so the arc spin runs with a roll, and the other variables are removed for
  // this test.
  util::EnvOverride env({{"KORVANE_DRAFT", std::nullopt}, {"KORVANE_DENOISE", std::nullopt}, {"PAVLUNE_URL", std::nullopt},
                         {"HERO_ROLL", "30"}});
  rig_import::Rigged rig;  // no geometry: every frame is the empty studio
  rig.clips.push_back({"idle", {}, 1.0f});
  // The rig loop renders two frames of clip 0 into rig at 16 by 16 and reports as job rig-loop.
  offscreen::render_rig_loop(rig, 0, "rig", 2, 1, 16, 16);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "rig" / "frame_0001.png"));
  EXPECT_NE(read_text(dir / "renders" / "progress.json").find("\"job\":\"rig-loop\",\"unit\":\"frame\",\"done\":2"),
            std::string::npos);
  // The renders folder is cleared so the check at the end sees only what the arc spin writes.
  std::filesystem::remove_all(dir / "renders");

  gem::GemScene scene = hero::scene(232.0f, 14.0f, 6.4f);
  scene.render.width = 16;
  scene.render.height = 12;
  scene.render.samples = 1;
  const gem::GemMesh subject = gem::cube(3, 1.0f, 0.2f);
  offscreen::render_hero_arc_spin(scene, &subject, nullptr, nullptr, "arc", 0.8f, 232.0f, 2);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "arc" / "frame_0000.png"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "arc" / "frame_0001.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "renders" / "progress.json")) << "the arc spin keeps no progress file";
}

TEST(FrameInputs, MarkWeightsSwellThenMeltAndTheCameraFitsTheFrame) {
  // first must equal 0.12 times start exactly, while last only needs to come within 1e-3 of end.
  constexpr float K = 0.547619045f;
  const float start[16] = {K, 0, K, 0, 0, K, 0, K, K, 0, K, 0, 0, K, 0, K};
  const float end[16] = {0, K, K, 0, K, K, K, K, 0, K, K, 0, K, 0, 0, K};
  const auto first = offscreen::mark_weights(0.0f), last = offscreen::mark_weights(1.0f);
  for (int n = 0; n < 16; ++n) {
    EXPECT_EQ(first[n], 0.12f * start[n]) << n;
    EXPECT_NEAR(last[n], end[n], 1e-3f) << n;
  }
  // arc is i / (frames - 1) with one frame giving 0, as for build_time.
  EXPECT_EQ((offscreen::MarkBuild{1, "tire", 0, 0}.arc(0)), 0.0f);
  EXPECT_EQ((offscreen::MarkBuild{2, "tire", 0, 0}.arc(1)), 1.0f);
  const offscreen::MarkBuild square{3, "tire", 32, 32};
  const auto in = square.frame_inputs(2);
  const float h = std::tan(in.scene.camera.fov_y / 2.0f);
  // At 32 by 32 the camera is placed where half the vertical field of view spans 2.45, that is
  // 2.45 / tan(fov_y / 2), and the focus is set to that distance.
  EXPECT_FLOAT_EQ(in.scene.camera.distance, 2.45f / h);
  EXPECT_EQ(in.scene.focus, in.scene.camera.distance);
  EXPECT_FALSE(in.mesh->tris.empty());
  const offscreen::MarkBuild unframed{3, "tire", 0, 32};
  // With 0 in place of the first 32, the camera keeps the theme's own distance.
  EXPECT_EQ(unframed.frame_inputs(2).scene.camera.distance, mark::theme("tire").scene.camera.distance);
}

TEST_F(SequenceJobs, MarkBuildCountsEmptyFramesAsGapsAndWarnsOnAnUnknownTheme) {
  auto r = korvane({"--markbuild", "mark", "2", "1", "16", "16", "--mark-theme", "nosuch"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("mark GPU: "), std::string::npos);
  std::size_t warnings = 0;
  // Every occurrence of the unknown theme name in the error output is counted, and two frames must
  // give exactly two.
  for (std::size_t at = r.err.find("nosuch"); at != std::string::npos; at = r.err.find("nosuch", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 2u) << "one warning per frame: " << r.err;
  const bool first_empty = r.err.find("mark build: frame 0 is empty, skipped") != std::string::npos;
  // Frame 0 may come out empty; it is then skipped with no file written, yet it still counts as
  // done in the progress file.
  EXPECT_EQ(std::filesystem::exists(dir / "mark" / "frame_0000.png"), !first_empty);
  EXPECT_TRUE(std::filesystem::exists(dir / "mark" / "frame_0001.png"));
  EXPECT_NE(read_text(dir / "renders" / "progress.json").find("\"done\":2,\"total\":2"), std::string::npos);
  EXPECT_NE(r.err.find("mark build: 2 frames in mark"), std::string::npos);
}

}  // namespace
