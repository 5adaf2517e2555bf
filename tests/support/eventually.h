// Waiting in tests for a condition that another process or thread brings about and that offers
// nothing to block on (a file written by a child, a request a server logged): polled briefly,
// with a deadline generous enough for a heavily loaded machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zel::testing {

// Whether the condition came before the deadline. A condition that takes locks the awaited work
// needs as well is better asked less often (`every`).
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60),
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zel::testing
