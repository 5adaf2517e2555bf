// A watch for secrets given back to the C heap unwiped, preloaded into a program under test
// (LD_PRELOAD): every block freed through free() — by the program, by the C++ runtime's delete,
// by any library it loads — is searched for the secrets before it goes back to the heap. A hit
// is written as a line "<pid> <secret index>" to the report file, so a test can tell which secret
// leaked without the report holding it. Wiped memory never matches: a block that was wiped
// before its free passes.
//
//   ZEL_FREED_WATCH_SECRETS  the secrets, separated by commas (at most 16, each under 128 bytes)
//   ZEL_FREED_WATCH_REPORT   the report file, appended to
//
// Never allocates: it runs inside free(). The program's memory may be searched for the same
// secrets: the watch wipes their text from the environment once read and keeps them only
// scrambled, in their plain form only for the moment of a search, on the stack.
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void __libc_free(void* block);

enum { kMaxSecrets = 16, kMaxSecret = 128 };

static const unsigned char kScramble = 0x5a;
static unsigned char secrets[kMaxSecrets][kMaxSecret];  // each byte XOR kScramble
static size_t secret_sizes[kMaxSecrets];
static int secret_count;
static char report_path[4096];

__attribute__((constructor)) static void read_watch_settings(void) {
  char* list = getenv("ZEL_FREED_WATCH_SECRETS");
  const char* report = getenv("ZEL_FREED_WATCH_REPORT");
  if (list == NULL || report == NULL || strlen(report) >= sizeof(report_path)) return;
  strcpy(report_path, report);
  while (*list != '\0' && secret_count < kMaxSecrets) {
    char* end = strchr(list, ',');
    const size_t size = end != NULL ? (size_t)(end - list) : strlen(list);
    if (size > 0 && size < kMaxSecret) {
      for (size_t i = 0; i < size; ++i) secrets[secret_count][i] = (unsigned char)list[i] ^ kScramble;
      secret_sizes[secret_count++] = size;
    }
    memset(list, '-', size);
    list += size + (end != NULL ? 1 : 0);
  }
}

static void report_hit(int index) {
  const int fd = open(report_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  const int size = snprintf(line, sizeof line, "%ld %d\n", (long)getpid(), index);
  if (size > 0) (void)!write(fd, line, (size_t)size);
  close(fd);
}

void free(void* block) {
  if (block != NULL && secret_count > 0) {
    const size_t size = malloc_usable_size(block);
    volatile char plain[kMaxSecret];
    for (int i = 0; i < secret_count; ++i) {
      for (size_t k = 0; k < secret_sizes[i]; ++k) plain[k] = (char)(secrets[i][k] ^ kScramble);
      if (memmem(block, size, (const char*)plain, secret_sizes[i]) != NULL) report_hit(i);
    }
    for (size_t k = 0; k < kMaxSecret; ++k) plain[k] = 0;
  }
  __libc_free(block);
}
