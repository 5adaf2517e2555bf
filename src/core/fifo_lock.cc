/*
 * Grants a single permit through one line shared by blocking and callback waiters. A caller takes
 * the permit directly only when it is free and the line is empty; otherwise a release hands it
 * over.
 */
#include "core/fifo_lock.h"

#include <utility>

namespace zel {

FifoLock::Permit::Permit(Permit&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}

FifoLock::Permit& FifoLock::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (lock_ != nullptr) lock_->release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

FifoLock::Permit::~Permit() {
  if (lock_ != nullptr) lock_->release();
}

FifoLock::Permit FifoLock::acquire() {
  // Without a deadline or a stop token the wait cannot be refused.
  return std::move(*acquire(kNoDeadline));
}

Result<FifoLock::Permit, SyncError> FifoLock::acquire(Clock::SteadyTime deadline, std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!held_ && line_.empty()) {
    held_ = true;
    return Permit(this);
  }
  // release() sets this flag and removes the waiter under one hold of the mutex, so no pointer to
  // this stack frame outlives the call.
  bool granted = false;
  auto place = line_.insert(line_.end(), Waiter{&granted, {}});
  auto waited = detail::wait_until_ready(granted_, lock, deadline, std::move(stop), [&] { return granted; });
  if (!waited) {
    // Not granted, so still in line: release() erases a waiter only when it grants.
    line_.erase(place);
    return unexpected(waited.error());
  }
  return Permit(this);
}

std::optional<FifoLock::Permit> FifoLock::try_acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_ || !line_.empty()) return std::nullopt;
  held_ = true;
  return Permit(this);
}

void FifoLock::acquire_then(GrantCallback on_grant) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (held_ || !line_.empty()) {
      line_.push_back(Waiter{nullptr, std::move(on_grant)});
      return;
    }
    held_ = true;
  }
  // Called after unlocking, because a callback that drops its permit enters release(), which locks
  // mutex_ again. Since held_ is already true, callers arriving meanwhile queue up.
  on_grant(Permit(this));
}

std::size_t FifoLock::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return line_.size();
}

void FifoLock::release() noexcept {
  GrantCallback hand_over;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line_.empty()) {
      held_ = false;
      return;
    }
    // The permit passes straight to the oldest waiter; held_ stays true.
    Waiter next = std::move(line_.front());
    line_.pop_front();
    if (next.granted == nullptr) {
      hand_over = std::move(next.on_grant);
    } else {
      *next.granted = true;
      // Blocking waiters share this condition variable: waking just one could pick a waiter whose
      // flag is still false and leave the granted one asleep.
      granted_.notify_all();
    }
  }
  // Empty after a blocking waiter was granted. A callback that drops the permit at once nests
  // another release() inside this one.
  if (hand_over) hand_over(Permit(this));
}

}  // namespace zel
