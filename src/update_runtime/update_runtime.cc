#include "update_runtime/update_runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "auth/auth_service.h"
#include "catalog/catalog_service.h"
#include "catalog/embedded_catalog.h"
#include "catalog/managed_root.h"
#include "catalog/pinned_directory.h"
#include "os/refusal.h"
#include "recovery/settings_backup_binding.h"
#include "storage/owner_only_files.h"
#include "update/job_steps.h"
#include "update/maintenance.h"
#include "update/update_journal.h"
#include "update/write_failure.h"
#include "update_runtime/job_dispatch.h"
#include "records/semver.h"

namespace zel::update {

using records::UpdatePriority;

// --- Restore ------------------------------------------------------------------------

RuntimeState update_runtime_restore_state(const std::optional<records::UpdateJournalRecord>& journal,
                                          bool has_context, std::uint64_t now,
                                          std::optional<std::uint64_t> installed_sequence) {
  RuntimeState state;
  const UpdateStatus current = update_status_plain(has_context ? UpdateStatusKind::Current : UpdateStatusKind::Disabled);
  if (!journal) {
    state.status = current;
    return state;
  }
  const records::UpdateJournalRecord& record = *journal;
  if (record.state == records::UpdateJournalState::RollbackPending) {
    state.status = update_status_rollback_pending(record.version, record.release_sequence);
    if (record.last_accepted_version)
      state.baseline = OfferBaselineValue{OfferBaselineValue::Kind::Installed, *record.last_accepted_version};
    return state;
  }
  std::optional<OfferBaselineValue> baseline;
  if (record.offer_baseline == records::OfferBaseline::Absent && !record.last_accepted_version) {
    baseline = OfferBaselineValue{OfferBaselineValue::Kind::Absent, {}};
  } else if (record.offer_baseline == records::OfferBaseline::Installed && record.last_accepted_version) {
    baseline = OfferBaselineValue{OfferBaselineValue::Kind::Installed, *record.last_accepted_version};
  }
  if (!record.offer_channel || !record.offer_priority || !baseline) {
    state.status = current;
    return state;
  }
  state.baseline = *baseline;
  if (record.state == records::UpdateJournalState::Blocked) {
    state.confirmed = ConfirmedRelease{record.product_id, record.version, record.release_sequence,
                                       *record.offer_channel, *record.offer_priority};
    state.status = update_status_restart_required(record.version, record.release_sequence, *record.offer_priority);
    return state;
  }
  UpdateOffer offer{record.deferred_until_seconds, record.product_id,      record.version, record.release_sequence,
                    *record.offer_channel,         *record.offer_priority, record.deferral_used};
  if (installed_sequence && offer.release_sequence <= *installed_sequence) {
    // Kept as the journal holds it, so that the next check clears it from there too.
    state.offer = offer;
    state.offer_withdrawn = record.offer_withdrawn;
    state.status = current;
    return state;
  }
  if (record.offer_withdrawn) {
    state.offer = offer;
    state.offer_withdrawn = true;
    state.status = current;
  } else if (has_context || offer.priority == UpdatePriority::Critical) {
    state.status = update_status_from_offer(offer, now);
    state.offer = offer;
  } else {
    state.status = update_status_plain(UpdateStatusKind::Disabled);
  }
  return state;
}

namespace {

std::optional<std::uint64_t> installed_sequence_of(const std::optional<records::InstalledIdentity>& installed) {
  if (!installed) return std::nullopt;
  return installed->release_sequence;
}

}  // namespace

// --- Construction -------------------------------------------------------------------

UpdateRuntime::UpdateRuntime(const Clock& clock, std::optional<UpdateStatus> status) : clock_(clock) {
  state_.lock_ignoring_poison()->status = std::move(status);
}

UpdateRuntime::~UpdateRuntime() {
  // A runtime dropped without its shutdown still ends its task before its fields go.
  std::lock_guard lock(task_lock_);
  if (task_.joinable()) {
    task_.request_stop();
    wake();
    if (task_.get_id() != std::this_thread::get_id()) {
      task_.join();
    } else {
      task_.detach();
    }
  }
}

std::shared_ptr<UpdateRuntime> UpdateRuntime::fallback(const Clock& clock, UpdateStatus status) {
  return std::make_shared<UpdateRuntime>(clock, std::move(status));
}

std::optional<std::uint64_t> unix_now(const Clock& clock) {
  const auto seconds = clock.unix_seconds();
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

namespace {

// Creates the folder and the missing ones above it, each owner-only.
bool ensure_owner_only_folder(os::FileSystem& fs, const std::filesystem::path& path) {
  const auto status = fs.fstatat(AT_FDCWD, path.c_str());
  if (status && S_ISDIR(status->st_mode)) return true;
  if (status || status.error().code != ENOENT) return false;
  if (path.has_parent_path() && path.parent_path() != path && !ensure_owner_only_folder(fs, path.parent_path()))
    return false;
  return storage::create_owner_only_directory(fs, path).has_value();
}

}  // namespace

std::shared_ptr<ManagedRootContext> managed_root_open(const RootOpening& opening, bool* made) {
  os::FileSystem& fs = opening.fs;
  const std::filesystem::path& updates = opening.updates;
  if (!ensure_owner_only_folder(fs, updates)) return nullptr;
  // The updates folder lies in the launcher's own first folder ("gg.corvane.launcher"); the
  // file-name rules of the stored formats start there, not in the user's home above it.
  const std::filesystem::path base = updates.parent_path().parent_path();
  auto updates_dir = catalog::open_pinned_directory(fs, updates.native(), false, true, base.native());
  if (!updates_dir) return nullptr;

  auto root_exists = fs.fstatat(updates_dir->fd(), std::string(kManagedProductId).c_str());
  if (!root_exists && root_exists.error().code != ENOENT) return nullptr;
  // Damage the launcher did not cause (a failing disk, a cleaner, the user) to the root's lock,
  // fence, folders and records is mended first; a root another opener holds, or one that fails
  // its own ownership and link checks, is left as it is and the opening below says so.
  if (root_exists)
    discard_failure(catalog::mend_managed_root(fs, *updates_dir), "the opening below refuses what stays damaged");
  auto layout = root_exists ? catalog::open_managed_root(fs, *updates_dir) : catalog::create_managed_root(fs, *updates_dir);
  if (!layout) return nullptr;
  if (made) *made = !root_exists;
  auto opened = root_exists ? managed_root_store_from_root(fs, opening.clock, std::move(*layout), opening.source,
                                                           opening.official, opening.manifest_key)
                            : managed_root_attach(fs, opening.clock, std::move(*layout), opening.source,
                                                  opening.official, opening.manifest_key);
  if (!opened) return nullptr;
  std::shared_ptr<ManagedRootContext> context = std::move(*opened);
  if (!installed_identity_best_known(*context) || !acceptance_floor_read(*context)) return nullptr;
  return context;
}

std::shared_ptr<UpdateRuntime> UpdateRuntime::create(const std::filesystem::path& updates, RuntimeServices services,
                                                     RuntimeSetup setup) {
  std::optional<ReleaseSource> source = setup.source ? setup.source : official_release_source();
  if (!source) return fallback(setup.clock, update_status_plain(UpdateStatusKind::Disabled));
  // Without the sign-in service the runtime still checks and offers; no job can start.
  if (!services.catalog) return nullptr;
  os::FileSystem& fs = setup.fs;
  auto product = services.catalog->catalog_service_product(kManagedProductId);
  if (!product) return nullptr;
  const catalog::BuiltInCatalog& built_in = setup.catalog ? *setup.catalog : catalog::built_in_catalog();
  RootOpening opening{fs, setup.clock, updates, source, catalog::expected_official_build(*product, built_in),
                      setup.manifest_key};
  ReleaseEvaluationContext evaluation;
  evaluation.source = *source;
  auto runtime = std::make_shared<UpdateRuntime>(setup.clock, std::nullopt);
  // The root as a start opens it, with what the runtime first shows of it read.
  const auto opened = [&]() -> std::shared_ptr<ManagedRootContext> {
    std::shared_ptr<ManagedRootContext> context = managed_root_open(opening);
    if (!context) return nullptr;
    auto installed = installed_identity_best_known(*context);
    if (!installed) return nullptr;
    auto floor = acceptance_floor_read(*context);
    if (!floor) return nullptr;
    evaluation.installed = *installed;
    if (*installed) evaluation.baseline_version = (*installed)->version;
    evaluation.greatest_accepted_sequence = floor->floor;
    const auto now = unix_now(setup.clock);
    if (!now) return nullptr;
    auto journal = update_journal_read_current(context->handle());
    auto state = runtime->state_.lock_ignoring_poison();
    if (journal) *state = update_runtime_restore_state(*journal, true, *now, installed_sequence_of(*installed));
    return context;
  };
  os::forget_refusals();
  std::shared_ptr<ManagedRootContext> context = opened();
  if (!context) {
    // The system refused the opening what it needed (the disk is full or refuses writes, the
    // process is at a limit of its own): the runtime starts with the root lost for that cause,
    // which every command answers, and opens it again at the next command or product read, as
    // for a root lost while running. Nothing of the root is shown meanwhile. Any other failure
    // is the start's own.
    const auto refusal = os::last_refusal();
    if (!refusal) return nullptr;
    const Outcome lost = refusal_told(
        refuse(InstallOutcome::Unavailable, "the system refused the managed root's opening").outcome, *refusal);
    failure_report("start", kOutcomeCauseWords.to_string(lost.cause()), lost.origin());
    evaluation = ReleaseEvaluationContext{};
    evaluation.source = *source;
    runtime->root_.hold = RootHold::Lost;
    runtime->lost_because_ = lost.detail();
  }
  runtime->evaluation_ = std::move(evaluation);
  runtime->root_.context = std::move(context);
  runtime->opening_.emplace(std::move(opening));
  runtime->services_ = std::move(services);
  runtime->feed_ = std::move(setup.feed);
  runtime->manifest_key_ = std::move(setup.manifest_key);
  if (setup.profile) runtime->profile_ = std::move(setup.profile);
  if (setup.health_launcher) {
    InstallJobServices jobs;
    jobs.health_launcher = std::move(setup.health_launcher);
    jobs.transport = DownloadTransport{.client = artifact_https_client(setup.ca_file)};
    jobs.settings_backup = std::move(setup.settings_backup);
    if (!jobs.settings_backup) {
      // The backup reads the profile the runtime keeps alive for as long as its jobs run.
      jobs.settings_backup = [profile = runtime->profile_,
                              backup = recovery::publication_settings_backup(fs, setup.clock, *runtime->profile_)](
                                 const catalog::PinnedDirectory& root_directory, const Baseline& baseline) {
        return backup(root_directory, baseline);
      };
    }
    jobs.clock = &setup.clock;
    runtime->dispatch_ = std::make_shared<InstallJobDispatch>(std::move(jobs));
  }
  runtime->ca_file_ = std::move(setup.ca_file);
  return runtime;
}

std::shared_ptr<ManagedRootContext> UpdateRuntime::context() const {
  std::lock_guard hold(root_lock_);
  return root_.context;
}

std::optional<std::filesystem::path> UpdateRuntime::root_folder() const {
  if (!opening_) return std::nullopt;
  return opening_->updates / kManagedProductId;
}

RootHold UpdateRuntime::root_hold() const {
  std::lock_guard hold(root_lock_);
  return root_.hold;
}

std::optional<ManagedRootHandle> UpdateRuntime::handle() const {
  auto context = this->context();
  if (!context) return std::nullopt;
  return context->handle();
}

Result<std::shared_ptr<const ManagedRootContext>, Outcome> UpdateRuntime::managed_root_for_command() {
  auto context = ZEL_TRY_AS(root_for_command(), InstallOutcome::Unavailable);
  return std::shared_ptr<const ManagedRootContext>(std::move(context));
}

Result<std::shared_ptr<ManagedRootContext>, Outcome> UpdateRuntime::root_for_command(ManagedRootGuard* entered) {
  auto held = context();
  if (!opening_) return held;
  if (held && install_records_stand(*held, entered)) return held;
  return root_reopen(held);
}

Result<std::shared_ptr<ManagedRootContext>, Outcome> UpdateRuntime::root_reopen(
    const std::shared_ptr<ManagedRootContext>& seen) {
  // Lost for the cause the system gave the last opening, where it gave one.
  const auto lost = [this] {
    const Outcome outcome = refuse(InstallOutcome::Unavailable, "the managed root cannot be opened again").outcome;
    std::lock_guard hold(root_lock_);
    return lost_because_ ? outcome.because(*lost_because_) : outcome.because(OutcomeCause::RootUnavailable);
  };
  // No check or job of the task starts meanwhile, and one at work ends first.
  std::unique_lock removal(removal_lock_);
  {
    std::lock_guard hold(root_lock_);
    // Another command opened it again first.
    if (root_.context != seen) {
      if (!root_.context) return unexpected(lost());
      return root_.context;
    }
  }
  // An install job or a launch of the build at work on the root ends first; their answers, and
  // the command's, come from the root they began on.
  if (seen && (install_job_running() || seen->record().user_run_seen() != UserRunState::Idle)) return seen;
  if (seen) catalog::install_root_let_go(seen->store()->fs(), seen->store()->root());
  os::forget_refusals();
  bool made = false;
  std::shared_ptr<ManagedRootContext> opened = managed_root_open(*opening_, &made);
  const auto refusal = opened ? std::nullopt : os::last_refusal();
  {
    std::lock_guard hold(root_lock_);
    root_.context = opened;
    root_.hold = opened ? RootHold::Open : RootHold::Lost;
    lost_because_.reset();
    if (refusal) lost_because_ = refusal_told(Outcome(InstallOutcome::Unavailable), *refusal).detail();
    ++root_.generation;
  }
  // The task's right to work on the root moves to the root it now holds (a task started while
  // the root was lost takes one now).
  {
    std::optional<ManagedRootRegistration> old;
    if (auto held = registration_.lock(); held && (**held || task_started_.load())) {
      if (**held) old.emplace(std::move(***held));
      (*held)->reset();
      if (opened) {
        if (auto registration = managed_root_register(opened->store(), opened->handle().generation))
          (*held)->emplace(std::move(*registration));
      }
    }
    if (old) discard_failure(managed_root_unregister(std::move(*old)), "the root it was for is let go");
  }
  if (!opened) {
    // Nothing the runtime showed of the root holds any more.
    if (auto state = state_.lock()) (*state)->status.reset();
    check_moved();
    return unexpected(lost());
  }
  // The update state as a start builds it from the root as it is now.
  const auto now = unix_now(clock_);
  auto journal = update_journal_read_current(opened->handle());
  removal.unlock();
  if (now && journal) (void)update_state_restore(*journal, *now, true);
  check_moved();
  // The root the command was for is gone from its place (removed, or renamed away): the command
  // cannot be done on it, and says so; the root made in its place serves the commands after it.
  if (seen && made) return unexpected(refuse(InstallOutcome::Unavailable, "the managed root is no longer at its place")
                                          .outcome.because(OutcomeCause::RootUnavailable));
  return opened;
}

ManagedRootGuard UpdateRuntime::enter() {
  auto context = this->context();
  if (!context) return nullptr;
  return managed_root_enter(context->handle());
}

ManagedRootGuard UpdateRuntime::enter_counted() {
  auto context = this->context();
  if (!context) return nullptr;
  return managed_root_enter_to_read(context->handle());
}

TaskWakeup::TaskWakeup(const Clock& clock) : clock_(clock) {
  moved_calls_ = clock.when_moved([this] {
    {
      std::lock_guard lock(lock_);
      clock_moved_ = true;
    }
    cv_.notify_all();
  });
}

void TaskWakeup::wake() {
  {
    std::lock_guard lock(lock_);
    woken_ = true;
  }
  cv_.notify_all();
}

bool TaskWakeup::wait_until(std::stop_token stop, Clock::SteadyTime deadline) {
  std::unique_lock lock(lock_);
  for (;;) {
    if (woken_ || stop.stop_requested()) {
      woken_ = false;
      return true;
    }
    const Clock::SteadyTime now = clock_.steady_now();
    if (now >= deadline) return false;
    clock_moved_ = false;
    // The wait is measured on the machine's steady clock for as long as the runtime's clock has
    // left; a clock moved by hand ends it early so that its deadline is looked at again.
    cv_.wait_until(lock, stop, std::chrono::steady_clock::now() + (deadline - now),
                   [&] { return woken_ || clock_moved_; });
  }
}

bool UpdateRuntime::launch_admissible(const ManagedProductDetail& detail) const {
  auto context = this->context();
  return context && status_admits_launch(detail.update) && detail.installed_version && !detail.repair_required &&
         context->record().user_run_seen() == UserRunState::Idle;
}

Result<void, Outcome> UpdateRuntime::write_offer_journal(const UpdateOffer& offer, const OfferBaselineValue& baseline,
                                                         bool restart_required, bool withdrawn) {
  auto context = this->context();
  if (!context) return refuse(InstallOutcome::Unavailable, "no managed root");
  if (!baseline.recorded()) return refuse(InstallOutcome::Verification, "no baseline");
  auto written = update_journal_write(context->handle(), context->store(),
                                      update_offer_journal_record(offer, baseline.version_or_none(), restart_required,
                                                                  withdrawn));
  if (!written) {
    ++offer_writes_failed_;
    return unexpected(write_failure_told(*context, written.error()));
  }
  return written;
}

// --- Commands -----------------------------------------------------------------------

namespace {

bool offer_status(const std::optional<UpdateStatus>& status) {
  return status && (status->status == UpdateStatusKind::OrdinaryAvailable ||
                    status->status == UpdateStatusKind::OrdinaryDeferred ||
                    status->status == UpdateStatusKind::CriticalAvailable);
}

bool holds(const std::optional<UpdateStatus>& status, UpdateStatusKind kind) { return status && status->status == kind; }

}  // namespace

std::optional<UpdateStatus> UpdateRuntime::status() {
  const auto now = unix_now(clock_);
  if (!now) return std::nullopt;
  auto state = state_.lock();
  if (!state) return std::nullopt;
  const auto& status = (*state)->status;
  if (!status) return std::nullopt;
  if (offer_status(status)) {
    if (!(*state)->offer) return std::nullopt;
    return update_status_from_offer(*(*state)->offer, *now);
  }
  return status;
}

std::optional<UpdateStatus> UpdateRuntime::defer(std::uint64_t expected_release_sequence) {
  const auto now = unix_now(clock_);
  if (!now || !root_for_command()) return std::nullopt;
  ManagedRootGuard guard = enter();
  if (!guard) return std::nullopt;
  auto state = state_.lock();
  if (!state) return std::nullopt;
  RuntimeState& s = **state;
  if (!offer_status(s.status) || !s.offer || s.offer->release_sequence != expected_release_sequence ||
      *now >= UINT64_MAX - kDeferSeconds || s.offer->priority == UpdatePriority::Critical || s.offer->deferral_used ||
      !s.baseline.recorded())
    return std::nullopt;
  UpdateOffer deferred = *s.offer;
  deferred.deferred_until_seconds = *now + kDeferSeconds;
  deferred.deferral_used = true;
  if (!write_offer_journal(deferred, s.baseline, false, false)) return std::nullopt;
  s.offer = deferred;
  s.status = UpdateStatus{UpdateStatusKind::OrdinaryDeferred, deferred.version, deferred.release_sequence,
                          deferred.deferred_until_seconds, std::nullopt};
  return s.status;
}

std::optional<UpdateStatus> UpdateRuntime::confirm(std::uint64_t expected_release_sequence,
                                                   CauseDetail* refused_because) {
  const auto refused = [&](const Outcome& outcome) -> std::optional<UpdateStatus> {
    if (refused_because) *refused_because = outcome.detail();
    return std::nullopt;
  };
  os::forget_refusals();
  if (auto root = root_for_command(); !root) return refused(root.error());
  bool repeat = false;
  std::optional<UpdateStatus> answer;
  {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    const RuntimeState& s = **state;
    if (s.confirmed && s.confirmed->release_sequence == expected_release_sequence) {
      if (!s.status) return std::nullopt;
      repeat = true;
      answer = s.status;
    }
  }
  ManagedRootGuard guard = enter();
  if (!guard) return std::nullopt;
  {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    RuntimeState& s = **state;
    if (repeat) {
      // The same release again: nothing is written, a missing feed record asks for a check.
      if (!s.confirmed || s.confirmed->release_sequence != expected_release_sequence) return std::nullopt;
      if (!s.feed_release) s.check_completed = false;
    } else {
      if (!offer_status(s.status) || !s.offer || s.offer->release_sequence != expected_release_sequence ||
          !s.baseline.recorded())
        return std::nullopt;
      if (auto written = write_offer_journal(*s.offer, s.baseline, true, false); !written)
        return refused(written.error());
      s.status = update_status_restart_required(s.offer->version, s.offer->release_sequence, s.offer->priority);
      s.confirmed = confirmed_release_of(*s.offer);
      s.offer.reset();
      if (!s.feed_release) s.check_completed = false;
      answer = s.status;
    }
  }
  wake();
  return answer;
}

bool UpdateRuntime::request_check() {
  const Clock::SteadyTime now = clock_.steady_now();
  ManagedRootGuard guard;
  if (!root_for_command(&guard)) return true;
  const auto held = context();
  if (!held) return true;
  // The look that found the records standing entered the root; a root opened again is entered anew.
  if (!guard || guard->store() != held->store()) guard = enter();
  if (!guard || !evaluation_) return true;
  auto request = check_request_.lock();
  if (!request) return true;
  auto state = state_.lock();
  if (!state) return true;
  RuntimeState& s = **state;
  if (!s.status) return true;
  if (**request && now - ***request < kCheckDebounce) return false;
  if (!s.offer && static_cast<unsigned>(s.status->status) <= static_cast<unsigned>(UpdateStatusKind::OrdinaryDeferred))
    s.status = update_status_plain(UpdateStatusKind::Checking);
  s.check_completed = false;
  **request = now;
  wake();
  return false;
}

CheckState UpdateRuntime::check_completed() {
  if (stopped_.load(std::memory_order_acquire)) return CheckState::Unavailable;
  auto state = state_.lock();
  if (!state || !(*state)->status) return CheckState::Unavailable;
  return (*state)->check_completed ? CheckState::Completed : CheckState::NotYet;
}

CheckState UpdateRuntime::check_settled(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // The version first: a move after it and before the look below ends the wait at once.
    const std::uint64_t seen = check_moves_->read().version;
    const CheckState state = check_completed();
    const auto now = std::chrono::steady_clock::now();
    if (state != CheckState::NotYet || now >= deadline) return state;
    (void)check_moves_->wait_changed(seen, std::min(deadline, now + kCheckLookAgain));
  }
}

void UpdateRuntime::check_moved() {
  discard_failure(check_moves_->modify([](std::uint64_t& n) { ++n; }), "the watch is never closed");
}

std::optional<records::ReleaseManifest> UpdateRuntime::current_job_manifest(std::uint64_t release_sequence,
                                                                            std::uint64_t job_generation) {
  if (!services_ || !services_->sign_in) return std::nullopt;
  auto record = job_record_.lock();
  if (!record || !**record) return std::nullopt;
  const CurrentJobRecord& job = ***record;
  const auth::SessionGeneration& generation = services_->sign_in->generation();
  if (job.manifest.release_sequence != release_sequence || job.job_generation != job_generation ||
      generation.poisoned() || generation.value() != job.session_generation)
    return std::nullopt;
  return job.manifest;
}

bool UpdateRuntime::cancel_job(std::uint64_t release_sequence, std::uint64_t job_generation) {
  auto manifest = current_job_manifest(release_sequence, job_generation);
  if (!manifest || !dispatch_) return true;
  if (dispatch_->cancel(*manifest, job_generation)) return true;
  wake();
  return false;
}

bool UpdateRuntime::resume_job(std::uint64_t release_sequence, std::uint64_t job_generation) {
  auto manifest = current_job_manifest(release_sequence, job_generation);
  if (!manifest) return true;
  {
    auto state = state_.lock();
    if (!state) return true;
    const RuntimeState& s = **state;
    if (s.offer_withdrawn || !s.feed_release || !s.offered_manifest || *s.offered_manifest != *manifest ||
        !s.confirmed || s.confirmed->release_sequence != release_sequence)
      return true;
  }
  if (!dispatch_ || dispatch_->resume(*manifest, job_generation)) return true;
  {
    auto record = job_record_.lock();
    if (!record || !**record) return true;
    const CurrentJobRecord& job = ***record;
    const auth::SessionGeneration& generation = services_->sign_in->generation();
    if (job.job_generation != job_generation || job.manifest != *manifest || generation.poisoned() ||
        generation.value() != job.session_generation)
      return true;
    (*record)->reset();
  }
  wake();
  return false;
}

std::optional<records::ReleaseManifest> UpdateRuntime::fed_release() {
  std::shared_ptr<const FeedRelease> seen;
  {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    seen = (*state)->last_feed_release;
  }
  if (!seen) return std::nullopt;
  return release_of(*seen);
}

std::optional<records::ReleaseManifest> UpdateRuntime::release_fetch() {
  if (!feed_ || !evaluation_) return std::nullopt;
  auto answer = feed_->check(evaluation_->source, {});
  if (!answer || !*answer) return std::nullopt;
  return release_of(**answer);
}

std::optional<records::ReleaseManifest> UpdateRuntime::release_of(const FeedRelease& seen) {
  auto manifest = release_manifest_from_feed(seen.version, seen.signature, seen.document);
  if (!manifest || !release_manifest_verify_signature(*manifest, manifest_key_)) return std::nullopt;
  std::optional<records::ReleaseManifest> accepted;
  {
    auto state = state_.lock();
    if (!state) return std::nullopt;
    accepted = (*state)->accepted_release;
  }
  // The accepted release signed again is that release, as the feed's evaluation takes it: the
  // launcher's copy is the one whose digest the install's records keep.
  if (accepted && release_manifest_same_signed(*accepted, *manifest, manifest_key_)) return accepted;
  return manifest;
}

bool UpdateRuntime::update_state_restore(const std::optional<records::UpdateJournalRecord>& journal,
                                         std::uint64_t now_seconds, bool clear_pending_job) {
  // Without a journal the state is that of a start without one: nothing offered, the build
  // current. The build installed now is the one a change of the installation left in place.
  std::optional<std::uint64_t> installed;
  if (auto context = this->context())
    if (auto identity = installed_identity_best_known(*context)) installed = installed_sequence_of(*identity);
  RuntimeState rebuilt = update_runtime_restore_state(journal, evaluation_.has_value(), now_seconds, installed);
  std::shared_ptr<const FeedRelease> seen;
  {
    auto state = state_.lock();
    if (!state) return false;
    seen = (*state)->last_feed_release;
    rebuilt.last_feed_release = seen;
    rebuilt.accepted_release = std::move((*state)->accepted_release);
    **state = std::move(rebuilt);
  }
  if (clear_pending_job) {
    {
      auto record = job_record_.lock();
      if (!record) return false;
      (*record)->reset();
    }
    const std::uint64_t failed_before = offer_writes_failed_.load();
    // What the feed last named is offered again at once for the emptied root; a later check
    // brings it up to date. When it is no longer acceptable the offer waits for that check.
    if (!seen) {
      // This session's feed never answered (the removal came before the task's first check, or
      // every check failed): the feed is read here, as the task's next pass would read it, so
      // that the first read after the removal already offers Install when the feed has a
      // release. The removal holds removal_hold, so no pass of the task checks meanwhile.
      check_step({}, now_seconds);
    } else if (auto context = evaluation_now(std::nullopt)) {
      FeedEvaluation evaluation = feed_release_evaluate(seen, *context, manifest_key_);
      if (auto* candidate = std::get_if<OfferCandidate>(&evaluation)) (void)offer_evaluate(std::move(*candidate), now_seconds);
    }
    // The offer stands only once its record does: a removal that could not write it is not done.
    if (offer_writes_failed_.load() != failed_before) {
      wake();
      return false;
    }
  }
  wake();
  return true;
}

// --- Offers ---------------------------------------------------------------------------

bool UpdateRuntime::offer_evaluate(OfferCandidate candidate, std::uint64_t now) {
  bool admitted = false;
  if (auto context = this->context(); context && context->official())
    admitted = release_manifest_admit(*context, candidate.manifest).has_value();
  auto state = state_.lock();
  if (!state) return true;
  RuntimeState& s = **state;
  if (s.confirmed) {
    const ConfirmedRelease& c = *s.confirmed;
    // The candidate's fields are its manifest's.
    if (same_release(c, candidate.manifest)) {
      if (s.offered_manifest && *s.offered_manifest != candidate.manifest) return true;
      s.feed_release = candidate.feed_release;
      s.offered_manifest = candidate.manifest;
      return false;
    }
    const auto newer = records::compare_versions(candidate.version, c.version);
    if (candidate.release_sequence <= c.release_sequence || !admitted || !newer ||
        *newer != std::strong_ordering::greater)
      return true;
  }
  if (holds(s.status, UpdateStatusKind::RollbackPending)) return true;
  if (s.offer) {
    const UpdateOffer& o = *s.offer;
    if (candidate.release_sequence < o.release_sequence) return false;
    if (candidate.release_sequence == o.release_sequence) {
      if (o.product_id != candidate.product_id || o.version != candidate.version || o.channel != candidate.channel ||
          o.priority != candidate.priority || (s.offered_manifest && *s.offered_manifest != candidate.manifest))
        return false;
      if (s.offer_withdrawn) {
        if (!s.baseline.recorded() || !write_offer_journal(o, s.baseline, false, false)) return true;
        s.status = update_status_from_offer(o, now);
        s.offer_withdrawn = false;
      } else if (holds(s.status, UpdateStatusKind::TemporarilyUnavailable)) {
        s.status = update_status_from_offer(o, now);
      }
      s.feed_release = candidate.feed_release;
      s.offered_manifest = candidate.manifest;
      return false;
    }
  }
  UpdateOffer offer{std::nullopt,      candidate.product_id, candidate.version, candidate.release_sequence,
                    candidate.channel, candidate.priority,   false};
  const OfferBaselineValue baseline = OfferBaselineValue::of(candidate.baseline_version);
  if (!write_offer_journal(offer, baseline, false, false)) return true;
  s.status = update_status_from_offer(offer, now);
  s.offer = offer;
  s.confirmed.reset();
  s.baseline = baseline;
  s.feed_release = candidate.feed_release;
  s.offered_manifest = candidate.manifest;
  s.offer_withdrawn = false;
  return false;
}

namespace {

void forget_offer(RuntimeState& s, std::optional<std::string> current_release_version) {
  s.offer.reset();
  s.baseline = OfferBaselineValue{};
  s.feed_release.reset();
  s.offered_manifest.reset();
  s.offer_withdrawn = false;
  s.status = update_status_plain(UpdateStatusKind::Current);
  s.current_release_version = std::move(current_release_version);
}

}  // namespace

void UpdateRuntime::no_offer(std::optional<std::string> current_release_version) {
  auto state = state_.lock();
  if (!state) return;
  RuntimeState& s = **state;
  if (keeps_status(s.status)) return;
  if (!s.offer) return forget_offer(s, std::move(current_release_version));
  if (s.offer->deferral_used) {
    // The user's one deferral stays remembered while the release is out of the feed.
    if (!write_offer_journal(*s.offer, s.baseline, false, true)) {
      s.status.reset();
      return;
    }
    s.offer_withdrawn = true;
    s.status = update_status_plain(UpdateStatusKind::Current);
    s.current_release_version = std::move(current_release_version);
    return;
  }
  auto context = this->context();
  if (!context || !update_journal_clear_offer(context->handle(), context->store(), s.offer->release_sequence)) {
    s.status.reset();
    return;
  }
  forget_offer(s, std::move(current_release_version));
}

void UpdateRuntime::mark_unavailable() {
  auto state = state_.lock();
  if (!state) return;
  (*state)->current_release_version.reset();
  if (!keeps_status((*state)->status)) (*state)->status = update_status_plain(UpdateStatusKind::TemporarilyUnavailable);
}

void UpdateRuntime::clear_status() {
  ManagedRootGuard guard = enter();
  if (!guard) return;
  auto state = state_.lock();
  if (!state) return;
  (*state)->status.reset();
  (*state)->current_release_version.reset();
}

bool UpdateRuntime::settle_installed(const records::ReleaseManifest& manifest) {
  ManagedRootGuard guard = enter();
  const auto handle = this->handle();
  if (!guard || !handle) return true;
  auto journal = update_journal_read(*handle);
  if (!journal || !*journal) return true;
  const records::UpdateJournalRecord& record = **journal;
  if (record.product_id != manifest.product_id || record.release_sequence != manifest.release_sequence ||
      record.version != manifest.version || record.restart_required ||
      (record.state != records::UpdateJournalState::Idle && record.state != records::UpdateJournalState::Available))
    return true;
  auto state = state_.lock();
  if (!state) return true;
  RuntimeState& s = **state;
  if (!s.offered_manifest || *s.offered_manifest != manifest) return true;
  s.status = update_status_plain(UpdateStatusKind::Current);
  s.current_release_version = manifest.version;
  s.offer.reset();
  s.confirmed.reset();
  s.baseline = OfferBaselineValue{OfferBaselineValue::Kind::Installed, manifest.version};
  s.feed_release.reset();
  s.offered_manifest.reset();
  s.offer_withdrawn = false;
  return false;
}

// --- Launch gate ----------------------------------------------------------------------

std::unique_ptr<process::LaunchAdmission> UpdateRuntime::update_runtime_admit_launch() {
  // Only the installed build, reserved through the install engine's admission and checked by the
  // launch side, is ever launched; a runtime without a root or without the launch side admits none.
  auto context = root_for_command();
  if (!context || !*context || !launch_admission_) return nullptr;
  std::shared_ptr<const auth::AuthService> sign_in = services_ ? services_->sign_in : nullptr;
  auto granted = launch_admission_grant(*context, std::move(sign_in), shared_from_this(), launch_admission_->admit);
  if (!granted) return nullptr;
  return launch_admission_->wrap(std::move(*granted));
}

std::optional<process::StopReceiver> UpdateRuntime::update_runtime_gate_launch(
    const std::shared_ptr<process::LifecycleService>& lifecycle, process::LaunchRequest request) {
  ManagedRootGuard guard;
  if (context()) {
    guard = enter();
    if (!guard) return std::nullopt;
  }
  auto state = state_.lock();
  if (!state || !status_admits_launch((*state)->status) || !lifecycle) return std::nullopt;
  return lifecycle->begin_overlay_launch(request);
}

bool UpdateRuntime::confirm_critical() {
  std::uint64_t sequence = 0;
  {
    auto state = state_.lock();
    if (!state) return true;
    if (!holds((*state)->status, UpdateStatusKind::CriticalAvailable)) return false;
    sequence = *(*state)->status->release_sequence;
  }
  return !confirm(sequence).has_value();
}

}  // namespace zel::update
