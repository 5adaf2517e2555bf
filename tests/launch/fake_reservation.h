// The install engine's side of one user launch, scripted for tests: which reservation check
// fails, when the 30 s deadline passes, and a record of what was settled and journalled that
// outlives the reservation (the launch task drops it at its end).
#pragma once

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launch/launch_reservation.h"
#include "launch_fixture.h"

namespace zel::launch {

using namespace std::chrono_literals;

// What became of a reservation, kept beyond its life (the launch task drops it at its end).
struct ReservationLog {
  std::vector<std::string> settles;
  bool abandoned = false;
  std::vector<std::vector<records::AppEvent>> journal_calls;
};

// The install engine's side of one launch, scripted: which check fails, when the deadline
// passes, and a record of what was settled and journalled.
class FakeReservation final : public LaunchReservation {
 public:
  FakeReservation(std::shared_ptr<RecordingRegistration> registration, std::function<LaunchTarget()> target,
                  std::shared_ptr<ReservationLog> log = std::make_shared<ReservationLog>())
      : log(std::move(log)), registration_(std::move(registration)), target_(std::move(target)) {}

  const std::shared_ptr<ReservationLog> log;

  // The n-th look at the deadline (1: custody, 2: child creation, 3: resume, 4: final check)
  // finds it passed.
  int deadline_passes_at = 0;
  // The n-th admit or check (counted together) answers `refusal`.
  int refused_at = 0;
  Outcome refusal = InstallOutcome::Conflict;
  bool listed = true;
  bool same_services = true;
  std::function<void(std::uint32_t)> on_publish;

  records::AttemptId attempt_id() const override { return {}; }
  Clock::time_point deadline() const override {
    const int look = deadline_looks_++;
    if (deadline_passes_at > 0 && look >= deadline_passes_at) return Clock::now() - 1s;
    return Clock::now() + 30s;
  }
  bool granted_for_launch_services() const override { return same_services; }
  Outcome check() override { return next_check(); }
  Outcome admit() override { return next_check(); }
  Outcome publish(std::uint32_t process_id) override {
    const Outcome outcome = next_check();
    if (outcome == InstallOutcome::Ok && on_publish) on_publish(process_id);
    return outcome;
  }
  bool product_listed() override { return listed; }
  Result<PreparedTarget, Outcome> prepare_target() override {
    return PreparedTarget{target_(), os::UniqueFd(::open(kOverlayWorkingFolder, O_PATH | O_DIRECTORY | O_CLOEXEC))};
  }
  std::shared_ptr<LaunchRegistration> take_registration() override { return std::exchange(registration_, nullptr); }
  bool holds_registration() const override { return registration_ != nullptr; }
  Outcome settle() override { return settle_once("registration"); }
  Outcome settle_session(const records::InstalledIdentity&) override { return settle_once("session"); }
  Outcome settle_unstarted() override { return settle_once("unstarted"); }
  void abandon() override { log->abandoned = true; }
  bool drained() const override { return drained_; }
  void journal(std::span<const records::AppEvent> entries) override {
    std::lock_guard lock(mutex_);
    log->journal_calls.emplace_back(entries.begin(), entries.end());
  }

 private:
  Outcome next_check() { return ++checks_ == refused_at ? refusal : Outcome(InstallOutcome::Ok); }
  Outcome settle_once(const std::string& how) {
    log->settles.push_back(how);
    if (drained_) return InstallOutcome::Conflict;
    drained_ = true;
    return InstallOutcome::Ok;
  }

  std::shared_ptr<RecordingRegistration> registration_;
  std::function<LaunchTarget()> target_;
  mutable int deadline_looks_ = 0;
  int checks_ = 0;
  bool drained_ = false;
  std::mutex mutex_;
};

}  // namespace zel::launch
