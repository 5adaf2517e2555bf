/* A stand-in for the launcher's installer: records that it ran, under which name and from which
   file, in the file named by ZEL_TEST_INSTALLER_MARKER, and exits 0. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* marker = getenv("ZEL_TEST_INSTALLER_MARKER");
  if (marker == NULL || argc < 1) return 2;
  char exe[4096];
  ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (length < 0) return 3;
  exe[length] = '\0';
  FILE* out = fopen(marker, "w");
  if (out == NULL) return 4;
  fprintf(out, "%s\n%s\n", argv[0], exe);
  return fclose(out) == 0 ? 0 : 5;
}
