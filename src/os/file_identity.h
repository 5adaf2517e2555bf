// Which file an open descriptor refers to, in the form the install records store: a volume
// number and a file index, stable across opens, links and renames of the same file. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>

#include "os/file_system.h"

namespace zel::os {

struct FileIdentity {
  std::uint32_t volume_serial = 0;
  std::uint64_t file_index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The volume serial is the file system's id folded to 32 bits (the device number when the file
// system reports no id); the file index is the inode number.
SysResult<FileIdentity> file_identity(FileSystem& fs, int fd);
// The same from a file's own fstat and fstatfs.
FileIdentity file_identity_of(const struct stat& st, const struct statfs& sfs);

// Where the descriptor's file is now, as the kernel names it.
SysResult<std::filesystem::path> final_path(int fd);

}  // namespace zel::os
