#include "recovery/product_recovery.h"

#include "os/refusal.h"

#include "recovery/settings_actions.h"
#include "recovery/settings_backup_binding.h"
#include "update/maintenance.h"
#include "update/repair_download.h"
#include "update/write_failure.h"

namespace zel::recovery {
namespace {

using records::RecoveryActionKind;
using records::RecoveryResponse;
using update::InstallOutcome;
using update::Outcome;

constexpr std::string_view kLauncherWindow = "launcher";

SettingsAction settings_action_of(const records::RecoveryAction& action) {
  switch (action.kind) {
    case RecoveryActionKind::Restore: return {SettingsActionKind::Restore, action.backup_id};
    case RecoveryActionKind::Export: return {SettingsActionKind::Export, {}};
    case RecoveryActionKind::PreviewImport: return {SettingsActionKind::PreviewImport, action.data};
    case RecoveryActionKind::Import: return {SettingsActionKind::Import, action.data};
    case RecoveryActionKind::Backup: return {SettingsActionKind::Backup, {}};
    case RecoveryActionKind::List:
    case RecoveryActionKind::Verify:
    case RecoveryActionKind::Uninstall:
    case RecoveryActionKind::Repair:
      break;
  }
  return {SettingsActionKind::List, {}};
}

// Whole seconds of Unix time; none before 1970.
std::optional<std::uint64_t> unix_time_now(const Clock& clock) {
  const std::int64_t now = clock.unix_seconds();
  if (now < 0 || clock.system_now() < Clock::SystemTime{}) return std::nullopt;
  return static_cast<std::uint64_t>(now);
}

// The runtime's status rebuilt after a change of the installation from the update journal as the
// change left it (a removal keeps the journal: a release it names is offered again); the change
// stands either way.
bool refresh_update_state(ManagedProductCare& runtime, const update::ManagedRootContext& context,
                          bool after_removal) {
  auto journal = update::update_journal_read_current(context.handle());
  if (!journal) return false;
  const auto now = unix_time_now(context.store()->clock());
  return now && runtime.update_state_restore(*journal, *now, after_removal);
}

// Answers exactly once: with the work's answer, or "unavailable" when the work is dropped
// unfinished (its job panicked, was aborted or never ran).
class OnceResponder {
 public:
  explicit OnceResponder(RecoveryResponder respond) : respond_(std::move(respond)) {}
  OnceResponder(OnceResponder&& other) noexcept : respond_(std::exchange(other.respond_, nullptr)) {}
  OnceResponder& operator=(OnceResponder&&) = delete;
  ~OnceResponder() {
    if (respond_) answer(unexpected(RecoveryError::Unavailable));
  }

  bool answered() const { return !respond_; }

  void answer(const RecoveryAnswer& answer) {
    if (!respond_) return;
    RecoveryResponder respond = std::exchange(respond_, nullptr);
    if (!answer) return respond({false, recovery_error_serialize(answer.error())});
    auto written = records::serialize_recovery_response(*answer);
    if (!written) return respond({false, recovery_error_serialize(RecoveryError::Unavailable)});
    respond({true, std::move(*written)});
  }

 private:
  RecoveryResponder respond_;
};

// The answer to an action the managed root refused; the check that refused is named on standard
// error. A refusal over entries the launcher never makes names them, so that the user can move
// them out.
// The failure reported on standard error, by its cause where one is known (what the user can act
// on), then as the interface is told it.
RecoveryFailure reported(RecoveryActionKind action, const Outcome& outcome) {
  failure_report(records::kRecoveryActionWords.to_string(action),
                 outcome.cause() != update::OutcomeCause::None ? update::kOutcomeCauseWords.to_string(outcome.cause())
                                                                : update::kInstallOutcomeWords.to_string(outcome),
                 outcome.origin());
  return recovery_error_of(outcome);
}

RecoveryFailure refused(const update::ManagedRootContext& context, RecoveryActionKind action, const Outcome& outcome) {
  RecoveryFailure failure = reported(action, outcome);
  if (outcome.cause() != update::OutcomeCause::Strangers) return failure;
  if (auto strangers = update::removal_strangers(context)) {
    const std::size_t named = std::min(strangers->size(), kRefusalEntriesMax);
    failure.entries.assign(strangers->begin(), strangers->begin() + static_cast<std::ptrdiff_t>(named));
    failure.more = strangers->size() - named;
  }
  return failure;
}

// The root a command acts on, opened again when it changed under the launcher; none for a
// runtime without one.
Result<std::shared_ptr<const update::ManagedRootContext>, RecoveryFailure> root_for(ManagedProductCare& runtime,
                                                                                    RecoveryActionKind action) {
  auto context = runtime.managed_root_for_command();
  if (!context) return unexpected(reported(action, context.error()));
  if (!*context) return unexpected(RecoveryError::Unavailable);
  return std::move(*context);
}

}  // namespace

RecoveryFailure recovery_error_of(Outcome outcome) {
  const auto reason = refusal_reason_of(outcome.cause());
  // A disk that refuses writes or is full, a limit of the process, a root that could not be opened
  // again or a release that cannot be had is the same refusal whichever step met it.
  if (reason && reason != RefusalReason::Strangers) {
    RecoveryFailure failure{RecoveryError::Unavailable, reason};
    failure.folder = std::string(outcome.folder());
    if (reason == RefusalReason::ProcessLimit) failure.limit = outcome.limit();
    return failure;
  }
  switch (outcome) {
    case InstallOutcome::Verification: return {RecoveryError::InvalidConfiguration, reason};
    case InstallOutcome::Conflict: return {RecoveryError::Busy, reason};
    case InstallOutcome::RepairRequired: return {RecoveryError::RepairRequired, reason};
    case InstallOutcome::Unavailable:
    case InstallOutcome::Storage:
    case InstallOutcome::SettingsBackup:
    case InstallOutcome::Ok:
      break;
  }
  return {RecoveryError::Unavailable, reason};
}

RecoveryAnswer managed_product_recover_action(ManagedProductCare& runtime, const records::RecoveryAction& action) {
  // A repair needs its download between two steps: it is never one run of the entry.
  if (action.kind == RecoveryActionKind::Repair) return unexpected(RecoveryError::Unavailable);
  os::forget_refusals();
  const auto context = ZEL_TRY(root_for(runtime, action.kind));
  const bool on_the_build = action.kind == RecoveryActionKind::Verify || action.kind == RecoveryActionKind::Uninstall;
  std::unique_lock<std::mutex> removal;
  if (action.kind == RecoveryActionKind::Uninstall) removal = runtime.removal_hold();
  if (on_the_build && runtime.install_job_running()) return unexpected(RecoveryError::Busy);
  const update::ManagedRootStore& store = *context->store();
  const RecoveryProfile& profile = runtime.recovery_profile();
  const SettingsAction settings = settings_action_of(action);
  const update::SettingsActionRunner runner = [&](const catalog::PinnedDirectory& install_root,
                                                  std::string_view installed_version) {
    return recovery_settings_action(store.fs(), store.clock(), profile, install_root, installed_version, settings);
  };
  auto recovered = update::managed_product_recover(*context, action, runner);
  if (!recovered) {
    // Where it failed, the disk or the process's limits may be what refused.
    return unexpected(refused(*context, action.kind, update::write_failure_told(*context, recovered.error())));
  }
  if (!*recovered) return unexpected(recovery_error_of(recovered->error()));
  if (action.kind == RecoveryActionKind::Uninstall && !refresh_update_state(runtime, *context, true))
    return unexpected(RecoveryError::Unavailable);
  return std::move(**recovered);
}

ArtifactFetch release_artifact_fetch(const ManagedProductCare& runtime) {
  return [ca_file = runtime.download_ca_file()](const update::ManagedRootContext& context,
                                                const records::ReleaseManifest& manifest)
             -> std::optional<std::vector<std::uint8_t>> {
    if (!context.source()) return std::nullopt;
    // A client of its own for this download alone.
    const update::DownloadTransport transport{update::artifact_https_client(ca_file)};
    return update::recovery_artifact_download(*context.source(), manifest, transport);
  };
}

RecoveryAnswer managed_product_repair_action(ManagedProductCare& runtime, const ArtifactFetch& fetch) {
  os::forget_refusals();
  const auto context = ZEL_TRY(root_for(runtime, RecoveryActionKind::Repair));
  if (runtime.install_job_running()) return unexpected(RecoveryError::Busy);
  if (const Outcome settled = update::managed_product_repair(*context); settled != InstallOutcome::Ok)
    return unexpected(refused(*context, RecoveryActionKind::Repair, update::write_failure_told(*context, settled)));
  const auto fed = runtime.fed_release();
  auto verified = update::managed_product_verify(*context, fed);
  // The build's own release record does not stand and the feed's last answer does not give its
  // release (none yet, or another): the feed is asked now, so that the repair says the release is
  // unavailable only when it cannot be fetched.
  if (!verified && verified.error().cause() == update::OutcomeCause::ReleaseUnavailable)
    if (auto fetched = runtime.release_fetch(); fetched && fetched != fed)
      verified = update::managed_product_verify(*context, fetched);
  if (!verified && verified.error() == InstallOutcome::Conflict) {
    // A build whose attempt never ended is not rewritten; whole, it needs no repair.
    auto unsettled = update::managed_product_unsettled_check(*context);
    if (unsettled && *unsettled && (*unsettled)->loads)
      return RecoveryResponse{"verified", (*unsettled)->identity.version, {}, std::nullopt};
  }
  if (!verified) return unexpected(refused(*context, RecoveryActionKind::Repair, verified.error()));

  // No lock is held while the artifact arrives; the repair compares the build and its release
  // with what was verified here before it touches anything.
  const auto bytes = fetch(*context, verified->release);
  if (!bytes) return unexpected(RecoveryFailure{RecoveryError::Unavailable, RefusalReason::ReleaseUnavailable});

  auto repaired = update::managed_product_repair_artifact(
      *context, verified->identity, verified->release, *bytes,
      repair_settings_backup(*context, runtime.recovery_profile(), verified->identity));
  if (!repaired)
    return unexpected(
        refused(*context, RecoveryActionKind::Repair, update::write_failure_told(*context, repaired.error())));
  if (!refresh_update_state(runtime, *context, false)) return unexpected(RecoveryError::Unavailable);
  const bool rewritten = *repaired == update::RepairResult::Repaired;
  return RecoveryResponse{rewritten ? "repaired" : "verified", verified->identity.version, {}, std::nullopt};
}

void product_recovery(std::string_view window_label, std::shared_ptr<ManagedProductCare> runtime,
                      records::RecoveryAction action, Runtime& pool, RecoveryResponder respond) {
  auto responder = std::make_shared<OnceResponder>(std::move(respond));
  if (window_label != kLauncherWindow || !runtime) return responder->answer(unexpected(RecoveryError::Unavailable));
  auto work = pool.run_blocking([runtime = std::move(runtime), action = std::move(action), responder]() mutable {
    if (action.kind == RecoveryActionKind::Repair)
      return responder->answer(managed_product_repair_action(*runtime, release_artifact_fetch(*runtime)));
    responder->answer(managed_product_recover_action(*runtime, action));
  });
  // Work the pool of a running launcher drops at once, unrun, found no thread and could make none:
  // the process is at its limit of threads.
  if (!work.is_finished() || responder->answered()) return;
  if (const auto ended = std::move(work).join(); !ended && ended.error() == SyncError::Aborted) {
    RecoveryFailure failure{RecoveryError::Unavailable, RefusalReason::ProcessLimit};
    failure.limit = update::ProcessLimit::Threads;
    responder->answer(unexpected(failure));
  }
}

std::optional<std::string> ManagedProductCare::installed_overlay_version() const {
  const auto context = managed_root();
  if (!context) return std::nullopt;
  auto detail = update::current_install_detail_read(*context);
  if (!detail || !detail->identity) return std::nullopt;
  return detail->identity->version;
}

}  // namespace zel::recovery
