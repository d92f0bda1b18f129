#pragma once
// The process-wide draft switch: on when KORVANE_DRAFT, or failing that KORVANE_FAST, is exactly
// "1". It lives in the environment so every part of the program and every child run sees the
// same answer. Callers lower their own quality when it is on.
#include <span>
#include <string>

namespace draft {

// Scans the argument list (entry 0 the program path); the first argument that is exactly
// "--draft" sets KORVANE_DRAFT to "1". Then, when the switch is on, logs one warning on
// "korvane::draft" that says what it does to the job about to run: the cap and the halving when
// `lowers_job` (the job takes the draft clamp), else "draft mode does not change this job".
// Called once at start-up, before any other thread exists.
void init(std::span<const std::string> args, bool lowers_job);

// Whether the switch is on; reads the environment on every call.
[[nodiscard]] bool active();

}  // namespace draft
