// The blocking steps through which an install job works on the managed root, one after the other
// on the job's thread: claiming the root, recovering an interrupted transaction, telling whether
// the release is already the current install, reading the acceptance floor, checking a resumed
// attempt's intent, the wrappers around staging, preparation and publication, and the undo after
// a failure that began staging. Each step enters the root for its own length and releases every
// lock before it returns.
#pragma once

#include <optional>

#include "update/acceptance_checks.h"
#include "update/recovery.h"
#include "update/staging.h"

namespace zel::update {

Result<std::shared_ptr<InstallJobClaim>, Outcome> install_job_claim_root(
    const ManagedRootContext& context, const InstallAdmission& admission, const records::ReleaseManifest& manifest,
    std::shared_ptr<InstallJobHandle> handle, const ManagedRootLease& lease);

Outcome install_job_recover_step(const ManagedRootContext& context, InstallJobClaim& claim,
                                        const InstallJobHandle& handle, const InstallAdmission& admission,
                                        const records::ReleaseManifest& manifest, const CallerRoot& caller);

struct CurrentRelease {
  ResolvedInstall install;
  InstalledBuildIntent intent;
};
// None when the job's release is not the current install.
Result<std::optional<CurrentRelease>, Outcome> install_job_release_current(
    const ManagedRootContext& context, const records::ReleaseManifest& manifest);

Result<ReleaseExpectation, Outcome> acceptance_floor_read(const ManagedRootContext& context);

// The record of an attempt whose sequence is already accepted; every failure is verification.
Result<PendingIntentRecord, Outcome> install_job_pending_intent_check(const ManagedRootContext& context,
                                                                            const records::ReleaseManifest& manifest,
                                                                            const Baseline& baseline,
                                                                            const InstallAdmission& admission,
                                                                            const InstallJobHandle& handle);

Result<StagedRelease, Outcome> install_job_stage_step(const ManagedRootContext& context, Candidate candidate,
                                                             InstallJobClaim& claim, const InstallJobHandle& handle,
                                                             const CallerRoot& caller);
Result<PreparedPublication, Outcome> install_job_prepare_step(const ManagedRootContext& context,
                                                                     StagedRelease staged, InstallJobClaim& claim,
                                                                     const InstallJobHandle& handle,
                                                                     const CallerRoot& caller,
                                                                     const SettingsBackup& backup);
Result<records::InstalledIdentity, Outcome> install_job_publish_step(
    const ManagedRootContext& context, PreparedPublication prepared, InstallJobClaim& claim,
    const InstallJobHandle& handle, const CallerRoot& caller, const InstallAdmission& admission);

// Undoes a begun staging of the ticket's attempt: marks its transaction abandoned when it is
// still unpublished and releases the attempt, unless a later attempt owns the root.
Outcome install_job_abandon_step(const ManagedRootContext& context, const records::ReleaseManifest& manifest,
                                        const Baseline& baseline, const JournalTicket& ticket,
                                        const ManagedRootLease& lease, const CallerRoot& caller);

}  // namespace zel::update
