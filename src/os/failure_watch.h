// A layer over another FileSystem that passes every call on unchanged and keeps the errno of each
// call that failed, for a caller that must tell why a piece of work failed: what it read was not
// what it must be, or the file layer itself failed on the way. One thread at a time.
#pragma once

#include <string>
#include <vector>

#include "os/file_system.h"

namespace zel::os {

class FailureWatch final : public FileSystem {
 public:
  explicit FailureWatch(FileSystem& inner) : inner_(inner) {}

  // Every failure seen so far, in the order of the calls.
  const std::vector<Errno>& failures() const { return failures_; }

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

 private:
  template <class T>
  SysResult<T> seen(SysResult<T> result) {
    if (!result) failures_.push_back(result.error());
    return result;
  }

  FileSystem& inner_;
  std::vector<Errno> failures_;
};

}  // namespace zel::os
