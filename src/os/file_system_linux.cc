/*
 * Carries out the FileSystem calls on the kernel and turns their failures into Errno values. A
 * failure leaves in one of two ways: refused also notes the call, with whether it was to write and
 * the descriptor and name it concerned, while last_error and check only return errno. The lock
 * calls take the second way, and a lock held elsewhere comes back from them as false. The object
 * keeps no state, so one instance serves all callers.
 */
#include "os/file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <limits>

#include "os/refusal.h"

namespace zel::os {

namespace {

// Must come directly after the failed call, before anything else can change errno.
unexpected<Errno> last_error() { return unexpected(Errno{errno}); }

SysResult<void> check(int rc) {
  if (rc != 0) return last_error();
  return {};
}

// A failed call, noted for the step that made it (os/refusal.h), then returned.
unexpected<Errno> refused(bool writing, int fd, const char* name = nullptr) {
  // Copied before note_failed_call, which could change errno, so that the note and the result
  // carry the same value.
  const int error = errno;
  note_failed_call(error, writing, fd, name);
  return unexpected(Errno{error});
}

SysResult<void> check_writing(int rc, int fd, const char* name = nullptr) {
  if (rc != 0) return refused(true, fd, name);
  return {};
}

bool opens_for_writing(int flags) {
  // O_TMPFILE is several bits, O_DIRECTORY among them, so all of them must be present; a plain
  // nonzero test would take each folder opened for reading as a write.
  return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

SysResult<void> set_ofd_lock(int fd, short type) {
  // The braces also zero l_pid, which the kernel demands for this kind of lock; any other value
  // fails with EINVAL.
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 would mean everything up to the end of the file, however far it grows.
  lock.l_len = 1;
  return check(::fcntl(fd, F_OFD_SETLK, &lock));
}

// True when taken, false when another description holds a conflicting lock.
SysResult<bool> try_ofd_lock(int fd, short type) {
  auto locked = set_ofd_lock(fd, type);
  if (locked) return true;
  // fcntl may report a conflicting lock with either value; other errors go on to the caller.
  if (locked.error().code == EAGAIN || locked.error().code == EACCES) return false;
  return unexpected(locked.error());
}

}  // namespace

LinuxFileSystem& LinuxFileSystem::instance() {
  // Made at the first call, and only once even when several threads make that call together.
  static LinuxFileSystem fs;
  return fs;
}

SysResult<UniqueFd> LinuxFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  int fd = ::openat(dir_fd, name, flags, mode);
  if (fd < 0) return refused(opens_for_writing(flags), dir_fd, name);
  return UniqueFd(fd);
}

SysResult<void> LinuxFileSystem::mkdirat(int dir_fd, const char* name, mode_t mode) {
  return check_writing(::mkdirat(dir_fd, name, mode), dir_fd, name);
}

SysResult<void> LinuxFileSystem::renameat(int old_dir_fd, const char* old_name, int new_dir_fd,
                                          const char* new_name, unsigned flags) {
  // Of the two names, the new one is noted when the rename fails.
  return check_writing(::renameat2(old_dir_fd, old_name, new_dir_fd, new_name, flags), new_dir_fd, new_name);
}

SysResult<void> LinuxFileSystem::unlinkat(int dir_fd, const char* name, int flags) {
  return check_writing(::unlinkat(dir_fd, name, flags), dir_fd, name);
}

SysResult<std::size_t> LinuxFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  ssize_t n = ::write(fd, bytes.data(), bytes.size());
  if (n < 0) return refused(true, fd);
  return static_cast<std::size_t>(n);
}

SysResult<std::size_t> LinuxFileSystem::read(int fd, std::span<std::uint8_t> buffer) {
  ssize_t n = ::read(fd, buffer.data(), buffer.size());
  if (n < 0) return refused(false, fd);
  return static_cast<std::size_t>(n);
}

SysResult<std::size_t> LinuxFileSystem::pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  // off_t is signed, so a larger offset would turn negative in the cast below. The kernel is not
  // asked, and nothing is noted.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return unexpected(Errno{EINVAL});
  ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
  if (n < 0) return refused(false, fd);
  return static_cast<std::size_t>(n);
}

SysResult<void> LinuxFileSystem::fsync(int fd) { return check_writing(::fsync(fd), fd); }

SysResult<void> LinuxFileSystem::fchmod(int fd, mode_t mode) { return check_writing(::fchmod(fd, mode), fd); }

SysResult<struct stat> LinuxFileSystem::fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refused(false, fd);
  return st;
}

SysResult<struct stat> LinuxFileSystem::fstatat(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return refused(false, dir_fd, name);
  return st;
}

SysResult<void> LinuxFileSystem::fchmodat(int dir_fd, const char* name, mode_t mode) {
  return check_writing(::fchmodat(dir_fd, name, mode, AT_SYMLINK_NOFOLLOW), dir_fd, name);
}

SysResult<std::vector<std::string>> LinuxFileSystem::list_names(int dir_fd, std::size_t limit) {
  // The folder's entries straight from the kernel into a buffer of its own: a directory stream
  // would look at the descriptor and set its flags again first, three calls more per listing.
  UniqueFd own(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return refused(false, dir_fd);
  // The records are read in place, so the buffer needs their alignment.
  alignas(dirent64) char buffer[16 * 1024];
  std::vector<std::string> names;
  for (;;) {
    const ssize_t got = ::getdents64(own.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (got == 0) return names;
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      // Records differ in length, so d_reclen leads to the next one. The step comes before the
      // skip below; otherwise "." would be looked at for ever.
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
      // With a limit of 100 the 101st name ends the listing, and a size of 101 tells the caller
      // that the folder holds too many.
      if (names.size() > limit) return names;
    }
  }
}

SysResult<struct statfs> LinuxFileSystem::fstatfs(int fd) {
  struct statfs st {};
  if (::fstatfs(fd, &st) != 0) return last_error();
  return st;
}

SysResult<bool> LinuxFileSystem::has_xattr(int fd, const char* name) {
  // A size of 0 asks only for the value's length, so an attribute with an empty value gives 0 and
  // still exists.
  if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return last_error();
}

SysResult<void> LinuxFileSystem::removexattr(int fd, const char* name) {
  // errno is looked at only once the call has failed; a file system without extended attributes
  // counts as having nothing to remove.
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) return {};
  return refused(true, fd);
}

SysResult<bool> LinuxFileSystem::try_lock(int fd) { return try_ofd_lock(fd, F_WRLCK); }

SysResult<bool> LinuxFileSystem::try_shared_lock(int fd) { return try_ofd_lock(fd, F_RDLCK); }

SysResult<void> LinuxFileSystem::unlock(int fd) { return set_ofd_lock(fd, F_UNLCK); }

}  // namespace zel::os
