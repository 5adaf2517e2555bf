// The ways a concurrency primitive of core refuses: one closed list shared by the mutex,
// watch, once-slot, channel, FIFO lock and task handles, plus the one condition wait they
// all use. Each primitive's header says which of these it can answer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "core/clock.h"
#include "core/enum_table.h"
#include "core/result.h"

namespace zel {

enum class SyncError {
  Poisoned,    // an exception unwound through a holder of the lock
  AlreadySet,  // a once-only slot was filled before
  Full,        // a bounded channel holds its capacity
  Closed,      // the sending side closed the watch or channel
  TimedOut,    // the deadline passed first
  Stopped,     // the caller's stop token was triggered while it waited
  Aborted,     // the task was aborted (or its pool went away before it started)
  Panicked,    // the task ended by an exception, caught at its top
};

inline constexpr EnumTable<SyncError, 8> kSyncErrorWords{{{
    {SyncError::Poisoned, "poisoned"},
    {SyncError::AlreadySet, "alreadySet"},
    {SyncError::Full, "full"},
    {SyncError::Closed, "closed"},
    {SyncError::TimedOut, "timedOut"},
    {SyncError::Stopped, "stopped"},
    {SyncError::Aborted, "aborted"},
    {SyncError::Panicked, "panicked"},
}}};

// Deadlines are points on the real steady clock (condition waits cannot follow a
// FakeClock). kNoDeadline waits as long as it takes.
inline constexpr Clock::SteadyTime kNoDeadline = Clock::SteadyTime::max();

namespace detail {

// Waits on `cv` (with `lock` held) until `ready()` holds. Answers TimedOut once the
// deadline passes and Stopped once `stop` is requested, whichever comes first; a ready
// condition wins over both.
template <class Ready>
Result<void, SyncError> wait_until_ready(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                                         Clock::SteadyTime deadline, std::stop_token stop, Ready ready) {
  const bool done = deadline == kNoDeadline ? cv.wait(lock, stop, ready)
                                            : cv.wait_until(lock, stop, deadline, ready);
  if (done) return {};
  return unexpected(stop.stop_requested() ? SyncError::Stopped : SyncError::TimedOut);
}

}  // namespace detail
}  // namespace zel
