/*
 * Names the page-process extension's folder only once its module has been opened there.
 */
#include "shell/web_process_guard.h"

#include <fcntl.h>

#include <string>

#include "os/folders.h"

namespace zel::shell {

std::optional<std::filesystem::path> web_process_guard_folder(os::FileSystem& fs) {
  const auto program = os::program_folder();
  if (!program) return std::nullopt;
  std::filesystem::path folder = *program / kWebProcessGuardFolder;
  const std::string module = (folder / kWebProcessGuardModule).string();
  // Opening the file, rather than just looking for it, also shows that this process may read it.
  if (!fs.openat(AT_FDCWD, module.c_str(), O_RDONLY | O_CLOEXEC, 0)) return std::nullopt;
  return folder;
}

}  // namespace zel::shell
