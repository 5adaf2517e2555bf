#include "update_runtime/job_dispatch.h"

#include "auth/auth_service.h"
#include "catalog/catalog_service.h"
#include "update/release_manifest.h"

namespace zel::update {

namespace {

bool ends_the_release(ManagedJobError error) {
  // A lost or changed sign-in, or another job in the way: the release waits for a later pass.
  return error != ManagedJobError::Denied && error != ManagedJobError::Stale && error != ManagedJobError::Conflict;
}

}  // namespace

InstallJobDispatch::~InstallJobDispatch() {
  // A job still running when the runtime goes is cancelled and joined with it.
  auto slot = slot_.lock_ignoring_poison();
  if (slot->record) cancel_handle(*slot->record);
  if (slot->thread) slot->thread->join();
  if (slot->registration)
    discard_failure(managed_root_unregister(std::move(*slot->registration)), "a refused release counts as a lost registration, which the close reports");
}

void InstallJobDispatch::cancel_handle(InstallJobRecord& record) {
  if (install_job_cancel_request(*record.handle()).outcome != InstallOutcome::Unavailable)
    discard_failure(record.handle()->cancel->set(true), "a closed watch has no job left to stop");
}

bool InstallJobDispatch::settle() {
  std::optional<InstallJobThread> thread;
  std::optional<ManagedRootRegistration> registration;
  {
    auto slot = slot_.lock();
    if (!slot) return false;
    if (!(*slot)->thread || !(*slot)->thread->finished()) return true;
    thread = std::move((*slot)->thread);
    (*slot)->thread.reset();
    if ((*slot)->record->panicked().load() || (*slot)->record->outcome_pending()) {
      // The job keeps its registration: the root must not close under what it left behind.
      thread->join();
      return true;
    }
    if ((*slot)->registration) registration.emplace(std::move(*(*slot)->registration));
    (*slot)->registration.reset();
  }
  thread->join();
  return !registration || managed_root_unregister(std::move(*registration)).has_value();
}

bool InstallJobDispatch::dispatch(UpdateRuntime& runtime) {
  const auto& context = runtime.context();
  const RuntimeServices* services = runtime.services();
  if (!context || !services || !services->sign_in || !services->catalog) return false;
  if (runtime.confirm_critical() || !settle()) {
    runtime.clear_status();
    return false;
  }
  auth::AuthService& sign_in = *services->sign_in;
  const std::uint64_t session = sign_in.generation().value();

  records::ReleaseManifest manifest;
  std::shared_ptr<const FeedRelease> feed;
  {
    auto state = runtime.state().lock();
    if (!state) return false;
    const RuntimeState& s = **state;
    const bool critical = s.status && s.status->status == UpdateStatusKind::CriticalAvailable;
    if ((!s.confirmed && !critical) || s.offer_withdrawn || !s.offered_manifest || !s.feed_release) return false;
    manifest = *s.offered_manifest;
    feed = s.feed_release;
  }
  std::optional<CurrentJobRecord> current;
  {
    auto record = runtime.job_record().lock();
    if (!record) return false;
    current = **record;
  }

  if (current && current->session_generation == session && current->manifest == manifest) {
    // This session's job of this release: settle the runtime once it installed it.
    // A job whose thread has not been joined yet is looked at again: its end wakes the task, but
    // the thread may still be ending when that pass comes.
    std::optional<ManagedJobProgress> progress;
    bool ending = false;
    {
      auto slot = slot_.lock();
      if (slot && (*slot)->record && !(*slot)->thread) {
        auto snapshot = (*slot)->record->snapshot();
        if (snapshot) progress = *snapshot;
        // A job of the release that a user's cancel held back installed it (the user resumed it):
        // the cancel is answered, and no longer keeps the release from a later install in this
        // session, such as the build's own after its folder is removed.
        auto& cancel = (*slot)->cancel;
        if (snapshot && snapshot->state == ManagedJobState::Installed && cancel && cancel->manifest == manifest &&
            !cancel->resume_requested)
          cancel.reset();
      }
      ending = slot && (*slot)->thread.has_value();
    }
    if (progress && progress->job_generation == current->job_generation &&
        progress->release_sequence == manifest.release_sequence && progress->state == ManagedJobState::Installed &&
        runtime.settle_installed(manifest))
      runtime.clear_status();
    return ending;
  }

  // A refusal names its check on standard error, once while it repeats pass after pass.
  // A release that a refusal does not end waits for a later pass.
  const auto fail_at = [&](ManagedJobError error, const Origin& origin) {
    const Refusal refusal{error, origin.where.file_name(), origin.where.line()};
    if (refusal != last_refusal_) failure_report("update dispatch", kManagedJobErrorWords.to_string(error), origin);
    last_refusal_ = refusal;
    if (!ends_the_release(error)) return true;
    runtime.clear_status();
    return false;
  };
  const auto fail = [&](ManagedJobError error, std::source_location where = std::source_location::current()) {
    return fail_at(error, {where, {}});
  };
  const auto address = parse_web_url(feed->download_url);
  if (!context->source() || !address || !artifact_url_matches(*context->source(), manifest, *address))
    return fail(ManagedJobError::Verification);
  if (!release_manifest_admit(*context, manifest)) return fail(ManagedJobError::Verification);
  auto products = services->catalog->catalog_service_products();
  if (!products) return fail(ManagedJobError::Denied);
  if (manifest.release_sequence < 1 || manifest.release_sequence > kMaxJobGeneration)
    return fail(ManagedJobError::Stale);
  {
    // The job needs the session it is dispatched under; its own preflight refreshes the token.
    auto hold = sign_in.lock_state();
    // Nobody signed in: the release waits for a sign-in, which is no failure to report.
    if (hold && !sign_in.generation().poisoned() && (**hold).status == auth::LauncherAuthStatus::SignedOut) return true;
    if (!hold || sign_in.generation().poisoned() || sign_in.generation().value() != session ||
        !(**hold).holds_session_of(session) ||
        ((**hold).status != auth::LauncherAuthStatus::Ready &&
         (**hold).status != auth::LauncherAuthStatus::Authenticating))
      return fail(ManagedJobError::Denied);
  }
  if (manifest.product_id != kManagedProductId) return fail(ManagedJobError::Stale);
  if (manifest.artifact.byte_length < 1 || manifest.artifact.byte_length > kMaxArtifactBytes)
    return fail(ManagedJobError::Verification);
  if (!settle()) return fail(ManagedJobError::Unavailable);

  std::uint64_t generation = 0;
  {
    auto slot = slot_.lock();
    if (!slot) return fail(ManagedJobError::Unavailable);
    Slot& s = **slot;
    if (s.cancel && s.cancel->manifest == manifest && s.cancel->handle->session.get() == &sign_in.generation() &&
        s.cancel->handle->generation == session && s.cancel->cancelled_before_commit && !s.cancel->resume_requested)
      return fail(ManagedJobError::Conflict);
    if (s.record) {
      auto snapshot = s.record->snapshot();
      if (!snapshot) return fail(ManagedJobError::Unavailable);
      if (!is_terminal(snapshot->state)) {
        const auto& handle = *s.record->handle();
        if (handle.session.get() == &sign_in.generation() && handle.generation == session &&
            snapshot->release_sequence == manifest.release_sequence) {
          generation = snapshot->job_generation;  // adopted: the job that already runs
        } else {
          return fail(ManagedJobError::Conflict);
        }
      } else if (s.thread) {
        return fail(ManagedJobError::Conflict);
      }
    }
    if (generation == 0) {
      if (s.cancel && s.cancel->manifest == manifest && s.cancel->cancelled_before_commit)
        s.cancel->resume_requested = false;  // the resume is used up by this job
      if (s.generation_counter >= kMaxJobGeneration) return fail(ManagedJobError::Unavailable);
      generation = ++s.generation_counter;
      auto handle = install_job_handle_new(sign_in.shared_generation(), session);
      auto registration = managed_root_register(context->store(), context->handle().generation);
      if (!registration) return fail_at(ManagedJobError::Unavailable, registration.error().origin());
      const ManagedJobProgress initial{manifest.release_sequence, generation, ManagedJobState::Checking, 0,
                                       manifest.artifact.byte_length, std::nullopt};
      auto record = std::make_shared<InstallJobRecord>(handle, initial, managed_root_weak_handle_new(*registration));
      auto job = std::make_unique<InstallJob>();
      job->manifest = std::make_shared<const records::ReleaseManifest>(manifest);
      job->feed_release = feed;
      job->context = context;
      job->services = services_;
      job->services.auth = services->sign_in;
      job->services.catalog = std::move(*products);
      job->services.ended = [wakeup = runtime.wakeup()] { wakeup->wake(); };
      auto thread = install_job_spawn(std::move(job), record);
      if (!thread) {
        discard_failure(managed_root_unregister(std::move(*registration)), "a refused release counts as a lost registration, which the close reports");
        return fail(ManagedJobError::Unavailable);
      }
      s.record = record;
      s.thread.emplace(std::move(*thread));
      s.registration.emplace(std::move(*registration));
      if (!s.thread->start()) return fail(ManagedJobError::Unavailable);
    }
  }
  last_refusal_.reset();
  auto record = runtime.job_record().lock();
  if (record) **record = CurrentJobRecord{std::move(manifest), session, generation};
  return true;
}

Result<std::optional<JobDispatch::Detail>, ManagedJobError> InstallJobDispatch::detail(std::uint64_t release_sequence) {
  auto slot = slot_.lock();
  if (!slot) return unexpected(ManagedJobError::Unavailable);
  const Slot& s = **slot;
  if (!s.record) return std::optional<Detail>();
  auto snapshot = s.record->snapshot();
  if (!snapshot) return unexpected(snapshot.error());
  if (snapshot->release_sequence != release_sequence) return unexpected(ManagedJobError::Stale);
  const bool terminal = is_terminal(snapshot->state);
  const InstallJobHandle& handle = *s.record->handle();
  Detail detail;
  detail.progress = *snapshot;
  detail.cancel_requested = handle.cancelled.load();
  detail.can_cancel = !terminal && !detail.cancel_requested && !handle.committed.load();
  // A job that ended is done with, whether or not a pass of the task has joined its thread yet:
  // the read right after it (or after a removal that followed it) offers the next step at once.
  detail.can_resume = terminal && (!s.thread || s.thread->finished());
  return std::optional<Detail>(detail);
}

bool InstallJobDispatch::running() {
  auto slot = slot_.lock();
  if (!slot) return true;
  if (!(*slot)->record) return false;
  auto snapshot = (*slot)->record->snapshot();
  return !snapshot || !is_terminal(snapshot->state);
}

bool InstallJobDispatch::cancel(const records::ReleaseManifest& manifest, std::uint64_t job_generation) {
  auto slot = slot_.lock();
  if (!slot || !(*slot)->record) return true;
  Slot& s = **slot;
  auto snapshot = s.record->snapshot();
  if (!snapshot || snapshot->job_generation != job_generation || snapshot->release_sequence != manifest.release_sequence ||
      is_terminal(snapshot->state))
    return true;
  const CancelAnswer answer = install_job_cancel_request(*s.record->handle());
  if (answer.outcome != InstallOutcome::Ok) return true;
  discard_failure(s.record->handle()->cancel->set(true), "a closed watch has no job left to stop");
  s.cancel = CancelRecord{manifest, s.record->handle(), job_generation, answer.was_not_committed, false};
  return false;
}

bool InstallJobDispatch::resume(const records::ReleaseManifest& manifest, std::uint64_t job_generation) {
  auto slot = slot_.lock();
  if (!slot || !(*slot)->record) return true;
  Slot& s = **slot;
  auto snapshot = s.record->snapshot();
  if (!snapshot || snapshot->job_generation != job_generation ||
      (snapshot->state != ManagedJobState::Cancelled && snapshot->state != ManagedJobState::Failed))
    return true;
  if (s.cancel && s.cancel->manifest == manifest) s.cancel->resume_requested = true;
  return false;
}

std::uint8_t InstallJobDispatch::stop_for_exit(const ManagedRootContext& context) {
  std::shared_ptr<InstallJobRecord> record;
  std::optional<InstallJobThread> thread;
  {
    auto slot = slot_.lock();
    if (!slot) return kExitFailed;
    Slot& s = **slot;
    if (!s.record) return kExitClean;
    if (s.registration && s.registration->generation() != context.handle().generation) return kExitForeignSlot;
    record = s.record;
    if (s.thread) thread = std::move(s.thread);
    s.thread.reset();
  }
  cancel_handle(*record);
  if (thread) thread->join();
  if (record->panicked().load() || record->outcome_pending()) return kExitFailed;
  std::optional<ManagedRootRegistration> registration;
  {
    auto slot = slot_.lock();
    if (!slot || (*slot)->record != record) return kExitFailed;
    if ((*slot)->registration) registration.emplace(std::move(*(*slot)->registration));
    (*slot)->registration.reset();
    (*slot)->record.reset();
  }
  if (registration && !managed_root_unregister(std::move(*registration))) return kExitFailed;
  return kExitClean;
}

}  // namespace zel::update
