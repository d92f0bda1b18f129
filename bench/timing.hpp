#pragma once
// Timing for the benchmarks: the fastest of several runs, the figure least disturbed by the rest
// of the machine.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <vector>

namespace bench {

// Runs `work(run)` `runs` times and returns the fastest wall time in milliseconds. `work` may take
// the run index or nothing; when it returns bool, false stops the timing early (it has printed its
// error) and the result is negative.
template <class F>
double best_ms(int runs, F&& work) {
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    if constexpr (std::invocable<F&, int>) {
      if constexpr (std::same_as<std::invoke_result_t<F&, int>, bool>) ok = work(run); else work(run);
    } else {
      if constexpr (std::same_as<std::invoke_result_t<F&>, bool>) ok = work(); else work();
    }
    if (!ok) return -1.0;
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Runs `work(run)` (or `work()`) `runs` times and returns the median wall time in milliseconds:
// the figure the speed goals are stated in.
template <class F>
double median_ms(int runs, F&& work) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    if constexpr (std::invocable<F&, int>) work(run); else work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times.empty() ? 0.0 : times[times.size() / 2];
}

}  // namespace bench
