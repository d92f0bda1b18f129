#include "draft/draft.hpp"

#include <algorithm>

#include "logging/logging.hpp"
#include "util/env.hpp"

namespace draft {

void init(std::span<const std::string> args) {
  if (std::ranges::find(args, std::string_view("--draft")) != args.end()) util::set_env("KORVANE_DRAFT", "1");
  if (active()) {
    logging::get("korvane::draft").warn("DRAFT MODE: spp capped at 64, resolution halved, volumes go march. Validate, never ship.");
  }
}

bool active() {
  if (util::env_on("KORVANE_DRAFT")) return true;
  return util::env_on("KORVANE_FAST");
}

}  // namespace draft
