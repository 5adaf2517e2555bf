/*
 * Keeps the single install job of a slot and answers questions about it. A stored job starts as
 * Running and becomes Ended only in the settle step, which joins the finished thread and gives up
 * the root registration; resume, detail and the installed check call settle first because they
 * depend on that end. Requests are matched against the record's snapshot and against the session
 * its handle was made for, and a mismatch mostly comes back as Stale. The slot lock is released
 * around the join, the unregistering and the cancel request, so code that takes it again checks
 * that the slot still holds the same job.
 */
#include "update/install_job_slot.h"

#include "auth/auth_service.h"

namespace zel::update {
namespace {

constexpr std::string_view kLauncherLabel = "launcher";

// Zero is out of range, so an unset sequence or generation is refused before the slot is locked.
bool in_range(std::uint64_t n) { return n >= 1 && n <= kMaxJobNumber; }

// The record's handle belongs to the current session cell at generation g.
bool handle_current_for(const InstallJobHandle& handle, const auth::AuthService& auth, std::uint64_t g) {
  // The cell's address is compared as well as the number, since two cells can carry equal numbers:
  // a handle of another cell at generation 4 fails even when g is 4.
  return handle.session.get() == &auth.generation() && handle.generation == g && g != kNoGeneration &&
         !auth.generation().poisoned();
}

// Stays false until settle has run to its end: the thread is taken out first and Ended is set only
// after the join, so a slot without a thread may still be Running.
bool can_resume(const InstallJobSlot::Fields& fields) {
  return !fields.thread && fields.state == JobSlotState::Ended && !fields.record->outcome_pending() &&
         !fields.record->panicked().load();
}

}  // namespace

// The slot's cancel record is left as it was and may describe an earlier job, which is why its
// readers compare job generations.
void install_job_slot_store(InstallJobSlot& slot, InstallJobThread thread, std::shared_ptr<InstallJobRecord> record,
                            ManagedRootRegistration registration) {
  auto fields = slot.lock().lock();
  if (!fields) return;
  (*fields)->thread.emplace(std::move(thread));
  (*fields)->record = std::move(record);
  (*fields)->registration.emplace(std::move(registration));
  (*fields)->state = JobSlotState::Running;
}

// Succeeds without changing anything while the job's thread is still working, unless the record
// has an outcome pending. Of several callers, only the one that takes the finished thread out goes
// on to end the job.
Result<void, ManagedJobError> install_job_slot_settle(InstallJobSlot& slot) {
  std::optional<InstallJobThread> taken;
  std::shared_ptr<InstallJobRecord> record;
  {
    auto fields = slot.lock().lock();
    if (!fields) return unexpected(ManagedJobError::Unavailable);
    auto& f = **fields;
    if (f.state != JobSlotState::Empty && f.thread && f.thread->finished()) {
      taken = std::move(f.thread);
      // A moved-from optional still holds a value; the reset is what makes later tests of the
      // thread see none.
      f.thread.reset();
      record = f.record;
    }
  }
  if (taken) {
    // Joined with the slot lock free, so other calls on the slot need not wait for it.
    taken->join();
    // Returning here leaves the state Running and the registration in the slot, so the job can be
    // neither resumed nor reported as installed.
    if (record->panicked().load() || record->outcome_pending()) return unexpected(ManagedJobError::Unavailable);
    std::optional<ManagedRootRegistration> registration;
    {
      auto fields = slot.lock().lock();
      if (!fields) return unexpected(ManagedJobError::Unavailable);
      auto& f = **fields;
      // The lock was free during the join. Comparing record pointers shows whether another job was
      // stored meanwhile, which must not be marked Ended in place of this one.
      if (f.state == JobSlotState::Empty || f.record != record || f.state == JobSlotState::Ended) {
        return unexpected(ManagedJobError::Unavailable);
      }
      f.state = JobSlotState::Ended;
      if (f.registration) registration.emplace(std::move(*f.registration));
      f.registration.reset();
    }
    if (registration && !managed_root_unregister(std::move(*registration))) {
      return unexpected(ManagedJobError::Unavailable);
    }
  }
  // Reached also when no thread was taken, so a pending outcome blocks callers on later passes
  // too.
  auto fields = slot.lock().lock();
  if (!fields) return unexpected(ManagedJobError::Unavailable);
  if ((*fields)->state != JobSlotState::Empty && (*fields)->record && (*fields)->record->outcome_pending()) {
    return unexpected(ManagedJobError::Unavailable);
  }
  return {};
}

// Notes the cancel in the slot, asks the handle without holding the lock, then files the answer.
// The caller must name both the release and the job generation, so a late request cannot stop a
// successor job.
Result<ManagedJobProgress, ManagedJobError> install_job_slot_cancel(InstallJobSlot& slot, std::string_view window_label,
                                                                    const records::ReleaseManifest& manifest,
                                                                    std::uint64_t job_generation,
                                                                    const auth::AuthService& auth) {
  if (window_label != kLauncherLabel) return unexpected(ManagedJobError::Denied);
  if (!in_range(manifest.release_sequence) || !in_range(job_generation)) return unexpected(ManagedJobError::Stale);
  const std::uint64_t g = auth.generation().value();
  std::shared_ptr<InstallJobHandle> handle;
  std::shared_ptr<InstallJobRecord> record;
  {
    auto fields = slot.lock().lock();
    if (!fields) return unexpected(ManagedJobError::Unavailable);
    auto& f = **fields;
    if (f.state == JobSlotState::Empty || !f.record) return unexpected(ManagedJobError::Stale);
    auto snapshot = f.record->snapshot();
    if (!snapshot) return unexpected(snapshot.error());
    if (snapshot->release_sequence != manifest.release_sequence || snapshot->job_generation != job_generation ||
        !handle_current_for(*f.record->handle(), auth, g)) {
      return unexpected(ManagedJobError::Stale);
    }
    handle = f.record->handle();
    record = f.record;
    // Written before the request goes out: while the cancel is pending, resume refuses the job.
    f.cancel = JobCancelRecord{manifest, handle, job_generation, true, false, false};
  }
  const CancelAnswer answer = install_job_cancel_request(*handle);
  {
    auto fields = slot.lock().lock();
    if (!fields) return unexpected(ManagedJobError::Unavailable);
    auto& cancel = (*fields)->cancel;
    // Another job's cancel may have replaced this record while the lock was free; the answer is
    // filed only where generation and handle still match.
    if (cancel && cancel->job_generation == job_generation && cancel->handle == handle) {
      cancel->pending = false;
      cancel->cancelled_before_commit = answer.outcome == InstallOutcome::Ok && answer.was_not_committed;
    }
  }
  if (answer.outcome != InstallOutcome::Ok) return unexpected(ManagedJobError::Stale);
  // Raised only after the request was accepted, to wake a job that is waiting.
  discard_failure(handle->cancel->set(true), "a closed watch has no job left to stop");
  // The job ends on its own thread, so this snapshot may still show it at work.
  return record->snapshot();
}

// Starts nothing itself: it checks that the ended job may be resumed and marks a matching cancel
// record.
Result<void, ManagedJobError> install_job_slot_resume(InstallJobSlot& slot, const records::ReleaseManifest& manifest,
                                                      std::uint64_t job_generation, const auth::AuthService& auth) {
  if (auto settled = install_job_slot_settle(slot); !settled) return settled;
  const std::uint64_t g = auth.generation().value();
  const Outcome resumed = session_locked(auth.generation(), g, [&]() -> Outcome {
    auto fields = slot.lock().lock();
    if (!fields) return InstallOutcome::Unavailable;
    auto& f = **fields;
    if (f.state == JobSlotState::Empty || !f.record) return InstallOutcome::Conflict;
    auto snapshot = f.record->snapshot();
    if (!snapshot) return InstallOutcome::Unavailable;
    const bool ended = snapshot->state == ManagedJobState::Cancelled || snapshot->state == ManagedJobState::Failed;
    // Only a cancelled or failed job qualifies, and not every failure: Failed with Verification is
    // refused, while Failed with Unavailable can pass.
    if (snapshot->job_generation != job_generation || snapshot->release_sequence != manifest.release_sequence ||
        !ended || snapshot->error == ManagedJobError::Verification ||
        snapshot->error == ManagedJobError::RepairRequired || !can_resume(f) ||
        !handle_current_for(*f.record->handle(), auth, g)) {
      return InstallOutcome::Conflict;
    }
    // A cancel record of another release or session is ignored. One that matches must be answered
    // and belong to this very job: a record from job 3 while the slot holds job 4 is a conflict.
    if (f.cancel && f.cancel->manifest == manifest && f.cancel->handle->session.get() == &auth.generation() &&
        f.cancel->handle->generation == g) {
      if (f.cancel->job_generation != snapshot->job_generation || f.cancel->pending) return InstallOutcome::Conflict;
      f.cancel->resume_requested = true;
    }
    return InstallOutcome::Ok;
  });
  // Every refusal from the block above, Unavailable included, reaches the caller as Stale; only
  // settle's own error passes through unchanged.
  if (resumed != InstallOutcome::Ok) return unexpected(ManagedJobError::Stale);
  return {};
}

// Does not settle and takes no job generation, so a caller can learn the generation here. An empty
// slot gives an empty optional, not an error.
Result<std::optional<ManagedJobProgress>, ManagedJobError> install_job_slot_progress(InstallJobSlot& slot,
                                                                                    std::string_view window_label,
                                                                                    std::uint64_t release_sequence,
                                                                                    const auth::AuthService& auth) {
  if (window_label != kLauncherLabel) return unexpected(ManagedJobError::Denied);
  if (!in_range(release_sequence)) return unexpected(ManagedJobError::Stale);
  const std::uint64_t g = auth.generation().value();
  auto fields = slot.lock().lock();
  if (!fields) return unexpected(ManagedJobError::Unavailable);
  auto& f = **fields;
  if (f.state == JobSlotState::Empty || !f.record) return std::optional<ManagedJobProgress>();
  auto snapshot = f.record->snapshot();
  if (!snapshot) return unexpected(snapshot.error());
  if (snapshot->release_sequence != release_sequence || !handle_current_for(*f.record->handle(), auth, g)) {
    return unexpected(ManagedJobError::Stale);
  }
  return std::optional(*snapshot);
}

Result<std::optional<InstallJobDetail>, ManagedJobError> install_job_slot_detail(InstallJobSlot& slot,
                                                                                std::uint64_t release_sequence,
                                                                                const auth::AuthService& auth) {
  // Settled first, since can_resume needs the thread joined and the state Ended.
  if (auto settled = install_job_slot_settle(slot); !settled) return unexpected(settled.error());
  auto progress = install_job_slot_progress(slot, kLauncherLabel, release_sequence, auth);
  if (!progress) return unexpected(progress.error());
  if (!*progress) return std::optional<InstallJobDetail>();
  auto fields = slot.lock().lock();
  if (!fields) return unexpected(ManagedJobError::Unavailable);
  auto& f = **fields;
  if (f.state == JobSlotState::Empty || !f.record) return unexpected(ManagedJobError::Stale);
  auto again = f.record->snapshot();
  if (!again) return unexpected(again.error());
  // The lock was released after the progress call, so a newer job of the same release may sit
  // here; its flags must not be paired with the older progress.
  if (again->job_generation != (*progress)->job_generation) return unexpected(ManagedJobError::Stale);
  const InstallJobHandle& handle = *f.record->handle();
  InstallJobDetail detail;
  detail.progress = **progress;
  // Combines the earlier snapshot's state with the handle's flags as they are now: an unfinished
  // job that has already committed gives false.
  detail.can_cancel = !is_terminal(detail.progress.state) && !handle.committed.load() && !handle.cancelled.load();
  detail.cancel_requested = handle.cancelled.load();
  detail.can_resume = can_resume(f);
  return std::optional(detail);
}

// A published Installed state is not enough: the thread must be joined and the slot Ended. A
// mismatch or an empty slot answers false, while errors mean that the slot could not be settled or
// read.
Result<bool, ManagedJobError> install_job_slot_installed(InstallJobSlot& slot, std::uint64_t release_sequence,
                                                         std::uint64_t job_generation, const auth::AuthService& auth) {
  if (auto settled = install_job_slot_settle(slot); !settled) return unexpected(settled.error());
  const std::uint64_t g = auth.generation().value();
  auto fields = slot.lock().lock();
  if (!fields) return unexpected(ManagedJobError::Unavailable);
  auto& f = **fields;
  if (f.state == JobSlotState::Empty || !f.record) return false;
  auto snapshot = f.record->snapshot();
  if (!snapshot) return unexpected(snapshot.error());
  return snapshot->release_sequence == release_sequence && snapshot->job_generation == job_generation &&
         snapshot->state == ManagedJobState::Installed && !f.thread && f.state == JobSlotState::Ended &&
         handle_current_for(*f.record->handle(), auth, g) && !f.record->panicked().load() &&
         !f.record->outcome_pending();
}

}  // namespace zel::update
