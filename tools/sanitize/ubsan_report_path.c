/* Linked into every program of the build with AddressSanitizer and UndefinedBehaviorSanitizer:
 * sends the reports of undefined behaviour to the log_path of UBSAN_OPTIONS (or of the program's
 * defaults), as the runtime alone would.
 *
 * GCC links the two sanitizers as two runtimes, libasan and libubsan, each with a report file of
 * its own that starts on standard error. libubsan reads UBSAN_OPTIONS at its first report and sets
 * its file with __sanitizer_set_report_path; both runtimes export that name and libasan comes first,
 * so the dynamic linker binds libubsan's call to libasan's copy. libasan's file moves, and
 * libubsan's own stays on standard error, where nobody collects the report of a process whose exit
 * status nobody reads. Here, before the program's own initialisers, libubsan itself is asked for
 * its copy and given the path. ./dev.sh sanitize address runs a probe that shows the report arrives
 * (a libubsan of another name would leave it on standard error).
 *
 * The runtime reads the defaults, then the variable; its parser splits options at spaces, commas and
 * colons and takes the last value of a flag. So does this one, without the runtime's quoting, which
 * the paths of our runs do not need. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

enum { kPathMax = 4096 };

/* The program's own defaults (default_reports.c), or libubsan's empty ones. */
extern const char* __ubsan_default_options(void) __attribute__((weak));

/* Copies the last log_path of OPTIONS, if any, into PATH. */
static void find_log_path(const char* options, char path[kPathMax]) {
  static const char kKey[] = "log_path=";
  const size_t key_length = sizeof(kKey) - 1;
  for (const char* option = options; *option != '\0';) {
    const size_t length = strcspn(option, " ,:\t\n\r");
    if (length > key_length && length - key_length < kPathMax && strncmp(option, kKey, key_length) == 0) {
      memcpy(path, option + key_length, length - key_length);
      path[length - key_length] = '\0';
    }
    option += length;
    if (*option != '\0') ++option;
  }
}

__attribute__((constructor(101))) static void set_ubsan_report_path(void) {
  /* A program of the build that leaves the sanitizers out (a harness, a stand-in for a program we
   * do not build) has no libubsan and nothing to report. */
  void* ubsan = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (ubsan == NULL) return;
  char path[kPathMax] = "";
  if (__ubsan_default_options != NULL) find_log_path(__ubsan_default_options(), path);
  const char* options = getenv("UBSAN_OPTIONS");
  if (options != NULL) find_log_path(options, path);
  if (path[0] == '\0') {
    dlclose(ubsan);
    return;
  }
  /* A lookup through the library's handle starts in the library itself. */
  void (*set_report_path)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
  if (set_report_path != NULL) set_report_path(path);
  dlclose(ubsan);
}
