// Carrying a verified release into the managed root in three steps of the install job: staging
// writes the executable and its release into a fresh folder under "staging" (or reuses the
// version folder an interrupted attempt of the same release left) and records the transaction;
// preparation backs up the overlay's settings and moves the folder into "versions"; publication
// switches "current.json" through the job's commit gate. Each step re-reads the transaction and
// the accepted sequence and goes on only from exactly what the step before it wrote, so an
// interruption anywhere leaves a state recovery can classify. No step deletes a staging or
// version folder. All three run on the job's thread; lock order: "ManagedJob" (held from staging
// to the end of publication), the current-install record, "ManagedInstall", "UpdateJournal".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "catalog/managed_executable.h"
#include "catalog/pinned_directory.h"
#include "storage/named_lock.h"
#include "update/install_files.h"
#include "update/install_job.h"
#include "update/payload_verification.h"

namespace zel::update {

// Backs up the overlay's settings for the build about to be replaced; false when it failed.
using SettingsBackup = std::function<bool(const catalog::PinnedDirectory& root_directory, const Baseline& baseline)>;

struct StagedRelease {
  std::optional<catalog::HeldExecutable> executable;
  Candidate candidate;
  records::InstalledIdentity identity;
  catalog::PinnedDirectory directory;
  std::string job;
  storage::NamedLock job_lock;
  std::shared_ptr<CurrentInstallRecord> record;
  bool retained = false;
};

struct PreparedPublication {
  StagedRelease staged;
  std::optional<LoadedBuild> baseline;
};

// Binds the job's ticket into its claim once; ok when bound now or before to the same attempt.
Outcome journal_ticket_bind(InstallJobClaim& claim, const JournalTicket& ticket);

// Records the candidate as accepted (floor, digest, a new attempt with its intent) and binds the
// attempt's ticket into it.
Result<void, Outcome> install_attempt_accept(const ManagedRootHandle& handle, VerifiedCandidate& candidate,
                                             const CallerRoot& caller);

Result<StagedRelease, Outcome> managed_install_stage(const ManagedRootContext& context, Candidate candidate,
                                                            InstallJobClaim& claim, const CallerRoot& caller);

Result<PreparedPublication, Outcome> managed_install_prepare_publication(const ManagedRootContext& context,
                                                                                StagedRelease staged,
                                                                                InstallJobClaim& claim,
                                                                                const CallerRoot& caller,
                                                                                const SettingsBackup& backup);

Result<records::InstalledIdentity, Outcome> managed_install_publish(
    const ManagedRootContext& context, PreparedPublication prepared, InstallJobClaim& claim, const CallerRoot& caller,
    const std::optional<InstallAdmission>& admission);

// Removes the folders in "staging" that belong to finished or abandoned attempts: every job's
// folder but the one the transaction still needs (a staged candidate, or one whose intent or
// abandonment is not yet settled and has no version folder to read instead). The caller holds
// "ManagedInstall". Best effort.
void staging_leftovers_remove(const ManagedRootContext& context, const std::optional<records::Transaction>& transaction);

// Removes the version folders of builds that neither are current nor can come back: once the
// transaction stands qualified and no attempt is pending, every folder but the candidate's and
// its previous build's (the one a rollback returns to) goes, so updates keep at most two builds
// on disk. Only folders with the names we give them and holding only our two files are touched,
// each opened without following a link; anything else stays. The caller holds "ManagedInstall".
// Best effort.
void superseded_builds_remove(const ManagedRootContext& context, const std::optional<records::Transaction>& transaction);

}  // namespace zel::update
