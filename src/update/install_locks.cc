#include "update/install_locks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "catalog/managed_root.h"
#include "os/user.h"
#include "update/managed_root_store.h"

namespace zel::update {
namespace {

struct LockTerms {
  storage::NamedLockKind kind;
  std::string_view id;
};

LockTerms terms_of(InstallLock which) {
  switch (which) {
    case InstallLock::Job:
      return {storage::kManagedJobLock, storage::kManagedJobLockId};
    case InstallLock::Install:
      return {storage::kManagedInstallLock, storage::kManagedInstallLockId};
    case InstallLock::Journal:
      return {storage::kUpdateJournalLock, storage::kUpdateJournalLockId};
  }
  return {storage::kUpdateJournalLock, storage::kUpdateJournalLockId};
}

std::span<const std::uint8_t> id_bytes(std::string_view id) {
  return {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()};
}

}  // namespace

Result<storage::NamedLock, storage::StorageError> take_install_lock(os::FileSystem& fs, const Clock& clock,
                                                                     std::string_view root_path, InstallLock which) {
  const LockTerms terms = terms_of(which);
  return storage::acquire_named_lock(fs, clock, std::filesystem::path(root_path), terms.kind.kind, id_bytes(terms.id),
                                     terms.kind.timeout_seconds);
}

void install_locks_mend(os::FileSystem& fs, int root_fd) {
  const std::string user = os::current_user_sid();
  for (InstallLock which : {InstallLock::Job, InstallLock::Install, InstallLock::Journal}) {
    const LockTerms terms = terms_of(which);
    const std::string name = storage::lock_file_name(user, terms.kind.kind, id_bytes(terms.id));
    catalog::owner_only_mode_restore(root_fd, name);
    const auto st = fs.fstatat(root_fd, name.c_str());
    if (!st) continue;  // made at the next taking
    // What the taking refuses as it stands is what has to go.
    if (S_ISREG(st->st_mode) && st->st_uid == os::effective_uid() && st->st_nlink == 1) continue;
    discard_failure(catalog::set_aside_entry(fs, root_fd, name),
                    "the taking then refuses it, and the opening says the root cannot be used");
  }
}

Result<PublicationGuard, Outcome> publication_lock_acquire(const ManagedRootHandle& handle,
                                                           std::shared_ptr<ManagedRootStore> store) {
  if (!store) return refuse(InstallOutcome::Verification, "the managed root's store is gone");
  auto lock = take_install_lock(store->fs(), store->clock(), handle.root_path, InstallLock::Install);
  if (!lock) return refuse(InstallOutcome::Verification, "\"ManagedInstall\" cannot be taken");
  return PublicationGuard{handle.root_path, std::move(store), std::move(*lock)};
}

std::shared_ptr<ManagedRootStore> same_root_check(const ManagedRootHandle& handle, const CallerRoot& caller) {
  if (!same_root_path(caller.root_path, handle.root_path)) return nullptr;
  auto store = handle.store.lock();
  if (!store || !caller.lease || caller.lease->store.lock() != store ||
      caller.lease->generation != handle.generation)
    return nullptr;
  return store;
}

CallerRoot context_caller(const ManagedRootContext& context) {
  auto lease = std::make_shared<ManagedRootLease>();
  lease->store = context.handle().store;
  lease->generation = context.handle().generation;
  return {context.handle().root_path, std::move(lease)};
}

}  // namespace zel::update
