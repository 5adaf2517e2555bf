// A file layer for power-loss tests: forwards every call to another FileSystem and remembers
// what has not been made durable yet, by the strict rules a crash-safe writer must assume:
// a file's bytes and mode are durable once the file was fsync'd, and a folder's entries
// (creations, renames in or out, removals) once the folder was fsync'd; a rename between two
// folders needs both. lose_unsynced() then does to the real disk what a power cut would: every
// file written since its last sync gets its synced bytes and mode back, every folder touched
// since its last sync gets its synced entries back (new ones go, removed or renamed ones
// return, under their old inode), and what no folder holds any more is gone.
//
// A sync that failed (sync_failed) makes nothing durable, and what it was to make durable stays
// lost however the later syncs go, as Linux may drop the pages or entries a failed sync was
// writing and report the next sync clean: a file keeps the bytes it had before its failed sync
// until the cut; a folder keeps, for every name it held differently from its durable entries at
// that failure, the durable entry, as long as the name still holds what it held then.
//
// Removed and replaced entries (files, links, FIFOs, sockets: all but folders) are kept alive by
// a hard link in `scratch` (a folder on the same file system, outside what the code under test
// reads) from the moment they lose their name, so that they can come back as themselves.
// Nothing is ever linked while it still has its name: the code under test sees the link counts
// it made.
//
// Those are the rules of Order::Strict, where nothing a folder was told reaches the disk before
// the folder is flushed. A journaling file system may also commit a folder's entries on its own,
// ahead of the data of the files they name: with Order::MetadataFirst every change of a folder's
// entries (a creation, a rename, a removal) is durable as soon as it is made, while a file's
// bytes still are only once the file was fsync'd. A file renamed into place before its bytes
// were synced then survives the cut under its new name with those bytes lost.
//
// Threads: any. Mutating calls are serialised by one lock; after lose_unsynced() every mutating
// call fails with EIO, so that no call of another thread reaches the disk after the cut.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/file_system.h"

namespace zel::testing {

class PowerLossFileSystem final : public os::FileSystem {
 public:
  // Which of a folder's entries and a file's bytes reach the disk first (see above).
  enum class Order { Strict, MetadataFirst };

  // `scratch` is created if missing; it must lie on the file system the code under test writes.
  explicit PowerLossFileSystem(std::filesystem::path scratch,
                               os::FileSystem& inner = os::LinuxFileSystem::instance(), Order order = Order::Strict);
  ~PowerLossFileSystem() override;
  PowerLossFileSystem(const PowerLossFileSystem&) = delete;
  PowerLossFileSystem& operator=(const PowerLossFileSystem&) = delete;

  // Rolls the real disk back to what was durable, then fails every later mutating call. False
  // when the disk could not be put in that state (a fault of this model, never of the code
  // under test); `problem` says why.
  bool lose_unsynced(std::string* problem = nullptr);

  // A sync of fd was asked and failed in a layer above: see the top of this file.
  void sync_failed(int fd);

  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  os::SysResult<void> mkdirat(int dir_fd, const char* name, mode_t mode) override;
  os::SysResult<void> renameat(int old_dir_fd, const char* old_name, int new_dir_fd, const char* new_name,
                               unsigned flags) override;
  os::SysResult<void> unlinkat(int dir_fd, const char* name, int flags) override;
  os::SysResult<std::size_t> write(int fd, std::span<const std::uint8_t> bytes) override;
  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override;
  os::SysResult<std::size_t> pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) override;
  os::SysResult<void> fsync(int fd) override;
  os::SysResult<void> fchmod(int fd, mode_t mode) override;
  os::SysResult<struct stat> fstat(int fd) override;
  os::SysResult<struct stat> fstatat(int dir_fd, const char* name) override;
  // A mode is durable as a file's bytes are: once the file was fsync'd.
  os::SysResult<void> fchmodat(int dir_fd, const char* name, mode_t mode) override;
  os::SysResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) override;
  os::SysResult<struct statfs> fstatfs(int fd) override;
  os::SysResult<bool> has_xattr(int fd, const char* name) override;
  os::SysResult<void> removexattr(int fd, const char* name) override;
  os::SysResult<bool> try_lock(int fd) override;
  os::SysResult<bool> try_shared_lock(int fd) override;
  os::SysResult<void> unlock(int fd) override;

 private:
  using Inode = std::pair<dev_t, ino_t>;

  struct Entry {
    ino_t inode = 0;
    bool folder = false;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  using Listing = std::map<std::string, Entry>;

  // A folder changed during the run: its entries as of its last sync (or as first seen, which
  // counts as synced), and a path-only descriptor that follows it wherever it moves.
  // A name whose change a failed sync lost: what it held at that failure, and its durable entry
  // then (none: the name was not durable).
  struct Dropped {
    std::optional<ino_t> held;
    std::optional<Entry> durable;
  };

  struct Folder {
    os::UniqueFd fd;
    Listing durable;
    std::map<std::string, Dropped> dropped;
    std::uint64_t synced_at = 0;  // 0: as first seen
    mode_t mode = 0700;
  };

  // A file whose bytes or mode changed since its last sync: what they were then.
  struct Unsynced {
    os::UniqueFd fd;  // path-only, for reopening through /proc
    std::string bytes;
    mode_t mode = 0;
    bool sync_failed = false;  // a later sync does not make the bytes written before it durable
  };

  // The folder a (dir_fd, name) call works in and the final name, for names with slashes too.
  struct Place {
    os::UniqueFd owned;
    int fd = -1;
    std::string name;
  };
  std::optional<Place> place_of(int dir_fd, const char* name);

  Folder* track_folder(int fd);
  void remember_bytes(int fd);
  // Keeps the entry at (folder, name), unless a folder, alive under the scratch folder before it
  // loses that name.
  void keep_alive(int folder_fd, const std::string& name);
  // The folder's entries as they stand now are its durable ones (its sync, or a journal's commit).
  void entries_made_durable(int fd);
  // With Order::MetadataFirst, the entries of these folders just changed are durable at once.
  void entries_journaled(std::initializer_list<int> folder_fds);
  bool restore_folder(Folder& folder, const std::map<std::pair<Folder*, std::string>, bool>& winners,
                      std::string* problem);

  std::filesystem::path scratch_;
  os::UniqueFd scratch_fd_;
  os::UniqueFd limbo_fd_;
  os::FileSystem& inner_;
  Order order_;
  std::mutex lock_;
  std::map<Inode, Folder> folders_;
  std::map<Inode, Unsynced> unsynced_;
  std::uint64_t syncs_ = 0;
  // What kept the model from following a call; reported by lose_unsynced().
  std::vector<std::string> problems_;
  bool lost_ = false;
};

}  // namespace zel::testing
