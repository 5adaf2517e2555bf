#include "shell/web_view_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "lib/application_folder.h"
#include "os/user.h"

namespace zel::shell {
namespace {

// Whether nobody but this user and the system can ever change what `path` names: every folder
// from the root down is this user's or the system's, and no other user may rename or replace what
// is in it (it is not open to others' writing, or it is sticky, where each keeps to their own).
// The engine is given a path, not a descriptor, and opens it again whenever it likes, in its own
// processes: a folder on the way that another user could rename would let them swap the engine's
// storage for theirs during the run.
bool only_ours_or_the_systems(os::FileSystem& fs, int folder) {
  const auto st = fs.fstat(folder);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  if (st->st_uid != os::effective_uid() && st->st_uid != 0) return false;
  return (st->st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st->st_mode & S_ISVTX) != 0;
}

bool no_other_user_can_swap(os::FileSystem& fs, const std::filesystem::path& path) {
  if (!path.is_absolute()) return false;
  auto folder = fs.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (!folder || !only_ours_or_the_systems(fs, folder->get())) return false;
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return false;
    folder = fs.openat(folder->get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (!folder || !only_ours_or_the_systems(fs, folder->get())) return false;
  }
  return true;
}

}  // namespace

std::optional<WebViewFolders> prepare_web_view_folders(os::FileSystem& fs) {
  auto data = lib::application_folder(fs, "webview");
  auto cache = data ? lib::application_folder(fs, "webview-cache") : std::nullopt;
  if (!cache || !no_other_user_can_swap(fs, *data) || !no_other_user_can_swap(fs, *cache)) return std::nullopt;
  return WebViewFolders{std::move(*data), std::move(*cache)};
}

}  // namespace zel::shell
