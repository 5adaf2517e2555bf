/*
 * Keeps the accepted-sequence record: the greatest accepted release and its digest, the attempt
 * counter, the pending intent and the digest of the build kept for launch. Functions that take a
 * root handle go through with_record, which reads the record and runs a body under one hold of
 * "UpdateJournal", so a decision and the write that follows it cannot be split by another holder
 * of that lock. An attempt gets a ticket with its number, its intent is loaded and matched again
 * before use, and it ends by being completed or released. accepted_sequence_read and
 * accepted_sequence_write do not take the lock themselves.
 */
#include "update/accepted_sequence.h"

#include <filesystem>
#include <limits>

#include "records/installed_identity.h"
#include "storage/atomic_file.h"
#include "storage/digest.h"
#include "update/install_locks.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

using records::AcceptedSequence;
using records::PendingInstallIntent;

// The last attempt number. Counting past it would wrap to 0 and break the comparisons that tell a
// later attempt from an earlier one.
constexpr std::uint64_t kMaxAttempt = std::numeric_limits<std::uint64_t>::max();

// Two empty baselines are equal: an install that began from no build matches only another such.
bool same_baseline(const records::InstallBaseline& recorded, const Baseline& given) {
  return recorded.identity == given;
}

// Runs body(store, record) under "UpdateJournal" with a valid read; the refusal of whichever
// part of it failed.
template <class Body>
auto with_record(const ManagedRootHandle& handle, Body body)
    -> Result<decltype(body(std::declval<ManagedRootStore&>(), std::declval<AcceptedSequence&>())), Outcome> {
  // The handle does not keep the store alive; this does until the body has returned. It is
  // declared before the lock, so the lock is released while the store still exists.
  auto store = handle.store.lock();
  // Refusals as unexpected values: a body may itself answer a Result, which a refusal would
  // otherwise convert into as well.
  if (!store) return unexpected(Outcome(InstallOutcome::Unavailable, "the store is gone"));
  auto lock = take_install_lock(*store, handle.root_path, InstallLock::Journal);
  if (!lock) return unexpected(Outcome(InstallOutcome::Unavailable, "UpdateJournal not taken"));
  auto record = ZEL_TRY(accepted_sequence_read(*store, handle.root_path));
  // The body works on a local copy of the record: changes reach the disk only if it calls
  // accepted_sequence_write, and a refusal before that leaves the file as it was.
  return body(*store, record);
}

// The same for a body that answers a Result of its own: the first refusal, or its answer.
template <class Body>
auto decide_on_record(const ManagedRootHandle& handle, Body body)
    -> decltype(body(std::declval<ManagedRootStore&>(), std::declval<AcceptedSequence&>())) {
  // Two layers of result: this takes off the one with_record adds for the store, lock and read,
  // and leaves the body's own answer, refusal or not.
  auto answer = ZEL_TRY(with_record(handle, body));
  return answer;
}

// The release's digest for a step on a ticket's intent, once the caller and the ticket are of
// this root.
Result<std::string, Outcome> ticket_step_digest(const ManagedRootHandle& handle, const records::ReleaseManifest& manifest,
                                                const JournalTicket& ticket, const CallerRoot& caller) {
  // Both must hold: a ticket carries just an attempt number, and the same number in another root
  // would name a different attempt.
  if (!same_root_check(handle, caller) || !journal_store_same_root(ticket, handle))
    return refuse(InstallOutcome::Conflict, "another root");
  auto digest = release_manifest_sha256(manifest);
  if (!digest) return refuse(InstallOutcome::Verification, "the release has no digest");
  return std::move(*digest);
}

}  // namespace

Result<AcceptedSequence, Outcome> accepted_sequence_read(const ManagedRootStore& store,
                                                                std::string_view root_path) {
  auto bytes = root_record_read(store, root_path, records::kAcceptedSequenceFileName, records::kAcceptedSequenceMaxBytes);
  if (!bytes) return refuse(InstallOutcome::Unavailable, "the file cannot be read");
  // A missing file is no failure: it stands for a root where nothing has been accepted yet.
  if (!*bytes) return records::accepted_sequence_start();
  auto record = records::deserialize_accepted_sequence(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  // A damaged record is refused and not replaced by the start record, which would forget the floor
  // and the attempt counter.
  if (!record || !records::accepted_sequence_check(*record))
    return refuse(InstallOutcome::Unavailable, "the record breaks the rules");
  return std::move(*record);
}

Result<void, Outcome> accepted_sequence_write(const ManagedRootStore& store, std::string_view root_path,
                                              const AcceptedSequence& record) {
  auto text = records::accepted_sequence_text(record);
  // The size limit is the one accepted_sequence_read uses, so a record too long to be read back is
  // refused before it replaces the old one.
  if (!text || text->size() > records::kAcceptedSequenceMaxBytes)
    return refuse(InstallOutcome::Verification, "the record breaks the rules");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!root_record_write(store, root_path, records::kAcceptedSequenceFileName, bytes))
    return refuse(InstallOutcome::Storage);
  return {};
}

// A snapshot: the lock is released before the caller sees the value, so a later step that depends
// on it must check the record again.
Result<std::uint64_t, Outcome> accepted_floor_read(const ManagedRootHandle& handle) {
  return with_record(handle, [](ManagedRootStore&, AcceptedSequence& r) { return r.greatest_accepted_sequence; });
}

// A failed read is Unknown, not None, so that a caller does not take an unreadable record for a
// root without an intent.
IntentPresence pending_install_intent_present(const ManagedRootHandle& handle) {
  auto present = with_record(handle, [](ManagedRootStore&, AcceptedSequence& r) { return r.pending.has_value(); });
  if (!present) return IntentPresence::Unknown;
  return *present ? IntentPresence::Present : IntentPresence::None;
}

// An error means the record could not be read; an empty value means it was read and holds no
// intent.
Result<std::optional<std::uint64_t>, Outcome> pending_install_intent_attempt(const ManagedRootHandle& handle) {
  return with_record(handle, [](ManagedRootStore&, AcceptedSequence& r) -> std::optional<std::uint64_t> {
    if (!r.pending) return std::nullopt;
    return r.pending->attempt;
  });
}

Result<std::optional<std::string>, Outcome> accepted_manifest_digest_read(const ManagedRootHandle& handle) {
  return with_record(handle, [](ManagedRootStore&, AcceptedSequence& r) { return r.highest_accepted_manifest_sha256; });
}

Result<AcceptedSequence, Outcome> accepted_record_read(const ManagedRootHandle& handle) {
  return with_record(handle, [](ManagedRootStore&, AcceptedSequence& r) { return std::move(r); });
}

// Shows that the attempt was recorded at some time, not that it is still pending. With
// last_attempt 5, attempt 3 gets a ticket and attempt 6 is refused; completing or releasing
// compares the number with the intent later.
Result<JournalTicket, Outcome> journal_ticket_for_attempt(const ManagedRootHandle& handle, std::uint64_t attempt) {
  return decide_on_record(handle, [&](ManagedRootStore&, AcceptedSequence& r) -> Result<JournalTicket, Outcome> {
    if (r.last_attempt < attempt) return refuse(InstallOutcome::Conflict, "an attempt never recorded");
    return JournalTicket{handle.root_path, handle.store, attempt, handle.generation};
  });
}

// Begins a recheck of the build that is already accepted, so the floor and its digest stay as they
// are. The current build, the manifest and the record must all name the same sequence, and no
// other intent may be pending.
Result<JournalTicket, Outcome> install_attempt_begin(const ManagedRootHandle& handle,
                                                     const records::ReleaseManifest& manifest,
                                                     const records::InstalledIdentity& current,
                                                     const CallerRoot& caller) {
  if (!same_root_check(handle, caller)) return refuse(InstallOutcome::Conflict, "another root");
  auto digest = release_manifest_sha256(manifest);
  if (!digest) return refuse(InstallOutcome::Verification, "the release has no digest");
  return decide_on_record(handle, [&](ManagedRootStore& store, AcceptedSequence& r) -> Result<JournalTicket, Outcome> {
    if (r.pending) return refuse(InstallOutcome::Conflict, "an attempt is under way");
    if (r.greatest_accepted_sequence != current.release_sequence ||
        r.greatest_accepted_sequence != manifest.release_sequence || r.highest_accepted_manifest_sha256 != digest)
      return refuse(InstallOutcome::Conflict, "not the accepted build");
    if (r.last_attempt == kMaxAttempt) return refuse(InstallOutcome::Unavailable, "no attempt number left");
    ++r.last_attempt;
    // The baseline is the build under recheck itself; installed_build_intent_read relies on that.
    r.pending = PendingInstallIntent{*digest, records::InstallBaseline{current}, r.last_attempt,
                                     records::InstallPurpose::Recheck};
    // Written before the ticket is handed out, so a ticket's number is already on disk. If the
    // write fails, no ticket is answered.
    ZEL_TRY(accepted_sequence_write(store, handle.root_path, r));
    return JournalTicket{handle.root_path, handle.store, r.last_attempt, handle.generation};
  });
}

// Keeps the intent together with the handle, the guard and the floor it was read at, for
// pending_install_intent_matches to compare later. The guard is not tested here but there.
Result<LoadedInstallIntent, Outcome> pending_install_intent_load(const ManagedRootHandle& handle,
                                                                 const ManagedRootGuard& guard,
                                                                 const records::ReleaseManifest& manifest,
                                                                 const Baseline& baseline) {
  auto digest = release_manifest_sha256(manifest);
  if (!digest) return refuse(InstallOutcome::Verification, "the release has no digest");
  return decide_on_record(handle, [&](ManagedRootStore&, AcceptedSequence& r) -> Result<LoadedInstallIntent, Outcome> {
    if (!r.pending) return refuse(InstallOutcome::Conflict, "no intent recorded");
    if (r.greatest_accepted_sequence != manifest.release_sequence || r.pending->manifest_sha256 != *digest ||
        !same_baseline(r.pending->baseline, baseline))
      return refuse(InstallOutcome::Conflict, "another release's intent");
    return LoadedInstallIntent{*r.pending, handle, guard, r.greatest_accepted_sequence};
  });
}

Result<void, Outcome> pending_install_intent_matches(const LoadedInstallIntent& loaded,
                                                     const records::ReleaseManifest& manifest, std::uint64_t sequence) {
  if (!managed_root_guard_matches(loaded.handle, loaded.guard)) return refuse(InstallOutcome::Conflict, "another root");
  // Not tested on its own: a missing digest does not equal the intent's digest, so it ends in the
  // same Conflict as a changed release.
  auto digest = release_manifest_sha256(manifest);
  return decide_on_record(loaded.handle, [&](ManagedRootStore&, AcceptedSequence& r) -> Result<void, Outcome> {
    if (r.greatest_accepted_sequence == loaded.sequence && loaded.sequence == sequence &&
        sequence == manifest.release_sequence && digest == loaded.intent.manifest_sha256 && r.pending &&
        pending_install_intent_eq(*r.pending, loaded.intent))
      return {};
    return refuse(InstallOutcome::Conflict, "the intent changed");
  });
}

// Checks the accepted release as well as the intent. An empty expected_intent demands that none is
// pending; it does not mean that any will do.
Result<void, Outcome> accepted_sequence_matches(const std::string& expected_digest,
                                                const std::optional<PendingInstallIntent>& expected_intent,
                                                const ManagedRootHandle& handle, const ManagedRootGuard& guard,
                                                const records::ReleaseManifest& manifest, std::uint64_t sequence) {
  if (!managed_root_guard_matches(handle, guard)) return refuse(InstallOutcome::Conflict, "another root");
  auto digest = release_manifest_sha256(manifest);
  return decide_on_record(handle, [&](ManagedRootStore&, AcceptedSequence& r) -> Result<void, Outcome> {
    // The presence test comes first and keeps *expected_intent from being read when it is empty.
    const bool same_intent = r.pending.has_value() == expected_intent.has_value() &&
                             (!r.pending || pending_install_intent_eq(*r.pending, *expected_intent));
    if (same_intent && sequence == manifest.release_sequence && sequence == r.greatest_accepted_sequence &&
        digest == expected_digest && r.highest_accepted_manifest_sha256 == expected_digest)
      return {};
    return refuse(InstallOutcome::Conflict, "the accepted release changed");
  });
}

// Stricter than releasing: the intent must still be there under exactly the ticket's attempt
// number, so completing a second time answers Conflict. The attempt counter and the retained
// launch digest stay as they are.
Result<void, Outcome> pending_install_intent_complete(const ManagedRootHandle& handle,
                                                      const records::ReleaseManifest& manifest,
                                                      const Baseline& baseline, const JournalTicket& ticket,
                                                      const CallerRoot& caller) {
  const auto digest = ZEL_TRY(ticket_step_digest(handle, manifest, ticket, caller));
  return decide_on_record(handle, [&](ManagedRootStore& store, AcceptedSequence& r) -> Result<void, Outcome> {
    if (!r.pending || r.pending->attempt != ticket.attempt ||
        r.greatest_accepted_sequence != manifest.release_sequence || r.pending->manifest_sha256 != digest ||
        !same_baseline(r.pending->baseline, baseline))
      return refuse(InstallOutcome::Conflict, "not the ticket's intent");
    r.pending.reset();
    return accepted_sequence_write(store, handle.root_path, r);
  });
}

Result<void, Outcome> pending_install_intent_release(const ManagedRootHandle& handle,
                                                     const records::ReleaseManifest& manifest,
                                                     const Baseline& baseline, const JournalTicket& ticket,
                                                     const CallerRoot& caller) {
  const auto digest = ZEL_TRY(ticket_step_digest(handle, manifest, ticket, caller));
  return pending_install_intent_release_recorded(handle, manifest.release_sequence, digest, baseline, ticket, caller);
}

// Gives up an attempt by the recorded sequence and digest, for a caller without the manifest.
// Claims the record contradicts are refused first; then a record that has moved on counts as
// success without a write. With floor 12 and last_attempt 7, a ticket of attempt 6 for sequence 11
// succeeds, while attempt 8 or sequence 13 is a Conflict.
Result<void, Outcome> pending_install_intent_release_recorded(const ManagedRootHandle& handle, std::uint64_t sequence,
                                                              std::string_view digest, const Baseline& baseline,
                                                              const JournalTicket& ticket, const CallerRoot& caller) {
  if (!same_root_check(handle, caller) || !journal_store_same_root(ticket, handle))
    return refuse(InstallOutcome::Conflict, "another root");
  return decide_on_record(handle, [&](ManagedRootStore& store, AcceptedSequence& r) -> Result<void, Outcome> {
    if (ticket.attempt > r.last_attempt)
      return refuse(InstallOutcome::Conflict, "an attempt never recorded");
    if (r.greatest_accepted_sequence < sequence)
      return refuse(InstallOutcome::Conflict, "the release was never accepted");
    if (r.greatest_accepted_sequence > sequence) return {};
    // No intent counts as released, so a release may be repeated after an interruption.
    if (!r.pending || r.pending->attempt > ticket.attempt) return {};  // a later attempt owns the record
    if (r.pending->attempt < ticket.attempt) return refuse(InstallOutcome::Conflict, "an earlier attempt's intent");
    if (r.pending->manifest_sha256 != digest || !same_baseline(r.pending->baseline, baseline))
      return refuse(InstallOutcome::Conflict, "not the ticket's intent");
    // While the intent is pending, its baseline names the build that stays launchable. Clearing
    // the intent loses that name, so schema version 4 carries it over as a digest for
    // kept_build_named. A recheck leaves the existing digest alone, and without a baseline there
    // is no build to name.
    if (r.schema_version == 4 && r.pending->purpose != records::InstallPurpose::Recheck) {
      if (baseline) {
        auto retained = installed_identity_sha256(*baseline);
        if (!retained) return refuse(InstallOutcome::Verification, "the kept build has no digest");
        r.retained_launch_sha256 = *retained;
      } else {
        r.retained_launch_sha256.reset();
      }
    }
    // Goes out in the same write as the retained digest, so no record is written that has lost the
    // one without gaining the other.
    r.pending.reset();
    return accepted_sequence_write(store, handle.root_path, r);
  });
}

Result<void, Outcome> retained_launch_move(const ManagedRootHandle& handle, const records::InstalledIdentity& from,
                                           const records::InstalledIdentity& to) {
  const auto was = installed_identity_sha256(from);
  const auto now = installed_identity_sha256(to);
  if (!was || !now) return refuse(InstallOutcome::Verification, "a build has no digest");
  return decide_on_record(handle, [&](ManagedRootStore& store, AcceptedSequence& r) -> Result<void, Outcome> {
    if (r.schema_version != 4 || r.pending || !r.retained_launch_sha256) return {};  // it names no file
    // Tested before the comparison with the old build, so that repeating a finished move succeeds
    // instead of answering Conflict.
    if (*r.retained_launch_sha256 == *now) return {};
    if (*r.retained_launch_sha256 != *was) return refuse(InstallOutcome::Conflict, "another build stayed");
    r.retained_launch_sha256 = *now;
    return accepted_sequence_write(store, handle.root_path, r);
  });
}

// Takes the attempt from the loaded intent without reading the record, so the ticket may already
// be out of date; the steps that use it check again.
JournalTicket journal_ticket_from_context(const LoadedInstallIntent& loaded) {
  return {loaded.handle.root_path, loaded.handle.store, loaded.intent.attempt, loaded.handle.generation};
}

// A field added to the intent has to be compared here too, or a change to it would go unnoticed by
// both matching functions.
bool pending_install_intent_eq(const PendingInstallIntent& a, const PendingInstallIntent& b) {
  return a.attempt == b.attempt && a.manifest_sha256 == b.manifest_sha256 && a.purpose == b.purpose &&
         a.baseline.identity == b.baseline.identity;
}

// True also when the record has nothing to say about this transaction. With intent 7 pending, a
// transaction of attempt 6 agrees whatever its digest; one of attempt 7 must have the same digest
// and the same previous build.
bool pending_intent_agrees(const records::AcceptedSequence& record, const records::Transaction& transaction) {
  const auto& intent = record.pending;
  if (!intent || intent->purpose == records::InstallPurpose::Recheck || intent->attempt != transaction.attempt)
    return true;
  return transaction.manifest_sha256 == intent->manifest_sha256 &&
         transaction.previous.identity == intent->baseline.identity;
}

// Asks the sources in a fixed order: a pending intent decides alone, even in a schema version 4
// record that holds a retained digest; then that digest; and for earlier records, which name no
// build, the caller's older_release.
bool kept_build_named(const records::AcceptedSequence& record, const records::InstalledIdentity& installed,
                      bool older_release) {
  if (record.pending) return record.pending->baseline.identity == installed;
  if (record.schema_version == 4) {
    auto retained = installed_identity_sha256(installed);
    // The first test matters: if the identity had no digest and the record named no build, two
    // empty values would compare equal and the build would pass.
    return retained && record.retained_launch_sha256 == retained;
  }
  return older_release;
}

// The digest covers the serialized text, so a change in how an identity is written would stop
// stored retained digests from matching the same build.
std::optional<std::string> installed_identity_sha256(const records::InstalledIdentity& identity) {
  auto text = records::serialize_installed_identity(identity);
  if (!text) return std::nullopt;
  return storage::to_hex(storage::sha256_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())));
}

}  // namespace zel::update
