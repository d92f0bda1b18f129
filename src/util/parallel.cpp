#include "util/parallel.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace util {
namespace {

// Worker threads started once and kept for the process, so a loop split many times a frame
// does not pay for thread starts. A caller waiting for its ranges runs queued ranges itself,
// which also keeps a loop split inside another split from waiting on itself.
class Pool {
 public:
  explicit Pool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
  }

  void run(std::size_t tasks, const std::function<void(std::size_t)>& task) {
    std::size_t remaining = tasks - 1;
    {
      std::lock_guard lock(mutex_);
      for (std::size_t t = 1; t < tasks; ++t) {
        queue_.push_back([&, t] {
          task(t);
          std::lock_guard done_lock(mutex_);
          --remaining;
          done_.notify_all();
        });
      }
    }
    wake_.notify_all();
    task(0);
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return remaining == 0 || !queue_.empty(); });
        if (remaining == 0) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::jthread> threads_;  // last: joined before the rest is destroyed
};

Pool& pool() {
  static Pool instance(default_thread_count() - 1);
  return instance;
}

}  // namespace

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
  auto begin = [&](std::size_t t) { return count * t / tasks; };
  pool().run(tasks, [&](std::size_t t) { body(begin(t), begin(t + 1)); });
}

}  // namespace util
