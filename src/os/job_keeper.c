/* The keeper of one overlay's job; see job_keeper.h. System calls only, no allocation: the same
 * code runs in a process forked from the launcher's spawner thread when the keeper's own program
 * cannot be started. */
#define _GNU_SOURCE
#include "os/job_keeper.h"

#include "os/process_table.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int open_pidfd(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static void send_report(int channel, char kind, int first, int second, int fd) {
  struct zel_keeper_report report = {kind, first, second};
  struct iovec io = {&report, sizeof(report)};
  struct msghdr message = {0};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  union {
    struct cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  memset(&control, 0, sizeof(control));
  if (fd >= 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof(int));
  }
  while (sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

/* ---- The held program, between the keeper's fork and the exec. */

static __attribute__((noreturn)) void fail_held(const struct zel_keeper_plan* plan, int error) {
  const struct zel_held_status record = {'e', error};
  (void)!write(plan->status, &record, sizeof(record));
  _exit(127);
}

static __attribute__((noreturn)) void run_held(const struct zel_keeper_plan* plan, pid_t keeper) {
  if (setsid() < 0) fail_held(plan, errno);
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_held(plan, errno);
  /* The keeper may have died between the fork and the line above: the signal would never come. */
  if (getppid() != keeper) _exit(127);
  if (fchdir(plan->working_directory) != 0) fail_held(plan, errno);
  struct sigaction default_action;
  memset(&default_action, 0, sizeof(default_action));
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) (void)sigaction(signal_number, &default_action, NULL);
  sigset_t none;
  sigemptyset(&none);
  if (sigprocmask(SIG_SETMASK, &none, NULL) != 0) fail_held(plan, errno);
  /* Nothing the launcher reads comes to the program: a host driven over its standard input gets
   * its later command lines, passwords among them, there. */
  const int no_input = open("/dev/null", O_RDONLY);
  if (no_input < 0) fail_held(plan, errno);
  if (no_input != 0) {
    if (dup2(no_input, 0) != 0) fail_held(plan, errno);
    close(no_input);
  }
  for (int fd = 1; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    if (open("/dev/null", O_RDWR) != fd) fail_held(plan, EBADF);
  }
  /* Only fds 0-2 go on to the program: the gate and status pipes and the executable serve until
   * the exec, which closes them with everything else above 2. */
  zel_close_descriptors(3, ~0u, 1);
  const struct zel_held_status held = {'h', 0};
  if (write(plan->status, &held, sizeof(held)) != sizeof(held)) _exit(127);
  char go = 0;
  ssize_t n;
  do {
    n = read(plan->gate, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || go != 'g') _exit(127);
  execveat(plan->executable, "", plan->argv, plan->envp, AT_EMPTY_PATH);
  fail_held(plan, errno);
}

/* ---- Descriptors. */

void zel_close_descriptors(unsigned int first, unsigned int last, int mark_only) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, mark_only ? CLOSE_RANGE_CLOEXEC : 0u) == 0) return;
  /* A kernel without close_range: one by one, below the soft limit of open files, under which
   * every descriptor of this process lies (the launcher never lowers its limit). */
  struct rlimit limit;
  rlim_t top = 1u << 20; /* the kernel's own ceiling when the limit cannot be read or is none */
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top)
    top = limit.rlim_cur;
  for (rlim_t fd = first; fd < top && fd <= last; ++fd) {
    if (mark_only) (void)fcntl((int)fd, F_SETFD, FD_CLOEXEC);
    else (void)close((int)fd);
  }
}

/* Closes every descriptor above 2 but the sorted, distinct ones in `keep`: the keeper must hold
 * nothing of the launcher's (its lock files, its sockets), or the launcher's death would not
 * release them. */
static void close_all_but(const int* keep, size_t count) {
  unsigned int from = 3;
  for (size_t i = 0; i <= count; ++i) {
    const unsigned int to = i < count ? (unsigned int)keep[i] : ~0u;
    if (to > from) zel_close_descriptors(from, to - 1, 0);
    if (i < count) from = (unsigned int)keep[i] + 1;
  }
}

/* ---- The job's members. */

/* The processes of one look at the job, in memory the keeper maps for itself. */
struct table {
  struct zel_process_row* rows;
  size_t capacity;
  size_t count;
};

static int add_row(struct table* table, struct zel_process_row row) {
  if (table->count == table->capacity) {
    const size_t capacity = table->capacity == 0 ? 1024 : table->capacity * 2;
    const size_t old_size = table->capacity * sizeof(struct zel_process_row);
    const size_t size = capacity * sizeof(struct zel_process_row);
    void* rows = table->rows == NULL ? mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                     : mremap(table->rows, old_size, size, MREMAP_MAYMOVE);
    if (rows == MAP_FAILED) return 0;
    table->rows = rows;
    table->capacity = capacity;
  }
  table->rows[table->count++] = row;
  return 1;
}

static int parse_decimal(const char* at, unsigned long long* value) {
  if (*at < '0' || *at > '9') return 0;
  *value = 0;
  for (; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9' || *value > 0x7fffffffull) return 0;
    *value = *value * 10 + (unsigned)(*at - '0');
  }
  return 1;
}

/* Every process of the host with the keeper's descendants marked, for a kernel that keeps no lists
 * of children. 0 when /proc cannot be listed or the table cannot grow. */
static int snapshot_members(struct table* table, int proc_fd, pid_t keeper) {
  table->count = 0;
  if (lseek(proc_fd, 0, SEEK_SET) != 0) return 0;
  char entries[4096] __attribute__((aligned(8)));
  for (;;) {
    const long got = syscall(SYS_getdents64, proc_fd, entries, sizeof(entries));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) break;
    for (long offset = 0; offset < got;) {
      struct dirent64_head {
        unsigned long long ino;
        long long off;
        unsigned short reclen;
        unsigned char type;
        char name[];
      };
      const struct dirent64_head* entry = (const struct dirent64_head*)(entries + offset);
      offset += entry->reclen;
      unsigned long long pid = 0;
      if (!parse_decimal(entry->name, &pid) || pid == 0) continue;
      char text[1024];
      struct zel_proc_stat stat;
      if (!zel_proc_stat_read(proc_fd, (pid_t)pid, text, sizeof(text), &stat)) continue;
      const struct zel_process_row row = {(pid_t)pid, stat.parent, stat.start_time, (pid_t)pid == keeper};
      if (!add_row(table, row)) return 0;
    }
  }
  zel_mark_descendants(table->rows, table->count);
  /* Only the members stay, the keeper not among them. */
  size_t kept = 0;
  for (size_t i = 0; i < table->count; ++i)
    if (table->rows[i].member && table->rows[i].pid != keeper) table->rows[kept++] = table->rows[i];
  table->count = kept;
  return 1;
}

static int add_member(void* context, const struct zel_proc_stat* stat) {
  /* An ended member is left for its parent to reap; what it started has moved up already. */
  if (zel_proc_stat_ended(stat)) return 0;
  const struct zel_process_row row = {stat->pid, stat->parent, stat->start_time, 1};
  return add_row(context, row);
}

/* The keeper's live descendants, ordered by pid: through the kernel's lists of children, which
 * costs what the job's size costs, or a look at every process where there are none. */
static int find_members(struct table* table, struct zel_pid_list* pending, int proc_fd, pid_t keeper) {
  table->count = 0;
  if (!zel_descendants_walk(proc_fd, keeper, 1, pending, add_member, table) &&
      !snapshot_members(table, proc_fd, keeper))
    return 0;
  /* Shell sort: no recursion, no memory. */
  static const size_t gaps[] = {701, 301, 132, 57, 23, 10, 4, 1};
  for (size_t g = 0; g < sizeof(gaps) / sizeof(gaps[0]); ++g) {
    const size_t gap = gaps[g];
    for (size_t i = gap; i < table->count; ++i) {
      const struct zel_process_row moved = table->rows[i];
      size_t j = i;
      for (; j >= gap && table->rows[j - gap].pid > moved.pid; j -= gap) table->rows[j] = table->rows[j - gap];
      table->rows[j] = moved;
    }
  }
  return 1;
}

/* Whether the sorted table holds the process. */
static int holds(const struct table* table, const struct zel_process_row* row) {
  size_t low = 0, high = table->count;
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (table->rows[middle].pid < row->pid) low = middle + 1;
    else high = middle;
  }
  return low < table->count && table->rows[low].pid == row->pid && table->rows[low].start_time == row->start_time;
}

/* What the keeper knows of the job between its looks. */
struct members {
  struct table now;
  struct table before; /* the last look's, to tell the processes that are new */
  struct zel_pid_list pending;
};

/* Signals every descendant of the keeper, each through a pidfd taken before its start time is
 * checked again, so that a pid given to another process since the walk is never signalled.
 * Whether a process not seen at the previous look was among them. */
static int signal_members(struct members* members, int proc_fd, pid_t keeper, int signal_number) {
  const struct table swap = members->before;
  members->before = members->now;
  members->now = swap;
  if (!find_members(&members->now, &members->pending, proc_fd, keeper)) {
    members->now.count = 0;
    return 1;
  }
  int found_new = 0;
  for (size_t i = 0; i < members->now.count; ++i) {
    const struct zel_process_row* row = &members->now.rows[i];
    if (!holds(&members->before, row)) found_new = 1;
    const int pidfd = open_pidfd(row->pid);
    if (pidfd < 0) continue;
    char text[1024];
    struct zel_proc_stat stat;
    if (zel_proc_stat_read(proc_fd, row->pid, text, sizeof(text), &stat) && stat.start_time == row->start_time)
      (void)syscall(SYS_pidfd_send_signal, pidfd, signal_number, NULL, 0);
    close(pidfd);
  }
  return found_new;
}

/* ---- The keeper. */

static void sort_ints(int* values, size_t count) {
  for (size_t i = 1; i < count; ++i)
    for (size_t j = i; j > 0 && values[j - 1] > values[j]; --j) {
      const int moved = values[j];
      values[j] = values[j - 1];
      values[j - 1] = moved;
    }
}

void zel_keeper_run(const struct zel_keeper_plan* given) {
  const struct zel_keeper_plan plan = *given;
  (void)prctl(PR_SET_NAME, ZEL_KEEPER_NAME);
  /* A session of its own: the launcher's terminal and its group's signals do not reach it. */
  if (setsid() < 0 || prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    send_report(plan.channel, 'f', errno, 0, -1);
    _exit(127);
  }
  /* The launcher's end, however it comes, is the keeper's cue to end the job: taken while the
   * launcher is still the parent (its pid then belongs to no one else yet). */
  const int launcher = open_pidfd(plan.launcher);
  if (launcher < 0 || getppid() != plan.launcher) _exit(127);
  int keep[] = {plan.executable, plan.working_directory, plan.gate, plan.status, plan.channel, launcher};
  sort_ints(keep, sizeof(keep) / sizeof(keep[0]));
  close_all_but(keep, sizeof(keep) / sizeof(keep[0]));

  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, NULL);
  struct sigaction default_action;
  memset(&default_action, 0, sizeof(default_action));
  default_action.sa_handler = SIG_DFL;
  sigaction(SIGCHLD, &default_action, NULL);
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGCHLD);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGHUP);
  sigaddset(&watched, SIGQUIT);
  const int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  const int proc_fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (signals < 0 || proc_fd < 0) {
    send_report(plan.channel, 'f', errno, 0, -1);
    _exit(127);
  }

  const pid_t keeper = getpid();
  const pid_t program = fork();
  if (program == 0) {
    close(plan.channel);
    close(launcher);
    close(signals);
    close(proc_fd);
    run_held(&plan, keeper);
  }
  if (program < 0) {
    send_report(plan.channel, 'f', errno, 0, -1);
    _exit(127);
  }
  /* Our unreaped child: the pidfd is on it for sure. */
  const int program_fd = open_pidfd(program);
  if (program_fd < 0) {
    send_report(plan.channel, 'f', errno, 0, -1);
    kill(program, SIGKILL);
    _exit(127);
  }
  send_report(plan.channel, 'p', program, 0, program_fd);
  close(program_fd);
  close(plan.executable);
  close(plan.working_directory);
  close(plan.gate);
  close(plan.status);

  struct members members;
  memset(&members, 0, sizeof(members));
  int killing = 0;
  /* While it kills, the keeper looks for members again every 2 ms, and less often, up to every
   * 64 ms, while its looks find no process they had not seen: one that forks while being killed
   * is caught at once, and a job that takes its time to die costs little meanwhile. A member's
   * end wakes the keeper anyway. */
  int kill_interval = 2;
  int program_reaped = 0;
  struct pollfd watch[3] = {{plan.channel, POLLIN, 0}, {launcher, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    for (;;) {
      siginfo_t info;
      memset(&info, 0, sizeof(info));
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) {
          /* Nothing of the job is left: every process below the keeper came back to it and was
           * reaped. */
          send_report(plan.channel, 'e', 0, 0, -1);
          _exit(0);
        }
        break;
      }
      if (info.si_pid == 0) break;
      if (info.si_pid == program) {
        program_reaped = 1;
        send_report(plan.channel, 'x', info.si_code, info.si_status, -1);
      }
    }
    /* A member forked since the last round is killed in the next. The program's group goes first
     * (its id is the program's pid, ours until the program is reaped), then every other member
     * found by a walk. */
    if (killing) {
      if (!program_reaped) kill(-program, SIGKILL);
      if (signal_members(&members, proc_fd, keeper, SIGKILL)) kill_interval = 2;
      else if (kill_interval < 64) kill_interval *= 2;
    }
    if (poll(watch, 3, killing ? kill_interval : -1) < 0 && errno != EINTR) killing = 1;
    if (watch[2].revents != 0) {
      struct signalfd_siginfo caught;
      while (read(signals, &caught, sizeof(caught)) == sizeof(caught))
        if (caught.ssi_signo != SIGCHLD) killing = 1;
    }
    if (watch[1].revents != 0) {
      killing = 1;
      watch[1].fd = -1;
    }
    if (watch[0].revents != 0) {
      struct zel_keeper_command command;
      const ssize_t n = recv(plan.channel, &command, sizeof(command), MSG_DONTWAIT);
      if (n == (ssize_t)sizeof(command) && command.kind == 'S' && command.signal_number > 0 &&
          command.signal_number < NSIG) {
        if (!program_reaped) kill(-program, command.signal_number);
        (void)signal_members(&members, proc_fd, keeper, command.signal_number);
      } else if (n == (ssize_t)sizeof(command) && command.kind == 'K') {
        killing = 1;
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        killing = 1;
        watch[0].fd = -1;
      }
    }
  }
}
