#include "support/crash_harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/eventually.h"
#include "support/fault_file_system.h"
#include "support/power_loss_file_system.h"
#include "support/sanitizer_runtime.h"

namespace zel::testing {

namespace {

// The report pipe of the child this process is, if it is one.
int report_fd = -1;

// The child's exit status after an orderly shutdown.
constexpr int kShutDownStatus = 75;

// The orderly stop of the work's child: the action the work set, and a request that came while
// it had none to run yet.
struct OrderlyStop {
  std::mutex lock;
  std::function<void()> action;
  bool requested = false;
  bool exiting = false;
};
OrderlyStop orderly_stop;

// As a termination signal: the stop runs on a thread of its own, never on the thread making the
// file call (that one may hold what the stop waits for).
void request_orderly_stop() {
  std::lock_guard hold(orderly_stop.lock);
  if (orderly_stop.exiting) return;
  orderly_stop.requested = true;
  if (!orderly_stop.action) return;
  std::thread([] {
    std::lock_guard stopping(orderly_stop.lock);
    // The work's own exit began meanwhile: that exit goes on.
    if (!orderly_stop.action) return;
    orderly_stop.action();
    ::_exit(kShutDownStatus);
  }).detach();
}

std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int error_of(FaultMode mode) {
  switch (mode) {
    case FaultMode::NoSpace:
      return ENOSPC;
    case FaultMode::Io:
    case FaultMode::IoThenPowerLoss:
      return EIO;
    case FaultMode::Access:
      return EACCES;
    case FaultMode::Kill:
    case FaultMode::PowerLoss:
    case FaultMode::JournaledPowerLoss:
    case FaultMode::Shutdown:
      return 0;
  }
  return 0;
}

// The child's report, one item a line: "calls N", "problem TEXT", "trace TEXT".
std::string report(std::size_t calls, const std::string& problem, const std::vector<std::string>& trace) {
  std::string text = "calls " + std::to_string(calls) + "\n";
  if (!problem.empty()) text += "problem " + problem + "\n";
  for (const std::string& line : trace) text += "trace " + line + "\n";
  return text;
}

void read_report(const std::string& text, FaultRun& run) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (line.starts_with("calls ")) {
      run.mutating_calls = std::stoul(std::string(line.substr(6)));
    } else if (line.starts_with("problem ")) {
      run.problem = std::string(line.substr(8));
    } else if (line.starts_with("trace ")) {
      run.trace.emplace_back(line.substr(6));
    } else if (line.starts_with("note ")) {
      run.notes.emplace_back(line.substr(5));
    }
  }
}

[[noreturn]] void run_child(const FaultPlan& plan, const CrashWork& work, const FaultOptions& options, int out) {
  ::alarm(static_cast<unsigned>(options.time_limit.count()));
  report_fd = out;
  std::unique_ptr<PowerLossFileSystem> power;
  std::string problem;
  try {
    if (plan.mode == FaultMode::PowerLoss || plan.mode == FaultMode::IoThenPowerLoss)
      power = std::make_unique<PowerLossFileSystem>(options.scratch);
    if (plan.mode == FaultMode::JournaledPowerLoss)
      power = std::make_unique<PowerLossFileSystem>(options.scratch, os::LinuxFileSystem::instance(),
                                                    PowerLossFileSystem::Order::MetadataFirst);
  } catch (const std::exception& error) {
    write_all(out, report(0, error.what(), {}));
    ::_exit(3);
  }
  auto fs = std::make_unique<FaultInjectingFileSystem>(power ? static_cast<os::FileSystem&>(*power)
                                                             : os::LinuxFileSystem::instance());
  if (options.trace) fs->trace_calls();
  if (power) fs->on_failed_sync([&power](int fd) { power->sync_failed(fd); });
  if (plan.nth != 0) {
    if (plan.mode == FaultMode::Shutdown) {
      fs->at_mutating(plan.nth, request_orderly_stop);
    } else if (const int error = error_of(plan.mode); error != 0) {
      fs->fail_mutating(error, plan.nth);
    } else {
      fs->crash_at_mutating(plan.nth);
      if (power) {
        fs->before_crash([&power, out] {
          std::string lost;
          if (!power->lose_unsynced(&lost)) write_all(out, report(0, "power loss: " + lost, {}));
        });
      }
    }
  }
  bool ok = false;
  try {
    ok = work(*fs);
  } catch (...) {
  }
  on_orderly_stop(nullptr);
  if (power && !power->lose_unsynced(&problem)) problem = "power loss: " + problem;
  write_all(out, report(fs->mutating_calls(), problem, fs->trace()));
  // _exit: the child must not run the parent's atexit handlers or flush its stdio buffers.
  ::_exit(ok ? 0 : 1);
}

}  // namespace

void on_orderly_stop(std::function<void()> stop) {
  if (report_fd < 0) return;
  std::lock_guard hold(orderly_stop.lock);
  orderly_stop.exiting = !stop;
  orderly_stop.action = std::move(stop);
  if (orderly_stop.action && orderly_stop.requested) {
    orderly_stop.action();
    ::_exit(kShutDownStatus);
  }
}

void note_to_parent(std::string_view line) {
  if (report_fd < 0) return;
  std::string text = "note ";
  for (const char c : line) text += c == '\n' ? ' ' : c;
  write_all(report_fd, text + "\n");
}

std::string_view fault_mode_name(FaultMode mode) {
  switch (mode) {
    case FaultMode::Kill:
      return "kill";
    case FaultMode::PowerLoss:
      return "power loss";
    case FaultMode::NoSpace:
      return "ENOSPC";
    case FaultMode::Io:
      return "EIO";
    case FaultMode::Access:
      return "EACCES";
    case FaultMode::IoThenPowerLoss:
      return "EIO then power loss";
    case FaultMode::Shutdown:
      return "orderly shutdown";
    case FaultMode::JournaledPowerLoss:
      return "journaled power loss";
  }
  return "?";
}

FaultRun run_with_fault(const FaultPlan& plan, const CrashWork& work, const FaultOptions& options) {
  FaultRun run;
  // The sanitizer runtime's own thread, once it started, takes no part in the work. A thread the
  // work before joined may still be on its way out of the kernel, its entry not yet gone: it is
  // waited for, not taken for one that runs.
  std::size_t threads = 0;
  const auto alone = [&] {
    threads = thread_count();
    return threads != 0 && threads <= 1 + kSanitizerThreads;
  };
  if (!eventually(alone, std::chrono::seconds(10))) {
    run.problem = std::to_string(threads) + " threads run in the process that forks";
    return run;
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.problem = "no pipe";
    return run;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    run.problem = "no fork";
    return run;
  }
  if (child == 0) {
    ::close(pipe_fds[0]);
    run_child(plan, work, options, pipe_fds[1]);
  }
  ::close(pipe_fds[1]);
  read_report(read_all(pipe_fds[0]), run);
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    run.outcome = CrashRun::Crashed;
  } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    run.outcome = CrashRun::Hung;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    run.outcome = CrashRun::Completed;
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == kShutDownStatus) {
    run.outcome = CrashRun::ShutDown;
  } else {
    run.outcome = CrashRun::Failed;
  }
  return run;
}

CrashRun run_with_crash_at(std::size_t nth_mutating_call, const CrashWork& work) {
  return run_with_fault(FaultPlan{FaultMode::Kill, nth_mutating_call}, work).outcome;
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
