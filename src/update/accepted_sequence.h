// The anti-rollback floor "accepted-sequence.v1.json" in the root directory of the install root:
// the highest release ever accepted, its manifest digest, the count of install attempts and the
// attempt under way. A missing file is the start record (floor 0); a file that cannot be read or
// breaks the rules is unavailable as a whole and is never repaired or replaced by a writer, so a
// damaged floor can never read as 0. Every operation holds "UpdateJournal" around its whole
// read-check-write. Blocking calls on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/install_state.h"
#include "records/release_records.h"
#include "records/transaction_records.h"
#include "update/install_locks.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::update {

using Baseline = std::optional<records::InstalledIdentity>;

// Under a held "UpdateJournal": the record, the start record when there is no file, or
// unavailable. Nothing is written back.
Result<records::AcceptedSequence, Outcome> accepted_sequence_read(const ManagedRootStore& store,
                                                                         std::string_view root_path);
// Under a held "UpdateJournal": writes the normalised record (schema 3 or 4, keys sorted);
// verification for a record that breaks the rules, storage when the write failed.
Result<void, Outcome> accepted_sequence_write(const ManagedRootStore& store, std::string_view root_path,
                                              const records::AcceptedSequence& record);

// The floor (0 without a file); the refusal of the lock or the read that failed.
Result<std::uint64_t, Outcome> accepted_floor_read(const ManagedRootHandle& handle);

enum class IntentPresence { None, Present, Unknown };
IntentPresence pending_install_intent_present(const ManagedRootHandle& handle);

// The attempt of the recorded pending intent, none without one; the refusal of the lock or the
// read that failed.
Result<std::optional<std::uint64_t>, Outcome> pending_install_intent_attempt(const ManagedRootHandle& handle);

Result<std::optional<std::string>, Outcome> accepted_manifest_digest_read(const ManagedRootHandle& handle);

// The whole record as one read gives it (the start record without a file); the refusal of the
// lock or the read that failed.
Result<records::AcceptedSequence, Outcome> accepted_record_read(const ManagedRootHandle& handle);

// The ticket of an attempt the record counted already; conflict for one it never counted.
Result<JournalTicket, Outcome> journal_ticket_for_attempt(const ManagedRootHandle& handle, std::uint64_t attempt);

// Begins a recheck attempt of the build that is current and accepted: its ticket, or conflict
// while another attempt is under way or for a build the record does not accept as it stands.
Result<JournalTicket, Outcome> install_attempt_begin(const ManagedRootHandle& handle,
                                                     const records::ReleaseManifest& manifest,
                                                     const records::InstalledIdentity& current,
                                                     const CallerRoot& caller);

struct LoadedInstallIntent {
  records::PendingInstallIntent intent;
  ManagedRootHandle handle;
  ManagedRootGuard guard;
  std::uint64_t sequence = 0;
};

// The recorded intent of this manifest over this baseline; conflict without an intent or for
// another release's.
Result<LoadedInstallIntent, Outcome> pending_install_intent_load(const ManagedRootHandle& handle,
                                                                 const ManagedRootGuard& guard,
                                                                 const records::ReleaseManifest& manifest,
                                                                 const Baseline& baseline);
// Ok while the file still records exactly the loaded intent for this manifest and sequence.
Result<void, Outcome> pending_install_intent_matches(const LoadedInstallIntent& loaded,
                                                     const records::ReleaseManifest& manifest, std::uint64_t sequence);
// Ok while the file still accepts exactly this: the expected intent (or none), the floor at the
// manifest's sequence and the expected digest.
Result<void, Outcome> accepted_sequence_matches(const std::string& expected_digest,
                                                const std::optional<records::PendingInstallIntent>& expected_intent,
                                                const ManagedRootHandle& handle, const ManagedRootGuard& guard,
                                                const records::ReleaseManifest& manifest, std::uint64_t sequence);

// Ends the ticket's attempt after its build qualified.
Result<void, Outcome> pending_install_intent_complete(const ManagedRootHandle& handle,
                                                      const records::ReleaseManifest& manifest,
                                                      const Baseline& baseline, const JournalTicket& ticket,
                                                      const CallerRoot& caller);
// Ends the ticket's attempt whose build did not become current, remembering (schema 4) which
// build stayed. A later attempt's intent is left alone.
Result<void, Outcome> pending_install_intent_release(const ManagedRootHandle& handle,
                                                     const records::ReleaseManifest& manifest,
                                                     const Baseline& baseline, const JournalTicket& ticket,
                                                     const CallerRoot& caller);

// The same for a release known only as an attempt's transaction records it (its sequence and
// manifest digest), when its own record can no longer be read.
Result<void, Outcome> pending_install_intent_release_recorded(const ManagedRootHandle& handle, std::uint64_t sequence,
                                                              std::string_view digest, const Baseline& baseline,
                                                              const JournalTicket& ticket, const CallerRoot& caller);

// A repair put the kept build's executable into a new file: the record (schema 4) that remembers
// `from` as the build that stayed now remembers `to`. Nothing changes when it remembers `to`
// already (a repair finished again after a cut), nor when it remembers no file; conflict when it
// remembers another build.
Result<void, Outcome> retained_launch_move(const ManagedRootHandle& handle, const records::InstalledIdentity& from,
                                           const records::InstalledIdentity& to);

JournalTicket journal_ticket_from_context(const LoadedInstallIntent& loaded);
bool pending_install_intent_eq(const records::PendingInstallIntent& a, const records::PendingInstallIntent& b);

// Whether an install attempt's intent in `record` is still the one its own transaction records:
// the release's digest and the build the attempt began from. A record with no intent, an intent of
// another attempt or of a recheck agrees. One that does not can be neither taken up nor let go.
bool pending_intent_agrees(const records::AcceptedSequence& record, const records::Transaction& transaction);

// Whether `record` still names `installed`, a build below its floor, as the one that stays: the
// intent of the attempt that began from it, else the retained digest of a schema-4 record. A
// record with neither names it only when `older_release` (a schema-2 release, older than both
// names). The launch's acceptance, the opening's mend and the running check ask the same.
bool kept_build_named(const records::AcceptedSequence& record, const records::InstalledIdentity& installed,
                      bool older_release);

// SHA-256 of the identity's canonical text, as retainedLaunchSha256 records it.
std::optional<std::string> installed_identity_sha256(const records::InstalledIdentity& identity);

}  // namespace zel::update
