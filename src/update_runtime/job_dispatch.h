// The install job's side of the update runtime: each pass of the runtime's task turns a confirmed
// release into one install job on its own thread (never two for one release in one sign-in
// session), notices when that job installed the release and settles the runtime; the commands
// cancel and resume through it and the product detail reads the job's progress; at exit the job
// is cancelled and joined before the managed root closes. The slot below holds the one job.
// Threads: the task's (dispatch), the command threads and blocking workers (the rest). Lock
// order: the runtime's locks are never held while the slot lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/poisonable_mutex.h"
#include "update/install_job_run.h"
#include "update_runtime/update_runtime.h"

namespace zel::update {

class InstallJobDispatch final : public JobDispatch {
 public:
  // `services` is what every job is lent (its catalog is filled at each dispatch).
  explicit InstallJobDispatch(InstallJobServices services) : services_(std::move(services)) {}
  ~InstallJobDispatch() override;

  bool dispatch(UpdateRuntime& runtime) override;
  Result<std::optional<Detail>, ManagedJobError> detail(std::uint64_t release_sequence) override;
  bool cancel(const records::ReleaseManifest& manifest, std::uint64_t job_generation) override;
  bool resume(const records::ReleaseManifest& manifest, std::uint64_t job_generation) override;
  bool running() override;
  std::uint8_t stop_for_exit(const ManagedRootContext& context) override;

 private:
  // The last refusal a dispatch reported (the task's thread alone reads and writes it).
  struct Refusal {
    ManagedJobError error;
    std::string_view file;
    std::uint_least32_t line = 0;
    friend bool operator==(const Refusal&, const Refusal&) = default;
  };
  std::optional<Refusal> last_refusal_;

  // The job that a cancel was asked of, kept so that no new job for that release starts in the
  // same session until the user resumes.
  struct CancelRecord {
    records::ReleaseManifest manifest;
    std::shared_ptr<InstallJobHandle> handle;
    std::uint64_t job_generation = 0;
    bool cancelled_before_commit = false;
    bool resume_requested = false;
  };
  struct Slot {
    std::shared_ptr<InstallJobRecord> record;
    std::optional<InstallJobThread> thread;
    std::optional<ManagedRootRegistration> registration;  // held while the job runs
    std::uint64_t generation_counter = 0;
    std::optional<CancelRecord> cancel;
  };

  // Joins an ended job and gives its registration back; false on a poisoned slot or a refused
  // release.
  bool settle();
  // Cancels the job's handle and raises its cancel signal.
  static void cancel_handle(InstallJobRecord& record);

  InstallJobServices services_;
  PoisonableMutex<Slot> slot_;
};

}  // namespace zel::update
