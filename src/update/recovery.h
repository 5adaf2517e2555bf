// Picking up after an interruption: recovery reads the install transaction and, by its phase,
// proves the root's files consistent, completes the interrupted publication (under the job's
// commit gate when a job asks), rolls a failed build back, or stops with the outcome that tells
// the caller a repair is needed. It never deletes or moves a folder and never guesses. Rollback
// puts "current.json" back on the previous build (or removes it after a first install) and ends
// the attempt in the accepted sequence. Blocking calls on the job's thread (or the opening's);
// recovery holds the current-install record and "ManagedInstall" for its whole run.
#pragma once

#include <optional>

#include "update/install_files.h"
#include "update/install_job.h"
#include "update/install_locks.h"

namespace zel::update {

struct RecoveryOutcome {
  std::optional<records::InstalledIdentity> identity;
  std::uint64_t floor = 0;
  bool unpublished = false;
  bool has_current = false;
};

// The current build with the accepted floor, which must not lie below it.
Result<RecoveryOutcome, Outcome> current_install_with_floor(const ManagedRootContext& context, bool unpublished);

// What a job passes so that recovery may finish its interrupted publication.
struct JobInformation {
  InstallJobClaim& claim;
  InstallAdmission admission;
  records::ReleaseManifest manifest;
};

Result<RecoveryOutcome, Outcome> managed_install_recover(const ManagedRootContext& context,
                                                                const CallerRoot& caller,
                                                                const std::optional<JobInformation>& job);

// An attempt cut off before its pointer moved (phase staged, intent or directory, "current.json"
// still on the build before it) that no job is at work on ends as abandoned: its intent
// released, the floor as it is, the build before it kept. Ok when there is no such attempt;
// conflict while a job holds "ManagedJob". For a removal, which must not wait for a job that may
// never come. Caller holds the current-install record.
Outcome unpublished_attempt_abandon(const ManagedRootContext& context);

// Ends the pending intent of the transaction's own attempt, as the transaction names its release
// (sequence and digest) and the build it began from; the floor stays where the attempt set it.
Outcome transaction_intent_release(const ManagedRootContext& context, const records::Transaction& t);

// The same for an attempt left staged only, at the opening: a later job stages its candidate
// anew, so nothing is lost, while the intent it holds would keep the user's Repair and Remove
// app from the build before it whenever no job comes (its job failed, its release is gone).
Outcome staged_attempt_abandon(const ManagedRootContext& context);

// A build whose qualification was recorded while its intent was not yet completed (the launcher
// stopped, or a record failed, between the two): the intent is completed as the qualification
// would have, since nothing else ever takes it up. Ok when there is no such attempt. At the
// opening, in its exclusive section.
Outcome qualified_attempt_complete(const ManagedRootContext& context);

// A rollback left pending (a fault of the file layer met it, or the launcher stopped) is done at
// the opening, in its exclusive section, whether or not a job ever takes the attempt up again: a
// job may never come (its release left the feed) and the pending attempt would hold the user's
// checks and removal meanwhile. Ok when no rollback is pending; otherwise as the rollback.
Outcome pending_rollback_finish(const ManagedRootContext& context);

// From rollback_pending: the pointer back on the previous build (or removed), the phase
// rolled_back (or absence_restored) written, the attempt released. When the previous build no
// longer verifies, the candidate the pointer names stays and the phase is qualified (its intent
// completed): the caller reports the failed check. Caller holds "ManagedInstall".
Outcome managed_install_rollback(const ManagedRootContext& context, records::Transaction& transaction,
                                        const CallerRoot& caller);

// Proves a finished rollback and releases its attempt when that was not done yet.
Outcome rollback_confirm(const ManagedRootContext& context, const records::Transaction& transaction,
                                const CallerRoot& caller);

}  // namespace zel::update
