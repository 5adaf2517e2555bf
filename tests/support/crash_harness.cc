#include "support/crash_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fault_file_system.h"

namespace zel::testing {

CrashRun run_with_crash_at(std::size_t nth_mutating_call, const CrashWork& work) {
  const pid_t child = ::fork();
  if (child < 0) return CrashRun::Failed;
  if (child == 0) {
    FaultInjectingFileSystem fs;
    fs.crash_at_mutating(nth_mutating_call);
    bool ok = false;
    try {
      ok = work(fs);
    } catch (...) {
    }
    // _exit: the child must not run the parent's atexit handlers or flush its stdio buffers.
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return CrashRun::Crashed;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return CrashRun::Completed;
  return CrashRun::Failed;
}

std::size_t sweep_crash_points(const CrashWork& work, const std::function<void(std::size_t, CrashRun)>& check,
                               std::size_t max_calls) {
  std::size_t crashes = 0;
  for (std::size_t n = 1; n <= max_calls; ++n) {
    const CrashRun run = run_with_crash_at(n, work);
    check(n, run);
    if (run != CrashRun::Crashed) break;
    ++crashes;
  }
  return crashes;
}

}  // namespace zel::testing
