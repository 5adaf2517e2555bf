// The runtime's background task, the feed evaluation, the product detail and the stop at exit.
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "auth/auth_service.h"
#include "catalog/release_checks.h"
#include "os/user.h"
#include "records/semver.h"
#include "update/feed_release.h"
#include "update/job_steps.h"
#include "update/maintenance.h"
#include "update_runtime/update_runtime.h"

namespace zel::update {

namespace {

catalog::ReleaseExpectation verdict_record(const ReleaseEvaluationContext& context,
                                           const records::ReleaseManifest& manifest, std::string sha256,
                                           std::uint64_t byte_length, std::uint64_t floor) {
  catalog::ReleaseExpectation expected;
  expected.product_id = context.product_key;
  expected.launcher_version = context.launcher_version;
  expected.expected_sha256 = std::move(sha256);
  expected.allowed_signature_key_ids = {manifest.signature_key_id};
  expected.sequence_floor = floor;
  expected.expected_byte_length = byte_length;
  expected.platform = context.platform;
  expected.architecture = context.architecture;
  expected.signature_accepted = true;
  expected.size_accepted = true;
  return expected;
}

}  // namespace

FeedEvaluation feed_release_evaluate(std::shared_ptr<const FeedRelease> release,
                                     const ReleaseEvaluationContext& context, const ManifestKey& key) {
  if (!release) return FeedRejected{};
  auto manifest = release_manifest_from_feed(release->version, release->signature, release->document);
  const auto address = parse_web_url(release->download_url);
  if (!manifest || !release_manifest_verify_signature(*manifest, key) || !address ||
      !artifact_url_matches(context.source, *manifest, *address))
    return FeedRejected{};
  // The accepted release signed again is that release: what it says is what was accepted, and the
  // digests the install's records keep are of the copy the launcher holds.
  if (context.accepted_release && release_manifest_same_signed(*context.accepted_release, *manifest, key))
    manifest = context.accepted_release;
  const std::uint64_t sequence = manifest->release_sequence;

  if (context.installed && !context.confirmed) {
    const records::InstalledIdentity& installed = *context.installed;
    if (manifest->product_id == installed.product_id && manifest->version == installed.version &&
        sequence == installed.release_sequence && manifest->artifact.sha256 == installed.sha256 &&
        manifest->artifact.byte_length == installed.byte_length && context.greatest_accepted_sequence == sequence &&
        context.baseline_version && *context.baseline_version == installed.version) {
      if (manifest->channel != context.channel || sequence == 0) return FeedRejected{};
      const auto expected = verdict_record(context, *manifest, installed.sha256, installed.byte_length, sequence - 1);
      if (catalog::release_manifest_verdict(*manifest, expected, std::nullopt, false) !=
          catalog::ReleaseVerdict::Accepted)
        return FeedRejected{};
      return FeedCurrent{installed};
    }
  }

  if (manifest->channel != context.channel || !records::validated_version_string(manifest->version))
    return FeedRejected{};
  const bool confirmed_matches = context.confirmed && same_release(*context.confirmed, *manifest) &&
                                 sequence >= context.greatest_accepted_sequence;
  bool uninstalled_matches = false;
  if (!context.baseline_version && sequence == context.greatest_accepted_sequence && context.highest_accepted_digest) {
    const auto digest = release_manifest_sha256(*manifest);
    uninstalled_matches = digest && *digest == *context.highest_accepted_digest;
  }
  const bool own_release = confirmed_matches || uninstalled_matches;
  if (own_release && sequence == 0) return FeedRejected{};
  const std::uint64_t floor = own_release ? sequence - 1 : context.greatest_accepted_sequence;
  const auto expected = verdict_record(context, *manifest, manifest->artifact.sha256, manifest->artifact.byte_length, floor);
  const std::optional<std::string> must_exceed = own_release ? std::nullopt : context.baseline_version;
  if (catalog::release_manifest_verdict(*manifest, expected, must_exceed, false) != catalog::ReleaseVerdict::Accepted)
    return FeedRejected{};
  OfferCandidate candidate;
  candidate.product_id = manifest->product_id;
  candidate.version = manifest->version;
  candidate.release_sequence = sequence;
  candidate.channel = manifest->channel;
  candidate.priority = manifest->update_priority;
  candidate.baseline_version = context.baseline_version;
  candidate.manifest = std::move(*manifest);
  candidate.feed_release = std::move(release);
  return candidate;
}

// --- The task -------------------------------------------------------------------------

namespace {

// The cadence: once a check completed, the next is due an interval after it. A wall clock set
// back below the last check makes the check due (never a stop).
bool check_not_due(const RuntimeState& s, std::uint64_t now) {
  if (!s.check_completed) return false;
  const std::uint64_t last = s.last_check_time;
  const bool stepped_back = now < last || last >= UINT64_MAX - kCheckIntervalSeconds;
  return !stepped_back && now < last + kCheckIntervalSeconds;
}

}  // namespace

bool UpdateRuntime::check_may_be_due(std::uint64_t now) {
  auto state = state_.lock();
  // A poisoned lock or no status skips the step however the root is.
  return state && (*state)->status && !check_not_due(**state, now);
}

bool UpdateRuntime::spawn_task() {
  try {
    task_ = std::jthread([weak = weak_from_this()](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "zel-update");
      while (!stop.stop_requested()) {
        auto runtime = weak.lock();
        if (!runtime) return;
        try {
          if (!runtime->task_pass(stop)) return;
          runtime->task_passes_.fetch_add(1);
        } catch (...) {
          runtime->task_faulted_.store(true);
          return;
        }
        runtime->rest(stop);
      }
    });
  } catch (const std::system_error& error) {
    // The log says why; the caller answers as for a root that cannot be registered.
    const std::string line = std::string("zel-launcher: the update runtime's thread cannot be made (") +
                             std::strerror(error.code().value()) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }
  task_started_.store(true);
  return true;
}

bool UpdateRuntime::start() {
  const auto context = this->context();
  // A root lost at the start (see create) is opened again by the task, once a read asks for it;
  // the task then takes its registration.
  if (!context) {
    if (!opening_) return false;
    std::lock_guard task_lock(task_lock_);
    if (task_.joinable()) return true;
    return !spawn_task();
  }
  ManagedRootGuard guard = enter();
  if (!guard) return true;
  std::lock_guard task_lock(task_lock_);
  if (task_.joinable()) return true;
  auto registration = managed_root_register(context->store(), context->handle().generation);
  if (!registration) return true;
  {
    auto held = registration_.lock();
    if (!held || **held) {
      discard_failure(managed_root_unregister(std::move(*registration)), "a refused release counts as a lost registration, which the close reports");
      return true;
    }
    (*held)->emplace(std::move(*registration));
  }
  if (!spawn_task()) {
    // The system will not make the thread (it is out of processes): refused like a root that
    // cannot be registered, and the registration goes again.
    auto held = registration_.lock();
    if (held && **held) {
      discard_failure(managed_root_unregister(std::move(***held)), "a refused release counts as a lost registration, which the close reports");
      (*held)->reset();
    }
    return true;
  }
  return false;
}

bool UpdateRuntime::task_pass(std::stop_token stop) {
  // Whatever the pass did to the check's state, a command waiting for the check looks again.
  struct Moved {
    UpdateRuntime& runtime;
    ~Moved() { runtime.check_moved(); }
  } moved{*this};
  const auto now = unix_now(clock_);
  if (!now) {
    clear_status();
    return false;
  }
  // A root a product read found changed is opened again here, where it keeps nobody waiting.
  if (reopen_wanted_.exchange(false)) discard_failure(root_for_command(), "the runtime then shows the root lost");
  // A build the product page could not judge from its last full verification is verified here,
  // where reading and hashing it keeps nobody waiting.
  if (const auto context = this->context(); context && context->verification_wanted().load()) {
    if (ManagedRootGuard guard = enter()) current_install_verdict_refresh(*context);
  }
  if (confirm_critical()) {
    clear_status();
    return false;
  }
  std::unique_lock removal(removal_lock_, std::try_to_lock);
  if (!removal.owns_lock()) {
    look_again_.store(true);
    return true;
  }
  check_step(stop, *now);
  // A check still due did not complete (the root could not be entered, a request came meanwhile).
  const bool check_left = check_may_be_due(*now);
  const bool dispatch_waits = dispatch_ && dispatch_->dispatch(*this);
  look_again_.store(check_left || dispatch_waits);
  return true;
}

Clock::SteadyTime UpdateRuntime::next_pass_due() {
  const Clock::SteadyTime now = clock_.steady_now();
  const Clock::SteadyTime retry = now + kRetryPause;
  if (look_again_.load()) return retry;
  const auto wall = unix_now(clock_);
  if (!wall) return retry;
  auto state = state_.lock();
  if (!state) return retry;
  // Nothing is checked without a status; what could give one wakes the task.
  if (!(*state)->status) return Clock::SteadyTime::max();
  if (!check_not_due(**state, *wall)) return now;
  return now + std::chrono::seconds((*state)->last_check_time + kCheckIntervalSeconds - *wall);
}

void UpdateRuntime::rest(std::stop_token stop) {
  // The wall clock is looked at again at every recheck and after every move of the clock, so a
  // clock stepped forward or back, or a suspend the steady clock did not count, still makes the
  // check due on time.
  for (;;) {
    const Clock::SteadyTime due = next_pass_due();
    const Clock::SteadyTime recheck = clock_.steady_now() + kRestRecheck;
    if (wakeup_->wait_until(stop, std::min(due, recheck)) || due <= recheck) return;
  }
}

void UpdateRuntime::check_step(std::stop_token stop, std::uint64_t now) {
  // Entering the managed root verifies it on disk, folder by folder; a pass whose check is not
  // due would skip after entering anyway, so it skips before, and a pass woken for anything else
  // costs no I/O.
  if (!check_may_be_due(now)) return;
  // Every look of the check at who owns what asks for the user once.
  const os::UserScope user;
  std::optional<ReleaseEvaluationContext> copy;
  std::optional<Clock::SteadyTime> noted_request;
  // What the check judges the feed's release against, read first: its exclusive section verifies
  // the root under the install lock, and that verification is the check's entry. A root that
  // fails it is not checked at all, as one that cannot be entered; where the section stopped
  // before it (a lock refused), the root is entered on its own instead.
  const auto context = this->context();
  if (!context) return;
  ManagedRootGuard guard = enter_counted();
  if (!guard) return;
  // Whether the check goes on after a section meant as its entry: one that verified the root, or one
  // that stopped before the verification where the root can be entered on its own.
  const auto entered_by = [this](ExclusiveEntry how_far) {
    return how_far == ExclusiveEntry::Verified || (how_far == ExclusiveEntry::NotReached && enter());
  };
  ExclusiveEntry entry = ExclusiveEntry::NotReached;
  std::optional<ReleaseEvaluationContext> evaluated = evaluation_now(std::nullopt, std::move(guard), &entry);
  if (!entered_by(entry)) return;
  {
    auto request = check_request_.lock();
    if (!request) return;
    auto state = state_.lock();
    if (!state) return;
    RuntimeState& s = **state;
    if (!s.status) return;
    if (check_not_due(s, now)) return;
    s.current_release_version.reset();
    if (!s.offer && !keeps_status(s.status)) s.status = update_status_plain(UpdateStatusKind::Checking);
    if (!evaluation_) return;
    copy = *evaluation_;
    copy->confirmed = s.confirmed;
    noted_request = **request;
  }

  if (!evaluated) {
    clear_status();
    return;
  }
  evaluated->confirmed = std::move(copy->confirmed);
  copy = std::move(evaluated);
  guard.reset();  // the feed is read without holding the root

  FeedEvaluation evaluation = FeedRejected{};
  bool no_update = false;
  std::shared_ptr<const FeedRelease> answered;
  if (feed_) {
    auto answer = feed_->check(copy->source, stop);
    if (stop.stop_requested()) return;
    if (answer && !*answer) {
      no_update = true;
    } else if (answer) {
      answered = std::make_shared<const FeedRelease>(std::move(**answer));
      evaluation = feed_release_evaluate(answered, *copy, manifest_key_);
    }
  }

  auto* current = std::get_if<FeedCurrent>(&evaluation);
  // The reads of a current build are the entry, as the first ones were; any other answer enters
  // the root first. Nothing else holds it while it waits.
  guard = current ? enter_counted() : enter();
  if (!guard) return;
  if (!current) guard.reset();
  if (no_update) {
    no_offer(std::nullopt);
  } else if (current) {
    auto standings = check_standings_read(*context, std::move(guard), nullptr, &entry);
    if (!entered_by(entry)) return;
    const bool confirmed = standings && standings->installed && *standings->installed == current->identity &&
                           standings->floor == current->identity.release_sequence;
    if (confirmed) {
      no_offer(current->identity.version);
    } else {
      mark_unavailable();
    }
  } else if (auto* candidate = std::get_if<OfferCandidate>(&evaluation)) {
    if (candidate->priority == records::UpdatePriority::Critical && context) {
      if (!critical_wait(std::move(*candidate), now, stop)) return;
    } else if (ManagedRootGuard guard = enter(); guard) {
      (void)offer_evaluate(std::move(*candidate), now);
    }
  } else {
    mark_unavailable();
  }

  auto request = check_request_.lock();
  if (!request) return;
  auto state = state_.lock();
  if (!state || !(*state)->status) return;
  (*state)->check_completed = **request == noted_request;
  (*state)->last_check_time = now;
  if (no_update) {
    (*state)->last_feed_release.reset();
  } else if (answered && !std::holds_alternative<FeedRejected>(evaluation)) {
    (*state)->last_feed_release = std::move(answered);
  }
}

std::optional<ReleaseEvaluationContext> UpdateRuntime::evaluation_now(std::optional<ConfirmedRelease> confirmed,
                                                                       ManagedRootGuard entered,
                                                                       ExclusiveEntry* entry) {
  if (!evaluation_) return std::nullopt;
  ReleaseEvaluationContext copy = *evaluation_;
  copy.confirmed = std::move(confirmed);
  const auto context = this->context();
  if (!context) return copy;
  std::optional<records::ReleaseManifest> remembered;
  {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    remembered = (*state)->accepted_release;
  }
  // All of it in one hold of the root; where any part fails, each is read on its own below, as
  // its own failure asks (a build that no longer verifies is still judged by its records).
  auto standings = check_standings_read(*context, std::move(entered), &remembered, entry);
  if (standings) {
    if (standings->accepted_release) {
      auto state = state_.lock();
      if (!state) return std::nullopt;
      (*state)->accepted_release = *standings->accepted_release;
    }
    copy.installed = standings->installed;
    copy.baseline_version = standings->installed ? std::optional<std::string>(standings->installed->version)
                                                 : std::nullopt;
    copy.greatest_accepted_sequence = standings->floor;
    copy.highest_accepted_digest = std::move(standings->uninstalled_digest);
    if (standings->accepted_release) copy.accepted_release = std::move(*standings->accepted_release);
    return copy;
  }
  // A root that failed its verification gives nothing to read on its own either.
  if (entry != nullptr && *entry == ExclusiveEntry::Refused) return std::nullopt;
  auto installed = installed_identity_best_known(*context);
  auto floor = installed ? acceptance_floor_read(*context) : refuse(InstallOutcome::Unavailable);
  auto digest = floor ? uninstalled_state_read(*context) : refuse(InstallOutcome::Unavailable);
  if (!installed || !floor || !digest) return std::nullopt;
  // Where it cannot be read, a release signed again is judged as another one: the checks and
  // the removal still tell the user the truth.
  auto accepted = accepted_release_read(*context, remembered);
  if (accepted) {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    (*state)->accepted_release = *accepted;
  }
  copy.installed = *installed;
  copy.baseline_version = *installed ? std::optional<std::string>((*installed)->version) : std::nullopt;
  copy.greatest_accepted_sequence = floor->floor;
  copy.highest_accepted_digest = *digest;
  if (accepted) copy.accepted_release = std::move(*accepted);
  return copy;
}

bool UpdateRuntime::critical_wait(OfferCandidate candidate, std::uint64_t now, std::stop_token stop) {
  const auto context = this->context();
  if (!context) return true;
  auto subscription = current_install_subscribe(*context);
  if (!subscription) {
    clear_status();
    return true;
  }
  std::uint64_t seen = subscription->version;
  const Clock::SteadyTime deadline = clock_.steady_now() + kCriticalWait;
  std::optional<OfferCandidate> retained(std::move(candidate));
  for (;;) {
    enum class Retained { Applied, Failed, Wait } outcome = Retained::Failed;
    {
      auto record = context->record().lock().lock();
      if (!record) {
        outcome = Retained::Failed;
      } else if ((*record)->user_run == UserRunState::Reserved) {
        outcome = Retained::Wait;
      } else if (ManagedRootGuard guard = enter(); !guard || !retained) {
        outcome = Retained::Failed;
      } else {
        OfferCandidate taken = std::move(*retained);
        retained.reset();
        outcome = offer_evaluate(std::move(taken), now) ? Retained::Failed : Retained::Applied;
      }
    }
    if (outcome == Retained::Applied) return true;
    if (outcome == Retained::Failed) {
      clear_status();
      return true;
    }
    if (clock_.steady_now() >= deadline) {
      if (auto state = state_.lock()) {
        (*state)->status.reset();
        (*state)->check_completed = false;
      }
      return false;
    }
    auto changed = subscription->changes->wait_changed(
        seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(50), stop);
    if (changed) {
      seen = changed->version;
    } else if (changed.error() == SyncError::Closed) {
      clear_status();
      return true;
    } else if (changed.error() == SyncError::Stopped) {
      return false;
    }
  }
}

// --- Stop -----------------------------------------------------------------------------

bool UpdateRuntime::shutdown() {
  stopped_.store(true, std::memory_order_release);
  check_moved();
  std::jthread task;
  {
    std::lock_guard lock(task_lock_);
    task = std::move(task_);
  }
  if (task.joinable()) {
    task.request_stop();
    wake();
    if (task.get_id() == std::this_thread::get_id()) {
      task.detach();
    } else {
      task.join();
    }
    std::optional<ManagedRootRegistration> registration;
    {
      auto held = registration_.lock();
      if (!held) return true;
      if (**held) registration.emplace(std::move(***held));
      (*held)->reset();
    }
    if (task_faulted_.load()) {
      // Dropped without being released, the registration marks the store as lost.
      return true;
    }
    return registration && !managed_root_unregister(std::move(*registration));
  }
  auto held = registration_.lock();
  return !held || (*held)->has_value();
}

std::uint8_t UpdateRuntime::prepare_exit() {
  const auto context = this->context();
  if (!context) {
    // A root that was lost has nothing to close; the task stops all the same.
    (void)shutdown();
    return kExitFailed;
  }
  const std::shared_ptr<ManagedRootStore>& store = context->store();
  auto claim = managed_root_claim_exit(store, context->handle().generation);
  if (!claim) return kExitFailed;
  if (dispatch_) {
    const std::uint8_t stopped = dispatch_->stop_for_exit(*context);
    if (stopped != kExitClean) return stopped;
  }
  if (shutdown()) return kExitFailed;
  if (!managed_root_wait_drained(store, *claim)) return kExitFailed;
  return managed_root_close(store, *claim) ? kExitClean : kExitFailed;
}

// --- Product detail -------------------------------------------------------------------

namespace {

bool prepare_status(const std::optional<UpdateStatus>& status) {
  if (!status) return false;
  switch (status->status) {
    case UpdateStatusKind::OrdinaryAvailable:
    case UpdateStatusKind::OrdinaryDeferred:
    case UpdateStatusKind::CriticalAvailable:
    case UpdateStatusKind::RestartRequired:
      return true;
    default:
      return false;
  }
}

std::optional<ReleaseNotesView> notes_view(const std::string& version, const std::optional<records::ReleaseNotes>& notes) {
  if (!notes) return std::nullopt;
  return ReleaseNotesView{version, notes->ru, notes->en};
}

}  // namespace

std::optional<ManagedProductDetail> UpdateRuntime::product_detail() {
  ManagedProductDetail detail;
  detail.update = status();
  const auto context = this->context();
  // A root lost at the start, or since, is opened again by the task: a later read shows it.
  if (!context && opening_ && !install_job_running()) {
    reopen_wanted_.store(true);
    wake();
  }
  if (!context || !services_ || !services_->sign_in) return detail;
  const auth::SessionGeneration& generation = services_->sign_in->generation();
  const std::uint64_t before = generation.value();

  // Answered from what the records and the last full verification say; a build not verified as
  // it stands is verified by the task, and a later read shows the verdict. A root changed under the
  // launcher is opened again by the task too, and a later read shows what it holds.
  if (opening_ && !install_job_running() && !install_records_stand(*context)) {
    reopen_wanted_.store(true);
    wake();
  }
  auto current = current_install_glance(*context);
  if (!current) return std::nullopt;
  const InstallView& view = current->view;
  if (view.verdict == BuildVerdict::Unknown) wake();
  detail.original_unknown = current->user_run == UserRunState::Stopping || current->user_run == UserRunState::Unknown;
  if (view.identity) {
    detail.installed_version = view.identity->version;
    if (view.release)
      detail.installed_release_notes = notes_view(view.identity->version, view.release->release_notes);
  }
  if (view.repair_required) detail.repair_required = true;
  std::optional<records::ReleaseManifest> available;
  {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    const RuntimeState& s = **state;
    const bool shows_current = detail.update && detail.update->status == UpdateStatusKind::Current;
    if (!detail.original_unknown && shows_current && s.status && s.status->status == UpdateStatusKind::Current &&
        s.current_release_version && s.current_release_version == detail.installed_version)
      detail.available_version = s.current_release_version;
    if (s.offered_manifest && !s.offer_withdrawn && s.feed_release) available = s.offered_manifest;
  }
  if (available) {
    detail.available_release_notes = notes_view(available->version, available->release_notes);
  } else if (detail.available_version && detail.installed_release_notes) {
    detail.available_release_notes = detail.installed_release_notes;
  }
  std::optional<CurrentJobRecord> job;
  {
    auto record = job_record_.lock();
    if (!record) return std::nullopt;
    job = **record;
  }
  if (job || available) {
    const std::uint64_t sequence = job ? job->manifest.release_sequence : available->release_sequence;
    Result<std::optional<JobDispatch::Detail>, ManagedJobError> slot = std::optional<JobDispatch::Detail>();
    if (dispatch_) slot = dispatch_->detail(sequence);
    if (!slot && slot.error() != ManagedJobError::Stale) return std::nullopt;
    const std::optional<JobDispatch::Detail> progress = slot ? *slot : std::nullopt;
    if (!progress) {
      detail.can_prepare = available && !detail.original_unknown && prepare_status(detail.update);
    } else {
      const ManagedJobProgress& p = progress->progress;
      detail.job = ManagedJobProgressView::of(p);
      const bool same_job = job && available && job->manifest == *available && job->job_generation == p.job_generation;
      const bool terminal = is_terminal(p.state);
      const bool hard_error = p.error == ManagedJobError::Verification || p.error == ManagedJobError::RepairRequired;
      detail.can_cancel = progress->can_cancel && !detail.original_unknown;
      detail.cancel_requested = !terminal && progress->cancel_requested;
      detail.can_resume = !detail.original_unknown && same_job && progress->can_resume &&
                          (p.state == ManagedJobState::Cancelled || p.state == ManagedJobState::Failed) && !hard_error;
      detail.can_prepare = available && !same_job && terminal && progress->can_resume &&
                           p.error != ManagedJobError::RepairRequired && !detail.original_unknown &&
                           prepare_status(detail.update);
    }
  }
  if (generation.poisoned() || generation.value() != before || before == auth::SessionGeneration::kExhausted)
    return std::nullopt;
  detail.available = true;
  return detail;
}

}  // namespace zel::update
