/*
 * Publishes a headless job's progress. Progress::start records the start time, writes a zero state
 * and posts the start webhook. tick estimates the time left from the average time per unit so far,
 * logs it and rewrites the state. finish writes done = total and posts the finish webhook. Strings
 * are escaped with append_json_string and numbers formatted with fmt. Webhook posts are curl
 * children held in a function-local static list and reaped with try_wait, so nothing blocks on the
 * network.
 */
#include "progress/progress.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "logging/logging.hpp"
#include "util/env.hpp"
#include "util/fs.hpp"
#include "util/json_text.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace progress {
namespace {

// The webhook children still running; reaped by the next post and at finish, never waited for
// (waiting for any child could take a reel's ffmpeg).
std::vector<util::Child>& webhooks() {
  static std::vector<util::Child> children;
  return children;
}

// A whole number without a decimal point ("-0" written as "0").
std::string whole(float v) {
  // nearbyint rounds in the current rounding mode, round-half-to-even by default (2.5 gives 2). A
  // result of −0 compares equal to 0.0 and is written as 0, so −0.3 prints "0".
  const double r = std::nearbyint(double(v));
  return fmt::format("{:.0f}", r == 0.0 ? 0.0 : r);
}

}  // namespace

std::string format_state(std::string_view job, std::string_view unit, std::uint32_t done, std::uint32_t total, float eta_s,
                         float elapsed_s, std::string_view out) {
  // max(total, 1) turns a zero total into 0.0 instead of a division by zero; done 3 of 8 gives
  // 37.5.
  const float pct = static_cast<float>(done) / static_cast<float>(std::max<std::uint32_t>(total, 1)) * 100.0f;
  std::string s = "{\"job\":";
  util::append_json_string(s, job);
  s += ",\"unit\":";
  util::append_json_string(s, unit);
  // Job "a", unit "frame", done 3 of 8, eta 12.4, elapsed 7.6 and out "x" give
  // {"job":"a","unit":"frame","done":3,"total":8,"pct":37.5,"eta_s":12,"elapsed_s":8,"out":"x"}.
  s += fmt::format(",\"done\":{},\"total\":{},\"pct\":{:.1f},\"eta_s\":{},\"elapsed_s\":{},\"out\":", done, total, pct,
                   whole(eta_s), whole(elapsed_s));
  util::append_json_string(s, out);
  s += "}\n";
  return s;
}

namespace {

std::string body(std::string_view title, std::string_view emoji, std::string_view level, std::string_view message) {
  std::string s = "{\"title\":";
  util::append_json_string(s, title);
  s += ",\"emoji\":";
  util::append_json_string(s, emoji);
  s += ",\"level\":";
  util::append_json_string(s, level);
  s += ",\"message\":";
  util::append_json_string(s, message);
  s += '}';
  return s;
}

}  // namespace

std::string start_body(std::string_view job, std::string_view unit, std::uint32_t total, std::string_view out) {
  // An "s" is put after the unit, so 240 of unit "frame" reads "240 frames".
  return body("render started", "\U0001F3AC", "info", fmt::format("{} \u2014 {} {}s -> {}", job, total, unit, out));
}

std::string finish_body(std::string_view job, std::string_view unit, std::uint32_t total, float elapsed_s, std::string_view out) {
  return body("render done", "\u2705", "success",
              fmt::format("{} \u2014 {} {}s in {}s -> {}", job, total, unit, whole(elapsed_s), out));
}

float estimate(std::uint32_t total, std::uint32_t done, float elapsed_s) {
  // Past the total, 0 is used instead of a wrapped unsigned difference.
  const float remaining = done > total ? 0.0f : static_cast<float>(total - done);
  // With nothing done yet, the whole elapsed time counts as one unit; total 10, done 4, elapsed 20
  // gives 6 × 5 = 30 seconds.
  const float per_unit = elapsed_s / static_cast<float>(std::max<std::uint32_t>(done, 1));
  return remaining * per_unit;
}

Progress::Progress(std::string job, std::string_view unit, std::uint32_t total, std::string out)
    : job_(std::move(job)), unit_(unit), total_(total), out_(std::move(out)), started_(std::chrono::steady_clock::now()) {}

Progress Progress::start(std::string job, std::string_view unit, std::uint32_t total, std::string out) {
  Progress p(std::move(job), unit, total, std::move(out));
  // The state file is written before the webhook is spawned.
  p.write_state(0, 0.0f);
  pavlune(start_body(p.job_, p.unit_, p.total_, p.out_));
  return p;
}

float Progress::elapsed_s() const {
  return std::chrono::duration<float>(std::chrono::steady_clock::now() - started_).count();
}

void Progress::tick(std::uint32_t done) {
  const float eta = estimate(total_, done, elapsed_s());
  logging::get("korvane::progress").info("{}: {} {}/{} ({}s left)", util::utf8_lossy(job_), unit_, done, total_, whole(eta));
  write_state(done, eta);
}

void Progress::finish() {
  write_state(total_, 0.0f);
  pavlune(finish_body(job_, unit_, total_, elapsed_s(), out_));
  // Reaps the children that have already ended; the finish post just spawned is usually still
  // running.
  reap_webhooks();
}

void Progress::write_state(std::uint32_t done, float eta_s) {
  const std::string text = format_state(job_, unit_, done, total_, eta_s, elapsed_s(), out_);
  std::error_code ignored;
  // Folder creation errors are ignored; if the write then fails, the state is simply not written.
  std::filesystem::create_directories("renders", ignored);
  const std::string path(kStatePath);
  // A FIFO, a device or a folder in the file's place is never opened: a FIFO would hold the job
  // until something read it. It is named once per job; every other failure is dropped.
  if (util::write_file_atomic(path, text, util::Special::refuse) || special_warned_) return;
  struct stat st {};
  // Only something that exists and is not a regular file is named. Other failures stay silent and
  // are tried again at the next report.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    logging::get("korvane::progress")
        .warn("{}: {} is not a regular file; this job's progress is not written", util::utf8_lossy(job_), path);
    special_warned_ = true;
  }
}

void reap_webhooks() {
  auto& children = webhooks();
  std::erase_if(children, [](util::Child& c) {
    // A child is dropped when try_wait fails or reports an exit status; only those still running
    // (an empty status) are kept.
    auto status = c.try_wait();
    return !status || status->has_value();
  });
}

void pavlune(std::string_view body) {
  // Reaping first keeps the list from growing with each post.
  reap_webhooks();
  const auto url = util::env("PAVLUNE_URL");
  if (!url || !util::is_utf8(*url)) return;
  // The body travels as a curl argument. "-m 5" limits each post to five seconds, so a stuck
  // webhook ends on its own.
  util::Command curl{"curl",
                     {"-s", "-m", "5", "-X", "POST", "-H", "content-type: application/json", "-d", std::string(body), "--url", *url},
                     util::Redirect::inherit(),
                     util::Redirect::null_device(),
                     util::Redirect::null_device(),
                     {}};
  // A child that cannot be spawned is dropped without a word.
  if (auto child = util::spawn(curl)) webhooks().push_back(std::move(*child));
}

}  // namespace progress
