/*
 * Opens a folder by name, giving -1 when lstat fails.
 */
#include "os/held.h"

#include <sys/stat.h>

namespace fixture {

int open_folder(const char* name) {
  struct stat st {};
  if (::lstat(name, &st) != 0) return -1;
  return ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace fixture
