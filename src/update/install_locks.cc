/*
 * Maps each install lock to its named-lock terms and decides how a root directory is reached.
 * Locks and records go through the directory descriptor the store holds when the paths match, and
 * through the given path otherwise. same_root_check turns a caller's path and lease into a counted
 * store reference, and publication_lock_acquire binds such a reference to the held lock.
 */
#include "update/install_locks.h"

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
  // Reached only by a value outside the enumerators, which then gets the journal's terms.
  return {storage::kUpdateJournalLock, storage::kUpdateJournalLockId};
}

// The span borrows the id's characters, so it must not outlive them.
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

Result<storage::NamedLock, storage::StorageError> take_install_lock(const ManagedRootStore& store,
                                                                     std::string_view root_path, InstallLock which) {
  const catalog::PinnedDirectory& held = store.root_directory();
  // The held descriptor stands for one folder only; using it for another path would lock the wrong
  // root.
  if (!same_root_path(held.path(), root_path)) return take_install_lock(store.fs(), store.clock(), root_path, which);
  const LockTerms terms = terms_of(which);
  return storage::acquire_named_lock_at(store.fs(), store.clock(), held.fd(), terms.kind.kind, id_bytes(terms.id),
                                        terms.kind.timeout_seconds);
}

storage::OwnerOnlyRead root_record_read(const ManagedRootStore& store, std::string_view root_path,
                                        std::string_view name, std::uint64_t cap) {
  const catalog::PinnedDirectory& held = store.root_directory();
  // Same path test as for the locks: if the two differed, a record could be read in one folder
  // under a lock taken in another.
  if (same_root_path(held.path(), root_path)) return storage::read_owner_only_file_at(store.fs(), held.fd(), name, cap);
  return storage::read_owner_only_file(store.fs(), std::filesystem::path(root_path) / name, cap);
}

Result<void, storage::StorageError> root_record_write(const ManagedRootStore& store, std::string_view root_path,
                                                      std::string_view name, std::span<const std::uint8_t> bytes) {
  const catalog::PinnedDirectory& held = store.root_directory();
  if (same_root_path(held.path(), root_path))
    return storage::write_file_atomic_at(store.fs(), store.clock(), held.fd(), name, bytes);
  return storage::write_file_atomic(store.fs(), store.clock(), std::filesystem::path(root_path) / name, bytes);
}

Result<PublicationGuard, Outcome> publication_lock_acquire(const ManagedRootHandle& handle,
                                                           std::shared_ptr<ManagedRootStore> store) {
  if (!store) return refuse(InstallOutcome::Verification, "the managed root's store is gone");
  auto lock = take_install_lock(*store, handle.root_path, InstallLock::Install);
  if (!lock) return refuse(InstallOutcome::Verification, "\"ManagedInstall\" cannot be taken");
  // The store is moved only now because taking the lock reads through it. The guard's lock member
  // is declared last, so it is destroyed first, while the store reference still stands.
  return PublicationGuard{handle.root_path, std::move(store), std::move(*lock)};
}

std::shared_ptr<ManagedRootStore> same_root_check(const ManagedRootHandle& handle, const CallerRoot& caller) {
  if (!same_root_path(caller.root_path, handle.root_path)) return nullptr;
  auto store = handle.store.lock();
  // An expired lease store locks to null and so differs from the live one. A lease of generation 3
  // against a handle of generation 4 also yields null.
  if (!store || !caller.lease || caller.lease->store.lock() != store ||
      caller.lease->generation != handle.generation)
    return nullptr;
  return store;
}

// The fresh lease copies the handle's store and generation, so same_root_check against that same
// handle succeeds as long as the store lives.
CallerRoot context_caller(const ManagedRootContext& context) {
  auto lease = std::make_shared<ManagedRootLease>();
  lease->store = context.handle().store;
  lease->generation = context.handle().generation;
  return {context.handle().root_path, std::move(lease)};
}

}  // namespace zel::update
