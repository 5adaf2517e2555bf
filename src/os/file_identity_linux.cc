/*
 * Builds a file's identity from its descriptor's fstat and fstatfs, and reads its present path
 * from the descriptor's link under /proc/self/fd.
 */
#include "os/file_identity.h"

#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace zel::os {

namespace {

// XORs the high half into the low one so that both count: 0x100000002 gives 2 ^ 1 = 3.
std::uint32_t fold(std::uint64_t value) {
  return static_cast<std::uint32_t>(value) ^ static_cast<std::uint32_t>(value >> 32);
}

}  // namespace

SysResult<FileIdentity> file_identity(FileSystem& fs, int fd) {
  const struct stat st = ZEL_TRY(fs.fstat(fd));
  const struct statfs sfs = ZEL_TRY(fs.fstatfs(fd));
  return file_identity_of(st, sfs);
}

FileIdentity file_identity_of(const struct stat& st, const struct statfs& sfs) {
  int id_words[2];
  // The id is copied as raw bytes, so the build must stop if its size ever differs from two ints.
  static_assert(sizeof(id_words) == sizeof(sfs.f_fsid));
  std::memcpy(id_words, &sfs.f_fsid, sizeof(id_words));
  FileIdentity identity;
  // Only when both words are zero is there no id; one nonzero word is enough to use it.
  if (id_words[0] != 0 || id_words[1] != 0) {
    identity.volume_serial = static_cast<std::uint32_t>(id_words[0]) ^ static_cast<std::uint32_t>(id_words[1]);
  } else {
    identity.volume_serial = fold(static_cast<std::uint64_t>(st.st_dev));
  }
  identity.file_index = static_cast<std::uint64_t>(st.st_ino);
  return identity;
}

SysResult<std::filesystem::path> final_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
  if (n < 0) return unexpected(Errno{errno});
  if (static_cast<std::size_t>(n) == sizeof(target)) return unexpected(Errno{ENAMETOOLONG});
  return std::filesystem::path(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace zel::os
