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

/* Sends one report, with up to two descriptors (-1: none). */
static void send_report_with(int channel, char kind, int first, int second, int fd, int other_fd) {
  struct zel_keeper_report report = {kind, first, second};
  struct iovec io = {&report, sizeof(report)};
  struct msghdr message = {0};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  union {
    struct cmsghdr header;
    char bytes[CMSG_SPACE(2 * sizeof(int))];
  } control;
  memset(&control, 0, sizeof(control));
  const int fds[2] = {fd, other_fd};
  const size_t count = fd < 0 ? 0 : other_fd < 0 ? 1 : 2;
  if (count > 0) {
    message.msg_control = control.bytes;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    memcpy(CMSG_DATA(header), fds, count * sizeof(int));
  }
  while (sendmsg(channel, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

static void send_report(int channel, char kind, int first, int second, int fd) {
  send_report_with(channel, kind, first, second, fd, -1);
}

/* ---- The held program, between the keeper's fork and the exec. */

static __attribute__((noreturn)) void fail_held(const struct zel_keeper_plan* plan, int error) {
  const struct zel_held_status record = {'e', error};
  (void)!write(plan->status, &record, sizeof(record));
  _exit(127);
}

static __attribute__((noreturn)) void run_held(const struct zel_keeper_plan* plan, pid_t keeper, int in_cgroup) {
  /* Nothing of the program runs outside its job's cgroup: born there where the kernel can do it,
   * it enters it here first otherwise. */
  if (plan->cgroup >= 0 && !in_cgroup) {
    const int procs = openat(plan->cgroup, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (procs < 0) fail_held(plan, errno);
    if (write(procs, "0", 1) != 1) fail_held(plan, errno);
    close(procs);
  }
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

/* Calls `visit` with the stat line of every process of the host. 0 when /proc cannot be listed or
 * a visit answers 0. */
static int visit_every_process(int proc_fd, zel_process_visit visit, void* context) {
  if (lseek(proc_fd, 0, SEEK_SET) != 0) return 0;
  char entries[4096] __attribute__((aligned(8)));
  for (;;) {
    const long got = syscall(SYS_getdents64, proc_fd, entries, sizeof(entries));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return 0;
    if (got == 0) return 1;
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
      if (zel_proc_stat_read(proc_fd, (pid_t)pid, text, sizeof(text), &stat) && !visit(context, &stat)) return 0;
    }
  }
}

/* A snapshot's rows, the keeper's marked. */
struct snapshot {
  struct table* table;
  pid_t keeper;
};

static int add_snapshot_row(void* context, const struct zel_proc_stat* stat) {
  const struct snapshot* snapshot = context;
  const struct zel_process_row row = {stat->pid, stat->parent, stat->start_time, stat->pid == snapshot->keeper};
  return add_row(snapshot->table, row);
}

/* Every process of the host with the keeper's descendants marked, for a kernel that keeps no lists
 * of children. 0 when /proc cannot be listed or the table cannot grow. */
static int snapshot_members(struct table* table, int proc_fd, pid_t keeper) {
  table->count = 0;
  struct snapshot snapshot = {table, keeper};
  if (!visit_every_process(proc_fd, add_snapshot_row, &snapshot)) return 0;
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

/* ---- Reaping. */

/* One look at the keeper's own children, the program apart. */
struct children_look {
  pid_t keeper;
  pid_t program;
  struct zel_pid_list ended; /* those that have ended, to reap */
  int others_left;           /* some other child still runs, or one ended could not be listed */
};

static int look_at_child(void* context, const struct zel_proc_stat* stat) {
  struct children_look* look = context;
  if (stat->pid == look->program) return 1;
  if (!zel_proc_stat_ended(stat) || !zel_pid_list_push(&look->ended, stat->pid)) look->others_left = 1;
  return 1;
}

/* Visits the keeper's children: through the kernel's lists of them, or a look at every process
 * where there are none. 0 when neither can be read. */
static int look_at_child_of_keeper(void* context, const struct zel_proc_stat* stat) {
  const struct children_look* look = context;
  return stat->parent != look->keeper || look_at_child(context, stat);
}

static int visit_children(int proc_fd, struct zel_pid_list* pending, struct children_look* look) {
  return zel_descendants_walk(proc_fd, look->keeper, 0, pending, look_at_child, look) ||
         visit_every_process(proc_fd, look_at_child_of_keeper, look);
}

/* What the keeper knows of the program's end. */
struct program_state {
  pid_t pid;
  int ended; /* its end was told; it waits, unreaped, until it is the last */
};

/* Reaps what of the job has ended, the program last: 1 once nothing else is left and the
 * program has been reaped too. Until the program ends, whatever ended is taken as it comes;
 * from then on every wait for any child would come back with the program first, so the others
 * are found through the keeper's list of children, until one look finds nothing but the program
 * and reaps nothing (whatever an ended child left came up to the keeper before it ended). */
static int reap(int channel, struct program_state* program, int proc_fd, struct zel_pid_list* pending,
                struct children_look* look) {
  while (!program->ended) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (info.si_pid == 0) return 0;
    if (info.si_pid == program->pid) {
      program->ended = 1;
      send_report(channel, 'x', info.si_code, info.si_status, -1);
      break;
    }
    siginfo_t reaped;
    while (waitid(P_PID, (id_t)info.si_pid, &reaped, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
  for (;;) {
    look->ended.count = 0;
    look->others_left = 0;
    if (!visit_children(proc_fd, pending, look)) return 0;
    for (size_t i = 0; i < look->ended.count; ++i) {
      siginfo_t reaped;
      while (waitid(P_PID, (id_t)look->ended.pids[i], &reaped, WEXITED | WNOHANG) != 0 && errno == EINTR) {
      }
    }
    if (look->ended.count > 0) continue;
    if (look->others_left) return 0;
    break;
  }
  siginfo_t info;
  while (waitid(P_PID, (id_t)program->pid, &info, WEXITED) != 0 && errno == EINTR) {
  }
  return 1;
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

/* clone3's arguments up to the cgroup (Linux 5.7), declared here so that no kernel header is
 * mixed with the C library's. */
struct keeper_clone_args {
  unsigned long long flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid,
      set_tid_size, cgroup;
};
#define KEEPER_CLONE_INTO_CGROUP 0x200000000ULL
#ifndef SYS_clone3
#define SYS_clone3 435
#endif

/* Forks the program, straight into the job's cgroup where the kernel can, unless it is to move
 * itself in (`in_cgroup` tells the child which). Until it is in, it is below the keeper and the
 * guard all the same: a kill finds it there. */
static pid_t fork_program(int cgroup, int moves_in, int* in_cgroup) {
  *in_cgroup = 0;
  if (cgroup >= 0 && !moves_in) {
    struct keeper_clone_args args;
    memset(&args, 0, sizeof(args));
    args.flags = KEEPER_CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = (unsigned long long)cgroup;
    const long pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid >= 0) {
      *in_cgroup = 1;
      return (pid_t)pid;
    }
    /* A kernel without clone3 or without its cgroup field: the child moves itself in. */
    if (errno != ENOSYS && errno != E2BIG && errno != EINVAL) return -1;
  }
  return fork();
}

/* Kills every process of the job's cgroup at once, forks under way included. */
static int kill_cgroup(int cgroup) {
  const int kill_file = openat(cgroup, "cgroup.kill", O_WRONLY | O_CLOEXEC);
  if (kill_file < 0) return 0;
  const int written = write(kill_file, "1", 1) == 1;
  close(kill_file);
  return written;
}

/* How a helper kills: once it is killing, it looks for members again every 2 ms, and less often,
 * up to every 64 ms, while its looks find no process they had not seen: one that forks while being
 * killed is caught at once, and a job that takes its time to die costs little meanwhile. A
 * member's end wakes the helper anyway. */
struct kill_pace {
  int killing;
  int interval;
};

static void kill_round(struct members* members, int proc_fd, pid_t root, struct kill_pace* pace) {
  if (signal_members(members, proc_fd, root, SIGKILL)) pace->interval = 2;
  else if (pace->interval < 64) pace->interval *= 2;
}

/* Waits for the next thing to do: a child's end, a round of the kill that is due, or a cue to kill
 * (a terminating signal, the launcher's end). `watch` holds the signals' descriptor at
 * `signals_at` and the launcher's at `launcher_at`. */
static void await_cue(struct pollfd* watch, nfds_t count, size_t signals_at, size_t launcher_at, int signals,
                      struct kill_pace* pace) {
  if (poll(watch, count, pace->killing ? pace->interval : -1) < 0 && errno != EINTR) pace->killing = 1;
  if (watch[signals_at].revents != 0) {
    struct signalfd_siginfo caught;
    while (read(signals, &caught, sizeof(caught)) == sizeof(caught))
      if (caught.ssi_signo != SIGCHLD) pace->killing = 1;
  }
  if (watch[launcher_at].revents != 0) {
    pace->killing = 1;
    watch[launcher_at].fd = -1;
  }
}

/* The guard above the keeper: a subreaper whose only child is the keeper, so that should the
 * keeper be killed, whatever it held comes up to the guard, where everything is the job's, rather
 * than to the launcher, which has children of its own. A member that left the job's cgroup is
 * still below it. It reaps what ends below it and ends once nothing is left; it ends the whole
 * job, the keeper and the cgroup included, when the launcher dies or it is asked to end by a
 * signal. It keeps the cgroup's folder open: while it lives, the folder is held (see
 * process_supervision_cgroup.h). */
static void remove_cgroup(int cgroup);

static __attribute__((noreturn)) void run_guard(const struct zel_keeper_plan* plan, int launcher, int signals,
                                                int proc_fd) {
  close(plan->channel);
  close(plan->gate);
  close(plan->status);
  close(plan->executable);
  close(plan->working_directory);
  const pid_t guard = getpid();
  struct members members;
  memset(&members, 0, sizeof(members));
  struct kill_pace pace = {0, 2};
  int cgroup_killed = 0;
  struct pollfd watch[2] = {{launcher, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    for (;;) {
      siginfo_t info;
      memset(&info, 0, sizeof(info));
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) {
          /* Nothing of the job is left. Its keeper removes its cgroup as it ends; one the guard
           * killed (the launcher died) could not, so the guard does. */
          if (plan->cgroup >= 0) remove_cgroup(plan->cgroup);
          _exit(0);
        }
        break;
      }
      if (info.si_pid == 0) break;
    }
    if (pace.killing) {
      if (plan->cgroup >= 0 && !cgroup_killed) cgroup_killed = kill_cgroup(plan->cgroup);
      kill_round(&members, proc_fd, guard, &pace);
    }
    await_cue(watch, 2, 1, 0, signals, &pace);
  }
}

/* Removes the job's cgroup, emptied: nothing of the job is left, its folder neither. Found through
 * the descriptor the keeper holds on it (its parent is "..", its name the last part of its path). */
static void remove_cgroup(int cgroup) {
  char fd_path[32] = "/proc/self/fd/";
  size_t at = strlen(fd_path);
  char digits[12];
  size_t count = 0;
  for (unsigned value = (unsigned)cgroup; count == 0 || value > 0; value /= 10) digits[count++] = (char)('0' + value % 10);
  while (count > 0) fd_path[at++] = digits[--count];
  fd_path[at] = '\0';
  char path[4096];
  const ssize_t length = readlink(fd_path, path, sizeof(path) - 1);
  if (length <= 0) return;
  path[length] = '\0';
  const char* name = strrchr(path, '/');
  if (name == NULL || name[1] == '\0') return;
  const int parent = openat(cgroup, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return;
  (void)unlinkat(parent, name + 1, AT_REMOVEDIR);
  close(parent);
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
  int keep[] = {plan.executable, plan.working_directory, plan.gate, plan.status, plan.channel, launcher, plan.cgroup};
  const size_t kept = plan.cgroup >= 0 ? 7 : 6;
  sort_ints(keep, kept);
  close_all_but(keep, kept);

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
  /* The process started here guards the keeper, its child, a subreaper too. */
  {
    const pid_t keeper = fork();
    if (keeper < 0) {
      send_report(plan.channel, 'f', errno, 0, -1);
      _exit(127);
    }
    if (keeper > 0) run_guard(&plan, launcher, signals, proc_fd);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      send_report(plan.channel, 'f', errno, 0, -1);
      _exit(127);
    }
  }

  const pid_t keeper = getpid();
  int in_cgroup = 0;
  const pid_t program = fork_program(plan.cgroup, plan.moves_in, &in_cgroup);
  if (program == 0) {
    close(plan.channel);
    close(launcher);
    close(signals);
    close(proc_fd);
    run_held(&plan, keeper, in_cgroup);
  }
  if (program < 0) {
    send_report(plan.channel, 'f', errno, 0, -1);
    _exit(127);
  }
  /* Our unreaped child: the pidfd is on it for sure; and one on the keeper itself, for the
   * launcher, whose child it is not where a guard stands between them. */
  const int program_fd = open_pidfd(program);
  const int keeper_fd = open_pidfd(keeper);
  if (program_fd < 0 || keeper_fd < 0) {
    send_report(plan.channel, 'f', errno, 0, -1);
    kill(program, SIGKILL);
    _exit(127);
  }
  send_report_with(plan.channel, 'p', program, keeper, program_fd, keeper_fd);
  close(program_fd);
  close(keeper_fd);
  close(plan.executable);
  close(plan.working_directory);
  close(plan.gate);
  close(plan.status);

  struct program_state held = {program, 0};
  struct children_look look;
  memset(&look, 0, sizeof(look));
  look.keeper = keeper;
  look.program = program;
  struct members members;
  memset(&members, 0, sizeof(members));
  struct kill_pace pace = {0, 2};
  int cgroup_killed = 0;
  struct pollfd watch[3] = {{plan.channel, POLLIN, 0}, {launcher, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    if (reap(plan.channel, &held, proc_fd, &members.pending, &look)) {
      /* Nothing of the job is left: every process below the keeper came back to it and was
       * reaped. */
      if (plan.cgroup >= 0) remove_cgroup(plan.cgroup);
      send_report(plan.channel, 'e', 0, 0, -1);
      _exit(0);
    }
    /* A member forked since the last round is killed in the next: the whole cgroup at once where
     * the job has one, then the program's group (its id is the program's pid, which stays the
     * job's until the program is reaped) and every member a walk finds, whether or not it left
     * the cgroup. */
    if (pace.killing) {
      if (plan.cgroup >= 0 && !cgroup_killed) cgroup_killed = kill_cgroup(plan.cgroup);
      kill(-program, SIGKILL);
      kill_round(&members, proc_fd, keeper, &pace);
    }
    await_cue(watch, 3, 2, 1, signals, &pace);
    if (watch[0].revents != 0) {
      struct zel_keeper_command command;
      const ssize_t n = recv(plan.channel, &command, sizeof(command), MSG_DONTWAIT);
      if (n == (ssize_t)sizeof(command) && command.kind == 'K') {
        pace.killing = 1;
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        pace.killing = 1;
        watch[0].fd = -1;
      }
    }
  }
}
