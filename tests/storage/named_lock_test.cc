/*
 * Checks a lock between processes that is built on a file whose name is derived from the user, a
 * kind and an id. Contention is made real by forking a child that holds the lock and takes orders
 * over a pipe, while time is faked by a file system that moves the clock with each try, so the
 * tests can count tries exactly. The remaining tests cover what is refused before any lock is
 * tried, such as bad kinds, linked folders and files that are not the user's own.
 */
#include "storage/named_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "os/user.h"
#include "storage/storage_test.h"
#include "support/fault_file_system.h"
#include "support/test_files.h"

namespace zel::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zel::testing::as_bytes;
using zel::testing::FaultInjectingFileSystem;
using zel::testing::FsOp;
using zel::testing::mode_of;

// Another process holding a lock until told to let go, or killed.
class LockHolder {
 public:
  // The child tries the lock once and sends 'L' or 'F' back, and the parent blocks until that byte
  // arrives. So holding() is already settled when the constructor returns, and no test has to
  // sleep.
  LockHolder(const fs::path& folder, std::string_view kind, std::string_view id) {
    if (::pipe(to_child_) != 0 || ::pipe(from_child_) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      auto lock = acquire_named_lock(os::LinuxFileSystem::instance(), SystemClock::instance(), folder, kind,
                                     as_bytes(id), 0);
      const char held = lock ? 'L' : 'F';
      (void)!::write(from_child_[1], &held, 1);
      // The child sits in the read below with the lock held until a command comes or it is killed.
      char command = 0;
      (void)!::read(to_child_[0], &command, 1);
      if (command == 'R') {
        // The lock goes before the answer is sent, so release() in the parent cannot return while
        // it is still held.
        lock->release();
        (void)!::write(from_child_[1], "D", 1);
      }
      ::_exit(0);
    }
    // Stays 0 if the child dies before it answers, which then counts as not holding.
    char held = 0;
    (void)!::read(from_child_[0], &held, 1);
    holding_ = held == 'L';
  }
  ~LockHolder() {
    // After an explicit kill() the pid is -1, so the child is not signalled a second time, when
    // its number might belong to another process.
    if (pid_ > 0) kill();
    for (int fd : {to_child_[0], to_child_[1], from_child_[0], from_child_[1]}) ::close(fd);
  }

  bool holding() const { return holding_; }
  // Returns once the child has let go.
  void release() {
    (void)!::write(to_child_[1], "R", 1);
    char done = 0;
    (void)!::read(from_child_[0], &done, 1);
  }
  // Waiting for the child means that its descriptors are closed on return, and with them the lock
  // is gone.
  void kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int to_child_[2] = {-1, -1};
  int from_child_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool holding_ = false;
};

// Counts the tries of the lock and moves the fake clock on by `step` with each, so that a wait
// lasts as long on the clock as the test says however fast the machine runs it; after_try sees
// the number of tries so far.
class ClockedTries : public FaultInjectingFileSystem {
 public:
  ClockedTries(FakeClock& clock, std::chrono::milliseconds step, std::function<void(std::size_t)> after_try = {})
      : clock_(clock), step_(step), after_try_(std::move(after_try)) {}

  os::SysResult<bool> try_lock(int fd) override {
    // The try comes first and the clock moves after it, so the caller sees the later time when it
    // next checks its deadline. The count given to after_try_ includes this try.
    auto locked = FaultInjectingFileSystem::try_lock(fd);
    clock_.advance(step_);
    if (after_try_) after_try_(calls(FsOp::Lock));
    return locked;
  }

 private:
  FakeClock& clock_;
  std::chrono::milliseconds step_;
  std::function<void(std::size_t)> after_try_;
};

class NamedLockTest : public StorageTest {
 protected:
  // Without a file system of its own, a test gets the real one.
  Result<NamedLock, StorageError> acquire(std::uint64_t timeout_seconds, os::FileSystem* files = nullptr,
                                          std::string_view kind = kUpdateJournalLock.kind) {
    return acquire_named_lock(files ? *files : real_fs, clock, dir, kind, as_bytes(kUpdateJournalLockId),
                              timeout_seconds);
  }
  // The holder is built directly in the caller's variable. A copy would share the pid and the
  // pipes, and the first one destroyed would end the child for both.
  LockHolder hold_elsewhere() { return LockHolder(dir, kUpdateJournalLock.kind, kUpdateJournalLockId); }
};

TEST_F(NamedLockTest, ALockHeldByAnotherProcessIsRefusedAfterExactlyOneTryForAZeroTimeout) {
  LockHolder holder = hold_elsewhere();
  ASSERT_TRUE(holder.holding());
  FaultInjectingFileSystem counting;
  auto lock = acquire(0, &counting);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error(), StorageError::Contended);
  EXPECT_EQ(counting.calls(FsOp::Lock), 1u);
}

TEST_F(NamedLockTest, RetriesUntilTheDeadlineOnItsClockAndNoLonger) {
  LockHolder holder = hold_elsewhere();
  ASSERT_TRUE(holder.holding());
  // The try that finds the deadline reached or passed is the last.
  const std::pair<std::chrono::milliseconds, std::size_t> cases[] = {{250ms, 4}, {300ms, 4}, {999ms, 2}, {1s, 1}};
  // The timeout is 1 s. Steps of 300 ms put the clock at 300, 600, 900 and 1200 ms, so the fourth
  // try is the last; 999 ms is still short of the deadline and allows a second try, while a step
  // of 1 s reaches it at once.
  for (const auto& [step, tries] : cases) {
    SCOPED_TRACE(step.count());
    FakeClock fake;
    ClockedTries files(fake, step);
    auto lock = acquire_named_lock(files, fake, dir, kUpdateJournalLock.kind, as_bytes(kUpdateJournalLockId), 1);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), StorageError::Contended);
    EXPECT_EQ(files.calls(FsOp::Lock), tries);
  }
}

TEST_F(NamedLockTest, IsTakenAtTheFirstTryAfterItsRelease) {
  LockHolder holder = hold_elsewhere();
  ASSERT_TRUE(holder.holding());
  FakeClock fake;
  ClockedTries files(fake, 10ms, [&](std::size_t tries) {
    // release() waits for the child's answer, so the lock is surely free before the fourth try,
    // which makes the count of 4 exact.
    if (tries == 3) holder.release();
  });
  auto lock = acquire_named_lock(files, fake, dir, kUpdateJournalLock.kind, as_bytes(kUpdateJournalLockId),
                                 kUpdateJournalLock.timeout_seconds);
  ASSERT_TRUE(lock);
  EXPECT_EQ(files.calls(FsOp::Lock), 4u);
}

TEST_F(NamedLockTest, AHolderKilledOutrightFreesTheLockAtOnce) {
  LockHolder holder = hold_elsewhere();
  ASSERT_TRUE(holder.holding());
  ASSERT_FALSE(acquire(0));
  holder.kill();
  // With a timeout of zero there is a single try, so the lock must be free already and not merely
  // soon.
  EXPECT_TRUE(acquire(0));
}

TEST_F(NamedLockTest, ASecondDescriptorInTheSameProcessIsRefusedUntilRelease) {
  auto first = acquire(0);
  ASSERT_TRUE(first);
  // The lock belongs to the open file and not to the process. With classic fcntl record locks,
  // which a process shares with itself, this second one would succeed.
  auto second = acquire(0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), StorageError::Contended);
  first->release();
  EXPECT_TRUE(acquire(0));
}

TEST_F(NamedLockTest, RefusesBadKindsAndFoldersBeforeTouchingFiles) {
  fs::create_directory_symlink(dir, home.root() / "locks-link");
  struct Case {
    const char* name;
    std::string_view kind;
    fs::path folder;
    std::optional<StorageError> error;
  };
  // A full stop is allowed in a kind, but a hyphen or an underscore is not. The linked folder's
  // path starts from the canonical root, so that the link at its end is the only one on the way.
  const Case cases[] = {
      {"hyphen", "Update-Journal", dir, StorageError::InvalidArgument},
      {"underscore", "Update_Journal", dir, StorageError::InvalidArgument},
      {"empty", "", dir, StorageError::InvalidArgument},
      {"full stop", "Catalog.v1", dir, std::nullopt},
      {"relative folder", "Catalog", "relative/locks", StorageError::InvalidArgument},
      {"linked folder", "Catalog", fs::canonical(home.root()) / "locks-link", StorageError::WrongType},
      {"missing folder", "Catalog", dir / "missing", StorageError::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultInjectingFileSystem counting;
    auto lock = acquire_named_lock(counting, clock, c.folder, c.kind, as_bytes("id"), 0);
    if (!c.error) {
      EXPECT_TRUE(lock);
      continue;
    }
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), *c.error);
    // A refusal must not leave a lock file or a folder behind.
    EXPECT_EQ(counting.mutating_calls(), 0u);
  }
}

TEST_F(NamedLockTest, LockFileNameIsFixedByUserKindAndId) {
  // The name is written out in full because processes exclude each other only if they arrive at
  // the same file. A change in how it is made would let two of them hold the same lock at once.
  EXPECT_EQ(lock_file_name("uid:1000", "Catalog", as_bytes(kCatalogLockId)),
            ".corvane.Catalog.18dfbe9ea6b96bb000870dd7877539dc4581c5795433fd0e09657d483c2d3ef2.lock");
  EXPECT_NE(lock_file_name("uid:1001", "Catalog", as_bytes(kCatalogLockId)),
            lock_file_name("uid:1000", "Catalog", as_bytes(kCatalogLockId)));

  auto lock = acquire(0);
  ASSERT_TRUE(lock);
  const std::string expected = lock_file_name(os::current_user_sid(), kUpdateJournalLock.kind,
                                              as_bytes(kUpdateJournalLockId));
  EXPECT_EQ(names_in(dir), std::vector<std::string>{expected});
  EXPECT_EQ(mode_of(dir / expected), 0600u);
  lock->release();
  // The file stays for the next holder.
  EXPECT_EQ(names_in(dir), std::vector<std::string>{expected});
}

TEST_F(NamedLockTest, AWideLockFileIsMadeOwnerOnlyAndUsedButAForeignOneIsRefused) {
  const std::string name = lock_file_name(os::current_user_sid(), kUpdateJournalLock.kind,
                                          as_bytes(kUpdateJournalLockId));
  zel::testing::write_file(dir / name, "", 0644);
  auto lock = acquire(0);
  ASSERT_TRUE(lock);
  EXPECT_EQ(mode_of(dir / name), 0600u);
  lock->release();

  if (!zel::testing::can_give_files_away()) GTEST_SKIP() << "needs root to hand a file to another user";
  // The mode is 0600 by now, so the owner is the only thing left to object to.
  ASSERT_EQ(::chown((dir / name).c_str(), zel::testing::kOtherUid, static_cast<gid_t>(-1)), 0);
  auto foreign = acquire(0);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), StorageError::NotOwnerOnly);
}

TEST_F(NamedLockTest, WhatIsNoPlainFileOfOursAtTheLockNameIsRefusedUntouched) {
  const fs::path lock_path = dir / lock_file_name(os::current_user_sid(), kUpdateJournalLock.kind,
                                                  as_bytes(kUpdateJournalLockId));
  const fs::path elsewhere = home.root() / "someone-elses-file";
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    fs::path watched;  // whose mode must stay as it was
    StorageError error;
  };
  const Case cases[] = {
      {"a named pipe", [&] { ASSERT_EQ(::mkfifo(lock_path.c_str(), 0644), 0); }, lock_path, StorageError::WrongType},
      {"a second name of another file",
       [&] {
         // Both names lead to one file with one mode, so tightening the lock file to 0600 would
         // also change the other file. Its mode is watched for that reason.
         zel::testing::write_file(elsewhere, "keep", 0644);
         fs::create_hard_link(elsewhere, lock_path);
       },
       elsewhere, StorageError::NotOwnerOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both names are cleared first, since a pipe or a hard link cannot be made where a name
    // already exists.
    fs::remove(lock_path);
    fs::remove(elsewhere);
    c.lay_out();
    FaultInjectingFileSystem counting;
    auto lock = acquire(0, &counting);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error(), c.error);
    EXPECT_EQ(mode_of(c.watched), 0644u);
    // The refusal comes before the mode is changed and before the lock is tried.
    EXPECT_EQ(counting.calls(FsOp::ChangeMode), 0u);
    EXPECT_EQ(counting.calls(FsOp::Lock), 0u);
  }
}

}  // namespace
}  // namespace zel::storage
