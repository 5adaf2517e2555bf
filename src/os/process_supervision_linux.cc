#include "os/process_supervision.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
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
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "os/background_thread.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace zel::os {

namespace {

using namespace std::chrono_literals;

// How often the spawner looks at the live jobs to remember what they hold.
constexpr auto kRememberPeriod = 1s;
// How long dropping a job waits for its keeper to have emptied it and ended.
constexpr auto kKeeperGiveUp = 10s;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// Whether the process behind a pidfd has ended (its pidfd turns readable then).
bool pidfd_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

// What the held program tells the launcher on its status pipe: held at the gate, or the errno of
// the step that failed. After a successful exec the pipe just closes.
struct StatusRecord {
  char kind = 0;  // 'h' held, 'e' failed
  int error = 0;
};

// What a keeper tells the launcher, one message each:
//   'p' the program is held (first: its pid; the message carries a pidfd on it)
//   'f' the program could not be started (first: the errno)
//   'x' the program ended (first, second: the si_code and si_status of its end)
//   'e' nothing of the job is left; the keeper ends right after
struct KeeperReport {
  char kind = 0;
  int first = 0;
  int second = 0;
};

// What the launcher asks of a keeper:
//   'S' send `signal_number` to every member
//   'K' kill every member until none is left, then end
// Closing the launcher's end, or the launcher's death, asks for 'K' too.
struct KeeperCommand {
  char kind = 0;
  int signal_number = 0;
};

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

bool read_record(int fd, StatusRecord& record, bool& closed) {
  ssize_t n;
  do {
    n = ::read(fd, &record, sizeof(record));
  } while (n < 0 && errno == EINTR);
  closed = n == 0;
  return n == static_cast<ssize_t>(sizeof(record));
}

// Everything the keeper and the held program need, prepared before the fork.
struct ChildPlan {
  pid_t launcher = 0;
  pid_t keeper = 0;  // set by the keeper before it forks the program
  int executable = -1;
  int working_directory = -1;
  int gate = -1;
  int status = -1;
  int channel = -1;  // the keeper's end
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void fail_held(const ChildPlan& plan, int error) {
  const StatusRecord record{'e', error};
  (void)!::write(plan.status, &record, sizeof(record));
  ::_exit(127);
}

// The program, between the keeper's fork and the exec.
[[noreturn]] void run_held(const ChildPlan& plan) {
  if (::setsid() < 0) fail_held(plan, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_held(plan, errno);
  // The keeper may have died between the fork and the line above: the signal would never come.
  if (::getppid() != plan.keeper) ::_exit(127);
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
  // The keeper kept nothing else: the gate and status pipes and the executable serve until the
  // exec, which closes them.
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

// ---- The keeper. Everything below runs in a process forked from the launcher's spawner thread,
// whose other threads may have held locks at the fork: system calls only, no allocation.

void send_report(int channel, const KeeperReport& report, int fd = -1) {
  iovec io{const_cast<KeeperReport*>(&report), sizeof(report)};
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  while (::sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

// Closes every descriptor but the sorted, distinct ones in `keep`: the keeper must hold nothing
// of the launcher's (its lock files, its sockets), or the launcher's death would not release them.
void close_all_but(const int* keep, std::size_t count) {
  unsigned int from = 3;
  for (std::size_t i = 0; i <= count; ++i) {
    const unsigned int to = i < count ? static_cast<unsigned int>(keep[i]) : ~0u;
    if (to > from && ::syscall(SYS_close_range, from, to - 1, 0u) != 0) {
      rlimit limit{};
      const unsigned int top =
          ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < to
              ? static_cast<unsigned int>(limit.rlim_cur)
              : std::min(to, 65536u);
      for (unsigned int fd = from; fd < top; ++fd) ::close(static_cast<int>(fd));
    }
    if (i < count) from = static_cast<unsigned int>(keep[i]) + 1;
  }
}

struct Row {
  pid_t pid;
  pid_t parent;
  unsigned long long start;
  bool member;
};

// The process list of one walk, in memory the keeper maps for itself.
struct Table {
  Row* rows = nullptr;
  std::size_t capacity = 0;
  std::size_t count = 0;
  bool sorted = true;
};

bool grow(Table& table) {
  const std::size_t capacity = table.capacity == 0 ? 4096 : table.capacity * 2;
  void* rows = table.rows == nullptr
                   ? ::mmap(nullptr, capacity * sizeof(Row), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                   : ::mremap(table.rows, table.capacity * sizeof(Row), capacity * sizeof(Row), MREMAP_MAYMOVE);
  if (rows == MAP_FAILED) return false;
  table.rows = static_cast<Row*>(rows);
  table.capacity = capacity;
  return true;
}

bool parse_decimal(const char*& at, const char* end, unsigned long long& value) {
  if (at == end || *at < '0' || *at > '9') return false;
  value = 0;
  while (at != end && *at >= '0' && *at <= '9') value = value * 10 + static_cast<unsigned>(*at++ - '0');
  return true;
}

// The parent and start time in one process's stat line (see processes_linux.cc for its form).
bool read_stat(int proc_fd, const char* name, pid_t& parent, unsigned long long& start) {
  char path[32];
  const std::size_t length = std::strlen(name);
  if (length + sizeof("/stat") > sizeof(path)) return false;
  std::memcpy(path, name, length);
  std::memcpy(path + length, "/stat", sizeof("/stat"));
  const int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof(text));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  const char* end = text + n;
  const char* at = end;
  while (at != text && at[-1] != ')') --at;
  if (at == text) return false;
  unsigned long long value = 0;
  for (int field = 0; field <= 19; ++field) {
    while (at != end && *at == ' ') ++at;
    if (field == 0) {
      if (at == end) return false;
      ++at;  // the state letter
      continue;
    }
    if (field == 1 || field == 19) {
      if (!parse_decimal(at, end, value)) return false;
      if (field == 1) parent = static_cast<pid_t>(value);
      if (field == 19) start = value;
      continue;
    }
    while (at != end && *at != ' ') ++at;
  }
  return true;
}

// Fills the table with every process and marks the keeper's descendants. False when /proc cannot
// be listed or the table cannot grow.
bool walk_descendants(Table& table, int proc_fd, pid_t keeper) {
  table.count = 0;
  table.sorted = true;
  if (::lseek(proc_fd, 0, SEEK_SET) != 0) return false;
  alignas(8) char entries[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, proc_fd, entries, sizeof(entries));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    for (long offset = 0; offset < got;) {
      struct Dirent64 {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto* entry = reinterpret_cast<const Dirent64*>(entries + offset);
      offset += entry->reclen;
      const char* at = entry->name;
      const char* end = at + std::strlen(at);
      unsigned long long pid = 0;
      if (!parse_decimal(at, end, pid) || at != end || pid == 0) continue;
      Row row{static_cast<pid_t>(pid), 0, 0, false};
      if (!read_stat(proc_fd, entry->name, row.parent, row.start)) continue;
      if (table.count == table.capacity && !grow(table)) return false;
      if (table.count > 0 && table.rows[table.count - 1].pid >= row.pid) table.sorted = false;
      table.rows[table.count++] = row;
    }
  }
  const auto is_member = [&](pid_t pid) {
    if (pid == keeper) return true;
    if (table.sorted) {
      std::size_t low = 0, high = table.count;
      while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (table.rows[middle].pid < pid) low = middle + 1;
        else high = middle;
      }
      return low < table.count && table.rows[low].pid == pid && table.rows[low].member;
    }
    for (std::size_t i = 0; i < table.count; ++i)
      if (table.rows[i].pid == pid) return table.rows[i].member;
    return false;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < table.count; ++i) {
      Row& row = table.rows[i];
      if (!row.member && row.pid != keeper && is_member(row.parent)) row.member = grew = true;
    }
  }
  return true;
}

// Signals every descendant of the keeper, each through a pidfd taken before its start time is
// checked again, so that a pid given to another process since the walk is never signalled.
void signal_members(Table& table, int proc_fd, pid_t keeper, int signal_number) {
  if (!walk_descendants(table, proc_fd, keeper)) return;
  for (std::size_t i = 0; i < table.count; ++i) {
    const Row& row = table.rows[i];
    if (!row.member) continue;
    const int pidfd = pidfd_open(row.pid);
    if (pidfd < 0) continue;
    char name[24];
    char* at = name + sizeof(name);
    *--at = '\0';
    for (unsigned long long value = static_cast<unsigned long long>(row.pid); value != 0; value /= 10)
      *--at = static_cast<char>('0' + value % 10);
    pid_t parent = 0;
    unsigned long long start = 0;
    if (read_stat(proc_fd, at, parent, start) && start == row.start) (void)pidfd_send_signal(pidfd, signal_number);
    ::close(pidfd);
  }
}

[[noreturn]] void keeper_main(ChildPlan plan) {
  (void)::prctl(PR_SET_NAME, kKeeperName);
  // A session of its own: the launcher's terminal and its group's signals do not reach it.
  if (::setsid() < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_report(plan.channel, {'f', errno, 0});
    ::_exit(127);
  }
  // The launcher's end, however it comes, is the keeper's cue to end the job: taken before the
  // launcher could have died unseen (its pid then belongs to no one else yet).
  const int launcher = pidfd_open(plan.launcher);
  if (launcher < 0 || ::getppid() != plan.launcher) ::_exit(127);
  int keep[] = {plan.executable, plan.working_directory, plan.gate, plan.status, plan.channel, launcher};
  std::sort(std::begin(keep), std::end(keep));
  close_all_but(keep, std::size(keep));

  sigset_t all;
  ::sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);
  sigset_t watched;
  ::sigemptyset(&watched);
  for (int signal_number : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&watched, signal_number);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  const int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (signals < 0 || proc_fd < 0) {
    send_report(plan.channel, {'f', errno, 0});
    ::_exit(127);
  }

  plan.keeper = ::getpid();
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(plan.channel);
    ::close(launcher);
    ::close(signals);
    ::close(proc_fd);
    run_held(plan);
  }
  if (program < 0) {
    send_report(plan.channel, {'f', errno, 0});
    ::_exit(127);
  }
  // Our unreaped child: the pidfd is on it for sure.
  const int program_fd = pidfd_open(program);
  if (program_fd < 0) {
    send_report(plan.channel, {'f', errno, 0});
    ::kill(program, SIGKILL);
    ::_exit(127);
  }
  send_report(plan.channel, {'p', program, 0}, program_fd);
  ::close(program_fd);
  for (int fd : {plan.executable, plan.working_directory, plan.gate, plan.status}) ::close(fd);

  Table table;
  bool killing = false;
  bool program_reaped = false;
  // The program's group at once (its id is the program's pid, ours until the program is reaped),
  // then every other member found by a walk.
  const auto signal_job = [&](int signal_number) {
    if (!program_reaped) ::kill(-program, signal_number);
    signal_members(table, proc_fd, plan.keeper, signal_number);
  };
  pollfd watch[3] = {{plan.channel, POLLIN, 0}, {launcher, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) {
          // Nothing of the job is left: every process below the keeper came back to it and was
          // reaped.
          send_report(plan.channel, {'e', 0, 0});
          ::_exit(0);
        }
        break;
      }
      if (info.si_pid == 0) break;
      if (info.si_pid == program) {
        program_reaped = true;
        send_report(plan.channel, {'x', info.si_code, info.si_status});
      }
    }
    // A member forked since the last round is killed in the next.
    if (killing) signal_job(SIGKILL);
    if (::poll(watch, 3, killing ? 2 : -1) < 0 && errno != EINTR) killing = true;
    if (watch[2].revents != 0) {
      signalfd_siginfo caught;
      while (::read(signals, &caught, sizeof(caught)) == sizeof(caught))
        if (caught.ssi_signo != SIGCHLD) killing = true;
    }
    if (watch[1].revents != 0) {
      killing = true;
      watch[1].fd = -1;
    }
    if (watch[0].revents != 0) {
      KeeperCommand command;
      const ssize_t n = ::recv(plan.channel, &command, sizeof(command), MSG_DONTWAIT);
      if (n == sizeof(command) && command.kind == 'S' && command.signal_number > 0 && command.signal_number < NSIG) {
        signal_job(command.signal_number);
      } else if (n == sizeof(command) && command.kind == 'K') {
        killing = true;
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        killing = true;
        watch[0].fd = -1;
      }
    }
  }
}

// ---- The launcher's side.

struct Seen {
  pid_t parent;
  unsigned long long start;
  bool ended;
};
using ProcessMap = std::map<pid_t, Seen>;

SysResult<ProcessMap> snapshot() {
  ProcessMap seen;
  auto walked = for_each_process(kProcRoot, [&](const ProcessEntry& entry) {
    seen.emplace(entry.pid, Seen{entry.parent, entry.start_time, entry.ended});
    return true;
  });
  if (!walked) return unexpected(walked.error());
  return seen;
}

using Remembered = std::map<pid_t, unsigned long long>;

// The live members of a job in a snapshot: the keeper's descendants while the keeper runs; once
// it is gone, what was remembered of the job and still runs, with its descendants.
Remembered members_in(const ProcessMap& seen, const ProcessIdentity& keeper, const Remembered& remembered) {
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
  }
  Remembered members = roots;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, process] : seen) {
      if (!members.contains(pid) && members.contains(process.parent)) {
        members.emplace(pid, process.start);
        grew = true;
      }
    }
  }
  members.erase(keeper.pid);
  std::erase_if(members, [&](const auto& member) { return seen.at(member.first).ended; });
  return members;
}

bool keeper_runs(const ProcessIdentity& keeper) {
  std::string buffer;
  const auto entry = read_process_entry(kProcRoot, keeper.pid, buffer);
  return entry && entry->start_time == keeper.start_time && !entry->ended;
}

// A look at one job: through the kernel's lists of children below its running keeper, which
// costs what the job's size costs; else (no such lists, or the keeper gone) through the whole
// process list.
SysResult<Remembered> look_at_job(const ProcessIdentity& keeper, const Remembered& remembered) {
  if (keeper_runs(keeper)) {
    if (auto below = descendants_of(kProcRoot, keeper.pid)) {
      Remembered members;
      for (const ProcessEntry& process : *below)
        if (!process.ended) members.emplace(process.pid, process.start_time);
      return members;
    }
  }
  auto seen = snapshot();
  if (!seen) return unexpected(seen.error());
  return members_in(*seen, keeper, remembered);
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
};

namespace {

// The spawner's look at every live job: what each holds now is remembered, and the listener is
// told when the whole changed.
void remember_jobs(ProcessSpawner::State& state) {
  std::vector<std::shared_ptr<ProcessSpawner::Entry>> jobs;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.changed = false;
    jobs = state.jobs;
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
    const bool running = keeper_runs(keeper);
    auto looked = look_at_job(keeper, remembered);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (looked) job->remembered = std::move(*looked);
    job->keeper_running = job->keeper_running && running;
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
    return ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(keeper.get()), &info, WEXITED | WNOHANG) == 0 &&
           info.si_pid != 0;
  });
  std::lock_guard<std::mutex> lock(state.mutex);
  for (auto& keeper : keepers) state.abandoned.push_back(std::move(keeper));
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

SysResult<std::shared_ptr<ProcessSpawner>> ProcessSpawner::start(JobMembersListener listener) {
  auto state = std::make_shared<State>();
  state->listener = std::move(listener);
  auto thread = BackgroundThread::start("zel-overlay-spawner", [state = state.get()](const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(state->mutex);
    auto next_look = std::chrono::steady_clock::now();
    while (!stop.load(std::memory_order_acquire)) {
      // Asleep until there is work: a spawn, a change, a look that is due, or the stop. An idle
      // launcher is never woken here.
      const bool watching = !state->jobs.empty() || !state->abandoned.empty() || !state->told.empty();
      const auto wake_at = watching ? next_look : std::chrono::steady_clock::now() + 1h;
      state->wake.wait_until(lock, wake_at, [&] { return !state->tasks.empty() || state->changed || stop.load(); });
      while (!state->tasks.empty()) {
        auto task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        task();
        lock.lock();
      }
      if (state->changed || std::chrono::steady_clock::now() >= next_look) {
        next_look = std::chrono::steady_clock::now() + kRememberPeriod;
        lock.unlock();
        remember_jobs(*state);
        reap_abandoned(*state);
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
  auto channel = make_channel();
  if (!channel) return unexpected(channel.error());

  std::vector<std::string> argv_text{request.path};
  std::vector<char*> argv{argv_text[0].data(), nullptr};
  std::vector<char*> envp;
  for (std::string& entry : request.environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const ChildPlan plan{::getpid(),
                       0,
                       request.executable.get(),
                       request.working_directory.get(),
                       gate->first.get(),
                       status->second.get(),
                       channel->second.get(),
                       argv.data(),
                       envp.data()};

  struct Forked {
    pid_t pid = -1;
    int error = 0;
    UniqueFd pidfd;
    std::shared_ptr<Entry> entry;
  };
  std::promise<Forked> forked_promise;
  auto forked_future = forked_promise.get_future();
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->thread.running()) return unexpected(Errno{ESRCH});
    // Forked on the spawner thread, which lives as long as the launcher.
    state_->tasks.push_back([&plan, &forked_promise, state = state_.get()] {
      Forked result;
      result.pid = ::fork();
      if (result.pid == 0) keeper_main(plan);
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
  kill_and_reap_all();
  std::lock_guard<std::mutex> lock(spawner_->mutex);
  std::erase(spawner_->jobs, entry_);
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
  {
    std::lock_guard<std::mutex> lock(spawner_->mutex);
    remembered = entry_->remembered;
  }
  auto looked = look_at_job(keeper_, remembered);
  if (!looked) return unexpected(looked.error());
  std::vector<ProcessIdentity> members;
  std::lock_guard<std::mutex> lock(spawner_->mutex);
  entry_->remembered = std::move(*looked);
  for (const auto& [pid, start] : entry_->remembered) members.push_back({pid, start});
  spawner_->changed = true;
  spawner_->wake.notify_all();
  return members;
}

SysResult<bool> SupervisedJob::any_alive() {
  take_reports(0ms);
  if (!entry_ || empty_) return false;
  if (!keeper_lost_) return true;
  auto left = walk();
  if (!left) return unexpected(left.error());
  return !left->empty();
}

SysResult<bool> SupervisedJob::wait_empty(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (entry_ && !empty_ && !keeper_lost_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    take_reports(left);
  }
  return any_alive();
}

void SupervisedJob::signal_all(int signal_number) {
  take_reports(0ms);
  if (!entry_ || empty_) return;
  if (!keeper_lost_) {
    if (signal_number != SIGKILL) return send_command('S', signal_number);
    if (!std::exchange(kill_sent_, true)) send_command('K', 0);
    return;
  }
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

void SupervisedJob::end_without_keeper() noexcept {
  const auto give_up = std::chrono::steady_clock::now() + kKeeperGiveUp;
  for (;;) {
    signal_all(SIGKILL);
    const auto alive = any_alive();
    if ((alive && !*alive) || std::chrono::steady_clock::now() > give_up) return;
    std::this_thread::sleep_for(2ms);
  }
}

void SupervisedJob::kill_and_reap_all() noexcept {
  gate_.reset();
  take_reports(0ms);
  if (keeper_pidfd_ && !empty_) signal_all(SIGKILL);
  if (keeper_pidfd_) {
    // The keeper ends once it has emptied the job; it is given the time a stubborn job needs.
    pollfd entry{keeper_pidfd_.get(), POLLIN, 0};
    (void)::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kKeeperGiveUp).count()));
    take_reports(0ms);
    reap_keeper(false);
  }
  if (keeper_pidfd_) {
    // Still at work: the spawner reaps it once it has ended.
    std::lock_guard<std::mutex> lock(spawner_->mutex);
    spawner_->abandoned.push_back(std::move(keeper_pidfd_));
    spawner_->wake.notify_all();
  } else if (keeper_lost_) {
    end_without_keeper();
  }
  channel_.reset();
}

}  // namespace zel::os
