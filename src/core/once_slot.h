// A slot filled at most once and read-only afterwards. Any thread may set or read;
// reads never block, and a setter that loses the race waits for the winner, so once
// set() has answered (either way) get() sees the value.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "core/result.h"
#include "core/sync_error.h"

namespace zel {

template <class T>
class OnceSlot {
 public:
  OnceSlot() = default;
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // Fills the slot; AlreadySet (and the value is dropped) when it was filled before.
  Result<void, SyncError> set(T value) {
    std::lock_guard<std::mutex> lock(set_mutex_);
    if (ready_.load(std::memory_order_relaxed)) return unexpected(SyncError::AlreadySet);
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return {};
  }

  // The value, or nullptr while the slot is empty. The pointer stays valid as long as
  // the slot lives.
  const T* get() const noexcept {
    return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr;
  }

  bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex set_mutex_;  // serialises setters only
  std::atomic<bool> ready_{false};
  std::optional<T> value_;  // written once under set_mutex_, before ready_ turns true
};

}  // namespace zel
