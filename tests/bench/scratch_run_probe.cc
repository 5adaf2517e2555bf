// A stand-in bench for the scratch run's tests: it runs in its scratch folder, writes a file there,
// starts a child and an orphaned grandchild (as a bench's launchers and their helpers are), says
// "ready TMPDIR SUPERVISOR RUN CHILD GRANDCHILD" and then does as its argument says: "exit N",
// "abort", or "wait" (until it is killed).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "scratch_run.h"

int main(int argc, char** argv) {
  const std::string how = argc > 1 ? argv[1] : "wait";
  zel::bench::run_in_scratch("probe");
  const char* folder = std::getenv("TMPDIR");
  std::ofstream(std::string(folder) + "/written") << "a file of the run\n";
  int grandchild_pid[2];
  if (::pipe(grandchild_pid) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (::fork() == 0) {
      // The grandchild, orphaned at once.
      const pid_t self = ::getpid();
      (void)!::write(grandchild_pid[1], &self, sizeof self);
      for (;;) ::pause();
    }
    for (;;) ::pause();
  }
  pid_t grandchild = 0;
  if (::read(grandchild_pid[0], &grandchild, sizeof grandchild) != sizeof grandchild) return 1;
  std::printf("ready %s %d %d %d %d\n", folder, static_cast<int>(::getppid()), static_cast<int>(::getpid()),
              static_cast<int>(child), static_cast<int>(grandchild));
  std::fflush(stdout);
  if (how == "abort") std::abort();
  if (how.rfind("exit ", 0) == 0) return std::atoi(how.c_str() + 5);
  for (;;) ::pause();
}
