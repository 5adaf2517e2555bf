/*
 * Exercises the life of a managed root: making it in the updates folder, opening it again, and
 * refusing it once its parts are not the recorded ones. start() runs the whole path, from pinning
 * the updates folder through create or open to adopt, and hands back a ManagedRoot that keeps
 * other openers out until it is destroyed. The fence file records the identities of the root, the
 * marker, staging and versions, so a replacement with equal content still shows. A test therefore
 * has to let go of one root before it starts another on the same folder.
 */
#include "catalog/managed_root.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "catalog/catalog_test.h"
#include "catalog/file_checks.h"
#include "catalog/pinned_files.h"
#include "support/crash_harness.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::as_bytes;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::write_file;

using RootResult = Result<std::unique_ptr<ManagedRoot>, CatalogError>;

// What the update runtime does at start: open the root of the updates folder when it is there,
// make it when it is not.
RootResult start(os::FileSystem& layer, const fs::path& updates) {
  // The updates folder itself has to be the user's alone; a wider one ends the start here, before
  // anything is created in it.
  auto pinned = open_pinned_directory(layer, updates.native(), false, true);
  if (!pinned) return unexpected(pinned.error());
  const bool exists = ZEL_TRY(entry_exists(layer, pinned->fd(), kManagedRootName));
  if (exists) return adopt_existing_managed_root(layer, ZEL_TRY(open_managed_root(layer, *pinned)));
  // The two adoptions differ in strictness: a root just made may hold only its four entries, while
  // an existing one may hold more, such as current.json.
  return adopt_new_managed_root(layer, ZEL_TRY(create_managed_root(layer, *pinned)));
}

class ManagedRootTest : public CatalogTest {
 protected:
  RootResult start_root() { return start(files, updates); }

  records::RootFence fence_on_disk() {
    return records::deserialize_root_fence(read_file(root / "managed-root.v1.json")).value();
  }

  // Reads the fence, changes it and writes it back in its regular form, so the changed field is
  // the only thing a later start can object to.
  void rewrite_fence(const std::function<void(records::RootFence&)>& change) {
    records::RootFence fence = fence_on_disk();
    change(fence);
    write_file(root / "managed-root.v1.json", records::serialize_root_fence(fence).value());
  }

  fs::path updates = make_folder(base / "gg.corvane.launcher" / "updates");
  fs::path root = updates / "corvane-overlay";
};

TEST_F(ManagedRootTest, AHomeWithNamesOtherSystemsRefuseStillGetsARoot) {
  for (const char* home_name : {"aux", "a:b"}) {
    SCOPED_TRACE(home_name);
    const fs::path home = make_folder(base / "home" / home_name);
    const fs::path own_updates = make_folder(home / "gg.corvane.launcher" / "updates");
    // The last argument names the part of the path that is free from the name rules. Without it,
    // \"aux\" and \"a:b\" would be refused as components.
    auto pinned = open_pinned_directory(files, own_updates.native(), false, true, home.native());
    ASSERT_TRUE(pinned);
    auto made = create_managed_root(files, *pinned);
    ASSERT_TRUE(made) << static_cast<int>(made.error());
    auto adopted = adopt_new_managed_root(files, std::move(*made));
    ASSERT_TRUE(adopted);
    EXPECT_TRUE(verify_managed_root(files, **adopted));
  }
}

TEST_F(ManagedRootTest, AFreshRootHoldsExactlyItsFourEntriesAndAMatchingFence) {
  auto made = start_root();
  ASSERT_TRUE(made);
  // Nothing but the finished root is left in the updates folder, so no temporary name survives a
  // creation that succeeded.
  EXPECT_EQ(names_in(updates), std::vector<std::string>{"corvane-overlay"});
  EXPECT_EQ(names_in(root),
            (std::vector<std::string>{"managed-root.v1.json", "managed-root.v1.lock", "staging", "versions"}));
  EXPECT_EQ(fs::file_size(root / "managed-root.v1.lock"), 0u);
  EXPECT_TRUE(names_in(root / "staging").empty());
  EXPECT_TRUE(names_in(root / "versions").empty());
  for (const char* folder : {"", "staging", "versions"}) EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
  for (const char* file : {"managed-root.v1.lock", "managed-root.v1.json"}) EXPECT_EQ(mode_of(root / file), 0600u);

  const records::RootFence fence = fence_on_disk();
  EXPECT_EQ(fence.schema_version, 1u);
  EXPECT_EQ(fence.custody_abi, 1u);
  // The fence is compared with identities read from the disk by path, which ties each recorded
  // value to the object now at that name.
  EXPECT_EQ(fence.root, native_file_identity(identity_of(root)));
  EXPECT_EQ(fence.marker, native_file_identity(identity_of(root / "managed-root.v1.lock")));
  EXPECT_EQ(fence.staging, native_file_identity(identity_of(root / "staging")));
  EXPECT_EQ(fence.versions, native_file_identity(identity_of(root / "versions")));
  EXPECT_EQ((*made)->root().path(), root.native());
  EXPECT_EQ((*made)->staging()->path(), (root / "staging").native());
  EXPECT_TRUE(verify_managed_root(files, **made));

  // The open root keeps others out, so it has to be destroyed before the second start, which then
  // takes the path for an existing root.
  made->reset();
  auto reopened = start_root();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(verify_managed_root(files, **reopened));
}

TEST_F(ManagedRootTest, ARootWhoseObjectsChangedNoLongerOpens) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"a second link to the fence",
       [&] { fs::create_hard_link(root / "managed-root.v1.json", updates / "fence-link"); }},
      {"a fence of 4,097 bytes", [&] { write_file(root / "managed-root.v1.json", std::string(4'097, ' ')); }},
      {"a fence with an unknown key",
       [&] {
         std::string text = read_file(root / "managed-root.v1.json");
         // Position 1 is just behind the opening brace, so {\"a\":1} would become
         // {\"extra\":0,\"a\":1}: still well-formed JSON, with one key too many.
         text.insert(1, "\"extra\":0,");
         write_file(root / "managed-root.v1.json", text);
       }},
      {"schema version 2", [&] { rewrite_fence([](records::RootFence& f) { f.schema_version = 2; }); }},
      {"custody version 2", [&] { rewrite_fence([](records::RootFence& f) { f.custody_abi = 2; }); }},
      {"staging recorded as another folder",
       [&] { rewrite_fence([](records::RootFence& f) { f.staging = f.versions; }); }},
      {"a marker of one byte", [&] { write_file(root / "managed-root.v1.lock", "x"); }},
      {"a second link to the marker",
       [&] { fs::create_hard_link(root / "managed-root.v1.lock", updates / "marker-link"); }},
      {"a marker others may read", [&] { ::chmod((root / "managed-root.v1.lock").c_str(), 0644); }},
      {"staging others may read", [&] { ::chmod((root / "staging").c_str(), 0755); }},
      {"the whole root copied",
       [&] {
         // The copy has the same names and contents, but its files and folders are new objects,
         // while the copied fence still records the identities of the originals.
         fs::rename(root, updates / "original");
         fs::copy(updates / "original", root, fs::copy_options::recursive);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is a temporary that is destroyed within this statement, which releases the root.
    // Were it kept, the start after the change would fail because the root is in use, whatever the
    // change was.
    ASSERT_TRUE(start_root());
    c.change();
    EXPECT_FALSE(start_root());
    fs::remove_all(root);
    for (const char* leftover : {"fence-link", "marker-link", "original"}) fs::remove_all(updates / leftover);
  }
}

TEST_F(ManagedRootTest, OneOpenerAtATime) {
  auto first = start_root();
  ASSERT_TRUE(first);
  PinnedDirectory pinned_updates = pin(updates);
  // This attempt comes from the same process, where a POSIX record lock, being owned by the
  // process, would not conflict with itself.
  EXPECT_EQ(open_managed_root(files, pinned_updates).error(), CatalogError::InUse);

  const pid_t child = ::fork();
  if (child == 0) {
    auto other = open_pinned_directory(files, updates.native(), false, true);
    // Exit code 2 means the updates folder could not be pinned, 1 that the root opened or failed
    // with another error, and 0 that it was in use. The child leaves through _exit so that it runs
    // neither the destructors nor the test framework's ending of its parent.
    if (!other) ::_exit(2);
    auto second = open_managed_root(files, *other);
    const bool in_use = !second && second.error() == CatalogError::InUse;
    ::_exit(in_use ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process could open the root";

  first->reset();
  EXPECT_TRUE(open_managed_root(files, pinned_updates));
}

TEST_F(ManagedRootTest, AnUpdatesFolderOthersMayReadMakesTheRootUnavailable) {
  ::chmod(updates.c_str(), 0755);
  EXPECT_FALSE(start(files, updates));
  // Pinned without the owner-only requirement, because the strict opening already fails above;
  // this way the check inside create_managed_root is reached.
  PinnedDirectory wide = pin(updates, false, /*owner_only=*/false);
  EXPECT_EQ(create_managed_root(files, wide).error(), CatalogError::NotOwnerOnly);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(ManagedRootTest, AnExistingRootMayHoldMoreButANewOneMayNot) {
  ASSERT_TRUE(start_root());
  write_file(root / "current.json", "{}");
  PinnedDirectory pinned_updates = pin(updates);
  ASSERT_TRUE(adopt_existing_managed_root(files, open_managed_root(files, pinned_updates).value()));
  // The root adopted in the statement before is gone by now, so this opening succeeds and the
  // refusal comes from the extra file.
  EXPECT_EQ(adopt_new_managed_root(files, open_managed_root(files, pinned_updates).value()).error(),
            CatalogError::Mismatch);
}

TEST_F(ManagedRootTest, AFolderSwappedWhileTheRootIsOpenIsNoticedBeforeAnyWrite) {
  auto opened = start_root();
  ASSERT_TRUE(opened);
  const ManagedRoot& managed = **opened;
  make_folder(updates / "elsewhere");
  fs::rename(root / "staging", updates / "old-staging");
  // The held staging descriptor still leads to old-staging, while the path now leads through the
  // link to elsewhere. A write could land in either folder, which is why both are checked to be
  // empty.
  fs::create_directory_symlink(updates / "elsewhere", root / "staging");

  EXPECT_EQ(verify_managed_root(files, managed).error(), CatalogError::Moved);
  EXPECT_EQ(write_file_in_directory(files, clock, *managed.staging(), "release.json", as_bytes("{}"), 100, false)
                .error(),
            CatalogError::Moved);
  EXPECT_TRUE(names_in(updates / "elsewhere").empty());
  EXPECT_TRUE(names_in(updates / "old-staging").empty());
}

TEST_F(ManagedRootTest, AFenceReplacedWhileTheRootIsOpenIsNoticed) {
  auto opened = start_root();
  ASSERT_TRUE(opened);
  // Copying and renaming puts a file with the same bytes but another identity in place of the
  // fence, so comparing contents would not notice it.
  fs::copy_file(root / "managed-root.v1.json", updates / "copy");
  fs::rename(updates / "copy", root / "managed-root.v1.json");
  EXPECT_EQ(verify_managed_root(files, **opened).error(), CatalogError::Moved);
}

TEST_F(ManagedRootTest, ACrashAtAnyStepOfCreationLeavesAStateTheNextStartRecoversFrom) {
  const std::size_t crash_points = zel::testing::sweep_crash_points(
      [&](os::FileSystem& layer) { return start(layer, updates).has_value(); },
      [&](std::size_t n, zel::testing::CrashRun run) {
        SCOPED_TRACE(n);
        EXPECT_NE(run, zel::testing::CrashRun::Failed);
        auto next = start_root();
        ASSERT_TRUE(next) << "error " << static_cast<int>(next.error());
        EXPECT_TRUE(verify_managed_root(files, **next));
        // Whatever the crash left under a temporary name is gone.
        EXPECT_EQ(names_in(updates), std::vector<std::string>{"corvane-overlay"});
        // The root is released and removed so that the next crash point again begins with an empty
        // updates folder.
        next->reset();
        fs::remove_all(root);
      });
  // The folders, marker, fence and renames each are a step of their own.
  EXPECT_GE(crash_points, 15u);
}

}  // namespace
}  // namespace zel::catalog
