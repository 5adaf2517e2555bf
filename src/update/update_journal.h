// The update journal "update-journal.v1.json" in the root directory of the install root: what the
// update runtime last knew about the offered or installing release, kept across restarts. Every
// read and write holds "UpdateJournal"; writes also hold "ManagedInstall" first. A record that
// fails the journal rules is never written and a file that holds one reads as unavailable.
// Blocking calls on the caller's thread; the handle reaches the store weakly, so every operation
// fails once the store is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "records/release_records.h"
#include "records/transaction_records.h"
#include "update/install_locks.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

// A valid record, nothing (no file), or unavailable.
using JournalRead = Result<std::optional<records::UpdateJournalRecord>, Outcome>;

JournalRead update_journal_read(const ManagedRootHandle& handle);

// 1 to 65,536 bytes holding one record that passes the journal rules.
std::optional<records::UpdateJournalRecord> update_journal_parse(std::span<const std::uint8_t> bytes);

// Writes the record; the refusal of the lock, the rules, the size or the write that failed.
Result<void, Outcome> update_journal_write(const ManagedRootHandle& handle, std::shared_ptr<ManagedRootStore> store,
                                           const records::UpdateJournalRecord& record);

// With "ManagedInstall" held by the caller: a record whose release waits for its install (a
// confirm, a restart required) becomes the plain offer of that release again, so nothing installs
// it without the user's word. Ok when done or nothing was waiting.
Result<void, Outcome> update_journal_unblock(const ManagedRootHandle& handle, const ManagedRootStore& store);

// Removes a journal that still holds an untaken offer of this release. Ok when none is left;
// otherwise why a journal file remains: another record (conflict), an unreadable one, or a
// failure.
Result<void, Outcome> update_journal_clear_offer(const ManagedRootHandle& handle,
                                                 std::shared_ptr<ManagedRootStore> store,
                                                 std::uint64_t release_sequence);

enum class JournalAdmission { Admitted, Refused };

// Whether the journal lets this manifest be installed by the caller.
JournalAdmission update_journal_admits(const ManagedRootHandle& handle, const records::ReleaseManifest& manifest,
                                       const CallerRoot& caller);

// After the candidate qualified: installing becomes idle, a blocked offer that waited for a
// restart becomes available. Fails only when that was due and failed.
Result<void, Outcome> update_journal_write_checked(const ManagedRootHandle& handle,
                                                   const records::ReleaseManifest& manifest, const CallerRoot& caller);

}  // namespace zel::update
