// The desktop's requests to end the launcher: SIGTERM (a session that logs out, a service
// manager), SIGINT (Ctrl+C in a terminal) and SIGHUP (its terminal closed). While the event loop
// runs, the first of them ends the loop the way the tray's "Exit" does, so the overlay is stopped
// and every lock released in the orderly shutdown. From then on another one, and any once the
// loop has ended, ends the process at once by the signal's own default action.
// Threads: made, disarmed and destroyed on the main thread; the first signal is handled there too,
// by the event loop.
#pragma once

#include <functional>

namespace zel::startup {

class TerminationSignals {
 public:
  // Arms the three signals; `on_first` runs on the event loop when the first of them arrives.
  explicit TerminationSignals(std::function<void()> on_first);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  // Whether one of the signals ended the loop.
  bool received() const { return received_; }

  // From now on each of the signals ends the process at once.
  void disarm();

 private:
  static int on_signal(void* data);

  std::function<void()> on_first_;
  unsigned sources_[3] = {};
  bool received_ = false;
};

}  // namespace zel::startup
