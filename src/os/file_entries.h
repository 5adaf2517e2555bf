// Entries and paths as the system names them, for the code outside os/: the status of what a
// name leads to, a path with its links resolved, a folder path made, the head of a file, a
// whole-file lock. Each call that reaches an entry goes through the FileSystem it is given, so
// that a test's file layer sees it. Stateless; any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "os/file_system.h"

namespace zel::os {

// The status of what the name in dir_fd (a path, with AT_FDCWD) leads to, following links as
// stat(2) does: the entry is opened as a path only, which does not block on a pipe, and that
// descriptor's status read.
SysResult<struct stat> followed_status(FileSystem& fs, int dir_fd, const char* name);

// Whether a status call found nothing at the name: ENOENT, or ENOTDIR for a file on the way.
bool is_missing(Errno error);

// Makes the folder at path and each missing one above it, with the mode mkdir(2) takes, following
// links on the way; a folder already there is fine.
SysResult<void> create_folder_path(FileSystem& fs, const std::filesystem::path& path, mode_t mode);

// The absolute path with every link, "." and ".." resolved; each component must exist.
SysResult<std::filesystem::path> resolved_path(const std::filesystem::path& path);

// As resolved_path for the leading part of path that exists, the rest appended as it is.
SysResult<std::filesystem::path> weakly_resolved_path(const std::filesystem::path& path);

// The first max_bytes bytes of the file at path, following links; fewer when it is shorter. For
// files of the system and of the command line, not for the launcher's own records.
SysResult<std::string> read_file_head(FileSystem& fs, const std::filesystem::path& path, std::size_t max_bytes);

// The path of the program this process runs.
SysResult<std::filesystem::path> running_executable_path();

// A lock on the whole open file (flock(2)), released when its last descriptor closes. Without
// waiting, false when another description holds it the conflicting way; waiting, always true.
enum class WholeFileLock { Shared, Exclusive };
SysResult<bool> lock_whole_file(int fd, WholeFileLock kind, bool wait);

}  // namespace zel::os
