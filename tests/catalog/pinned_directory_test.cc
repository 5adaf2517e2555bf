/*
 * Checks directories that are held open by descriptor along with each directory above them.
 * Opening refuses links, files, bad names and, on request, access wider than the owner's.
 * Afterwards three verifying functions ask whether the held directory is still at its path, and
 * the two stricter ones also who owns it or who may enter it. Children are created and opened
 * below a pinned parent, and a move updates the pinned object so that its path and chain follow.
 * The tests change the disk by path behind the pinned object and expect an error instead of a
 * silent success.
 */
#include "catalog/pinned_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "catalog/catalog_test.h"
#include "support/fault_file_system.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::mode_of;
using zel::testing::write_file;

class PinnedDirectoryTest : public CatalogTest {};

TEST_F(PinnedDirectoryTest, HoldsTheDirectoryAndEveryDirectoryAbove) {
  const fs::path path = make_folder(base / "a" / "b");
  auto pinned = open_pinned_directory(files, path.native(), false, true);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->path(), path.native());
  EXPECT_EQ(pinned->identity(), identity_of(path));
  EXPECT_EQ(pinned->name(), "b");
  // Iterating an absolute path yields \"/\" as its first element, so /t/a/b has four elements and
  // three ancestors: /, /t and /t/a. The root comes first, and the direct parent is what
  // parent_fd() refers to.
  ASSERT_EQ(pinned->ancestors().size(), static_cast<std::size_t>(std::distance(path.begin(), path.end())) - 1);
  EXPECT_EQ(os::file_identity(files, pinned->ancestors().front().get()).value(), identity_of("/"));
  EXPECT_EQ(os::file_identity(files, pinned->parent_fd()).value(), identity_of(base / "a"));
  EXPECT_TRUE(verify_pinned_directory(files, *pinned));
}

TEST_F(PinnedDirectoryTest, RefusesLinksFilesMissingFoldersAndWideAccess) {
  make_folder(base / "real");
  make_folder(base / "wide");
  ::chmod((base / "wide").c_str(), 0755);
  fs::create_directory_symlink(base / "real", base / "link");
  write_file(base / "file", "x");
  struct Case {
    const char* name;
    fs::path path;
    CatalogError error;
  };
  // A link, a link further up and a file share one error, while a missing entry has its own. Names
  // are judged by the text of the path, so \"aux\" is an invalid name and not a missing folder.
  const Case cases[] = {
      {"a link in its place", base / "link", CatalogError::NotPlainLocal},
      {"a link above it", base / "link" / "below", CatalogError::NotPlainLocal},
      {"a file", base / "file", CatalogError::NotPlainLocal},
      {"missing", base / "missing", CatalogError::NotFound},
      {"wider than owner-only", base / "wide", CatalogError::NotOwnerOnly},
      {"a trailing separator", base.native() + "/real/", CatalogError::InvalidName},
      {"a reserved name", base / "real" / "aux", CatalogError::InvalidName},
      {"a relative path", "real", CatalogError::InvalidName},
  };
  // With this folder in place, link/below would resolve if links were followed, so its refusal is
  // due to the link and not to a missing target.
  make_folder(base / "real" / "below");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pinned = open_pinned_directory(files, c.path.native(), false, true);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), c.error);
  }
  // Without the owner-only requirement the wide folder opens.
  EXPECT_TRUE(open_pinned_directory(files, (base / "wide").native(), false, false));
}

TEST_F(PinnedDirectoryTest, AppliesTheNameRulesOnlyBelowTheGivenBase) {
  // A home whose names other systems reserve or forbid is still a valid Linux home.
  const fs::path home = make_folder(base / "aux" / "a:b");
  const fs::path updates = make_folder(home / "Corvane" / "updates");
  // The same path is refused without the base and opens with it, which shows that the names inside
  // the home are the only obstacle.
  EXPECT_EQ(open_pinned_directory(files, updates.native(), false, true).error(), CatalogError::InvalidName);
  auto pinned = open_pinned_directory(files, updates.native(), false, true, home.native());
  ASSERT_TRUE(pinned) << static_cast<int>(pinned.error());
  EXPECT_EQ(pinned->path(), updates.native());
  EXPECT_TRUE(verify_pinned_directory(files, *pinned));
  // Folders made below keep the rules.
  EXPECT_TRUE(create_child_directory_at(files, *pinned, "corvane-overlay"));
  EXPECT_EQ(create_child_directory_at(files, *pinned, "nul").error(), CatalogError::InvalidName);
  // The exemption ends at the base: com1 lies below the home and is refused even though the home
  // is given.
  make_folder(home / "Corvane" / "com1");
  EXPECT_EQ(open_pinned_directory(files, (home / "Corvane" / "com1").native(), false, true, home.native()).error(),
            CatalogError::InvalidName);
}

// Checked at opening: a held descriptor stays on the file system it was opened on.
TEST_F(PinnedDirectoryTest, RefusesANetworkFileSystem) {
  NetworkFileSystem network;
  // The folder is an ordinary private one, like those other tests open through files, so the
  // refusal comes from what this layer reports.
  auto pinned = open_pinned_directory(network, make_folder(base / "share").native(), false, true);
  ASSERT_FALSE(pinned);
  EXPECT_EQ(pinned.error(), CatalogError::NotPlainLocal);
}

TEST_F(PinnedDirectoryTest, NoticesEveryChangeOfPlaceAfterOpening) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> change;
  };
  // Where a link takes the place, following it would still reach the held directory with the same
  // identity. The check has to notice the link itself, also when it stands higher up in the path.
  const Case cases[] = {
      {"swapped for a link to it",
       [](const fs::path& dir) {
         fs::rename(dir, dir.string() + ".old");
         fs::create_directory_symlink(dir.string() + ".old", dir);
       }},
      {"swapped for another folder",
       [](const fs::path& dir) {
         fs::rename(dir, dir.string() + ".old");
         make_folder(dir);
       }},
      {"a folder above swapped for a link",
       [](const fs::path& dir) {
         const fs::path above = dir.parent_path();
         fs::rename(above, above.string() + ".old");
         fs::create_directory_symlink(above.string() + ".old", above);
       }},
      {"removed", [](const fs::path& dir) { fs::remove(dir); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a folder of its own, named after it, so the renamed and linked leftovers of
    // one do not disturb the next.
    const fs::path root = make_folder(base / c.name);
    const fs::path dir = make_folder(root / "above" / "dir");
    PinnedDirectory pinned = pin(dir);
    // Shows that the directory verifies before the change, so the failures below are the work of
    // the change alone.
    ASSERT_TRUE(verify_pinned_directory_identity(files, pinned));
    c.change(dir);
    EXPECT_FALSE(verify_pinned_directory_identity(files, pinned));
    EXPECT_FALSE(verify_pinned_directory(files, pinned));
  }
}

TEST_F(PinnedDirectoryTest, TheFullVerificationAlsoWantsTheUsersAloneAndTheOwnedOneTheUsers) {
  const fs::path dir = make_folder(base / "dir");
  PinnedDirectory pinned = pin(dir);
  ::chmod(dir.c_str(), 0750);
  // Mode 0750 lets the group in, which only the full verification minds. The identity check looks
  // at the place, and the owned check at the owner but not at the mode.
  EXPECT_EQ(verify_pinned_directory(files, pinned).error(), CatalogError::NotOwnerOnly);
  EXPECT_TRUE(verify_pinned_directory_identity(files, pinned));
  EXPECT_TRUE(verify_pinned_directory_owned(files, pinned));
  // Giving a file to another user takes privileges, so this part runs only where the test has
  // them. The -1 leaves the group as it is.
  if (zel::testing::can_give_files_away()) {
    ASSERT_EQ(::chown(dir.c_str(), zel::testing::kOtherUid, -1), 0);
    EXPECT_EQ(verify_pinned_directory_owned(files, pinned).error(), CatalogError::NotOwnerOnly);
  }
}

TEST_F(PinnedDirectoryTest, CreatesChildrenOwnerOnlyBelowTheParent) {
  PinnedDirectory parent = pin(base);
  auto child = create_child_directory_at(files, parent, "staging");
  ASSERT_TRUE(child);
  EXPECT_EQ(mode_of(base / "staging"), 0700u);
  EXPECT_EQ(child->path(), (base / "staging").native());
  EXPECT_EQ(child->identity(), identity_of(base / "staging"));
  // The parent's own directory joins the chain, which makes the child's one longer.
  EXPECT_EQ(child->ancestors().size(), parent.ancestors().size() + 1);
  EXPECT_TRUE(verify_pinned_directory(files, *child));

  EXPECT_EQ(create_child_directory_at(files, parent, "staging").error(), CatalogError::Exists);
  EXPECT_EQ(create_child_directory(files, parent, "con.txt", false).error(), CatalogError::InvalidName);
  // The name is judged before anything is created, so a refused name leaves no folder behind.
  EXPECT_FALSE(fs::exists(base / "con.txt"));

  auto opened = open_child_directory(files, parent, "staging", true);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->identity(), child->identity());
  EXPECT_TRUE(opened->delete_access());
  fs::create_directory_symlink(base / "staging", base / "link");
  // The link leads to a folder that opens under its own name, yet it is refused as a child.
  EXPECT_EQ(open_child_directory(files, parent, "link", false).error(), CatalogError::NotPlainLocal);
}

TEST_F(PinnedDirectoryTest, ListsUpToOneThousandAndTwentyFourValidNames) {
  const fs::path dir = make_folder(base / "dir");
  for (int i = 0; i < 1'024; ++i) write_file(dir / ("f" + std::to_string(i)), "");
  PinnedDirectory pinned = pin(dir);
  auto names = list_directory_names(files, pinned);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1'024u);
  EXPECT_TRUE(std::ranges::find(*names, "f1023") != names->end());

  write_file(dir / "f1024", "");
  // The names f0 to f1023 fill the limit exactly. One more gives an error instead of a shortened
  // list, so a caller cannot mistake part of the names for all of them.
  EXPECT_EQ(list_directory_names(files, pinned).error(), CatalogError::TooLarge);
  fs::remove(dir / "f1024");
  write_file(dir / "con.txt", "");
  // With con.txt the folder again has 1,025 entries, and the error expected is the one for the
  // name, not the one for the count.
  EXPECT_EQ(list_directory_names(files, pinned).error(), CatalogError::InvalidName);
}

class MoveTest : public PinnedDirectoryTest {
 protected:
  PinnedDirectory staging_root = pin(make_folder(base / "staging"));
  PinnedDirectory versions = pin(make_folder(base / "versions"));
  // Created with delete access because a move requires it. It is declared last since it is made
  // through staging_root, which has to be initialised before it.
  PinnedDirectory build = create_child_directory(files, staging_root, "1.0.0", /*delete_access=*/true).value();
};

TEST_F(MoveTest, MovesTheHeldDirectoryAndFollowsIt) {
  write_file(base / "staging" / "1.0.0" / "release.json", "r");
  ASSERT_TRUE(move_directory_into(files, build, versions, "1.0.0"));
  // build is changed by the move itself: its path now names the new place, and the same object
  // goes on being used without reopening.
  EXPECT_EQ(build.path(), (base / "versions" / "1.0.0").native());
  EXPECT_EQ(names_in(base / "staging"), std::vector<std::string>{});
  EXPECT_EQ(names_in(base / "versions" / "1.0.0"), std::vector<std::string>{"release.json"});
  // Its chain is now the one of its new place: it verifies there, and moving it away is noticed.
  EXPECT_TRUE(verify_pinned_directory(files, build));
  fs::rename(base / "versions" / "1.0.0", base / "versions" / "other");
  EXPECT_EQ(verify_pinned_directory(files, build).error(), CatalogError::Moved);
}

TEST_F(MoveTest, RefusesAnExistingNameAWideTargetAndAMissingDeleteAccess) {
  make_folder(base / "versions" / "taken");
  EXPECT_EQ(move_directory_into(files, build, versions, "taken").error(), CatalogError::Exists);
  // A refused move leaves the pinned object as it was, so it still verifies at its old place and
  // can be used for another attempt.
  EXPECT_EQ(build.path(), (base / "staging" / "1.0.0").native());
  EXPECT_TRUE(verify_pinned_directory(files, build));

  ::chmod((base / "versions").c_str(), 0755);
  // The target is checked again at the move, though it was private when it was pinned. The mode is
  // restored afterwards so that the next refusal can only come from the missing delete access.
  EXPECT_EQ(move_directory_into(files, build, versions, "1.0.0").error(), CatalogError::NotOwnerOnly);
  ::chmod((base / "versions").c_str(), 0700);

  PinnedDirectory without_delete = open_child_directory(files, staging_root, "1.0.0", false).value();
  EXPECT_EQ(move_directory_into(files, without_delete, versions, "1.0.0").error(), CatalogError::Refused);
  EXPECT_TRUE(fs::exists(base / "staging" / "1.0.0"));
}

TEST_F(MoveTest, RefusesATargetOnAnotherVolume) {
  std::string pattern = "/dev/shm/zel-pinned-XXXXXX";
  // mkdtemp replaces the X characters in pattern itself, so the variable holds the real path from
  // here on. It is called only when /dev/shm exists.
  if (!fs::is_directory("/dev/shm") || ::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no second volume";
  // Removes the folder outside the fixture's base also when an assertion ends the test early.
  // Being declared before elsewhere, it runs after that pin has been destroyed.
  struct Cleanup {
    fs::path path;
    ~Cleanup() { fs::remove_all(path); }
  } cleanup{pattern};
  PinnedDirectory elsewhere = pin(pattern);
  // A rename cannot cross file systems, so the move is refused and the folder stays in staging.
  EXPECT_EQ(move_directory_into(files, build, elsewhere, "1.0.0").error(), CatalogError::NotPlainLocal);
  EXPECT_TRUE(fs::exists(base / "staging" / "1.0.0"));
}

TEST_F(PinnedDirectoryTest, RenamesOnlyTheHeldEntry) {
  PinnedDirectory dir = pin(base);
  write_file(base / "held", "held");
  os::UniqueFd held(::open((base / "held").c_str(), O_RDONLY | O_CLOEXEC));
  fs::rename(base / "held", base / "moved-away");
  write_file(base / "held", "impostor");
  // A rename goes by name, so the entry carries a descriptor as proof of which file is meant. Here
  // the name leads to the impostor and the descriptor to the original, and nothing is renamed.
  EXPECT_EQ(rename_into_verified_directory(files, HeldEntry{dir.fd(), "held", held.get()}, dir, "target", false)
                .error(),
            CatalogError::Moved);
  EXPECT_FALSE(fs::exists(base / "target"));

  ASSERT_TRUE(rename_into_verified_directory(files, HeldEntry{dir.fd(), "moved-away", held.get()}, dir, "target",
                                             false));
  // The content tells the two files apart: the original arrived, not the impostor that took its
  // former name.
  EXPECT_EQ(zel::testing::read_file(base / "target"), "held");
}

}  // namespace
}  // namespace zel::catalog
