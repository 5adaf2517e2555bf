// A mutex that owns the value it guards and is poisoned for good when an exception
// unwinds through a holder: the value may be half-changed, so later lockers are refused.
// Any thread may lock; a Guard belongs to the thread that took it and must not outlive
// the mutex.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "core/result.h"
#include "core/sync_error.h"

namespace zel {

template <class T>
class PoisonableMutex {
 public:
  // Exclusive access to the value while it lives. Destroyed by stack unwinding (more
  // exceptions in flight than when it was taken), it poisons the mutex before unlocking.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_at_lock_(other.exceptions_at_lock_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    ~Guard() {
      // Comparing counts (not std::uncaught_exception()) keeps a guard taken and released
      // inside a destructor that runs during someone else's unwinding from poisoning.
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_)
        owner_->poisoned_.store(true, std::memory_order_release);
    }

    // Waits on `cv`, with the mutex released meanwhile, until `ready()` holds or the
    // deadline passes; answers ready(). The caller checks for poisoning afterwards, since
    // another holder may have been unwound while this one waited.
    template <class Ready>
    bool wait_until(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline, Ready ready) {
      return cv.wait_until(lock_, deadline, std::move(ready));
    }

    T& operator*() noexcept { return owner_->value_; }
    const T& operator*() const noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }
    const T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    Guard(PoisonableMutex& owner, std::unique_lock<std::mutex> lock)
        : owner_(&owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  template <class... Args>
  explicit PoisonableMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the mutex is free; Poisoned when an earlier holder was unwound.
  Result<Guard, SyncError> lock() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (is_poisoned()) return unexpected(SyncError::Poisoned);
    return Guard(*this, std::move(lock));
  }

  // For the rare reader that must see the state even after poisoning (a fallback
  // snapshot, diagnostics). Whatever it finds may be half-changed.
  Guard lock_ignoring_poison() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

  // Readable without the lock; once true it stays true for the life of the process.
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace zel
