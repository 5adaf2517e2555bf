// The install side of a launcher as its user drives it, for tests that fault it and then ask
// whether the user can go on: a fake platform that serves signed releases of the overlay (each
// artifact at a path of its own, so a repair fetches the installed build's while the feed
// offers a newer one), a signed-in update runtime over the managed root of a temporary home,
// with a scripted health launch and the real settings backup, and the user's steps (install
// what is offered, check files, repair, remove).
//
// A world lives in one process for one stretch of work and takes its threads (the server's,
// the runtime's jobs) with it when it goes, so that the crash harness can fork between worlds.
// The releases are made once, before any fork, and shared by every world of the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "catalog/catalog_service.h"
#include "os/file_system.h"
#include "records/recovery_response.h"
#include "records/release_records.h"
#include "recovery/product_recovery.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_profile.h"
#include "support/fake_platform.h"
#include "update/fake_health_launcher.h"
#include "update/update_test.h"
#include "update_runtime/update_runtime.h"

namespace zel::update {

struct ShelfRelease {
  std::string bytes;
  records::ReleaseManifest manifest;  // schema 3, both signatures good
};

// Releases signed with keys made for the run.
class ReleaseShelf {
 public:
  // A release of these bytes; its artifact lies at "r<sequence>/corvane-overlay.exe".
  const ShelfRelease& add(std::string bytes, std::uint64_t sequence, std::string_view version);
  const ShelfRelease& at(std::uint64_t sequence) const;
  // The release of `sequence` published again under the same sequence and bytes: `change` edits
  // its manifest (none: the same release, signed anew), which is signed afresh. The shelf holds
  // and serves this manifest from then on.
  const ShelfRelease& republish(std::uint64_t sequence,
                                const std::function<void(records::ReleaseManifest&)>& change = nullptr);

  // Routes every artifact at the platform, and the feed offering `offered` (none: no update).
  void serve(testing::FakePlatform& platform, std::optional<std::uint64_t> offered) const;
  ReleaseSource source(const testing::FakePlatform& platform) const;
  ManifestKey manifest_key() const { return signers_.trusted_manifest_key(); }

 private:
  TestSigners signers_;
  std::vector<ShelfRelease> releases_;
};

// What a user's step ended in: empty when it did what the user asked, else what went wrong.
using StepProblem = std::string;

class LauncherWorld {
 public:
  // Serves the shelf with `offered` on the feed and signs in. `profile_data` holds the overlay's
  // profile folder "Corvane".
  LauncherWorld(const ReleaseShelf& shelf, std::optional<std::uint64_t> offered,
                std::filesystem::path updates, const std::filesystem::path& profile_data);
  ~LauncherWorld();
  LauncherWorld(const LauncherWorld&) = delete;
  LauncherWorld& operator=(const LauncherWorld&) = delete;

  // Builds the update runtime over the root through `fs`, as the launcher's start does; false
  // when it could only give the startupUnavailable fallback (or could not sign in).
  bool start(os::FileSystem& fs, FakeHealthLauncher::Script health = FakeHealthLauncher::Script::Passed);
  UpdateRuntime& runtime() { return *runtime_; }
  // The scripted health launch of the runtime start() built.
  FakeHealthLauncher& health() { return *health_; }
  // The platform serving the shelf, for a route the test changes.
  testing::FakePlatform& platform() { return platform_; }

  // Reads the feed, confirms the offered release and waits until its job ended and the runtime
  // settled. Empty when the release became the current install and the status "current".
  StepProblem install_offered(std::uint64_t sequence);
  // Runs the job of an already confirmed release until it ends, as after a restart.
  StepProblem finish_confirmed();
  // "Check files" as it answered: its status and version, or none when it refused.
  std::optional<records::RecoveryResponse> check_files();
  // "Check files": empty when it answered `status` ("verified", or "repairRequired" for a damaged
  // build) with the installed `version`.
  StepProblem verify(std::string_view version, std::string_view status = "verified");
  // "Repair": empty when it answered "repaired" or "verified".
  StepProblem repair();
  // "Remove app": empty when it answered "uninstalled" and the page then offers Install.
  StepProblem uninstall();
  // A user launch of the current build: empty when it was granted and its target verified for
  // launching.
  StepProblem launch();
  // The installed version the product page shows; none when nothing is installed or the detail
  // is unavailable.
  std::optional<std::string> installed_version();
  // Stops the runtime as the launcher's exit does; false when its exit was not clean.
  bool stop();

  // The job's end, polled as the interface polls the product detail; the polls' own file calls
  // are not the work's (see UnwatchedCalls). Its thread has returned too, so the next task pass
  // settles it. None when it did not end within two minutes.
  std::optional<ManagedJobProgressView> wait_for_job_end();

 private:
  std::string status_word();

  const ReleaseShelf& shelf_;
  std::filesystem::path updates_;
  testing::FakePlatform platform_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<catalog::CatalogService> catalog_;
  std::shared_ptr<recovery::RecoveryProfile> profile_ = std::make_shared<recovery::RecoveryProfile>();
  std::shared_ptr<FakeHealthLauncher> health_;
  std::shared_ptr<UpdateRuntime> runtime_;
};

// A recovery command's answer as the page receives it: the status, or the error's JSON.
inline std::string answer_of(const recovery::RecoveryAnswer& answer) {
  return answer ? answer->status : recovery::recovery_error_serialize(answer.error());
}

}  // namespace zel::update
