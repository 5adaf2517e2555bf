// An install job as the other parties see it: whether it is still the current job (bound to the
// sign-in session generation it started under, not cancelled), whether its candidate's admission
// still holds (30 whole seconds of the steady clock), the gates through which it may switch the
// current pointer, its claim on the managed root and its forward-only progress. Also the tables
// that turn a failed install outcome into a job error and a diagnostics code.
// Threads: any. Effects that must not interleave with a sign-in or sign-out run under the
// session cell's lock; lock order: session lock, then the job record's progress lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/pinned_files.h"
#include "core/clock.h"
#include "core/enum_table.h"
#include "core/poisonable_mutex.h"
#include "core/watch.h"
#include "records/enumerations.h"
#include "records/release_records.h"
#include "update/install_outcome.h"
#include "update/managed_root_store.h"

namespace zel::auth {
class SessionGeneration;
}

namespace zel::update {

enum class ManagedJobState : std::uint8_t {
  Checking = 0,
  Downloading = 1,
  Verifying = 2,
  Staging = 3,
  AwaitingExit = 4,
  Publishing = 5,
  CheckingHealth = 6,
  Installed = 7,
  Cancelled = 8,
  Failed = 9,
};
inline constexpr EnumTable<ManagedJobState, 10> kManagedJobStateWords{{{
    {ManagedJobState::Checking, "checking"},
    {ManagedJobState::Downloading, "downloading"},
    {ManagedJobState::Verifying, "verifying"},
    {ManagedJobState::Staging, "staging"},
    {ManagedJobState::AwaitingExit, "awaitingExit"},
    {ManagedJobState::Publishing, "publishing"},
    {ManagedJobState::CheckingHealth, "checkingHealth"},
    {ManagedJobState::Installed, "installed"},
    {ManagedJobState::Cancelled, "cancelled"},
    {ManagedJobState::Failed, "failed"},
}}};
inline constexpr bool is_terminal(ManagedJobState state) { return state >= ManagedJobState::Installed; }

enum class ManagedJobError : std::uint8_t {
  Disabled = 0,
  Denied = 1,
  Stale = 2,
  Conflict = 3,
  Verification = 4,
  Storage = 5,
  SettingsBackup = 6,
  RecoveryFailed = 7,
  RepairRequired = 8,
  Unavailable = 9,
  RateLimited = 10,
  Transport = 11,
  ServiceUnavailable = 12,
  InvalidResponse = 13,
};
inline constexpr EnumTable<ManagedJobError, 14> kManagedJobErrorWords{{{
    {ManagedJobError::Disabled, "disabled"},
    {ManagedJobError::Denied, "denied"},
    {ManagedJobError::Stale, "stale"},
    {ManagedJobError::Conflict, "conflict"},
    {ManagedJobError::Verification, "verification"},
    {ManagedJobError::Storage, "storage"},
    {ManagedJobError::SettingsBackup, "settingsBackup"},
    {ManagedJobError::RecoveryFailed, "recoveryFailed"},
    {ManagedJobError::RepairRequired, "repairRequired"},
    {ManagedJobError::Unavailable, "unavailable"},
    {ManagedJobError::RateLimited, "rateLimited"},
    {ManagedJobError::Transport, "transport"},
    {ManagedJobError::ServiceUnavailable, "serviceUnavailable"},
    {ManagedJobError::InvalidResponse, "invalidResponse"},
}}};

// A failed outcome as a job error and as a diagnostics code; none for ok. Verification becomes
// the code Invalid: the job error keeps the word, the journal says what was wrong.
std::optional<ManagedJobError> job_error_of(InstallOutcome outcome);
std::optional<records::DiagnosticCode> diagnostic_code_of(InstallOutcome outcome);
// A job error as its diagnostics code (the same name).
records::DiagnosticCode diagnostic_code_of(ManagedJobError error);

inline constexpr std::uint64_t kNoGeneration = UINT64_MAX;

// The job's claim to be current.
struct InstallJobHandle {
  std::shared_ptr<auth::SessionGeneration> session;
  std::shared_ptr<Watch<bool>> cancel = std::make_shared<Watch<bool>>(false);
  std::uint64_t generation = kNoGeneration;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> committed{false};
};

std::shared_ptr<InstallJobHandle> install_job_handle_new(std::shared_ptr<auth::SessionGeneration> session,
                                                         std::uint64_t generation);
// Not cancelled (flag or signal), a generation, an unpoisoned cell at that generation.
Outcome install_job_current_check(const InstallJobHandle& handle);
// Ok for no handle or a committed one; otherwise the currency test without the cancel signal.
Outcome install_job_handle_check(const InstallJobHandle* handle);
Outcome install_job_handle_current(const InstallJobHandle& handle);
// The check as the catalog's file steps take it: true while the job may go on.
catalog::JobHandleCheck job_handle_check_of(std::shared_ptr<InstallJobHandle> handle);

// A candidate's admission, valid for 30 whole seconds of the steady clock.
struct InstallAdmission {
  std::string manifest_sha256;
  Clock::SteadyTime admitted_at;
  std::shared_ptr<auth::SessionGeneration> session;
  std::uint64_t generation = kNoGeneration;
};

Outcome install_admission_check(const Clock& clock, const InstallAdmission& admission,
                                       const records::ReleaseManifest& manifest, const InstallJobHandle& handle);

// Runs body under the session cell's lock while generation is the cell's: unavailable when the
// cell is poisoned, conflict when the generation moved on, else the body's answer.
Outcome session_locked(auth::SessionGeneration& session, std::uint64_t generation,
                              const std::function<Outcome()>& body);

// What a publication commits with.
struct CommitContext {
  std::shared_ptr<InstallJobHandle> handle;
  std::optional<InstallAdmission> admission;
  records::ReleaseManifest manifest;
};

// Under the session lock: the handle committed or current, the admission checked twice, then the
// replacement step; the handle becomes committed only when the step succeeded. Recovery's gate
// needs an admission (none is conflict); the publish step's checks one when the job has one.
Outcome publication_commit_gate(const Clock& clock, const CommitContext& commit,
                                       const catalog::CommitStep& step);
Outcome publication_commit_gate_optional(const Clock& clock, const CommitContext& commit,
                                                const catalog::CommitStep& step);
// The gates as the pointer writers take them.
catalog::PublicationGate publication_gate_of(const Clock& clock, CommitContext commit, bool admission_required);

struct InstallJobClaim {
  std::shared_ptr<CurrentInstallRecord> record;
  std::uint64_t number = 0;
  std::shared_ptr<InstallJobHandle> handle;
  std::shared_ptr<ManagedRootStore> store;
  OnceSlot<JournalTicket> ticket;
};

// Under the record's lock, then the session lock: the job current, the store open for its
// generation with an active user and the job's registration, then the record's claim counter
// moves on.
Result<std::shared_ptr<InstallJobClaim>, Outcome> install_job_claim_take(
    std::shared_ptr<InstallJobHandle> handle, const std::shared_ptr<ManagedRootStore>& store,
    std::uint64_t store_generation, std::shared_ptr<CurrentInstallRecord> record, const ManagedRootLease& lease);

// Sets the cancelled flag under the session lock: ok (with whether the job had not committed),
// or unavailable / conflict.
struct CancelAnswer {
  Outcome outcome = InstallOutcome::Ok;
  bool was_not_committed = false;
};
CancelAnswer install_job_cancel_request(InstallJobHandle& handle);

struct ManagedJobProgress {
  std::uint64_t release_sequence = 0;
  std::uint64_t job_generation = 0;
  ManagedJobState state = ManagedJobState::Checking;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> expected_bytes;
  std::optional<ManagedJobError> error;
  // With an error: what is known of its cause (the disk refuses writes, …); None when nothing more.
  OutcomeCause cause = OutcomeCause::None;
  friend bool operator==(const ManagedJobProgress&, const ManagedJobProgress&) = default;
};

// {"productKey","releaseSequence","jobGeneration","state","receivedBytes","expectedBytes","error"?,"reason"?}
std::string managed_job_progress_json(const ManagedJobProgress& progress);

// The job's shared record: the published progress and what feeds it.
class InstallJobRecord {
 public:
  InstallJobRecord(std::shared_ptr<InstallJobHandle> handle, ManagedJobProgress initial,
                   std::shared_ptr<ManagedRootLease> lease = nullptr);

  // The job's right to re-enter the managed root; required at its start and at every admission.
  const std::shared_ptr<ManagedRootLease>& lease() const { return lease_; }
  // The job thread ended with an unrecovered error.
  std::atomic<bool>& panicked() { return panicked_; }
  // The job entered staging: a failure must be undone.
  std::atomic<bool>& staged() { return staged_; }
  // Keeps a health launch's live session (its child may still run) for as long as the record
  // lives; at most one. False when one is already parked or the lock is poisoned.
  bool park_outcome(std::shared_ptr<void> session);
  // Whether an outcome is parked (also true when its lock is poisoned: nothing can be proven).
  bool outcome_pending();

  const std::shared_ptr<InstallJobHandle>& handle() const { return handle_; }
  // The last published snapshot; it only moves forward.
  const std::shared_ptr<Watch<ManagedJobProgress>>& progress() const { return progress_; }
  const std::shared_ptr<Watch<bool>>& abort_signal() const { return abort_; }
  bool aborted() const { return aborted_.load(); }

  void publish_state(ManagedJobState state, std::optional<ManagedJobError> error);
  // Publishes the failed end, with what is known of its cause, and keeps where it was decided;
  // false when the job had ended already.
  bool publish_failed(ManagedJobError error, const Origin& origin, OutcomeCause cause = OutcomeCause::None);
  // Where the published failure was decided; none before a failed end.
  std::optional<Origin> failure_origin();
  // One received chunk of the artifact; published at most every 100 ms. Aborts the download at
  // 2^53 bytes, on a declared total other than the expected length, or past the expected length.
  void download_progress(std::uint64_t chunk, std::optional<std::uint64_t> declared_total, Clock::SteadyTime now);
  Result<ManagedJobProgress, ManagedJobError> snapshot();

 private:
  struct Fields {
    ManagedJobProgress progress;
    std::optional<Clock::SteadyTime> last_download_publication;
    std::optional<Origin> failure;
  };
  void offer(const ManagedJobProgress& snapshot);
  void abort_download();

  std::shared_ptr<InstallJobHandle> handle_;
  std::shared_ptr<ManagedRootLease> lease_;
  std::atomic<bool> panicked_{false};
  std::atomic<bool> staged_{false};
  PoisonableMutex<std::shared_ptr<void>> parked_;
  std::shared_ptr<Watch<ManagedJobProgress>> progress_;
  std::shared_ptr<Watch<bool>> abort_ = std::make_shared<Watch<bool>>(false);
  std::atomic<bool> aborted_{false};
  PoisonableMutex<Fields> fields_;
  std::mutex offer_lock_;  // makes the forward-only rule atomic with the replacement
};

}  // namespace zel::update
