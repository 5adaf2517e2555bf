// Owner-only files and folders by path and by descriptor: the checks, the repair, and creation
// that is owner-only from the first moment. Paths are reached without following links (see
// os/file_access.h) and an embedded NUL fails every operation. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "os/file_system.h"
#include "os/owner_only.h"
#include "storage/storage_error.h"

namespace zel::storage {

using os::Answer;
using os::OwnerOnlyFlavour;

// Yes when the open file or folder is the user's alone in the given flavour.
Answer handle_has_owner_only_dacl(os::FileSystem& fs, int fd, OwnerOnlyFlavour flavour);

// As handle_has_owner_only_dacl for the file or folder at path; Error when it cannot be opened,
// a link at the path included.
Answer path_has_owner_only_dacl(os::FileSystem& fs, const std::filesystem::path& path, OwnerOnlyFlavour flavour);

// Makes the existing file or folder at path owner-only; it must have the flavour's type.
Result<void, StorageError> apply_owner_only_dacl(os::FileSystem& fs, const std::filesystem::path& path,
                                                 OwnerOnlyFlavour flavour);

// Yes when the open file or folder belongs to the effective user.
Answer handle_owned_by_current_user(os::FileSystem& fs, int fd);

// A new owner-only file opened for reading and writing; fails when the name exists, a link
// included. A file created here keeps existing if the caller fails later; removing it is the
// caller's task.
Result<os::UniqueFd, StorageError> create_owner_only_file(os::FileSystem& fs, const std::filesystem::path& path);

// The same: a new file always belongs to its creator here; the owner is checked all the same.
Result<os::UniqueFd, StorageError> create_owner_only_file_with_owner(os::FileSystem& fs,
                                                                     const std::filesystem::path& path);

// A new owner-only folder; fails when the name exists. The parent must exist.
Result<void, StorageError> create_owner_only_directory(os::FileSystem& fs, const std::filesystem::path& path);

// A folder of the launcher's alone, `below` a base folder of the desktop: reached (and made when
// missing) by os::open_own_folder, which refuses a link or a folder another user owns or may write
// in on the way, then made owner-only itself and checked. The folders above it stay as they are
// ("Corvane" is the overlay's as well). NotOwnerOnly for a refused folder; other failures as
// storage_error_of maps them.
Result<os::UniqueFd, StorageError> open_owner_only_folder(os::FileSystem& fs, const std::filesystem::path& base,
                                                          std::string_view below);

// Flushes a folder's entries (os::sync_folder): a failure is a failed write, never tried again.
Result<void, StorageError> sync_folder(os::FileSystem& fs, int folder_fd);

}  // namespace zel::storage
