/*
 * Keeps one journal record in the root directory and changes it only under the "UpdateJournal"
 * lock. Reads go through read_locked, which takes the lock, loads the bytes and parses them, and
 * leaves the lock with its caller so that a read, a decision and a write happen under one hold.
 * Changes end in write_record, except that a cleared offer removes the file. Plain writes and
 * clearing take the publication lock first; the other two changes take only the journal lock
 * themselves. A missing file is a normal state with nothing to change, while an unreadable one
 * stops the operations that read first.
 */
#include "update/update_journal.h"

#include <string_view>

#include "storage/atomic_file.h"

namespace zel::update {
namespace {

using records::UpdateJournalRecord;
using records::UpdateJournalState;

// The file's bytes under a held "UpdateJournal": nothing, the bytes, or a read failure.
storage::OwnerOnlyRead read_journal_bytes(const ManagedRootStore& store, const ManagedRootHandle& handle) {
  return root_record_read(store, handle.root_path, records::kUpdateJournalFileName, records::kUpdateJournalMaxBytes);
}

// Validated, written within the size limit.
Result<void, Outcome> write_record(const ManagedRootStore& store, const ManagedRootHandle& handle,
                                   const UpdateJournalRecord& record) {
  // update_journal_parse refuses text over this same limit, so a larger record written here would
  // make every later read unavailable.
  auto text = records::update_journal_text(record);
  if (!text || text->size() > records::kUpdateJournalMaxBytes)
    return refuse(InstallOutcome::Verification, "the record breaks the rules");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!root_record_write(store, handle.root_path, records::kUpdateJournalFileName, bytes))
    return refuse(InstallOutcome::Storage);
  return {};
}

// The record, read under "UpdateJournal" (held in `lock`): none without a file; unavailable when
// the lock, the read or the record fails.
JournalRead read_locked(const ManagedRootStore& store, const ManagedRootHandle& handle,
                        std::optional<storage::NamedLock>& lock);

}  // namespace

std::optional<UpdateJournalRecord> update_journal_parse(std::span<const std::uint8_t> bytes) {
  // An empty file fails here and ends as unavailable; only a missing file counts as "no record".
  if (bytes.empty() || bytes.size() > records::kUpdateJournalMaxBytes) return std::nullopt;
  auto record = records::deserialize_update_journal_record(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record || !records::update_journal_record_validate(*record)) return std::nullopt;
  return std::move(*record);
}

namespace {

// The lock goes into the caller's variable before the file is read, so it stays held after the
// return, even when the read or the parse fails, until that variable goes out of scope.
JournalRead read_locked(const ManagedRootStore& store, const ManagedRootHandle& handle,
                        std::optional<storage::NamedLock>& lock) {
  auto taken = take_install_lock(store, handle.root_path, InstallLock::Journal);
  if (!taken) return refuse(InstallOutcome::Unavailable, "UpdateJournal not taken");
  lock.emplace(std::move(*taken));
  auto bytes = read_journal_bytes(store, handle);
  if (!bytes) return refuse(InstallOutcome::Unavailable, "the journal cannot be read");
  // Two layers: the outer result tells whether the read worked, the inner one whether there was a
  // file.
  if (!*bytes) return std::optional<UpdateJournalRecord>();
  auto record = update_journal_parse(**bytes);
  if (!record) return refuse(InstallOutcome::Unavailable, "the journal breaks the rules");
  return record;
}

}  // namespace

// The lock is let go on return, so the answer is a snapshot that another holder may already have
// replaced.
JournalRead update_journal_read(const ManagedRootHandle& handle) {
  auto store = handle.store.lock();
  if (!store) return refuse(InstallOutcome::Unavailable, "the store is gone");
  std::optional<storage::NamedLock> lock;
  return read_locked(*store, handle, lock);
}

Result<void, Outcome> update_journal_write(const ManagedRootHandle& handle, std::shared_ptr<ManagedRootStore> store,
                                           const UpdateJournalRecord& record) {
  // The publication lock comes before the journal lock; taking them the other way round could
  // deadlock with an operation that follows the usual order.
  auto guard = ZEL_TRY(publication_lock_acquire(handle, std::move(store)));
  // The old record is not read, so a journal that breaks the rules does not stop a new one from
  // replacing it.
  if (!records::update_journal_record_validate(record))
    return refuse(InstallOutcome::Verification, "the record breaks the rules");
  auto lock = take_install_lock(*guard.store, handle.root_path, InstallLock::Journal);
  if (!lock) return refuse(InstallOutcome::Unavailable, "UpdateJournal not taken");
  return write_record(*guard.store, handle, record);
}

Result<void, Outcome> update_journal_clear_offer(const ManagedRootHandle& handle,
                                                 std::shared_ptr<ManagedRootStore> store,
                                                 std::uint64_t release_sequence) {
  auto guard = ZEL_TRY(publication_lock_acquire(handle, std::move(store)));
  const ManagedRootStore& s = *guard.store;
  std::optional<storage::NamedLock> lock;
  auto read = ZEL_TRY(read_locked(s, handle, lock));
  if (!read) return {};
  // With sequence 7 in the journal, a call for 7 may remove it, but a call for 8 gets a conflict
  // and the file stays, as does a record that is installing, blocked or withdrawn.
  const bool untaken_offer = read->state == UpdateJournalState::Available && read->offer_priority &&
                             !read->offer_withdrawn && read->release_sequence == release_sequence;
  if (!untaken_offer) return refuse(InstallOutcome::Conflict, "the journal holds another record");
  // Both locks are still held, so no other lock holder can swap the record between the check above
  // and its removal.
  const auto& root = s.root_directory();
  if (!s.fs().unlinkat(root.fd(), std::string(records::kUpdateJournalFileName).c_str(), 0))
    return refuse(InstallOutcome::Storage);
  return {};
}

Result<void, Outcome> update_journal_unblock(const ManagedRootHandle& handle, const ManagedRootStore& store) {
  std::optional<storage::NamedLock> lock;
  auto read = ZEL_TRY(read_locked(store, handle, lock));
  if (!read) return {};
  UpdateJournalRecord& record = *read;
  // An unaffected record is not rewritten.
  if (!record.restart_required && record.state != UpdateJournalState::Blocked) return {};
  // The flag and the state are cleared separately: a record that is installing with a restart
  // required loses only the flag and stays installing.
  record.restart_required = false;
  if (record.state == UpdateJournalState::Blocked) record.state = UpdateJournalState::Available;
  return write_record(store, handle, record);
}

JournalAdmission update_journal_admits(const ManagedRootHandle& handle, const records::ReleaseManifest& manifest,
                                       const CallerRoot& caller) {
  // Whatever cannot be established, be it the root or the journal's content, counts as a refusal.
  if (!same_root_check(handle, caller)) return JournalAdmission::Refused;
  auto read = update_journal_read(handle);
  if (!read) return JournalAdmission::Refused;
  if (!*read) return JournalAdmission::Admitted;
  const UpdateJournalRecord& record = **read;
  // Checked before the sequences, so a pending rollback refuses even a newer release.
  if (record.state == UpdateJournalState::RollbackPending) return JournalAdmission::Refused;
  if (record.release_sequence < manifest.release_sequence) return JournalAdmission::Admitted;
  // With 9 in the journal and a manifest of 8, the older release is refused only if 9 requires a
  // restart or is critical.
  if (record.release_sequence > manifest.release_sequence) {
    const bool binding = record.restart_required || record.offer_priority == records::UpdatePriority::Critical;
    return binding ? JournalAdmission::Refused : JournalAdmission::Admitted;
  }
  // Equal sequences must also mean the same release; an offer field the record lacks is not
  // compared.
  const bool same = record.version == manifest.version &&
                    (!record.offer_channel || *record.offer_channel == manifest.channel) &&
                    (!record.offer_priority || *record.offer_priority == manifest.update_priority);
  return same ? JournalAdmission::Admitted : JournalAdmission::Refused;
}

Result<void, Outcome> update_journal_write_checked(const ManagedRootHandle& handle,
                                                   const records::ReleaseManifest& manifest, const CallerRoot& caller) {
  auto store = same_root_check(handle, caller);
  if (!store) return refuse(InstallOutcome::Conflict, "another root");
  std::optional<storage::NamedLock> lock;
  auto read = ZEL_TRY(read_locked(*store, handle, lock));
  if (!read) return {};
  auto& record = read;
  // A record of another release is left alone and counts as success, since nothing was due for
  // this one.
  if (record->product_id != manifest.product_id || record->release_sequence != manifest.release_sequence ||
      record->version != manifest.version || (record->offer_channel && *record->offer_channel != manifest.channel) ||
      (record->offer_priority && *record->offer_priority != manifest.update_priority))
    return {};
  if (record->state == UpdateJournalState::Installing) {
    // Unlike update_journal_unblock, this leaves a blocked record without a required restart as it
    // is.
    record->state = UpdateJournalState::Idle;
  } else if (record->state == UpdateJournalState::Blocked && record->restart_required) {
    record->state = UpdateJournalState::Available;
    record->restart_required = false;
  } else {
    return {};
  }
  return write_record(*store, handle, *record);
}

}  // namespace zel::update
