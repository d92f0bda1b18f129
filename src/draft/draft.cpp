/*
 * Sets and reads a process-wide draft switch kept in the environment; init must run first so that
 * a "--draft" flag is already in the environment when the switch is checked.
 */
#include "draft/draft.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "util/env.hpp"

namespace draft {

void init(std::span<const std::string> args, bool lowers_job) {
  if (std::ranges::find(args, std::string_view("--draft")) != args.end()) util::set_env("KORVANE_DRAFT", "1");
  // Checked after the flag is applied, so a switch already on in the environment also warns.
  if (!active()) return;
  auto& log = logging::get("korvane::draft");
  if (lowers_job)
    log.warn("DRAFT MODE: spp capped at 64, resolution halved, volumes go march. Validate, never ship.");
  else
    log.warn("draft mode does not change this job");
}

bool active() {
  // KORVANE_FAST is read only when KORVANE_DRAFT is not on.
  if (util::env_on("KORVANE_DRAFT")) return true;
  return util::env_on("KORVANE_FAST");
}

}  // namespace draft
