#include "util/parallel.hpp"

#include <algorithm>
#include <thread>
#include <vector>

namespace util {

unsigned default_thread_count() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 64u);
}

void parallel_for(std::size_t count, unsigned threads, std::size_t min_per_task,
                  const std::function<void(std::size_t, std::size_t)>& body) {
  if (count == 0) return;
  if (threads == 0) threads = default_thread_count();
  std::size_t per = std::max<std::size_t>(min_per_task, 1);
  std::size_t tasks = std::min<std::size_t>(threads, (count + per - 1) / per);
  if (tasks <= 1) {
    body(0, count);
    return;
  }
  // The calling thread takes the first range itself.
  std::vector<std::jthread> workers;
  workers.reserve(tasks - 1);
  auto range_begin = [&](std::size_t t) { return count * t / tasks; };
  for (std::size_t t = 1; t < tasks; ++t)
    workers.emplace_back([&, t] { body(range_begin(t), range_begin(t + 1)); });
  body(0, range_begin(1));
}

}  // namespace util
