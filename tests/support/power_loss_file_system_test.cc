// The power-loss layer against the rules a crash-safe writer relies on, in either order of a
// folder's entries and a file's bytes: each case changes a folder through the layer, cuts the
// power and compares what is on the disk then.
#include "support/power_loss_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::testing {
namespace {

namespace fs = std::filesystem;

// Every entry below the folder: a file's bytes, or "/" for a folder.
std::map<std::string, std::string> contents(const fs::path& folder) {
  // Names are relative to the folder, such as "d/f", and the map sorts them, so the order in which
  // the walk meets the entries does not affect the comparison.
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder);
    found[name] = entry.is_directory() ? "/" : read_file(entry.path());
  }
  return found;
}

// The calls a case makes, through the layer.
struct Calls {
  os::FileSystem& fs;
  int folder;  // the case's folder, open for reading

  // The default flags open a folder, as sync needs. release() hands out the bare descriptor, so
  // the caller has to close it; the mode counts only when O_CREAT makes a file.
  int open(const char* name, int flags = O_RDONLY | O_DIRECTORY) {
    return fs.openat(folder, name, flags | O_CLOEXEC, 0600).value().release();
  }
  void create(const char* name, std::string_view bytes, bool sync) {
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL);
    (void)fs.write(fd, as_bytes(bytes)).value();
    // This covers the file's bytes. Its name is an entry of the folder and needs a sync there, so
    // a case can make either one durable without the other.
    if (sync) fs.fsync(fd).value();
    ::close(fd);
  }
  void sync(const char* folder_name = ".") {
    const int fd = open(folder_name);
    fs.fsync(fd).value();
    ::close(fd);
  }
  void rename(const char* from, const char* to) { fs.renameat(folder, from, folder, to, 0).value(); }
};

struct Case {
  const char* name;
  std::map<std::string, std::string> before;  // made on the disk first; durable
  std::function<void(Calls&)> during;
  // The comparison is exact: an entry not listed here, such as a leftover ".t.tmp", fails the
  // case.
  std::map<std::string, std::string> after;
  PowerLossFileSystem::Order order = PowerLossFileSystem::Order::Strict;
};

TEST(PowerLossFileSystem, KeepsOnlyWhatWasSynced) {
  const Case cases[] = {
      {"a new file in a folder never synced is gone", {},
       [](Calls& c) { c.create("a", "bytes", true); }, {}},
      {"a new file whose folder was synced but not its bytes is empty", {},
       [](Calls& c) {
         c.create("a", "bytes", false);
         c.sync();
       },
       {{"a", ""}}},
      {"a replacement by the whole recipe stays", {{"t", "old"}},
       [](Calls& c) {
         c.create(".t.tmp", "new", true);
         c.rename(".t.tmp", "t");
         c.sync();
       },
       {{"t", "new"}}},
      {"a replacement whose folder was not synced gives the old file back", {{"t", "old"}},
       [](Calls& c) {
         // Neither the creation of ".t.tmp" nor the rename is made durable, so both must be
         // undone: the old file is back and no ".t.tmp" remains.
         c.create(".t.tmp", "new", true);
         c.rename(".t.tmp", "t");
       },
       {{"t", "old"}}},
      {"a removal whose folder was not synced is undone", {{"t", "old"}},
       [](Calls& c) { c.fs.unlinkat(c.folder, "t", 0).value(); }, {{"t", "old"}}},
      {"a removal in a synced folder stays", {{"t", "old"}},
       [](Calls& c) {
         c.fs.unlinkat(c.folder, "t", 0).value();
         c.sync();
       },
       {}},
      {"a removed folder comes back with its files", {{"d", "/"}, {"d/f", "x"}},
       [](Calls& c) {
         // The folder must be emptied first, because AT_REMOVEDIR refuses one that still has
         // entries. That leaves two unsynced removals in two folders, and both have to be undone.
         const int d = c.open("d");
         c.fs.unlinkat(d, "f", 0).value();
         ::close(d);
         c.fs.unlinkat(c.folder, "d", AT_REMOVEDIR).value();
       },
       {{"d", "/"}, {"d/f", "x"}}},
      {"a new folder whose parent was not synced goes with its synced files", {},
       [](Calls& c) {
         c.fs.mkdirat(c.folder, "d", 0700).value();
         c.create("d/f", "x", true);
         c.sync("d");
       },
       {}},
      {"a folder moved and synced at its new place only is there only",
       {{"s", "/"}, {"s/d", "/"}, {"s/d/f", "x"}, {"v", "/"}},
       [](Calls& c) {
         // A move changes two folders. The sync of v alone must settle both sides: d is in v and
         // does not come back in s, although s was not synced.
         c.rename("s/d", "v/d");
         c.sync("v");
       },
       {{"s", "/"}, {"v", "/"}, {"v/d", "/"}, {"v/d/f", "x"}}},
      {"a folder moved but synced only at its old place is lost",
       {{"s", "/"}, {"s/d", "/"}, {"s/d/f", "x"}, {"v", "/"}},
       [](Calls& c) {
         // The sync of s makes the departure of d durable while its arrival in v is not, so
         // neither folder has it after the cut.
         c.rename("s/d", "v/d");
         c.sync("s");
       },
       {{"s", "/"}, {"v", "/"}}},
      {"a file rewritten in place without a sync gets its bytes back", {{"t", "old"}},
       [](Calls& c) {
         const int fd = c.open("t", O_WRONLY | O_TRUNC);
         (void)c.fs.write(fd, as_bytes("new")).value();
         ::close(fd);
       },
       {{"t", "old"}}},
      // A journaling file system may write the entries before the data they name.
      {"metadata first: a file renamed over another before its bytes were synced is there, empty", {{"t", "old"}},
       [](Calls& c) {
         // The rename outlives the cut but the bytes do not, so t names the new file with nothing
         // in it: neither "old" nor "new".
         c.create(".t.tmp", "new", false);
         c.rename(".t.tmp", "t");
       },
       {{"t", ""}}, PowerLossFileSystem::Order::MetadataFirst},
      {"metadata first: a replacement whose bytes were synced stays without a folder sync", {{"t", "old"}},
       [](Calls& c) {
         c.create(".t.tmp", "new", true);
         c.rename(".t.tmp", "t");
       },
       {{"t", "new"}}, PowerLossFileSystem::Order::MetadataFirst},
      {"metadata first: a removal stays without a folder sync", {{"t", "old"}},
       [](Calls& c) { c.fs.unlinkat(c.folder, "t", 0).value(); }, {}, PowerLossFileSystem::Order::MetadataFirst},
  };
  TempHome home;
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own folder, and "scratch" lies beside them, so contents() lists nothing of
    // another case or of the scratch folder.
    const fs::path folder = home.root() / ("case" + std::to_string(++number));
    fs::create_directories(folder);
    // The map's order puts "d" before "d/f", so a folder exists before the file inside it is
    // written. These writes go round the layer, which is not built yet.
    for (const auto& [name, bytes] : c.before) {
      if (bytes == "/") {
        fs::create_directories(folder / name);
      } else {
        write_file(folder / name, bytes);
      }
    }
    ino_t inode_before = 0;
    // The inode must be read before the case runs, since a rename over t makes the name stand for
    // another file.
    if (c.before.contains("t")) {
      struct stat st {};
      ASSERT_EQ(::stat((folder / "t").c_str(), &st), 0);
      inode_before = st.st_ino;
    }
    PowerLossFileSystem power(home.root() / "scratch", os::LinuxFileSystem::instance(), c.order);
    // This descriptor stays open past the cut, so the refusal of mkdirat below comes from the
    // layer and not from a closed folder.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Calls calls{power, fd};
    c.during(calls);
    std::string problem;
    ASSERT_TRUE(power.lose_unsynced(&problem)) << problem;
    EXPECT_FALSE(power.mkdirat(fd, "late", 0700)) << "a call after the cut must not reach the disk";
    ::close(fd);
    EXPECT_EQ(contents(folder), c.after);
    // A file that comes back is the same file, as a stored identity names it.
    if (inode_before != 0 && c.after.contains("t") && c.after.at("t") == c.before.at("t")) {
      struct stat st {};
      EXPECT_TRUE(::stat((folder / "t").c_str(), &st) == 0 && st.st_ino == inode_before);
    }
  }
}

}  // namespace
}  // namespace zel::testing
