#include "startup/termination_signals.h"

#include <glib-unix.h>
#include <signal.h>

namespace zel::startup {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> on_first) : on_first_(std::move(on_first)) {
  for (int i = 0; i < 3; ++i) sources_[i] = g_unix_signal_add(kSignals[i], &TerminationSignals::on_signal, this);
}

TerminationSignals::~TerminationSignals() { disarm(); }

void TerminationSignals::disarm() {
  for (unsigned& source : sources_) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }
  // The event loop's watches are gone; the default action ends the process, without waiting for
  // a loop that no longer runs.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : kSignals) sigaction(signal_number, &action, nullptr);
}

int TerminationSignals::on_signal(void* data) {
  auto& self = *static_cast<TerminationSignals*>(data);
  self.received_ = true;
  // The watch that called is removed by its G_SOURCE_REMOVE; the others here.
  for (unsigned& source : self.sources_) {
    if (source == g_source_get_id(g_main_current_source())) source = 0;
  }
  self.disarm();
  if (self.on_first_) self.on_first_();
  return G_SOURCE_REMOVE;
}

}  // namespace zel::startup
