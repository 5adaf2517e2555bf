// A status channel that keeps every record it was sent, for tests of the lifecycle pushes. The
// pushes may come from any thread (a launch task, a watcher); a test waits for the record it
// expects instead of looking again and again. It can be closed like a page that went away, or
// made to throw like a broken bridge.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "process/lifecycle.h"

namespace zel::testing {

class RecordingChannel : public process::StatusChannel {
 public:
  bool send(std::string_view json) override {
    if (throws) throw std::runtime_error("bridge failed");
    if (!open) return false;
    {
      std::lock_guard lock(mutex_);
      sent_.emplace_back(json);
    }
    arrived_.notify_all();
    return true;
  }

  std::vector<std::string> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  // The latest record; a test that asks before anything was sent has gone wrong.
  std::string last() const {
    std::lock_guard lock(mutex_);
    if (sent_.empty()) throw std::logic_error("no record was sent");
    return sent_.back();
  }

  // Whether a record holding `text` was sent before the timeout.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] {
      return std::ranges::any_of(sent_, [&](const std::string& record) { return record.contains(text); });
    });
  }

  // While false, sends answer false and keep nothing.
  std::atomic<bool> open{true};
  // While true, sends throw.
  std::atomic<bool> throws{false};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> sent_;
};

}  // namespace zel::testing
