/*
 * Helpers that work on paths and whole files and hand every failure back as an Errno. Opens,
 * folder creation and status reads go through the given FileSystem, while link resolution, the
 * /proc link and flock reach the system directly.
 */
#include "os/file_entries.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <span>
#include <system_error>

#include "os/file_access.h"

namespace zel::os {

SysResult<struct stat> followed_status(FileSystem& fs, int dir_fd, const char* name) {
  UniqueFd held = ZEL_TRY(fs.openat(dir_fd, name, O_PATH | O_CLOEXEC, 0));
  return fs.fstat(held.get());
}

bool is_missing(Errno error) { return error.code == ENOENT || error.code == ENOTDIR; }

SysResult<void> create_folder_path(FileSystem& fs, const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path made;
  for (const auto& part : path) {
    made /= part;
    // The root, the dots and the empty part left by a trailing slash name nothing to make, yet
    // they stay in made so that later parts join on correctly.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    auto created = fs.mkdirat(AT_FDCWD, made.c_str(), mode);
    // For a/b/c this makes a, a/b, then a/b/c. EEXIST passes whatever kind of entry is there.
    if (!created && created.error().code != EEXIST) return created;
  }
  // EEXIST also comes for a plain file or a dangling link, so only the followed status proves that
  // a folder stands at the end.
  const struct stat st = ZEL_TRY(followed_status(fs, AT_FDCWD, path.c_str()));
  if (!S_ISDIR(st.st_mode)) return unexpected(Errno{ENOTDIR});
  return {};
}

SysResult<std::filesystem::path> resolved_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return unexpected(Errno{error.value()});
  return resolved;
}

SysResult<std::filesystem::path> weakly_resolved_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return unexpected(Errno{error.value()});
  return resolved;
}

SysResult<std::string> read_file_head(FileSystem& fs, const std::filesystem::path& path, std::size_t max_bytes) {
  UniqueFd fd = ZEL_TRY(fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  std::string bytes(max_bytes, '\0');
  const std::span buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  const std::size_t read = ZEL_TRY(read_full(fs, fd.get(), buffer));
  bytes.resize(read);
  return bytes;
}

SysResult<std::filesystem::path> running_executable_path() {
  char target[4096];
  const ssize_t length = ::readlink("/proc/self/exe", target, sizeof target);
  if (length < 0) return unexpected(Errno{errno});
  // readlink cuts a long target without an error, so a full buffer counts as too long; 4095 bytes
  // is the most accepted.
  if (static_cast<std::size_t>(length) >= sizeof target) return unexpected(Errno{ENAMETOOLONG});
  return std::filesystem::path(std::string(target, static_cast<std::size_t>(length)));
}

SysResult<bool> lock_whole_file(int fd, WholeFileLock kind, bool wait) {
  const int operation = (kind == WholeFileLock::Shared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  for (;;) {
    if (::flock(fd, operation) == 0) return true;
    if (errno == EINTR) continue;
    // LOCK_NB reports a conflict as EWOULDBLOCK, which is an answer here and not a failure.
    if (errno == EWOULDBLOCK && !wait) return false;
    return unexpected(Errno{errno});
  }
}

}  // namespace zel::os
