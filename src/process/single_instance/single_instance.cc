#include "process/single_instance/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include "os/file_access.h"
#include "os/file_system.h"
#include "os/owner_only.h"
#include "os/user.h"

namespace zel::process {

namespace {

// The user id text as the platform layer gives it; never longer than the platform's own limit.
constexpr std::size_t kMaxUserSid = 184;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool valid_user_sid(std::string_view sid) {
  constexpr std::string_view kPrefix = "uid:";
  if (sid.size() > kMaxUserSid || !sid.starts_with(kPrefix)) return false;
  const std::string_view digits = sid.substr(kPrefix.size());
  return !digits.empty() && std::ranges::all_of(digits, is_digit);
}

// Something at our name that we must not use: a link, a folder where a file belongs, a file
// where a folder belongs.
bool is_foreign_kind(int code) { return code == ELOOP || code == ENOTDIR || code == EISDIR || code == ENXIO; }

std::optional<std::string> absolute_env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

Result<os::UniqueFd, SingleInstanceError> open_runtime_folder(os::FileSystem& fs,
                                                              const std::optional<RuntimeFolderPlace>& place) {
  if (!place) return unexpected(SingleInstanceError::RuntimeFolder);
  // The parent is the system's per-user folder or the user's cache folder; it is taken as the
  // system resolves it (the desktop's folders may be links). A fresh home may have no cache
  // folder yet: it is made the user's alone, as the desktop would make it.
  auto parent = fs.openat(AT_FDCWD, place->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (!parent && parent.error().code == ENOENT) {
    if (auto made = fs.mkdirat(AT_FDCWD, place->parent.c_str(), 0700); made || made.error().code == EEXIST)
      parent = fs.openat(AT_FDCWD, place->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  }
  if (!parent) return unexpected(SingleInstanceError::RuntimeFolder);
  auto created = os::create_owner_only_folder_at(fs, parent->get(), place->name.c_str());
  if (created) return std::move(*created);
  if (created.error().code == EPERM) return unexpected(SingleInstanceError::AccessCheck);
  if (created.error().code != EEXIST) return unexpected(SingleInstanceError::RuntimeFolder);

  auto existing = fs.openat(parent->get(), place->name.c_str(), O_RDONLY | O_DIRECTORY | os::kNoFollow, 0);
  if (!existing) {
    return unexpected(is_foreign_kind(existing.error().code) ? SingleInstanceError::AccessCheck
                                                             : SingleInstanceError::RuntimeFolder);
  }
  // A folder someone else made, or one left open to others, is refused, never repaired: that
  // someone may be another user waiting for our socket.
  if (os::check_owner_only(fs, existing->get(), os::OwnerOnlyFlavour::Folder) != os::Answer::Yes)
    return unexpected(SingleInstanceError::AccessCheck);
  return std::move(*existing);
}

Result<os::UniqueFd, SingleInstanceError> open_lock_file(os::FileSystem& fs, int folder, const std::string& name) {
  auto created = os::create_owner_only_file_at(fs, folder, name.c_str(), O_RDWR);
  if (created) return std::move(*created);
  if (created.error().code == EPERM) return unexpected(SingleInstanceError::AccessCheck);
  if (created.error().code != EEXIST) return unexpected(SingleInstanceError::LockFile);

  auto existing = fs.openat(folder, name.c_str(), O_RDWR | O_NONBLOCK | os::kNoFollow, 0);
  if (!existing) {
    return unexpected(is_foreign_kind(existing.error().code) ? SingleInstanceError::AccessCheck
                                                             : SingleInstanceError::LockFile);
  }
  if (os::check_owner_only(fs, existing->get(), os::OwnerOnlyFlavour::File) != os::Answer::Yes)
    return unexpected(SingleInstanceError::AccessCheck);
  return std::move(*existing);
}

}  // namespace

Result<InstanceNames, SingleInstanceError> instance_names(std::string_view user_sid, std::string_view session_id) {
  if (!valid_user_sid(user_sid)) return unexpected(SingleInstanceError::Identity);
  std::string suffix = std::string(user_sid) + "." + os::session_file_name(session_id);
  return InstanceNames{std::string(kInstanceLockStem) + suffix, std::string(kActivationSocketStem) + suffix,
                       std::string(kTrayIconStem) + suffix + ".png"};
}

std::optional<RuntimeFolderPlace> runtime_folder_place() {
  constexpr std::string_view kName = "zel-launcher";
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return RuntimeFolderPlace{*runtime, std::string(kName)};
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return RuntimeFolderPlace{*cache, std::string(kName)};
  if (auto home = absolute_env("HOME"))
    return RuntimeFolderPlace{std::filesystem::path(*home) / ".cache", std::string(kName)};
  return std::nullopt;
}

Result<os::UniqueFd, SingleInstanceError> open_runtime_folder() {
  return open_runtime_folder(os::LinuxFileSystem::instance(), runtime_folder_place());
}

void SingleInstanceGuard::release() noexcept {
  // The listener goes first: while it stops, the lock still keeps a new instance from starting
  // a second one on the same name.
  listener_.reset();
  if (lock_) {
    discard_failure(os::LinuxFileSystem::instance().unlock(lock_.get()), "closing the descriptor unlocks it too");
    lock_.reset();
  }
  receiver_.reset();
  folder_.reset();
}

Result<InstanceOutcome, SingleInstanceError> acquire_single_instance() {
  const std::string user_sid = os::current_user_sid();
  const std::string session_id = os::current_session_id();
  const InstanceNames names = ZEL_TRY(instance_names(user_sid, session_id));

  os::FileSystem& fs = os::LinuxFileSystem::instance();
  os::UniqueFd folder = ZEL_TRY(open_runtime_folder(fs, runtime_folder_place()));
  os::UniqueFd lock = ZEL_TRY(open_lock_file(fs, folder.get(), names.lock_name));
  auto locked = fs.try_lock(lock.get());
  if (!locked) return unexpected(SingleInstanceError::LockFile);

  const ActivationEndpoint endpoint{folder.get(), names.socket_name};
  if (!*locked) {
    lock.reset();
    if (!request_activation(endpoint, session_id, SystemClock::instance()))
      return unexpected(SingleInstanceError::HandOver);
    return InstanceOutcome(SecondInstance{});
  }

  auto started = start_activation_listener(endpoint, user_sid, session_id);
  if (!started) {
    // Released before failing, so that the next start can win the lock.
    discard_failure(fs.unlock(lock.get()), "closing the descriptor unlocks it too");
    return unexpected(started.error());
  }
  return InstanceOutcome(SingleInstanceGuard(std::move(folder), names, std::move(lock), std::move(*started)));
}

}  // namespace zel::process
