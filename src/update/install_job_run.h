// The install job: the one unit of work that brings an accepted release of the managed product into
// the managed root (or, when it is already the current install, checks it again with a fresh
// health launch). The update runtime builds an InstallJob with its shared InstallJobRecord, spawns
// the job's thread "zel-product-install" and then either starts it or abandons it; the job drives
// the install steps one after the other on that thread, re-admits its candidate before each
// step that relies on it, races its waits (admission, download, the overlay's exit) against
// cancellation and the sign-in session, records every step in the diagnostics journal and ends in
// exactly one terminal state, published on the record's progress watch.
// Threads: the job's own; the handle's cancel and the record are shared with the runtime.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "catalog/embedded_catalog.h"
#include "core/channel.h"
#include "core/clock.h"
#include "core/once_slot.h"
#include "os/background_thread.h"
#include "records/install_state.h"
#include "update/artifact_download.h"
#include "update/health_launch.h"
#include "update/install_job.h"
#include "update/payload_verification.h"
#include "update/staging.h"

namespace zel::auth {
class AuthService;
}

namespace zel::update {

inline constexpr std::string_view kInstallJobThreadName = "zel-product-install";

// What the runtime lends every job.
struct InstallJobServices {
  std::shared_ptr<const auth::AuthService> auth;
  std::shared_ptr<HealthLauncher> health_launcher;
  DownloadTransport transport;
  SettingsBackup settings_backup;
  std::vector<catalog::CatalogProduct> catalog;  // vouches for manifests of other schemas
  const Clock* clock = &SystemClock::instance();
  // The recheck path's wait for a running overlay to exit.
  std::chrono::milliseconds child_wait = std::chrono::seconds(30);
  // Called on the job's thread once its end is published (the runtime settles an installed
  // release at once instead of at its next pass); owns nothing of the runtime.
  std::function<void()> ended;
};

struct InstallJob {
  ManifestRef manifest;                          // the accepted release
  std::shared_ptr<const FeedRelease> feed_release;  // the feed entry it was taken from
  std::shared_ptr<const ManagedRootContext> context;
  InstallJobServices services;
  OnceSlot<Baseline> baseline;                          // the build current when the job first looked
  OnceSlot<std::shared_ptr<InstallJobClaim>> claim;     // the job's claim on the root
  // Stage events recorded but not yet written to the diagnostics journal (the job's thread only).
  std::vector<records::DiagnosticEvent> unwritten_stages;
};

// The candidate's admission: the sign-in preflight (raced against cancellation and the session),
// recorded as candidateAdmission; its refusal is recorded with the code of its error.
Result<InstallAdmission, ManagedJobError> install_job_admit_candidate(InstallJob& job, InstallJobRecord& record);

// Runs the steps and the job's end; everything goes out through the record and the journal.
void install_job_run(InstallJob& job, InstallJobRecord& record);

// A spawned job thread waiting for its start.
class InstallJobThread {
 public:
  InstallJobThread() = default;
  InstallJobThread(InstallJobThread&&) noexcept = default;
  InstallJobThread& operator=(InstallJobThread&&) noexcept = default;
  // Abandons a job never started, then joins.
  ~InstallJobThread();

  // Lets the job run; false when it was started or abandoned before.
  bool start();
  // Drops the start without a message: the job publishes failed (unavailable) and ends.
  void abandon();
  // Whether the thread's body has returned.
  bool finished() const { return finished_ && finished_->load(); }
  void join();

 private:
  friend Result<InstallJobThread, int> install_job_spawn(std::unique_ptr<InstallJob> job,
                                                         std::shared_ptr<InstallJobRecord> record);
  std::shared_ptr<Channel<bool>> start_;
  std::shared_ptr<std::atomic<bool>> finished_;
  os::BackgroundThread thread_;
};

// Spawns "zel-product-install" with the job and its record; the errno value when no thread can be
// made.
Result<InstallJobThread, int> install_job_spawn(std::unique_ptr<InstallJob> job,
                                                std::shared_ptr<InstallJobRecord> record);

// The install preflight of the job's candidate: currency, acceptability (a signed schema-3
// manifest this launcher supports, or one the catalog vouches for), the job's sign-in session
// with a usable token, then an admission valid for 30 s.
Result<InstallAdmission, ManagedJobError> install_job_preflight(const auth::AuthService& auth,
                                                                const records::ReleaseManifest& manifest,
                                                                const ManagedRootContext& context,
                                                                std::span<const catalog::CatalogProduct> catalog,
                                                                const InstallJobHandle& handle, const Clock& clock,
                                                                std::stop_token stop = {});

}  // namespace zel::update
