// A named thread with a stop flag: the long-lived helper threads of the launcher (the activation
// listener, the Dota 2 monitor) poll the flag on their own period and end when it is set. The
// kernel keeps at most 15 bytes of a thread's name, so tools show the name cut there; the full
// name stays in code and logs. An exception escaping the body is caught at the top of the thread
// and ends it quietly, as an ended thread. The owner (one thread) starts, stops and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/result.h"

namespace zel::os {

class BackgroundThread {
 public:
  using Body = std::function<void(const std::atomic<bool>& stop)>;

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
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace zel::os
