// A file layer for tests: forwards every call to another FileSystem (the real one by default),
// counts calls by kind, and fails a chosen call with a chosen errno, or kills the process when a
// chosen mutating call begins (see crash_harness.h). A failed or fatal call is not performed.
// On request it describes every mutating call, so that a sweep can name the call at each point.
// Not thread-safe beyond the counters and the description: configure it before the code under
// test runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "os/file_system.h"

namespace zel::testing {

enum class FsOp {
  OpenCreate,  // openat with O_CREAT
  Open,
  MakeDirectory,
  Rename,
  Unlink,
  Write,
  Read,
  Sync,
  ChangeMode,
  Stat,
  StatFs,
  GetXattr,
  RemoveXattr,
  Lock,
  Unlock,
  List,  // a folder's names read
  Count,
};

// The calls that change what is on disk; a crash is placed before one of them.
bool is_mutating(FsOp op);

// While one lives, the calls of its thread pass every FaultInjectingFileSystem uncounted and
// unfaulted (they still reach the layer below): a test's own polling is no part of the work it
// sweeps, and would otherwise shift the numbering of the work's calls from run to run.
class UnwatchedCalls {
 public:
  UnwatchedCalls();
  ~UnwatchedCalls();
  UnwatchedCalls(const UnwatchedCalls&) = delete;
  UnwatchedCalls& operator=(const UnwatchedCalls&) = delete;

 private:
  bool outer_;
};

class FaultInjectingFileSystem : public os::FileSystem {
 public:
  explicit FaultInjectingFileSystem(os::FileSystem& inner = os::LinuxFileSystem::instance()) : inner_(inner) {}

  // The nth call (1-based) of op fails with error.
  void fail(FsOp op, int error, std::size_t nth = 1);
  // The nth mutating call, whatever its kind, fails with error.
  void fail_mutating(int error, std::size_t nth);
  // The process kills itself with SIGKILL when its nth mutating call begins.
  void crash_at_mutating(std::size_t nth) { crash_at_ = nth; }
  // Runs just before that kill (a power loss undoes what was not durable here).
  void before_crash(std::function<void()> action) { before_crash_ = std::move(action); }
  // Runs `action` as the nth mutating call begins, from the thread making it; the call then goes
  // on as usual (a signal arriving, say). The action must not wait for other threads.
  void at_mutating(std::size_t nth, std::function<void()> action) {
    signal_at_ = nth;
    signal_ = std::move(action);
  }
  // Told of each sync this layer fails, with the descriptor it was asked for: the layer below
  // never saw that sync, and a power-loss model must not count its data as durable later.
  void on_failed_sync(std::function<void(int fd)> told) { failed_sync_ = std::move(told); }
  // Describes each mutating call from now on: "<call> <path>", the path as the system names it.
  void trace_calls() { tracing_ = true; }
  std::vector<std::string> trace() const;

  std::size_t calls(FsOp op) const { return counts_[static_cast<std::size_t>(op)].load(); }
  std::size_t mutating_calls() const { return mutating_.load(); }

  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  os::SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) override;
  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override;
  os::SysResult<void> unlinkat(int dir_fd, const char* name, int flags) override;
  os::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override;
  // Counted and failed as a Read.
  os::SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override;
  os::SysResult<void> fsync(int fd) override;
  os::SysResult<void> fchmod(int fd, mode_t mode) override;
  os::SysResult<struct stat> fstat(int fd) override;
  // Counted and failed as a Stat.
  os::SysResult<struct stat> fstatat(int dir_fd, const char* name) override;
  // Counted and failed as a ChangeMode.
  os::SysResult<void> fchmodat(int dir_fd, const char* name, mode_t mode) override;
  os::SysResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) override;
  os::SysResult<struct statfs> fstatfs(int fd) override;
  os::SysResult<bool> has_xattr(int fd, const char* name) override;
  os::SysResult<void> removexattr(int fd, const char* name) override;
  os::SysResult<bool> try_lock(int fd) override;
  // Counted and failed as a Lock.
  os::SysResult<bool> try_shared_lock(int fd) override;
  os::SysResult<void> unlock(int fd) override;

 protected:
  os::FileSystem& inner() { return inner_; }

 private:
  struct Fault {
    std::optional<FsOp> op;  // none: any mutating call
    std::size_t nth;
    int error;
  };

  // Counts the call; the errno to fail it with, if any. `where` names the file the call works on,
  // asked only while tracing.
  std::optional<int> begin(FsOp op, const std::function<std::string()>& where = {});

  os::FileSystem& inner_;
  std::atomic<std::size_t> counts_[static_cast<std::size_t>(FsOp::Count)] = {};
  std::atomic<std::size_t> mutating_{0};
  std::vector<Fault> faults_;
  std::size_t crash_at_ = 0;
  std::function<void()> before_crash_;
  std::size_t signal_at_ = 0;
  std::function<void()> signal_;
  std::function<void(int)> failed_sync_;
  bool tracing_ = false;
  mutable std::mutex trace_lock_;
  std::vector<std::string> trace_;
};

}  // namespace zel::testing
