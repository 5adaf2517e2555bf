#include "launch/admitted_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "auth/auth_service.h"
#include "process/lifecycle.h"
#include "update/diagnostics_journal.h"

namespace zel::launch {

namespace {

using update::UserRunChange;
using update::UserRunState;

// The started overlay's say over the current install's user run state, for its reservation only.
class RecordRegistration final : public LaunchRegistration {
 public:
  RecordRegistration(std::shared_ptr<update::CurrentInstallRecord> record, std::uint64_t number,
                     records::InstalledIdentity identity)
      : record_(std::move(record)), number_(number), identity_(std::move(identity)) {}

  bool user_run_state_set(UserRunState state) override {
    return update::user_run_set(*record_, number_, state) == UserRunChange::Ok;
  }
  // The end is confirmed while the record is still this reservation's. The record itself goes
  // back to idle once the reservation is settled: the install engine settles only a reservation
  // whose build the record still names.
  std::optional<records::InstalledIdentity> user_run_lease_release() override {
    if (!user_run_state_set(UserRunState::Stopping)) return std::nullopt;
    return identity_;
  }
  // Let go without a confirmed end: unknown once a process existed; before that the settle of
  // the unstarted attempt frees the record.
  void release(bool child_created) override {
    if (child_created) (void)user_run_state_set(UserRunState::Unknown);
  }

 private:
  std::shared_ptr<update::CurrentInstallRecord> record_;
  std::uint64_t number_;
  records::InstalledIdentity identity_;
};

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// What a full check of the build rests on, as the files' states: the held executable, the current
// pointer and the update journal (a file that is missing has a zeroed state). Looked up by path
// only to notice a change; the check itself opens them safely.
std::vector<struct stat> fingerprint(const update::ManagedRootContext& context, int executable_fd) {
  os::FileSystem& fs = context.store()->fs();
  const auto state = [](const os::SysResult<struct stat>& st) {
    struct stat zeroed {};
    return st ? *st : zeroed;
  };
  std::vector<struct stat> states(3);
  if (executable_fd >= 0) states[0] = state(fs.fstat(executable_fd));
  const std::string pointer = context.handle().root_path + "/current.json";
  states[1] = state(fs.fstatat(AT_FDCWD, pointer.c_str()));
  states[2] = state(fs.fstatat(AT_FDCWD, context.handle().journal_path.c_str()));
  return states;
}

bool same_fingerprint(const std::vector<struct stat>& a, const std::vector<struct stat>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_file_state(a[i], b[i])) return false;
  return true;
}

update::TargetReservation target_reservation(const update::UserRunAdmission& admission) {
  const auto& claim = admission.claim();
  return {claim.record(), claim.number(), claim.identity(), claim.started(), claim.consumed()};
}

class AdmittedLaunch final : public LaunchReservation {
 public:
  AdmittedLaunch(std::unique_ptr<update::UserRunAdmission> admission, AdmittedLaunchServices services)
      : admission_(std::move(admission)), services_(std::move(services)) {
    const auto& context = admission_->context();
    if (context)
      registration_ = std::make_shared<RecordRegistration>(context->shared_record(), admission_->reservation_number(),
                                                           admission_->identity());
  }

  records::AttemptId attempt_id() const override { return admission_->attempt_id(); }
  Clock::time_point deadline() const override { return admission_->deadline(); }
  bool granted_for_launch_services() const override {
    return admission_->auth() != nullptr && admission_->auth() == services_.auth;
  }

  Outcome check() override {
    // The preparation's holdings serve only until the process exists.
    if (handed_registration_) target_.reset();
    return launch_reservation_check(*admission_, verified_);
  }

  Outcome admit() override {
    const Outcome checked = check();
    if (checked != InstallOutcome::Ok) return checked;
    return registration_ && !handed_registration_ ? InstallOutcome::Ok : InstallOutcome::Conflict;
  }

  Outcome publish(std::uint32_t process_id) override {
    const Outcome checked = check();
    if (checked != InstallOutcome::Ok) return checked;
    if (!services_.lifecycle || !services_.lifecycle->mark_overlay_running(process_id)) return InstallOutcome::Conflict;
    return InstallOutcome::Ok;
  }

  bool product_listed() override {
    return services_.product_listed && services_.product_listed(admission_->identity());
  }

  Result<PreparedTarget, Outcome> prepare_target() override {
    auto target = update::launch_target_prepare(*admission_);
    if (!target) return unexpected(target.error());
    auto prepared = prepared_from(admission_->context()->store()->fs(), *target);
    if (prepared) target_.emplace(std::move(*target));
    return prepared;
  }

  std::shared_ptr<LaunchRegistration> take_registration() override {
    handed_registration_ = true;
    admission_->claim().mark_started();
    return std::exchange(registration_, nullptr);
  }
  bool holds_registration() const override { return registration_ != nullptr; }

  Outcome settle() override {
    if (!registration_) return InstallOutcome::Verification;
    registration_.reset();
    return settled(admission_->settle());
  }
  Outcome settle_session(const records::InstalledIdentity& released) override {
    if (released != admission_->identity()) return InstallOutcome::Conflict;
    return settled(admission_->settle());
  }
  // A start that failed before any process existed left the record reserved.
  Outcome settle_unstarted() override {
    if (!admission_->context()) return InstallOutcome::Unavailable;
    {
      auto state = admission_->context()->record().lock().lock();
      if (!state) return InstallOutcome::Unavailable;
      if ((*state)->reservation_counter != admission_->reservation_number() ||
          (*state)->user_run != UserRunState::Reserved)
        return InstallOutcome::Verification;
    }
    return settled(admission_->settle());
  }

  void abandon() override {
    if (admission_->context())
      (void)update::user_run_set(admission_->context()->record(), admission_->reservation_number(),
                                 UserRunState::Unknown);
  }
  bool drained() const override { return admission_->settled(); }

  void journal(std::span<const records::AppEvent> entries) override {
    const auto& context = admission_->context();
    if (!context || !context->store()) return;
    const update::ManagedRootStore& store = *context->store();
    const std::uint64_t unix_ms = update::diagnostics_unix_ms(store.clock());
    std::vector<records::DiagnosticEvent> events;
    for (const records::AppEvent& entry : entries)
      events.push_back({unix_ms, records::DiagnosticStage::AppLaunch, std::nullopt, entry});
    update::install_diagnostics_append(store.fs(), store.clock(), store.root_directory().path(), events);
  }

 private:
  // A settled reservation frees the install's user run for installs and the next launch.
  Outcome settled(Outcome outcome) {
    target_.reset();
    if (outcome == InstallOutcome::Ok &&
        update::user_run_set(admission_->context()->record(), admission_->reservation_number(), UserRunState::Idle) !=
            UserRunChange::Ok)
      return InstallOutcome::Conflict;
    return outcome;
  }

  std::unique_ptr<update::UserRunAdmission> admission_;
  AdmittedLaunchServices services_;
  std::shared_ptr<LaunchRegistration> registration_;
  bool handed_registration_ = false;
  std::optional<update::LaunchTarget> target_;
  LastVerification verified_;
};

}  // namespace

Outcome launch_reservation_check(const update::UserRunAdmission& admission, LastVerification& last) {
  if (admission.settled() || !admission.context()) return InstallOutcome::Conflict;
  const update::ManagedRootContext& context = *admission.context();
  {
    auto state = context.record().lock().lock();
    if (!state) return InstallOutcome::Unavailable;
    const auto& s = **state;
    if (s.reservation_counter != admission.reservation_number() || s.user_run_identity != admission.identity() ||
        (s.user_run != UserRunState::Reserved && s.user_run != UserRunState::Running))
      return InstallOutcome::Conflict;
  }
  // A sign-out or another sign-in since the grant ends the launch's footing.
  if (!admission.auth() || !admission.auth()->generation().current(admission.session_generation()))
    return InstallOutcome::Conflict;
  // The build in full (pointer, release, journal, the executable hashed): at the first check,
  // and again whenever the held executable or a record it rests on changed since (any write
  // changes a file's ctime); an unchanged build is not re-read on every 50 ms tick.
  if (last.verified && same_fingerprint(fingerprint(context, last.executable.get()), last.states))
    return InstallOutcome::Ok;
  auto build = update::launch_build_check(context, target_reservation(admission));
  if (!build) return build.error();
  last.executable = std::move(build->executable.fd);
  last.states = fingerprint(context, last.executable.get());
  last.verified = true;
  return InstallOutcome::Ok;
}

UserRunRead current_user_run(update::CurrentInstallRecord& record) {
  auto state = record.lock().lock();
  if (!state) return UserRunRead::Unreadable;
  return (*state)->user_run == UserRunState::Idle ? UserRunRead::Free : UserRunRead::NotFree;
}

LaunchAdmissionWiring launch_admission_wiring(AdmittedLaunchServices services) {
  return {[](update::UserRunAdmission& admission) {
            LastVerification fresh;
            return launch_reservation_check(admission, fresh);
          },
          [services = std::move(services)](
              std::unique_ptr<update::UserRunAdmission> admission) -> std::unique_ptr<process::LaunchAdmission> {
            return admitted_launch_new(std::move(admission), services);
          }};
}

Result<PreparedTarget, Outcome> prepared_from(os::FileSystem& fs, const update::LaunchTarget& target) {
  os::UniqueFd executable(::dup(target.executable.fd.get()));
  os::UniqueFd working(::dup(target.system_directory.fd()));
  if (!executable || !working) return refuse(InstallOutcome::Storage);
  const auto verified = fs.fstat(executable.get());
  if (!verified) return refuse(InstallOutcome::Storage);
  LaunchTarget launch{target.executable.path, std::move(executable), [&fs, verified = *verified](int fd) {
                        const auto now = fs.fstat(fd);
                        return now && same_file_state(*now, verified);
                      }};
  return PreparedTarget{std::move(launch), std::move(working)};
}

std::unique_ptr<LaunchReservation> admitted_launch_new(std::unique_ptr<update::UserRunAdmission> admission,
                                                       AdmittedLaunchServices services) {
  return std::make_unique<AdmittedLaunch>(std::move(admission), std::move(services));
}

}  // namespace zel::launch
