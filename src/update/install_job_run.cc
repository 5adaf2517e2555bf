/*
 * Carries one install job from its start signal to its published end, on a thread of its own.
 * install_job_spawn creates the thread, which waits on a channel; once started, install_steps goes
 * from admission through claim, recovery, download, staging and publication to the health check,
 * or turns to a recheck when the release is already current. Its result goes to install_job_end,
 * which undoes staged work if nothing was committed and publishes the terminal state. Long
 * operations run beside watcher threads, and the handle is tested again between steps because the
 * session may have moved on meanwhile.
 */
#include "update/install_job_run.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/auth_service.h"
#include "auth/install_preflight.h"
#include "os/refusal.h"
#include "update/diagnostics_journal.h"
#include "update/health_check.h"
#include "update/job_steps.h"
#include "update/managed_root_store.h"
#include "update/write_failure.h"

namespace zel::update {
namespace {

using records::DiagnosticCode;
using records::DiagnosticStage;

// --- waiting for the first change of several signals ---------------------------------------------

struct Signal {
  // Answers the version to pass as the next since, or the error that ended the wait.
  std::function<Result<std::uint64_t, SyncError>(std::uint64_t since, std::stop_token stop)> wait;
  // The version the caller has already taken into account.
  std::uint64_t since = 0;
};

template <class T>
Signal signal_of(const std::shared_ptr<const Watch<T>>& watch) {
  // The closure holds the watch, so it lives as long as the waiting thread needs it. The version
  // is read when the signal is made, so only later changes count; a caller that looked at the
  // state earlier must put its own older version into since.
  return {[watch](std::uint64_t since, std::stop_token stop) -> Result<std::uint64_t, SyncError> {
            auto changed = watch->wait_changed(since, kNoDeadline, std::move(stop));
            if (!changed) return unexpected(changed.error());
            return changed->version;
          },
          watch->read().version};
}

// One waiting thread per signal. `on_change(index, closed)` runs on that thread at every change
// (once at a close); answering true ends that signal's watch.
class SignalWatch {
 public:
  // The callback can run on several of these threads at once and has to do its own locking.
  SignalWatch(std::vector<Signal> signals, std::function<bool(std::size_t index, bool closed)> on_change)
      : on_change_(std::move(on_change)) {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      threads_.emplace_back([this, i, signal = std::move(signals[i])](std::stop_token stop) {
        std::uint64_t since = signal.since;
        while (true) {
          auto changed = signal.wait(since, stop);
          if (!changed) {
            // Only a close is passed on. A requested stop, or another error, ends the thread
            // without a callback.
            if (changed.error() == SyncError::Closed) on_change_(i, true);
            return;
          }
          since = *changed;
          if (on_change_(i, false)) return;
        }
      });
    }
  }
  ~SignalWatch() {
    // All threads are asked to stop before the first is joined, so their waits end side by side
    // and not one after another. Clearing the vector joins them, so a callback must never destroy
    // its own watch.
    for (auto& thread : threads_) thread.request_stop();
    threads_.clear();
  }

 private:
  std::function<bool(std::size_t, bool)> on_change_;
  std::vector<std::jthread> threads_;
};

struct FirstChange {
  std::size_t index = 0;
  bool closed = false;
};

// Blocks until one of the signals changes or closes; none at the deadline.
std::optional<FirstChange> wait_first_change(std::vector<Signal> signals, Clock::SteadyTime deadline) {
  std::mutex mutex;
  std::condition_variable woken;
  std::optional<FirstChange> first;
  // Declared after the mutex, the condition and the result, so its threads are joined before those
  // are destroyed. The lock below is declared later still and is released before that join;
  // otherwise a callback waiting for the mutex could never finish.
  SignalWatch watch(std::move(signals), [&](std::size_t index, bool closed) {
    {
      std::lock_guard lock(mutex);
      // The earliest change is kept when several signals fire together.
      if (!first) first = FirstChange{index, closed};
    }
    woken.notify_all();
    // One event per signal is enough, so each watching thread ends after its first.
    return true;
  });
  std::unique_lock lock(mutex);
  woken.wait_until(lock, deadline, [&] { return first.has_value(); });
  return first;
}

// Runs the operation on this thread while the signals are watched: a closed one ends the race
// as unavailable, a change after which the handle is no longer current as stale, and (with
// `abort`) a change while the record's aborted flag is set as verification. The operation is
// stopped through its token when the race ends that way; the race's verdict then wins.
template <class Operation>
auto raced(const InstallJobHandle& handle, InstallJobRecord* abort, std::vector<Signal> signals, Operation operation)
    -> std::pair<std::optional<ManagedJobError>, decltype(operation(std::stop_token{}))> {
  std::stop_source source;
  std::mutex mutex;
  std::optional<ManagedJobError> verdict;
  auto result = [&] {
    // Lives only inside this lambda: its threads are joined before the result is handed out, so
    // the verdict can no longer change when it is read below.
    SignalWatch watch(std::move(signals), [&](std::size_t, bool closed) {
      std::optional<ManagedJobError> found;
      if (closed) {
        found = ManagedJobError::Unavailable;
      } else if (install_job_handle_check(&handle) != InstallOutcome::Ok) {
        found = ManagedJobError::Stale;
      } else if (abort != nullptr && abort->aborted()) {
        found = ManagedJobError::Verification;
      }
      // A change that fits none of the three cases is not an ending, and this signal stays
      // watched.
      if (!found) return false;
      {
        std::lock_guard lock(mutex);
        if (!verdict) verdict = found;
      }
      // Asked for outside the mutex, because stop callbacks registered on the token run on this
      // very thread.
      source.request_stop();
      return true;
    });
    // Runs even if a verdict has already been reached; the operation learns of it through its
    // token.
    return operation(source.get_token());
  }();
  std::lock_guard lock(mutex);
  return {verdict, std::move(result)};
}

// --- the job's steps ------------------------------------------------------------------------------

using JobResult = HealthStepResult;

// Whether a stage's event may wait for the next one's write: the first steps' (the start and the
// candidate's authentication and admission) change no install record and wait on nothing outside,
// so their events are written together with the next, once, instead of one write of the journal
// each. Every other event is written at once, with those held before it, in their order: the
// recovery's before it may change a record, the download's before the first byte is asked for.
bool held_for_next(DiagnosticStage which, std::optional<DiagnosticCode> code) {
  // An event with a code tells of a failure and must not wait for a next event that may never
  // come.
  if (code) return false;
  return which == DiagnosticStage::Started || which == DiagnosticStage::Authenticate ||
         which == DiagnosticStage::CandidateAdmission;
}

void stage(InstallJob& job, DiagnosticStage which, std::optional<DiagnosticCode> code = std::nullopt) {
  const ManagedRootStore& store = *job.context->store();
  // The time is taken now and not at the write, so held events keep their own times. On the usual
  // path Started, Authenticate and two CandidateAdmission events are held, and Recover writes all
  // five in one append.
  job.unwritten_stages.push_back({diagnostics_unix_ms(store.clock()), which, code, std::nullopt});
  if (held_for_next(which, code)) return;
  install_diagnostics_append(store.fs(), store.clock(), store.root_directory().path(), job.unwritten_stages);
  job.unwritten_stages.clear();
}

CallerRoot caller_of(const InstallJob& job, const InstallJobRecord& record) {
  return {job.context->handle().root_path, record.lease()};
}

// The order is relied on: index 0 is the cancel watch, 1 the session, and callers append their own
// signal as index 2.
std::vector<Signal> session_signals(const InstallJobHandle& handle) {
  return {signal_of<bool>(handle.cancel), signal_of<std::uint64_t>(handle.session->subscribe())};
}

// Cancelled, or no longer the session's job: the job's end reports it as cancelled.
bool cancelled_or_gone(const InstallJobHandle& handle) {
  // Ignores the committed flag; install_job_end comes here only after it has dealt with a
  // committed job.
  return handle.cancelled.load() || handle.generation == kNoGeneration || handle.session->poisoned() ||
         handle.session->value() != handle.generation;
}

// The build that is current now (none when nothing is installed).
Result<Baseline, Outcome> current_identity(const ManagedRootContext& context) {
  Baseline identity;
  const Outcome outcome = managed_root_exclusive(context, IdleRequirement::NotRequired, [&](ExclusiveScope&) -> Outcome {
    auto current = current_install_resolve(context);
    if (!current) return current.error();
    // With nothing installed the default identity is kept and returned, which is not an error.
    if (*current) identity = (*current)->identity;
    return InstallOutcome::Ok;
  });
  if (outcome != InstallOutcome::Ok) return unexpected(outcome);
  return identity;
}

// Waits while a build of the current install is reserved or running; ok at idle. The job shows
// that it waits for the overlay to exit only once it does.
Outcome await_exit(const InstallJob& job, InstallJobRecord& record) {
  const InstallJobHandle& handle = *record.handle();
  // Subscribed before the state is first read, so a change that falls between the read and the
  // wait is newer than the version waited from and is not lost.
  auto subscription = current_install_subscribe(*job.context);
  if (!subscription) return subscription.error();
  std::shared_ptr<const Watch<std::uint64_t>> changes = subscription->changes;
  while (true) {
    // The session signals only wake the loop; this test, repeated at each pass, is what ends it
    // for a cancel or a sign-out.
    if (install_job_handle_check(&handle) != InstallOutcome::Ok) return InstallOutcome::Conflict;
    auto state = current_install_state_read(*job.context);
    if (!state) return state.error();
    if (*state == UserRunState::Idle) return InstallOutcome::Ok;
    if (*state == UserRunState::Unknown) return InstallOutcome::Unavailable;
    record.publish_state(ManagedJobState::AwaitingExit, std::nullopt);
    std::vector<Signal> signals = session_signals(handle);
    signals.push_back(signal_of<std::uint64_t>(changes));
    // Replaces the version signal_of just read, which could already include a change made after
    // the state was looked at.
    signals.back().since = subscription->version;
    // A whole day without a signal ends the job as unavailable instead of starting another wait.
    auto first = wait_first_change(std::move(signals), std::chrono::steady_clock::now() + std::chrono::hours(24));
    if (!first || first->closed) return InstallOutcome::Unavailable;
    // Taken before the state is read again, so a change after that read wakes the next wait.
    subscription->version = changes->read().version;
  }
}

// The recheck's wait for an overlay the user started from the current install; the job shows
// that it waits only once it does.
std::optional<JobResult> child_wait(const InstallJob& job, InstallJobRecord& record) {
  // An empty answer means the overlay is idle and the health step may go on; a value is the job's
  // final result.
  const InstallJobHandle& handle = *record.handle();
  const Clock& clock = *job.services.clock;
  const Clock::SteadyTime deadline = clock.steady_now() + job.services.child_wait;
  const JobResult interrupted{HealthStepResult::Deferred{HealthDeferral::Interrupted}};
  auto subscription = current_install_subscribe(*job.context);
  if (!subscription) return step_failed(subscription.error());
  std::shared_ptr<const Watch<std::uint64_t>> changes = subscription->changes;
  while (true) {
    // Reads the cancel watch as well as the flag and gives no waiver to a committed handle, which
    // makes it stricter than the test in await_exit.
    if (handle.cancelled.load() || handle.cancel->read().value) return interrupted;
    if (handle.generation == kNoGeneration || handle.session->poisoned() ||
        handle.session->value() != handle.generation) {
      return interrupted;
    }
    if (!job.context->store()->open_for(job.context->handle().generation)) return interrupted;
    if (clock.steady_now() >= deadline) return interrupted;
    auto state = current_install_state_read(*job.context);
    if (!state) return step_failed(state.error());
    // Asked a second time because reading the state may itself run past the deadline; even an idle
    // answer then comes too late.
    if (clock.steady_now() >= deadline) return interrupted;
    if (*state == UserRunState::Unknown) return JobResult{HealthStepResult::Deferred{HealthDeferral::BootstrapUnavailable}};
    if (*state == UserRunState::Idle) return std::nullopt;
    record.publish_state(ManagedJobState::AwaitingExit, std::nullopt);
    std::vector<Signal> signals = session_signals(handle);
    signals.push_back(signal_of<std::uint64_t>(changes));
    signals.back().since = subscription->version;
    // The wait follows the steady clock; the deadline is read from the job's clock at each pass.
    const auto left = deadline - clock.steady_now();
    // A timeout is not treated as an end here. The next pass compares the job's own clock with the
    // deadline and waits again if that has not been reached.
    auto first = wait_first_change(std::move(signals), std::chrono::steady_clock::now() + left);
    if (first && first->closed) {
      // Index 2 is the install's change watch, added after the two session signals; a close of
      // either of those counts as an interruption.
      return first->index == 2 ? JobResult{HealthStepResult::Deferred{HealthDeferral::BootstrapUnavailable}}
                               : interrupted;
    }
    subscription->version = changes->read().version;
  }
}

// The claim is null when the job's slot was never filled. The manifest is passed from the job
// itself, so the job must outlive the health step.
HealthStepInputs health_inputs(const InstallJob& job, const InstallJobRecord& record) {
  auto* claim = job.claim.get();
  return HealthStepInputs{job.context,        *job.manifest, claim ? *claim : nullptr, job.services.auth,
                          job.services.health_launcher, caller_of(job, record)};
}

// R1 to R3: the build that is already current, checked again.
JobResult recheck_path(InstallJob& job, InstallJobRecord& record) {
  InstallJobHandle& handle = *record.handle();
  stage(job, DiagnosticStage::CurrentHealthPreparation);
  auto* claim = job.claim.get();
  if (!claim) return step_failed(ManagedJobError::Unavailable);
  // Works on the claim the job has already taken, so the recheck is only reachable after
  // install_steps has filled the slot.
  auto prepared = managed_install_health_prepare(*job.context, *job.manifest, **claim, handle, caller_of(job, record));
  if (!prepared) {
    const Outcome outcome = prepared.error();
    stage(job, DiagnosticStage::CurrentHealthPreparation, diagnostic_code_of(outcome));
    // These two outcomes become a deferral and the rest a failure. install_job_end finishes a
    // deferral without trying to undo anything.
    if (outcome == InstallOutcome::Unavailable || outcome == InstallOutcome::Conflict) {
      return {HealthStepResult::Deferred{HealthDeferral::Interrupted}};
    }
    return step_failed(outcome);
  }
  stage(job, DiagnosticStage::ChildWait);
  if (auto ended = child_wait(job, record)) return *ended;
  return install_job_health_step(health_inputs(job, record), record, *prepared);
}

// Returns at the first step that fails and undoes nothing itself. What install_job_end needs for
// that is left in the job and the record (claim, baseline, staged flag), so each must be set
// before the step that may have to be undone.
JobResult install_steps(InstallJob& job, InstallJobRecord& record) {
  const ManagedRootContext& context = *job.context;
  InstallJobHandle& handle = *record.handle();
  const records::ReleaseManifest& manifest = *job.manifest;
  const CallerRoot caller = caller_of(job, record);

  if (!record.lease()) return step_failed(ManagedJobError::Unavailable);
  if (install_job_handle_check(&handle) != InstallOutcome::Ok) return step_failed(ManagedJobError::Stale);

  stage(job, DiagnosticStage::Authenticate);
  auto authenticated = release_manifest_admit(context, manifest);
  if (!authenticated) return step_failed(ManagedJobError::Verification);
  // The download and the payload checks use this authenticated copy of the manifest, shared
  // because several steps hold it.
  const ManifestRef admitted = std::make_shared<const records::ReleaseManifest>(std::move(*authenticated));

  // An admission lasts 30 seconds, so it is not carried through the job: the claim, the recovery,
  // the pending intent check and the publication each get a fresh one.
  auto first = install_job_admit_candidate(job, record);
  if (!first) return step_failed(first.error());
  auto claimed = install_job_claim_root(context, *first, manifest, record.handle(), *record.lease());
  if (!claimed) return step_failed(write_failure_told(context, claimed.error()));
  // Kept in the job so that install_job_end can reach the claim's ticket; a slot that does not
  // take the value ends the job as a conflict.
  if (!job.claim.set(*claimed)) return step_failed(ManagedJobError::Conflict);
  InstallJobClaim& claim = **claimed;

  auto second = install_job_admit_candidate(job, record);
  if (!second) return step_failed(second.error());
  stage(job, DiagnosticStage::Recover);
  if (const Outcome recovered = install_job_recover_step(context, claim, handle, *second, manifest, caller);
      recovered != InstallOutcome::Ok) {
    return step_failed(write_failure_told(context, recovered));
  }

  // Read only after recovery, which may change an install record. The abandon step is later given
  // this same baseline.
  auto current = current_identity(context);
  if (!current) return step_failed(current.error());
  const Baseline baseline = *current;
  if (!job.baseline.set(baseline)) return step_failed(ManagedJobError::Conflict);

  auto current_release = install_job_release_current(context, manifest);
  if (!current_release) return step_failed(current_release.error());
  // The release is already current: nothing is downloaded or staged, only its health is checked
  // again.
  if (*current_release) return recheck_path(job, record);

  // The download, raced against cancellation, the session and the job's own abort.
  stage(job, DiagnosticStage::Download);
  record.publish_state(ManagedJobState::Downloading, std::nullopt);
  if (!job.feed_release) return step_failed(ManagedJobError::Verification, "the job has no feed entry");
  std::vector<Signal> signals = session_signals(handle);
  // The abort watch lets download_progress, which runs inside the operation, stop its own transfer
  // through the race.
  signals.push_back(signal_of<bool>(record.abort_signal()));
  auto [interrupted, payload] = raced(handle, &record, std::move(signals), [&](std::stop_token stop) {
    return official_release_download(job.services.transport, *job.feed_release, admitted, manifest.version, record,
                                     *job.services.clock, {}, std::move(stop));
  });
  // The verdict goes before the payload: a download that completed is still dropped when the
  // session changed or the byte count was refused.
  if (interrupted) return step_failed(*interrupted);
  if (!payload) {
    // A download that ended before the race saw why: a sign-out or a cancel that came meanwhile
    // still says so. A transfer cut short, or a system out of threads, says nothing of the
    // artifact; only bytes that came and are not the release's fail its verification.
    if (install_job_handle_check(&handle) != InstallOutcome::Ok) return step_failed(ManagedJobError::Stale);
    if (payload.error() == DownloadFailure::NoThreads) return step_failed(ManagedJobError::Unavailable, kNoThreadsReason);
    if (payload.error() == DownloadFailure::Cut) {
      return step_failed(ManagedJobError::Unavailable, "the artifact download was cut short");
    }
    return step_failed(ManagedJobError::Verification, "the artifact download failed");
  }

  // The watchers ended with the download, so a sign-out or an abort on the very last chunk may
  // have gone unseen by them; both are asked for once more.
  if (install_job_handle_current(handle) != InstallOutcome::Ok) return step_failed(ManagedJobError::Stale);
  if (record.aborted()) return step_failed(ManagedJobError::Verification);
  auto expectation = acceptance_floor_read(context);
  if (!expectation) return step_failed(ManagedJobError::Verification);
  // A placeholder refusal; each branch below either assigns a real result or returns.
  CandidateResult candidate = refuse(InstallOutcome::Verification);
  // With the floor at 7 and this release at 7, the payload is verified against a pending intent,
  // and that check needs a fresh admission. With the floor at 6 it is verified against the floor
  // and the baseline alone.
  if (expectation->floor == manifest.release_sequence) {
    auto third = install_job_admit_candidate(job, record);
    if (!third) return step_failed(third.error());
    auto pending = install_job_pending_intent_check(context, manifest, baseline, *third, handle);
    if (!pending) return step_failed(ManagedJobError::Verification);
    candidate = pending_payload_verify(std::move(*payload), admitted, *expectation, std::move(*pending));
  } else {
    candidate = downloaded_payload_verify(std::move(*payload), admitted, *expectation, baseline);
  }
  if (!candidate) return step_failed(ManagedJobError::Verification, candidate.error().origin());
  if (install_job_handle_current(handle) != InstallOutcome::Ok) return step_failed(ManagedJobError::Stale);

  stage(job, DiagnosticStage::StagePayload);
  record.publish_state(ManagedJobState::Staging, std::nullopt);
  // Set before the step and not after it: a staging that fails halfway may leave something behind,
  // and install_job_end abandons an attempt only when this flag is set.
  record.staged() = true;
  auto staged = install_job_stage_step(context, std::move(*candidate), claim, handle, caller);
  if (!staged) return step_failed(write_failure_told(context, staged.error()));

  // The ticket identifies the staged attempt to the abandon step, so the job does not go on
  // without one.
  const JournalTicket* ticket = claim.ticket.get();
  if (!ticket) return step_failed(ManagedJobError::Verification);
  if (auto recorded = journal_ticket_record(*record.lease(), *ticket); !recorded)
    return step_failed(ManagedJobError::Verification, recorded.error().origin());
  if (install_job_handle_current(handle) != InstallOutcome::Ok) return step_failed(ManagedJobError::Stale);

  if (const Outcome exited = await_exit(job, record); exited != InstallOutcome::Ok) {
    // Conflict is what await_exit answers for a handle that is no longer current, so it is told as
    // stale, with its origin kept.
    return exited == InstallOutcome::Conflict ? step_failed(ManagedJobError::Stale, exited.origin()) : step_failed(exited);
  }

  // The staged attempt is moved in here, and the prepared one into the publication below; each
  // step uses up the result of the one before.
  auto prepared = install_job_prepare_step(context, std::move(*staged), claim, handle, caller,
                                           job.services.settings_backup);
  if (!prepared) return step_failed(write_failure_told(context, prepared.error()));
  // Taken after the wait for the overlay, which can last far longer than the 30 seconds an earlier
  // admission would hold.
  auto fourth = install_job_admit_candidate(job, record);
  if (!fourth) return step_failed(fourth.error());
  stage(job, DiagnosticStage::Publish);
  record.publish_state(ManagedJobState::Publishing, std::nullopt);
  auto published = install_job_publish_step(context, std::move(*prepared), claim, handle, caller, *fourth);
  if (!published) return step_failed(write_failure_told(context, published.error()));
  // The publication is done at this point. A failure of the health step therefore meets a
  // committed handle in install_job_end, where abandoning is no longer tried.
  return install_job_health_step(health_inputs(job, record), record, *published);
}

// Publishes the failure with what is known of its cause, records it in the journal and names the
// check that decided it on standard error.
void finish_failed(InstallJob& job, InstallJobRecord& record, ManagedJobError error, const Origin& origin,
                   OutcomeCause cause = OutcomeCause::None) {
  // Carries a code, so it is written at once together with any held events, before the failed
  // state is published.
  stage(job, DiagnosticStage::Finished, diagnostic_code_of(error));
  // False when the job had already ended; the failure is then not reported a second time.
  if (record.publish_failed(error, origin, cause))
    failure_report("install", kManagedJobErrorWords.to_string(error), origin);
}

// The default argument is evaluated where the function is called, so the origin names the deciding
// check and not this helper.
void finish_failed(InstallJob& job, InstallJobRecord& record, ManagedJobError error, std::string_view reason,
                   std::source_location where = std::source_location::current()) {
  finish_failed(job, record, error, Origin{where, reason});
}

void install_job_end(InstallJob& job, InstallJobRecord& record, const JobResult& result) {
  InstallJobHandle& handle = *record.handle();
  auto* claim = job.claim.get();
  // Null both without a claim and with a claim that was never given a ticket.
  const JournalTicket* ticket = claim ? (*claim)->ticket.get() : nullptr;
  // Comes before the result is looked at: even a successful install is reported as a failed
  // recovery when its ticket cannot be recorded.
  if (ticket && record.lease() && !journal_ticket_record(*record.lease(), *ticket)) {
    return finish_failed(job, record, ManagedJobError::RecoveryFailed, "the journal keeps no record of the ticket");
  }
  if (const auto* f = std::get_if<HealthStepResult::Failed>(&result.value)) {
    // Passed on before anything else, so neither the abandon step nor the cancelled state can
    // replace it.
    if (f->error == ManagedJobError::RepairRequired) return finish_failed(job, record, f->error, f->origin, f->cause);
    // Past the commit nothing is undone: the failure that came after it is the one to name.
    if (handle.committed.load())
      return finish_failed(job, record, ManagedJobError::RecoveryFailed, f->origin, f->cause);
    // Both are needed: without a ticket there is no attempt to name to the abandon step, and the
    // failure is reported as it stands.
    if (record.staged().load() && ticket) {
      const Baseline* baseline = job.baseline.get();
      if (!baseline || !record.lease()) {
        return finish_failed(job, record, ManagedJobError::RecoveryFailed, "the staged attempt cannot be abandoned");
      }
      // If the undo itself fails, its origin and cause replace those of the original failure.
      if (const Outcome abandoned = write_failure_told(*job.context, install_job_abandon_step(
                                                                  *job.context, *job.manifest, *baseline, *ticket,
                                                                  *record.lease(), caller_of(job, record)));
          abandoned != InstallOutcome::Ok) {
        return finish_failed(job, record, ManagedJobError::RecoveryFailed, abandoned.origin(), abandoned.cause());
      }
    }
    // Asked only after the undo, so a cancelled job has abandoned its staged attempt before it
    // shows as cancelled. A sign-out, which the steps report as stale, ends here too and not as a
    // failure.
    if (cancelled_or_gone(handle)) {
      stage(job, DiagnosticStage::Finished);
      record.publish_state(ManagedJobState::Cancelled, std::nullopt);
      return;
    }
    return finish_failed(job, record, f->error, f->origin, f->cause);
  }
  if (const auto* d = std::get_if<HealthStepResult::Deferred>(&result.value)) {
    // Writes the reason for the deferral as an event of its own; the Finished event that follows
    // carries only the unavailable code.
    stage(job, DiagnosticStage::HealthDeferred, diagnostic_code_of(d->reason));
    return finish_failed(job, record, ManagedJobError::Unavailable, "the health check was deferred");
  }
  if (std::holds_alternative<HealthStepResult::LaunchReport>(result.value)) {
    return finish_failed(job, record, ManagedJobError::Unavailable, "the health check failed and was rolled back");
  }
  // Failure, deferral and launch report have returned above, so what is left counts as an
  // installed build.
  stage(job, DiagnosticStage::Finished);
  record.publish_state(ManagedJobState::Installed, std::nullopt);
}

}  // namespace

Result<InstallAdmission, ManagedJobError> install_job_preflight(const auth::AuthService& auth,
                                                                const records::ReleaseManifest& manifest,
                                                                const ManagedRootContext& context,
                                                                std::span<const catalog::CatalogProduct> catalog,
                                                                const InstallJobHandle& handle, const Clock& clock,
                                                                std::stop_token stop) {
  // The callbacks refer to this call's arguments by reference and must not be kept beyond it.
  auth::PreflightJob job{
      .cell = handle.session,
      .generation = handle.generation,
      .current = [&] { return install_job_current_check(handle) == InstallOutcome::Ok; },
      .release_acceptable =
          [&] {
            // A schema 3 manifest is accepted on its signature and on being a supported release;
            // one of another schema must have its artifact digest matched in the catalog.
            if (manifest.schema_version == 3) {
              return release_manifest_verify_signature(manifest, context.manifest_key()) &&
                     release_manifest_supported(manifest);
            }
            return catalog_build_digest_matches(catalog, manifest.product_id, manifest.version,
                                                manifest.artifact.sha256);
          },
  };
  auto admitted_at = auth::install_preflight(auth, job, clock, std::move(stop));
  if (!admitted_at) {
    // Only an explicit denial keeps its name; every other refusal is told as stale.
    return unexpected(admitted_at.error() == auth::PreflightRefusal::Denied ? ManagedJobError::Denied
                                                                              : ManagedJobError::Stale);
  }
  auto digest = release_manifest_sha256(manifest);
  if (!digest) return unexpected(ManagedJobError::Verification);
  // The 30 seconds run from the time the preflight reported, not from the moment this admission is
  // put together.
  InstallAdmission admission{std::move(*digest), *admitted_at, handle.session, handle.generation};
  // Applies the same check as the commit gate, so an admission that ran out, or whose session
  // moved on during the preflight, is not handed out.
  if (install_admission_check(clock, admission, manifest, handle) != InstallOutcome::Ok) {
    return unexpected(ManagedJobError::Stale);
  }
  return admission;
}

Result<InstallAdmission, ManagedJobError> install_job_admit_candidate(InstallJob& job, InstallJobRecord& record) {
  stage(job, DiagnosticStage::CandidateAdmission);
  if (!record.lease()) return unexpected(ManagedJobError::Unavailable);
  const InstallJobHandle& handle = *record.handle();
  if (install_job_handle_check(&handle) != InstallOutcome::Ok) return unexpected(ManagedJobError::Stale);
  if (!job.services.auth) return unexpected(ManagedJobError::Denied);
  // No record is passed for the abort test, since only the download has an abort; a cancel, a
  // sign-out or a closed watch still ends the preflight.
  auto [interrupted, admission] = raced(handle, nullptr, session_signals(handle), [&](std::stop_token stop) {
    return install_job_preflight(*job.services.auth, *job.manifest, *job.context, job.services.catalog, handle,
                                 *job.services.clock, std::move(stop));
  });
  if (interrupted) return unexpected(*interrupted);
  // A second event for the same stage, now with a code, which also writes the events held so far.
  // An interrupted race returns above and leaves its code to the Finished event.
  if (!admission) stage(job, DiagnosticStage::CandidateAdmission, diagnostic_code_of(admission.error()));
  return admission;
}

void install_job_run(InstallJob& job, InstallJobRecord& record) {
  os::forget_refusals();
  stage(job, DiagnosticStage::Started);
  // Ended here directly, since nothing has been claimed or staged that install_job_end could undo.
  if (!record.lease()) {
    finish_failed(job, record, ManagedJobError::Unavailable, "the job has no lease on the managed root");
    return;
  }
  // Every ordinary return of the steps passes through install_job_end; an exception goes past it
  // to the handler in install_job_spawn.
  install_job_end(job, record, install_steps(job, record));
}

// The channel is closed first because a thread that was never started is still waiting on it, and
// the join would not return. A job already running is not cut short by the close: the join waits
// for its end.
InstallJobThread::~InstallJobThread() {
  abandon();
  join();
}

// False when there is no channel or when the channel does not take the value.
bool InstallJobThread::start() { return start_ && start_->try_send(true).has_value(); }

void InstallJobThread::abandon() {
  if (start_) start_->close();
}

void InstallJobThread::join() { thread_.stop_and_join(); }

// The thread starts out waiting: no step runs until start() is called, and abandon() ends it
// without running any. If the thread cannot be created the error is returned and the record is
// left as it was, so the caller has to report that end.
Result<InstallJobThread, int> install_job_spawn(std::unique_ptr<InstallJob> job,
                                                std::shared_ptr<InstallJobRecord> record) {
  InstallJobThread spawned;
  // One slot is enough for the single start signal, which can be left there before the thread gets
  // to receive it.
  spawned.start_ = std::make_shared<Channel<bool>>(1);
  spawned.finished_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<InstallJob> shared_job(std::move(job));
  auto thread = os::BackgroundThread::start(
      std::string(kInstallJobThreadName),
      [job = shared_job, record, start = spawned.start_, finished = spawned.finished_](const std::atomic<bool>&) mutable {
        if (!start->receive()) {
          // The runtime dropped the start: nothing ran, nothing is recorded.
          record->publish_state(ManagedJobState::Failed, ManagedJobError::Unavailable);
        } else {
          try {
            install_job_run(*job, *record);
            // Called after the end has been published. An exception it throws lands in the handler
            // below, where publish_failed then finds the job already ended and changes nothing.
            if (job->services.ended) job->services.ended();
          } catch (...) {
            // Set before the failure is published, so an observer woken by the failed state
            // already finds it true.
            record->panicked() = true;
            // The same rule as in install_job_end: past the commit nothing is undone, so the
            // failure counts as one of recovery.
            const ManagedJobError error =
                record->handle()->committed.load() ? ManagedJobError::RecoveryFailed : ManagedJobError::Unavailable;
            const Origin origin{std::source_location::current(), "the job ended with an exception"};
            if (record->publish_failed(error, origin))
              failure_report("install", kManagedJobErrorWords.to_string(error), origin);
          }
        }
        // Released before finished is set, so whoever sees that flag knows this thread no longer
        // holds the job.
        job.reset();
        finished->store(true);
      });
  if (!thread) return unexpected(thread.error());
  spawned.thread_ = std::move(*thread);
  return spawned;
}

}  // namespace zel::update
