// An install job as the tests run one: its session, registration, claim and the caller's root,
// and the overlay programs the catalog's fixtures provide.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "auth/auth_service.h"
#include "support/test_files.h"
#include "update/install_job.h"
#include "update/managed_root_store.h"
#include "update/release_manifest.h"
#include "update/staging.h"

namespace zel::update {

inline std::string fixture(const char* folder, const char* name) {
  return zel::testing::read_file(std::filesystem::path(folder) / name);
}

// One install job over a store: its session, claim and the caller's root.
struct Job {
  Job(const std::shared_ptr<ManagedRootStore>& store, ManagedRootContext& context)
      : context(context),
        registration(managed_root_register(store, 1).value()),
        lease(managed_root_weak_handle_new(registration)),
        guard(managed_root_enter(context.handle())) {
    auto taken = install_job_claim_take(handle, store, 1, context.shared_record(), *lease);
    if (!taken) throw std::runtime_error("no claim");
    claim = *taken;
  }
  ~Job() { (void)managed_root_unregister(std::move(registration)); }

  CallerRoot caller() const { return {context.handle().root_path, lease}; }
  InstallAdmission admission(const records::ReleaseManifest& manifest) const {
    return {release_manifest_sha256(manifest).value(), SystemClock::instance().steady_now(), session, 1};
  }

  ManagedRootContext& context;
  std::shared_ptr<auth::SessionGeneration> session = std::make_shared<auth::SessionGeneration>(1);
  std::shared_ptr<InstallJobHandle> handle = install_job_handle_new(session, 1);
  ManagedRootRegistration registration;
  std::shared_ptr<ManagedRootLease> lease;
  ManagedRootGuard guard;
  std::shared_ptr<InstallJobClaim> claim;
};

// One whole install of the release over what the root holds; false on any refusal.
inline bool install_release(const std::shared_ptr<ManagedRootStore>& store, ManagedRootContext& context,
                            const ManifestRef& manifest, const std::string& bytes, const Baseline& baseline,
                            SettingsBackup backup = [](const catalog::PinnedDirectory&, const Baseline&) {
                              return true;
                            }) {
  Job job(store, context);
  auto candidate = downloaded_payload_verify(DownloadedPayload{Bytes(bytes.begin(), bytes.end()), manifest, true},
                                             manifest, release_expectation(0), baseline);
  auto staged = managed_install_stage(context, std::move(candidate).value_or(nullptr), *job.claim, job.caller());
  if (!staged) return false;
  auto prepared = managed_install_prepare_publication(context, std::move(*staged), *job.claim, job.caller(), backup);
  if (!prepared) return false;
  return managed_install_publish(context, std::move(*prepared), *job.claim, job.caller(), job.admission(*manifest))
      .has_value();
}

}  // namespace zel::update
