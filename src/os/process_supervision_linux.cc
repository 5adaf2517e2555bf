#include "os/process_supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "os/background_thread.h"
#include "os/processes.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zel::os {

namespace {

using namespace std::chrono_literals;

// What the held program tells the launcher on its status pipe: held at the gate, or the errno of
// the step that failed. After a successful exec the pipe just closes.
struct StatusRecord {
  char kind = 0;  // 'h' held, 'e' failed
  int error = 0;
};

// The pipes stay clear of fds 0-2 even when the launcher runs with one of them closed, so that
// the program never keeps one of them as its standard input or output.
SysResult<UniqueFd> above_standard_fds(int fd) {
  UniqueFd owned(fd);
  if (owned.get() > 2) return owned;
  UniqueFd moved(::fcntl(owned.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return unexpected(Errno{errno});
  return moved;
}

SysResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(Errno{errno});
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto r = above_standard_fds(read_end.release());
  if (!r) return unexpected(r.error());
  auto w = above_standard_fds(write_end.release());
  if (!w) return unexpected(w.error());
  return std::pair{std::move(*r), std::move(*w)};
}

bool read_record(int fd, StatusRecord& record, bool& closed) {
  ssize_t n;
  do {
    n = ::read(fd, &record, sizeof(record));
  } while (n < 0 && errno == EINTR);
  closed = n == 0;
  return n == static_cast<ssize_t>(sizeof(record));
}

// Everything the held program needs, prepared before the fork: between fork and exec only
// async-signal-safe calls are made, since other threads may hold locks the copy would inherit.
struct ChildPlan {
  pid_t launcher = 0;
  int executable = -1;
  int working_directory = -1;
  int gate = -1;
  int status = -1;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void fail_held(const ChildPlan& plan, int error) {
  const StatusRecord record{'e', error};
  (void)!::write(plan.status, &record, sizeof(record));
  ::_exit(127);
}

[[noreturn]] void run_held(const ChildPlan& plan) {
  if (::setsid() < 0) fail_held(plan, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_held(plan, errno);
  // The launcher may have died between the fork and the line above: the signal would never come.
  if (::getppid() != plan.launcher) ::_exit(127);
  if (::fchdir(plan.working_directory) != 0) fail_held(plan, errno);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number)
    (void)::sigaction(signal_number, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_held(plan, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) continue;
    if (::open("/dev/null", O_RDWR) != fd) fail_held(plan, EBADF);
  }
  // Every descriptor above 2 ends at the exec; the gate and status pipes and the executable are
  // among them and serve until then.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) fail_held(plan, errno);
    const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? 65536 : limit.rlim_cur;
    for (rlim_t fd = 3; fd < top; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  const StatusRecord held{'h', 0};
  if (::write(plan.status, &held, sizeof(held)) != sizeof(held)) ::_exit(127);
  char go = 0;
  ssize_t n;
  do {
    n = ::read(plan.gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || go != 'g') ::_exit(127);
  ::execveat(plan.executable, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  fail_held(plan, errno);
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::uint32_t exit_code_from_wait(int how, int status) {
  if (how == CLD_EXITED) return static_cast<std::uint32_t>(status) & 0xffu;
  return kSignalExitFlag | static_cast<std::uint32_t>(status);
}

struct ProcessSpawner::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  BackgroundThread thread;
  // Main processes of live jobs: their exit status is their job's to collect.
  std::set<pid_t> job_mains;
  bool job_started = false;
  // Zombie children of ours seen by the last sweep, by pid, with the start time that names them.
  std::map<pid_t, unsigned long long> zombies;
};

namespace {

// As the launcher is a subreaper, a process that escaped an overlay's job (it left the job's
// group before any walk saw it) comes back to the launcher when its parent dies, and stays a
// zombie for good unless the launcher collects it. Collected here: zombie children of ours that
// are outside our own session (what the launcher's libraries start stays in it, and they wait
// for their own), are no live job's main process, and were already zombies at the previous
// sweep, so that a waiter of their own had its chance.
void sweep_orphans(ProcessSpawner::State& state) {
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  std::map<pid_t, unsigned long long> zombies;
  auto walked = for_each_process(kProcRoot, [&](const ProcessEntry& entry) {
    if (entry.ended && entry.parent == self && entry.session != own_session) zombies.emplace(entry.pid, entry.start_time);
    return true;
  });
  if (!walked) return;
  std::lock_guard<std::mutex> lock(state.mutex);
  for (const auto& [pid, start] : zombies) {
    const auto before = state.zombies.find(pid);
    if (before == state.zombies.end() || before->second != start || state.job_mains.contains(pid)) continue;
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  }
  state.zombies = std::move(zombies);
}

}  // namespace

ProcessSpawner::ProcessSpawner(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcessSpawner::~ProcessSpawner() {
  state_->thread.request_stop();
  {
    // Taken once so that the thread is either before its look at the flag or already waiting.
    std::lock_guard<std::mutex> lock(state_->mutex);
  }
  state_->wake.notify_all();
  state_->thread.stop_and_join();
}

SysResult<std::shared_ptr<ProcessSpawner>> ProcessSpawner::start() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return unexpected(Errno{errno});
  auto state = std::make_shared<State>();
  auto thread = BackgroundThread::start("zel-overlay-spawner", [state = state.get()](const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto next_sweep = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_acquire)) {
      // Asleep until there is work: a spawn, a sweep that is due, or the stop. A running overlay
      // costs the launcher next to nothing, so nothing here wakes on a short period.
      const auto wake_at = state->job_started ? next_sweep : std::chrono::steady_clock::now() + 1h;
      state->wake.wait_until(lock, wake_at, [&] { return !state->tasks.empty() || stop.load(); });
      // Once an overlay ran, escaped orphans are collected: every few seconds while one runs, at
      // a slower pace after.
      if (state->job_started && std::chrono::steady_clock::now() >= next_sweep) {
        next_sweep = std::chrono::steady_clock::now() + (state->job_mains.empty() ? 30s : 5s);
        lock.unlock();
        sweep_orphans(*state);
        lock.lock();
      }
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
    }
  });
  if (!thread) return unexpected(Errno{thread.error()});
  state->thread = std::move(*thread);
  return std::shared_ptr<ProcessSpawner>(new ProcessSpawner(std::move(state)));
}

SysResult<SupervisedJob> ProcessSpawner::spawn(SpawnRequest request) {
  if (!request.executable || !request.working_directory) return unexpected(Errno{EBADF});
  // A descriptor open for writing could change the file between its check and the exec.
  const int access = ::fcntl(request.executable.get(), F_GETFL);
  if (access < 0) return unexpected(Errno{errno});
  if ((access & O_ACCMODE) != O_RDONLY) return unexpected(Errno{EBADF});
  auto gate = make_pipe();
  if (!gate) return unexpected(gate.error());
  auto status = make_pipe();
  if (!status) return unexpected(status.error());

  std::vector<std::string> argv_text{request.path};
  std::vector<char*> argv{argv_text[0].data(), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : request.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ChildPlan plan{::getpid(), request.executable.get(), request.working_directory.get(), gate->first.get(),
                 status->second.get(), argv.data(), envp.data()};

  struct Forked {
    pid_t pid = -1;
    int error = 0;
    UniqueFd pidfd;
  };
  std::promise<Forked> forked_promise;
  auto forked_future = forked_promise.get_future();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->thread.running()) return unexpected(Errno{ESRCH});
    state_->tasks.push_back([&plan, &forked_promise, state = state_.get()] {
      Forked result;
      {
        // Registered before its status can be collected by a sweep.
        std::lock_guard<std::mutex> registry(state->mutex);
        state->job_started = true;
      }
      result.pid = ::fork();
      if (result.pid == 0) run_held(plan);
      if (result.pid < 0) {
        result.error = errno;
      } else {
        {
          std::lock_guard<std::mutex> registry(state->mutex);
          state->job_mains.insert(result.pid);
        }
        // Our own unreaped child: its pid cannot be reused yet.
        result.pidfd.reset(pidfd_open(result.pid));
        if (!result.pidfd) result.error = errno;
      }
      forked_promise.set_value(std::move(result));
    });
  }
  state_->wake.notify_all();
  Forked forked = forked_future.get();
  if (forked.pid < 0) return unexpected(Errno{forked.error});

  SupervisedJob job;
  job.spawner_ = state_;
  job.pid_ = forked.pid;
  job.pidfd_ = std::move(forked.pidfd);
  job.gate_ = std::move(gate->second);
  job.status_ = std::move(status->first);
  job.executable_ = std::move(request.executable);
  gate->first.reset();
  status->second.reset();
  if (!job.pidfd_) {
    // Without a pidfd the child cannot be waited on safely; end it by its pid while it is ours.
    ::kill(forked.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(forked.pid), &info, WEXITED);
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->job_mains.erase(forked.pid);
    }
    job.pid_ = 0;
    return unexpected(Errno{forked.error});
  }
  StatusRecord record;
  bool closed = false;
  if (!read_record(job.status_.get(), record, closed) || record.kind != 'h') {
    const int error = record.kind == 'e' && record.error != 0 ? record.error : ECHILD;
    return unexpected(Errno{error});  // the job's destructor kills and reaps the child
  }
  return job;
}

SupervisedJob::~SupervisedJob() {
  if (pidfd_) kill_and_reap_all();
  if (spawner_ && pid_ != 0) {
    std::lock_guard<std::mutex> lock(spawner_->mutex);
    spawner_->job_mains.erase(pid_);
  }
}

SysResult<void> SupervisedJob::release() {
  if (released_ || !gate_) return unexpected(Errno{EALREADY});
  released_ = true;
  const char go = 'g';
  ssize_t n;
  do {
    n = ::write(gate_.get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  const int write_error = errno;
  gate_.reset();
  if (n != 1) return unexpected(Errno{write_error});
  StatusRecord record;
  bool closed = false;
  if (read_record(status_.get(), record, closed)) return unexpected(Errno{record.kind == 'e' ? record.error : EPROTO});
  status_.reset();
  if (!closed) return unexpected(Errno{EIO});
  return {};
}

MainState SupervisedJob::wait_main(std::chrono::milliseconds wait) {
  if (main_reaped_) return MainState::Exited;
  if (!pidfd_) return MainState::Failed;
  pollfd entry{pidfd_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
  if (ready == 0 || (ready < 0 && errno == EINTR)) return MainState::Running;
  if (ready < 0) return MainState::Failed;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) != 0)
    return main_reaped_ ? MainState::Exited : MainState::Failed;
  if (info.si_pid == 0) return MainState::Running;
  main_reaped_ = true;
  main_exit_code_ = exit_code_from_wait(info.si_code, info.si_status);
  return MainState::Exited;
}

bool SupervisedJob::owned_by_current_user() const {
  std::ifstream status(proc_root_ / std::to_string(pid_) / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    long real = -1, effective = -1;
    fields >> real >> effective;
    return real == static_cast<long>(::getuid()) && effective == static_cast<long>(::getuid());
  }
  return false;
}

SysResult<struct stat> SupervisedJob::held_executable_identity() const {
  struct stat info {};
  if (::fstat(executable_.get(), &info) != 0) return unexpected(Errno{errno});
  return info;
}

SysResult<struct stat> SupervisedJob::running_image_identity() const {
  struct stat info {};
  const std::string link = (proc_root_ / std::to_string(pid_) / "exe").string();
  if (::stat(link.c_str(), &info) != 0) return unexpected(Errno{errno});
  return info;
}

SysResult<void> SupervisedJob::refresh() {
  struct Seen {
    pid_t parent;
    pid_t group;
    unsigned long long start;
    bool ended;
  };
  std::map<pid_t, Seen> seen;
  auto walked = for_each_process(proc_root_, [&](const ProcessEntry& entry) {
    seen.emplace(entry.pid, Seen{entry.parent, entry.group, entry.start_time, entry.ended});
    return true;
  });
  if (!walked) return unexpected(walked.error());
  std::map<pid_t, unsigned long long> members;
  for (const auto& [pid, process] : seen) {
    const auto known = known_.find(pid);
    if (process.group == pid_ || (known != known_.end() && known->second == process.start))
      members.emplace(pid, process.start);
  }
  // Descendants of members, to any depth, whatever group they moved to.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, process] : seen) {
      if (!members.contains(pid) && members.contains(process.parent)) {
        members.emplace(pid, process.start);
        grew = true;
      }
    }
  }
  group_seen_ = std::ranges::any_of(members, [&](const auto& member) { return seen.at(member.first).group == pid_; });
  ended_.clear();
  alive_.clear();
  for (const auto& [pid, start] : members) (seen.at(pid).ended ? ended_ : alive_).push_back(pid);
  known_ = std::move(members);
  return {};
}

void SupervisedJob::reap() {
  siginfo_t info{};
  if (!main_reaped_ && pidfd_ &&
      ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0) {
    main_reaped_ = true;
    main_exit_code_ = exit_code_from_wait(info.si_code, info.si_status);
  }
  for (;;) {
    info = {};
    if (::waitid(P_PGID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
    if (info.si_pid == pid_ && !main_reaped_) {
      main_reaped_ = true;
      main_exit_code_ = exit_code_from_wait(info.si_code, info.si_status);
    }
  }
  // Members that left the group: only those last seen as zombies, whose pid cannot have been
  // given to anyone else yet. Those that are not our children are their parent's to collect.
  for (const pid_t pid : ended_) {
    if (pid == pid_) continue;
    info = {};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid)
      known_.erase(pid);
  }
}

SysResult<bool> SupervisedJob::any_alive() {
  if (!pidfd_) return false;
  reap();
  auto refreshed = refresh();
  if (!refreshed) return unexpected(refreshed.error());
  reap();
  return !alive_.empty();
}

void SupervisedJob::signal_all(int signal_number) {
  if (!pidfd_) return;
  if (!main_reaped_) (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal_number, nullptr, 0);
  const bool refreshed = refresh().has_value();
  // The group's number cannot be given to another process while the unreaped main process or a
  // member of the group still holds it; once neither does, signalling it could hit a stranger.
  if (!main_reaped_ || (refreshed && group_seen_)) (void)::kill(-pid_, signal_number);
  if (!refreshed) return;
  for (const pid_t pid : alive_) (void)::kill(pid, signal_number);
}

std::vector<pid_t> SupervisedJob::members() {
  (void)refresh();
  return alive_;
}

void SupervisedJob::kill_and_reap_all() noexcept {
  gate_.reset();
  // SIGKILL cannot be caught; a few rounds catch a process forked while the previous round ran.
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    signal_all(SIGKILL);
    const auto alive = any_alive();
    if ((alive && !*alive) || std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(2ms);
  }
  if (!main_reaped_) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED) == 0) {
      main_reaped_ = true;
      main_exit_code_ = exit_code_from_wait(info.si_code, info.si_status);
    }
  }
  pidfd_.reset();
}

}  // namespace zel::os
