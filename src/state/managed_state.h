// The application's managed state: the long-lived services that commands reach by type.
// Start-up places each service once before the window exists; the window's setup hook
// adds the update services later, while commands may already be reading, so reads and
// the rare placement share one reader-writer lock. Any thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zel::state {

class ManagedState {
 public:
  ManagedState() = default;
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  // Places the service under its type. Placing a type twice is a programming error
  // that would leave two services answering for one role: the process ends.
  template <class T>
  void manage(std::shared_ptr<T> service) {
    std::unique_lock lock(mutex_);
    const auto [slot, inserted] = services_.try_emplace(key_of<T>(), std::move(service));
    if (!inserted) fail_placed_twice();
  }

  // The service of that type, or null while none was placed.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    const auto found = services_.find(key_of<T>());
    if (found == services_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  // One address per type, usable for types that are only declared here: commands look
  // up services whose libraries come later in the link order.
  template <class T>
  static const void* key_of() {
    static constexpr char kKey = 0;
    return &kKey;
  }

  [[noreturn]] static void fail_placed_twice() {
    std::fputs("managed state already holds a service of this type\n", stderr);
    std::abort();
  }

  mutable std::shared_mutex mutex_;
  std::unordered_map<const void*, std::shared_ptr<void>> services_;
};

}  // namespace zel::state
