/*
 * Learns whether a folder takes writes by trying it, and maps the errno of a failed attempt to a
 * refusal. The search climbs from the wanted folder to the nearest one that opens; there it tries
 * a new unnamed file, then the existing files, then the free blocks. The first refusal ends the
 * probing, and an errno outside the mapping counts as none.
 */
#include "storage/write_refusal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace zel::storage {

std::optional<WriteRefusal> write_refusal_of(os::Errno error) {
  switch (error.code) {
    case EROFS:
    case EACCES:
    case EPERM:
      return WriteRefusal::ReadOnly;
    case ENOSPC:
    case EDQUOT:
      return WriteRefusal::NoSpace;
    default:
      return std::nullopt;
  }
}

namespace {

// Enough for any folder of the launcher's own; a folder with more names is judged by these.
constexpr std::size_t kNamesProbed = 4096;

std::optional<WriteRefusal> file_write_refusal(os::FileSystem& fs, int folder_fd, const std::string& name) {
  const auto status = fs.fstatat(folder_fd, name.c_str());
  if (!status || !S_ISREG(status->st_mode)) return std::nullopt;
  // Without O_TRUNC the contents stay as they are. O_NOFOLLOW and O_NONBLOCK matter if the name
  // has become a link or a FIFO since its status was read.
  auto opened = fs.openat(folder_fd, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0);
  if (opened) return std::nullopt;
  return write_refusal_of(opened.error()) == WriteRefusal::ReadOnly ? std::optional(WriteRefusal::ReadOnly)
                                                                     : std::nullopt;
}

}  // namespace

std::optional<WriteRefusal> folder_write_refusal(os::FileSystem& fs, int folder_fd) {
  // A file system without O_TMPFILE fails here with an errno that maps to no refusal, so the later
  // probes decide.
  if (auto probe = fs.openat(folder_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); !probe) {
    if (auto refusal = write_refusal_of(probe.error())) return refusal;
  }
  if (auto names = fs.list_names(folder_fd, kNamesProbed)) {
    for (const std::string& name : *names)
      if (auto refusal = file_write_refusal(fs, folder_fd, name)) return refusal;
  }
  if (auto disk = fs.fstatfs(folder_fd); disk && disk->f_bavail == 0) return WriteRefusal::NoSpace;
  return std::nullopt;
}

std::optional<RefusedFolder> own_folder_write_refusal(os::FileSystem& fs, const std::filesystem::path& base,
                                                      std::string_view below) {
  // The deepest folder that exists is the one a write would go to (or the next folder be made in).
  std::filesystem::path folder = base / below;
  for (;;) {
    if (auto opened = fs.openat(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0)) {
      if (auto refusal = folder_write_refusal(fs, opened->get())) return RefusedFolder{*refusal, folder};
      return std::nullopt;
    }
    // A root path is its own parent, so without the last test the climb could go on forever.
    if (folder == base || !folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
}

}  // namespace zel::storage
