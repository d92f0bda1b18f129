#pragma once
// Splitting a pure CPU loop over threads. Every index is handled by exactly one call of the body
// and the body must only write what belongs to its own indices, so the result never depends on
// the thread count.
#include <cstddef>
#include <functional>

namespace util {

// Threads used when a caller passes 0: the machine's hardware threads (at least 1, at most 64).
[[nodiscard]] unsigned default_thread_count();

// Calls body(begin, end) on consecutive ranges covering [0, count), on up to `threads` threads
// (0 = default_thread_count()). Ranges hold at least `min_per_task` indices, so small loops stay
// on the calling thread. Returns once every range is done.
void parallel_for(std::size_t count, unsigned threads, std::size_t min_per_task,
                  const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace util
