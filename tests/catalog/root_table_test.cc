#include "catalog/root_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "catalog/catalog_test.h"
#include "catalog/managed_root.h"
#include "support/fault_file_system.h"
#include "support/power_loss_file_system.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::mode_of;
using zel::testing::read_file;
using zel::testing::write_file;

class RootTableTest : public CatalogTest {
 protected:
  // A root made and accepted as the opening makes it; it holds the root's lock while it lives.
  std::unique_ptr<ManagedRoot> open_root() {
    auto pinned = open_pinned_directory(files, updates.native(), false, true);
    if (!pinned) throw std::runtime_error("cannot pin the updates folder");
    if (fs::exists(root)) return adopt_existing_managed_root(files, open_managed_root(files, *pinned).value()).value();
    return adopt_new_managed_root(files, create_managed_root(files, *pinned).value()).value();
  }

  Result<void, CatalogError> mend() {
    auto pinned = open_pinned_directory(files, updates.native(), false, true);
    if (!pinned) return unexpected(pinned.error());
    return mend_managed_root(files, *pinned);
  }

  // A build's folder in "versions" holding its two files.
  fs::path build_folder() {
    const fs::path folder = make_folder(root / "versions" / ("3-" + std::string(64, 'c')));
    write_file(folder / "corvane-overlay.exe", "program", 0700);
    write_file(folder / "release.json", "{}", 0600);
    return folder;
  }

  static ino_t inode_of(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fs::path updates = make_folder(base / "gg.corvane.launcher" / "updates");
  fs::path root = updates / "corvane-overlay";
  fs::path outside = base / "outside";
};

// What stands at a record's name or a folder's name is judged as it is: a link is another type
// whatever it leads to, and a second name of a file is not the launcher's file alone.
TEST_F(RootTableTest, AnEntryIsJudgedByWhatItIsNeverByWhatItLeadsTo) {
  const fs::path folder = make_folder(base / "folder");
  write_file(outside, "outside", 0600);
  make_folder(base / "elsewhere");
  const struct {
    const char* what;
    EntryType type;
    std::function<void(const fs::path&)> plant;
    EntryVerdict verdict;
  } kCases[] = {
      {"a file of its mode", EntryType::File, [](const fs::path& p) { write_file(p, "x", 0600); }, EntryVerdict::Fits},
      {"an executable of its mode", EntryType::Executable, [](const fs::path& p) { write_file(p, "x", 0700); },
       EntryVerdict::Fits},
      {"a file of another mode", EntryType::File, [](const fs::path& p) { write_file(p, "x", 0644); },
       EntryVerdict::ModeLost},
      {"a file of mode 000", EntryType::File, [](const fs::path& p) { write_file(p, "x", 0); }, EntryVerdict::ModeLost},
      {"a second name of a file", EntryType::File,
       [&](const fs::path& p) { fs::create_hard_link(outside, p); }, EntryVerdict::Misfit},
      {"a link to a fitting file", EntryType::File, [&](const fs::path& p) { fs::create_symlink(outside, p); },
       EntryVerdict::Misfit},
      {"a dangling link", EntryType::File, [](const fs::path& p) { fs::create_symlink("nowhere", p); },
       EntryVerdict::Misfit},
      {"a FIFO", EntryType::File, [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, EntryVerdict::Misfit},
      {"a socket", EntryType::File, [](const fs::path& p) { ::mknod(p.c_str(), S_IFSOCK | 0600, 0); },
       EntryVerdict::Misfit},
      {"a folder for a file", EntryType::File, [](const fs::path& p) { make_folder(p); }, EntryVerdict::Misfit},
      {"nothing", EntryType::File, [](const fs::path&) {}, EntryVerdict::Absent},
      {"a folder of its mode", EntryType::Folder, [](const fs::path& p) { make_folder(p); }, EntryVerdict::Fits},
      {"a folder others may read", EntryType::Folder,
       [](const fs::path& p) {
         make_folder(p);
         ::chmod(p.c_str(), 0755);
       },
       EntryVerdict::ModeLost},
      {"a link to a folder", EntryType::Folder,
       [&](const fs::path& p) { fs::create_directory_symlink(base / "elsewhere", p); }, EntryVerdict::Misfit},
      {"a file for a folder", EntryType::Folder, [](const fs::path& p) { write_file(p, "x", 0600); },
       EntryVerdict::Misfit},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const fs::path entry = folder / "entry";
    fs::remove_all(entry);
    c.plant(entry);
    PinnedDirectory pinned = pin(folder);
    EXPECT_EQ(judge_entry(files, pinned.fd(), "entry", c.type), c.verdict);
  }
  if (zel::testing::can_give_files_away()) {
    write_file(folder / "foreign", "x", 0600);
    ASSERT_EQ(::chown((folder / "foreign").c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid), 0);
    EXPECT_EQ(judge_entry(files, pin(folder).fd(), "foreign", EntryType::File), EntryVerdict::Misfit);
  }
}

// A misfit is taken away by its name, each kind alone: the power may go as any call of the
// set-aside begins or once it returned. The entry is then where it was, or gone (a folder holding
// anything: in the folder it was set aside to, under a name of its own, with what it holds), never
// lost between two folders; once the set-aside returned, it stays away.
TEST_F(RootTableTest, WhatIsSetAsideStaysAsideAfterAPowerCut) {
  write_file(outside, "outside", 0600);
  const struct {
    const char* what;
    std::function<void(const fs::path&)> plant;
    bool moves;  // a folder holding anything is moved aside, not removed
  } kKinds[] = {
      {"a second name of a file", [&](const fs::path& p) { fs::create_hard_link(outside, p); }, false},
      {"a link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }, false},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"an empty folder", [](const fs::path& p) { make_folder(p); }, false},
      {"a folder holding a file",
       [](const fs::path& p) {
         make_folder(p);
         write_file(p / "kept.txt", "someone's");
       },
       true},
  };
  const fs::path folder = base / "folder";
  const fs::path aside = base / "aside";
  const auto names_in = [](const fs::path& where) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(where)) names.push_back(entry.path().filename());
    return names;
  };
  for (const auto& kind : kKinds) {
    for (std::size_t n = 1;; ++n) {
      SCOPED_TRACE(std::string(kind.what) + ", the power going as call " + std::to_string(n) + " begins");
      fs::remove_all(folder);
      fs::remove_all(aside);
      make_folder(folder);
      make_folder(aside);
      ASSERT_NO_FATAL_FAILURE(kind.plant(folder / "current.json"));
      ::sync();
      zel::testing::PowerLossFileSystem power(base / "scratch");
      zel::testing::FaultInjectingFileSystem layer(power);
      bool cut = false;
      std::string problem;
      layer.at_mutating(n, [&] {
        cut = true;
        (void)power.lose_unsynced(&problem);
      });
      bool done = false;
      {
        PinnedDirectory from = pin(folder);
        PinnedDirectory to = pin(aside);
        done = set_aside_entry(layer, from.fd(), "current.json", to.fd()).has_value() && !cut;
      }
      const bool returned = !cut;
      if (returned) {
        ASSERT_TRUE(power.lose_unsynced(&problem)) << problem;
      }
      ASSERT_EQ(problem, "");
      const std::vector<std::string> left = names_in(folder);
      const std::vector<std::string> moved = names_in(aside);
      const bool in_place = left == std::vector<std::string>{"current.json"} && moved.empty();
      bool set_aside = left.empty() && moved.empty();
      if (kind.moves) {
        set_aside = left.empty() && moved.size() == 1 && moved[0].starts_with("current.json.damaged-") &&
                    read_file(aside / moved[0] / "kept.txt") == "someone's";
      }
      EXPECT_TRUE(in_place || set_aside) << "left: " << left.size() << ", moved: " << moved.size();
      if (done) {
        EXPECT_TRUE(set_aside) << "a set-aside that returned did not last";
      }
      if (returned) break;
    }
  }
  EXPECT_EQ(read_file(outside), "outside");
}

// A file outside the root whose second name stands as the root's lock file, fence or a record, or
// as a build's executable: the mending takes our name away and never changes the file's mode or
// bytes.
TEST_F(RootTableTest, MendingNeverChangesAFileThroughASecondName) {
  open_root().reset();
  const fs::path build = build_folder();
  const std::vector<fs::path> names = {root / "managed-root.v1.lock", root / "managed-root.v1.json",
                                       root / "current.json", build / "corvane-overlay.exe"};
  for (const fs::path& name : names) {
    SCOPED_TRACE(name.filename().string());
    write_file(outside, "outside bytes", 0644);
    fs::remove(name);
    fs::create_hard_link(outside, name);
    ASSERT_TRUE(mend());
    EXPECT_EQ(mode_of(outside), 0644);
    EXPECT_EQ(read_file(outside), "outside bytes");
    EXPECT_NE(inode_of(name), inode_of(outside)) << "the second name stayed";
    fs::remove(outside);
  }
  EXPECT_NO_THROW(open_root());
}

// The root's lock file is tried before anything about it is judged: one another opener holds is
// in use whatever it holds, and the mending changes nothing; unheld, the one that fails its
// checks is made anew and the rest of the root mended.
TEST_F(RootTableTest, ALockFileAnotherOpenerHoldsIsInUseWhateverItHolds) {
  auto held = open_root();
  std::ofstream(root / "managed-root.v1.lock", std::ios::binary | std::ios::app) << '\x01';
  ASSERT_EQ(::mkfifo((root / "current.json").c_str(), 0600), 0);
  const ino_t lock = inode_of(root / "managed-root.v1.lock");

  EXPECT_EQ(mend(), unexpected(CatalogError::InUse));
  EXPECT_EQ(inode_of(root / "managed-root.v1.lock"), lock);
  EXPECT_EQ(fs::file_size(root / "managed-root.v1.lock"), 1u);
  EXPECT_TRUE(fs::is_fifo(root / "current.json")) << "a refused mending changed the root";

  held.reset();
  ASSERT_TRUE(mend());
  EXPECT_NE(inode_of(root / "managed-root.v1.lock"), lock);
  EXPECT_EQ(fs::file_size(root / "managed-root.v1.lock"), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current.json")));
  EXPECT_NO_THROW(open_root());
}

// Every verification of an open root judges the entries of the table, not only its four own:
// an entry of one of its names that is of another type, a second name, or a standing one that lost
// its mode, fails it; a stranger, or a temporary a writer is about to give its mode, does not.
TEST_F(RootTableTest, AVerificationJudgesEveryEntryOfTheTable) {
  const struct {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& build)> plant;
    bool stands;
  } kCases[] = {
      {"a FIFO as the pointer", [](const fs::path& r, const fs::path&) { ::mkfifo((r / "current.json").c_str(), 0600); },
       false},
      {"a record of another mode", [](const fs::path& r, const fs::path&) { write_file(r / "current.json", "{}", 0644); },
       false},
      {"a second name as the executable",
       [](const fs::path& r, const fs::path& b) { fs::create_hard_link(b / "corvane-overlay.exe", r / "elsewhere"); },
       false},
      {"a link as a temporary", [](const fs::path& r, const fs::path&) {
         fs::create_symlink("nowhere", r / "current.json-1-2.tmp");
       }, false},
      {"a folder in staging's job folder as its executable",
       [](const fs::path& r, const fs::path&) { make_folder(r / "staging" / "1-2" / "corvane-overlay.exe"); }, false},
      {"a stranger in versions", [](const fs::path& r, const fs::path&) { make_folder(r / "versions" / "junk"); },
       true},
      {"a stranger in a build's folder", [](const fs::path&, const fs::path& b) { write_file(b / "notes.txt", "x"); },
       true},
      {"a temporary not yet given its mode",
       [](const fs::path&, const fs::path& b) { write_file(b / "repair-1-2.tmp", "x", 0600); }, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(updates);
    make_folder(updates);
    auto opened = open_root();
    const fs::path build = build_folder();
    ASSERT_TRUE(verify_managed_root(files, *opened));
    c.plant(root, build);
    EXPECT_EQ(verify_managed_root(files, *opened).has_value(), c.stands);
  }
}

// A listing gives a folder's names in an order of the file system's own. However many strangers
// come first, the judgement and the mending of the root see the entries of the table behind them.
TEST_F(RootTableTest, TheJudgementSeesEveryEntryBehindAnyNumberOfStrangers) {
  // Lists every stranger before the names the launcher gives, and no more names than asked for.
  class StrangersFirst final : public zel::testing::FaultInjectingFileSystem {
   public:
    os::SysResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) override {
      auto names = FaultInjectingFileSystem::list_names(dir_fd, static_cast<std::size_t>(-1));
      if (!names) return names;
      std::ranges::stable_partition(*names, [](const std::string& name) { return name.starts_with("stranger-"); });
      if (names->size() > limit) names->resize(limit + 1);
      return names;
    }
  } layer;
  auto opened = open_root();
  for (int i = 0; i < 1'100; ++i) write_file(root / ("stranger-" + std::to_string(i)), "");
  ASSERT_TRUE(verify_managed_root(layer, *opened));
  ASSERT_EQ(::mkfifo((root / "current.json").c_str(), 0600), 0);
  EXPECT_FALSE(verify_managed_root(layer, *opened)) << "a FIFO as the pointer was not seen";
  opened.reset();

  auto pinned = open_pinned_directory(files, updates.native(), false, true);
  ASSERT_TRUE(pinned);
  ASSERT_TRUE(mend_managed_root(layer, *pinned));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "current.json"))) << "the mending left the FIFO";
  EXPECT_TRUE(fs::exists(root / "stranger-1099"));
}

// The one reader of a build folder's name: "<sequence>-<64 lower-case hex digits>" as the launcher
// names it, nothing else.
TEST_F(RootTableTest, VersionFolderNames) {
  const std::string hex(64, 'a');
  const struct {
    std::string name;
    std::optional<std::uint64_t> sequence;
  } kCases[] = {
      {"3-" + hex, 3},
      {"9007199254740991-" + hex, 9007199254740991u},
      {"+3-" + hex, std::nullopt},
      {"03-" + hex, std::nullopt},
      {"0-" + hex, std::nullopt},
      {"-" + hex, std::nullopt},
      {"3-" + std::string(64, 'A'), std::nullopt},
      {"3-" + hex.substr(1), std::nullopt},
      {"3-" + hex + "a", std::nullopt},
      {"3" + hex, std::nullopt},
      {"18446744073709551616-" + hex, std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(version_folder_sequence(c.name), c.sequence) << c.name;
}

// Each row's own name, or a name of its form, is found as that row and as no other: a row's name
// and its matcher cannot drift apart, and no two rows of one folder claim the same name.
TEST_F(RootTableTest, EveryRowKnowsItsOwnNames) {
  for (const RootTableRow& row : root_table()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(root_table_row(row.folder, row.example()), &row);
    for (const RootTableRow& other : root_table()) {
      if (&other == &row || other.folder != row.folder) continue;
      EXPECT_FALSE(other.matches(row.example())) << other.what;
    }
  }
}

// The entries a removal of every build meets that the launcher never makes, relative to the
// root and byte-sorted; the builds' own files and a repair's temporaries are none of them.
TEST_F(RootTableTest, StrangersAreNamedByTheirPlaceInTheRoot) {
  open_root().reset();
  const fs::path build = build_folder();
  write_file(build / "repair-1-2.tmp", "x", 0700);
  write_file(build / "readme", "mine");
  make_folder(root / "versions" / "junk");
  ::mkfifo((root / "versions" / "a pipe").c_str(), 0600);
  fs::create_symlink("nowhere", root / "versions" / ("+3-" + std::string(64, 'c')));
  PinnedDirectory versions = pin(root / "versions");
  const std::vector<std::string> expected = {"versions/+3-" + std::string(64, 'c'),
                                             "versions/3-" + std::string(64, 'c') + "/readme", "versions/a pipe",
                                             "versions/junk"};
  EXPECT_EQ(version_strangers(files, versions), expected);
}

}  // namespace
}  // namespace zel::catalog
