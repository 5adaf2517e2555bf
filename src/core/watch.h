// A value with a version that grows by one at every change, and waiting for the next
// change. Any thread may set, read or wait; every waiter wakes at a change and at close.
// Share it through a shared_ptr; the sending side calls close() when it goes away.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "core/sync_error.h"

namespace zel {

template <class T>
class Watch {
 public:
  struct Snapshot {
    T value;
    std::uint64_t version;
  };

  // The initial value has version 0.
  explicit Watch(T initial) : value_(std::move(initial)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  Snapshot read() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {value_, version_};
  }

  // Replaces the value and answers the new version; Closed after close().
  Result<std::uint64_t, SyncError> set(T value) {
    return modify([&value](T& current) { current = std::move(value); });
  }

  // Runs change(value) under the lock and answers the new version; Closed after close().
  // Should `change` throw, the version still moves on so that no waiter keeps trusting a
  // value that may have been partly changed; the exception then propagates.
  template <class Change>
  Result<std::uint64_t, SyncError> modify(Change&& change) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return unexpected(SyncError::Closed);
    struct Publish {
      Watch& watch;
      ~Publish() {
        ++watch.version_;
        watch.changed_.notify_all();
      }
    } publish{*this};
    std::forward<Change>(change)(value_);
    return version_ + 1;
  }

  // Answers the value as soon as its version differs from `since` (at once when it
  // already does). Otherwise Closed once the watch is closed, TimedOut at the deadline,
  // Stopped when `stop` is requested. A change made before close() is still delivered.
  Result<Snapshot, SyncError> wait_changed(std::uint64_t since, Clock::SteadyTime deadline = kNoDeadline,
                                           std::stop_token stop = {}) const {
    std::unique_lock<std::mutex> lock(mutex_);
    auto waited = detail::wait_until_ready(changed_, lock, deadline, std::move(stop),
                                           [&] { return version_ != since || closed_; });
    if (!waited) return unexpected(waited.error());
    if (version_ == since) return unexpected(SyncError::Closed);
    return Snapshot{value_, version_};
  }

  // Refuses later changes and wakes every waiter; the last value stays readable.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace zel
