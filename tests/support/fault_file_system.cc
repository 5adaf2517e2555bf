#include "support/fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace zel::testing {

namespace {

template <class T>
os::SysResult<T> failed(int error) {
  return unexpected(os::Errno{error});
}

}  // namespace

bool is_mutating(FsOp op) {
  switch (op) {
    case FsOp::OpenCreate:
    case FsOp::MakeDirectory:
    case FsOp::Rename:
    case FsOp::Unlink:
    case FsOp::Write:
    case FsOp::Sync:
    case FsOp::ChangeMode:
    case FsOp::RemoveXattr:
      return true;
    case FsOp::Open:
    case FsOp::Read:
    case FsOp::Stat:
    case FsOp::StatFs:
    case FsOp::GetXattr:
    case FsOp::Lock:
    case FsOp::Unlock:
    case FsOp::Count:
      return false;
  }
  return false;
}

void FaultInjectingFileSystem::fail(FsOp op, int error, std::size_t nth) { faults_.push_back({op, nth, error}); }

void FaultInjectingFileSystem::fail_mutating(int error, std::size_t nth) {
  faults_.push_back({std::nullopt, nth, error});
}

std::optional<int> FaultInjectingFileSystem::begin(FsOp op) {
  const std::size_t nth_of_op = ++counts_[static_cast<std::size_t>(op)];
  std::size_t nth_mutating = 0;
  if (is_mutating(op)) {
    nth_mutating = ++mutating_;
    // The call has not happened: what a crash leaves is everything before it.
    if (nth_mutating == crash_at_) ::kill(::getpid(), SIGKILL);
  }
  for (const Fault& fault : faults_) {
    if (fault.op ? (*fault.op == op && fault.nth == nth_of_op) : (nth_mutating != 0 && fault.nth == nth_mutating)) {
      return fault.error;
    }
  }
  return std::nullopt;
}

os::SysResult<os::UniqueFd> FaultInjectingFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  if (auto error = begin((flags & O_CREAT) ? FsOp::OpenCreate : FsOp::Open)) return failed<os::UniqueFd>(*error);
  return inner_.openat(dir_fd, name, flags, mode);
}

os::SysResult<void> FaultInjectingFileSystem::mkdirat(int dir_fd, const char* name, mode_t mode) {
  if (auto error = begin(FsOp::MakeDirectory)) return failed<void>(*error);
  return inner_.mkdirat(dir_fd, name, mode);
}

os::SysResult<void> FaultInjectingFileSystem::renameat(int old_dir_fd, const char* old_name, int new_dir_fd,
                                                       const char* new_name, unsigned flags) {
  if (auto error = begin(FsOp::Rename)) return failed<void>(*error);
  return inner_.renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
}

os::SysResult<void> FaultInjectingFileSystem::unlinkat(int dir_fd, const char* name, int flags) {
  if (auto error = begin(FsOp::Unlink)) return failed<void>(*error);
  return inner_.unlinkat(dir_fd, name, flags);
}

os::SysResult<std::size_t> FaultInjectingFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  if (auto error = begin(FsOp::Write)) return failed<std::size_t>(*error);
  return inner_.write(fd, bytes);
}

os::SysResult<std::size_t> FaultInjectingFileSystem::read(int fd, std::span<std::uint8_t> buffer) {
  if (auto error = begin(FsOp::Read)) return failed<std::size_t>(*error);
  return inner_.read(fd, buffer);
}

os::SysResult<std::size_t> FaultInjectingFileSystem::pread(int fd, std::span<std::uint8_t> buffer,
                                                          std::uint64_t offset) {
  if (auto error = begin(FsOp::Read)) return failed<std::size_t>(*error);
  return inner_.pread(fd, buffer, offset);
}

os::SysResult<void> FaultInjectingFileSystem::fsync(int fd) {
  if (auto error = begin(FsOp::Sync)) return failed<void>(*error);
  return inner_.fsync(fd);
}

os::SysResult<void> FaultInjectingFileSystem::fchmod(int fd, mode_t mode) {
  if (auto error = begin(FsOp::ChangeMode)) return failed<void>(*error);
  return inner_.fchmod(fd, mode);
}

os::SysResult<struct stat> FaultInjectingFileSystem::fstat(int fd) {
  if (auto error = begin(FsOp::Stat)) return failed<struct stat>(*error);
  return inner_.fstat(fd);
}

os::SysResult<struct statfs> FaultInjectingFileSystem::fstatfs(int fd) {
  if (auto error = begin(FsOp::StatFs)) return failed<struct statfs>(*error);
  return inner_.fstatfs(fd);
}

os::SysResult<bool> FaultInjectingFileSystem::has_xattr(int fd, const char* name) {
  if (auto error = begin(FsOp::GetXattr)) return failed<bool>(*error);
  return inner_.has_xattr(fd, name);
}

os::SysResult<void> FaultInjectingFileSystem::removexattr(int fd, const char* name) {
  if (auto error = begin(FsOp::RemoveXattr)) return failed<void>(*error);
  return inner_.removexattr(fd, name);
}

os::SysResult<bool> FaultInjectingFileSystem::try_lock(int fd) {
  if (auto error = begin(FsOp::Lock)) return failed<bool>(*error);
  return inner_.try_lock(fd);
}

os::SysResult<void> FaultInjectingFileSystem::unlock(int fd) {
  if (auto error = begin(FsOp::Unlock)) return failed<void>(*error);
  return inner_.unlock(fd);
}

}  // namespace zel::testing
