/*
 * Each override makes one call on the wrapped layer and hands the result to seen(), which appends
 * the error of a failed call to failures_ and returns the result as it came. Nothing is retried or
 * judged here, and the list is never cleared, so it also holds failures the caller went on to
 * recover from.
 */
#include "os/failure_watch.h"

namespace zel::os {

// A probe counts too: when step_into finds a folder missing and then makes it, the ENOENT of its
// first open stays in the list.
SysResult<UniqueFd> FailureWatch::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return seen(inner_.openat(dir_fd, name, flags, mode));
}

SysResult<void> FailureWatch::mkdirat(int dir_fd, const char* name, mode_t mode) {
  return seen(inner_.mkdirat(dir_fd, name, mode));
}

SysResult<void> FailureWatch::renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                                       unsigned flags) {
  return seen(inner_.renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags));
}

SysResult<void> FailureWatch::unlinkat(int dir_fd, const char* name, int flags) {
  return seen(inner_.unlinkat(dir_fd, name, flags));
}

// An interrupted write that write_all repeats leaves an EINTR behind, while a write of 0 bytes is
// a success here and the EIO write_all makes of it is not recorded.
SysResult<std::size_t> FailureWatch::write(int fd, std::span<const std::uint8_t> bytes) {
  return seen(inner_.write(fd, bytes));
}

// End of file is a count of 0, not an error, so a file that is too short adds nothing.
SysResult<std::size_t> FailureWatch::read(int fd, std::span<std::uint8_t> buffer) {
  return seen(inner_.read(fd, buffer));
}

SysResult<std::size_t> FailureWatch::pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return seen(inner_.pread(fd, buffer, offset));
}

SysResult<void> FailureWatch::fsync(int fd) { return seen(inner_.fsync(fd)); }

SysResult<void> FailureWatch::fchmod(int fd, mode_t mode) { return seen(inner_.fchmod(fd, mode)); }

SysResult<struct stat> FailureWatch::fstat(int fd) { return seen(inner_.fstat(fd)); }

SysResult<struct stat> FailureWatch::fstatat(int dir_fd, const char* name) {
  return seen(inner_.fstatat(dir_fd, name));
}

SysResult<void> FailureWatch::fchmodat(int dir_fd, const char* name, mode_t mode) {
  return seen(inner_.fchmodat(dir_fd, name, mode));
}

SysResult<std::vector<std::string>> FailureWatch::list_names(int dir_fd, std::size_t limit) {
  return seen(inner_.list_names(dir_fd, limit));
}

SysResult<struct statfs> FailureWatch::fstatfs(int fd) { return seen(inner_.fstatfs(fd)); }

SysResult<bool> FailureWatch::has_xattr(int fd, const char* name) { return seen(inner_.has_xattr(fd, name)); }

SysResult<void> FailureWatch::removexattr(int fd, const char* name) { return seen(inner_.removexattr(fd, name)); }

// A false answer is still a successful result; only an error is recorded.
SysResult<bool> FailureWatch::try_lock(int fd) { return seen(inner_.try_lock(fd)); }

SysResult<bool> FailureWatch::try_shared_lock(int fd) { return seen(inner_.try_shared_lock(fd)); }

SysResult<void> FailureWatch::unlock(int fd) { return seen(inner_.unlock(fd)); }

}  // namespace zel::os
