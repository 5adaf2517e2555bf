// Why a folder of the launcher's own refuses the writes it needs, so that the user is told the
// cause instead of a bare failure: the disk or the folder refuses writes (a read-only file system,
// a folder or a file this user may not write), or the disk is full. The probes change nothing: an
// unnamed file that is gone when closed, and opens for writing that write nothing. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "os/file_system.h"

namespace zel::storage {

enum class WriteRefusal : std::uint8_t { ReadOnly, NoSpace };

// The refusal a failed write's errno gives: ReadOnly for EROFS, EACCES and EPERM; NoSpace for
// ENOSPC and EDQUOT; none for any other error, which may pass.
std::optional<WriteRefusal> write_refusal_of(os::Errno error);

// Whether the folder takes a new file now, and whether each file in it may be written; the
// refusal when not, or NoSpace when its disk has no block left for this user.
std::optional<WriteRefusal> folder_write_refusal(os::FileSystem& fs, int folder_fd);

struct RefusedFolder {
  WriteRefusal refusal = WriteRefusal::ReadOnly;
  std::filesystem::path folder;
};

// The refusal of the folder `below` inside `base` (a folder of the launcher's own, see
// os::open_own_folder), or of the nearest folder above it, up to `base`, where it does not exist
// yet and would have to be made: that folder's path with its refusal; none when they take writes.
std::optional<RefusedFolder> own_folder_write_refusal(os::FileSystem& fs, const std::filesystem::path& base,
                                                      std::string_view below);

}  // namespace zel::storage
