/*
 * Joins path handling to the os layer's owner-only checks and maps its errors to StorageError. To
 * check or change an existing file, a path is first turned into a descriptor and the work is then
 * done on that descriptor, so a name swapped in between cannot redirect it. Creation likewise
 * starts from the parent folder's descriptor and the last name.
 */
#include "storage/owner_only_files.h"

#include <fcntl.h>

#include "os/file_access.h"

namespace zel::storage {

namespace {

// Opens what is at path, whatever it is, without following a link and without blocking on a
// device or pipe, so that its type and mode can be checked on the descriptor.
os::SysResult<os::UniqueFd> open_existing(os::FileSystem& fs, const std::filesystem::path& path) {
  // The no-follow flag governs the last name, opened relative to its parent's descriptor; the
  // folders above it are open_parent's part.
  os::FolderEntry entry = ZEL_TRY(os::open_parent(fs, path));
  return fs.openat(entry.folder.get(), entry.name.c_str(), O_RDONLY | O_NONBLOCK | os::kNoFollow, 0);
}

}  // namespace

Answer handle_has_owner_only_dacl(os::FileSystem& fs, int fd, OwnerOnlyFlavour flavour) {
  return os::check_owner_only(fs, fd, flavour);
}

Answer path_has_owner_only_dacl(os::FileSystem& fs, const std::filesystem::path& path, OwnerOnlyFlavour flavour) {
  auto fd = open_existing(fs, path);
  // Error rather than No, because nothing was learned about who can reach the file.
  if (!fd) return Answer::Error;
  return os::check_owner_only(fs, fd->get(), flavour);
}

Result<void, StorageError> apply_owner_only_dacl(os::FileSystem& fs, const std::filesystem::path& path,
                                                 OwnerOnlyFlavour flavour) {
  auto fd = open_existing(fs, path);
  if (!fd) return unexpected(storage_error_of(fd.error()));
  auto st = fs.fstat(fd->get());
  if (!st) return unexpected(StorageError::Io);
  // The type is checked before the change, so a folder passed with the File flavour is refused
  // with its mode untouched.
  if (!os::has_owner_only_type(*st, flavour)) return unexpected(StorageError::WrongType);
  if (auto made = os::make_owner_only(fs, fd->get(), flavour); !made) return unexpected(storage_error_of(made.error()));
  return {};
}

Answer handle_owned_by_current_user(os::FileSystem& fs, int fd) { return os::check_owned_by_current_user(fs, fd); }

Result<os::UniqueFd, StorageError> create_owner_only_file(os::FileSystem& fs, const std::filesystem::path& path) {
  auto entry = os::open_parent(fs, path);
  if (!entry) return unexpected(storage_error_of(entry.error()));
  auto fd = os::create_owner_only_file_at(fs, entry->folder.get(), entry->name.c_str(), O_RDWR);
  if (!fd) return unexpected(storage_error_of(fd.error()));
  // Moves the descriptor out of the os result into one with the storage error type; ownership
  // passes to the caller.
  return std::move(*fd);
}

Result<os::UniqueFd, StorageError> create_owner_only_file_with_owner(os::FileSystem& fs,
                                                                     const std::filesystem::path& path) {
  os::UniqueFd fd = ZEL_TRY(create_owner_only_file(fs, path));
  // Returning here closes the descriptor, but the new file stays on disk.
  if (handle_owned_by_current_user(fs, fd.get()) != Answer::Yes) return unexpected(StorageError::NotOwnerOnly);
  return fd;
}

Result<void, StorageError> create_owner_only_directory(os::FileSystem& fs, const std::filesystem::path& path) {
  auto entry = os::open_parent(fs, path);
  if (!entry) return unexpected(storage_error_of(entry.error()));
  // The new folder's descriptor closes on return; only the folder itself remains.
  auto folder = os::create_owner_only_folder_at(fs, entry->folder.get(), entry->name.c_str());
  if (!folder) return unexpected(storage_error_of(folder.error()));
  return {};
}

Result<os::UniqueFd, StorageError> open_owner_only_folder(os::FileSystem& fs, const std::filesystem::path& base,
                                                          std::string_view below) {
  auto folder = os::open_own_folder(fs, base, below, os::MissingFolder::Create);
  if (!folder) return unexpected(storage_error_of(folder.error()));
  // The folder may have existed already with a wider mode, so it is narrowed first and then
  // checked on the same descriptor; success is reported only when that check answers Yes.
  if (auto made = os::make_owner_only(fs, folder->get(), OwnerOnlyFlavour::Folder); !made)
    return unexpected(storage_error_of(made.error()));
  if (os::check_owner_only(fs, folder->get(), OwnerOnlyFlavour::Folder) != Answer::Yes)
    return unexpected(StorageError::NotOwnerOnly);
  return std::move(*folder);
}

Result<void, StorageError> sync_folder(os::FileSystem& fs, int folder_fd) {
  if (auto synced = os::sync_folder(fs, folder_fd); !synced) return unexpected(storage_error_of(synced.error()));
  return {};
}

}  // namespace zel::storage
