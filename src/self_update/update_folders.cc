#include "self_update/update_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "os/file_access.h"
#include "os/file_entries.h"
#include "os/folders.h"
#include "os/owner_only.h"
#include "self_update/launcher_release.h"

namespace zel::self_update {
namespace {

constexpr std::size_t kHexDigits = 16;

// The names in a held folder, read through a description of its own; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(os::FileSystem& fs, int folder) {
  auto names = fs.list_names(folder, std::numeric_limits<std::size_t>::max() - 1);
  if (!names) return std::nullopt;
  return std::move(*names);
}

// Whether a process runs the file of this identity; true as well when the list cannot be read.
bool runs(os::FileSystem& fs, const std::filesystem::path& proc_root, const struct stat& file) {
  bool found = false;
  const auto walked = os::for_each_process(proc_root, [&](pid_t pid, std::string_view) {
    const auto exe = proc_root / std::to_string(pid) / "exe";
    const auto image = os::followed_status(fs, AT_FDCWD, exe.c_str());
    found = image && image->st_dev == file.st_dev && image->st_ino == file.st_ino;
    return !found;
  });
  return found || !walked;
}

// Removes one update folder unless its installer runs; the folder must be ours and hold files only.
void remove_when_unused(os::FileSystem& fs, int launcher, const std::string& name,
                        const std::filesystem::path& proc_root) {
  auto folder = fs.openat(launcher, name.c_str(), O_RDONLY | O_DIRECTORY | os::kNoFollow, 0);
  if (!folder || os::check_owned_by_current_user(fs, folder->get()) != os::Answer::Yes) return;
  const auto names = names_in(fs, folder->get());
  if (!names) return;
  for (const std::string& entry : *names) {
    auto held = fs.openat(folder->get(), entry.c_str(), O_PATH | os::kNoFollow, 0);
    auto st = held ? fs.fstat(held->get()) : os::SysResult<struct stat>(unexpected(held.error()));
    if (!st || S_ISDIR(st->st_mode)) return;
    if (entry == kInstallerFileName && S_ISREG(st->st_mode) && runs(fs, proc_root, *st)) return;
  }
  for (const std::string& entry : *names)
    discard_failure(fs.unlinkat(folder->get(), entry.c_str(), 0), "best effort; tried again at the next start");
  discard_failure(fs.unlinkat(launcher, name.c_str(), AT_REMOVEDIR), "best effort; tried again at the next start");
}

}  // namespace

bool is_update_folder_name(std::string_view name) {
  if (!name.starts_with(kUpdateFolderPrefix) || name.size() != kUpdateFolderPrefix.size() + kHexDigits) return false;
  for (const char c : name.substr(kUpdateFolderPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

void remove_stale_update_folders(os::FileSystem& fs, const std::filesystem::path& proc_root) {
  const auto data = os::local_app_data();
  if (!data) return;
  auto launcher = os::open_own_folder(fs, *data, kLauncherFolder, os::MissingFolder::Fail);
  if (!launcher) return;
  // A stager holds the folder shared until its installer runs; its folder is left for later.
  if (auto locked = os::lock_whole_file(launcher->get(), os::WholeFileLock::Exclusive, false); !locked || !*locked)
    return;
  const auto names = names_in(fs, launcher->get());
  if (!names) return;
  for (const std::string& name : *names)
    if (is_update_folder_name(name)) remove_when_unused(fs, launcher->get(), name, proc_root);
  discard_failure(os::sync_folder(fs, launcher->get()), "a removal that is undone is tried again at the next start");
}

}  // namespace zel::self_update
