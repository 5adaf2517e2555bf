// The update runtime's one install job at a time: the slot that holds the job started last (its
// thread, shared record and managed-root registration) and the operations the runtime's dispatch,
// the update commands and the product detail perform on it: settling a finished job, cancelling and
// resuming it, and three read-only queries (progress, detail with the possible actions, whether it
// installed a given release). A job that left a parked health outcome or ended with an unrecovered
// error is never settled: every operation that settles first then answers unavailable for as long
// as the slot lives, so no further job can start.
// Threads: any. Lock order: the session lock, the slot lock, the job record's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/poisonable_mutex.h"
#include "update/install_job.h"
#include "update/install_job_run.h"
#include "update/managed_root_store.h"

namespace zel::auth {
class AuthService;
}

namespace zel::update {

inline constexpr std::uint64_t kMaxJobNumber = (std::uint64_t{1} << 53) - 1;

struct JobCancelRecord {
  records::ReleaseManifest manifest;
  std::shared_ptr<InstallJobHandle> handle;
  std::uint64_t job_generation = 0;
  bool pending = false;                  // between the cancel's two steps
  bool cancelled_before_commit = false;  // the cancel took effect before the job committed
  bool resume_requested = false;         // a resume of that job was accepted since
};

enum class JobSlotState { Empty, Running, Ended };

class InstallJobSlot {
 public:
  struct Fields {
    std::optional<JobCancelRecord> cancel;
    std::optional<InstallJobThread> thread;
    std::shared_ptr<InstallJobRecord> record;
    std::optional<ManagedRootRegistration> registration;
    JobSlotState state = JobSlotState::Empty;
    std::uint64_t job_generation_counter = 0;  // the dispatch gives each new job the next number
  };

  PoisonableMutex<Fields>& lock() { return fields_; }

 private:
  PoisonableMutex<Fields> fields_;
};

// Puts a started job in the slot (the runtime's dispatch, after a successful settle).
void install_job_slot_store(InstallJobSlot& slot, InstallJobThread thread, std::shared_ptr<InstallJobRecord> record,
                            ManagedRootRegistration registration);

// Joins a finished job and releases its registration; unavailable while a parked outcome or an
// unrecovered error keeps it. A running job does not make it fail.
Result<void, ManagedJobError> install_job_slot_settle(InstallJobSlot& slot);

Result<ManagedJobProgress, ManagedJobError> install_job_slot_cancel(InstallJobSlot& slot, std::string_view window_label,
                                                                    const records::ReleaseManifest& manifest,
                                                                    std::uint64_t job_generation,
                                                                    const auth::AuthService& auth);

// Success when the job may be started again under the next job generation.
Result<void, ManagedJobError> install_job_slot_resume(InstallJobSlot& slot, const records::ReleaseManifest& manifest,
                                                      std::uint64_t job_generation, const auth::AuthService& auth);

// The job's progress, none when no job was started, or the refusal.
Result<std::optional<ManagedJobProgress>, ManagedJobError> install_job_slot_progress(InstallJobSlot& slot,
                                                                                    std::string_view window_label,
                                                                                    std::uint64_t release_sequence,
                                                                                    const auth::AuthService& auth);

struct InstallJobDetail {
  ManagedJobProgress progress;
  bool can_cancel = false;
  bool cancel_requested = false;
  bool can_resume = false;
};

Result<std::optional<InstallJobDetail>, ManagedJobError> install_job_slot_detail(InstallJobSlot& slot,
                                                                                std::uint64_t release_sequence,
                                                                                const auth::AuthService& auth);

// Whether the job installed this release and is settled.
Result<bool, ManagedJobError> install_job_slot_installed(InstallJobSlot& slot, std::uint64_t release_sequence,
                                                         std::uint64_t job_generation, const auth::AuthService& auth);

}  // namespace zel::update
