// A poll that ends at a point on the steady clock instead of after a count of milliseconds, or
// only on readiness: a thread that waits without a deadline is never woken by a timer.
#pragma once

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>

namespace zel::os {

// ppoll over `entries` until one of them is ready or `until` has passed (at once when it has
// already); without `until`, until one is ready. ppoll's answer: the count of ready entries, 0 when
// the time ran out, -1 with errno on failure.
inline int poll_until(std::span<pollfd> entries, std::optional<std::chrono::steady_clock::time_point> until) {
  timespec left{};
  if (until) {
    const auto wait = std::max<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now(), {});
    left.tv_sec = static_cast<time_t>(wait.count() / 1'000'000'000);
    left.tv_nsec = static_cast<long>(wait.count() % 1'000'000'000);
  }
  return ::ppoll(entries.data(), entries.size(), until ? &left : nullptr, nullptr);
}

}  // namespace zel::os
