// Owner-only files and folders: what only the user who runs the launcher (and the superuser)
// may touch. On this host that is a regular file of mode 0600 (0700 for an executable) or a
// folder of mode 0700, owned by the effective uid and carrying no POSIX ACL. Everything is checked
// and applied on an open descriptor, never by path, so what was checked is what gets used.
// Stateless; any thread.
#pragma once

#include <string_view>

#include "os/file_system.h"

namespace zel::os {

enum class OwnerOnlyFlavour { File, Executable, Folder };

// The answer of a check: Error when the facts could not be read; callers accept only Yes.
enum class Answer { Yes, No, Error };

mode_t owner_only_mode(OwnerOnlyFlavour flavour);

// A regular file for the file flavours, a folder for the folder flavour.
bool has_owner_only_type(const struct stat& st, OwnerOnlyFlavour flavour);

// Yes when the descriptor's file has the flavour's type and mode, belongs to the effective uid
// and has no ACL.
Answer check_owner_only(FileSystem& fs, int fd, OwnerOnlyFlavour flavour);
// The same from st, the descriptor's own fstat taken just before by the caller.
Answer check_owner_only(FileSystem& fs, int fd, const struct stat& st, OwnerOnlyFlavour flavour);

// Yes when the descriptor's file belongs to the effective uid.
Answer check_owned_by_current_user(FileSystem& fs, int fd);

// Yes when the descriptor is a folder of the effective uid that nobody else may change: no write
// bit for its group or others. With an ACL the group bits are its mask, which bounds every named
// entry, so no ACL can grant another user more. Wider reading is allowed: a folder shared with the
// overlay (such as "Corvane") may be 0755. Works on a descriptor opened as a path only.
Answer check_own_folder(FileSystem& fs, int fd);

// Makes a folder of the effective uid pass check_own_folder by taking the write bits from its
// group and others (its reading stays as it was: the overlay shares "Corvane"). EPERM for
// anything that is not a folder of the effective uid: another user's folder is never taken over.
// Works on a descriptor opened as a path only.
SysResult<void> narrow_own_folder(FileSystem& fs, int fd);

// Removes any ACL and sets the flavour's mode. The owner is not changed: a file of another user
// stays that user's and keeps failing the check.
SysResult<void> make_owner_only(FileSystem& fs, int fd, OwnerOnlyFlavour flavour);

// Creates a new file (an existing name, a dangling link included, fails with EEXIST) opened with
// the given access mode, made owner-only and checked before anyone can use it. EPERM when the
// check does not pass.
SysResult<UniqueFd> create_owner_only_file_at(FileSystem& fs, int dir_fd, const char* name, int access_mode,
                                              OwnerOnlyFlavour flavour = OwnerOnlyFlavour::File);

// Creates a new folder (EEXIST when the name exists), makes its entry durable in dir_fd, and
// returns it opened, made owner-only and checked; EPERM when the check does not pass.
SysResult<UniqueFd> create_owner_only_folder_at(FileSystem& fs, int dir_fd, const char* name);

}  // namespace zel::os
