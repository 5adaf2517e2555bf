// The launcher's service for updates of the managed product: what the last feed check found,
// the offer shown to the user and its journal-first changes, the background task that checks
// the feed and starts install jobs, the launch gate, the product detail and the orderly stop at
// exit. One shared object per process, built by the window's setup hook (or the core host).
// Threads: any. Lock order: check-request lock, then runtime lock; the runtime lock is released
// before the job-record lock, the task lock or the registration lock is taken. The launch gate
// calls into the lifecycle service while it holds the runtime lock, never the other way round.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <atomic>

#include "core/clock.h"
#include "core/poisonable_mutex.h"
#include "core/watch.h"
#include "os/file_system.h"
#include "os/platform.h"
#include "process/launch_request.h"
#include "records/enumerations.h"
#include "records/installed_identity.h"
#include "records/json_value.h"
#include "records/recovery_response.h"
#include "records/release_records.h"
#include "records/transaction_records.h"
#include "recovery/product_recovery.h"
#include "recovery/recovery_profile.h"
#include "update/install_job.h"
#include "update/launch_admission.h"
#include "update/maintenance.h"
#include "update/managed_root_store.h"
#include "update/release_source.h"
#include "update/staging.h"
#include "update_runtime/feed_check.h"
#include "update_runtime/update_status.h"

namespace zel::auth {
class AuthService;
}
namespace zel::catalog {
class CatalogService;
struct BuiltInCatalog;
}
namespace zel::records {
struct RecoveryAction;
}

namespace zel::update {

class HealthLauncher;

inline constexpr std::uint64_t kCheckIntervalSeconds = 21'600;
inline constexpr std::uint64_t kDeferSeconds = 86'400;
inline constexpr std::chrono::seconds kCheckDebounce{30};
inline constexpr std::chrono::seconds kCriticalWait{30};
// The pause before a pass tries again what it could not finish.
inline constexpr std::chrono::seconds kRetryPause{1};
// A task at rest compares the wall clock again this often: a clock set by hand or a machine woken
// from suspend can make a check due sooner than the steady clock's wait says.
inline constexpr std::chrono::seconds kRestRecheck{60};
// The longest a waiter for a check goes without looking at its state (see check_settled).
inline constexpr std::chrono::seconds kCheckLookAgain{1};
inline constexpr std::uint64_t kMaxJobGeneration = (std::uint64_t{1} << 53) - 1;

// The clock's Unix seconds; none before 1970.
std::optional<std::uint64_t> unix_now(const Clock& clock);

// What the runtime judges feed releases against; the task keeps a fresh copy per check.
struct ReleaseEvaluationContext {
  std::string launcher_version{os::kLauncherVersion};
  ReleaseSource source;
  std::optional<std::string> baseline_version;
  std::optional<records::InstalledIdentity> installed;
  std::optional<ConfirmedRelease> confirmed;
  std::optional<std::string> highest_accepted_digest;
  // The signed release that set the floor (accepted_release_read): a feed release that is this
  // one signed again is judged, offered and installed as this one.
  std::optional<records::ReleaseManifest> accepted_release;
  std::string product_key{kManagedProductId};
  std::uint64_t greatest_accepted_sequence = 0;
  records::Platform platform = records::Platform::Host;
  records::Architecture architecture = records::Architecture::X86_64;
  records::ReleaseChannel channel = records::ReleaseChannel::Stable;
};

// The runtime's state behind its lock.
struct RuntimeState {
  bool check_completed = false;
  std::uint64_t last_check_time = 0;
  std::optional<UpdateOffer> offer;
  std::optional<std::string> current_release_version;
  std::optional<ConfirmedRelease> confirmed;
  std::optional<records::ReleaseManifest> offered_manifest;
  OfferBaselineValue baseline;
  std::optional<UpdateStatus> status;
  std::shared_ptr<const FeedRelease> feed_release;
  bool offer_withdrawn = false;
  // The release the feed named at its last answer, whatever it was judged to be: after a removal
  // the build that was current is offered again from it, without waiting for the next check.
  std::shared_ptr<const FeedRelease> last_feed_release;
  // The release that set the floor as last read from its build, kept for when the build is gone.
  std::optional<records::ReleaseManifest> accepted_release;
};

// The initial state from the journal read at start (absent journal: no file). An offer of a
// release that is not newer than the build installed now (`installed_sequence`, its release
// sequence) is no offer: the install, a repair or a restart since it was written left that build
// in place, and the status is the installed build's.
RuntimeState update_runtime_restore_state(const std::optional<records::UpdateJournalRecord>& journal,
                                          bool has_context, std::uint64_t now,
                                          std::optional<std::uint64_t> installed_sequence = std::nullopt);

// The install job the task started last.
struct CurrentJobRecord {
  records::ReleaseManifest manifest;
  std::uint64_t session_generation = 0;
  std::uint64_t job_generation = 0;
};

// The services the setup hook hands over: sign-in (session lock and generation) and catalog.
struct RuntimeServices {
  std::shared_ptr<auth::AuthService> sign_in;
  std::shared_ptr<catalog::CatalogService> catalog;
};

// What the runtime is built with. The product passes the built-in source and keys; the core
// host and tests pass their own.
struct RuntimeSetup {
  os::FileSystem& fs;
  const Clock& clock;
  std::optional<ReleaseSource> source;  // none: the built-in source
  ManifestKey manifest_key = official_manifest_key();
  std::shared_ptr<FeedChecker> feed;  // none: no check ever succeeds
  const catalog::BuiltInCatalog* catalog = nullptr;  // none: the built-in catalog
  std::filesystem::path ca_file;                     // for downloads; empty: the system's authorities
  // What install jobs use for their health launch and the settings backup; without a health
  // launcher no job is started and confirmed releases wait.
  std::shared_ptr<HealthLauncher> health_launcher;
  // Empty: the backup of the profile's settings.json before each publication, which fails the
  // update (settingsBackup) when that file is invalid.
  SettingsBackup settings_backup;
  // The overlay's profile the settings actions, backups and repairs read; none: a profile never
  // fixed, whose settings cannot be read.
  std::shared_ptr<const recovery::RecoveryProfile> profile;
};

// How the launch side turns a grant into a launch: the full check of a fresh admission, and the
// admission the launch task takes for a granted one.
struct LaunchAdmissionHooks {
  LaunchReservationAdmit admit;
  std::function<std::unique_ptr<process::LaunchAdmission>(std::unique_ptr<UserRunAdmission>)> wrap;
};

// A feed candidate as the offer evaluation takes it.
struct OfferCandidate {
  std::string product_id;
  std::string version;
  std::uint64_t release_sequence = 0;
  records::ReleaseChannel channel = records::ReleaseChannel::Stable;
  records::UpdatePriority priority = records::UpdatePriority::Ordinary;
  records::ReleaseManifest manifest;
  std::optional<std::string> baseline_version;
  std::shared_ptr<const FeedRelease> feed_release;
};

struct FeedCurrent {
  records::InstalledIdentity identity;
};
struct FeedRejected {};
using FeedEvaluation = std::variant<FeedCurrent, OfferCandidate, FeedRejected>;

// Judges the feed's newest release against the context: the installed release, a candidate
// or a rejection. Pure apart from the signature checks.
FeedEvaluation feed_release_evaluate(std::shared_ptr<const FeedRelease> release,
                                     const ReleaseEvaluationContext& context, const ManifestKey& key);

enum class CheckState : std::uint8_t { NotYet = 0, Completed = 1, Unavailable = 2 };

// Exit verdicts.
inline constexpr std::uint8_t kExitClean = 14;
inline constexpr std::uint8_t kExitForeignSlot = 3;
inline constexpr std::uint8_t kExitFailed = 9;

// The install jobs' side of the runtime, filled in by the install job once it is available.
// Without one, confirmed releases wait and the product detail shows no job.
class JobDispatch {
 public:
  virtual ~JobDispatch() = default;
  // True when a release waits on something no wake-up announces (the sign-in, the catalog, a job's
  // thread still ending): the task then looks again shortly.
  virtual bool dispatch(class UpdateRuntime& runtime) = 0;
  // Progress of the slot's job for this release, with the slot's flags; none without a job.
  struct Detail {
    ManagedJobProgress progress;
    bool can_cancel = false;
    bool cancel_requested = false;
    bool can_resume = false;
  };
  virtual Result<std::optional<Detail>, ManagedJobError> detail(std::uint64_t release_sequence) = 0;
  virtual bool cancel(const records::ReleaseManifest& manifest, std::uint64_t job_generation) = 0;
  virtual bool resume(const records::ReleaseManifest& manifest, std::uint64_t job_generation) = 0;
  // A job is in the slot and has not ended (a poisoned slot counts as one).
  virtual bool running() = 0;
  // Stops the job at exit: clean, foreign slot or failed.
  virtual std::uint8_t stop_for_exit(const ManagedRootContext& context) = 0;
};

struct ManagedProductDetail;

// Wakes the runtime's task; shared with the install jobs it starts, which outlive nothing of the
// runtime but this.
class TaskWakeup {
 public:
  explicit TaskWakeup(const Clock& clock);
  void wake();
  // Waits until the clock reaches `deadline`, a stop or a wake-up; true when woken or stopped. A
  // wake-up sent meanwhile ends the next wait at once.
  bool wait_until(std::stop_token stop, Clock::SteadyTime deadline);

 private:
  const Clock& clock_;
  std::mutex lock_;
  std::condition_variable_any cv_;
  bool woken_ = false;
  bool clock_moved_ = false;
  std::shared_ptr<void> moved_calls_;
};

// What a start needs to open the managed root, kept so that a command can open it again.
struct RootOpening {
  os::FileSystem& fs;
  const Clock& clock;
  std::filesystem::path updates;
  std::optional<ReleaseSource> source;
  std::optional<catalog::OfficialBuild> official;
  ManifestKey manifest_key;
};

// Opens "corvane-overlay" in the updates folder as a start does: its damage mended, made when it
// is missing, the store opened over it, the installed build and the floor read. None when it
// cannot be opened (another opener holds it, it is a link or another user's, it cannot be read).
// `made`, when given, tells whether it had to be made.
std::shared_ptr<ManagedRootContext> managed_root_open(const RootOpening& opening, bool* made = nullptr);

// The managed root as the runtime holds it: opened at start; when a command finds it changed
// under the launcher (an entry missing, replaced or of another type), let go and opened again as
// a start opens it, one generation further; Lost when that opening fails, until a later command
// opens it.
enum class RootHold : std::uint8_t { Open, Lost };
struct HeldRoot {
  RootHold hold = RootHold::Open;
  std::shared_ptr<ManagedRootContext> context;  // none while lost, and in a runtime built without a root
  std::uint64_t generation = 1;
};

class UpdateRuntime final : public process::LaunchGate,
                            public recovery::ManagedProductCare,
                            public std::enable_shared_from_this<UpdateRuntime> {
 public:
  // A runtime without root, context or services that keeps `status` for its whole life.
  static std::shared_ptr<UpdateRuntime> fallback(const Clock& clock, UpdateStatus status);

  // The full runtime over "corvane-overlay" in the updates folder; none when set-up fails
  // (the caller then uses a startupUnavailable fallback). A source that is not given and
  // cannot be built gives a disabled fallback.
  static std::shared_ptr<UpdateRuntime> create(const std::filesystem::path& updates, RuntimeServices services,
                                               RuntimeSetup setup);

  ~UpdateRuntime() override;

  // --- Commands ---
  std::optional<UpdateStatus> status();
  std::optional<UpdateStatus> defer(std::uint64_t expected_release_sequence);
  // A refusal whose cause is known (the root cannot be opened again, the disk refuses to record
  // the confirmation) leaves it in `refused_because` when one is given.
  std::optional<UpdateStatus> confirm(std::uint64_t expected_release_sequence,
                                      CauseDetail* refused_because = nullptr);
  // False when accepted (or debounced), true when refused.
  bool request_check();
  // Unavailable once the runtime has been stopped: no check can complete any more, and a command
  // waiting for one must not hold the shutdown up until it gives up.
  CheckState check_completed();
  // check_completed() once it is no longer NotYet, or NotYet at the deadline: the waiter sleeps
  // until a task pass ends, the root is opened again or the runtime stops, whatever changed the
  // state (and looks again at least every kCheckLookAgain whatever else might have).
  CheckState check_settled(std::chrono::steady_clock::time_point deadline);
  // False when done, true when refused.
  bool cancel_job(std::uint64_t release_sequence, std::uint64_t job_generation);
  bool resume_job(std::uint64_t release_sequence, std::uint64_t job_generation);
  // None: unavailable (the read answers "unavailable").
  std::optional<ManagedProductDetail> product_detail();

  // --- Product care (the recovery command and the manual problem report) ---
  std::shared_ptr<const ManagedRootContext> managed_root() const override { return context(); }
  Result<std::shared_ptr<const ManagedRootContext>, Outcome> managed_root_for_command() override;
  const recovery::RecoveryProfile& recovery_profile() const override { return *profile_; }
  std::filesystem::path download_ca_file() const override { return ca_file_; }
  // After an uninstall what was offered or confirmed for the removed build starts over from the
  // journal, the job record is cleared and the feed's release is offered for a new install: the
  // one it named last, or, when it has not answered in this session, what it answers now (a
  // blocking read, as a check). False as well when that offer's journal record was not written.
  bool update_state_restore(const std::optional<records::UpdateJournalRecord>& journal, std::uint64_t now_seconds,
                            bool clear_pending_job) override;
  bool install_job_running() const override { return dispatch_ && dispatch_->running(); }
  std::unique_lock<std::mutex> removal_hold() override { return std::unique_lock(removal_lock_); }
  std::optional<records::ReleaseManifest> fed_release() override;
  std::optional<records::ReleaseManifest> release_fetch() override;

  // --- Offers (the task's) ---
  // True when not applied because of a conflict, a rollback pending, a poisoned lock or a
  // failed journal write.
  bool offer_evaluate(OfferCandidate candidate, std::uint64_t now);
  void no_offer(std::optional<std::string> current_release_version);
  void mark_unavailable();
  void clear_status();
  // True when nothing was settled.
  bool settle_installed(const records::ReleaseManifest& manifest);

  // --- Task ---
  // Starts the background thread; false when started or nothing to start, true on refusal.
  bool start();
  // One pass of the task: critical confirm, the check when due, the dispatch. False when the
  // task must end.
  bool task_pass(std::stop_token stop = {});
  // True when the confirm of a critical offer answered none or the lock is poisoned.
  bool confirm_critical();
  // Makes the task's thread (under task_lock_); false when the system would not.
  bool spawn_task();
  // False when the task and the registration are gone cleanly.
  bool shutdown();
  // The exit verdict (14 clean, 3 foreign job slot, 9 otherwise).
  std::uint8_t prepare_exit();

  // --- Launch gate ---
  std::unique_ptr<process::LaunchAdmission> update_runtime_admit_launch() override;
  std::optional<process::StopReceiver> update_runtime_gate_launch(
      const std::shared_ptr<process::LifecycleService>& lifecycle, process::LaunchRequest request) override;

  // Where the managed product lives: the managed root's path, as the user finds it in a file
  // manager; none in a runtime built without one.
  std::optional<std::filesystem::path> root_folder() const;

  // --- For the install job's dispatch and the tests ---
  std::shared_ptr<ManagedRootContext> context() const;
  // The root for a command: the held one while it stands (none in a runtime built without one);
  // when it changed under the launcher, opened again first as a start opens it (not while an
  // install job or a launch of the build is at work on it, whose ends come first). Unavailable
  // when that opening fails, with the cause the system gave it (a full disk, a disk that refuses
  // writes, a limit of the process) or else RootUnavailable; RootUnavailable as well when the root
  // was gone from its place and a new one was made there, which the commands after it use. The
  // held root found standing is left entered in `entered` where one is given.
  Result<std::shared_ptr<ManagedRootContext>, Outcome> root_for_command(ManagedRootGuard* entered = nullptr);
  RootHold root_hold() const;
  const RuntimeServices* services() const { return services_ ? &*services_ : nullptr; }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::optional<ReleaseEvaluationContext>& evaluation_context() const { return evaluation_; }
  PoisonableMutex<RuntimeState>& state() { return state_; }
  PoisonableMutex<std::optional<CurrentJobRecord>>& job_record() { return job_record_; }
  void set_job_dispatch(std::shared_ptr<JobDispatch> dispatch) { dispatch_ = std::move(dispatch); }
  // Set once when the runtime is placed, before any launch asks; without them launches are refused.
  void set_launch_admission(LaunchAdmissionHooks hooks) { launch_admission_ = std::move(hooks); }
  void wake() { wakeup_->wake(); }
  // Waits until the next pass is due or until woken; a wake-up sent meanwhile ends it at once.
  void rest(std::stop_token stop);
  // When the task's next pass is due if nothing wakes it: when the feed check is, or a second
  // after a pass that left something undone that no wake-up announces.
  Clock::SteadyTime next_pass_due();
  // How many passes the started task has made.
  std::uint64_t task_passes() const { return task_passes_.load(); }
  const std::shared_ptr<TaskWakeup>& wakeup() const { return wakeup_; }
  // Whether a launch request would be let through by the runtime as the detail shows it: the
  // update state admits launches, a build is installed and not in need of repair, and nothing
  // runs from it (no health check, no other launch).
  bool launch_admissible(const ManagedProductDetail& detail) const;
  // The owner check: a guard on the runtime's root, or none.
  ManagedRootGuard enter();
  // An active user of the runtime's root counted in without its verification, for a caller whose
  // next step is an exclusive section, which verifies the root under its lock; none when there is
  // no root to count in.
  ManagedRootGuard enter_counted();

  UpdateRuntime(const Clock& clock, std::optional<UpdateStatus> status);

 private:
  void check_step(std::stop_token stop, std::uint64_t now);
  // The evaluation context brought up to the root as it is now (installed build, floor, the
  // accepted digest after a removal); none when the root cannot be read. `entered`, a guard the
  // caller has just taken, is taken over instead of entering again. With `entry`, how far the
  // exclusive section of its first read came is left there; a root that failed its verification
  // there is not read again.
  std::optional<ReleaseEvaluationContext> evaluation_now(std::optional<ConfirmedRelease> confirmed,
                                                         ManagedRootGuard entered = nullptr,
                                                         ExclusiveEntry* entry = nullptr);
  // False when the check step would skip whatever the managed root's state: no status, or a
  // completed check that is not due yet.
  bool check_may_be_due(std::uint64_t now);
  bool critical_wait(OfferCandidate candidate, std::uint64_t now, std::stop_token stop);
  std::optional<records::ReleaseManifest> current_job_manifest(std::uint64_t release_sequence,
                                                               std::uint64_t job_generation);
  Result<void, Outcome> write_offer_journal(const UpdateOffer& offer, const OfferBaselineValue& baseline,
                                            bool restart_required, bool withdrawn);

  // The root opened again after it was found changed; see HeldRoot.
  Result<std::shared_ptr<ManagedRootContext>, Outcome> root_reopen(const std::shared_ptr<ManagedRootContext>& seen);
  std::optional<ManagedRootHandle> handle() const;
  // The release a feed answer names, its signature good; the launcher's accepted copy where it is
  // that release signed again.
  std::optional<records::ReleaseManifest> release_of(const FeedRelease& seen);

  const Clock& clock_;
  std::optional<ReleaseEvaluationContext> evaluation_;
  mutable std::mutex root_lock_;  // guards root_ and lost_because_; never held while anything else is taken
  HeldRoot root_;
  // While the root is lost because the system refused its opening (a full disk, a disk that
  // refuses writes, a limit of the process): that cause, which the commands answer.
  std::optional<CauseDetail> lost_because_;
  std::optional<RootOpening> opening_;
  std::optional<RuntimeServices> services_;
  std::shared_ptr<FeedChecker> feed_;
  ManifestKey manifest_key_;
  std::filesystem::path ca_file_;
  std::shared_ptr<JobDispatch> dispatch_;
  std::shared_ptr<const recovery::RecoveryProfile> profile_ = std::make_shared<recovery::RecoveryProfile>();
  std::optional<LaunchAdmissionHooks> launch_admission_;

  PoisonableMutex<RuntimeState> state_;
  PoisonableMutex<std::optional<Clock::SteadyTime>> check_request_;
  PoisonableMutex<std::optional<CurrentJobRecord>> job_record_;

  std::mutex task_lock_;
  // See removal_hold: a task pass that finds it taken skips its check and its dispatch; the
  // removal wakes the task when it is done. An opening of the root again holds it as well.
  std::mutex removal_lock_;
  std::jthread task_;
  std::atomic<bool> task_faulted_{false};
  // Set by a product read that found the root changed under the launcher; the task's next pass
  // opens it again, where the time that takes keeps no reader waiting.
  std::atomic<bool> reopen_wanted_{false};
  // Set by start(): the task runs, with the root or waiting for it to be opened again.
  std::atomic<bool> task_started_{false};
  std::atomic<bool> stopped_{false};  // set by shutdown
  // Moves on at every end of a task pass, an opening of the root again and the stop: what
  // check_settled waits for.
  std::shared_ptr<Watch<std::uint64_t>> check_moves_ = std::make_shared<Watch<std::uint64_t>>(0);
  void check_moved();
  // Set by a pass that left something to be tried again shortly (a check that did not complete
  // counts by itself): see next_pass_due.
  std::atomic<bool> look_again_{false};
  std::atomic<std::uint64_t> task_passes_{0};
  // Offers whose journal record could not be written, counted so that a removal can tell that
  // the offer it made for a new install does not stand.
  std::atomic<std::uint64_t> offer_writes_failed_{0};
  PoisonableMutex<std::optional<ManagedRootRegistration>> registration_;

  std::shared_ptr<TaskWakeup> wakeup_ = std::make_shared<TaskWakeup>(clock_);
};

}  // namespace zel::update
