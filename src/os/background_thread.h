// A named thread with a stop flag: the long-lived helper threads of the launcher (the activation
// listener, the Dota 2 monitor) poll the flag on their own period and end when it is set. The
// kernel keeps at most 15 bytes of a thread's name, so tools show the name cut there; the full
// name stays in code and logs. An exception escaping the body is caught at the top of the thread
// and ends it quietly, as an ended thread. The owner (one thread) starts, stops and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "core/result.h"

namespace zel::os {

// The stop request as a body sees it: a flag to poll, and waits that end as soon as the stop is
// requested. A thread that sleeps through its period in one such wait, instead of waking every
// few milliseconds to look at the flag, costs nothing while the launcher is idle and still ends
// at once. A body written for the plain flag takes this one as it is.
class StopFlag : public std::atomic<bool> {
 public:
  StopFlag() noexcept : std::atomic<bool>(false) {}

  // For blocking waits that take a stop token (Channel::receive): they end when the stop is requested.
  std::stop_token token() const noexcept { return source_.get_token(); }
  // Sleeps until `deadline` or until the stop is requested; true when it was requested.
  bool sleep_until(std::chrono::steady_clock::time_point deadline) const;

 private:
  friend class BackgroundThread;
  void request() noexcept;

  std::stop_source source_;
};

class BackgroundThread {
 public:
  using Body = std::function<void(const StopFlag& stop)>;

  BackgroundThread() = default;
  BackgroundThread(BackgroundThread&&) noexcept = default;
  BackgroundThread& operator=(BackgroundThread&&) noexcept;
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;
  // Stops and joins a thread still running.
  ~BackgroundThread() { stop_and_join(); }

  // Starts body(stop) on a new thread named `name`; the errno value when no thread can be made.
  static Result<BackgroundThread, int> start(std::string name, Body body);

  // Sets the stop flag; the body sees it at its next check.
  void request_stop() noexcept;
  // Sets the stop flag and waits for the body to end.
  void stop_and_join() noexcept;
  bool running() const noexcept { return thread_.joinable(); }

 private:
  std::shared_ptr<StopFlag> stop_;
  std::thread thread_;
};

}  // namespace zel::os
