// The three cross-process locks of the managed install, all taken in the root directory of the
// install root and always in this order: "ManagedJob" (one try: an install job from staging to
// the end of its publication), "ManagedInstall" (up to 30 s: every check or change of the
// published install) and "UpdateJournal" (up to 30 s: the update journal and the accepted
// sequence). Each acquisition opens its own lock file description, so a second taker in this
// process waits (or, for "ManagedJob", fails at once) like one in another process.
// Blocking calls on the caller's thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "os/file_system.h"
#include "storage/atomic_file.h"
#include "storage/named_lock.h"
#include "update/install_outcome.h"

namespace zel::update {

class ManagedRootContext;
class ManagedRootStore;
struct ManagedRootHandle;
struct ManagedRootLease;

enum class InstallLock { Job, Install, Journal };

// The lock in the root folder at root_path.
Result<storage::NamedLock, storage::StorageError> take_install_lock(os::FileSystem& fs, const Clock& clock,
                                                                     std::string_view root_path, InstallLock which);
// The same for the store's root: in the root folder the store holds open (no walk of the path from
// /) when root_path is that folder's.
Result<storage::NamedLock, storage::StorageError> take_install_lock(const ManagedRootStore& store,
                                                                     std::string_view root_path, InstallLock which);

// A record of the root at root_path of the store's root (the update journal, the accepted
// sequence), read or written as an owner-only file in the same folder as take_install_lock takes
// its locks: the held root folder, or the folder at another path.
storage::OwnerOnlyRead root_record_read(const ManagedRootStore& store, std::string_view root_path,
                                        std::string_view name, std::uint64_t cap);
Result<void, storage::StorageError> root_record_write(const ManagedRootStore& store, std::string_view root_path,
                                                      std::string_view name, std::span<const std::uint8_t> bytes);

// The held "ManagedInstall" lock with a counted reference to the store it guards.
struct PublicationGuard {
  std::string root_path;
  std::shared_ptr<ManagedRootStore> store;
  storage::NamedLock lock;
};

// Takes "ManagedInstall" for the store; verification when the store is gone or the lock cannot be
// taken.
Result<PublicationGuard, Outcome> publication_lock_acquire(const ManagedRootHandle& handle,
                                                           std::shared_ptr<ManagedRootStore> store);

// The root a caller acts for: its root directory path and its lease.
struct CallerRoot {
  std::string root_path;
  std::shared_ptr<const ManagedRootLease> lease;
};

// The root as the journal checks want their caller: this context's store and generation.
CallerRoot context_caller(const ManagedRootContext& context);

// The caller's path is the handle's, the handle's store still exists and the lease names that
// store and generation: the store, or none.
std::shared_ptr<ManagedRootStore> same_root_check(const ManagedRootHandle& handle, const CallerRoot& caller);

}  // namespace zel::update
