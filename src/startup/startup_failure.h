// The failures that keep the launcher from starting, and a chosen launcher update that cannot be
// installed at exit: one bilingual message box with the failure's code, then the process ends
// with code 101. Without a display the text goes to standard error instead.
#pragma once

#include <string>
#include <string_view>

namespace zel::startup {

enum class StartupFailure {
  InstanceCheck,
  ApplicationInitialization,
  ActivationWorker,
  GameObserver,
  UpdateNotInstalled,
};

inline constexpr int kStartupFailureExitCode = 101;

std::string_view startup_failure_code(StartupFailure kind);

// The message box's text: the heading (two lines), the code, the version, the stage, the
// instructions in both languages and the help page's address for the code.
std::string startup_failure_text(StartupFailure kind);

// Shows the message box and returns when the user dismissed it. Opens the display itself when
// needed; writes the text to standard error when no display can be opened.
void show_startup_failure_dialog(StartupFailure kind);

// The dialog, then the process ends with "Zel Launcher startup failed: <code>" and code 101.
[[noreturn]] void exit_with_startup_failure(StartupFailure kind);

// Ends the process at once with code 101, its standard streams flushed. A start-up can fail while
// the launcher's own threads run (the heartbeat, the game monitor, the pools): exit handlers and
// static destructors are left out, so that the process-wide objects those threads use (the clock,
// the TLS library's state) are not torn down under them. They run only after an orderly shutdown.
[[noreturn]] void end_after_startup_failure();

}  // namespace zel::startup
