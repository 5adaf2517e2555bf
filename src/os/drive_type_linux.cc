#include "os/drive_type.h"

#include <sys/sysmacros.h>

#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

namespace zel::os {

namespace {

// File systems whose content another machine or a user-space daemon decides. Spelled out here
// rather than taken from <linux/magic.h>, which lacks some of them on older headers.
constexpr long kRemoteFileSystems[] = {
    0x6969,      // nfs
    0x517B,      // smb
    0xFF534D42,  // cifs
    0xFE534D42,  // smb2
    0x65735546,  // fuse and fuseblk
    0x00C36400,  // ceph
    0x01021997,  // 9p
    0x5346414F,  // afs (kernel client)
    0x6B414653,  // afs (kafs)
};

bool is_remote(const struct statfs& sfs) {
  for (long remote : kRemoteFileSystems) {
    if (static_cast<long>(static_cast<unsigned int>(sfs.f_type)) == remote) return true;
  }
  return false;
}

// "1" when the attribute file says so; anything else, a missing file included, is not.
bool reads_one(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string value;
  return in && std::getline(in, value) && value == "1";
}

}  // namespace

bool RemovableDeviceMemo::removable(dev_t device, fsid_t file_system, const std::function<bool(dev_t)>& ask) {
  {
    std::lock_guard held(lock_);
    for (const Entry& entry : entries_)
      if (entry.device == device && std::memcmp(&entry.file_system, &file_system, sizeof file_system) == 0)
        return entry.removable;
  }
  const bool answer = ask(device);
  std::lock_guard held(lock_);
  // A machine mounts a handful of file systems; a long run that swaps many disks starts over.
  if (entries_.size() >= 64) entries_.clear();
  entries_.push_back({device, file_system, answer});
  return answer;
}

bool block_device_is_removable(dev_t device, const std::filesystem::path& sysfs_root) {
  if (major(device) == 0) return false;
  const std::filesystem::path node =
      sysfs_root / "dev" / "block" / (std::to_string(major(device)) + ":" + std::to_string(minor(device)));
  std::error_code ec;
  if (std::filesystem::exists(node / "removable", ec)) return reads_one(node / "removable");
  // A partition carries no flag of its own; the disk above it does.
  if (std::filesystem::exists(node / "partition", ec)) return reads_one(node / ".." / "removable");
  return false;
}

Answer is_on_fixed_local_drive(FileSystem& fs, int fd) {
  auto sfs = fs.fstatfs(fd);
  if (!sfs) return Answer::Error;
  auto st = fs.fstat(fd);
  if (!st) return Answer::Error;
  return is_on_fixed_local_drive(*st, *sfs);
}

Answer is_on_fixed_local_drive(const struct stat& st, const struct statfs& sfs) {
  if (is_remote(sfs)) return Answer::No;
  static RemovableDeviceMemo memo;
  const bool removable =
      memo.removable(st.st_dev, sfs.f_fsid, [](dev_t device) { return block_device_is_removable(device); });
  return removable ? Answer::No : Answer::Yes;
}

}  // namespace zel::os
