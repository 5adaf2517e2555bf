#include "self_update/install_at_exit.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string>

#include "os/file_access.h"
#include "os/file_entries.h"
#include "os/folders.h"
#include "os/owner_only.h"
#include "os/processes.h"
#include "os/random.h"
#include "self_update/update_folders.h"
#include "storage/digest.h"

namespace zel::self_update {
namespace {

// A name nobody can have prepared in advance: the folder is created new or not at all.
std::optional<std::string> private_folder_name() {
  std::array<std::uint8_t, 8> random{};
  if (!os::fill_random(random)) return std::nullopt;
  return std::string(kUpdateFolderPrefix) + storage::to_hex(random);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

// The private folder with the installer in it, and the installer reopened read-only.
struct StagedInstaller {
  os::UniqueFd launcher;  // the folder that holds the private folder
  std::string folder_name;
  os::UniqueFd folder;
  os::UniqueFd installer;
};

// Removes what staging made, so a failed install leaves no copy of the installer behind.
void remove_staged(os::FileSystem& fs, const StagedInstaller& staged) {
  if (!staged.folder) return;
  discard_failure(fs.unlinkat(staged.folder.get(), kInstallerFileName.data(), 0), "the next start removes leftovers");
  discard_failure(fs.unlinkat(staged.launcher.get(), staged.folder_name.c_str(), AT_REMOVEDIR),
                  "the next start removes leftovers");
}

// Writes the installer into a new private folder and reopens it read-only, ready to run: the
// writer is closed first, as a file still open for writing cannot be executed.
os::SysResult<void> stage_installer(os::FileSystem& fs, const Bytes& bytes, StagedInstaller& staged) {
  auto data = os::local_app_data();
  if (!data) return unexpected(os::Errno{ENOENT});
  staged.launcher = ZEL_TRY(os::open_own_folder(fs, *data, kLauncherFolder, os::MissingFolder::Create));
  // Held shared until the installer replaces this process (the descriptor closes on exec): a
  // sweep of another launcher of the user then leaves the folder being staged alone.
  ZEL_TRY(os::lock_whole_file(staged.launcher.get(), os::WholeFileLock::Shared, true));
  auto name = private_folder_name();
  if (!name) return unexpected(os::Errno{EIO});
  staged.folder = ZEL_TRY(os::create_owner_only_folder_at(fs, staged.launcher.get(), name->c_str()));
  staged.folder_name = std::move(*name);
  const char* file_name = kInstallerFileName.data();
  struct stat written{};
  {
    const os::UniqueFd writer = ZEL_TRY(os::create_owner_only_file_at(fs, staged.folder.get(), file_name, O_WRONLY,
                                                                      os::OwnerOnlyFlavour::Executable));
    ZEL_TRY(os::write_all(fs, writer.get(), bytes));
    ZEL_TRY(fs.fsync(writer.get()));
    written = ZEL_TRY(fs.fstat(writer.get()));
  }
  staged.installer = ZEL_TRY(fs.openat(staged.folder.get(), file_name, O_RDONLY | os::kNoFollow, 0));
  const struct stat reopened = ZEL_TRY(fs.fstat(staged.installer.get()));
  if (!same_file(written, reopened) || static_cast<std::size_t>(reopened.st_size) != bytes.size())
    return unexpected(os::Errno{ESTALE});
  if (os::check_owner_only(fs, staged.installer.get(), os::OwnerOnlyFlavour::Executable) != os::Answer::Yes)
    return unexpected(os::Errno{EPERM});
  return {};
}

}  // namespace

void self_update_install_prepared(PreparedInstall prepared, os::FileSystem& fs) {
  StagedInstaller staged;
  if (stage_installer(fs, prepared.bytes, staged)) {
    std::string program(kInstallerFileName);
    std::array<char*, 2> argv{program.data(), nullptr};
    (void)os::exec_held_program(staged.installer.get(), argv.data());
  }
  // Not started: nothing of it stays, and the hold goes with `prepared` so sign-in work may go on.
  remove_staged(fs, staged);
}

ExitInstall install_chosen_update(std::optional<PreparedInstall> prepared, bool launch_side_clean,
                                  bool update_side_clean, os::FileSystem& fs) {
  if (!prepared) return ExitInstall::NothingChosen;
  if (launch_side_clean && update_side_clean) self_update_install_prepared(std::move(*prepared), fs);
  return ExitInstall::NotInstalled;
}

}  // namespace zel::self_update
