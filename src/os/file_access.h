// Reaching the launcher's folders and files by path without ever following a link. A path is
// opened one component at a time, each relative to the folder opened before it and with
// O_NOFOLLOW, so a link anywhere on the way is refused rather than followed; callers start from
// a base folder that was resolved once (local_app_data()), so links above the launcher's own
// folders are fine. Stateless; any thread.
#pragma once

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/file_system.h"

namespace zel::os {

// Flags for every open of a stored file or folder: never through a link, never inherited by a
// child process.
inline constexpr int kNoFollow = O_NOFOLLOW | O_CLOEXEC;

// Opens the folder at path for reading; a relative path starts at the current folder and an
// empty one is the current folder. ENOENT when a component is missing; ELOOP or ENOTDIR when a
// component is a link or not a folder; EINVAL for a path holding a NUL byte.
SysResult<UniqueFd> open_folder(FileSystem& fs, const std::filesystem::path& path);

// As open_folder, creating each missing folder on the way with the given mode; each new folder
// is made durable in its parent (sync_new_entry), and a failed flush fails the open.
SysResult<UniqueFd> open_or_create_folder(FileSystem& fs, const std::filesystem::path& path, mode_t mode);

// What the launcher's own folder walk does with a folder that is not there yet.
enum class MissingFolder { Fail, Create };

// Opens a folder of the launcher's own, `below` (relative, such as "Corvane/Launcher/catalog"),
// inside a base folder of the desktop (local_app_data() or the config folder). The base is taken
// as it was resolved, whoever owns it and whoever may write in it. From the first folder below it
// down, each folder must be a folder (not a link) of the effective user that nobody else may
// change (check_own_folder): a folder another user made lets that user rename or replace what
// lies below it, so it is refused with EPERM and never repaired; one of the user's own that others
// may write in is narrowed first (narrow_own_folder), and what lies in it is checked as the walk
// goes on. With Create,
// missing folders (the base's too, as a fresh home may lack them) are made with mode 0700, each
// made durable in its parent. EINVAL for a `below` that is empty, absolute, holds a NUL byte or a
// "." or ".." component.
SysResult<UniqueFd> open_own_folder(FileSystem& fs, const std::filesystem::path& base, std::string_view below,
                                    MissingFolder missing);

// A path taken apart into its folder and final name. A trailing separator is ignored; a bare
// name has an empty folder (the current one).
struct PathSplit {
  std::string folder;
  std::string name;
};

// None for a path without a final name: empty, a root, or ending in "." or "..".
std::optional<PathSplit> split_final_name(std::string_view path);

// The opened folder of a path and the final name to use relative to it.
struct FolderEntry {
  UniqueFd folder;
  std::string name;
};

// EINVAL for a path without a final name; otherwise as open_folder on the folder part.
SysResult<FolderEntry> open_parent(FileSystem& fs, const std::filesystem::path& path);

// Flushes a folder's entries. A failure is the caller's failed write and is never tried again:
// after a failed flush the system may report the next one clean while the entries were dropped.
// What the flush was to protect (a rename, a new entry) has happened in memory but may not
// survive a power loss, so the caller treats its step as unfinished.
SysResult<void> sync_folder(FileSystem& fs, int folder_fd);

// As sync_folder for the folder dir_fd refers to, however that descriptor was opened (one opened
// as a path only cannot be flushed itself): called after an entry was made in it, so a power
// loss cannot keep what was later written below that entry and lose the entry itself.
SysResult<void> sync_new_entry(FileSystem& fs, int dir_fd);

// Writes every byte, repeating interrupted and partial writes; a write that makes no progress
// fails with EIO.
SysResult<void> write_all(FileSystem& fs, int fd, std::span<const std::uint8_t> bytes);

// Reads until the buffer is full or the file ends, repeating interrupted reads; the count read.
SysResult<std::size_t> read_full(FileSystem& fs, int fd, std::span<std::uint8_t> buffer);

// Moves the file position back to the start: to read again what was just written or read.
SysResult<void> rewind(int fd);

// A second descriptor of what fd refers to, closed on exec; a refusal (the process's limit of
// open files) is noted for the step (os/refusal.h).
SysResult<UniqueFd> duplicate_descriptor(int fd);

}  // namespace zel::os
