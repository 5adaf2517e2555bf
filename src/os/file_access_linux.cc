#include "os/file_access.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "os/owner_only.h"
#include "os/refusal.h"

namespace zel::os {

namespace {

// Intermediate folders are opened as paths only: that needs search permission alone, as the
// kernel's own path walk does.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | kNoFollow;

// The folder `name` in `current`, made with `create_mode` first when it is missing and asked for.
SysResult<UniqueFd> step_into(FileSystem& fs, int current, const std::string& name, std::optional<mode_t> create_mode) {
  auto next = fs.openat(current, name.c_str(), kWalkFlags, 0);
  if (!next && next.error().code == ENOENT && create_mode) {
    auto made = fs.mkdirat(current, name.c_str(), *create_mode);
    // Another process may have made it in the meantime; the open below checks what is there.
    if (!made && made.error().code != EEXIST) return unexpected(made.error());
    if (made) ZEL_TRY(sync_new_entry(fs, current));
    next = fs.openat(current, name.c_str(), kWalkFlags, 0);
  }
  return next;
}

// Calls visit(component) for each component of path that names a folder to enter.
template <typename Visit>
SysResult<void> for_each_component(std::string_view path, Visit&& visit) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string component(path.substr(pos, end - pos));
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    ZEL_TRY(visit(component));
  }
  return {};
}

SysResult<UniqueFd> walk(FileSystem& fs, std::string_view path, std::optional<mode_t> create_mode) {
  if (path.find('\0') != std::string_view::npos) return unexpected(Errno{EINVAL});
  const char* start = path.starts_with('/') ? "/" : ".";
  UniqueFd current = ZEL_TRY(fs.openat(AT_FDCWD, start, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  ZEL_TRY(for_each_component(path, [&](const std::string& component) -> SysResult<void> {
    current = ZEL_TRY(step_into(fs, current.get(), component, create_mode));
    return {};
  }));
  return fs.openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}

bool is_plain_relative(std::string_view below) {
  if (below.empty() || below.starts_with('/') || below.find('\0') != std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos <= below.size()) {
    std::size_t end = below.find('/', pos);
    if (end == std::string_view::npos) end = below.size();
    const std::string_view component = below.substr(pos, end - pos);
    if (component == "." || component == "..") return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace

SysResult<UniqueFd> open_folder(FileSystem& fs, const std::filesystem::path& path) {
  return walk(fs, path.native(), std::nullopt);
}

SysResult<UniqueFd> open_or_create_folder(FileSystem& fs, const std::filesystem::path& path, mode_t mode) {
  return walk(fs, path.native(), mode);
}

SysResult<UniqueFd> open_own_folder(FileSystem& fs, const std::filesystem::path& base, std::string_view below,
                                    MissingFolder missing) {
  if (!is_plain_relative(below)) return unexpected(Errno{EINVAL});
  const std::optional<mode_t> create_mode =
      missing == MissingFolder::Create ? std::optional<mode_t>(0700) : std::nullopt;
  UniqueFd current = ZEL_TRY(walk(fs, base.native(), create_mode));
  ZEL_TRY(for_each_component(below, [&](const std::string& component) -> SysResult<void> {
    UniqueFd next = ZEL_TRY(step_into(fs, current.get(), component, create_mode));
    // A folder of the user's that others may write in (a program of the user's made it under a
    // umask of 002, common where each user has a group of their own) is narrowed rather than
    // refused, or the user would be locked out of their own stores; what others may have put in
    // it meanwhile is refused level by level below, as it is not the user's.
    ZEL_TRY(narrow_own_folder(fs, next.get()));
    if (check_own_folder(fs, next.get()) != Answer::Yes) return unexpected(Errno{EPERM});
    current = std::move(next);
    return {};
  }));
  return fs.openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
}

std::optional<PathSplit> split_final_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  PathSplit split;
  if (slash == std::string_view::npos) {
    split.name = path;
  } else {
    split.folder = path.substr(0, slash == 0 ? 1 : slash);
    split.name = path.substr(slash + 1);
  }
  if (split.name == "." || split.name == "..") return std::nullopt;
  return split;
}

SysResult<FolderEntry> open_parent(FileSystem& fs, const std::filesystem::path& path) {
  auto split = split_final_name(path.native());
  if (!split) return unexpected(Errno{EINVAL});
  if (split->name.find('\0') != std::string::npos) return unexpected(Errno{EINVAL});
  UniqueFd folder = ZEL_TRY(open_folder(fs, split->folder));
  return FolderEntry{std::move(folder), std::move(split->name)};
}

SysResult<void> sync_folder(FileSystem& fs, int folder_fd) { return fs.fsync(folder_fd); }

SysResult<void> sync_new_entry(FileSystem& fs, int dir_fd) {
  UniqueFd readable = ZEL_TRY(fs.openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return sync_folder(fs, readable.get());
}

SysResult<void> write_all(FileSystem& fs, int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto written = fs.write(fd, bytes);
    if (!written) {
      if (written.error().code == EINTR) continue;
      return unexpected(written.error());
    }
    if (*written == 0) return unexpected(Errno{EIO});
    bytes = bytes.subspan(*written);
  }
  return {};
}

SysResult<std::size_t> read_full(FileSystem& fs, int fd, std::span<std::uint8_t> buffer) {
  std::size_t total = 0;
  while (total < buffer.size()) {
    auto n = fs.read(fd, buffer.subspan(total));
    if (!n) {
      if (n.error().code == EINTR) continue;
      return unexpected(n.error());
    }
    if (*n == 0) break;
    total += *n;
  }
  return total;
}

SysResult<void> rewind(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return unexpected(Errno{errno});
  return {};
}

SysResult<UniqueFd> duplicate_descriptor(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    const int error = errno;
    note_failed_call(error, false, fd);
    return unexpected(Errno{error});
  }
  return UniqueFd(copy);
}

}  // namespace zel::os
