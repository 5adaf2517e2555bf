#include "os/process_supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "os/background_thread.h"
#include "os/job_keeper.h"
#include "os/job_keeper_image.h"
#include "os/process_table.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zel::os {

namespace {

using namespace std::chrono_literals;

// How often the spawner looks at the live jobs to remember what they hold.
constexpr auto kRememberPeriod = 1s;
// How long a new start, or the spawner's end, waits for what is left of the jobs dropped before
// it to be gone; and how long a job is ended from the thread that drops it when the spawner's
// thread no longer runs.
constexpr auto kKeeperGiveUp = 10s;
// How long a keeper asked to end its job has before the launcher kills it and ends the job
// itself: a healthy keeper takes milliseconds, one that is stopped or hung never answers.
constexpr auto kKeeperAnswer = 1s;
// How often the launcher kills what is left of a job whose keeper is gone, while it waits for
// the job to be empty: a member that forks meanwhile is killed in the next round.
constexpr auto kKillRound = 2ms;
// How many walks of the process list one look at a job takes at most to find it empty during
// which no process was started.
constexpr int kQuietWalkTries = 20;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// Whether the process behind a pidfd has ended (its pidfd turns readable then).
bool pidfd_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

using StatusRecord = zel_held_status;
using KeeperReport = zel_keeper_report;
using KeeperCommand = zel_keeper_command;

// The pipes and the socket stay clear of fds 0-2 even when the launcher runs with one of them
// closed, so that the program never keeps one of them as its standard input or output.
SysResult<UniqueFd> above_standard_fds(int fd) {
  UniqueFd owned(fd);
  if (owned.get() > 2) return owned;
  UniqueFd moved(::fcntl(owned.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) return unexpected(Errno{errno});
  return moved;
}

SysResult<std::pair<UniqueFd, UniqueFd>> above_standard_fds(int first, int second) {
  UniqueFd a(first);
  UniqueFd b(second);
  auto moved_a = above_standard_fds(a.release());
  if (!moved_a) return unexpected(moved_a.error());
  auto moved_b = above_standard_fds(b.release());
  if (!moved_b) return unexpected(moved_b.error());
  return std::pair{std::move(*moved_a), std::move(*moved_b)};
}

SysResult<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(Errno{errno});
  return above_standard_fds(fds[0], fds[1]);
}

SysResult<std::pair<UniqueFd, UniqueFd>> make_channel() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return unexpected(Errno{errno});
  return above_standard_fds(fds[0], fds[1]);
}

bool read_record(int fd, zel_held_status& record, bool& closed) {
  ssize_t n;
  do {
    n = ::read(fd, &record, sizeof(record));
  } while (n < 0 && errno == EINTR);
  closed = n == 0;
  return n == static_cast<ssize_t>(sizeof(record));
}

// The keeper's program as an in-memory file, sealed and held read-only (a file still open for
// writing cannot be executed); none when this build carries no program or the system refuses
// executable in-memory files: the keeper then runs in place in the spawner's forked child.
UniqueFd keeper_program() {
  const std::string_view image = job_keeper_image();
  if (image.empty()) return {};
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif
  UniqueFd written(::memfd_create(ZEL_KEEPER_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (!written && errno == EINVAL) written.reset(::memfd_create(ZEL_KEEPER_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!written) return {};
  for (std::size_t done = 0; done < image.size();) {
    const ssize_t n = ::write(written.get(), image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  if (::fcntl(written.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return {};
  return UniqueFd(::open(("/proc/self/fd/" + std::to_string(written.get())).c_str(), O_RDONLY | O_CLOEXEC));
}

// Everything the keeper needs, prepared before the fork.
struct KeeperStart {
  zel_keeper_plan plan;    // the descriptors as the launcher holds them
  int program = -1;        // the keeper's program; -1: run in place
  char* const* argv = nullptr;  // the keeper program's
};

// In the spawner's forked child: the keeper's own program with its descriptors where it expects
// them and nothing else of the launcher's, or, where it cannot be started, the keeper in place.
[[noreturn]] void start_keeper(const KeeperStart& start) {
  if (start.program >= 0) {
    // Out of the way first, above every number the moves below write to.
    const int from[] = {start.plan.channel, start.plan.gate, start.plan.status, start.plan.executable,
                        start.plan.working_directory, start.program};
    int moved[6];
    bool ready = true;
    for (std::size_t i = 0; i < 6 && ready; ++i) ready = (moved[i] = ::fcntl(from[i], F_DUPFD, 64)) >= 0;
    const int to[] = {ZEL_KEEPER_CHANNEL_FD, ZEL_KEEPER_GATE_FD, ZEL_KEEPER_STATUS_FD, ZEL_KEEPER_EXECUTABLE_FD,
                      ZEL_KEEPER_DIRECTORY_FD};
    for (std::size_t i = 0; i < 5 && ready; ++i) ready = ::dup2(moved[i], to[i]) == to[i];
    constexpr int kProgramFd = ZEL_KEEPER_DIRECTORY_FD + 1;
    if (ready && ::dup3(moved[5], kProgramFd, O_CLOEXEC) == kProgramFd) {
      zel_close_descriptors(kProgramFd + 1, ~0u, 0);
      ::execveat(kProgramFd, "", start.argv, start.plan.envp, AT_EMPTY_PATH);
      const zel_keeper_plan moved_plan{start.plan.launcher,    ZEL_KEEPER_CHANNEL_FD,    ZEL_KEEPER_GATE_FD,
                                       ZEL_KEEPER_STATUS_FD,   ZEL_KEEPER_EXECUTABLE_FD, ZEL_KEEPER_DIRECTORY_FD,
                                       start.plan.argv,        start.plan.envp};
      zel_keeper_run(&moved_plan);
    }
  }
  zel_keeper_run(&start.plan);
}

// ---- The launcher's side.

struct Seen {
  pid_t parent;
  pid_t session;
  unsigned long long start;
  bool ended;
};
using ProcessMap = std::map<pid_t, Seen>;

// The last pid given out in the launcher's pid namespace: it moves with every process started
// there or below, so two equal readings mean no process was started between them.
std::optional<long> last_pid_given() {
  UniqueFd file(::open((std::string(kProcRoot) + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  char text[128];
  const ssize_t n = ::read(file.get(), text, sizeof(text) - 1);
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  const char* last = std::strrchr(text, ' ');
  if (last == nullptr) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(last + 1, &end, 10);
  if (end == last + 1) return std::nullopt;
  return pid;
}

// A look at the whole process list. The list of pids is taken once, when the walk begins, and
// each process is read later: one started meanwhile is not in it. `quiet` tells whether no
// process was started during the walk, so that what it did not find did not exist.
SysResult<ProcessMap> snapshot(bool* quiet = nullptr) {
  const auto before = last_pid_given();
  ProcessMap seen;
  auto walked = for_each_process(kProcRoot, [&](const ProcessEntry& entry) {
    seen.emplace(entry.pid, Seen{entry.parent, entry.session, entry.start_time, entry.ended});
    return true;
  });
  if (!walked) return unexpected(walked.error());
  if (quiet != nullptr) *quiet = before && before == last_pid_given();
  return seen;
}

using Remembered = std::map<pid_t, unsigned long long>;

// Whether `process`, a child of the launcher, may be left of the job of `keeper`, now gone. The
// launcher is the subreaper of all it starts, so when a keeper dies its descendants come back to
// the launcher, however recently they were started. They are told from the launcher's other
// children thus: they started after the keeper, are no keeper themselves, and are not in the
// launcher's session (the program left it, and a process can only leave a session for a new one
// of its own, never join one).
bool adopted_from(pid_t pid, const Seen& process, const ProcessIdentity& keeper,
                  const std::vector<ProcessIdentity>& keepers) {
  return process.parent == ::getpid() && process.session != ::getsid(0) && process.start >= keeper.start_time &&
         std::ranges::find(keepers, ProcessIdentity{pid, process.start}) == keepers.end();
}

// The live members of a job in a snapshot: the keeper's descendants while the keeper runs; once
// it is gone, what was remembered of the job and still runs, and what came back to the launcher
// from it, with their descendants.
Remembered members_in(const ProcessMap& seen, const ProcessIdentity& keeper, const Remembered& remembered,
                      const std::vector<ProcessIdentity>& keepers) {
  const auto alive = [&](pid_t pid, unsigned long long start) {
    const auto found = seen.find(pid);
    return found != seen.end() && found->second.start == start && !found->second.ended;
  };
  Remembered roots;
  if (alive(keeper.pid, keeper.start_time)) {
    roots.emplace(keeper.pid, keeper.start_time);
  } else {
    for (const auto& [pid, start] : remembered)
      if (alive(pid, start)) roots.emplace(pid, start);
    for (const auto& [pid, process] : seen)
      if (!process.ended && adopted_from(pid, process, keeper, keepers)) roots.emplace(pid, process.start);
  }
  // The snapshot is ordered by pid, as the marking wants it.
  std::vector<zel_process_row> rows;
  rows.reserve(seen.size());
  for (const auto& [pid, process] : seen) rows.push_back({pid, process.parent, process.start, roots.contains(pid)});
  zel_mark_descendants(rows.data(), rows.size());
  Remembered members;
  for (const zel_process_row& row : rows)
    if (row.member && row.pid != keeper.pid && !seen.at(row.pid).ended) members.emplace(row.pid, row.start_time);
  return members;
}

// Whether the process still runs: it has not ended, and its pid was not given to another since.
bool is_alive(const ProcessIdentity& process) {
  std::string buffer;
  const auto entry = read_process_entry(kProcRoot, process.pid, buffer);
  return entry && entry->start_time == process.start_time && !entry->ended;
}

// Collects the exit status of a child of the launcher that has ended, through a pidfd taken
// while it still had the start time it was seen with: never another process's given the pid.
void reap_child(const ProcessIdentity& child) {
  UniqueFd pidfd(pidfd_open(child.pid));
  if (!pidfd) return;
  std::string buffer;
  const auto entry = read_process_entry(kProcRoot, child.pid, buffer);
  if (!entry || entry->start_time != child.start_time || entry->parent != ::getpid()) return;
  siginfo_t info{};
  (void)::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
}

// A look at one job: through the kernel's lists of children below its running keeper, which
// costs what the job's size costs; else (no such lists, or the keeper gone) through the whole
// process list. With the keeper gone, the members that came back to the launcher and ended are
// reaped: no one else waits for them.
SysResult<Remembered> look_at_job(const ProcessIdentity& keeper, const Remembered& remembered,
                                  const std::vector<ProcessIdentity>& keepers) {
  if (is_alive(keeper)) {
    if (auto below = descendants_of(kProcRoot, keeper.pid)) {
      Remembered members;
      for (const ProcessEntry& process : *below)
        if (!process.ended) members.emplace(process.pid, process.start_time);
      // A member leaves the keeper's tree only by ending, unless the keeper itself is ending: its
      // children are then handed on while it still reads as running, and the lists below it come
      // back short. So one remembered earlier is kept for as long as it lives.
      for (const auto& [pid, start] : remembered)
        if (!members.contains(pid) && is_alive({pid, start})) members.emplace(pid, start);
      return members;
    }
  }
  // A job found empty is let go of for good, so that answer must not come from a walk that a
  // member outran: a member listed at the start may have forked and ended before it was read,
  // leaving a child the walk never saw. Such a walk is taken again; a job found with members is
  // looked at again anyway.
  for (int walk = 0;; ++walk) {
    bool quiet = false;
    auto seen = snapshot(&quiet);
    if (!seen) return unexpected(seen.error());
    for (const auto& [pid, process] : *seen)
      if (process.ended && adopted_from(pid, process, keeper, keepers)) reap_child({pid, process.start});
    auto members = members_in(*seen, keeper, remembered, keepers);
    if (!members.empty() || quiet) return members;
    // A host that starts processes all the time may never give a quiet walk: the caller looks
    // again later rather than hearing a doubtful "empty".
    if (walk == kQuietWalkTries) return unexpected(Errno{EAGAIN});
  }
}

}  // namespace

std::uint32_t exit_code_from_wait(int how, int status) {
  if (how == CLD_EXITED) return static_cast<std::uint32_t>(status) & 0xffu;
  return kSignalExitFlag | static_cast<std::uint32_t>(status);
}

// One live job as the spawner knows it; guarded by the spawner's mutex.
struct ProcessSpawner::Entry {
  ProcessIdentity keeper;
  bool keeper_running = true;
  Remembered remembered;
  // Its owner let it go while something of it may still live: the spawner goes on ending it, and
  // tells its members, until nothing is left.
  bool dropped = false;
};

struct ProcessSpawner::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  BackgroundThread thread;
  JobMembersListener listener;
  std::vector<std::shared_ptr<Entry>> jobs;
  bool changed = false;  // the listener is owed a look
  std::vector<ProcessIdentity> told;
  // Keepers whose jobs were dropped before they could end: reaped once they have.
  std::vector<UniqueFd> abandoned;
  // Told each time the spawner lets go of a dropped job, found empty.
  std::condition_variable settled;
  UniqueFd keeper_program;
  // The launcher's children found ended at the last look (spawner thread only).
  std::vector<ProcessIdentity> ended_children;
};

namespace {

// The keepers of the jobs the spawner knows, running or not.
std::vector<ProcessIdentity> keepers_of(const std::vector<std::shared_ptr<ProcessSpawner::Entry>>& jobs) {
  std::vector<ProcessIdentity> keepers;
  for (const auto& job : jobs) keepers.push_back(job->keeper);
  return keepers;
}

// Whether a job was dropped while something of it may still live.
bool any_dropped(const ProcessSpawner::State& state) {
  return std::ranges::any_of(state.jobs, [](const auto& job) { return job->dropped; });
}

// The spawner's look at every live job: what each holds now is remembered, and the listener is
// told when the whole changed.
void remember_jobs(ProcessSpawner::State& state) {
  std::vector<std::shared_ptr<ProcessSpawner::Entry>> jobs;
  std::vector<ProcessIdentity> keepers;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.changed = false;
    jobs = state.jobs;
    keepers = keepers_of(jobs);
  }
  std::vector<ProcessIdentity> all;
  for (const auto& job : jobs) {
    Remembered remembered;
    ProcessIdentity keeper;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      remembered = job->remembered;
      keeper = job->keeper;
    }
    const bool running = is_alive(keeper);
    auto looked = look_at_job(keeper, remembered, keepers);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (looked) job->remembered = std::move(*looked);
    job->keeper_running = job->keeper_running && running;
    if (job->dropped && !job->keeper_running) {
      // What its owner could not end in time: killed again at each look, told until it is gone.
      for (const auto& [pid, start] : job->remembered)
        if (auto process = open_own_process({pid, start})) (void)pidfd_send_signal(process->get(), SIGKILL);
      if (looked && job->remembered.empty()) {
        std::erase(state.jobs, job);
        state.settled.notify_all();
        continue;
      }
    }
    if (job->keeper_running) all.push_back(job->keeper);
    for (const auto& [pid, start] : job->remembered) all.push_back({pid, start});
  }
  std::ranges::sort(all);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (all == state.told || !state.listener) return;
    state.told = all;
  }
  state.listener(all);
}

void reap_abandoned(ProcessSpawner::State& state) {
  std::vector<UniqueFd> keepers;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    keepers.swap(state.abandoned);
  }
  std::erase_if(keepers, [](const UniqueFd& keeper) {
    siginfo_t info{};
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper.get()), &info, WEXITED | WNOHANG) != 0 ||
           info.si_pid != 0;
  });
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto& keeper : keepers) state.abandoned.push_back(std::move(keeper));
}

// The launcher's children that have ended; nothing when they cannot be listed.
std::vector<ProcessIdentity> ended_children() {
  std::vector<ProcessIdentity> ended;
  // Mostly none has: one look at the launcher's children, which leaves whatever it finds for
  // whoever reaps it, spares the walk through every thread's list of children once a second.
  siginfo_t info{};
  const int looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
  if ((looked == 0 && info.si_pid == 0) || (looked != 0 && errno == ECHILD)) return ended;
  if (auto children = children_of(kProcRoot, ::getpid())) {
    for (const ProcessEntry& child : *children)
      if (child.ended) ended.push_back({child.pid, child.start_time});
  } else if (auto seen = snapshot()) {
    for (const auto& [pid, process] : *seen)
      if (process.parent == ::getpid() && process.ended) ended.push_back({pid, process.start});
  }
  std::ranges::sort(ended);
  return ended;
}

// Being the subreaper of all it starts, the launcher also takes in the orphans of its other
// children (a link opener's double fork). Whoever started a child of the launcher's own reaps it
// as soon as it ends; a child found ended at two looks in a row has no one else to reap it.
void reap_orphans(ProcessSpawner::State& state) {
  std::vector<ProcessIdentity> keepers;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    keepers = keepers_of(state.jobs);
  }
  std::vector<ProcessIdentity> ended = ended_children();
  for (const ProcessIdentity& child : ended)
    if (std::ranges::binary_search(state.ended_children, child) && std::ranges::find(keepers, child) == keepers.end())
      reap_child(child);
  state.ended_children = std::move(ended);
}

}  // namespace

ProcessSpawner::ProcessSpawner(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcessSpawner::~ProcessSpawner() {
  {
    // What was dropped is ended before the thread stops: nothing else would end it.
    std::unique_lock<std::mutex> lock(state_->mutex);
    (void)state_->settled.wait_for(lock, kKeeperGiveUp, [&] { return !any_dropped(*state_); });
  }
  state_->thread.request_stop();
  {
    // Taken once so that the thread is either before its look at the flag or already waiting.
    std::lock_guard<std::mutex> lock(state_->mutex);
  }
  state_->wake.notify_all();
  state_->thread.stop_and_join();
}

SysResult<std::shared_ptr<ProcessSpawner>> ProcessSpawner::start(JobMembersListener listener) {
  // Whatever a job's keeper leaves behind when it dies comes back here, not to the system's
  // reaper, where it could no longer be found.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return unexpected(Errno{errno});
  auto state = std::make_shared<State>();
  state->listener = std::move(listener);
  state->keeper_program = keeper_program();
  auto thread = BackgroundThread::start("zel-overlay-spawner", [state = state.get()](const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto next_look = std::chrono::steady_clock::now();
    // While a dropped job is being ended, its members are killed every round rather than once a
    // period: one that forks is caught before its child gets far.
    std::optional<std::chrono::steady_clock::time_point> next_round;
    while (!stop.load(std::memory_order_acquire)) {
      // Asleep until there is work: a spawn, a change, a look or a round that is due, or the
      // stop. The look at the launcher's own children is due once a period even when no job
      // runs: an orphan that came back ends without a word to anyone.
      state->wake.wait_until(lock, next_round ? std::min(next_look, *next_round) : next_look,
                             [&] { return !state->tasks.empty() || state->changed || stop.load(); });
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      const auto now = std::chrono::steady_clock::now();
      const bool periodic = now >= next_look;
      if (state->changed || periodic || (next_round && now >= *next_round)) {
        // A round alone leaves the period as it was: the orphans' look keeps its pace.
        if (state->changed || periodic) next_look = now + kRememberPeriod;
        const bool watching = !state->jobs.empty() || !state->abandoned.empty() || !state->told.empty();
        lock.unlock();
        if (watching) {
          remember_jobs(*state);
          reap_abandoned(*state);
        }
        if (periodic) reap_orphans(*state);
        lock.lock();
        next_round.reset();
        if (any_dropped(*state)) next_round = std::chrono::steady_clock::now() + kKillRound;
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
  auto channel = make_channel();
  if (!channel) return unexpected(channel.error());

  std::vector<std::string> argv_text{request.path};
  std::vector<char*> argv{argv_text[0].data(), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : request.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string launcher_pid = std::to_string(::getpid());
  std::vector<char*> keeper_argv{const_cast<char*>(ZEL_KEEPER_NAME), const_cast<char*>(launcher_pid.c_str()),
                                 argv_text[0].data(), nullptr};
  const KeeperStart start{zel_keeper_plan{::getpid(), channel->second.get(), gate->first.get(), status->second.get(),
                                          request.executable.get(), request.working_directory.get(), argv.data(),
                                          envp.data()},
                          state_->keeper_program.get(), keeper_argv.data()};

  struct Forked {
    pid_t pid = -1;
    int error = 0;
    UniqueFd pidfd;
    std::shared_ptr<Entry> entry;
  };
  std::promise<Forked> forked_promise;
  auto forked_future = forked_promise.get_future();
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->thread.running()) return unexpected(Errno{ESRCH});
    // A job dropped before may still be being ended: nothing of it may live once another starts.
    if (!state_->settled.wait_for(lock, kKeeperGiveUp, [&] { return !any_dropped(*state_); }))
      return unexpected(Errno{EBUSY});
    // Forked on the spawner thread, which lives as long as the launcher.
    state_->tasks.push_back([&start, &forked_promise, state = state_.get()] {
      Forked result;
      result.pid = ::fork();
      if (result.pid == 0) start_keeper(start);
      if (result.pid < 0) {
        result.error = errno;
      } else {
        // Our own unreaped child: its pid cannot be given to anyone else yet.
        result.pidfd.reset(pidfd_open(result.pid));
        if (!result.pidfd) result.error = errno;
        std::string buffer;
        const auto entry = read_process_entry(kProcRoot, result.pid, buffer);
        result.entry = std::make_shared<Entry>();
        result.entry->keeper = {result.pid, entry ? entry->start_time : 0};
        std::lock_guard<std::mutex> registry(state->mutex);
        state->jobs.push_back(result.entry);
        state->changed = true;
      }
      forked_promise.set_value(std::move(result));
    });
  }
  state_->wake.notify_all();
  Forked forked = forked_future.get();
  if (forked.pid < 0) return unexpected(Errno{forked.error});

  SupervisedJob job;
  job.spawner_ = state_;
  job.entry_ = std::move(forked.entry);
  job.keeper_ = job.entry_->keeper;
  job.keeper_pidfd_ = std::move(forked.pidfd);
  job.channel_ = std::move(channel->first);
  job.gate_ = std::move(gate->second);
  job.status_ = std::move(status->first);
  job.executable_ = std::move(request.executable);
  gate->first.reset();
  status->second.reset();
  channel->second.reset();
  if (!job.keeper_pidfd_) {
    // Without a pidfd the keeper cannot be waited on safely; end it by its pid while it is ours.
    ::kill(forked.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(forked.pid), &info, WEXITED);
    job.keeper_lost_ = false;
    job.empty_ = true;
    return unexpected(Errno{forked.error});
  }

  // The keeper's first word: the held program's pid and a pidfd on it, or why there is none.
  KeeperReport report;
  iovec io{&report, sizeof(report)};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(job.channel_.get(), &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
      job.pidfd_.reset(fd);
    }
  }
  if (n != sizeof(report) || report.kind != 'p' || !job.pidfd_) {
    // The job's destructor ends the keeper.
    return unexpected(Errno{n == sizeof(report) && report.kind == 'f' && report.first != 0 ? report.first : ECHILD});
  }
  job.pid_ = report.first;
  job.proc_dir_.reset(::open(("/proc/" + std::to_string(job.pid_)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Opened while the program still ran, the folder is its own.
  if (!job.proc_dir_ || pidfd_ended(job.pidfd_.get())) return unexpected(Errno{ESRCH});

  StatusRecord record;
  bool closed = false;
  if (!read_record(job.status_.get(), record, closed) || record.kind != 'h') {
    const int error = record.kind == 'e' && record.error != 0 ? record.error : ECHILD;
    return unexpected(Errno{error});
  }
  return job;
}

SupervisedJob::~SupervisedJob() {
  if (!entry_) return;
  const bool ended = kill_and_reap_all();
  std::lock_guard<std::mutex> lock(spawner_->mutex);
  if (ended) std::erase(spawner_->jobs, entry_);
  else entry_->dropped = true;
  spawner_->changed = true;
  spawner_->wake.notify_all();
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
  // What the program starts from now on is looked at soon rather than at the next period.
  std::lock_guard<std::mutex> lock(spawner_->mutex);
  spawner_->changed = true;
  spawner_->wake.notify_all();
  return {};
}

void SupervisedJob::reap_keeper(bool block) {
  if (!keeper_pidfd_) return;
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper_pidfd_.get()), &info,
               WEXITED | (block ? 0 : WNOHANG)) != 0 ||
      info.si_pid == 0)
    return;
  keeper_pidfd_.reset();
  if (!empty_) keeper_lost_ = true;
  std::lock_guard<std::mutex> lock(spawner_->mutex);
  entry_->keeper_running = false;
  spawner_->changed = true;
  spawner_->wake.notify_all();
}

void SupervisedJob::take_reports(std::chrono::milliseconds wait) {
  if (!channel_) return;
  pollfd entry{channel_.get(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
  if (ready <= 0) return;
  for (;;) {
    KeeperReport report;
    const ssize_t n = ::recv(channel_.get(), &report, sizeof(report), MSG_DONTWAIT);
    // A keeper that ended with commands of ours still unread makes the socket report a reset
    // once, ahead of what the keeper said before: that is read next.
    if (n < 0 && (errno == EINTR || errno == ECONNRESET)) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n != sizeof(report)) {
      // The keeper has ended; it said whether the job was empty before.
      channel_.reset();
      reap_keeper(true);
      return;
    }
    if (report.kind == 'x' && !main_ended_) {
      main_ended_ = true;
      main_exit_code_ = exit_code_from_wait(report.first, report.second);
    } else if (report.kind == 'e') {
      empty_ = true;
    }
  }
}

void SupervisedJob::send_command(char kind, int signal_number) {
  if (!channel_) return;
  const KeeperCommand command{kind, signal_number};
  (void)::send(channel_.get(), &command, sizeof(command), MSG_NOSIGNAL | MSG_DONTWAIT);
}

MainState SupervisedJob::wait_main(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (main_ended_) return MainState::Exited;
    // The keeper is gone without having told the program's end: it cannot be learned any more.
    if (keeper_lost_ || !channel_) return MainState::Failed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    take_reports(std::max(left, 0ms));
    if (!main_ended_ && !keeper_lost_ && std::chrono::steady_clock::now() >= deadline) return MainState::Running;
  }
}

bool SupervisedJob::owned_by_current_user() const {
  UniqueFd status(::openat(proc_dir_.get(), "status", O_RDONLY | O_CLOEXEC));
  if (!status) return false;
  char text[1024];
  const ssize_t n = ::read(status.get(), text, sizeof(text) - 1);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* line = std::strstr(text, "\nUid:");
  if (line == nullptr) return false;
  long real = -1, effective = -1;
  if (std::sscanf(line + 5, "%ld %ld", &real, &effective) != 2) return false;
  return real == static_cast<long>(::getuid()) && effective == static_cast<long>(::getuid());
}

SysResult<pid_t> SupervisedJob::group() const {
  const pid_t group = ::getpgid(pid_);
  // Asked by pid: the answer is the program's only while it has not ended (its keeper has not
  // reaped it, so the pid is still its own).
  if (group < 0) return unexpected(Errno{errno});
  if (!pidfd_ || pidfd_ended(pidfd_.get())) return unexpected(Errno{ESRCH});
  return group;
}

SysResult<struct stat> SupervisedJob::held_executable_identity() const {
  struct stat info {};
  if (::fstat(executable_.get(), &info) != 0) return unexpected(Errno{errno});
  return info;
}

SysResult<struct stat> SupervisedJob::running_image_identity() const {
  struct stat info {};
  if (::fstatat(proc_dir_.get(), "exe", &info, 0) != 0) return unexpected(Errno{errno == ESRCH ? ENOENT : errno});
  return info;
}

SysResult<std::vector<ProcessIdentity>> SupervisedJob::walk() {
  if (!entry_ || empty_) return std::vector<ProcessIdentity>{};
  Remembered remembered;
  std::vector<ProcessIdentity> keepers;
  {
    std::lock_guard<std::mutex> lock(spawner_->mutex);
    remembered = entry_->remembered;
    keepers = keepers_of(spawner_->jobs);
  }
  auto looked = look_at_job(keeper_, remembered, keepers);
  if (!looked) return unexpected(looked.error());
  std::vector<ProcessIdentity> members;
  std::lock_guard<std::mutex> lock(spawner_->mutex);
  entry_->remembered = std::move(*looked);
  for (const auto& [pid, start] : entry_->remembered) members.push_back({pid, start});
  spawner_->changed = true;
  spawner_->wake.notify_all();
  return members;
}

void SupervisedJob::check_keeper_answer() noexcept {
  // A keeper asked to end its job that has not within its time will not (it is stopped or hung):
  // it is killed, and the job is ended from here.
  if (kill_sent_ && keeper_pidfd_ && !empty_ && !keeper_lost_ &&
      std::chrono::steady_clock::now() >= kill_sent_at_ + kKeeperAnswer)
    kill_keeper();
}

SysResult<bool> SupervisedJob::any_alive() {
  take_reports(0ms);
  if (!entry_ || empty_) return false;
  check_keeper_answer();
  if (empty_) return false;
  if (!keeper_lost_) return true;
  auto left = walk();
  if (!left) return unexpected(left.error());
  // Once the job was to be killed, each look kills what it finds: with no keeper, nothing else
  // stops a member that forks.
  if (kill_sent_)
    for (const ProcessIdentity& member : *left)
      if (auto process = open_own_process(member)) (void)pidfd_send_signal(process->get(), SIGKILL);
  return !left->empty();
}

SysResult<bool> SupervisedJob::wait_empty(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (entry_ && !empty_ && !keeper_lost_) {
    const auto now = std::chrono::steady_clock::now();
    if (kill_sent_ && now >= kill_sent_at_ + kKeeperAnswer) {
      // The keeper has not ended its job in its time and is killed. Ending what it leaves from
      // here takes rounds of its own, which its silence must not have used up: the members it
      // forked while stopped would otherwise outlive a wait that answered "alive" after one look.
      check_keeper_answer();
      deadline = std::max(deadline, std::chrono::steady_clock::now() + wait);
      break;
    }
    if (now >= deadline) break;
    const auto until = kill_sent_ ? std::min(deadline, kill_sent_at_ + kKeeperAnswer) : deadline;
    take_reports(std::chrono::ceil<std::chrono::milliseconds>(until - now));
  }
  if (kill_sent_ && keeper_lost_) return end_without_keeper(deadline);
  return any_alive();
}

void SupervisedJob::signal_all(int signal_number) {
  take_reports(0ms);
  if (!entry_ || empty_) return;
  if (!keeper_lost_) {
    if (signal_number != SIGKILL) return send_command('S', signal_number);
    if (!std::exchange(kill_sent_, true)) {
      kill_sent_at_ = std::chrono::steady_clock::now();
      send_command('K', 0);
    }
    return;
  }
  kill_sent_ = kill_sent_ || signal_number == SIGKILL;
  // The keeper was killed: what was seen of the job is signalled by pid and start time.
  auto left = walk();
  if (!left) return;
  for (const ProcessIdentity& member : *left)
    if (auto process = open_own_process(member)) (void)pidfd_send_signal(process->get(), signal_number);
}

void SupervisedJob::kill_main() noexcept {
  if (pidfd_ && !main_ended_) (void)pidfd_send_signal(pidfd_.get(), SIGKILL);
}

std::vector<pid_t> SupervisedJob::members() {
  take_reports(0ms);
  std::vector<pid_t> pids;
  if (auto seen = walk())
    for (const ProcessIdentity& member : *seen) pids.push_back(member.pid);
  return pids;
}

void SupervisedJob::kill_keeper() noexcept {
  if (!keeper_pidfd_) return;
  // Our own child, not yet reaped: the pidfd reaches it and no other.
  (void)pidfd_send_signal(keeper_pidfd_.get(), SIGKILL);
  pollfd entry{keeper_pidfd_.get(), POLLIN, 0};
  (void)::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kKeeperAnswer).count()));
  take_reports(0ms);
  reap_keeper(false);
}

SysResult<bool> SupervisedJob::end_without_keeper(std::chrono::steady_clock::time_point give_up) noexcept {
  kill_sent_ = true;
  for (;;) {
    const auto alive = any_alive();
    if ((alive && !*alive) || std::chrono::steady_clock::now() >= give_up) return alive;
    std::this_thread::sleep_for(kKillRound);
  }
}

bool SupervisedJob::kill_and_reap_all() noexcept {
  gate_.reset();
  take_reports(0ms);
  bool ended = true;
  if (keeper_pidfd_ && !empty_) signal_all(SIGKILL);
  if (keeper_pidfd_) {
    // The keeper ends once it has emptied the job, within moments when it is healthy; one that
    // has not within its time since the kill is killed, and the job is ended without it.
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::ceil<std::chrono::milliseconds>((empty_ ? now : kill_sent_at_) + kKeeperAnswer - now);
    pollfd entry{keeper_pidfd_.get(), POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
    take_reports(0ms);
    reap_keeper(false);
    if (keeper_pidfd_ && !empty_) kill_keeper();
  }
  if (keeper_pidfd_) {
    // Still there (a kill takes effect only once the kernel lets it): the spawner reaps it once
    // it has ended, and goes on ending the job meanwhile.
    std::lock_guard<std::mutex> lock(spawner_->mutex);
    spawner_->abandoned.push_back(std::move(keeper_pidfd_));
    spawner_->wake.notify_all();
    ended = empty_;
  } else if (keeper_lost_) {
    bool spawner_runs = false;
    {
      std::lock_guard<std::mutex> lock(spawner_->mutex);
      spawner_runs = spawner_->thread.running();
    }
    // Ending a job without its keeper takes looks at the whole process list, many of them when a
    // member keeps forking. The spawner's thread takes them, so that the thread dropping the job
    // is not held for seconds; it starts no other job meanwhile. Only without it are they taken
    // here.
    if (spawner_runs) {
      ended = false;
    } else {
      const auto alive = end_without_keeper(std::chrono::steady_clock::now() + kKeeperGiveUp);
      ended = alive && !*alive;
    }
  }
  channel_.reset();
  return ended;
}

}  // namespace zel::os
