/*
 * Checks the two halves of safe file storage: writing a file by way of a temporary in the same
 * folder that is renamed over the target, and reading back a file only when it is private to its
 * owner and within a size cap. The tests hand both functions a file system object, either the real
 * one or a subclass that fails, logs or misreports chosen calls. The crash tests go further and
 * run the whole write again and again, with the fault one call later each time, looking at what is
 * left on disk after each run.
 */
#include "storage/atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

#include "storage/storage_test.h"
#include "support/crash_harness.h"
#include "support/fault_file_system.h"
#include "support/test_files.h"

namespace zel::storage {
namespace {

namespace fs = std::filesystem;
using zel::testing::as_bytes;
using zel::testing::FaultInjectingFileSystem;
using zel::testing::FsOp;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::write_file;

TEST(TemporaryFileName, PutsNamePidNanosecondsAndCounterInOrder) {
  EXPECT_EQ(temporary_file_name("update-journal.v1.json", 4242, 1718000000123456789u, 0),
            ".update-journal.v1.json.4242.1718000000123456789.0.tmp");
  // The time is a 128-bit count: past 2^64 it still prints in full.
  const unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(temporary_file_name("a", 1, two_to_64, 7), ".a.1.18446744073709551616.7.tmp");
  EXPECT_EQ(temporary_file_name("a", 1, 0, 0), ".a.1.0.0.tmp");
}

class AtomicWriteTest : public StorageTest {
 protected:
  // The file system is a parameter so that each test can pass the real one or one with faults; the
  // clock, which goes into the temporary's name, is the fixture's.
  Result<void, StorageError> write(os::FileSystem& files, const fs::path& target, std::string_view content) {
    return write_file_atomic(files, clock, target, as_bytes(content));
  }
  fs::path target = dir / "state.v1.json";
};

TEST_F(AtomicWriteTest, ReplacesTheTargetWithAnOwnerOnlyFileAndLeavesNothingElse) {
  // Starts from a 0644 file, so the 0600 below has to come from the write and not from the file it
  // replaces. The empty content comes last, after the longest, to show that no old bytes remain.
  write_file(target, "old and wide", 0644);
  for (std::string_view content : {"first", "the second, longer", ""}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(write(real_fs, target, content));
    EXPECT_EQ(read_file(target), content);
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.v1.json"});
  }
}

TEST_F(AtomicWriteTest, RefusesTargetsWithoutAParentOrANameBeforeCreatingAnything) {
  // The empty path and the root have no file name, ".." and "." name folders, and the last two
  // names hold bytes that are not UTF-8 or an embedded NUL. The explicit length 3 keeps that NUL,
  // as a plain literal would end at "x".
  const fs::path cases[] = {"", "/", dir / "..", dir / ".", dir / "bad\xff\xfe", fs::path(std::string("x\0y", 3))};
  for (const auto& path : cases) {
    SCOPED_TRACE(path);
    FaultInjectingFileSystem counting;
    auto written = write(counting, path, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), StorageError::InvalidArgument);
    EXPECT_EQ(counting.mutating_calls(), 0u);
  }
  EXPECT_TRUE(names_in(dir).empty());
}

TEST_F(AtomicWriteTest, IgnoresATrailingSeparatorAndWritesABareNameInTheCurrentFolder) {
  ASSERT_TRUE(write(real_fs, target.string() + "/", "trailing"));
  EXPECT_EQ(read_file(target), "trailing");

  // The current folder belongs to the whole process, so it is put back before the ASSERT below,
  // which would otherwise return early and leave later tests in a temporary folder.
  const fs::path previous = fs::current_path();
  fs::current_path(dir);
  auto written = write(real_fs, "bare.json", "bare");
  fs::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(dir / "bare.json"), "bare");
}

TEST_F(AtomicWriteTest, NeverWritesThroughALink) {
  fs::create_directory(dir / "elsewhere");
  write_file(dir / "elsewhere" / "victim", "untouched");
  // A link as the last part of the path is replaced by the new file, since a rename acts on the
  // name and does not follow it.
  fs::create_symlink(dir / "elsewhere" / "victim", target);
  ASSERT_TRUE(write(real_fs, target, "new"));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(read_file(dir / "elsewhere" / "victim"), "untouched");

  // A link in the folder part is different: no rename could replace it, and following it would put
  // the file somewhere else. The write is refused and nothing new appears behind the link.
  fs::create_directory_symlink(dir / "elsewhere", dir / "folder-link");
  EXPECT_FALSE(write(real_fs, dir / "folder-link" / "state.v1.json", "new"));
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"victim"});
}

TEST_F(AtomicWriteTest, AFailureAtAnyStepKeepsTheOldTargetAndRemovesTheTemporary) {
  struct Case {
    FsOp op;
    int error;
  };
  // One case for each step of the write, in the order the steps happen. The write step appears
  // twice, for a full disk and for a device error.
  const Case cases[] = {{FsOp::OpenCreate, EACCES}, {FsOp::ChangeMode, EPERM}, {FsOp::Write, ENOSPC},
                        {FsOp::Write, EIO},         {FsOp::Sync, EIO},         {FsOp::Rename, EIO}};
  write_file(target, "old");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    // A new object for each case, so that no fault or call count carries over from the one before.
    FaultInjectingFileSystem faulty;
    faulty.fail(c.op, c.error);
    EXPECT_FALSE(write(faulty, target, "new content"));
    EXPECT_EQ(read_file(target), "old");
    // Only the target may be listed, so a temporary left behind after the failure is caught here.
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"state.v1.json"});
  }
}

TEST_F(AtomicWriteTest, RepeatsAnInterruptedWrite) {
  FaultInjectingFileSystem interrupted;
  interrupted.fail(FsOp::Write, EINTR);
  ASSERT_TRUE(write(interrupted, target, "content"));
  EXPECT_EQ(read_file(target), "content");
  // The first call is the interrupted one and the second writes the content, so two calls mean
  // exactly one repeat.
  EXPECT_EQ(interrupted.calls(FsOp::Write), 2u);
}

// Remembers the name of every file it creates.
class CreationLog : public FaultInjectingFileSystem {
 public:
  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    // Only opens that may create a file are logged, which leaves out the opening of folders. The
    // name is kept before the call is made, so a creation that fails is logged too.
    if (flags & O_CREAT) created.emplace_back(name);
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  std::vector<std::string> created;
};

TEST_F(AtomicWriteTest, TwoWritesInTheSameNanosecondUseDifferentTemporaries) {
  // Nobody advances this clock, so both writes see the same time in the same process, and only the
  // counter can tell their temporaries apart.
  FakeClock frozen;
  CreationLog log;
  ASSERT_TRUE(write_file_atomic(log, frozen, target, as_bytes("one")));
  ASSERT_TRUE(write_file_atomic(log, frozen, target, as_bytes("two")));
  // One creation per write: the target itself is never opened with O_CREAT, it only receives its
  // name by the rename.
  ASSERT_EQ(log.created.size(), 2u);
  EXPECT_NE(log.created[0], log.created[1]);
  // Stops after the process id, because the time and the counter that follow are not fixed by this
  // test.
  const std::string prefix = ".state.v1.json." + std::to_string(::getpid()) + ".";
  for (const auto& name : log.created) {
    EXPECT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
  }
}

// A kill or a power cut at any point leaves the old or the new file whole, also where the file
// system writes a rename before the renamed file's bytes; once the write returned, a power cut
// keeps the new file.
TEST_F(AtomicWriteTest, ACrashOrAPowerCutAtAnyPointLeavesTheOldOrTheNewFileWhole) {
  // The two lengths differ so that the size in a failure message tells which file was found: 5000
  // is the old one, 7000 the new one, and anything else is a torn one.
  const std::string old_content(5000, 'o');
  const std::string new_content(7000, 'n');
  // The returned bool is how the harness learns whether the write claimed success.
  const zel::testing::CrashWork write = [&](os::FileSystem& files) {
    return write_file_atomic(files, clock, target, as_bytes(new_content)).has_value();
  };
  zel::testing::FaultOptions options;
  options.scratch = home.root() / "power-loss";
  for (const auto mode : {zel::testing::FaultMode::Kill, zel::testing::FaultMode::PowerLoss,
                          zel::testing::FaultMode::JournaledPowerLoss}) {
    std::size_t crashes = 0;
    // There is no upper bound because the number of calls is not known beforehand. With a write of
    // six calls, n from 1 to 6 would crash and n = 7 would run to its end and leave the loop with
    // six crashes counted.
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(zel::testing::fault_mode_name(mode)) + " at call " + std::to_string(n));
      // The run before may have left a temporary or the new file, so each round starts again from
      // the old file alone.
      for (const auto& entry : fs::directory_iterator(target.parent_path())) fs::remove_all(entry.path());
      write_file(target, old_content);
      const auto run = zel::testing::run_with_fault({mode, n}, write, options);
      ASSERT_EQ(run.problem, "");
      const std::string now = read_file(target);
      EXPECT_TRUE(now == old_content || now == new_content) << now.size() << " bytes";
      // A kill may leave the temporary file; a power cut takes it, as its name was never synced.
      if (mode == zel::testing::FaultMode::PowerLoss) {
        EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{target.filename()});
      }
      // No crash means that n lies past the last call, so the write ran undisturbed and must have
      // put the new content in place.
      if (run.outcome != zel::testing::CrashRun::Crashed) {
        EXPECT_EQ(run.outcome, zel::testing::CrashRun::Completed);
        EXPECT_EQ(now, new_content);
        break;
      }
      ++crashes;
    }
    // Create, mode, write, sync, rename and the folder sync at least.
    EXPECT_GE(crashes, 6u);
  }
}

// A call of the write fails with EIO, the write goes on as it can, then the power goes: a write
// that reported success keeps its new file however the failed call was a flush of the file or of
// the folder (after a failed flush the system may drop what it held and report the next flush
// clean); any other leaves the old or the new file whole.
TEST_F(AtomicWriteTest, AWriteReportedDoneSurvivesAFailedCallAndThenAPowerCut) {
  const std::string old_content(3000, 'o');
  const std::string new_content(4000, 'n');
  const zel::testing::CrashWork write = [&](os::FileSystem& files) {
    return write_file_atomic(files, clock, target, as_bytes(new_content)).has_value();
  };
  zel::testing::FaultOptions options;
  options.scratch = home.root() / "power-loss";
  write_file(target, old_content);
  // Calls are numbered from 1, so a fault at call 0 never strikes. This run only measures how many
  // calls there are to fail in the loop below.
  const std::size_t calls = zel::testing::run_with_fault({zel::testing::FaultMode::Kill, 0}, write).mutating_calls;
  ASSERT_GE(calls, 6u) << "create, mode, write, flush, rename and the folder's flush";
  for (std::size_t n = 1; n <= calls; ++n) {
    SCOPED_TRACE("EIO at call " + std::to_string(n));
    for (const auto& entry : fs::directory_iterator(target.parent_path())) fs::remove_all(entry.path());
    write_file(target, old_content);
    const auto run = zel::testing::run_with_fault({zel::testing::FaultMode::IoThenPowerLoss, n}, write, options);
    ASSERT_EQ(run.problem, "");
    const std::string now = read_file(target);
    // Completed means that the write reported success although one of its calls had failed. Then
    // the old content is no longer acceptable, even though it is whole.
    if (run.outcome == zel::testing::CrashRun::Completed) {
      EXPECT_TRUE(now == new_content) << "a write reported done was lost: " << now.size() << " bytes";
    } else {
      EXPECT_EQ(run.outcome, zel::testing::CrashRun::Failed);
      EXPECT_TRUE(now == old_content || now == new_content) << now.size() << " bytes";
    }
  }
}

class OwnerOnlyReadTest : public StorageTest {
 protected:
  OwnerOnlyRead read(const fs::path& path, std::uint64_t cap) { return read_owner_only_file(real_fs, path, cap); }
};

TEST_F(OwnerOnlyReadTest, ReadsUpToTheCapAndTellsMissingFromRefused) {
  write_file(dir / "ten", "0123456789");
  // Holds the same bytes as "ten", so only its mode can be the reason for a refusal.
  write_file(dir / "wide", "0123456789", 0644);
  // Given mode 0700 below, so that it is refused for being a folder and not for being open to
  // others.
  fs::create_directory(dir / "folder");
  ::chmod((dir / "folder").c_str(), 0700);
  fs::create_symlink(dir / "ten", dir / "link");
  fs::create_directory_symlink(dir, dir / "folder-link");

  // The cap is inclusive: ten bytes pass a cap of 10. The outer result tells an error from an
  // answer and the inner optional tells a missing file from one that was read, so both are
  // checked.
  auto exact = read(dir / "ten", 10);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(std::string(exact->value().begin(), exact->value().end()), "0123456789");

  struct Case {
    const char* name;
    fs::path path;
    std::uint64_t cap;
    std::optional<StorageError> error;  // none: absent
  };
  // The reader tells a file that is too long by reading one byte beyond the cap. With the largest
  // 64-bit cap that sum would wrap to 0, so such a cap is refused as an argument.
  const Case cases[] = {
      {"one byte over", dir / "ten", 9, StorageError::TooLarge},
      {"cap without room for one more", dir / "ten", std::numeric_limits<std::uint64_t>::max(),
       StorageError::InvalidArgument},
      {"missing file", dir / "missing", 10, std::nullopt},
      {"missing folder", dir / "missing" / "ten", 10, std::nullopt},
      {"not owner-only", dir / "wide", 10, StorageError::NotOwnerOnly},
      {"a folder", dir / "folder", 10, StorageError::WrongType},
      {"a link to a good file", dir / "link", 10, StorageError::WrongType},
      {"a link on the way", dir / "folder-link" / "ten", 10, StorageError::WrongType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read(c.path, c.cap);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_FALSE(result->has_value());
    }
  }
}

TEST_F(OwnerOnlyReadTest, RefusesAnotherUsersFile) {
  if (!zel::testing::can_give_files_away()) GTEST_SKIP() << "needs root to hand a file to another user";
  write_file(dir / "foreign", "x");
  // A group of -1 leaves the group as it is, so only the owner changes.
  ASSERT_EQ(::chown((dir / "foreign").c_str(), zel::testing::kOtherUid, static_cast<gid_t>(-1)), 0);
  auto result = read(dir / "foreign", 10);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), StorageError::NotOwnerOnly);
}

// Reports a file size of its choosing, as if the file grew after it was measured, and counts
// the bytes actually read.
class GrowingFile : public FaultInjectingFileSystem {
 public:
  explicit GrowingFile(off_t reported) : reported_(reported) {}
  os::SysResult<struct stat> fstat(int fd) override {
    auto st = FaultInjectingFileSystem::fstat(fd);
    // Only regular files get the false size, so folders opened on the way keep their real values.
    if (st && S_ISREG(st->st_mode)) st->st_size = reported_;
    return st;
  }
  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    auto n = FaultInjectingFileSystem::read(fd, buffer);
    if (n) bytes_read += *n;
    return n;
  }
  std::size_t bytes_read = 0;

 private:
  off_t reported_;
};

TEST_F(OwnerOnlyReadTest, AFileThatGrowsWhileReadIsReadWholeOrRefusedPastTheCap) {
  const std::string content(1000, 'g');
  write_file(dir / "growing", content);
  struct Case {
    off_t reported;
    std::uint64_t cap;
    bool refused;
  };
  // The file holds 1000 bytes in every case, while the reported size is smaller. A cap of 1000
  // still takes it whole although it was measured as empty; a cap of 999 refuses it after reading
  // all 1000 bytes, one too many.
  const Case cases[] = {{3, 4096, false}, {0, 1000, false}, {10, 100, true}, {100, 999, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    GrowingFile growing(c.reported);
    auto result = read_owner_only_file(growing, dir / "growing", c.cap);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), StorageError::TooLarge);
      // One byte past the cap is proof enough, so a file that keeps growing cannot make the reader
      // go on: with a cap of 100 it stops at 101.
      EXPECT_EQ(growing.bytes_read, c.cap + 1);
    } else {
      ASSERT_TRUE(result && *result);
      EXPECT_EQ(std::string(result->value().begin(), result->value().end()), content);
    }
  }
}

}  // namespace
}  // namespace zel::storage
