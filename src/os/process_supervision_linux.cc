#include "os/process_supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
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
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <thread>

#include "os/background_thread.h"
#include "os/job_hold.h"
#include "os/job_keeper.h"
#include "os/job_keeper_image.h"
#include "os/job_timing.h"
#include "os/poll_until.h"
#include "os/process_table.h"
#include "os/random.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zel::os {

namespace {

using namespace std::chrono_literals;
using namespace job_timing;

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
using Clock = std::chrono::steady_clock;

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
    const bool with_cgroup = start.plan.cgroup >= 0;
    const int from[] = {start.plan.channel,           start.plan.gate, start.plan.status, start.plan.executable,
                        start.plan.working_directory, start.program,   start.plan.cgroup};
    const std::size_t count = with_cgroup ? 7 : 6;
    int moved[7];
    bool ready = true;
    for (std::size_t i = 0; i < count && ready; ++i) ready = (moved[i] = ::fcntl(from[i], F_DUPFD, 64)) >= 0;
    const int to[] = {ZEL_KEEPER_CHANNEL_FD, ZEL_KEEPER_GATE_FD, ZEL_KEEPER_STATUS_FD, ZEL_KEEPER_EXECUTABLE_FD,
                      ZEL_KEEPER_DIRECTORY_FD};
    for (std::size_t i = 0; i < 5 && ready; ++i) ready = ::dup2(moved[i], to[i]) == to[i];
    if (ready && with_cgroup) ready = ::dup2(moved[6], ZEL_KEEPER_CGROUP_FD) == ZEL_KEEPER_CGROUP_FD;
    if (ready && !with_cgroup) (void)::close(ZEL_KEEPER_CGROUP_FD);
    constexpr int kProgramFd = ZEL_KEEPER_CGROUP_FD + 1;
    if (ready && ::dup3(moved[5], kProgramFd, O_CLOEXEC) == kProgramFd) {
      zel_close_descriptors(kProgramFd + 1, ~0u, 0);
      ::execveat(kProgramFd, "", start.argv, start.plan.envp, AT_EMPTY_PATH);
      const zel_keeper_plan moved_plan{start.plan.launcher,
                                       ZEL_KEEPER_CHANNEL_FD,
                                       ZEL_KEEPER_GATE_FD,
                                       ZEL_KEEPER_STATUS_FD,
                                       ZEL_KEEPER_EXECUTABLE_FD,
                                       ZEL_KEEPER_DIRECTORY_FD,
                                       with_cgroup ? ZEL_KEEPER_CGROUP_FD : -1,
                                       start.plan.moves_in,
                                       start.plan.argv,
                                       start.plan.envp};
      zel_keeper_run(&moved_plan);
    }
  }
  zel_keeper_run(&start.plan);
}

// A number no other launcher's job cgroup is likely to carry; the clock's where no random
// bytes can be had.
std::string random_digits() {
  std::array<std::uint8_t, 8> bytes{};
  std::uint64_t value = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  if (fill_random(bytes)) {
    value = 0;
    for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  }
  return std::to_string(value);
}

// ---- Process trees, without a keeper's help.

// The processes by pid with the start time each was seen with.
using MemberMap = std::map<pid_t, unsigned long long>;

ProcessIdentity identity_of(const ProcessEntry& entry) { return {entry.pid, entry.start_time}; }

// The process's stat as it is now, when it is still the process `process` names (alive or ended
// and not yet reaped); nothing otherwise.
std::optional<ProcessEntry> entry_now(const ProcessIdentity& process) {
  std::string buffer;
  auto entry = read_process_entry(kProcRoot, process.pid, buffer);
  if (!entry || entry->start_time != process.start_time) return std::nullopt;
  entry->name = {};
  return entry;
}

// Whether the process runs and has not begun to end: once it has, what it held is being handed on
// to another parent even before it reads as ended.
bool holds_its_children(pid_t pid) {
  UniqueFd proc(::open(kProcRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  char text[1024];
  zel_proc_stat stat{};
  constexpr unsigned long kExiting = 0x4;  // the kernel's PF_EXITING
  return proc && zel_proc_stat_read(proc.get(), pid, text, sizeof(text), &stat) && !zel_proc_stat_ended(&stat) &&
         (stat.flags & kExiting) == 0;
}

// The processes below `root`, ended ones included: through the kernel's lists of children, which
// costs what the tree's size costs, or one look at every process where the kernel keeps none.
std::optional<std::vector<ProcessEntry>> tree_below(pid_t root) {
  if (auto found = descendants_of(kProcRoot, root)) return found;
  std::vector<ProcessEntry> all;
  auto walked = for_each_process(kProcRoot, [&](const ProcessEntry& entry) {
    all.push_back(entry);
    all.back().name = {};
    return true;
  });
  if (!walked) return std::nullopt;
  std::ranges::sort(all, {}, &ProcessEntry::pid);
  std::vector<zel_process_row> rows;
  rows.reserve(all.size());
  for (const ProcessEntry& entry : all) rows.push_back({entry.pid, entry.parent, entry.start_time, entry.pid == root});
  zel_mark_descendants(rows.data(), rows.size());
  std::vector<ProcessEntry> below;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (rows[i].member && all[i].pid != root) below.push_back(all[i]);
  return below;
}

// One look at the processes of a job, ended ones included; nothing when it cannot be taken.
using JobLook = std::function<std::optional<std::vector<ProcessEntry>>()>;

// Kills every live process that looks find: each is stopped first, look after look until a look
// finds exactly the processes the look before did (ended ones included). A stopped process
// cannot fork (a fork under way when the stop comes either fails or has put its child in the
// parent's list already), nor end and hand its children on, so by then every member is one the
// looks found. Then all are killed. Each process is signalled through a pidfd taken while it
// still had the start time it was found with; what it answers are the pidfds of the killed, to
// wait for their end.
std::vector<UniqueFd> stop_then_kill(const JobLook& look, std::set<ProcessIdentity>& ended_by_us) {
  std::map<ProcessIdentity, UniqueFd> stopped;
  std::set<ProcessIdentity> last_look;
  for (int looks = 0; looks < kMostStopLooks; ++looks) {
    const auto found = look();
    if (!found) break;
    std::set<ProcessIdentity> this_look;
    for (const ProcessEntry& entry : *found) {
      const ProcessIdentity process = identity_of(entry);
      this_look.insert(process);
      if (entry.ended || stopped.contains(process)) continue;
      if (auto pidfd = open_own_process(process)) {
        (void)pidfd_send_signal(pidfd->get(), SIGSTOP);
        stopped.emplace(process, std::move(*pidfd));
      }
    }
    if (looks > 0 && this_look == last_look) break;
    last_look = std::move(this_look);
  }
  std::vector<UniqueFd> killed;
  for (auto& [process, pidfd] : stopped) {
    (void)pidfd_send_signal(pidfd.get(), SIGKILL);
    ended_by_us.insert(process);
    killed.push_back(std::move(pidfd));
  }
  return killed;
}

// Drops the pidfds whose processes have ended, waiting until `deadline` at most for the others;
// whether none is left.
bool wait_all_ended(std::vector<UniqueFd>& processes, Clock::time_point deadline) {
  for (;;) {
    std::erase_if(processes, [](const UniqueFd& process) { return pidfd_ended(process.get()); });
    if (processes.empty()) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    std::vector<pollfd> watched;
    for (const UniqueFd& process : processes) watched.push_back({process.get(), POLLIN, 0});
    (void)::poll(watched.data(), watched.size(), static_cast<int>(left.count()));
  }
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

// The launcher's own children, ended ones included; nothing when they cannot be listed.
std::optional<std::vector<ProcessEntry>> launcher_children() {
  if (auto children = children_of(kProcRoot, ::getpid())) return children;
  std::vector<ProcessEntry> children;
  auto walked = for_each_process(kProcRoot, [&](const ProcessEntry& entry) {
    if (entry.parent == ::getpid()) {
      children.push_back(entry);
      children.back().name = {};
    }
    return true;
  });
  if (!walked) return std::nullopt;
  return children;
}

}  // namespace

std::uint32_t exit_code_from_wait(int how, int status) {
  if (how == CLD_EXITED) return static_cast<std::uint32_t>(status) & 0xffu;
  return kSignalExitFlag | static_cast<std::uint32_t>(status);
}

// ---- One job.

// One job, shared by its owner (a SupervisedJob) and the spawner, which looks at it while it runs
// and finishes its end once its owner dropped it. Its helpers: the keeper, and the guard above it
// (os/job_keeper.h), which is the process the spawner forked. Its hold (os/job_hold.h), chosen
// when it is spawned: a cgroup of its own, or the helpers alone. Its members: what its hold
// lists, and whatever runs below the guard (a member that left the cgroup among them).
struct ProcessSpawner::Job {
  explicit Job(std::unique_ptr<JobHold> chosen) : hold(std::move(chosen)) {}

  // Fixed once the job was started (the keeper and the program under the spawner's mutex).
  const std::unique_ptr<JobHold> hold;
  ProcessIdentity guard;
  ProcessIdentity keeper;
  ProcessIdentity program;

  // Guarded by the spawner's mutex.
  MemberMap members_seen;      // the live members as last looked at, by pid and start time
  bool guard_running = false;  // the guard has not ended
  bool keeper_running = true;  // the keeper has not ended
  bool dropped = false;        // the owner let it go: the spawner finishes its end

  // The owner's, then (once dropped) the spawner thread's.
  UniqueFd guard_pidfd;    // our unreaped child
  UniqueFd keeper_pidfd;   // our child where there is no guard, or once the guard has ended
  UniqueFd channel;        // to and from the keeper
  UniqueFd program_pidfd;  // on the program, taken by the keeper while it was its unreaped child
  bool main_ended = false;
  std::optional<std::uint32_t> main_exit_code;
  bool keeper_said_empty = false;  // nothing of the job is left and all of it was reaped
  bool keeper_lost = false;        // the keeper ended without saying so
  bool kill_sent = false;
  Clock::time_point kill_sent_at;
  std::vector<UniqueFd> killed;           // what the launcher killed itself and has not ended yet
  std::set<ProcessIdentity> ended_by_us;  // all the launcher killed itself

  MemberMap members_seen_now(State& state);
  bool helper_alive(const UniqueFd& pidfd) const { return pidfd && !pidfd_ended(pidfd.get()); }
  void take_reports(State& state, std::chrono::milliseconds wait);
  void reap_helpers(State& state);
  std::set<pid_t> job_sessions(const MemberMap& members);
  std::optional<std::vector<ProcessEntry>> look_without_helpers(State& state);
  std::optional<std::vector<ProcessEntry>> look(State& state);
  // A look, and the processes its hold lists.
  std::optional<std::vector<ProcessEntry>> look_with_hold(State& state);
  SysResult<std::vector<ProcessIdentity>> live_members(State& state);
  void kill(State& state);
  // Sends the signal to the program's process group, while the program is the process it names.
  void signal_group(int signal_number);
  void signal(State& state, int signal_number);
  SysResult<bool> any_alive(State& state);
  SysResult<bool> wait_empty(State& state, std::chrono::milliseconds wait);
  void reap_members_left_to_us(State& state);
  // One step of the end of a dropped job; true once nothing of it is left: its members and its
  // helpers ended and reaped, its cgroup removed. A helper that has not answered in its time is
  // killed only when `may_kill_helpers` (the spawner's thread, never the one that drops the job).
  bool finish_step(State& state, bool may_kill_helpers);
};

// What the spawner's thread sleeps on: an event counter any thread bumps, and at rest the pidfds of
// the launcher's children, whose ends are the only ones that can leave an orphan to reap.
class SpawnerWake {
 public:
  SpawnerWake() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  explicit operator bool() const { return static_cast<bool>(fd_); }
  void notify_all() {
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof(one));
  }
  // Forgets the events so far; called with the state's lock held, after the last look at it.
  void drain() {
    std::uint64_t count;
    (void)!::read(fd_.get(), &count, sizeof(count));
  }
  // Until an event, one of `watched` ends, or `until` (never without it); whether one of `watched`
  // has ended.
  bool wait(const std::vector<UniqueFd>& watched, std::optional<std::chrono::steady_clock::time_point> until) {
    std::vector<pollfd> entries{{fd_.get(), POLLIN, 0}};
    for (const UniqueFd& pidfd : watched) entries.push_back({pidfd.get(), POLLIN, 0});
    if (poll_until(entries, until) <= 0) return false;
    return std::ranges::any_of(entries | std::views::drop(1), [](const pollfd& entry) { return entry.revents != 0; });
  }

 private:
  UniqueFd fd_;
};

// The launcher adopts the orphans of its children while any spawner needs it to; the flag is the
// process's, so the spawners' needs are counted. Left alone when something else had set it.
class Adoption {
 public:
  // This spawner needs it: whether the launcher adopts orphans now.
  static bool need() {
    std::lock_guard lock(mutex_);
    if (needed_ == 0) {
      int set = 0;
      if (::prctl(PR_GET_CHILD_SUBREAPER, &set) != 0) return false;
      ours_ = set == 0;
    }
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    ++needed_;
    return true;
  }
  // This spawner no longer needs it: whether the launcher has stopped adopting orphans.
  static bool let_go() {
    std::lock_guard lock(mutex_);
    if (--needed_ == 0 && ours_ && ::prctl(PR_SET_CHILD_SUBREAPER, 0) != 0) ours_ = false;
    return needed_ == 0 && ours_;
  }
  static bool stopped() {
    std::lock_guard lock(mutex_);
    return needed_ == 0 && ours_;
  }

 private:
  static inline std::mutex mutex_;
  static inline int needed_ = 0;
  static inline bool ours_ = false;
};

struct ProcessSpawner::State {
  std::mutex mutex;
  SpawnerWake wake;
  std::deque<std::function<void()>> tasks;
  BackgroundThread thread;
  JobMembersListener listener;
  // The listener is told on a thread of its own: what it does (a write to disk, say) never holds
  // up a start, which needs the spawner's thread to fork. (Declared after what it waits on, so
  // that it is joined before that goes.)
  std::condition_variable_any tell;
  std::optional<JobsHeld> to_tell;  // the newest not yet told
  BackgroundThread teller;
  std::optional<JobCgroupPlace> cgroup_place;
  SpawnerOptions options;
  std::vector<std::shared_ptr<Job>> jobs;
  bool changed = false;  // the listener is owed a look
  JobsHeld last_told;  // what the listener was last given
  // Told each time the spawner lets go of a dropped job, wholly ended.
  std::condition_variable settled;
  UniqueFd keeper_program;
  // The launcher's children found ended at the last look (spawner thread only).
  std::vector<ProcessIdentity> ended_children;
  // Whether this spawner needs the launcher to adopt its children's orphans: only while its jobs
  // may leave some (spawner thread only; see Adoption).
  bool subreaper = false;
  // The spawner is ending: its thread takes no more work.
  bool stopping = false;
};

namespace {

bool any_dropped(const ProcessSpawner::State& state) {
  return std::ranges::any_of(state.jobs, [](const auto& job) { return job->dropped; });
}

// Collects the end of a child of ours through its pidfd; whether it was ours and has been reaped.
bool reap_pidfd(const UniqueFd& pidfd) {
  siginfo_t info{};
  return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
         info.si_pid != 0;
}

}  // namespace

MemberMap ProcessSpawner::Job::members_seen_now(State& state) {
  std::lock_guard<std::mutex> lock(state.mutex);
  return members_seen;
}

void ProcessSpawner::Job::reap_helpers(State& state) {
  bool changed = false;
  if (guard_pidfd && pidfd_ended(guard_pidfd.get()) && reap_pidfd(guard_pidfd)) {
    guard_pidfd.reset();
    changed = true;
  }
  // The keeper is our child where there is no guard, or once the guard has ended (an end the
  // guard did not reap came to us then); before that the guard reaps it.
  if (keeper_pidfd && pidfd_ended(keeper_pidfd.get()) && (reap_pidfd(keeper_pidfd) || !guard_pidfd)) {
    keeper_pidfd.reset();
    changed = true;
  }
  if (!changed) return;
  std::lock_guard<std::mutex> lock(state.mutex);
  guard_running = helper_alive(guard_pidfd);
  keeper_running = helper_alive(keeper_pidfd);
  state.changed = true;
  state.wake.notify_all();
}

void ProcessSpawner::Job::take_reports(State& state, std::chrono::milliseconds wait) {
  if (!channel) return;
  pollfd entry{channel.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0))) <= 0) return;
  for (;;) {
    KeeperReport report;
    const ssize_t n = ::recv(channel.get(), &report, sizeof(report), MSG_DONTWAIT);
    // A keeper that ended with commands of ours still unread makes the socket report a reset
    // once, ahead of what the keeper said before: that is read next.
    if (n < 0 && (errno == EINTR || errno == ECONNRESET)) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n != sizeof(report)) {
      // Only the keeper holds the other end: it has ended, and said before whether the job was
      // empty.
      channel.reset();
      if (!keeper_said_empty) keeper_lost = true;
      reap_helpers(state);
      return;
    }
    if (report.kind == 'x' && !main_ended) {
      main_ended = true;
      main_exit_code = exit_code_from_wait(report.first, report.second);
    } else if (report.kind == 'e') {
      keeper_said_empty = true;
    }
  }
}

std::set<pid_t> ProcessSpawner::Job::job_sessions(const MemberMap& members) {
  std::set<pid_t> sessions;
  // The program made a session of its own; its pid, and with it the session's id, stays the job's
  // for as long as the program is not reaped, which its keeper does last.
  if (entry_now(program)) sessions.insert(program.pid);
  // A session keeps its id for as long as a process is in it: one that holds a member seen before
  // is one a process of the job made.
  for (const auto& [pid, start] : members)
    if (const auto entry = entry_now({pid, start}); entry && !entry->ended) sessions.insert(entry->session);
  return sessions;
}

std::optional<std::vector<ProcessEntry>> ProcessSpawner::Job::look_without_helpers(State& state) {
  // Both helpers gone (killed together): what they held came back to the launcher, among its
  // other children. Only what the job started is taken: the members seen before, the processes of
  // a session the job made (judged before and after the children are listed: a session that held
  // a member at both moments held one all along, so its id was given to no one else meanwhile),
  // and whatever runs below them.
  const MemberMap members = members_seen_now(state);
  const std::set<pid_t> sessions_before = job_sessions(members);
  const auto children = launcher_children();
  if (!children) return std::nullopt;
  std::set<pid_t> sessions;
  std::ranges::set_intersection(sessions_before, job_sessions(members), std::inserter(sessions, sessions.end()));
  const auto job_started = [&](const ProcessEntry& process) {
    const auto remembered = members.find(process.pid);
    return (remembered != members.end() && remembered->second == process.start_time) ||
           sessions.contains(process.session) || ended_by_us.contains(identity_of(process));
  };
  std::vector<ProcessEntry> roots;
  for (const ProcessEntry& child : *children)
    if (job_started(child)) roots.push_back(child);
  // A member seen before that is no child of the launcher runs below another member.
  for (const auto& [pid, start] : members)
    if (std::ranges::none_of(roots, [&](const ProcessEntry& root) { return root.pid == pid; }))
      if (auto entry = entry_now({pid, start}); entry && !entry->ended) roots.push_back(*entry);
  std::vector<ProcessEntry> found;
  for (const ProcessEntry& root : roots) {
    found.push_back(root);
    if (root.ended) continue;
    auto below = tree_below(root.pid);
    // The root's pid may have been given to another process during the walk.
    if (below && entry_now(identity_of(root))) found.insert(found.end(), below->begin(), below->end());
  }
  return found;
}

std::optional<std::vector<ProcessEntry>> ProcessSpawner::Job::look(State& state) {
  if (keeper_said_empty) return std::vector<ProcessEntry>{};
  // Below the highest helper that still runs, stopped or not: everything of the job that lost its
  // parent came up to it. Its pid is its own for as long as it runs, and what it holds stays with
  // it until it begins to end (both read again after the walk).
  for (const UniqueFd* helper : {&guard_pidfd, &keeper_pidfd}) {
    const pid_t root = helper == &guard_pidfd ? guard.pid : keeper.pid;
    if (!helper_alive(*helper) || !holds_its_children(root)) continue;
    auto below = tree_below(root);
    if (!below || !helper_alive(*helper) || !holds_its_children(root)) continue;
    std::erase_if(*below, [&](const ProcessEntry& entry) { return entry.pid == keeper.pid || entry.pid == guard.pid; });
    return below;
  }
  return look_without_helpers(state);
}

std::optional<std::vector<ProcessEntry>> ProcessSpawner::Job::look_with_hold(State& state) {
  auto found = look(state);
  if (!found || !hold->add_listed(*found)) return std::nullopt;
  return found;
}

SysResult<std::vector<ProcessIdentity>> ProcessSpawner::Job::live_members(State& state) {
  std::vector<ProcessIdentity> members;
  if (keeper_said_empty) return members;
  const auto found = look_with_hold(state);
  if (!found) return unexpected(Errno{EIO});
  for (const ProcessEntry& entry : *found)
    if (!entry.ended) members.push_back(identity_of(entry));
  return members;
}

void ProcessSpawner::Job::kill(State& state) {
  take_reports(state, 0ms);
  if (!kill_sent) {
    kill_sent = true;
    kill_sent_at = Clock::now();
    if (channel) {
      const KeeperCommand command{'K'};
      (void)::send(channel.get(), &command, sizeof(command), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }
  if (keeper_said_empty) return;
  // The launcher kills the job itself rather than wait for the keeper, which may be stopped: the
  // hold at once where it can, and, whatever the hold, every member a look finds below the guard
  // or in the hold, one by one (a member may have left the cgroup; the cgroup may refuse to be
  // killed whole).
  hold->kill_whole();
  signal_group(SIGSTOP);
  auto more = stop_then_kill([&] { return look_with_hold(state); }, ended_by_us);
  for (UniqueFd& process : more) killed.push_back(std::move(process));
}

void ProcessSpawner::Job::signal_group(int signal_number) {
  // The program leads a process group of its own, in a session of its own: the group's id is the
  // program's pid, which stays its own while the program is not reaped (its keeper reaps it last),
  // and only a process of that session may join the group. The kernel lets no fork of the group
  // complete past a signal sent to it, so a chain of short-lived forks, which a look at the tree
  // may never catch up with, takes it at once.
  if (entry_now(program)) (void)::kill(-program.pid, signal_number);
}

void ProcessSpawner::Job::signal(State& state, int signal_number) {
  // A frozen member could not take the signal until it was killed.
  hold->thaw();
  signal_group(signal_number);
  auto members = live_members(state);
  if (!members) return;
  for (const ProcessIdentity& member : *members)
    if (auto process = open_own_process(member)) (void)pidfd_send_signal(process->get(), signal_number);
}

SysResult<bool> ProcessSpawner::Job::any_alive(State& state) {
  take_reports(state, 0ms);
  if (keeper_said_empty) return false;
  const auto populated = hold->populated();
  if (!populated) return unexpected(populated.error());
  if (*populated) return true;
  // Until it is told to kill, the keeper tells when nothing below it is left.
  if (!kill_sent && helper_alive(keeper_pidfd)) return true;
  // Once killed, nothing of the job starts anything any more: it is empty once what was killed
  // has ended and no look finds a member alive.
  std::erase_if(killed, [](const UniqueFd& process) { return pidfd_ended(process.get()); });
  if (!killed.empty()) return true;
  const auto found = look_with_hold(state);
  if (!found) return unexpected(Errno{EIO});
  return std::ranges::any_of(*found, [](const ProcessEntry& entry) { return !entry.ended; });
}

SysResult<bool> ProcessSpawner::Job::wait_empty(State& state, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    auto alive = any_alive(state);
    if (!alive || !*alive) return alive;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return alive;
    const auto slice = std::min(left, kEmptySlice);
    if (!killed.empty()) {
      (void)wait_all_ended(killed, Clock::now() + slice);
      continue;
    }
    // A member alive after a kill is one a look could not reach before: killed now.
    if (kill_sent) kill(state);
    // Woken by the keeper's word or a change of the hold's state, else after the slice.
    std::vector<pollfd> watched;
    if (channel) watched.push_back({channel.get(), POLLIN, 0});
    hold->watch(watched);
    (void)::poll(watched.data(), watched.size(), static_cast<int>(slice.count()));
    take_reports(state, 0ms);
  }
}

void ProcessSpawner::Job::reap_members_left_to_us(State& state) {
  // Only once nothing of the job runs and its helpers have ended: what of it came back to the
  // launcher, the program last (while it is not reaped, its session is surely the job's).
  const auto children = launcher_children();
  if (!children) return;
  const MemberMap members = members_seen_now(state);
  const std::set<pid_t> sessions = job_sessions(members);
  for (const ProcessEntry& child : *children) {
    const ProcessIdentity process = identity_of(child);
    if (!child.ended || process == program) continue;
    const auto remembered = members.find(child.pid);
    const bool of_job = hold->holds(child.pid) ||
                        (remembered != members.end() && remembered->second == child.start_time) ||
                        sessions.contains(child.session) || ended_by_us.contains(process);
    if (of_job) reap_child(process);
  }
  if (program_pidfd) (void)reap_pidfd(program_pidfd);
}

bool ProcessSpawner::Job::finish_step(State& state, bool may_kill_helpers) {
  take_reports(state, 0ms);
  reap_helpers(state);
  if (!keeper_said_empty && !kill_sent) kill(state);
  const auto alive = any_alive(state);
  // A member a failed look could not reach is killed at the next step.
  if (alive && *alive && killed.empty()) kill(state);
  // The helpers end once the job is empty and reaped; one that has not within its time after the
  // kill will not (it is stopped or hung), and is killed: the keeper first, then the guard, which
  // reaps what the keeper left. What neither reaped comes to the launcher.
  const auto since_kill = Clock::now() - kill_sent_at;
  if (may_kill_helpers && helper_alive(keeper_pidfd) && !keeper_said_empty && since_kill >= kKeeperAnswer)
    (void)pidfd_send_signal(keeper_pidfd.get(), SIGKILL);
  if (may_kill_helpers && helper_alive(guard_pidfd) && since_kill >= kGuardAnswer)
    (void)pidfd_send_signal(guard_pidfd.get(), SIGKILL);
  reap_helpers(state);
  if (guard_pidfd || keeper_pidfd || !alive || *alive) return false;
  if (!keeper_said_empty) reap_members_left_to_us(state);
  if (!hold->remove()) return false;
  channel.reset();
  return true;
}

// ---- The spawner.

namespace {

// The live members of a job as the spawner's thread may look at them while the job has an owner,
// touching nothing the owner holds: what its hold lists, and the tree below its guard or, once the
// guard is gone, its keeper, while that still runs (its pid is then its own; read again after the
// walk). Nothing when neither can be looked at.
std::optional<std::vector<ProcessIdentity>> members_seen_beside_owner(const ProcessSpawner::Job& job,
                                                                      std::optional<ProcessIdentity> holder) {
  std::vector<ProcessIdentity> members;
  bool seen = false;
  if (auto listed = job.hold->listed()) {
    seen = true;
    members = std::move(*listed);
  }
  if (holder) {
    const auto below = tree_below(holder->pid);
    if (below && entry_now(*holder) && holds_its_children(holder->pid)) {
      seen = true;
      for (const ProcessEntry& entry : *below)
        if (!entry.ended && entry.pid != job.keeper.pid &&
            std::ranges::none_of(members, [&](const ProcessIdentity& member) { return member.pid == entry.pid; }))
          members.push_back(identity_of(entry));
    }
  }
  if (!seen) return std::nullopt;
  return members;
}

// The spawner's look at every live job: what each holds now is remembered, and the listener is
// told when the whole changed.
void look_at_jobs(ProcessSpawner::State& state) {
  std::vector<std::shared_ptr<ProcessSpawner::Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.changed = false;
    jobs = state.jobs;
  }
  for (const auto& job : jobs) {
    std::optional<ProcessIdentity> holder;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (job->guard_running) holder = job->guard;
      else if (job->keeper_running && job->keeper.pid != 0) holder = job->keeper;
      dropped = job->dropped;
    }
    std::optional<std::vector<ProcessIdentity>> members;
    if (dropped) {
      if (auto live = job->live_members(state)) members = std::move(*live);
    } else {
      members = members_seen_beside_owner(*job, holder);
    }
    if (!members) continue;
    MemberMap now;
    for (const ProcessIdentity& member : *members) now.emplace(member.pid, member.start_time);
    // A member not found by this look is kept for as long as it lives: a look may miss one that
    // moves to another parent while the tree is walked (its helper ending, say), just when it
    // matters most that it is remembered.
    for (const auto& [pid, start] : job->members_seen_now(state))
      if (!now.contains(pid))
        if (const auto entry = entry_now({pid, start}); entry && !entry->ended) now.emplace(pid, start);
    std::lock_guard<std::mutex> lock(state.mutex);
    job->members_seen = std::move(now);
  }
  JobsHeld held;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& job : state.jobs) {
      if (job->guard_running) held.processes.push_back(job->guard);
      if (job->keeper_running && job->keeper.pid != 0) held.processes.push_back(job->keeper);
      for (const auto& [pid, start] : job->members_seen) held.processes.push_back({pid, start});
      job->hold->tell(held);
    }
  }
  std::ranges::sort(held.processes);
  held.processes.erase(std::unique(held.processes.begin(), held.processes.end()), held.processes.end());
  std::lock_guard<std::mutex> lock(state.mutex);
  if (held == state.last_told || !state.listener) return;
  state.last_told = held;
  state.to_tell = std::move(held);
  state.tell.notify_all();
}

// The teller's thread: tells the listener the newest of what the jobs hold, each time it changed,
// until the spawner ends (what is left to tell is told first).
void tell_jobs_held(ProcessSpawner::State& state, const StopFlag& stop) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    state.tell.wait(lock, stop.token(), [&] { return state.to_tell.has_value(); });
    if (!state.to_tell) return;
    const JobsHeld held = std::move(*state.to_tell);
    state.to_tell.reset();
    lock.unlock();
    state.listener(held);
    lock.lock();
  }
}

// One step of the end of every dropped job; those wholly ended are let go of.
void finish_dropped(ProcessSpawner::State& state) {
  std::vector<std::shared_ptr<ProcessSpawner::Job>> dropped;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    for (const auto& job : state.jobs)
      if (job->dropped) dropped.push_back(job);
  }
  for (const auto& job : dropped) {
    if (!job->finish_step(state, true)) continue;
    std::lock_guard<std::mutex> lock(state.mutex);
    std::erase(state.jobs, job);
    state.changed = true;
    state.settled.notify_all();
  }
}

// The launcher's children that have ended; nothing when none has or they cannot be listed.
std::vector<ProcessIdentity> ended_children() {
  std::vector<ProcessIdentity> ended;
  // Mostly none has: one look at the launcher's children, which leaves whatever it finds for
  // whoever reaps it, spares the walk through every thread's list of children once a second.
  siginfo_t info{};
  const int looked = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL);
  if ((looked == 0 && info.si_pid == 0) || (looked != 0 && errno == ECHILD)) return ended;
  if (auto children = launcher_children())
    for (const ProcessEntry& child : *children)
      if (child.ended) ended.push_back(identity_of(child));
  std::ranges::sort(ended);
  return ended;
}

// Being the subreaper of all it starts, the launcher also takes in the orphans of its other
// children (a link opener's double fork). Whoever started a child of the launcher's own reaps it
// as soon as it ends; a child found ended at two looks in a row has no one else to reap it. A
// job's keeper, and whatever belongs to a live job, is left to that job.
void reap_orphans(ProcessSpawner::State& state) {
  std::vector<ProcessIdentity> ended = ended_children();
  std::vector<ProcessIdentity> jobs_own;
  std::set<pid_t> jobs_sessions;
  std::vector<const JobHold*> holds;
  std::vector<std::shared_ptr<ProcessSpawner::Job>> jobs;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    jobs = state.jobs;
    for (const auto& job : jobs) {
      jobs_own.push_back(job->guard);
      jobs_own.push_back(job->keeper);
      jobs_own.push_back(job->program);
      jobs_sessions.insert(job->program.pid);
      for (const auto& [pid, start] : job->members_seen) jobs_own.push_back({pid, start});
      holds.push_back(job->hold.get());
    }
  }
  for (const ProcessIdentity& child : ended) {
    if (!std::ranges::binary_search(state.ended_children, child) || std::ranges::find(jobs_own, child) != jobs_own.end())
      continue;
    const auto entry = entry_now(child);
    if (!entry || jobs_sessions.contains(entry->session) ||
        std::ranges::any_of(holds, [&](const JobHold* hold) { return hold->holds(child.pid); }))
      continue;
    reap_child(child);
  }
  state.ended_children = std::move(ended);
}

// With no job and nothing ended among its children, the launcher needs to adopt no orphan: it
// stops being their reaper (a job's start makes it one again, before its fork), so that from now
// on only the children it has can end and leave one (spawner thread, state's lock held).
bool at_rest(ProcessSpawner::State& state) {
  if (!state.jobs.empty() || !state.last_told.empty() || !state.ended_children.empty()) return false;
  if (!state.subreaper) return Adoption::stopped();
  state.subreaper = false;
  return Adoption::let_go();
}

// A pidfd on each of the launcher's children, turning readable as it ends (at once for one ended
// already); nothing when they cannot be listed.
std::optional<std::vector<UniqueFd>> children_watched() {
  auto children = launcher_children();
  if (!children) return std::nullopt;
  std::vector<UniqueFd> watched;
  for (const ProcessEntry& child : *children) {
    UniqueFd pidfd(pidfd_open(child.pid));
    if (pidfd) {
      watched.push_back(std::move(pidfd));
    } else if (errno != ESRCH) {
      return std::nullopt;
    }
  }
  return watched;
}

}  // namespace

ProcessSpawner::ProcessSpawner(std::shared_ptr<State> state) : state_(std::move(state)) {}

ProcessSpawner::~ProcessSpawner() {
  {
    // What was dropped is ended before the thread stops: nothing else would end it.
    std::unique_lock<std::mutex> lock(state_->mutex);
    (void)state_->settled.wait_for(lock, kDroppedGiveUp, [&] { return !any_dropped(*state_); });
  }
  state_->thread.request_stop();
  {
    // Taken once so that the thread is either before its look at the flag or already waiting.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.stop_and_join();
  state_->teller.stop_and_join();
}

std::optional<std::string> ProcessSpawner::job_cgroups() const {
  if (!state_->cgroup_place) return std::nullopt;
  return state_->cgroup_place->mounted();
}

SysResult<std::shared_ptr<ProcessSpawner>> ProcessSpawner::start(JobMembersListener listener, SpawnerOptions options) {
  // Whatever a job's keeper leaves behind when it dies comes back here, not to the system's
  // reaper, where it could no longer be found.
  auto state = std::make_shared<State>();
  if (!state->wake) return unexpected(Errno{errno});
  if (!Adoption::need()) return unexpected(Errno{errno});
  state->subreaper = true;
  state->listener = std::move(listener);
  state->keeper_program = keeper_program();
  state->options = options;
  if (options.cgroups) state->cgroup_place = JobCgroupPlace::find(random_digits());
  if (state->listener) {
    auto teller = BackgroundThread::start("zel-overlay-jobs-told", [state = state.get()](const StopFlag& stop) {
      tell_jobs_held(*state, stop);
    });
    if (!teller) {
      (void)Adoption::let_go();
      return unexpected(Errno{teller.error()});
    }
    state->teller = std::move(*teller);
  }
  auto thread = BackgroundThread::start("zel-overlay-spawner", [state = state.get()](const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto next_look = Clock::now();
    while (!stop.load(std::memory_order_acquire)) {
      // Asleep until there is work: a spawn, a change, a look that is due, a dropped job to
      // finish, or the stop. The look at the launcher's own children is due once a period while
      // orphans may come: an orphan that came back ends without a word to anyone.
      if (state->tasks.empty() && !state->changed) {
        const bool finishing = any_dropped(*state);
        std::optional<Clock::time_point> until =
            finishing ? std::min(next_look, Clock::now() + kDroppedRound) : next_look;
        std::vector<UniqueFd> watched;
        if (!finishing && at_rest(*state)) {
          if (auto children = children_watched()) {
            watched = std::move(*children);
            until.reset();
          }
        }
        state->wake.drain();
        lock.unlock();
        const bool child_ended = state->wake.wait(watched, until);
        lock.lock();
        if (child_ended) next_look = Clock::now();
      }
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      const auto now = Clock::now();
      const bool periodic = now >= next_look;
      const bool dropped = any_dropped(*state);
      if (state->changed || periodic || dropped) {
        if (state->changed || periodic) next_look = now + kLookPeriod;
        const bool watching = !state->jobs.empty() || !state->last_told.empty();
        const bool look = state->changed || periodic;
        // With nothing held and nothing told, no look is owed: the change is seen.
        if (!watching) state->changed = false;
        lock.unlock();
        if (dropped) finish_dropped(*state);
        if (watching && look) look_at_jobs(*state);
        if (periodic) reap_orphans(*state);
        lock.lock();
      }
    }
    if (state->subreaper && state->jobs.empty()) (void)Adoption::let_go();
  });
  if (!thread) {
    // Nothing was started: the teller goes before what it waits on, and the launcher need not
    // adopt orphans for this spawner.
    state->teller.stop_and_join();
    (void)Adoption::let_go();
    return unexpected(Errno{thread.error()});
  }
  state->thread = std::move(*thread);
  return std::shared_ptr<ProcessSpawner>(new ProcessSpawner(std::move(state)));
}

namespace {

// The hold of a job about to start, chosen once: a cgroup of its own where the launcher can make
// one, else its keeper and guard alone (a cgroup that cannot be made leaves the job to them too).
std::unique_ptr<JobHold> choose_hold(const ProcessSpawner::State& state) {
  if (!state.cgroup_place) return std::make_unique<KeeperHold>();
  // Launchers in other pid namespaces may share the pid; the random part tells their jobs apart.
  const std::string name = std::string(kJobCgroupPrefix) + std::to_string(::getpid()) + "." + random_digits();
  // One that another launcher's look for leftovers got to first is made again under another name.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto made = JobCgroup::create(*state.cgroup_place, attempt == 0 ? name : name + std::to_string(attempt));
    if (made) {
      if (state.options.refuse_cgroup_kill) made->refuse_kill();
      return std::make_unique<CgroupHold>(std::move(*made));
    }
    if (made.error().code != EAGAIN) break;
  }
  return std::make_unique<KeeperHold>();
}

}  // namespace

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

  std::unique_ptr<JobHold> hold;
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (state_->stopping) return unexpected(Errno{ESRCH});
    // A job dropped before may still be being ended: nothing of it may live once another starts.
    if (!state_->settled.wait_for(lock, kDroppedGiveUp, [&] { return !any_dropped(*state_); }))
      return unexpected(Errno{EBUSY});
    hold = choose_hold(*state_);
  }
  auto job_state = std::make_shared<Job>(std::move(hold));

  std::vector<std::string> argv_text{request.path};
  std::vector<char*> argv{argv_text[0].data(), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : request.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string launcher_pid = std::to_string(::getpid());
  const int cgroup_folder = job_state->hold->folder();
  const std::string cgroup_fd = cgroup_folder >= 0 ? std::to_string(ZEL_KEEPER_CGROUP_FD) : "-1";
  const bool moves_in = state_->options.program_moves_in;
  std::vector<char*> keeper_argv{const_cast<char*>(ZEL_KEEPER_NAME), const_cast<char*>(launcher_pid.c_str()),
                                 const_cast<char*>(cgroup_fd.c_str()), const_cast<char*>(moves_in ? "1" : "0"),
                                 argv_text[0].data(), nullptr};
  const KeeperStart start{zel_keeper_plan{::getpid(), channel->second.get(), gate->first.get(), status->second.get(),
                                          request.executable.get(), request.working_directory.get(),
                                          cgroup_folder, moves_in ? 1 : 0,
                                          argv.data(), envp.data()},
                          state_->keeper_program.get(), keeper_argv.data()};

  struct Forked {
    pid_t pid = -1;
    int error = 0;
  };
  std::promise<Forked> forked_promise;
  auto forked_future = forked_promise.get_future();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Forked on the spawner thread, which lives as long as the launcher.
    state_->tasks.push_back([&start, &forked_promise, job = job_state, state = state_.get()] {
      Forked result;
      // What the job leaves when its keeper dies comes back to the launcher.
      if (!state->subreaper && !Adoption::need()) {
        result.error = errno;
        forked_promise.set_value(result);
        return;
      }
      state->subreaper = true;
      result.pid = ::fork();
      if (result.pid == 0) start_keeper(start);
      if (result.pid < 0) {
        result.error = errno;
      } else {
        // Our own unreaped child, the job's guard: its pid cannot be given to anyone else yet.
        UniqueFd pidfd(pidfd_open(result.pid));
        if (!pidfd) result.error = errno;
        std::string buffer;
        const auto entry = read_process_entry(kProcRoot, result.pid, buffer);
        std::lock_guard<std::mutex> registry(state->mutex);
        job->guard = {result.pid, entry ? entry->start_time : 0};
        job->guard_pidfd = std::move(pidfd);
        job->guard_running = true;
        state->jobs.push_back(job);
        state->changed = true;
      }
      forked_promise.set_value(result);
    });
  }
  state_->wake.notify_all();
  const Forked forked = forked_future.get();
  if (forked.pid < 0) {
    (void)job_state->hold->remove();
    return unexpected(Errno{forked.error});
  }

  SupervisedJob job;
  job.spawner_ = state_;
  job.job_ = job_state;
  job_state->channel = std::move(channel->first);
  job.gate_ = std::move(gate->second);
  job.status_ = std::move(status->first);
  job.executable_ = std::move(request.executable);
  gate->first.reset();
  status->second.reset();
  channel->second.reset();
  if (!job_state->keeper_pidfd && !job_state->guard_pidfd) {
    // Without a pidfd the process cannot be waited on safely; end it by its pid while it is ours.
    ::kill(forked.pid, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(forked.pid), &info, WEXITED);
    job_state->keeper_said_empty = true;
    return unexpected(Errno{forked.error});
  }

  // The keeper's first word: the held program's pid and its own, with pidfds on both, or why there
  // is no program.
  KeeperReport report;
  iovec io{&report, sizeof(report)};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = ::recvmsg(job_state->channel.get(), &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  UniqueFd keeper_pidfd;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fds[2] = {-1, -1};
      std::memcpy(fds, CMSG_DATA(header), std::min<std::size_t>(header->cmsg_len - CMSG_LEN(0), sizeof(fds)));
      job_state->program_pidfd.reset(fds[0]);
      keeper_pidfd.reset(fds[1]);
    }
  }
  if (!job_state->keeper_pidfd) {
    std::string buffer;
    const auto entry = read_process_entry(kProcRoot, report.second, buffer);
    // The keeper's own pidfd names it whatever its pid does; the start time is read while it runs.
    if (n == sizeof(report) && report.kind == 'p' && keeper_pidfd && entry && !pidfd_ended(keeper_pidfd.get())) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      job_state->keeper = {report.second, entry->start_time};
      job_state->keeper_pidfd = std::move(keeper_pidfd);
    }
  }
  if (n != sizeof(report) || report.kind != 'p' || !job_state->program_pidfd || !job_state->keeper_pidfd) {
    // The job's destructor ends the keeper.
    return unexpected(Errno{n == sizeof(report) && report.kind == 'f' && report.first != 0 ? report.first : ECHILD});
  }
  job.pid_ = report.first;
  job.proc_dir_.reset(::open(("/proc/" + std::to_string(job.pid_)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Opened while the program still ran, the folder is its own.
  if (!job.proc_dir_ || pidfd_ended(job_state->program_pidfd.get())) return unexpected(Errno{ESRCH});
  {
    std::string buffer;
    const auto entry = read_process_entry(kProcRoot, job.pid_, buffer);
    if (!entry) return unexpected(Errno{ESRCH});
    std::lock_guard<std::mutex> lock(state_->mutex);
    job_state->program = {job.pid_, entry->start_time};
  }

  StatusRecord record;
  bool closed = false;
  if (!read_record(job.status_.get(), record, closed) || record.kind != 'h') {
    const int error = record.kind == 'e' && record.error != 0 ? record.error : ECHILD;
    return unexpected(Errno{error});
  }
  return job;
}

// ---- A supervised job, as its owner sees it.

SupervisedJob::~SupervisedJob() {
  if (!job_) return;
  gate_.reset();
  ProcessSpawner::State& state = *spawner_;
  bool ended = job_->finish_step(state, false);
  if (!ended) {
    (void)job_->wait_empty(state, kDropWait);
    ended = job_->finish_step(state, false);
  }
  bool spawner_runs = false;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    spawner_runs = !state.stopping;
  }
  if (!ended && !spawner_runs) {
    // Nothing else would finish it: done here, for as long as a start would wait for it.
    const auto give_up = Clock::now() + kDroppedGiveUp;
    while (!(ended = job_->finish_step(state, true)) && Clock::now() < give_up)
      std::this_thread::sleep_for(kDroppedRound);
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  if (ended || !spawner_runs) {
    std::erase(state.jobs, job_);
    state.settled.notify_all();
  } else {
    job_->dropped = true;
  }
  state.changed = true;
  state.wake.notify_all();
}

pid_t SupervisedJob::keeper_pid() const noexcept { return job_ ? job_->keeper.pid : 0; }

std::string SupervisedJob::cgroup() const { return job_ ? job_->hold->path() : std::string(); }

std::optional<std::uint32_t> SupervisedJob::main_exit_code() const noexcept {
  return job_ ? job_->main_exit_code : std::nullopt;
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

MainState SupervisedJob::wait_main(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (job_->main_ended) return MainState::Exited;
    // The keeper is gone without having told the program's end: it cannot be learned any more.
    if (job_->keeper_lost || !job_->channel) return MainState::Failed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    job_->take_reports(*spawner_, std::max(left, 0ms));
    if (!job_->main_ended && !job_->keeper_lost && Clock::now() >= deadline) return MainState::Running;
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
  if (!job_->program_pidfd || pidfd_ended(job_->program_pidfd.get())) return unexpected(Errno{ESRCH});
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

SysResult<bool> SupervisedJob::any_alive() { return job_->any_alive(*spawner_); }

SysResult<bool> SupervisedJob::wait_empty(std::chrono::milliseconds wait) { return job_->wait_empty(*spawner_, wait); }

void SupervisedJob::signal_all(int signal_number) {
  job_->take_reports(*spawner_, 0ms);
  if (job_->keeper_said_empty) return;
  if (signal_number == SIGKILL) job_->kill(*spawner_);
  else job_->signal(*spawner_, signal_number);
}

void SupervisedJob::kill_main() noexcept {
  if (job_->program_pidfd && !job_->main_ended) (void)pidfd_send_signal(job_->program_pidfd.get(), SIGKILL);
}

std::vector<pid_t> SupervisedJob::members() {
  job_->take_reports(*spawner_, 0ms);
  std::vector<pid_t> pids;
  if (auto live = job_->live_members(*spawner_))
    for (const ProcessIdentity& member : *live) pids.push_back(member.pid);
  return pids;
}

// ---- What a launcher that is gone left.

void end_process_trees(std::span<const ProcessIdentity> remembered, std::chrono::milliseconds wait) {
  std::set<ProcessIdentity> ended;
  auto killed = stop_then_kill(
      [&]() -> std::optional<std::vector<ProcessEntry>> {
        std::vector<ProcessEntry> found;
        for (const ProcessIdentity& root : remembered) {
          const auto entry = entry_now(root);
          if (!entry) continue;
          found.push_back(*entry);
          if (entry->ended) continue;
          // The root's pid may have been given to another process during the walk.
          const auto below = tree_below(root.pid);
          if (below && entry_now(root)) found.insert(found.end(), below->begin(), below->end());
        }
        return found;
      },
      ended);
  (void)wait_all_ended(killed, Clock::now() + wait);
}

void end_job_cgroup_left_behind(const std::string& path, pid_t launcher, std::chrono::milliseconds wait) {
  auto cgroup = JobCgroup::open_left_behind(path, launcher);
  if (!cgroup) return;
  if (!cgroup->kill()) (void)cgroup->kill_each(wait);
  if (auto populated = cgroup->wait_unpopulated(wait); populated && !*populated) (void)cgroup->remove();
}

}  // namespace zel::os
