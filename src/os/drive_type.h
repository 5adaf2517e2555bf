// Whether an open file lives on a fixed local drive: a local disk file system, tmpfs or
// overlayfs, not a network or user-space file system and not a removable block device. The
// launcher keeps and runs its managed product only there, where what it verified stays put.
// Any thread.
#pragma once

#include <sys/statfs.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "os/file_system.h"
#include "os/owner_only.h"

namespace zel::os {

// Yes on a fixed local drive, No on a network or user-space file system or a removable block
// device, Error when the descriptor's file system cannot be asked.
Answer is_on_fixed_local_drive(FileSystem& fs, int fd);
// The same from a file's own fstat and fstatfs, taken by the caller for its other judgements too.
Answer is_on_fixed_local_drive(const struct stat& st, const struct statfs& sfs);

// Whether sysfs (mounted at sysfs_root) marks the block device, or the disk a partition belongs
// to, as removable. A device sysfs does not describe, such as the anonymous devices of tmpfs,
// overlayfs and btrfs, is not removable.
bool block_device_is_removable(dev_t device, const std::filesystem::path& sysfs_root = "/sys");

// What sysfs said of each mounted file system's device. The drive is checked for every file the
// launcher opens in its managed root, while a disk's removable flag is fixed for as long as its
// file system stays mounted. An answer is kept for the device together with the file system's
// id, so a file system that comes to use the same device number after a disk was swapped is
// asked about again. Any thread.
class RemovableDeviceMemo {
 public:
  // The kept answer for this device and file system, or `ask`'s, which is then kept.
  bool removable(dev_t device, fsid_t file_system, const std::function<bool(dev_t)>& ask);

 private:
  struct Entry {
    dev_t device;
    fsid_t file_system;
    bool removable;
  };
  std::mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace zel::os
