/* The keeper's own program: what the spawner starts for each overlay's job, from the image the
 * launcher carries (see job_keeper.h). Not meant to be run by hand:
 *   zel-overlay-job LAUNCHER_PID CGROUP MOVES_IN PROGRAM_PATH   (descriptors 3-8 as job_keeper.h says)
 * The program it holds gets this process's whole environment. */
#define _GNU_SOURCE
#include <stdlib.h>
#include <unistd.h>

#include "os/job_keeper.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  char* end = NULL;
  const long launcher = strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || launcher <= 0) return 2;
  const long cgroup = strtol(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || (cgroup != -1 && cgroup != ZEL_KEEPER_CGROUP_FD)) return 2;
  if ((argv[3][0] != '0' && argv[3][0] != '1') || argv[3][1] != '\0') return 2;
  char* program_argv[] = {argv[4], NULL};
  const struct zel_keeper_plan plan = {(pid_t)launcher,      ZEL_KEEPER_CHANNEL_FD,    ZEL_KEEPER_GATE_FD,
                                       ZEL_KEEPER_STATUS_FD, ZEL_KEEPER_EXECUTABLE_FD, ZEL_KEEPER_DIRECTORY_FD,
                                       (int)cgroup,          argv[3][0] == '1',        program_argv,
                                       environ};
  zel_keeper_run(&plan);
}
