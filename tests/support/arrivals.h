// Counts arrivals from any thread (jobs that reached a point, answers that came) and waits,
// with a deadline, until a number of them arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel::testing {

class Arrivals {
 public:
  void arrive() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }

  // True once `count` arrived; false when `timeout` passed first.
  template <class Rep, class Period>
  bool wait_for(int count, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

}  // namespace zel::testing
