#pragma once
// Progress of a long headless job: every report rewrites "renders/progress.json" (one JSON
// object on one line) through the shared atomic writer, so a reader polling it sees a whole old
// or a whole new state, and two jobs in one folder never publish each other's half-written
// file. Something other than a regular file in its place (a FIFO, a device, a folder) is left
// alone, never waited on, with one warning per job. Start and finish are posted to the webhook
// named by PAVLUNE_URL through curl, never waited for. Nothing here ever fails a job: file and
// process errors are dropped.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace progress {

inline constexpr std::string_view kStatePath = "renders/progress.json";

// The state object with its newline. pct = done / max(total, 1) * 100 with one decimal;
// eta_s and elapsed_s rounded to whole numbers.
[[nodiscard]] std::string format_state(std::string_view job, std::string_view unit, std::uint32_t done, std::uint32_t total,
                                       float eta_s, float elapsed_s, std::string_view out);
// The webhook bodies, without a newline.
[[nodiscard]] std::string start_body(std::string_view job, std::string_view unit, std::uint32_t total, std::string_view out);
[[nodiscard]] std::string finish_body(std::string_view job, std::string_view unit, std::uint32_t total, float elapsed_s,
                                      std::string_view out);
// Seconds still to go: (total - done, or 0 past total) * elapsed / max(done, 1).
[[nodiscard]] float estimate(std::uint32_t total, std::uint32_t done, float elapsed_s);

class Progress {
 public:
  // Writes the state with done 0 and posts the start body.
  [[nodiscard]] static Progress start(std::string job, std::string_view unit, std::uint32_t total, std::string out);
  // After unit `done` (counted from 1): logs "{job}: {unit} {done}/{total} ({eta}s left)" under
  // "korvane::progress" and writes the state.
  void tick(std::uint32_t done);
  // Writes the state with done = total and posts the finish body.
  void finish();
  void write_state(std::uint32_t done, float eta_s);

 private:
  Progress(std::string job, std::string_view unit, std::uint32_t total, std::string out);
  [[nodiscard]] float elapsed_s() const;

  std::string job_;
  std::string unit_;
  std::uint32_t total_;
  std::string out_;
  std::chrono::steady_clock::time_point started_;
  bool special_warned_ = false;  // the state file's place holds something else; said once
};

// Posts `body` to PAVLUNE_URL (unset or not UTF-8: nothing) with curl: "-s" "-m" "5" "-X" "POST"
// "-H" "content-type: application/json" "-d" body "--url" address; standard output and error to
// the null device, standard input inherited. Earlier curl children that have ended are reaped.
void pavlune(std::string_view body);

// Reaps the curl children that have ended, without waiting for any.
void reap_webhooks();

}  // namespace progress
