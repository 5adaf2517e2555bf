/* The keeper of one overlay's job (see os/process_supervision.h): a small program of its own,
 * which the spawner starts from an image it carries, so that it holds none of the launcher's
 * memory for as long as the job runs. Where that program cannot be started, the spawner's forked
 * child runs the same keeper in place. C, so that the program needs nothing of the launcher's.
 *
 * The keeper forks the held program (straight into the job's cgroup where the job has one and the
 * kernel can; else the program moves itself in before anything else), is
 * the child subreaper of everything it starts, reaps it, and talks to the launcher over a
 * SOCK_SEQPACKET socket, one record a message:
 *
 *   keeper to launcher: 'p' the program is held (first: its pid, second: the keeper's; carries
 *                           pidfds on both)
 *                       'f' the program could not be started (first: the errno)
 *                       'x' the program ended (first, second: si_code and si_status of its end)
 *                       'e' nothing of the job is left; the keeper ends right after
 *   launcher to keeper: 'K' kill every member until none is left, then end
 *
 * The program's own end is reaped last, once nothing else of the job is left: until then its pid,
 * and with it its process group and session, cannot be given to any other process, so whatever
 * runs in that group or session is the job's.
 *
 * The process the spawner starts is a guard, and the keeper is its only child: a subreaper too, it
 * takes in whatever the keeper held should the keeper be killed, so that the job stays whole below
 * one process of its own rather than coming back to the launcher among the launcher's other
 * children. That holds with a cgroup too: a member that leaves the job's cgroup (the user may
 * write the cgroup it came from) still descends from the program, and so stays below the guard.
 * The guard reaps what ends below it, ends once nothing is left, and ends the whole job (its
 * cgroup included) when the launcher dies.
 *
 * Its socket closing, the launcher's death (even by SIGKILL) or a terminating signal to the
 * keeper asks for 'K' too. Between fork and exec, and in the keeper run in place, only
 * async-signal-safe calls are made: the launcher's other threads may have held locks. */
#ifndef ZEL_OS_JOB_KEEPER_H
#define ZEL_OS_JOB_KEEPER_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZEL_KEEPER_NAME "zel-overlay-job"

/* Where the keeper program finds its descriptors; it is started as
 *   zel-overlay-job LAUNCHER_PID CGROUP MOVES_IN PROGRAM_PATH
 * with the program's whole environment as its own, CGROUP being "8" when the job's cgroup folder
 * is open there and "-1" when the job has none, MOVES_IN "1" when the program is to be forked
 * plainly and move itself into the cgroup (as on a kernel that cannot fork straight into one),
 * "0" otherwise. */
enum {
  ZEL_KEEPER_CHANNEL_FD = 3,
  ZEL_KEEPER_GATE_FD = 4,
  ZEL_KEEPER_STATUS_FD = 5,
  ZEL_KEEPER_EXECUTABLE_FD = 6,
  ZEL_KEEPER_DIRECTORY_FD = 7,
  ZEL_KEEPER_CGROUP_FD = 8,
};

struct zel_keeper_report {
  char kind;
  int first;
  int second;
};

struct zel_keeper_command {
  char kind;
};

/* What the program is held with until its gate opens: the status pipe's held ('h') or failed
 * ('e', with the errno) record; after a successful exec the pipe just closes. */
struct zel_held_status {
  char kind;
  int error;
};

struct zel_keeper_plan {
  pid_t launcher;
  int channel;           /* the keeper's end of the socket */
  int gate;              /* read end: one byte 'g' releases the program */
  int status;            /* write end of the CLOEXEC status pipe */
  int executable;        /* the verified executable, read-only */
  int working_directory; /* the folder the program starts in */
  int cgroup;            /* the job's cgroup folder, which the program enters before it runs; -1: none */
  int moves_in;          /* 1: the program is forked plainly and moves itself into the cgroup */
  char* const* argv;     /* the program's */
  char* const* envp;     /* the program's */
};

/* Closes the descriptors from `first` to `last` (~0u: all above `first`), or with `mark_only` marks
 * them close-on-exec, by close_range or, on a kernel without it, one by one below the soft limit
 * of open files. Async-signal-safe: for between fork and exec. */
void zel_close_descriptors(unsigned int first, unsigned int last, int mark_only);

/* Runs the keeper; never returns. */
__attribute__((noreturn)) void zel_keeper_run(const struct zel_keeper_plan* plan);

#ifdef __cplusplus
}
#endif

#endif
