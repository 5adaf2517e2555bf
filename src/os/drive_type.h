// Whether an open file lives on a fixed local drive: a local disk file system, tmpfs or
// overlayfs, not a network or user-space file system and not a removable block device. The
// launcher keeps and runs its managed product only there, where what it verified stays put.
// Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "os/file_system.h"
#include "os/owner_only.h"

namespace zel::os {

// Yes on a fixed local drive, No on a network or user-space file system or a removable block
// device, Error when the descriptor's file system cannot be asked.
Answer is_on_fixed_local_drive(FileSystem& fs, int fd);

// Whether sysfs (mounted at sysfs_root) marks the block device, or the disk a partition belongs
// to, as removable. A device sysfs does not describe, such as the anonymous devices of tmpfs,
// overlayfs and btrfs, is not removable.
bool block_device_is_removable(dev_t device, const std::filesystem::path& sysfs_root = "/sys");

}  // namespace zel::os
