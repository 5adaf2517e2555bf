// A bounded first-in first-out channel: many producers send without ever blocking (a
// full or closed channel refuses), receivers block up to a deadline. Any thread may call
// any member; share it through a shared_ptr. Either side may close it: later sends are
// refused, and what was already sent is still received before receivers see Closed.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>
#include <utility>

#include "core/clock.h"
#include "core/result.h"
#include "core/sync_error.h"

namespace zel {

template <class T>
class Channel {
 public:
  // Holds at most `capacity` values (at least one).
  explicit Channel(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues the value; Full when the channel holds its capacity, Closed after close().
  // A refused value is dropped.
  Result<void, SyncError> try_send(T value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return unexpected(SyncError::Closed);
      if (queue_.size() >= capacity_) return unexpected(SyncError::Full);
      queue_.push_back(std::move(value));
    }
    arrived_.notify_one();
    return {};
  }

  // The oldest value. When none is queued: Closed once the channel is closed, TimedOut at
  // the deadline, Stopped when `stop` is requested.
  Result<T, SyncError> receive(Clock::SteadyTime deadline = kNoDeadline, std::stop_token stop = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto waited = detail::wait_until_ready(arrived_, lock, deadline, std::move(stop),
                                           [&] { return !queue_.empty() || closed_; });
    if (!waited) return unexpected(waited.error());
    if (queue_.empty()) return unexpected(SyncError::Closed);
    T value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  void close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    arrived_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any arrived_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace zel
