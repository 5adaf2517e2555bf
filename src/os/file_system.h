// The seam through which the launcher reaches the file system: every call that opens, creates,
// writes, syncs, renames, removes or changes a file goes through a FileSystem passed by
// reference, so tests can fail or crash at any chosen call. Implementations are stateless
// wrappers and may be called from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "os/unique_fd.h"

namespace zel::os {

// A failed system call, carrying its errno value.
struct Errno {
  int code = 0;
  friend bool operator==(Errno, Errno) = default;
};

template <class T>
using SysResult = Result<T, Errno>;

// The result of a call that failed with errno `error`.
template <class T>
SysResult<T> failed(int error) {
  return unexpected(Errno{error});
}

// A text as the bytes that the calls below write.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2); a call with O_CREAT counts as creating a file.
  virtual SysResult<UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) = 0;
  virtual SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) = 0;
  // renameat2(2); flags such as RENAME_NOREPLACE.
  virtual SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                                   unsigned flags) = 0;
  virtual SysResult<void> unlinkat(int dir_fd, const char* name, int flags) = 0;
  // One write(2) or read(2): may transfer fewer bytes than asked; EINTR is returned, not retried,
  // so that callers decide.
  virtual SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) = 0;
  virtual SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) = 0;
  // One pread(2) at offset: the same, leaving the file position where it was.
  virtual SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) = 0;
  virtual SysResult<void> fsync(int fd) = 0;
  virtual SysResult<void> fchmod(int fd, mode_t mode) = 0;
  virtual SysResult<struct stat> fstat(int fd) = 0;
  // fstatat(2) of the entry itself: a link is described as a link, never followed.
  virtual SysResult<struct stat> fstatat(int dir_fd, const char* name) = 0;
  // Sets the mode of the entry itself; a link is never followed (it fails, with EOPNOTSUPP).
  virtual SysResult<void> fchmodat(int dir_fd, const char* name, mode_t mode) = 0;
  // The names in the folder, "." and ".." left out, read through a description of its own so
  // that no position others share moves; reading stops after `limit` + 1 names, so that a caller
  // tells a folder over its limit.
  virtual SysResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) = 0;
  virtual SysResult<struct statfs> fstatfs(int fd) = 0;
  // Whether the extended attribute exists; a file system without extended attributes has none.
  virtual SysResult<bool> has_xattr(int fd, const char* name) = 0;
  // Removes the attribute; a missing attribute is not an error.
  virtual SysResult<void> removexattr(int fd, const char* name) = 0;
  // An open-file-description write lock on byte 0, length 1 (F_OFD_SETLK): true when taken,
  // false when another description holds it. Released by unlock or by closing the description.
  virtual SysResult<bool> try_lock(int fd) = 0;
  // The same as a shared (read) lock, which a descriptor open for reading only can take: what a
  // file on a read-only mount allows. It keeps out every writer's lock, not other readers'.
  virtual SysResult<bool> try_shared_lock(int fd) = 0;
  virtual SysResult<void> unlock(int fd) = 0;
};

// The real thing: direct system calls.
class LinuxFileSystem final : public FileSystem {
 public:
  static LinuxFileSystem& instance();

  SysResult<UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) override;
  SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                           unsigned flags) override;
  SysResult<void> unlinkat(int dir_fd, const char* name, int flags) override;
  SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override;
  SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override;
  SysResult<void> fsync(int fd) override;
  SysResult<void> fchmod(int fd, mode_t mode) override;
  SysResult<struct stat> fstat(int fd) override;
  SysResult<struct stat> fstatat(int dir_fd, const char* name) override;
  SysResult<void> fchmodat(int dir_fd, const char* name, mode_t mode) override;
  SysResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) override;
  SysResult<struct statfs> fstatfs(int fd) override;
  SysResult<bool> has_xattr(int fd, const char* name) override;
  SysResult<void> removexattr(int fd, const char* name) override;
  SysResult<bool> try_lock(int fd) override;
  SysResult<bool> try_shared_lock(int fd) override;
  SysResult<void> unlock(int fd) override;
};

}  // namespace zel::os
