#include "os/owner_only.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "os/file_access.h"
#include "os/user.h"

namespace zel::os {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr const char* kDefaultAcl = "system.posix_acl_default";

// Only folders carry a default ACL.
std::span<const char* const> acl_attributes(OwnerOnlyFlavour flavour) {
  static constexpr const char* kFolder[] = {kAccessAcl, kDefaultAcl};
  return flavour == OwnerOnlyFlavour::Folder ? std::span<const char* const>(kFolder)
                                             : std::span<const char* const>(kFolder, 1);
}

// The objects last found without an access list, each with the change time it had then. An access
// list cannot be set or removed without moving the object's change time, which no user can set: an
// object seen again with the same change time still has none, and its attributes need not be asked
// for again (the checks of a command at rest look at the same few folders and records many times).
class AccessListMemo {
 public:
  bool still_clear(const struct stat& st) {
    std::lock_guard held(lock_);
    return std::ranges::any_of(entries_, [&](const Entry& entry) { return entry == key(st); });
  }
  void note_clear(const struct stat& st) {
    std::lock_guard held(lock_);
    // A launcher looks at a few dozen objects; a long run that meets many more starts over.
    if (entries_.size() >= 256) entries_.clear();
    entries_.push_back(key(st));
  }

 private:
  struct Entry {
    dev_t device;
    ino_t inode;
    std::int64_t changed_ns;
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  static Entry key(const struct stat& st) {
    return {st.st_dev, st.st_ino, std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
  }
  std::mutex lock_;
  std::vector<Entry> entries_;
};

AccessListMemo& access_list_memo() {
  static AccessListMemo memo;
  return memo;
}

SysResult<UniqueFd> checked_owner_only(FileSystem& fs, UniqueFd fd, OwnerOnlyFlavour flavour) {
  ZEL_TRY(make_owner_only(fs, fd.get(), flavour));
  if (check_owner_only(fs, fd.get(), flavour) != Answer::Yes) return unexpected(Errno{EPERM});
  return fd;
}

}  // namespace

bool has_owner_only_type(const struct stat& st, OwnerOnlyFlavour flavour) {
  switch (flavour) {
    case OwnerOnlyFlavour::File:
    case OwnerOnlyFlavour::Executable:
      return S_ISREG(st.st_mode);
    case OwnerOnlyFlavour::Folder:
      return S_ISDIR(st.st_mode);
  }
  return false;
}

mode_t owner_only_mode(OwnerOnlyFlavour flavour) {
  switch (flavour) {
    case OwnerOnlyFlavour::File:
      return 0600;
    case OwnerOnlyFlavour::Executable:
    case OwnerOnlyFlavour::Folder:
      return 0700;
  }
  return 0600;
}

Answer check_owner_only(FileSystem& fs, int fd, OwnerOnlyFlavour flavour) {
  auto st = fs.fstat(fd);
  if (!st) return Answer::Error;
  return check_owner_only(fs, fd, *st, flavour);
}

Answer check_owner_only(FileSystem& fs, int fd, const struct stat& st, OwnerOnlyFlavour flavour) {
  if (!has_owner_only_type(st, flavour)) return Answer::No;
  if ((st.st_mode & 07777) != owner_only_mode(flavour)) return Answer::No;
  if (st.st_uid != effective_uid()) return Answer::No;
  if (access_list_memo().still_clear(st)) return Answer::Yes;
  for (const char* attribute : acl_attributes(flavour)) {
    auto present = fs.has_xattr(fd, attribute);
    if (!present) return Answer::Error;
    if (*present) return Answer::No;
  }
  access_list_memo().note_clear(st);
  return Answer::Yes;
}

Answer check_owned_by_current_user(FileSystem& fs, int fd) {
  auto st = fs.fstat(fd);
  if (!st) return Answer::Error;
  return st->st_uid == effective_uid() ? Answer::Yes : Answer::No;
}

Answer check_own_folder(FileSystem& fs, int fd) {
  auto st = fs.fstat(fd);
  if (!st) return Answer::Error;
  if (!S_ISDIR(st->st_mode) || st->st_uid != effective_uid()) return Answer::No;
  return (st->st_mode & (S_IWGRP | S_IWOTH)) == 0 ? Answer::Yes : Answer::No;
}

SysResult<void> narrow_own_folder(FileSystem& fs, int fd) {
  const struct stat st = ZEL_TRY(fs.fstat(fd));
  if (!S_ISDIR(st.st_mode) || st.st_uid != effective_uid()) return unexpected(Errno{EPERM});
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  // A descriptor opened as a path only cannot change modes; the folder itself is opened through it.
  UniqueFd folder = ZEL_TRY(fs.openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return fs.fchmod(folder.get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH));
}

SysResult<void> make_owner_only(FileSystem& fs, int fd, OwnerOnlyFlavour flavour) {
  for (const char* attribute : acl_attributes(flavour)) {
    if (ZEL_TRY(fs.has_xattr(fd, attribute))) ZEL_TRY(fs.removexattr(fd, attribute));
  }
  return fs.fchmod(fd, owner_only_mode(flavour));
}

SysResult<UniqueFd> create_owner_only_file_at(FileSystem& fs, int dir_fd, const char* name, int access_mode,
                                              OwnerOnlyFlavour flavour) {
  UniqueFd fd = ZEL_TRY(fs.openat(dir_fd, name, access_mode | O_CREAT | O_EXCL | kNoFollow, 0600));
  return checked_owner_only(fs, std::move(fd), flavour);
}

SysResult<UniqueFd> create_owner_only_folder_at(FileSystem& fs, int dir_fd, const char* name) {
  ZEL_TRY(fs.mkdirat(dir_fd, name, 0700));
  ZEL_TRY(sync_new_entry(fs, dir_fd));
  UniqueFd fd = ZEL_TRY(fs.openat(dir_fd, name, O_RDONLY | O_DIRECTORY | kNoFollow, 0));
  return checked_owner_only(fs, std::move(fd), OwnerOnlyFlavour::Folder);
}

}  // namespace zel::os
