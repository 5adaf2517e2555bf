/*
 * Checks reading, writing, replacing and removing files in a directory that is opened once and
 * then used through its handle. The fixture makes a folder, pins it and passes the pin to the
 * functions under test; the tests then look at the real folder by path, so the returned result and
 * the effect on disk are judged separately. Wrapping file systems count calls, inject a failure or
 * drop unsynced data. A derived fixture adds a version folder inside the pinned one, for removal
 * and for repair, which puts its intent record in the parent and the executable in the child.
 */
#include "catalog/pinned_files.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "catalog/catalog_test.h"
#include "catalog/file_checks.h"
#include "support/fault_file_system.h"
#include "support/power_loss_file_system.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zel::testing::as_bytes;
using zel::testing::FaultInjectingFileSystem;
using zel::testing::FsOp;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::write_file;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class PinnedFilesTest : public CatalogTest {
 protected:
  // The file system is a parameter so that a test can pass one that counts or fails calls, while
  // the clock and the pinned folder stay the fixture's.
  Result<void, CatalogError> write(os::FileSystem& layer, std::string_view name, std::string_view content,
                                   std::size_t max, bool replace) {
    return write_file_in_directory(layer, clock, pinned, name, as_bytes(content), max, replace);
  }

  // Must be declared before pinned: members are initialised in declaration order, and pin(path)
  // needs this folder to exist.
  fs::path path = make_folder(base / "root");
  PinnedDirectory pinned = pin(path);
};

TEST_F(PinnedFilesTest, WritesUpToTheMaximumAndNotOneByteMore) {
  const std::string exact(2'048, 'c');
  ASSERT_TRUE(write(files, "current.json", exact, 2'048, false));
  EXPECT_EQ(read_file(path / "current.json"), exact);
  EXPECT_EQ(mode_of(path / "current.json"), 0600u);
  EXPECT_EQ(names_in(path), std::vector<std::string>{"current.json"});

  // No fault is set on this layer; it serves as a counter. With 2,049 bytes against a maximum of
  // 2,048 the count must stay 0, so the size is judged before even a temporary is created.
  FaultInjectingFileSystem counting;
  EXPECT_EQ(write(counting, "next.json", exact + "c", 2'048, true).error(), CatalogError::TooLarge);
  EXPECT_EQ(counting.mutating_calls(), 0u);
  EXPECT_EQ(names_in(path), std::vector<std::string>{"current.json"});
}

TEST_F(PinnedFilesTest, ReplacesOnlyWhenAskedAndLeavesNoTemporary) {
  write_file(path / "current.json", "old");
  EXPECT_EQ(write(files, "current.json", "new", 100, false).error(), CatalogError::Exists);
  EXPECT_EQ(read_file(path / "current.json"), "old");
  EXPECT_EQ(names_in(path), std::vector<std::string>{"current.json"});

  ASSERT_TRUE(write(files, "current.json", "new", 100, true));
  EXPECT_EQ(read_file(path / "current.json"), "new");
  EXPECT_EQ(names_in(path), std::vector<std::string>{"current.json"});

  // The overlay's executable stays runnable by its owner.
  ASSERT_TRUE(write(files, "corvane-overlay.exe", "program", 100, false));
  EXPECT_EQ(mode_of(path / "corvane-overlay.exe"), 0700u);
}

TEST_F(PinnedFilesTest, LeavesAFileUnderTheTemporaryNameAlone) {
  // The clock stands still, so the writer sees the same instant as the test and the name of its
  // temporary can be worked out beforehand: target name, process id and nanoseconds since 1970,
  // joined by dashes, then ".tmp".
  FakeClock frozen;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(frozen.system_now().time_since_epoch());
  const std::string temp = "current.json-" + std::to_string(::getpid()) + "-" + std::to_string(ns.count()) + ".tmp";
  write_file(path / temp, "someone else's");
  // current.json does not exist and replace is true, so Exists can come from nothing but the
  // temporary's name being taken. The writer must then neither overwrite nor remove the file it
  // found there.
  EXPECT_EQ(write_file_in_directory(files, frozen, pinned, "current.json", as_bytes("x"), 100, true).error(),
            CatalogError::Exists);
  EXPECT_EQ(read_file(path / temp), "someone else's");
  EXPECT_EQ(names_in(path), std::vector<std::string>{temp});
}

TEST_F(PinnedFilesTest, AClockBefore1970FailsBeforeAnythingIsCreated) {
  FakeClock early;
  // One second before the epoch makes the nanosecond count, which is part of the temporary's name,
  // negative.
  early.set_system(Clock::SystemTime(-1s));
  FaultInjectingFileSystem counting;
  EXPECT_FALSE(write_file_in_directory(counting, early, pinned, "current.json", as_bytes("x"), 100, true));
  EXPECT_EQ(counting.mutating_calls(), 0u);
}

TEST_F(PinnedFilesTest, AFailureAtAnyStepKeepsTheTargetAndRemovesTheTemporary) {
  // Each pair names the operation to fail and the errno it fails with. Read is among them because
  // the write also reads before the target is replaced, and an error there must leave the old file
  // standing as well.
  const std::pair<FsOp, int> faults[] = {{FsOp::OpenCreate, EACCES}, {FsOp::ChangeMode, EPERM},
                                         {FsOp::Write, ENOSPC},      {FsOp::Sync, EIO},
                                         {FsOp::Read, EIO},          {FsOp::Rename, EIO}};
  write_file(path / "managed-install.v1.json", "old");
  for (const auto& [op, error] : faults) {
    SCOPED_TRACE(static_cast<int>(op));
    // A new layer for each turn keeps one fault from carrying over into the next.
    FaultInjectingFileSystem faulty;
    faulty.fail(op, error);
    EXPECT_FALSE(write(faulty, "managed-install.v1.json", "new", 16'384, true));
    EXPECT_EQ(read_file(path / "managed-install.v1.json"), "old");
    // One listing proves two things: the target still has its name, and no temporary is left,
    // whether the fault struck before one was created (OpenCreate) or after it was filled
    // (Rename).
    EXPECT_EQ(names_in(path), std::vector<std::string>{"managed-install.v1.json"});
  }
}

TEST_F(PinnedFilesTest, AFolderSwappedAfterOpeningIsNoticedBeforeTheWrite) {
  const fs::path elsewhere = make_folder(base / "elsewhere");
  for (bool with_link : {true, false}) {
    SCOPED_TRACE(with_link ? "link" : "folder");
    const fs::path moved = base / (with_link ? "moved-1" : "moved-2");
    // The pinned handle follows the directory to its new name, while the old path soon leads to
    // something else. Writing through the handle alone would therefore succeed, but in a folder no
    // longer found at the path.
    fs::rename(path, moved);
    if (with_link) {
      fs::create_directory_symlink(elsewhere, path);
    } else {
      make_folder(path);
    }
    // The path is compared with the pinned directory before anything is created, so neither the
    // moved folder nor the one now at the path receives a file.
    EXPECT_EQ(write(files, "current.json", "x", 100, true).error(), CatalogError::Moved);
    EXPECT_TRUE(names_in(moved).empty());
    EXPECT_TRUE(names_in(elsewhere).empty());
    // In the link round, listing path would list elsewhere again, which has just been checked.
    if (!with_link) {
      EXPECT_TRUE(names_in(path).empty());
    }
    // Removes the link itself or the empty folder, never the link's target, so that the pinned
    // directory can return to its path for the next round.
    fs::remove(path);
    fs::rename(moved, path);
  }
}

// The result has two levels: an error means the file was refused, and a success holding an empty
// optional means there is no such file. Callers have to test both before using the bytes.
TEST_F(PinnedFilesTest, ReadsTellAbsentFromRefused) {
  write_file(path / "ten", "0123456789");
  write_file(path / "wide", "x", 0644);
  make_folder(path / "folder");
  fs::create_symlink(path / "ten", path / "link");
  fs::create_symlink(path / "missing", path / "dangling");

  // A cap equal to the file's size is enough: ten bytes under a cap of 10 are returned whole.
  auto exact = read_file_in_directory(files, pinned, "ten", 10);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(text_of(**exact), "0123456789");

  struct Case {
    const char* name;
    std::uint64_t cap;
    std::optional<CatalogError> error;  // none: absent
  };
  // A link to a standing file is refused, but one that leads nowhere counts as absent, like a name
  // that was never made. "ten" fails under a cap of 9 for being one byte too long, and under the
  // largest 64-bit cap because such a cap is itself out of range. "con" is a reserved device name
  // on Windows and is refused as a name, not reported as absent.
  const Case cases[] = {
      {"missing", 10, std::nullopt},
      {"dangling", 10, std::nullopt},
      {"link", 10, CatalogError::NotPlainLocal},
      {"folder", 10, CatalogError::NotPlainLocal},
      {"wide", 10, CatalogError::NotOwnerOnly},
      {"ten", 9, CatalogError::TooLarge},
      {"ten", std::numeric_limits<std::uint64_t>::max(), CatalogError::TooLarge},
      {"con", 10, CatalogError::InvalidName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    auto read = read_file_in_directory(files, pinned, c.name, c.cap);
    if (c.error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
    } else {
      ASSERT_TRUE(read);
      EXPECT_FALSE(*read);
    }
  }
}

TEST_F(PinnedFilesTest, OverlaySettingsNeedOneLinkTheUserAndAtMostOneMebibyte) {
  const fs::path settings = make_folder(base / "Corvane");
  ::chmod(settings.c_str(), 0755);  // the overlay's folder need not be owner-only
  PinnedDirectory folder = pin(settings, false, /*owner_only=*/false);
  // A missing settings file is a success with nothing in it, not an error.
  auto absent = read_overlay_settings(files, folder);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);

  // Mode 0644 is accepted here, although the general read above refuses the same mode as
  // NotOwnerOnly. The size is exactly one mebibyte, the largest allowed; the next write adds one
  // byte and is refused.
  write_file(settings / "settings.json", std::string(1'048'576, 's'), 0644);
  auto full = read_overlay_settings(files, folder);
  ASSERT_TRUE(full && *full);
  EXPECT_EQ((*full)->size(), 1'048'576u);

  write_file(settings / "settings.json", std::string(1'048'577, 's'), 0644);
  EXPECT_EQ(read_overlay_settings(files, folder).error(), CatalogError::TooLarge);

  write_file(settings / "settings.json", "{}", 0644);
  // The hard link raises the file's link count to two, which is enough to refuse the read through
  // either name. It is removed again below so that the ownership check meets a file with no other
  // reason for refusal.
  fs::create_hard_link(settings / "settings.json", settings / "second");
  EXPECT_EQ(read_overlay_settings(files, folder).error(), CatalogError::NotPlainLocal);
  fs::remove(settings / "second");
  // Giving a file to another user takes privileges, so this part is skipped where the test process
  // lacks them. The -1 leaves the group unchanged.
  if (zel::testing::can_give_files_away()) {
    ASSERT_EQ(::chown((settings / "settings.json").c_str(), zel::testing::kOtherUid, -1), 0);
    EXPECT_EQ(read_overlay_settings(files, folder).error(), CatalogError::NotOwnerOnly);
  }
}

TEST_F(PinnedFilesTest, OverlaySettingsAreReplacedOnlyWhenPresentAndEndOwnerOnly) {
  const fs::path settings = make_folder(base / "Corvane");
  PinnedDirectory folder = pin(settings, false, false);
  // Writing settings is a replacement, never a creation: with no file present the call fails and
  // the folder stays empty.
  EXPECT_EQ(write_overlay_settings(files, clock, folder, as_bytes("{\"a\":1}")).error(), CatalogError::NotFound);
  EXPECT_TRUE(names_in(settings).empty());

  // Starts at 0644 to show that the new file does not take over the mode of the one it replaces.
  write_file(settings / "settings.json", "{}", 0644);
  ASSERT_TRUE(write_overlay_settings(files, clock, folder, as_bytes("{\"a\":1}")));
  EXPECT_EQ(read_file(settings / "settings.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(settings / "settings.json"), 0600u);
  EXPECT_EQ(names_in(settings), std::vector<std::string>{"settings.json"});
}

TEST_F(PinnedFilesTest, TheCurrentPointerIsPlacedOnlyThroughTheGate) {
  write_file(path / "current.json", "old");
  // A gate is handed the commit step and decides whether to run it. The first gate runs it and
  // passes on its result, the second never calls it, and the third runs it but still answers
  // false.
  const PublicationGate runs = [](const CommitStep& step) { return step(); };
  const PublicationGate stale = [](const CommitStep&) { return false; };
  const PublicationGate runs_then_refuses = [](const CommitStep& step) {
    step();
    return false;
  };
  EXPECT_EQ(write_current_pointer_through_gate(files, clock, pinned, as_bytes("stale"), true, stale).error(),
            CatalogError::Refused);
  EXPECT_EQ(read_file(path / "current.json"), "old");
  EXPECT_EQ(names_in(path), std::vector<std::string>{"current.json"});

  // Just the failure is checked: the step has already run when the gate refuses, so the file's
  // content is left open here. The next call replaces whatever stands there.
  EXPECT_FALSE(write_current_pointer_through_gate(files, clock, pinned, as_bytes("refused"), true, runs_then_refuses));
  ASSERT_TRUE(write_current_pointer_through_gate(files, clock, pinned, as_bytes("new"), true, runs));
  EXPECT_EQ(read_file(path / "current.json"), "new");
  EXPECT_EQ(names_in(path), std::vector<std::string>{"current.json"});

  // The function takes no maximum from its caller, so it has to apply its own; 2,049 bytes exceed
  // it.
  const std::string too_long(2'049, 'x');
  EXPECT_EQ(write_current_pointer_through_gate(files, clock, pinned, as_bytes(too_long), true, runs).error(),
            CatalogError::TooLarge);
}

TEST_F(PinnedFilesTest, RemovingTheCurrentPointerNeedsOne) {
  EXPECT_EQ(remove_current_pointer(files, pinned).error(), CatalogError::NotFound);
  write_file(path / "current.json", "x");
  ASSERT_TRUE(remove_current_pointer(files, pinned));
  EXPECT_TRUE(names_in(path).empty());
}

TEST_F(PinnedFilesTest, CreatesNewFilesWhileTheJobStaysCurrent) {
  // The empty last argument means there is no job to ask about, and the file is created without a
  // check.
  ASSERT_TRUE(create_file_in_directory(files, pinned, "release.json", as_bytes("{}"), {}));
  EXPECT_EQ(read_file(path / "release.json"), "{}");
  EXPECT_EQ(create_file_in_directory(files, pinned, "release.json", as_bytes("{}"), {}).error(), CatalogError::Exists);

  int checks = 0;
  // Answers true on the first two calls and false on the third (3 < 3). The count of exactly 3
  // afterwards shows that the creation stops at the first refusal and does not ask again.
  const JobHandleCheck cancelled_midway = [&] { return ++checks < 3; };
  EXPECT_EQ(create_file_in_directory(files, pinned, "corvane-overlay.exe", as_bytes("program"), cancelled_midway)
                .error(),
            CatalogError::Refused);
  EXPECT_EQ(checks, 3);
  // The partial file stays for the caller, who discards the whole staging directory.
  EXPECT_TRUE(fs::exists(path / "corvane-overlay.exe"));
}

// A created file is durable under its name once the call returned: a power cut keeps both.
TEST_F(PinnedFilesTest, ACreatedFileOutlivesAPowerCut) {
  zel::testing::PowerLossFileSystem power(base / "power-loss");
  ASSERT_TRUE(create_file_in_directory(power, pinned, "release.json", as_bytes("{}"), {}));
  // Discards what was not synced. For the name to survive, the folder's entry must have been made
  // durable as well as the file's bytes.
  ASSERT_TRUE(power.lose_unsynced());
  EXPECT_EQ(names_in(path), std::vector<std::string>{"release.json"});
  EXPECT_EQ(read_file(path / "release.json"), "{}");
}

// The base fixture is built first, so path already exists and is pinned when the version folder is
// made inside it.
class VersionDirectoryTest : public PinnedFilesTest {
 protected:
  fs::path version = make_folder(path / "1.0.0");
};

TEST_F(VersionDirectoryTest, RemovesTheFilesOfAVersionAndThenTheDirectory) {
  write_file(version / "release.json", "{}");
  // The last argument of open_child_directory asks for delete access, which the removal requires;
  // a test below passes false and is refused.
  ASSERT_TRUE(remove_version_directory(files, open_child_directory(files, pinned, "1.0.0", true).value()));
  EXPECT_TRUE(names_in(path).empty());
}

TEST_F(VersionDirectoryTest, LeavesADirectoryWithAnyOtherEntryComplete) {
  write_file(version / "corvane-overlay.exe", "program", 0700);
  write_file(version / "release.json", "{}");
  // One unexpected entry, even an empty file, blocks the removal. Since the two known files must
  // also survive, the entries have to be judged before the first one is deleted.
  write_file(version / "notes.txt", "");
  EXPECT_EQ(remove_version_directory(files, open_child_directory(files, pinned, "1.0.0", true).value()).error(),
            CatalogError::Exists);
  EXPECT_EQ(names_in(version), (std::vector<std::string>{"corvane-overlay.exe", "notes.txt", "release.json"}));
}

TEST_F(VersionDirectoryTest, WithoutDeleteAccessNothingGoes) {
  write_file(version / "corvane-overlay.exe", "program", 0700);
  EXPECT_EQ(remove_version_directory(files, open_child_directory(files, pinned, "1.0.0", false).value()).error(),
            CatalogError::Refused);
  EXPECT_EQ(names_in(version), (std::vector<std::string>{"corvane-overlay.exe"}));
}

TEST_F(VersionDirectoryTest, ASecondLinkElsewhereOrALinkInsideDoesNotStopTheRemoval) {
  write_file(version / "corvane-overlay.exe", "program", 0700);
  write_file(base / "outside.json", "{}");
  fs::create_symlink(base / "outside.json", version / "release.json");
  fs::create_hard_link(version / "corvane-overlay.exe", base / "backup");
  // Removal takes away names, not contents, so the second hard link and the symbolic link are no
  // obstacle here, whereas the settings read above refuses a file with two links.
  ASSERT_TRUE(remove_version_directory(files, open_child_directory(files, pinned, "1.0.0", true).value()));
  EXPECT_FALSE(fs::exists(version));
  EXPECT_EQ(zel::testing::read_file(base / "backup"), "program") << "the other link keeps its data";
  EXPECT_EQ(zel::testing::read_file(base / "outside.json"), "{}") << "a link is removed, never followed";
}

TEST_F(VersionDirectoryTest, RepairWritesTheIntentBeforeReplacingTheExecutable) {
  write_file(version / "corvane-overlay.exe", "old program", 0700);
  // Taken before the repair, because afterwards the name leads to another file with another
  // identity.
  const os::FileIdentity old_identity = identity_of(version / "corvane-overlay.exe");
  PinnedDirectory version_dir = open_child_directory(files, pinned, "1.0.0", false).value();
  const std::string digest(64, 'a');
  // The 7 comes back as the replacement's releaseSequence and the row of b's as manifestSha256,
  // while 11 is the length of "new program". The last member is the parent folder, where the
  // intent is written; version_dir holds the executable.
  RepairContext context{{"corvane-overlay", "1.0.0", 7, digest, 11, native_file_identity(old_identity)}, std::string(64, 'b'), pinned};

  ASSERT_TRUE(repair_executable(files, clock, version_dir, as_bytes("new program"), context));
  EXPECT_EQ(read_file(version / "corvane-overlay.exe"), "new program");
  EXPECT_EQ(mode_of(version / "corvane-overlay.exe"), 0700u);
  EXPECT_EQ(names_in(version), std::vector<std::string>{"corvane-overlay.exe"});

  // The ordered variant keeps the keys as they stand in the file; the plain json type would sort
  // them and make the order check below meaningless.
  const auto intent = nlohmann::ordered_json::parse(read_file(path / "managed-repair.v1.json"));
  EXPECT_EQ(intent["schemaVersion"], 1);
  EXPECT_EQ(intent["completed"], false);
  EXPECT_EQ(intent["manifestSha256"], std::string(64, 'b'));
  EXPECT_EQ(intent["previous"]["fileIdentity"]["fileIndex"], old_identity.file_index);
  // A rename keeps a file's identity, so the intent can already name the new file by its index
  // while that file still has its temporary name.
  EXPECT_EQ(intent["replacement"]["fileIdentity"]["fileIndex"],
            identity_of(version / "corvane-overlay.exe").file_index);
  EXPECT_EQ(intent["replacement"]["releaseSequence"], 7);
  std::vector<std::string> keys;
  for (const auto& [key, value] : intent.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "previous", "replacement", "manifestSha256",
                                            "completed"}));
}

TEST_F(VersionDirectoryTest, RepairKeepsTheOldExecutableWhenTheIntentCannotBeWritten) {
  write_file(version / "corvane-overlay.exe", "old program", 0700);
  make_folder(path / "managed-repair.v1.json");  // unreadable as a file: the intent cannot be written
  PinnedDirectory version_dir = open_child_directory(files, pinned, "1.0.0", false).value();
  RepairContext context{{"corvane-overlay", "1.0.0", 7, std::string(64, 'a'), 11, {}}, std::string(64, 'b'), pinned};
  EXPECT_FALSE(repair_executable(files, clock, version_dir, as_bytes("new program"), context));
  // The intent comes first, so when it fails the executable has not been touched; the listing
  // below shows that the prepared replacement is cleared away too.
  EXPECT_EQ(read_file(version / "corvane-overlay.exe"), "old program");
  EXPECT_EQ(names_in(version), std::vector<std::string>{"corvane-overlay.exe"});
}

}  // namespace
}  // namespace zel::catalog
