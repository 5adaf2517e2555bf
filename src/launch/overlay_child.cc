#include "launch/overlay_child.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <thread>

namespace zel::launch {

namespace {

using namespace std::chrono_literals;

// The variables the overlay may see of the launcher's environment: where the user's files and
// runtime folders are, the language, and how to reach the display and the session bus.
constexpr std::array<std::string_view, 12> kAllowedVariables{
    "HOME",          "USER",          "LANG",           "TMPDIR",           "XDG_RUNTIME_DIR", "XDG_DATA_HOME",
    "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY",      "WAYLAND_DISPLAY", "XAUTHORITY",      "DBUS_SESSION_BUS_ADDRESS"};

// How long a termination waits past the deadline for killed processes to be gone: the kernel ends
// them within moments; a loaded machine may take seconds to run their ends.
constexpr auto kKillSettle = 10s;

// The environment's size cap, counting names, equals signs, values and terminators.
constexpr std::size_t kEnvironmentCap = 32'766;

std::chrono::milliseconds remaining_clamped(Clock::time_point deadline, Clock::time_point now,
                                            std::chrono::milliseconds most) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return std::clamp(left, std::chrono::milliseconds(1), most);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

OverlayProcessErrorClass classify_errno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return OverlayProcessErrorClass::AccessDenied;
    case ENOSYS:
    case EINVAL:
    case EOPNOTSUPP:
      return OverlayProcessErrorClass::Unsupported;
    default:
      return OverlayProcessErrorClass::Failed;
  }
}

Result<std::vector<std::string>, OverlayProcessError> overlay_environment(const char* const* launcher_environment) {
  std::vector<std::string> entries;
  for (const std::string_view name : kAllowedVariables) {
    for (const char* const* entry = launcher_environment; entry != nullptr && *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        entries.emplace_back(text);
        break;
      }
    }
  }
  // By name: entries share the '=' right after the name, and '=' sorts below every name letter.
  std::ranges::sort(entries, [](const std::string& a, const std::string& b) {
    return std::string_view(a).substr(0, a.find('=')) < std::string_view(b).substr(0, b.find('='));
  });
  std::size_t size = 0;
  for (const std::string& entry : entries) {
    if (size + entry.size() + 1 > kEnvironmentCap) return unexpected(OverlayProcessError{OverlayProcessErrorClass::Rejected, {}});
    size += entry.size() + 1;
  }
  return entries;
}

Result<OverlayChild, OverlayProcessError> OverlayChild::create(os::ProcessSpawner& spawner, LaunchTarget target,
                                                               std::shared_ptr<LaunchRegistration> registration,
                                                               os::UniqueFd working_directory,
                                                               std::vector<std::string> environment,
                                                               const ::zel::Clock& clock) {
  const auto give_up = [&](OverlayProcessErrorClass error_class) {
    if (registration) registration->release(false);
    return unexpected(OverlayProcessError{error_class, {}});
  };
  if (!target.executable || !working_directory || target.path.empty() ||
      target.path.find('\0') != std::string::npos || !target.matches)
    return give_up(OverlayProcessErrorClass::Rejected);
  // Checked before anything runs: the descriptor must still hold the verified build.
  if (!target.matches(target.executable.get())) return give_up(OverlayProcessErrorClass::Rejected);

  os::UniqueFd executable(::fcntl(target.executable.get(), F_DUPFD_CLOEXEC, 0));
  if (!executable) return give_up(classify_errno(errno));
  auto job = spawner.spawn(
      os::SpawnRequest{std::move(executable), target.path, std::move(environment), std::move(working_directory)});
  if (!job) return give_up(classify_errno(job.error().code));

  OverlayChild child;
  child.job_ = std::make_unique<os::SupervisedJob>(std::move(*job));
  child.clock_ = &clock;
  child.target_ = std::move(target);
  child.registration_ = std::move(registration);
  child.child_created_ = true;
  const pid_t pid = child.pid();
  // The checks of the held process: in its own job, ours, holding the verified executable.
  const auto held = child.job_->held_executable_identity();
  if (child.job_->group() != pid || !child.job_->owned_by_current_user() || !held ||
      !child.target_.matches(child.target_.executable.get())) {
    child.fail_started();
    return unexpected(OverlayProcessError{OverlayProcessErrorClass::Rejected, pid});
  }
  return child;
}

void OverlayChild::fail_started() {
  write_state(UserRunState::Stopping);
  fix_stop_deadline();
  request_stop(false);
  terminate();
}

OverlayChild::~OverlayChild() {
  if (!job_) return;
  write_state(UserRunState::Stopping);
  fix_stop_deadline();
  terminate();
  end();
  // Whatever still lives of the job is killed and reaped with it.
  job_.reset();
  if (registration_) std::exchange(registration_, nullptr)->release(child_created_);
  released_identity_.reset();
}

Clock::time_point OverlayChild::fix_stop_deadline() {
  if (!stop_deadline_) stop_deadline_ = clock_->steady_now() + kStopDeadline;
  return *stop_deadline_;
}

void OverlayChild::write_state(UserRunState state) {
  if (registration_ && child_created_) (void)registration_->user_run_state_set(state);
}

void OverlayChild::write_closed() {
  if (registration_) (void)registration_->user_run_state_set(UserRunState::Unknown);
}

Result<void, OverlayProcessErrorClass> OverlayChild::resume() {
  if (resumed_ || job_->released()) return unexpected(OverlayProcessErrorClass::Rejected);
  const auto held = job_->held_executable_identity();
  if (job_->group() != pid() || job_->wait_main(0ms) != os::MainState::Running || !held ||
      !target_.matches(target_.executable.get()))
    return unexpected(OverlayProcessErrorClass::Rejected);
  auto released = job_->release();
  resumed_ = true;
  if (!released) return unexpected(classify_errno(released.error().code));
  // After the exec: what runs is the held file. An overlay already ending has no image left to
  // look at (the link is gone); its end is for the next wait to report.
  const auto running = job_->running_image_identity();
  const bool ending = !running && running.error().code == ENOENT;
  if (!ending && (!running || !same_file(*held, *running))) return unexpected(OverlayProcessErrorClass::Rejected);
  if (registration_ && !(child_created_ && registration_->user_run_state_set(UserRunState::Running)))
    return unexpected(OverlayProcessErrorClass::Rejected);
  return {};
}

ChildWait OverlayChild::wait(std::chrono::milliseconds wait) {
  switch (job_->wait_main(wait)) {
    case os::MainState::Running:
      return ChildWait::Running;
    case os::MainState::Failed:
      // How the main process ended cannot be learned (its keeper was lost); whether anything of
      // the job is left still can, and decides the end (poll, terminate).
      fix_stop_deadline();
      write_state(UserRunState::Stopping);
      return ChildWait::Failed;
    case os::MainState::Exited:
      break;
  }
  if (!stop_deadline_) {
    // Ended on its own: a memory fault is told apart from any other death.
    const auto code = job_->main_exit_code();
    if (code == (os::kSignalExitFlag | SIGSEGV) || code == (os::kSignalExitFlag | SIGBUS)) access_violation_ = true;
    fix_stop_deadline();
  }
  write_state(UserRunState::Stopping);
  return ChildWait::Exited;
}

ChildPoll OverlayChild::poll(std::chrono::milliseconds wait_time) {
  const ChildWait main = wait(wait_time);
  const auto alive = job_->any_alive();
  if (!alive) {
    write_closed();
    return ChildPoll::EndedUnconfirmed;
  }
  if (main == ChildWait::Running || *alive) return ChildPoll::Running;
  // The main process has ended (or its end cannot be told) and nothing of the job is left.
  if (stop_answer_ == StopAnswer::Acknowledged && stop_deadline_ && clock_->steady_now() < *stop_deadline_)
    return release_lease() ? ChildPoll::Ended : ChildPoll::EndedUnconfirmed;
  write_closed();
  return ChildPoll::EndedUnconfirmed;
}

bool OverlayChild::release_lease() {
  if (!registration_) return true;
  auto registration = std::exchange(registration_, nullptr);
  released_identity_ = registration->user_run_lease_release();
  return released_identity_.has_value();
}

void OverlayChild::request_stop(bool acknowledged) {
  write_state(UserRunState::Stopping);
  fix_stop_deadline();
  if (stop_answer_ == StopAnswer::None && acknowledged) {
    stop_answer_ = StopAnswer::Acknowledged;
    // The overlay is asked to end itself; it has until the deadline before it is killed.
    job_->signal_all(SIGTERM);
    return;
  }
  stop_answer_ = StopAnswer::Refused;
  write_closed();
}

bool OverlayChild::terminate() {
  if (termination_done_) return false;
  termination_done_ = true;
  killed_ = true;
  write_state(UserRunState::Stopping);
  const auto deadline = fix_stop_deadline();
  // The job's keeper goes on killing until nothing of the job is left, a process forked meanwhile
  // included.
  job_->signal_all(SIGKILL);
  while (clock_->steady_now() < deadline) {
    const ChildPoll polled = poll(remaining_clamped(deadline, clock_->steady_now(), 25ms));
    if (polled == ChildPoll::Ended) return true;
    if (polled == ChildPoll::EndedUnconfirmed) break;
    std::this_thread::sleep_for(remaining_clamped(deadline, clock_->steady_now(), 10ms));
  }
  // A kill takes effect a moment after it is sent: the job is seen empty before the end is
  // reported, so that nothing of it outlives the stop. A stop the session asked for that had to
  // kill still ends confirmed once nothing of the job is left: the build it held is free again.
  job_->signal_all(SIGKILL);
  const auto alive = job_->wait_empty(kKillSettle);
  if (alive && !*alive && stop_answer_ == StopAnswer::Acknowledged && registration_ && child_created_ &&
      release_lease())
    return true;
  write_closed();
  return false;
}

void OverlayChild::end() {
  write_state(UserRunState::Stopping);
  const auto deadline = fix_stop_deadline();
  if (job_->wait_main(0ms) == os::MainState::Running) job_->kill_main();
  if (!termination_done_) {
    termination_done_ = true;
    while (clock_->steady_now() < deadline &&
           wait(remaining_clamped(deadline, clock_->steady_now(), 25ms)) == ChildWait::Running) {
    }
  }
  write_closed();
}

}  // namespace zel::launch
