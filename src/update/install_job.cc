/*
 * Decides whether an install job may still act and commit, and keeps the progress shown to others.
 * The currency checks compare the handle's generation with its session cell; the commit gates, the
 * claim and the cancel request decide inside session_locked, so they exclude one another on that
 * cell. A successful commit sets the handle's committed flag, which waives the currency test in
 * the checks that read it. Progress is changed under the record's field lock, copied, and handed
 * to offer once that lock is released.
 */
#include "update/install_job.h"

#include <chrono>
#include <limits>

#include "auth/auth_service.h"
#include "records/json_writer.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

// Exclusive limit: a running total of exactly 2^53 already aborts the download, so the largest
// count ever stored is 2^53 - 1.
constexpr std::uint64_t kMaxProgressBytes = std::uint64_t{1} << 53;
// Compared after truncation to whole seconds: an age of 29.999 s counts as 29 and passes, 30.000 s
// is refused.
constexpr auto kAdmissionLifetime = std::chrono::seconds(30);
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Not cancelled (flag only), a generation, an unpoisoned cell at that generation.
bool session_current(const InstallJobHandle& handle) {
  // The session pointer is tested before it is dereferenced. A handle left at the default
  // kNoGeneration is refused whatever value the cell holds.
  return !handle.cancelled.load() && handle.generation != kNoGeneration && handle.session &&
         !handle.session->poisoned() && handle.session->value() == handle.generation;
}

// Common body of both publication gates. The checks, the replacement step and the committed flag
// share one hold of the session lock, so the generation that was checked is the one the step
// commits under.
Outcome commit_gate(const Clock& clock, const CommitContext& commit, const catalog::CommitStep& step,
                           bool admission_required) {
  if (!commit.handle || !commit.handle->session) return InstallOutcome::Conflict;
  if (admission_required && !commit.admission) return InstallOutcome::Conflict;
  InstallJobHandle& handle = *commit.handle;
  return session_locked(*handle.session, handle.generation, [&]() -> Outcome {
    // A committed handle skips the cancel and currency test, so a cancel that arrived after the
    // first commit does not stop a later one of the same job. session_locked has still matched the
    // generation.
    if (!handle.committed.load() && !session_current(handle)) return InstallOutcome::Conflict;
    if (commit.admission) {
      // Each pass reads the clock before it hashes the manifest, so only the second pass counts
      // the time the first one spent. An admission that reaches 30 s during the first hashing is
      // refused by the second pass.
      for (int i = 0; i < 2; ++i) {
        const Outcome checked = install_admission_check(clock, *commit.admission, commit.manifest, handle);
        if (checked != InstallOutcome::Ok) return checked;
      }
    }
    if (!step()) return InstallOutcome::Storage;
    // Set only after the step succeeded and still under the session lock. A cancel request takes
    // the same lock, so it finds the job either before the step and uncommitted, or after it and
    // committed.
    handle.committed = true;
    return InstallOutcome::Ok;
  });
}

}  // namespace

std::optional<ManagedJobError> job_error_of(InstallOutcome outcome) {
  // Indexed by the outcome's numeric value, so the entries must stay in the order of the
  // InstallOutcome enumerators; a value of 6 or more gives none.
  static constexpr std::array<ManagedJobError, 6> kTable = {
      ManagedJobError::Unavailable, ManagedJobError::Verification,   ManagedJobError::Conflict,
      ManagedJobError::Storage,     ManagedJobError::SettingsBackup, ManagedJobError::RepairRequired};
  const auto index = static_cast<std::size_t>(outcome);
  if (index >= kTable.size()) return std::nullopt;
  return kTable[index];
}

std::optional<records::DiagnosticCode> diagnostic_code_of(InstallOutcome outcome) {
  using records::DiagnosticCode;
  // Same index order as the job error table, with a different word at index 1: Invalid here,
  // Verification there. The overload for ManagedJobError keeps Verification, so the two routes to
  // a code are not interchangeable.
  static constexpr std::array<DiagnosticCode, 6> kTable = {DiagnosticCode::Unavailable, DiagnosticCode::Invalid,
                                                           DiagnosticCode::Conflict,    DiagnosticCode::Storage,
                                                           DiagnosticCode::SettingsBackup,
                                                           DiagnosticCode::RepairRequired};
  const auto index = static_cast<std::size_t>(outcome);
  if (index >= kTable.size()) return std::nullopt;
  return kTable[index];
}

records::DiagnosticCode diagnostic_code_of(ManagedJobError error) {
  using records::DiagnosticCode;
  switch (error) {
    case ManagedJobError::Disabled: return DiagnosticCode::Disabled;
    case ManagedJobError::Denied: return DiagnosticCode::Denied;
    case ManagedJobError::Stale: return DiagnosticCode::Stale;
    case ManagedJobError::Conflict: return DiagnosticCode::Conflict;
    case ManagedJobError::Verification: return DiagnosticCode::Verification;
    case ManagedJobError::Storage: return DiagnosticCode::Storage;
    case ManagedJobError::SettingsBackup: return DiagnosticCode::SettingsBackup;
    case ManagedJobError::RecoveryFailed: return DiagnosticCode::RecoveryFailed;
    case ManagedJobError::RepairRequired: return DiagnosticCode::RepairRequired;
    case ManagedJobError::Unavailable: return DiagnosticCode::Unavailable;
    case ManagedJobError::RateLimited: return DiagnosticCode::RateLimited;
    case ManagedJobError::Transport: return DiagnosticCode::Transport;
    case ManagedJobError::ServiceUnavailable: return DiagnosticCode::ServiceUnavailable;
    case ManagedJobError::InvalidResponse: return DiagnosticCode::InvalidResponse;
  }
  // Reached only by a value outside the named enumerators. Leaving out a default label lets a
  // compiler warn when a new enumerator has no case.
  return DiagnosticCode::Unavailable;
}

// The cancel watch and both flags start from their member defaults. A null session is accepted
// here, and session_current then refuses the handle.
std::shared_ptr<InstallJobHandle> install_job_handle_new(std::shared_ptr<auth::SessionGeneration> session,
                                                         std::uint64_t generation) {
  auto handle = std::make_shared<InstallJobHandle>();
  handle->session = std::move(session);
  handle->generation = generation;
  return handle;
}

Outcome install_job_current_check(const InstallJobHandle& handle) {
  // The flag and the watch are both read because install_job_cancel_request sets only the flag.
  // The committed flag is not consulted, so unlike install_job_handle_current this refuses a
  // committed job whose session has moved on.
  if (handle.cancelled.load() || handle.cancel->read().value) return InstallOutcome::Conflict;
  return session_current(handle) ? InstallOutcome::Ok : InstallOutcome::Conflict;
}

Outcome install_job_handle_check(const InstallJobHandle* handle) {
  if (handle == nullptr) return InstallOutcome::Ok;
  return install_job_handle_current(*handle);
}

Outcome install_job_handle_current(const InstallJobHandle& handle) {
  if (handle.committed.load()) return InstallOutcome::Ok;
  return session_current(handle) ? InstallOutcome::Ok : InstallOutcome::Conflict;
}

catalog::JobHandleCheck job_handle_check_of(std::shared_ptr<InstallJobHandle> handle) {
  // The check shares ownership of the handle, so it stays usable after the job has let go of it.
  // Made from an empty handle it answers true every time.
  return [handle = std::move(handle)] { return install_job_handle_check(handle.get()) == InstallOutcome::Ok; };
}

Outcome install_admission_check(const Clock& clock, const InstallAdmission& admission,
                                       const records::ReleaseManifest& manifest, const InstallJobHandle& handle) {
  // Read first, so the time this call spends on the digest is not part of the age it judges.
  const Clock::SteadyTime now = clock.steady_now();
  // Being committed waives only this test, and with it the cancel flag; the next one still wants
  // the cell at the admission's generation.
  if (!handle.committed.load() && !session_current(handle)) return InstallOutcome::Conflict;
  // The cells are compared by pointer: an admission from another cell that happens to stand at the
  // same generation number is refused.
  if (!admission.session || admission.session != handle.session || admission.generation == kNoGeneration ||
      admission.generation != handle.generation || admission.session->poisoned() ||
      admission.session->value() != admission.generation)
    return InstallOutcome::Conflict;
  auto digest = release_manifest_sha256(manifest);
  if (!digest) return InstallOutcome::Verification;
  // Ties the admission to one manifest, so it cannot be used to commit a different release.
  if (*digest != admission.manifest_sha256) return InstallOutcome::Conflict;
  // A clock reading at or before the admission counts as age zero and is accepted.
  const auto elapsed = now > admission.admitted_at ? now - admission.admitted_at : Clock::SteadyTime::duration::zero();
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kAdmissionLifetime ? InstallOutcome::Ok
                                                                                        : InstallOutcome::Conflict;
}

Outcome session_locked(auth::SessionGeneration& session, std::uint64_t generation,
                              const std::function<Outcome()>& body) {
  if (session.poisoned()) return InstallOutcome::Unavailable;
  // Stays empty when the cell did not run the body. That tells a refusal by the cell from one by
  // the body, whose own answer is never passed to the cell because the lambda returns true either
  // way.
  std::optional<Outcome> answered;
  (void)session.commit_if_current(generation, [&] {
    answered = body();
    return true;
  });
  if (answered) return *answered;
  // Poisoning is asked again because it may have happened after the first test, and it must be
  // told apart from a generation that moved on.
  return session.poisoned() ? InstallOutcome::Unavailable : InstallOutcome::Conflict;
}

Outcome publication_commit_gate(const Clock& clock, const CommitContext& commit,
                                       const catalog::CommitStep& step) {
  return commit_gate(clock, commit, step, true);
}

Outcome publication_commit_gate_optional(const Clock& clock, const CommitContext& commit,
                                                const catalog::CommitStep& step) {
  return commit_gate(clock, commit, step, false);
}

catalog::PublicationGate publication_gate_of(const Clock& clock, CommitContext commit, bool admission_required) {
  // The clock is captured by reference and must outlive the gate; the commit context is owned by
  // it. The reason for a refusal is lost here, since every outcome but Ok becomes false.
  return [&clock, commit = std::move(commit), admission_required](const catalog::CommitStep& step) {
    return commit_gate(clock, commit, step, admission_required) == InstallOutcome::Ok;
  };
}

// Nests the record's, the session's and the store's lock, in that order; the store's is released
// before the counter moves. The claim's number is the counter's new value: with the counter at 4
// the claim gets 5 and the record keeps 5.
Result<std::shared_ptr<InstallJobClaim>, Outcome> install_job_claim_take(
    std::shared_ptr<InstallJobHandle> handle, const std::shared_ptr<ManagedRootStore>& store,
    std::uint64_t store_generation, std::shared_ptr<CurrentInstallRecord> record, const ManagedRootLease& lease) {
  if (!handle || !handle->session || !store || !record) return refuse(InstallOutcome::Conflict);
  std::shared_ptr<InstallJobClaim> claim;
  // The record's lock before the session's: the publication and the health step hold the record
  // while their commit gate takes the session lock. Its poisoning is answered only after the
  // session and store checks, as when it was taken last.
  auto fields = record->lock().lock();
  const Outcome outcome = session_locked(*handle->session, handle->generation, [&]() -> Outcome {
    // The stricter check is used, so a cancel sent only through the watch also stops the claim.
    if (install_job_current_check(*handle) != InstallOutcome::Ok) return InstallOutcome::Conflict;
    {
      auto state = store->lock().lock();
      if (!state) return InstallOutcome::Unavailable;
      const auto& s = **state;
      // The lease's generation is compared as well as the store's, so a lease from another opening
      // is refused even when the store itself is the expected one.
      if (s.generation != store_generation || s.closing || s.closed || s.registration_lost || s.active_users == 0 ||
          lease.generation != store_generation || !s.registrations.contains(lease.registration))
        return InstallOutcome::Conflict;
    }
    if (!fields) return InstallOutcome::Unavailable;
    // One more increment would wrap to 0 and let numbers repeat, so an exhausted counter refuses
    // before a claim is built.
    if ((*fields)->claim_counter == std::numeric_limits<std::uint64_t>::max()) return InstallOutcome::Unavailable;
    claim = std::make_shared<InstallJobClaim>();
    claim->record = record;
    claim->number = ++(*fields)->claim_counter;
    claim->handle = handle;
    claim->store = store;
    return InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return claim;
}

CancelAnswer install_job_cancel_request(InstallJobHandle& handle) {
  if (!handle.session) return {InstallOutcome::Unavailable, false};
  bool was_not_committed = false;
  // The committed flag is read under the lock that commit_gate sets it under. If it is still
  // false, the cancelled flag set just before makes any later first commit fail. The cancel watch
  // is left alone, so this wakes nobody waiting on it.
  const Outcome outcome = session_locked(*handle.session, handle.generation, [&]() -> Outcome {
    handle.cancelled = true;
    was_not_committed = !handle.committed.load();
    return InstallOutcome::Ok;
  });
  // With an outcome other than Ok the body did not run, and false then says nothing about whether
  // the job committed.
  return {outcome, was_not_committed};
}

std::string managed_job_progress_json(const ManagedJobProgress& progress) {
  records::JsonWriter w;
  w.begin_object();
  w.key("productKey");
  w.string(kManagedProductId);
  w.key("releaseSequence");
  w.unsigned_integer(progress.release_sequence);
  w.key("jobGeneration");
  w.unsigned_integer(progress.job_generation);
  w.key("state");
  w.string(kManagedJobStateWords.to_string(progress.state));
  w.key("receivedBytes");
  w.unsigned_integer(progress.received_bytes);
  // This key is written even when the length is unknown, as null, whereas error and reason are
  // left out when they do not apply.
  w.key("expectedBytes");
  if (progress.expected_bytes) {
    w.unsigned_integer(*progress.expected_bytes);
  } else {
    w.null();
  }
  if (progress.error) {
    w.key("error");
    w.string(kManagedJobErrorWords.to_string(*progress.error));
    if (progress.cause != OutcomeCause::None) {
      w.key("reason");
      w.string(kOutcomeCauseWords.to_string(progress.cause));
    }
  }
  w.end_object();
  // Text the writer cannot hand over becomes an empty string, which is not JSON.
  return std::move(w).take_text().value_or(std::string());
}

InstallJobRecord::InstallJobRecord(std::shared_ptr<InstallJobHandle> handle, ManagedJobProgress initial,
                                   std::shared_ptr<ManagedRootLease> lease)
    : handle_(std::move(handle)),
      lease_(std::move(lease)),
      progress_(std::make_shared<Watch<ManagedJobProgress>>(initial)),
      fields_(Fields{initial, std::nullopt}) {}

bool InstallJobRecord::park_outcome(std::shared_ptr<void> session) {
  auto parked = parked_.lock();
  // Refuses for a poisoned lock and for a slot already in use; the parked session is never
  // replaced.
  if (!parked || **parked) return false;
  **parked = std::move(session);
  return true;
}

bool InstallJobRecord::outcome_pending() {
  auto parked = parked_.lock();
  return !parked || **parked != nullptr;
}

// Snapshots are taken under the field lock but offered after its release, so two threads can
// arrive here in reverse order. A snapshot of 500 bytes that comes after 800 was published is
// dropped.
void InstallJobRecord::offer(const ManagedJobProgress& next) {
  std::lock_guard lock(offer_lock_);
  const ManagedJobProgress published = progress_->read().value;
  // States are compared by enumerator value, so Verifying (2) cannot follow Staging (3), and a new
  // state has to be numbered by its place in the sequence.
  if (is_terminal(published.state) || next.state < published.state ||
      next.received_bytes < published.received_bytes || next == published)
    return;
  discard_failure(progress_->set(next), "a closed watch has no reader left");
}

void InstallJobRecord::abort_download() {
  // Set before the signal: a watcher woken by it reads this flag, and finding it still false would
  // go on waiting.
  aborted_ = true;
  discard_failure(abort_->set(true), "a closed watch has no reader left");
}

// The first terminal state stays, and later calls change nothing. The order among the earlier
// states is enforced in offer, not here. Passing no error clears one set before.
void InstallJobRecord::publish_state(ManagedJobState state, std::optional<ManagedJobError> error) {
  ManagedJobProgress snapshot;
  {
    auto fields = fields_.lock();
    if (!fields || is_terminal((*fields)->progress.state)) return;
    (*fields)->progress.state = state;
    (*fields)->progress.error = error;
    snapshot = (*fields)->progress;
  }
  offer(snapshot);
}

// State, error, cause and origin change under one lock, so a reader never sees a failure without
// its origin. The result tells the caller that this call ended the job, which lets the failure be
// reported once.
bool InstallJobRecord::publish_failed(ManagedJobError error, const Origin& origin, OutcomeCause cause) {
  ManagedJobProgress snapshot;
  {
    auto fields = fields_.lock();
    if (!fields || is_terminal((*fields)->progress.state)) return false;
    (*fields)->progress.state = ManagedJobState::Failed;
    (*fields)->progress.error = error;
    (*fields)->progress.cause = cause;
    (*fields)->failure = origin;
    snapshot = (*fields)->progress;
  }
  offer(snapshot);
  return true;
}

std::optional<Origin> InstallJobRecord::failure_origin() {
  auto fields = fields_.lock();
  if (!fields) return std::nullopt;
  return (*fields)->failure;
}

void InstallJobRecord::download_progress(std::uint64_t chunk, std::optional<std::uint64_t> declared_total,
                                         Clock::SteadyTime now) {
  std::optional<ManagedJobProgress> snapshot;
  bool abort = false;
  {
    auto fields = fields_.lock();
    if (!fields || is_terminal((*fields)->progress.state)) return;
    ManagedJobProgress& p = (*fields)->progress;
    const std::uint64_t received = p.received_bytes;
    // The first test keeps the addition from wrapping. A chunk refused here is not added to the
    // count.
    if (chunk > std::numeric_limits<std::uint64_t>::max() - received || received + chunk >= kMaxProgressBytes) {
      abort = true;
    } else {
      const std::uint64_t sum = received + chunk;
      p.received_bytes = sum;
      // The new count is already stored at this point. With 1000 expected, 900 received and a
      // chunk of 200, the fields hold 1100 and the download aborts without publishing. A declared
      // total also aborts when no length is expected, because an empty optional differs from any
      // number.
      if ((declared_total && p.expected_bytes != declared_total) || (p.expected_bytes && sum > *p.expected_bytes)) {
        abort = true;
      } else if (auto& last = (*fields)->last_download_publication;
                 !last || (now >= *last && now - *last >= kProgressInterval)) {
        // The first chunk is published at once. After a publication at 0 ms, a chunk at 60 ms is
        // only counted and one at 100 ms publishes both. Bytes still held back at the end go out
        // with the next publish_state.
        last = now;
        snapshot = p;
      }
    }
  }
  // The lock is released before anyone is woken.
  if (abort) abort_download();
  if (snapshot) offer(*snapshot);
}

// Reads the fields rather than the watch, so it may be ahead of the published progress by chunks
// held back by the interval.
Result<ManagedJobProgress, ManagedJobError> InstallJobRecord::snapshot() {
  auto fields = fields_.lock();
  if (!fields) return unexpected(ManagedJobError::Unavailable);
  return (*fields)->progress;
}

}  // namespace zel::update
