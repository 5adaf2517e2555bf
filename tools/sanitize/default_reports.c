/* Linked, in the sanitizer builds, into the programs that the launcher starts without the run's
 * environment: the overlay's keeper runs with the overlay's environment, which the launcher builds
 * from the few variables it allows, so ASAN_OPTIONS and the others never reach it. Each runtime
 * reads these before its variable, whose options, where it is set, still hold over them; without
 * them the keeper's reports would go to a standard error nobody keeps. ZEL_SANITIZER_REPORTS is
 * the folder ./dev.sh sanitize collects. */
#ifndef ZEL_SANITIZER_REPORTS
#error "ZEL_SANITIZER_REPORTS names the folder of the reports"
#endif

#define ZEL_REPORTS_TO(prefix) "log_path=" ZEL_SANITIZER_REPORTS "/" prefix ":log_exe_name=1"

const char* __asan_default_options(void);
const char* __ubsan_default_options(void);
const char* __tsan_default_options(void);

const char* __asan_default_options(void) { return ZEL_REPORTS_TO("asan"); }
const char* __ubsan_default_options(void) { return ZEL_REPORTS_TO("ubsan"); }
const char* __tsan_default_options(void) { return ZEL_REPORTS_TO("tsan"); }
