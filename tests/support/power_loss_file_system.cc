/*
 * Rolls a real folder tree back to its last synced state by keeping a copy of the old state of
 * whatever the calls change. Calls that change names record the folder's entries first, and calls
 * that change bytes or a mode record the file first; then they go to the inner layer. A sync
 * replaces or drops these records, and a failed one marks them so that later syncs cannot. The cut
 * works from the records alone: file contents first, then names out of the way, then durable names
 * back. One lock guards the records, and a record must be made before its call is forwarded, since
 * afterwards the old state cannot be read.
 */
#include "support/power_loss_file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <system_error>

namespace zel::testing {

namespace {

using os::failed;

// Opening this path gives a new descriptor with access flags of its own, even when fd is path-only
// or the file has no name left.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::optional<struct stat> stat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

// A symbolic link is reported as itself, never as its target. Any failure, not just a missing
// name, gives nullopt.
std::optional<struct stat> stat_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// The folder's entries by name. Inode numbers come from stat, not from the listing, which some
// file systems fill differently.
std::optional<std::map<std::string, std::pair<ino_t, bool>>> list_folder(int fd) {
  // Opening "." anew makes a path-only descriptor listable and leaves the read position of the
  // caller's descriptor alone.
  const int readable = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return std::nullopt;
  DIR* stream = ::fdopendir(readable);
  // On success the stream owns the descriptor and closedir closes it; only on failure is it still
  // ours to close.
  if (stream == nullptr) {
    ::close(readable);
    return std::nullopt;
  }
  std::map<std::string, std::pair<ino_t, bool>> entries;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    auto st = stat_at(readable, name);
    if (!st) continue;  // gone meanwhile
    entries[name] = {st->st_ino, S_ISDIR(st->st_mode)};
  }
  ::closedir(stream);
  return entries;
}

// The name a file or folder has while it is kept in scratch or limbo: device 2049 and inode 77
// give "2049-77". The cut finds a kept entry from its inode alone, so no table of kept names is
// needed.
std::string inode_name(dev_t dev, ino_t ino) { return std::to_string(dev) + "-" + std::to_string(ino); }

}  // namespace

// Whatever an earlier run left in `scratch` is deleted first, as a stale link with a matching
// inode name would be taken for a kept file. Errors are not checked here because a folder that
// could not be made shows up when it is opened. Limbo is a subfolder, so entries moved aside at
// the cut never mix with the links kept during the run.
PowerLossFileSystem::PowerLossFileSystem(std::filesystem::path scratch, os::FileSystem& inner, Order order)
    : scratch_(std::move(scratch)), inner_(inner), order_(order) {
  std::error_code error;
  std::filesystem::remove_all(scratch_, error);
  std::filesystem::create_directories(scratch_ / "limbo", error);
  scratch_fd_ = os::UniqueFd(::open(scratch_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  limbo_fd_ = os::UniqueFd(::open((scratch_ / "limbo").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!scratch_fd_ || !limbo_fd_) throw std::runtime_error("PowerLossFileSystem: no scratch folder");
}

// After a successful cut the folder is already gone, which remove_all does not count as an error.
// The error code form keeps the destructor from throwing.
PowerLossFileSystem::~PowerLossFileSystem() {
  std::error_code error;
  std::filesystem::remove_all(scratch_, error);
}

// Splits at the last slash: "a/b/c" gives folder "a/b" and name "c", "/x" gives "/" and "x". A
// plain name under a real descriptor borrows dir_fd; otherwise the folder is opened and `owned`
// holds it, so `fd` is good only while the Place lives.
std::optional<PowerLossFileSystem::Place> PowerLossFileSystem::place_of(int dir_fd, const char* name) {
  Place place;
  const std::string path(name);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos && dir_fd != AT_FDCWD) {
    place.fd = dir_fd;
    place.name = path;
    return place;
  }
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  place.owned = os::UniqueFd(::openat(dir_fd, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!place.owned) return std::nullopt;
  place.fd = place.owned.get();
  place.name = slash == std::string::npos ? path : path.substr(slash + 1);
  return place;
}

// Must run before the folder's first change, because the listing read here becomes its durable
// state. Later calls find the record and leave it as it is. The pointer stays good, as a map does
// not move its elements; null means not a folder or not readable.
PowerLossFileSystem::Folder* PowerLossFileSystem::track_folder(int fd) {
  auto st = stat_of(fd);
  if (!st || !S_ISDIR(st->st_mode)) return nullptr;
  const Inode key{st->st_dev, st->st_ino};
  if (auto found = folders_.find(key); found != folders_.end()) return &found->second;
  Folder folder;
  // A descriptor of our own outlasts the caller's and pins the inode, so that its number cannot
  // pass to another folder while it serves as the key.
  folder.fd = os::UniqueFd(::openat(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  folder.mode = st->st_mode & 07777;
  auto entries = list_folder(fd);
  if (!folder.fd || !entries) {
    problems_.push_back("cannot read a folder before its first change");
    return nullptr;
  }
  for (const auto& [name, entry] : *entries) folder.durable[name] = Entry{entry.first, entry.second};
  return &folders_.emplace(key, std::move(folder)).first->second;
}

// Only the first change after a sync is recorded. If "AB" was synced and two writes follow, the
// first call stores "AB" and the second finds the key and returns, so the half-written state never
// replaces the synced one. Anything but a regular file is ignored.
void PowerLossFileSystem::remember_bytes(int fd) {
  auto st = stat_of(fd);
  if (!st || !S_ISREG(st->st_mode)) return;
  const Inode key{st->st_dev, st->st_ino};
  if (unsynced_.contains(key)) return;
  Unsynced before;
  before.mode = st->st_mode & 07777;
  before.fd = os::UniqueFd(::open(proc_path(fd).c_str(), O_PATH | O_CLOEXEC));
  // The caller's descriptor may be write-only or path-only, so the bytes are read through a
  // separate one.
  os::UniqueFd reader(::open(proc_path(fd).c_str(), O_RDONLY | O_CLOEXEC));
  if (!before.fd || !reader) {
    problems_.push_back("cannot read a file before its first unsynced change");
    return;
  }
  char buffer[65536];
  // Reads until the end instead of trusting the size: a file of 70000 bytes takes reads of 65536
  // and 4464, then one of 0 that ends the loop.
  for (std::uint64_t at = 0;;) {
    const ssize_t n = ::pread(reader.get(), buffer, sizeof buffer, static_cast<off_t>(at));
    if (n < 0) {
      problems_.push_back("cannot read a file before its first unsynced change");
      return;
    }
    if (n == 0) break;
    before.bytes.append(buffer, static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  // Stored only when the whole file was read; a partial copy would be put back as if it were the
  // synced content.
  unsynced_.emplace(key, std::move(before));
}

// Must run before the name is lost, since the link is made from that name. Folders are passed over
// because they cannot be hard linked; the cut makes them again. An inode already kept needs no
// second link.
void PowerLossFileSystem::keep_alive(int folder_fd, const std::string& name) {
  auto st = stat_at(folder_fd, name);
  if (!st || S_ISDIR(st->st_mode)) return;
  const std::string kept = inode_name(st->st_dev, st->st_ino);
  if (stat_at(scratch_fd_.get(), kept)) return;
  if (::linkat(folder_fd, name.c_str(), scratch_fd_.get(), kept.c_str(), 0) != 0)
    problems_.push_back("cannot keep a file that loses its name: errno " + std::to_string(errno));
}

// --- Mutating calls: remembered, then forwarded ---------------------------------------

os::SysResult<os::UniqueFd> PowerLossFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  // Without these flags an open changes neither entries nor bytes, so it takes no lock and still
  // works after the cut.
  if (!(flags & (O_CREAT | O_TRUNC))) return inner_.openat(dir_fd, name, flags, mode);
  std::lock_guard hold(lock_);
  if (lost_) return failed<os::UniqueFd>(EIO);
  auto place = place_of(dir_fd, name);
  if (place) {
    track_folder(place->fd);
    if (flags & O_TRUNC) {
      // Truncation destroys the bytes, so they are copied before the call. O_NOFOLLOW keeps a
      // link's target out of it, and O_NONBLOCK keeps a FIFO from blocking the open while the lock
      // is held. A file that does not exist yet has nothing to remember.
      os::UniqueFd existing(::openat(place->fd, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (existing) remember_bytes(existing.get());
    }
  }
  // Forwarded even when the place could not be resolved, so that the caller gets the inner layer's
  // own answer.
  auto opened = inner_.openat(dir_fd, name, flags, mode);
  if (opened && place) entries_journaled({place->fd});
  return opened;
}

os::SysResult<void> PowerLossFileSystem::mkdirat(int dir_fd, const char* name, mode_t mode) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  auto place = place_of(dir_fd, name);
  // Only the parent is tracked. The new folder gets its own record at the first change inside it,
  // when it is still empty.
  if (place) track_folder(place->fd);
  auto made = inner_.mkdirat(dir_fd, name, mode);
  if (made && place) entries_journaled({place->fd});
  return made;
}

os::SysResult<void> PowerLossFileSystem::renameat(int old_dir_fd, const char* old_name, int new_dir_fd,
                                                  const char* new_name, unsigned flags) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  auto from = place_of(old_dir_fd, old_name);
  auto to = place_of(new_dir_fd, new_name);
  if (from && to) {
    // Both listings are taken before the rename: afterwards the old folder would seem never to
    // have held the name, and the new one to have always held it.
    track_folder(from->fd);
    track_folder(to->fd);
    // A file replaced by the rename must be able to come back.
    if (!(flags & RENAME_NOREPLACE)) keep_alive(to->fd, to->name);
  }
  auto renamed = inner_.renameat(old_dir_fd, old_name, new_dir_fd, new_name, flags);
  if (renamed && from && to) entries_journaled({from->fd, to->fd});
  return renamed;
}

os::SysResult<void> PowerLossFileSystem::unlinkat(int dir_fd, const char* name, int flags) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  auto place = place_of(dir_fd, name);
  if (place) {
    track_folder(place->fd);
    // With AT_REMOVEDIR the target is a folder, which comes back from its record and not from a
    // link.
    if (!(flags & AT_REMOVEDIR)) keep_alive(place->fd, place->name);
  }
  auto removed = inner_.unlinkat(dir_fd, name, flags);
  if (removed && place) entries_journaled({place->fd});
  return removed;
}

os::SysResult<std::size_t> PowerLossFileSystem::write(int fd, std::span<const std::uint8_t> bytes) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<std::size_t>(EIO);
  remember_bytes(fd);
  return inner_.write(fd, bytes);
}

os::SysResult<void> PowerLossFileSystem::fchmod(int fd, mode_t mode) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  // The record holds the mode beside the bytes, so a change of mode alone also needs it.
  remember_bytes(fd);
  return inner_.fchmod(fd, mode);
}

os::SysResult<void> PowerLossFileSystem::fchmodat(int dir_fd, const char* name, mode_t mode) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  // A folder's mode is not modelled; a file's comes back with its bytes.
  if (os::UniqueFd entry(::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)); entry) remember_bytes(entry.get());
  return inner_.fchmodat(dir_fd, name, mode);
}

os::SysResult<void> PowerLossFileSystem::fsync(int fd) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  ZEL_TRY(inner_.fsync(fd));
  auto st = stat_of(fd);
  if (!st) return {};
  const Inode key{st->st_dev, st->st_ino};
  if (S_ISREG(st->st_mode)) {
    // Dropping the record makes the present bytes the durable ones; the next change records them
    // afresh. After a failed sync the record stays: with "A" synced, "B" written, a failed sync,
    // "C" written and a clean sync, the cut still gives back "A".
    if (auto file = unsynced_.find(key); file != unsynced_.end() && !file->second.sync_failed) unsynced_.erase(file);
  } else if (S_ISDIR(st->st_mode)) {
    entries_made_durable(fd);
  }
  return {};
}

// Takes the live listing as the durable one, then puts back the old entry for each name whose loss
// still stands. Expects the lock to be held.
void PowerLossFileSystem::entries_made_durable(int fd) {
  auto st = stat_of(fd);
  if (!st || !S_ISDIR(st->st_mode)) return;
  auto found = folders_.find(Inode{st->st_dev, st->st_ino});
  if (found == folders_.end()) return;  // unchanged since the run began
  Folder& folder = found->second;
  auto entries = list_folder(fd);
  if (!entries) {
    problems_.push_back("cannot read a synced folder");
    return;
  }
  // The old listing is kept aside because the dropped names below take their entries from it.
  const Listing before = std::move(folder.durable);
  folder.durable.clear();
  for (const auto& [name, entry] : *entries) folder.durable[name] = Entry{entry.first, entry.second};
  // What a failed sync lost stays lost while the name holds what it held then; a name changed
  // since is this sync's to make durable.
  for (auto it = folder.dropped.begin(); it != folder.dropped.end();) {
    const auto live = entries->find(it->first);
    const std::optional<ino_t> held =
        live == entries->end() ? std::nullopt : std::optional<ino_t>(live->second.first);
    // Say "x" was durable as inode 5 and held inode 9 when the sync failed. While it still holds
    // 9, this sync puts 5 back into the durable listing; once it holds 12, the loss is forgotten
    // and 12 is durable.
    if (held != it->second.held) {
      it = folder.dropped.erase(it);
      continue;
    }
    const auto was = before.find(it->first);
    if (was != before.end()) {
      folder.durable[it->first] = was->second;
    } else {
      folder.durable.erase(it->first);
    }
    ++it;
  }
  // The counter is shared by all folders, so a higher number means a later sync. The first one
  // gets 1, above the 0 of folders only seen; the cut relies on this to choose between two names
  // of one inode.
  folder.synced_at = ++syncs_;
}

void PowerLossFileSystem::entries_journaled(std::initializer_list<int> folder_fds) {
  if (order_ != Order::MetadataFirst) return;
  for (const int fd : folder_fds) entries_made_durable(fd);
}

// Takes the lock itself, so it must not be called with the lock held. A file without a record has
// no unsynced change, so it has nothing to lose.
void PowerLossFileSystem::sync_failed(int fd) {
  std::lock_guard hold(lock_);
  if (lost_) return;
  auto st = stat_of(fd);
  if (!st) return;
  const Inode key{st->st_dev, st->st_ino};
  if (S_ISREG(st->st_mode)) {
    if (auto file = unsynced_.find(key); file != unsynced_.end()) file->second.sync_failed = true;
    return;
  }
  auto found = folders_.find(key);
  if (!S_ISDIR(st->st_mode) || found == folders_.end()) return;  // nothing to lose
  Folder& folder = found->second;
  auto entries = list_folder(fd);
  if (!entries) {
    problems_.push_back("cannot read a folder whose sync failed");
    return;
  }
  // Both listings are needed: a created name is only in the live one, a removed name only in the
  // durable one.
  std::set<std::string> names;
  for (const auto& [name, entry] : *entries) names.insert(name);
  for (const auto& [name, entry] : folder.durable) names.insert(name);
  for (const std::string& name : names) {
    if (folder.dropped.contains(name)) continue;  // an earlier failure's loss still stands
    const auto live = entries->find(name);
    const auto durable = folder.durable.find(name);
    const std::optional<ino_t> held = live == entries->end() ? std::nullopt : std::optional<ino_t>(live->second.first);
    const std::optional<Entry> kept =
        durable == folder.durable.end() ? std::nullopt : std::optional<Entry>(durable->second);
    // Names that hold their durable inode lost nothing. A new "a" with inode 7 is stored as held 7
    // and no durable entry; a removed "b" that was inode 3 as held nothing and durable 3.
    if (held == (kept ? std::optional<ino_t>(kept->inode) : std::nullopt)) continue;
    folder.dropped[name] = Dropped{held, kept};
  }
}

// Nothing is remembered here: the cut does not bring an attribute back.
os::SysResult<void> PowerLossFileSystem::removexattr(int fd, const char* name) {
  std::lock_guard hold(lock_);
  if (lost_) return failed<void>(EIO);
  return inner_.removexattr(fd, name);
}

// --- Reads: forwarded ------------------------------------------------------------------

os::SysResult<std::size_t> PowerLossFileSystem::read(int fd, std::span<std::uint8_t> buffer) {
  // The reads below take no lock and do not look at `lost_`, so a test can still examine the disk
  // after the cut.
  return inner_.read(fd, buffer);
}
os::SysResult<std::size_t> PowerLossFileSystem::pread(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
  return inner_.pread(fd, buffer, offset);
}
os::SysResult<struct stat> PowerLossFileSystem::fstat(int fd) { return inner_.fstat(fd); }
os::SysResult<struct stat> PowerLossFileSystem::fstatat(int dir_fd, const char* name) {
  return inner_.fstatat(dir_fd, name);
}
os::SysResult<std::vector<std::string>> PowerLossFileSystem::list_names(int dir_fd, std::size_t limit) {
  return inner_.list_names(dir_fd, limit);
}
os::SysResult<struct statfs> PowerLossFileSystem::fstatfs(int fd) { return inner_.fstatfs(fd); }
os::SysResult<bool> PowerLossFileSystem::has_xattr(int fd, const char* name) { return inner_.has_xattr(fd, name); }
// Locks on files leave bytes and entries as they are, so these calls too go straight through.
os::SysResult<bool> PowerLossFileSystem::try_lock(int fd) { return inner_.try_lock(fd); }
os::SysResult<bool> PowerLossFileSystem::try_shared_lock(int fd) { return inner_.try_shared_lock(fd); }
os::SysResult<void> PowerLossFileSystem::unlock(int fd) { return inner_.unlock(fd); }

// --- The cut ---------------------------------------------------------------------------

bool PowerLossFileSystem::lose_unsynced(std::string* problem) {
  std::lock_guard hold(lock_);
  lost_ = true;  // nothing reaches the disk after the cut
  auto fail = [&](std::string what) {
    if (problem) *problem = std::move(what);
    return false;
  };
  // A gap in the records would make the result wrong without a sign, so the cut stops before it
  // touches the disk. Changing calls fail from here on all the same.
  if (!problems_.empty()) return fail(problems_.front());

  // 1. Every file written since its last sync gets the bytes and mode it had then.
  for (auto& [inode, before] : unsynced_) {
    // Reopened through the kept descriptor, so the file is found wherever it was renamed to, or
    // with no name but its kept link.
    os::UniqueFd writer(::open(proc_path(before.fd.get()).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!writer) return fail("cannot reopen an unsynced file");
    std::size_t done = 0;
    while (done < before.bytes.size()) {
      const ssize_t n = ::write(writer.get(), before.bytes.data() + done, before.bytes.size() - done);
      // A write that makes no progress also counts as a failure, or the loop would not end.
      if (n <= 0) return fail("cannot put back an unsynced file's bytes");
      done += static_cast<std::size_t>(n);
    }
    if (::fchmod(writer.get(), before.mode) != 0) return fail("cannot put back an unsynced file's mode");
  }

  // 2. Which durable name each inode keeps: a name a later sync recorded beats one an earlier
  // sync recorded (the later sync saw the inode move away from the earlier place).
  std::map<Inode, std::uint64_t> newest;
  // A file moved from A to B can be in both durable listings when only B was synced after the
  // move. With A at 1 and B at 3, its inode gets 3, and only B's name survives.
  for (auto& [key, folder] : folders_)
    for (const auto& [name, entry] : folder.durable) {
      const Inode inode{key.first, entry.inode};
      auto [at, inserted] = newest.emplace(inode, folder.synced_at);
      if (!inserted && folder.synced_at > at->second) at->second = folder.synced_at;
    }
  std::map<std::pair<Folder*, std::string>, bool> winners;
  // Names with equal numbers all win, so two hard links in one folder both stay.
  for (auto& [key, folder] : folders_)
    for (const auto& [name, entry] : folder.durable)
      if (newest[{key.first, entry.inode}] == folder.synced_at) winners[{&folder, name}] = true;

  // 3. Every entry a folder did not hold at its last sync moves out of the way.
  for (auto& [key, folder] : folders_) {
    auto st = stat_of(folder.fd.get());
    if (!st || st->st_nlink == 0) continue;  // removed: comes back empty below if it must
    auto live = list_folder(folder.fd.get());
    if (!live) return fail("cannot list a folder at the cut");
    for (const auto& [name, entry] : *live) {
      auto durable = folder.durable.find(name);
      // An entry stays only if the name, its inode and the choice above all agree. A name taken
      // over by another inode is moved away too, which frees it for step 4.
      if (durable != folder.durable.end() && durable->second.inode == entry.first &&
          winners.contains({&folder, name}))
        continue;
      const std::string parked = inode_name(key.first, entry.first);
      // A file with several names may be parked already. Renaming onto another link of the same
      // file does nothing and would leave the name in place, so it is unlinked instead.
      if (!entry.second && stat_at(limbo_fd_.get(), parked)) {
        if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0) return fail("cannot drop an unsynced name");
      } else if (::renameat(folder.fd.get(), name.c_str(), limbo_fd_.get(), parked.c_str()) != 0) {
        return fail("cannot move an unsynced entry aside");
      }
    }
  }

  // 4. Every durable name that is missing comes back as the inode it named: from aside, from
  // the kept links, or, for a removed folder, as a new folder filled the same way.
  std::map<Inode, Folder*> by_inode;
  for (auto& [key, folder] : folders_) by_inode[key] = &folder;
  std::vector<Folder*> work;
  std::set<Folder*> dead;
  for (auto& [key, folder] : folders_) {
    // A link count of 0 marks a removed folder. It cannot be filled until its parent has made it
    // again, so it waits in `dead`.
    auto st = stat_of(folder.fd.get());
    if (!st || st->st_nlink == 0) {
      dead.insert(&folder);
    } else {
      work.push_back(&folder);
    }
  }
  // Folders are added while the loop runs: a folder made again joins the list, so nested removed
  // folders come back from the top down.
  while (!work.empty()) {
    Folder* folder = work.back();
    work.pop_back();
    const dev_t dev = stat_of(folder->fd.get())->st_dev;
    for (const auto& [name, entry] : folder->durable) {
      if (!winners.contains({folder, name})) continue;
      if (auto here = stat_at(folder->fd.get(), name); here && here->st_ino == entry.inode) continue;
      const std::string parked = inode_name(dev, entry.inode);
      if (entry.folder) {
        // A folder moved aside still has its contents and only needs its name back.
        if (stat_at(limbo_fd_.get(), parked)) {
          if (::renameat(limbo_fd_.get(), parked.c_str(), folder->fd.get(), name.c_str()) != 0)
            return fail("cannot bring a folder back");
          continue;
        }
        auto tracked = by_inode.find({dev, entry.inode});
        const mode_t mode = tracked != by_inode.end() ? tracked->second->mode : 0700;
        if (::mkdirat(folder->fd.get(), name.c_str(), mode) != 0) return fail("cannot make a removed folder again");
        if (tracked != by_inode.end() && dead.contains(tracked->second)) {
          Folder* again = tracked->second;
          // The record still points to the removed folder, so its descriptor is replaced by the
          // new one before its entries are filled in. If "d/f" and then "d" were removed, "d" is
          // made here and "f" is linked into it on a later turn.
          again->fd = os::UniqueFd(::openat(folder->fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
          if (!again->fd) return fail("cannot open a folder made again");
          dead.erase(again);
          work.push_back(again);
        }
        continue;
      }
      // The file was either moved aside in step 3 or kept when it lost its name. It is linked and
      // not renamed, so that a second durable name of the same inode still finds it.
      const int source = stat_at(limbo_fd_.get(), parked) ? limbo_fd_.get() : scratch_fd_.get();
      if (::linkat(source, parked.c_str(), folder->fd.get(), name.c_str(), 0) != 0)
        return fail("a durable file is gone: " + name);
    }
  }

  // 5. What nothing durable names any more is lost with the power.
  std::error_code error;
  // Removes the kept links and the parked entries together; files that got a durable name back
  // live on through that name.
  std::filesystem::remove_all(scratch_, error);
  if (error) return fail("cannot clear the scratch folder");
  return true;
}

}  // namespace zel::testing
