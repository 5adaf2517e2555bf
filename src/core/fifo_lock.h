// A lock with one permit, granted strictly in the order the waiters arrived: a released
// permit passes straight to the oldest waiter, so no late caller can overtake. Blocking
// callers (the window thread, async workers, the blocking pool) use acquire(); Asio
// coroutines use async_acquire() from core/fifo_lock_asio.h. A Permit may be released on
// any thread; the lock must outlive its permits and waiters.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/clock.h"
#include "core/result.h"
#include "core/sync_error.h"

namespace zel {

class FifoLock {
 public:
  // Proof of holding the lock; releases it when destroyed.
  class Permit {
   public:
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class FifoLock;
    explicit Permit(FifoLock* lock) noexcept : lock_(lock) {}
    FifoLock* lock_;
  };

  using GrantCallback = std::move_only_function<void(Permit)>;

  FifoLock() = default;
  FifoLock(const FifoLock&) = delete;
  FifoLock& operator=(const FifoLock&) = delete;

  // Waits as long as it takes.
  Permit acquire();

  // Waits in line until the permit comes; TimedOut at the deadline, Stopped when `stop`
  // is requested. A waiter that gives up leaves the line and never holds the permit.
  Result<Permit, SyncError> acquire(Clock::SteadyTime deadline, std::stop_token stop = {});

  // The permit only when it is free and nobody waits in line (a try never overtakes a
  // waiter); none at once otherwise.
  std::optional<Permit> try_acquire();

  // Joins the line without blocking: `on_grant` gets the permit when its turn comes, on
  // the thread that releases it (or on this thread, at once, when the lock is free). It
  // runs with no internal lock held and should only hand the permit on.
  void acquire_then(GrantCallback on_grant);

  // How many callers wait in line (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool* granted = nullptr;  // a blocking waiter's flag, on its stack
    GrantCallback on_grant;   // or a callback waiter's continuation
  };

  void release() noexcept;

  mutable std::mutex mutex_;
  std::condition_variable_any granted_;
  bool held_ = false;
  std::list<Waiter> line_;
};

}  // namespace zel
