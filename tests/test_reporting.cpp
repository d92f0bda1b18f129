// Progress file and webhook, telemetry log and session report, motion check: the pure
// formatters on fixed values, and the outside programs through stand-ins first on PATH.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "motioncheck/motioncheck.hpp"
#include "progress/progress.hpp"
#include "support/fifo.hpp"
#include "support/log_capture.hpp"
#include "support/support.hpp"
#include "support/workdir.hpp"
#include "telemetry/telemetry.hpp"
#include "util/env.hpp"
#include "util/png.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits on newlines without keeping them; a trailing newline adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// A scratch folder holding `name` as a link to the argument recorder, first on PATH.
struct FakeTool {
  testsupport::ScratchDir dir;
  fs::path bin = dir / "bin";
  fs::path tool;
  std::optional<util::EnvOverride> path;
  explicit FakeTool(const std::string& name) {
    fs::create_directories(bin);
    tool = bin / name;
    // A copy, not a link: the recorder names its files after its own executable.
    fs::copy_file(testsupport::bin_dir() / "argv_recorder", tool);
    // Puts the scratch bin folder before /usr/bin and /bin, so programs started while this
    // FakeTool lives find the recorder copy before any real tool of that name.
    path.emplace(std::initializer_list<util::EnvOverride::Var>{{"PATH", bin.string() + ":/usr/bin:/bin"}});
  }
  // The recorder appends one line per run to <tool>.args, so the size of runs() counts the runs so
  // far.
  [[nodiscard]] std::vector<std::string> runs() const { return lines_of(slurp(tool.string() + ".args")); }
};

// Joins the arguments as JSON strings separated by spaces, the form of one .args line; {"-s", "5"}
// gives "-s" "5" with the quotes.
std::string quoted(std::initializer_list<std::string> args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + json(a).dump();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST(Progress, StateTable) {
  // pct is done / total * 100 with one decimal; total 0 divides by 1, giving 500.0 for 5 done.
  // Values past total are not clamped (12 of 10 gives 120.0), and 1 of 3 gives 33.3. eta_s and
  // elapsed_s are rounded to whole seconds: 7.6 -> 8, 3.8 -> 4, 12.4 -> 12.
  struct Case { std::uint32_t done, total; float eta, elapsed; const char* want_tail; };
  for (const auto& c : {Case{0, 0, 0, 0, R"("done":0,"total":0,"pct":0.0,"eta_s":0,"elapsed_s":0,)"},
                        {5, 0, 0, 12.4f, R"("done":5,"total":0,"pct":500.0,"eta_s":0,"elapsed_s":12,)"},
                        {12, 10, 0, 3, R"("done":12,"total":10,"pct":120.0,"eta_s":0,"elapsed_s":3,)"},
                        {1, 3, 7.6f, 3.8f, R"("done":1,"total":3,"pct":33.3,"eta_s":8,"elapsed_s":4,)"}}) {
    const std::string s = progress::format_state("job", "frame", c.done, c.total, c.eta, c.elapsed, "out");
    EXPECT_EQ(s, std::string(R"({"job":"job","unit":"frame",)") + c.want_tail + R"("out":"out"})" + "\n");
  }
  // estimate(total, done, elapsed) is elapsed / max(done, 1) * (total - done). For example (10, 4,
  // 2) gives 2 / 4 * 6 = 3, and (10, 1, 2) gives 2 * 9 = 18.
  EXPECT_EQ(progress::estimate(10, 12, 5.0f), 0.0f) << "past the total";
  EXPECT_EQ(progress::estimate(10, 0, 2.0f), 20.0f) << "done 0 divides by 1";
  EXPECT_EQ(progress::estimate(10, 1, 2.0f), 18.0f);
  EXPECT_EQ(progress::estimate(10, 4, 2.0f), 3.0f);
  // Awkward labels still make valid JSON and read back as written (a bad byte as U+FFFD).
  const std::string label = "a\"b\\c\nd\xff";
  const auto back = json::parse(progress::format_state(label, "frame", 0, 1, 0, 0, label));
  EXPECT_EQ(back["job"], "a\"b\\c\nd\xef\xbf\xbd");
  EXPECT_EQ(back["out"], back["job"]);
  // The webhook body built from the same awkward label must parse as a JSON object too.
  EXPECT_NO_THROW({
    const auto body = json::parse(progress::start_body(label, "frame", 3, label));
    EXPECT_TRUE(body.is_object());
  });
}

TEST(Progress, WebhookBodiesAndArguments) {
  EXPECT_EQ(progress::start_body("can-spin", "frame", 48, "renders/x"),
            "{\"title\":\"render started\",\"emoji\":\"\U0001F3AC\",\"level\":\"info\",\"message\":\"can-spin \u2014 48 frames -> renders/x\"}");
  // The finish message rounds the 61.6 seconds to 62s.
  EXPECT_EQ(progress::finish_body("can-spin", "frame", 48, 61.6f, "renders/x"),
            "{\"title\":\"render done\",\"emoji\":\"\u2705\",\"level\":\"success\",\"message\":\"can-spin \u2014 48 frames in 62s -> renders/x\"}");

  FakeTool curl("curl");
  testsupport::InDir in(curl.dir.path());
  {
    // The URL always follows --url as a separate argument, so a value shaped like a curl option is
    // still only the URL. An unset PAVLUNE_URL sends nothing, but an empty one still runs curl
    // with an empty URL, hence two recorded runs.
    util::EnvOverride url({{"PAVLUNE_URL", "-o/etc/passwd"}});
    progress::pavlune("{\"a\":1}");
  }
  {
    util::EnvOverride unset({{"PAVLUNE_URL", std::nullopt}});
    progress::pavlune("unset");
  }
  {
    util::EnvOverride empty({{"PAVLUNE_URL", ""}});
    progress::pavlune("empty");
  }
  // The children are never waited for by the reporter: wait here until both have written.
  for (int i = 0; i < 200 && curl.runs().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  progress::reap_webhooks();
  // The two children run side by side: their lines may come in either order.
  EXPECT_THAT(curl.runs(),
              testing::UnorderedElementsAre(quoted({"-s", "-m", "5", "-X", "POST", "-H", "content-type: application/json", "-d",
                                                    "{\"a\":1}", "--url", "-o/etc/passwd"}),
                                            quoted({"-s", "-m", "5", "-X", "POST", "-H", "content-type: application/json", "-d",
                                                    "empty", "--url", ""})));
}

// renders/progress.json is written by start, tick and finish even with the progress logger at
// warn. start writes done 0 with zero ETA and elapsed, and finish sets done to the total. The
// logger level is put back before the checks, so a failing check cannot leave it raised.
TEST(Progress, StartTickFinishWriteTheFileAtAnyLogLevel) {
  testsupport::ScratchDir dir;
  testsupport::InDir in(dir.path());
  util::EnvOverride no_hook({{"PAVLUNE_URL", std::nullopt}});
  auto& log = logging::get("korvane::progress");
  const auto level = log.level();
  log.set_level(spdlog::level::warn);
  auto p = progress::Progress::start("tire-loop", "frame", 2, "renders/t");
  auto state = json::parse(slurp("renders/progress.json"));
  EXPECT_EQ(state["done"], 0);
  EXPECT_EQ(state["eta_s"], 0);
  EXPECT_EQ(state["elapsed_s"], 0);
  p.tick(1);
  EXPECT_EQ(json::parse(slurp("renders/progress.json"))["done"], 1);
  p.finish();
  state = json::parse(slurp("renders/progress.json"));
  log.set_level(level);
  EXPECT_EQ(state["done"], 2);
  EXPECT_THAT(slurp("renders/progress.json"), HasSubstr(R"("done":2,"total":2,"pct":100.0,"eta_s":0,)"));
  // Only progress.json remains in renders, so writing it leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator("renders"), {}), 1) << "no temporary left";
}

// Something other than a regular file in the state file's place never holds a job: it is left
// as it is, with one warning for the whole job, and the next job's regular file is written again.
TEST(Progress, ASpecialFileInTheStatePlaceIsSkippedWithOneWarning) {
  testsupport::ScratchDir dir;
  testsupport::InDir in(dir.path());
  util::EnvOverride no_hook({{"PAVLUNE_URL", std::nullopt}});
  testsupport::LogCapture log("korvane::progress");
  const fs::path state(progress::kStatePath);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0); }},
      {"device", [&] { fs::create_symlink("/dev/null", state); }},
      {"folder", [&] { fs::create_directories(state); }},
  };
  const std::string warning =
      "warning drop: renders/progress.json is not a regular file; this job's progress is not written";
  for (const Case& c : cases) {
    // Each case starts from an empty renders folder and plants one special file at the state path.
    // Its type is taken with symlink_status, so the device case must stay a symlink.
    fs::remove_all("renders");
    fs::create_directories("renders");
    c.make();
    const auto type = fs::symlink_status(state).type();
    const std::size_t before = log.text().size();
    // The job runs start, three ticks and finish, and must end within ten seconds with the state
    // path handed to ends_within.
    EXPECT_TRUE(testsupport::ends_within(std::chrono::seconds(10), {state}, [] {
      auto p = progress::Progress::start("drop", "frame", 3, "renders/dd");
      for (std::uint32_t i = 1; i <= 3; ++i) p.tick(i);
      p.finish();
    })) << c.what << ": the job waited on the state file";
    const std::string fresh = log.text().substr(before);
    // Four fresh lines mean the three ticks' own log lines plus a single warning for the whole
    // job, not one per write.
    EXPECT_EQ(lines_of(fresh).size(), 4u) << c.what << "\n" << fresh;  // three ticks and one warning
    EXPECT_THAT(fresh, HasSubstr(warning + "\n")) << c.what;
    EXPECT_EQ(fs::symlink_status(state).type(), type) << c.what;
  }
  fs::remove_all("renders");
  const std::size_t before = log.text().size();
  // With renders removed, the next job recreates the folder and writes a regular state file with
  // no warning.
  progress::Progress::start("drop", "frame", 1, "renders/dd").finish();
  EXPECT_EQ(log.text().substr(before), "");
  EXPECT_EQ(json::parse(slurp(state))["done"], 1);
}

// Two jobs in one folder, each ticking 500 times, while this process reads the file: every read
// is one whole state.
TEST(Progress, TwoWritersNeverPublishAHalfFile) {
  // Two forked children each tick 500 times into the same state file while the parent keeps
  // reading it. json::accept must accept every read, so a partly written file would count as bad.
  // The logger is set to warn before forking and put back to info after.
  testsupport::ScratchDir dir;
  testsupport::InDir in(dir.path());
  util::EnvOverride no_hook({{"PAVLUNE_URL", std::nullopt}});
  logging::get("korvane::progress").set_level(spdlog::level::warn);
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      auto p = progress::Progress::start(fmt::format("job{}", k), "frame", 500, "out");
      for (std::uint32_t i = 1; i <= 500; ++i) p.tick(i);
      p.finish();
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  int reads = 0, bad = 0;
  // waitpid with WNOHANG returns 0 only while a child still runs, so the loop ends once both
  // children have exited; the final waitpid calls return at once for children already reaped here.
  auto running = [&] {
    for (pid_t k : kids)
      if (::waitpid(k, nullptr, WNOHANG) == 0) return true;
    return false;
  };
  while (running()) {
    std::ifstream file("renders/progress.json", std::ios::binary);
    // A failed open skips the count and the loop tries again until both children have exited.
    if (!file) continue;  // not written yet
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    ++reads;
    if (!json::accept(text)) ++bad;
  }
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  logging::get("korvane::progress").set_level(spdlog::level::info);
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0) << "of " << reads << " reads";
}

// ---------------------------------------------------------------------------------------------
// Telemetry

TEST(Telemetry, RecordLine) {
  // The record is one JSON line of timestamp, command, scene, tier, frames, milliseconds, ok and
  // note. ok is true here, and false below for 0 frames with note "lathe".
  EXPECT_EQ(telemetry::format_record(1700000000, "reel", "scenes/a.json", "final", 240, 61500, ""),
            R"({"ts":1700000000,"cmd":"reel","scene":"scenes/a.json","tier":"final","frames":240,"ms":61500,"ok":true,"note":""})");
  // whole_ms truncates: 61.500999999 seconds gives 61500, not 61501.
  EXPECT_EQ(telemetry::whole_ms(std::chrono::nanoseconds(61'500'999'999)), 61500u);
  const std::string path = "a\"b\\c\xfe.json";
  const auto back = json::parse(telemetry::format_record(0, "reel-shot", path, "draft", 0, 5, "lathe"));
  EXPECT_EQ(back["scene"], "a\"b\\c\xef\xbf\xbd.json");
  EXPECT_EQ(back["ok"], false);
}

TEST(Telemetry, ReportTable) {
  // rec builds one log record, with ok true exactly when frames is nonzero.
  auto rec = [](std::string_view cmd, std::string_view tier, long long frames, long long ms, std::string_view scene) {
    return fmt::format(R"({{"ts":1,"cmd":"{}","scene":"{}","tier":"{}","frames":{},"ms":{},"ok":{},"note":""}})", cmd, scene,
                       tier, frames, ms, frames != 0 ? "true" : "false");
  };
  struct Case { std::string log, want; };
  // One megabyte of spaces inside braces is still not counted, like the blank, non-JSON and
  // cut-off lines before it.
  const std::string big(std::size_t(1) << 20, ' ');
  // In the third case CRLF endings are read, and the 0-frame record counts as one failure. Totals
  // are 62000 ms, 62.0s, and 240 frames, 62000 / 240 = 258 ms per frame. The slowest list sorts by
  // milliseconds.
  const std::vector<Case> cases = {
      {"", "session-report: empty log\n"},
      {"\n\n  \nnot json\n{\"a\":\n" + std::string("{") + big + "}\n", "session-report: empty log\n"},
      {rec("reel", "final", 240, 61500, "a.json") + "\r\n" + rec("reel-shot", "draft", 0, 500, "b.json") + "\n",
       "session-report (2 renders, 62.0s total)\n  240 frames, 258 ms/frame avg\n  \u26a0 1 failed render(s)\n"
       "  tier draft      1 runs  0.5s\n  tier final      1 runs  61.5s\n  slowest:\n"
       "     61500ms  reel final 240f  a.json\n       500ms  reel-shot draft 0f  b.json\n"},
      // Counts that are not non-negative integers read 0; "ok":"no" is no failure; other shapes count.
      {R"({"ms":1.5,"frames":-3,"ok":"no"})" "\n" R"([1,2])" "\n" R"({"ms":7,"tier":"weird","cmd":5})" "\n",
       "session-report (3 renders, 0.0s total)\n  slowest:\n         7ms  ? weird 0f  \n         0ms  ? ? 0f  \n"
       "         0ms  ? ? 0f  \n"},
      // Seven records, ties in file order, five shown; a bad byte is read lossily.
      {rec("a", "preview", 1, 10, "1") + "\n" + rec("b", "preview", 1, 30, "2") + "\n" + rec("c", "preview", 1, 10, "3") + "\n" +
           rec("d", "preview", 1, 30, "4") + "\n" + rec("e", "preview", 1, 5, "5") + "\n" + rec("f", "preview", 1, 10, "6\xff") +
           "\n" + rec("g", "preview", 1, 1, "7"),
       "session-report (7 renders, 0.1s total)\n  7 frames, 14 ms/frame avg\n  tier preview    7 runs  0.1s\n  slowest:\n"
       "        30ms  b preview 1f  2\n        30ms  d preview 1f  4\n        10ms  a preview 1f  1\n"
       "        10ms  c preview 1f  3\n        10ms  f preview 1f  6\xef\xbf\xbd\n"},
      {R"({"ms":18446744073709551615,"frames":1})" "\n" R"({"ms":5,"frames":1})" "\n",
       "session-report (2 renders, 18446744073709552.0s total)\n  2 frames, 9223372036854775808 ms/frame avg\n  slowest:\n"
       "    18446744073709551615ms  ? ? 1f  \n         5ms  ? ? 1f  \n"},
  };
  // In the seven-record case, 96 ms gives 0.1s and 96 / 7 gives 14 ms per frame. Only five are
  // listed, ties in file order. With the largest 64-bit count, the slowest list prints it exactly
  // while the total and average lose their last digits.
  for (const auto& c : cases) {
    std::istringstream in(c.log);
    EXPECT_EQ(telemetry::summarize(in), c.want) << c.log.substr(0, 200);
  }
}

// One record from this process, then four forked children append 200 records each with a
// 300-character scene. The log must hold exactly 1 + 4 * 200 = 801 lines, each parsing on its own,
// and --session-report must count the same 801.
TEST(Telemetry, TimerAppendsAndProcessesNeverInterleave) {
  testsupport::ScratchDir dir;
  testsupport::InDir in(dir.path());
  telemetry::Timer::start("reel", "x\"y.json", "final").done(3, "");
  constexpr int kProcs = 4, kEach = 200;
  std::vector<pid_t> kids;
  for (int k = 0; k < kProcs; ++k) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // Raises the telemetry logger to warn in each child only.
      logging::get("korvane::telemetry").set_level(spdlog::level::warn);
      for (int i = 0; i < kEach; ++i) telemetry::Timer::start("reel-shot", std::string(300, 'p'), "draft").done(i, "lathe");
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) ::waitpid(k, nullptr, 0);
  const auto lines = lines_of(slurp(std::string(telemetry::kLogPath)));
  ASSERT_EQ(lines.size(), std::size_t(1 + kProcs * kEach));
  for (const auto& l : lines) ASSERT_TRUE(json::accept(l)) << l;
  EXPECT_EQ(json::parse(lines[0])["scene"], "x\"y.json");

  auto r = testsupport::run(testsupport::korvane_bin(), {"--session-report"});
  EXPECT_THAT(r.out, HasSubstr("session-report (801 renders"));
}

// A log that is missing or is no readable file is no telemetry, not an empty log; a FIFO there
// is not waited on.
TEST(Telemetry, NoLogSaysSo) {
  testsupport::ScratchDir dir;
  testsupport::InDir in(dir.path());
  const std::string log(telemetry::kLogPath);
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"a folder", [&] { std::filesystem::create_directories(log); }},
      {"a FIFO", [&] {
         std::filesystem::create_directories("renders");
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts with renders removed. The report runs as its own process under a 15-second
    // limit, so a blocking open shows as timed_out rather than a hang.
    std::filesystem::remove_all("renders");
    c.make();
    auto r = testsupport::run(testsupport::korvane_bin(), {"--session-report"}, {}, std::chrono::seconds(15));
    ASSERT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.exit_code, 0) << c.what;
    EXPECT_EQ(r.out, "session-report: no telemetry yet (renders/.telemetry.jsonl)\n") << c.what;
  }
}

// A FIFO in the log's place never holds a finished job: the record is dropped, not waited on.
TEST(Telemetry, TimerDoesNotWaitOnAFifoLog) {
  testsupport::ScratchDir dir;
  testsupport::InDir in(dir.path());
  const std::string log(telemetry::kLogPath);
  std::filesystem::create_directories("renders");
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  // done() runs on its own thread so the test can stop waiting after ten seconds.
  auto done = std::async(std::launch::async, [] { telemetry::Timer::start("reel", "a.json", "draft").done(1, ""); });
  const bool ended = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!ended) {
    // A reader's open lets a writer blocked in open go on, so a failure cannot hang the suite.
    int fd = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    done.wait();
    if (fd >= 0) ::close(fd);
  }
  EXPECT_TRUE(ended);
}

// ---------------------------------------------------------------------------------------------
// Motion check

TEST(MotionCheck, AnalysisTable) {
  // Over six deltas, max is 20 and mean is 40.05 / 6 = 6.675. Indices are zero-based: the 0.05 at
  // position 2 counts as stalled and the 20 at position 4 as a spike. In the sparkline 20 gets the
  // full block, each 5 a low bar and 0.05 the lowest.
  auto a = motioncheck::analyse({5, 5, 0.05f, 5, 20, 5});
  EXPECT_EQ(a.max, 20.0f);
  EXPECT_FLOAT_EQ(a.mean, 6.675f);
  EXPECT_EQ(a.stalled, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(a.spikes, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(a.sparkline, "\u2583\u2583\u2581\u2583\u2588\u2583");

  // An all-zero series reports neither stalls nor spikes, although zeros beside a nonzero value do
  // count as stalls below.
  auto zeros = motioncheck::analyse({0, 0, 0});
  EXPECT_EQ(zeros.sparkline, "\u2581\u2581\u2581");
  EXPECT_TRUE(zeros.stalled.empty() && zeros.spikes.empty());
  EXPECT_THAT(motioncheck::report("d", zeros), HasSubstr("  stalled: none\n  spikes: none\n"));

  std::vector<float> hundred(100, 1.0f);
  auto h = motioncheck::analyse(hundred);
  // A long series is squeezed to 72 characters, each three bytes in UTF-8.
  EXPECT_EQ(h.sparkline.size(), 72u * 3) << "72 three-byte characters";

  std::vector<float> stalls(21, 0.0f);
  stalls[0] = 1.0f;
  auto s = motioncheck::analyse(stalls);
  // brief shows the first 16 indices and counts the rest: 20 stalled frames show 1 to 16 and "+4
  // more".
  EXPECT_EQ(motioncheck::brief(s.stalled), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16 \u2026 (+4 more)");
  EXPECT_THAT(motioncheck::report("d", s), HasSubstr("  STALLED (motion ~0) at frames: 1,2,3"));
}

TEST(MotionCheck, ParseKeepsOnlyReadValues) {
  // Only YAVG lines whose value parses fully as a number after trimming spaces and a trailing CR
  // are kept, 3e0 included. Other keys, non-numbers and junk lines are dropped.
  const std::vector<std::string> lines = {"frame:0 pts:1", "lavfi.signalstats.YAVG=1.5\r", "  lavfi.signalstats.YAVG= 2 ",
                                          "lavfi.signalstats.YAVG=abc", "lavfi.signalstats.YMAX=9", "\xff\xfe junk",
                                          "lavfi.signalstats.YAVG=3e0"};
  EXPECT_EQ(motioncheck::parse(lines), (std::vector<float>{1.5f, 2.0f, 3.0f}));
}

TEST(MotionCheck, FakeFfmpegGetsThePatternAndNoFfmpegIsSaid) {
  FakeTool ffmpeg("ffmpeg");
  // The YAVG lines in <tool>.stdout are what the report reads: deltas 1 and 4 give mean 2.5.
  std::ofstream(ffmpeg.tool.string() + ".stdout") << "lavfi.signalstats.YAVG=1\nlavfi.signalstats.YAVG=4\n";
  // The folder name holds %, which must reach ffmpeg doubled as %% so only frame_%04d acts as a
  // pattern.
  const std::string dir = (ffmpeg.dir / "50%").string();
  auto r = testsupport::run(testsupport::korvane_bin(), {"--motioncheck", dir},
                            {"PATH=" + ffmpeg.bin.string() + ":/usr/bin:/bin"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.out, HasSubstr("motioncheck " + dir + "\n  2 frame-deltas  min=1.0000 mean=2.5000 max=4.0000\n"));
  ASSERT_EQ(ffmpeg.runs().size(), 1u);
  EXPECT_EQ(ffmpeg.runs()[0], quoted({"-loglevel", "error", "-i", ffmpeg.dir.path().string() + "/50%%/frame_%04d.png", "-vf",
                                      "tblend=all_mode=difference,format=gray,signalstats,metadata=print:file=-", "-f", "null",
                                      "-"}));
  // With PATH on an empty folder ffmpeg cannot start: the command still exits 0 with empty stdout
  // and gives the reason on stderr.
  auto none = testsupport::run(testsupport::korvane_bin(), {"--motioncheck", dir}, {"PATH=" + (ffmpeg.dir / "empty").string()});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("motioncheck: ffmpeg not run (start ffmpeg: No such file or directory)"));
}

TEST(MotionCheck, RealFfmpegOverFourFramesInAPercentFolder) {
  testsupport::ScratchDir scratch;
  const fs::path dir = scratch / "50%";
  fs::create_directories(dir);
  // Four flat 16x16 frames at levels 0, 40, 80 and 120 give three differences between neighbours,
  // hence three deltas.
  for (int f = 0; f < 4; ++f) {
    std::vector<std::uint8_t> rgb(16 * 16 * 3, std::uint8_t(f * 40));
    ASSERT_TRUE(util::write_png(dir / fmt::format("frame_{:04}.png", f), rgb, 16, 16, 3));
  }
  auto r = testsupport::run(testsupport::korvane_bin(), {"--motioncheck", dir.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  3 frame-deltas")) << r.out << r.err;
}

}  // namespace
