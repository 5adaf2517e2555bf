// Facts about open files and folders that the managed-root layer checks before it trusts them:
// where an object is now, which object it is, whether it is still at a given place, and opening
// a plain file without following links. Everything works on descriptors the caller holds, so
// what was checked is what gets used. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "os/owner_only.h"
#include "records/installed_identity.h"

namespace zel::catalog {

// A file as the file system shows it without reading it: which object it is (device, inode),
// its size, modification and change time. Any write to a file moves its change time, which no
// user can set.
struct ContentStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const ContentStamp&, const ContentStamp&) = default;
};
ContentStamp content_stamp_of(const struct stat& st);
std::optional<ContentStamp> content_stamp(os::FileSystem& fs, int fd);

// An owner or access check's answer as a result: NotOwnerOnly for no, Io when the facts could
// not be read.
Result<void, CatalogError> require_yes(os::Answer answer);

// An open object's current path and its identity.
struct HandleIdentity {
  std::string final_path;
  os::FileIdentity identity;
};

// Where the open object is now: a valid absolute path on a fixed local drive. An object removed
// from every folder has no path and fails.
Result<std::string, CatalogError> final_path_on_fixed_drive(os::FileSystem& fs, int fd);

// The final path and the identity of the open object.
Result<HandleIdentity, CatalogError> handle_file_identity(os::FileSystem& fs, int fd);

// A file's identity as the stored records write it.
inline records::NativeFileIdentity native_file_identity(const os::FileIdentity& identity) {
  return {identity.volume_serial, identity.file_index};
}

// A folder, still named somewhere, on a fixed local drive.
Result<void, CatalogError> is_plain_local_directory(os::FileSystem& fs, int fd);

// is_plain_local_directory and handle_file_identity from one look at the folder (one fstat, one
// fstatfs, one reading of its path), with the fstat for the caller's other judgements of it.
struct FolderLook {
  struct stat st;
  HandleIdentity identity;
};
Result<FolderLook, CatalogError> look_at_local_directory(os::FileSystem& fs, int fd);

// Opens a regular file in the held folder for reading, the entry itself and never what a link
// points to; a folder, link, device or pipe fails. With `st`, the fstat it judged by is left there.
Result<os::UniqueFd, CatalogError> open_plain_file(os::FileSystem& fs, int folder_fd, std::string_view name,
                                                   struct stat* st = nullptr);

// Whether the name in the held folder leads to something, following links: a dangling link
// leads nowhere. Errors other than "no such entry" fail.
Result<bool, CatalogError> entry_exists(os::FileSystem& fs, int folder_fd, std::string_view name);

// Passes when the entry of that name in the held folder is the object held as fd, as an entry
// (a link in its place is another object); Moved when it is gone or another object.
Result<void, CatalogError> entry_is(os::FileSystem& fs, int folder_fd, std::string_view name, int fd);

// The system's resolution of a path, following links.
Result<std::string, CatalogError> resolve_path(std::string_view path);

// Passes when the final path lies directly in the folder at directory_path, a pinned folder the
// caller verified at that place (its path then leads to it as the system resolves it now, with no
// link on the way); Moved otherwise.
Result<void, CatalogError> lies_directly_in(std::string_view final_path, std::string_view directory_path);

// Whether the descriptor stays out of child processes.
bool is_close_on_exec(int fd);

// Reads from the current position to the end of the file; TooLarge once more than cap bytes
// come (at most cap + 1 are read). A cap of 2^64 - 1 leaves no room to tell and fails.
Result<std::vector<std::uint8_t>, CatalogError> read_at_most(os::FileSystem& fs, int fd, std::uint64_t cap);

// A second descriptor of the same open object, kept out of child processes.
Result<os::UniqueFd, CatalogError> duplicate_handle(int fd);

}  // namespace zel::catalog
