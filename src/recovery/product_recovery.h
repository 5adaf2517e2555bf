// The recovery command of the managed product: verify, repair or remove the installed build, and
// the six actions on the overlay's settings. Every action but "repair" is one run of the install
// engine's recovery entry on the blocking pool; a repair verifies the installed build, downloads
// its release's artifact with no lock held, and hands the bytes to the engine's repair, which
// checks again that nothing changed in between. After a removal or a repair the update runtime
// rebuilds its status. Failures reach the interface as one of four words, by one table, with the
// reason where the engine knows it.
//
// Threading: the command's entry runs on the async workers and only starts work; the steps run
// as one job on the blocking pool, which answers exactly once, also when the job is dropped or
// panics.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/sync_error.h"
#include "core/task.h"
#include "records/command_requests.h"
#include "records/recovery_response.h"
#include "records/release_records.h"
#include "records/transaction_records.h"
#include "recovery/recovery_error.h"
#include "recovery/recovery_profile.h"
#include "update/install_outcome.h"

namespace zel::update {
class ManagedRootContext;
}

namespace zel::recovery {

// What the recovery command and the manual problem report need of the update runtime. The
// update runtime implements it and is placed in the managed state under this type as well; a
// launcher whose runtime is not placed under it answers as a runtime without a managed root.
class ManagedProductCare {
 public:
  virtual ~ManagedProductCare() = default;

  // The opened managed root, shared for the length of one call; none for a runtime built
  // without one.
  virtual std::shared_ptr<const update::ManagedRootContext> managed_root() const = 0;
  // The same for a command that acts on the root: when the root changed under the launcher (an
  // entry missing, replaced or of another type) it is opened again first, as a start opens it;
  // unavailable, with the cause RootUnavailable, when that opening fails.
  virtual Result<std::shared_ptr<const update::ManagedRootContext>, update::Outcome> managed_root_for_command() {
    return managed_root();
  }
  // The overlay's profile folder, whose settings.json the settings actions and backups read.
  virtual const RecoveryProfile& recovery_profile() const = 0;
  // The certificate authorities a repair download trusts; empty: the system's.
  virtual std::filesystem::path download_ca_file() const { return {}; }
  // Rebuilds the update status and offer as at start-up from `journal` at `now_seconds`,
  // replaces them under the runtime lock, then (after a removal) clears the pending job record,
  // and wakes the runtime task. False when that could not be done (a poisoned lock).
  virtual bool update_state_restore(const std::optional<records::UpdateJournalRecord>& journal,
                                    std::uint64_t now_seconds, bool clear_pending_job) = 0;
  // An install job of the launcher's own is at work on the root: the build is not checked,
  // repaired or removed under it.
  virtual bool install_job_running() const { return false; }
  // Held by a removal from its first check until the update state is rebuilt after it; while it
  // is held the runtime neither starts an install job nor applies a feed check, so a release
  // confirmed before the removal is never installed after it, and a check begun before it
  // never lands after it. Empty where nothing starts jobs.
  virtual std::unique_lock<std::mutex> removal_hold() { return {}; }
  // The release the feed last named, its signature good (the launcher's own copy where the feed
  // names the accepted release signed again); none before the feed was read. A repair takes it for
  // a build whose own release record no longer stands, when it is the release the install recorded.
  virtual std::optional<records::ReleaseManifest> fed_release() { return std::nullopt; }
  // The release the feed names now, asked for this call alone (the root is not held meanwhile); its
  // signature checked as fed_release's. None when the feed cannot be read or names no release. A
  // repair asks it when the release the feed last named does not give the build's: the task's
  // check may not have read the feed yet, or read it before a fault.
  virtual std::optional<records::ReleaseManifest> release_fetch() { return std::nullopt; }
  // The installed overlay version of the product detail, for the manual problem report: none
  // without a managed root, without a current install or when it cannot be read. Blocking.
  virtual std::optional<std::string> installed_overlay_version() const;
};

// The one mapping of the install engine's outcomes onto the command's failures, with the reason
// the outcome's cause gives; a cause other than strangers always answers "unavailable".
RecoveryFailure recovery_error_of(update::Outcome outcome);

using RecoveryAnswer = Result<records::RecoveryResponse, RecoveryFailure>;

// Every action but "repair": the engine's recovery entry with the settings actions bound to the
// runtime's profile; after a removal the runtime's status is rebuilt. Blocking.
RecoveryAnswer managed_product_recover_action(ManagedProductCare& runtime, const records::RecoveryAction& action);

// Downloads the artifact of the installed release; none when it could not be had.
using ArtifactFetch = std::function<std::optional<std::vector<std::uint8_t>>(
    const update::ManagedRootContext& context, const records::ReleaseManifest& manifest)>;

// The download from the root's release source, trusting the runtime's certificate authorities.
ArtifactFetch release_artifact_fetch(const ManagedProductCare& runtime);

// "repair": settle an interrupted repair and verify, download, repair from the bytes, then
// refresh the runtime's status. Blocking.
RecoveryAnswer managed_product_repair_action(ManagedProductCare& runtime, const ArtifactFetch& fetch);

struct RecoveryCommandAnswer {
  bool ok = false;
  std::string json;  // a RecoveryResponse object, or the failure's JSON (a bare word, or an object with its reason)
};
using RecoveryResponder = std::move_only_function<void(RecoveryCommandAnswer)>;

// The command: only the window "launcher" is served; `runtime` may be none (then
// "unavailable"). The work goes to the blocking pool of `pool`; `respond` is called exactly once.
void product_recovery(std::string_view window_label, std::shared_ptr<ManagedProductCare> runtime,
                      records::RecoveryAction action, Runtime& pool, RecoveryResponder respond);

}  // namespace zel::recovery
