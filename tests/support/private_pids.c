/* Runs a test program in a PID namespace of its own, with /proc showing only that namespace:
 * the test then sees and touches no process of any other test running on the machine (their
 * overlays, their processes named like the game), and none of theirs sees its own.
 *
 *   private_pids PROGRAM [ARGUMENT...]
 *
 * The namespace's first process is a small init of ours: it starts the program, reaps every
 * orphan that comes to it, and once the program has ended, kills what is left and ends with the
 * program's status. It dies with this runner, and the kernel then ends the whole namespace.
 *
 * As root the namespaces are made directly; otherwise within a user namespace that maps the
 * user to itself. Where neither is allowed (a container that forbids them), the program runs as
 * it is, without ZEL_PRIVATE_PIDS in its environment, so that a test that needs a private
 * process list can say so and skip. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

static int write_text(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t length = (ssize_t)strlen(text);
  const int written = write(fd, text, (size_t)length) == length ? 0 : -1;
  close(fd);
  return written;
}

static int enter_namespaces(void) {
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) == 0) return 0;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS) != 0) return -1;
  char map[64];
  snprintf(map, sizeof(map), "%u %u 1\n", (unsigned)uid, (unsigned)uid);
  if (write_text("/proc/self/uid_map", map) != 0) return -1;
  if (write_text("/proc/self/setgroups", "deny") != 0) return -1;
  snprintf(map, sizeof(map), "%u %u 1\n", (unsigned)gid, (unsigned)gid);
  return write_text("/proc/self/gid_map", map);
}

static int status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

static volatile sig_atomic_t program_pid = 0;

static void forward(int signal_number) {
  if (program_pid > 0) kill(program_pid, signal_number);
}

/* The namespace's init. `lifeline` closes when the runner ends (its parent outside the namespace
 * shows as no parent at all here). */
static int init_main(char** argv, int lifeline) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 1;
  struct pollfd runner = {lifeline, POLLIN, 0};
  if (poll(&runner, 1, 0) != 0) return 1;
  if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, NULL) != 0) {
    perror("private_pids: /proc");
    return 1;
  }
  /* As init, it gets no signal it has not asked for: a stop asked of the runner is passed on. */
  struct sigaction action = {0};
  action.sa_handler = forward;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  const pid_t program = fork();
  if (program < 0) return 1;
  if (program == 0) {
    close(lifeline);
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    setenv("ZEL_PRIVATE_PIDS", "1", 1);
    execvp(argv[0], argv);
    perror("private_pids: exec");
    _exit(127);
  }
  program_pid = program;
  int code = 1;
  for (;;) {
    int status = 0;
    const pid_t ended = wait(&status);
    if (ended < 0 && errno == EINTR) continue;
    if (ended < 0) break;
    if (ended == program) {
      code = status_code(status);
      /* What the program left ends with it. */
      kill(-1, SIGKILL);
    }
  }
  return code;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: private_pids PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  unsetenv("ZEL_PRIVATE_PIDS");
  if (enter_namespaces() != 0) {
    execvp(argv[1], argv + 1);
    perror("private_pids: exec");
    return 127;
  }
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0) {
    perror("private_pids: pipe");
    return 1;
  }
  const pid_t init = fork();
  if (init < 0) {
    perror("private_pids: fork");
    return 1;
  }
  if (init == 0) {
    close(lifeline[1]);
    _exit(init_main(argv + 1, lifeline[0]));
  }
  close(lifeline[0]);
  /* A stop asked of the runner goes to the namespace's init, which passes it to the program. */
  program_pid = init;
  struct sigaction action = {0};
  action.sa_handler = forward;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGHUP, &action, NULL);
  int status = 0;
  while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
  }
  return status_code(status);
}
