/*
 * Stands between the code under test and another FileSystem. Each override passes its kind of call
 * to begin(), which returns an errno to fail with or nothing; only in the second case does the
 * call reach inner_, with its arguments unchanged. begin() counts first, then traces, kills,
 * signals and last looks for a fault, so a failed call still uses up its number. Faults, crash
 * point and hooks are plain members read without a lock, which is why they must be set before the
 * work starts.
 */
#include "support/fault_file_system.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <iterator>
#include <utility>

#include "os/refusal.h"

namespace zel::testing {

namespace {

using os::failed;

// The path the system gives the descriptor (a removed file's ends in " (deleted)").
std::string path_of(int fd) {
  // AT_FDCWD is a marker, not an open descriptor, so /proc/self/fd has no entry for it.
  if (fd == AT_FDCWD) return ".";
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink() writes no terminating zero; the string is built from the returned length instead.
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n < 0 ? "?" : std::string(target, static_cast<std::size_t>(n));
}

std::string path_in(int dir_fd, const char* name) { return path_of(dir_fd) + "/" + name; }

// Indexed by the value of FsOp, so the order must follow the enum. The assertion below compares
// only the lengths: two swapped names would still compile and mislabel the trace.
constexpr const char* kCallNames[] = {"create", "open", "mkdir", "rename", "unlink", "write", "read", "fsync",
                                      "chmod", "stat", "statfs", "getxattr", "removexattr", "lock", "unlock", "list"};
static_assert(std::size(kCallNames) == static_cast<std::size_t>(FsOp::Count));

// One flag per thread, so a polling test thread does not hide the calls of the threads it waits
// for.
thread_local bool unwatched = false;

}  // namespace

// Keeping the previous value lets guards nest: an inner one saves true and puts true back, and
// only the outermost returns the flag to false. A guard has to end on the thread that made it.
UnwatchedCalls::UnwatchedCalls() : outer_(std::exchange(unwatched, true)) {}
UnwatchedCalls::~UnwatchedCalls() { unwatched = outer_; }

// Decides which calls take a mutating number, and so where crash points and fail_mutating() land.
// With no default case, the compiler can warn when a new FsOp is left unsorted.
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
    case FsOp::List:
    case FsOp::Count:
      return false;
  }
  return false;
}

// Numbers run from the object's creation, not from this call: after three writes, nth = 4 hits the
// next one. Matching is by equality, so an entry fires at most once and stays in the list
// afterwards.
void FaultInjectingFileSystem::fail(FsOp op, int error, std::size_t nth) { faults_.push_back({op, nth, error}); }

void FaultInjectingFileSystem::fail_mutating(int error, std::size_t nth) {
  faults_.push_back({std::nullopt, nth, error});
}

std::vector<std::string> FaultInjectingFileSystem::trace() const {
  std::lock_guard hold(trace_lock_);
  return trace_;
}

std::optional<int> FaultInjectingFileSystem::begin(FsOp op, const std::function<std::string()>& where) {
  // Has to come before the counters, or unwatched calls would shift the numbers.
  if (unwatched) return std::nullopt;
  // The atomic increment hands each of several concurrent callers a number of its own.
  const std::size_t nth_of_op = ++counts_[static_cast<std::size_t>(op)];
  // Stays 0 for calls that change nothing; real numbers start at 1, so 0 in crash_at_ or
  // signal_at_ means not set.
  std::size_t nth_mutating = 0;
  if (is_mutating(op)) {
    nth_mutating = ++mutating_;
    if (tracing_) {
      std::string line = kCallNames[static_cast<std::size_t>(op)];
      if (where) line += " " + where();
      std::lock_guard hold(trace_lock_);
      trace_.push_back(std::move(line));
    }
    // The call has not happened: what a crash leaves is everything before it.
    if (nth_mutating == crash_at_) {
      // SIGKILL cannot be caught and runs no destructors or exit handlers, so this hook is the
      // last chance to act.
      if (before_crash_) before_crash_();
      ::kill(::getpid(), SIGKILL);
    }
    // Runs before the faults are looked at, so one call can be both signalled and failed.
    if (nth_mutating == signal_at_ && signal_) signal_();
  }
  // If several entries match, the first one added decides the errno.
  for (const Fault& fault : faults_) {
    // A write that is the 2nd write and the 5th mutating call matches both fail(FsOp::Write, e, 2)
    // and fail_mutating(e, 5). The test against 0 keeps calls such as reads from matching an entry
    // without an op.
    if (fault.op ? (*fault.op == op && fault.nth == nth_of_op) : (nth_mutating != 0 && fault.nth == nth_mutating)) {
      // Noted as the system's own refusal would be, in the folder of the file the call is on.
      const std::string path = where ? where() : std::string();
      // "/tmp/a/b" gives the folder "/tmp/a"; a call that passed no `where` gives an empty folder.
      const std::size_t slash = path.rfind('/');
      os::note_failed_call_in(fault.error, is_mutating(op), slash == std::string::npos ? "" : path.substr(0, slash));
      return fault.error;
    }
  }
  return std::nullopt;
}

os::SysResult<os::UniqueFd> FaultInjectingFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  // The lambda may capture by reference because begin() calls it only before returning. The kind
  // depends on the flag alone, so O_CREAT on an existing file still counts as OpenCreate.
  if (auto error = begin((flags & O_CREAT) ? FsOp::OpenCreate : FsOp::Open, [&] { return path_in(dir_fd, name); }))
    return failed<os::UniqueFd>(*error);
  return inner_.openat(dir_fd, name, flags, mode);
}

os::SysResult<void> FaultInjectingFileSystem::mkdirat(int dir_fd, const char* name, mode_t mode) {
  if (auto error = begin(FsOp::MakeDirectory, [&] { return path_in(dir_fd, name); })) return failed<void>(*error);
  return inner_.mkdirat(dir_fd, name, mode);
}

os::SysResult<void> FaultInjectingFileSystem::renameat(int old_dir_fd, const char* old_name, int new_dir_fd,
                                                       const char* new_name, unsigned flags) {
  // Both names go into one trace entry, as a rename takes a single number.
  const auto where = [&] { return path_in(old_dir_fd, old_name) + " -> " + path_in(new_dir_fd, new_name); };
  if (auto error = begin(FsOp::Rename, where)) return failed<void>(*error);
  return inner_.renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
}

os::SysResult<void> FaultInjectingFileSystem::unlinkat(int dir_fd, const char* name, int flags) {
  if (auto error = begin(FsOp::Unlink, [&] { return path_in(dir_fd, name); })) return failed<void>(*error);
  return inner_.unlinkat(dir_fd, name, flags);
}

os::SysResult<std::size_t> FaultInjectingFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  // A fault fails the whole write: no byte reaches the layer below.
  if (auto error = begin(FsOp::Write, [&] { return path_of(fd); })) return failed<std::size_t>(*error);
  return inner_.write(fd, bytes);
}

os::SysResult<std::size_t> FaultInjectingFileSystem::read(int fd, std::span<std::uint8_t> buffer) {
  if (auto error = begin(FsOp::Read)) return failed<std::size_t>(*error);
  return inner_.read(fd, buffer);
}

os::SysResult<std::size_t> FaultInjectingFileSystem::pread(int fd, std::span<std::uint8_t> buffer,
                                                          std::uint64_t offset) {
  // Shares one sequence with read(): in read, pread, read, the pread is Read number 2.
  if (auto error = begin(FsOp::Read)) return failed<std::size_t>(*error);
  return inner_.pread(fd, buffer, offset);
}

os::SysResult<void> FaultInjectingFileSystem::fsync(int fd) {
  if (auto error = begin(FsOp::Sync, [&] { return path_of(fd); })) {
    // Told before the caller sees the error, while fd is still open. A failure coming from
    // inner_.fsync() is not reported here.
    if (failed_sync_) failed_sync_(fd);
    return failed<void>(*error);
  }
  return inner_.fsync(fd);
}

os::SysResult<void> FaultInjectingFileSystem::fchmod(int fd, mode_t mode) {
  if (auto error = begin(FsOp::ChangeMode, [&] { return path_of(fd); })) return failed<void>(*error);
  return inner_.fchmod(fd, mode);
}

os::SysResult<struct stat> FaultInjectingFileSystem::fstat(int fd) {
  if (auto error = begin(FsOp::Stat)) return failed<struct stat>(*error);
  return inner_.fstat(fd);
}

os::SysResult<struct stat> FaultInjectingFileSystem::fstatat(int dir_fd, const char* name) {
  if (auto error = begin(FsOp::Stat)) return failed<struct stat>(*error);
  return inner_.fstatat(dir_fd, name);
}

os::SysResult<void> FaultInjectingFileSystem::fchmodat(int dir_fd, const char* name, mode_t mode) {
  // Shares its numbers with fchmod(), in call order.
  if (auto error = begin(FsOp::ChangeMode, [&] { return path_in(dir_fd, name); })) return failed<void>(*error);
  return inner_.fchmodat(dir_fd, name, mode);
}

os::SysResult<std::vector<std::string>> FaultInjectingFileSystem::list_names(int dir_fd, std::size_t limit) {
  if (auto error = begin(FsOp::List)) return failed<std::vector<std::string>>(*error);
  return inner_.list_names(dir_fd, limit);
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
  if (auto error = begin(FsOp::RemoveXattr, [&] { return path_of(fd); })) return failed<void>(*error);
  return inner_.removexattr(fd, name);
}

os::SysResult<bool> FaultInjectingFileSystem::try_lock(int fd) {
  // A fault comes back as a failed result, never as a false from the lock attempt.
  if (auto error = begin(FsOp::Lock)) return failed<bool>(*error);
  return inner_.try_lock(fd);
}

os::SysResult<bool> FaultInjectingFileSystem::try_shared_lock(int fd) {
  if (auto error = begin(FsOp::Lock)) return failed<bool>(*error);
  return inner_.try_shared_lock(fd);
}

os::SysResult<void> FaultInjectingFileSystem::unlock(int fd) {
  if (auto error = begin(FsOp::Unlock)) return failed<void>(*error);
  return inner_.unlock(fd);
}

}  // namespace zel::testing
