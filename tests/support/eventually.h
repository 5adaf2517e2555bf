// Waiting in tests for a condition that another process or thread brings about and that offers
// nothing to block on (a file written by a child, a request a server logged): polled briefly,
// with a deadline generous enough for a heavily loaded machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zel::testing {

// Whether the condition came before the deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zel::testing
