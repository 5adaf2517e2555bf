/* A stand-in for the overlay program, for tests of launching and supervision. What it does is
 * chosen by the file "behaviour" in its own folder (found through /proc/self/exe, since the
 * launcher gives it no arguments and a fixed working folder), or else in the nearest folder above
 * that has one: one line, a word and an optional number.
 *
 *   exit N          exit at once with status N
 *   segv            die of SIGSEGV
 *   term-exit MS    on SIGTERM, exit with status 0 MS milliseconds later
 *   ignore-term     ignore SIGTERM and run until killed
 *   hang            run until a signal ends it
 *   child           start a child that runs until a signal ends it, then hang
 *   grandchild      start a grandchild through a double fork that ignores SIGTERM, then exit 90
 *   grandchild-on-go  as "grandchild", but exit 90 only once a file "go" is beside the behaviour
 *                   file (so that a test can let it end after its launch was reported running)
 *   escape          start a grandchild through a double fork that leaves for a session of its
 *                   own and exits at once, then hang (the grandchild is never seen in the job)
 *   detach          start a child that daemonizes the classic way: it forks, its child calls
 *                   setsid and forks again and both exit, leaving a process of its own session
 *                   that ignores SIGTERM and runs until killed; then hang
 *   dump            write what it was started with to "dump" beside it, then exit 90
 *   leave-cgroup    as "detach", but the daemon first moves itself out of its job's cgroup (a
 *                   cgroup v2 folder named "zel-overlay-job.…") into the one that holds it
 *   swarm           start a helper as "detach" does, and a chain of processes each of which
 *                   writes its generation and pid to "chain", forks the next 2 ms later and
 *                   exits (so the chain's process changes all the time); then hang
 *   read-stdin      read once from standard input (at most 255 bytes) and write what came, maybe
 *                   nothing, to "stdin", then exit 90
 *   display-fresh V, display-stale V, display-future V
 *                   show a small window on the X display and keep the display heartbeat on it:
 *                   V (bits 0-4: visibility and game data) with the stamp of now, of 6 s ago or of
 *                   2 s ahead, rewritten every second (so that between two writes the stamp stays
 *                   at most 1 s old, at least 6 s old, or at least 1 s ahead); run until a signal
 *                   ends it (exit 126 when there is no display)
 *
 * Once its behaviour is set up (signal handlers installed, helpers started), it writes its pid
 * to "ready" beside its behaviour file; helpers it starts write theirs to "helper". Both are
 * written to a temporary name and renamed, so a reader never sees half a file.
 *
 * The demo's overlay is this program built with ZEL_OVERLAY_BUILT_IN_BEHAVIOUR, which it follows
 * when it finds no behaviour file. It is then installed and started by a launcher as the real
 * build is: it writes no files (they would be foreign files in the launcher's install folder),
 * and without an X display it runs windowless until a signal ends it, as an overlay on a
 * desktop without X would. A behaviour file above it still wins, so tests can choose another. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

extern char** environ;

static char folder[PATH_MAX];
/* Set when the behaviour is the built-in one (see above). */
static int built_in = 0;
static void beside(char* out, size_t size, const char* name) { snprintf(out, size, "%s/%s", folder, name); }

static void write_beside(const char* name, const char* text) {
  if (built_in) return;
  char path[PATH_MAX + 64], temporary[PATH_MAX + 128];
  beside(path, sizeof(path), name);
  snprintf(temporary, sizeof(temporary), "%s.%ld.tmp", path, (long)getpid());
  FILE* file = fopen(temporary, "w");
  if (file == NULL) _exit(120);
  fputs(text, file);
  if (fclose(file) != 0 || rename(temporary, path) != 0) _exit(120);
}

static void write_pid(const char* name) {
  char text[32];
  snprintf(text, sizeof(text), "%ld\n", (long)getpid());
  write_beside(name, text);
}

/* A stop request (SIGTERM) ends the program as the system's default would, but taken by a handler
 * of its own: a launcher that waits until a program has set how it meets the request (a health
 * check does) sees that it has. A program that ignores the request keeps ignoring it. */
static void on_stop(int signal_number) {
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

static void take_stop_request(void) {
  struct sigaction now;
  if (sigaction(SIGTERM, NULL, &now) == 0 && now.sa_handler == SIG_DFL) signal(SIGTERM, on_stop);
}

static _Noreturn void hang(void) {
  take_stop_request();
  for (;;) pause();
}

/* Moves this process out of its job's cgroup (a cgroup v2 folder named "zel-overlay-job.…") into
 * the one that cgroup lies in, which the user may write too. Stays where it is elsewhere. */
static void leave_job_cgroup(void) {
  char own[PATH_MAX] = "";
  FILE* file = fopen("/proc/self/cgroup", "r");
  if (file == NULL) return;
  char line[PATH_MAX];
  while (fgets(line, sizeof(line), file) != NULL)
    if (strncmp(line, "0::", 3) == 0) snprintf(own, sizeof(own), "%s", line + 3);
  fclose(file);
  own[strcspn(own, "\n")] = '\0';
  char* last = strrchr(own, '/');
  if (last == NULL || strncmp(last + 1, "zel-overlay-job.", 16) != 0) return;
  *last = '\0';
  /* Where the hierarchy is mounted: the cgroup2 line of mountinfo ("... ROOT POINT ... - cgroup2"). */
  char mounted[PATH_MAX] = "";
  file = fopen("/proc/self/mountinfo", "r");
  if (file == NULL) return;
  while (fgets(line, sizeof(line), file) != NULL) {
    char root[PATH_MAX], point[PATH_MAX];
    const char* type = strstr(line, " - cgroup2 ");
    if (type != NULL && sscanf(line, "%*s %*s %*s %4095s %4095s", root, point) == 2 && strcmp(root, "/") == 0) {
      snprintf(mounted, sizeof(mounted), "%s", point);
      break;
    }
  }
  fclose(file);
  if (mounted[0] == '\0') return;
  char procs[2 * PATH_MAX + 32];
  snprintf(procs, sizeof(procs), "%s%s/cgroup.procs", mounted, own);
  file = fopen(procs, "w");
  if (file == NULL) return;
  fputs("0", file);
  fclose(file);
}

/* Starts a helper through a double fork: the helper ignores SIGTERM, writes its pid to "helper"
 * and runs until killed. With `own_session`, the middle process first leaves for a session of its
 * own and forks once more, as a daemon does; with `leave_cgroup` the helper leaves its job's
 * cgroup first. Answers 0 once the helper is set up. */
static int start_helper(int own_session, int leave_cgroup) {
  int started[2];
  if (pipe(started) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (fork() == 0) {
      if (own_session) {
        setsid();
        if (fork() != 0) _exit(0);
      }
      signal(SIGTERM, SIG_IGN);
      if (leave_cgroup) leave_job_cgroup();
      write_pid("helper");
      (void)!write(started[1], "s", 1);
      hang();
    }
    _exit(0);
  }
  (void)waitpid(child, NULL, 0);
  char byte;
  return read(started[0], &byte, 1) == 1 ? 0 : -1;
}

static void dump(int argc, char** argv) {
  char path[PATH_MAX + 64];
  beside(path, sizeof(path), "dump.tmp");
  FILE* file = fopen(path, "w");
  if (file == NULL) _exit(120);
  for (int i = 0; i < argc; ++i) fprintf(file, "arg=%s\n", argv[i]);
  for (char** variable = environ; *variable != NULL; ++variable) fprintf(file, "env=%s\n", *variable);
  char cwd[PATH_MAX];
  fprintf(file, "cwd=%s\n", getcwd(cwd, sizeof(cwd)) != NULL ? cwd : "?");
  DIR* fds = opendir("/proc/self/fd");
  if (fds == NULL) _exit(120);
  const int own = dirfd(fds);
  struct dirent* entry;
  while ((entry = readdir(fds)) != NULL) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own || atoi(entry->d_name) == fileno(file)) continue;
    fprintf(file, "fd=%s\n", entry->d_name);
  }
  closedir(fds);
  fprintf(file, "uid=%ld\neuid=%ld\n", (long)getuid(), (long)geteuid());
  fprintf(file, "sid=%ld\npgid=%ld\npid=%ld\n", (long)getsid(0), (long)getpgid(0), (long)getpid());
  if (fclose(file) != 0) _exit(120);
  char final_path[PATH_MAX + 64];
  beside(final_path, sizeof(final_path), "dump");
  if (rename(path, final_path) != 0) _exit(120);
}

static xcb_atom_t intern(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
  if (reply == NULL) _exit(126);
  const xcb_atom_t atom = reply->atom;
  free(reply);
  return atom;
}

static _Noreturn void keep_display_property(long stamp_offset, long value) {
  xcb_connection_t* connection = xcb_connect(NULL, NULL);
  if (connection == NULL || xcb_connection_has_error(connection)) {
    if (!built_in) _exit(126);
    hang();
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  /* A small window of its own, shown, so that a window manager takes it as a client window (the
   * launcher looks for the heartbeat on those), named and marked with its pid as clients are. */
  const xcb_window_t window = xcb_generate_id(connection);
  const uint32_t background = 0x2f6f4f;
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 160, 40, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
  static const char title[] = "Corvane Overlay (stand-in)";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      sizeof(title) - 1, title);
  const uint32_t pid = (uint32_t)getpid();
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, intern(connection, "_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(connection, window);
  const xcb_atom_t heartbeat_atom = intern(connection, "Corvane.DisplayCheck.v1");
  take_stop_request();
  for (int first = 1;; first = 0) {
    const unsigned long long now = (unsigned long long)time(NULL) + (unsigned long long)stamp_offset;
    const uint32_t heartbeat = (uint32_t)((now % 134217728ull) << 5) | (uint32_t)(value & 31);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, heartbeat_atom, XCB_ATOM_CARDINAL, 32, 1,
                        &heartbeat);
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), NULL));
    if (first) write_pid("ready");
    // The heartbeat's own period: like the real overlay, the stamp is rewritten once a second so
    // that it stays fresh for the launcher's reader. Nothing waits on this.
    sleep(1);
  }
}

static void sleep_ms(long ms) {
  struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

static _Noreturn void run_chain(void) {
  for (long generation = 1;; ++generation) {
    char text[64];
    snprintf(text, sizeof(text), "%ld %ld\n", generation, (long)getpid());
    write_beside("chain", text);
    sleep_ms(2);
    /* A fork that fails is tried again by the same process. */
    if (fork() > 0) _exit(0);
  }
}

int main(int argc, char** argv) {
  char self[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return 121;
  self[length] = '\0';
  /* A copy the launcher installed itself sits in a folder the launcher owns and checks: its
   * behaviour file is then the nearest one above, and its files are written there. */
  char path[PATH_MAX + 64];
  FILE* file = NULL;
  for (char* slash; file == NULL && (slash = strrchr(self, '/')) != NULL && slash != self;) {
    *slash = '\0';
    snprintf(folder, sizeof(folder), "%s", self);
    beside(path, sizeof(path), "behaviour");
    file = fopen(path, "r");
  }
  char word[32] = "";
  long number = 0;
  int fields = 0;
  if (file != NULL) {
    fields = fscanf(file, "%31s %ld", word, &number);
    fclose(file);
  } else {
#ifdef ZEL_OVERLAY_BUILT_IN_BEHAVIOUR
    built_in = 1;
    fields = sscanf(ZEL_OVERLAY_BUILT_IN_BEHAVIOUR, "%31s %ld", word, &number);
#endif
  }
  if (fields < 1) return 122;

  if (strcmp(word, "display-fresh") == 0) keep_display_property(0, number);
  if (strcmp(word, "display-stale") == 0) keep_display_property(-6, number);
  if (strcmp(word, "display-future") == 0) keep_display_property(2, number);
  if (strcmp(word, "exit") == 0) {
    write_pid("ready");
    return (int)number;
  }
  if (strcmp(word, "segv") == 0) {
    write_pid("ready");
    raise(SIGSEGV);
    return 123;
  }
  if (strcmp(word, "term-exit") == 0) {
    /* Held pending from before "ready" until taken: a flag set by a handler and then waited for
     * with pause() would miss a SIGTERM that lands between the look at the flag and the pause. */
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, NULL);
    write_pid("ready");
    int caught = 0;
    while (sigwait(&term, &caught) != 0) {
    }
    sleep_ms(number);
    return 0;
  }
  if (strcmp(word, "ignore-term") == 0) {
    signal(SIGTERM, SIG_IGN);
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "hang") == 0) {
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "child") == 0) {
    const pid_t child = fork();
    if (child < 0) return 124;
    if (child == 0) {
      write_pid("helper");
      hang();
    }
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "grandchild") == 0 || strcmp(word, "grandchild-on-go") == 0) {
    if (start_helper(0, 0) != 0) return 124;
    write_pid("ready");
    if (strcmp(word, "grandchild-on-go") == 0) {
      char go[PATH_MAX + 64];
      beside(go, sizeof(go), "go");
      while (access(go, F_OK) != 0) sleep_ms(5);
    }
    return 90;
  }
  if (strcmp(word, "escape") == 0) {
    const pid_t child = fork();
    if (child < 0) return 124;
    if (child == 0) {
      if (fork() == 0) {
        setsid();
        write_pid("helper");
        _exit(0);
      }
      _exit(0);
    }
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "detach") == 0) {
    if (start_helper(1, 0) != 0) return 124;
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "leave-cgroup") == 0) {
    if (start_helper(1, 1) != 0) return 124;
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "swarm") == 0) {
    const pid_t chain = fork();
    if (chain < 0) return 124;
    if (chain == 0) run_chain();
    if (start_helper(1, 0) != 0) return 124;
    write_pid("ready");
    hang();
  }
  if (strcmp(word, "read-stdin") == 0) {
    char input[256];
    ssize_t n;
    do {
      n = read(0, input, sizeof(input) - 1);
    } while (n < 0 && errno == EINTR);
    input[n > 0 ? n : 0] = '\0';
    write_beside("stdin", input);
    write_pid("ready");
    return 90;
  }
  if (strcmp(word, "dump") == 0) {
    dump(argc, argv);
    write_pid("ready");
    return 90;
  }
  return 125;
}
