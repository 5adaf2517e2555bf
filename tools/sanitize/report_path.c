/* Linked into every program of the build with AddressSanitizer and UndefinedBehaviorSanitizer: lets
 * each of the two runtimes set its own report file.
 *
 * GCC links the two sanitizers as two runtimes, libasan and libubsan, each with a report file of
 * its own that starts on standard error. Each sets it from its options (log_path) through
 * __sanitizer_set_report_path, which both export; the dynamic linker binds both calls to the first
 * copy, libasan's. libubsan's file then stays on standard error, where nobody collects the report
 * of a process whose exit status nobody reads, and libubsan, which starts at its first check that
 * fails (a suppressed one too), moves libasan's file to its own path. This definition, found before
 * both, hands each call to the copy of the runtime that made it.
 *
 * libasan calls it while it starts, before the program's initialisers: it is not instrumented, and
 * for libasan's call it asks the dynamic linker for no more than a symbol's address. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>

typedef void (*set_report_path_fn)(const char*);

void __sanitizer_set_report_path(const char* path);

void __sanitizer_set_report_path(const char* path) {
  /* The first copy after this one: libasan's, the runtime that comes first. */
  set_report_path_fn own = (set_report_path_fn)dlsym(RTLD_NEXT, "__sanitizer_set_report_path");
  Dl_info caller, first;
  if (own != NULL && dladdr(__builtin_return_address(0), &caller) != 0 && dladdr((void*)own, &first) != 0 &&
      caller.dli_fbase != first.dli_fbase) {
    /* Another runtime (libubsan): its own copy, through its handle, whose lookup starts in it. */
    void* library = dlopen(caller.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    set_report_path_fn found = library != NULL ? (set_report_path_fn)dlsym(library, "__sanitizer_set_report_path") : NULL;
    if (found != NULL && found != __sanitizer_set_report_path) own = found;
    if (library != NULL) dlclose(library);
  }
  if (own != NULL) own(path);
}
