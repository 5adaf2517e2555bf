// The records of the update runtime that leave it: the update status shown to the user, the
// offer it keeps for a release of the feed with its journal form, and the managed product's
// detail that the product page polls. Pure values and functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/enum_table.h"
#include "records/enumerations.h"
#include "records/json_enum.h"
#include "records/json_record.h"
#include "records/release_records.h"
#include "records/transaction_records.h"
#include "update/install_job.h"

namespace zel::update {

enum class UpdateStatusKind : std::uint8_t {
  Disabled = 0,
  Checking = 1,
  Current = 2,
  TemporarilyUnavailable = 3,
  StartupUnavailable = 4,
  OrdinaryAvailable = 5,
  OrdinaryDeferred = 6,
  CriticalAvailable = 7,
  RestartRequired = 8,
  RollbackPending = 9,
};
inline constexpr EnumTable<UpdateStatusKind, 10> kUpdateStatusWords{{{
    {UpdateStatusKind::Disabled, "disabled"},
    {UpdateStatusKind::Checking, "checking"},
    {UpdateStatusKind::Current, "current"},
    {UpdateStatusKind::TemporarilyUnavailable, "temporarilyUnavailable"},
    {UpdateStatusKind::StartupUnavailable, "startupUnavailable"},
    {UpdateStatusKind::OrdinaryAvailable, "ordinaryAvailable"},
    {UpdateStatusKind::OrdinaryDeferred, "ordinaryDeferred"},
    {UpdateStatusKind::CriticalAvailable, "criticalAvailable"},
    {UpdateStatusKind::RestartRequired, "restartRequired"},
    {UpdateStatusKind::RollbackPending, "rollbackPending"},
}}};
constexpr auto json_enum(std::type_identity<UpdateStatusKind>) {
  return records::JsonEnum{"UpdateStatus", &kUpdateStatusWords};
}

// One status with the fields its kind carries; the others stay none and are left out.
struct UpdateStatus {
  UpdateStatusKind status = UpdateStatusKind::Disabled;
  std::optional<std::string> version;
  std::optional<std::uint64_t> release_sequence;
  std::optional<std::uint64_t> deferred_until_seconds;
  std::optional<records::UpdatePriority> priority;
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};
constexpr auto json_layout(std::type_identity<UpdateStatus>) {
  using S = UpdateStatus;
  return records::record_layout<S>(
      "struct UpdateStatus", records::field("status", &S::status), records::optional_field("version", &S::version),
      records::optional_field("releaseSequence", &S::release_sequence),
      records::optional_field("deferredUntilSeconds", &S::deferred_until_seconds),
      records::optional_field("priority", &S::priority));
}

UpdateStatus update_status_plain(UpdateStatusKind kind);
UpdateStatus update_status_restart_required(std::string version, std::uint64_t release_sequence,
                                            records::UpdatePriority priority);
UpdateStatus update_status_rollback_pending(std::string version, std::uint64_t release_sequence);
// Launches are admitted only in disabled, current, temporarilyUnavailable, ordinaryAvailable and
// ordinaryDeferred.
bool status_admits_launch(const std::optional<UpdateStatus>& status);
// Compact JSON of the status.
std::string update_status_json(const UpdateStatus& status);

struct ConfirmedRelease {
  std::string product_id;
  std::string version;
  std::uint64_t release_sequence = 0;
  records::ReleaseChannel channel = records::ReleaseChannel::Stable;
  records::UpdatePriority priority = records::UpdatePriority::Ordinary;
  friend bool operator==(const ConfirmedRelease&, const ConfirmedRelease&) = default;
};

struct UpdateOffer {
  std::optional<std::uint64_t> deferred_until_seconds;
  std::string product_id;
  std::string version;
  std::uint64_t release_sequence = 0;
  records::ReleaseChannel channel = records::ReleaseChannel::Stable;
  records::UpdatePriority priority = records::UpdatePriority::Ordinary;
  bool deferral_used = false;
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Critical, then deferred (until strictly after now), then ordinary.
UpdateStatus update_status_from_offer(const UpdateOffer& offer, std::uint64_t now);
ConfirmedRelease confirmed_release_of(const UpdateOffer& offer);
// Whether the manifest names the confirmed release: product, sequence, version, channel, priority.
bool same_release(const ConfirmedRelease& confirmed, const records::ReleaseManifest& manifest);
// The statuses that a check with nothing to offer leaves standing: critical, restart required,
// rollback pending.
bool keeps_status(const std::optional<UpdateStatus>& status);

// What was installed when the offer was made.
struct OfferBaselineValue {
  enum class Kind : std::uint8_t { NotRecorded, Absent, Installed };
  Kind kind = Kind::NotRecorded;
  std::string version;  // Installed only
  bool recorded() const { return kind != Kind::NotRecorded; }
  std::optional<std::string> version_or_none() const {
    return kind == Kind::Installed ? std::optional<std::string>(version) : std::nullopt;
  }
  static OfferBaselineValue of(const std::optional<std::string>& installed) {
    return installed ? OfferBaselineValue{Kind::Installed, *installed} : OfferBaselineValue{Kind::Absent, {}};
  }
  friend bool operator==(const OfferBaselineValue&, const OfferBaselineValue&) = default;
};

// The journal record of an offer: "blocked" when a restart is required, else "available".
records::UpdateJournalRecord update_offer_journal_record(const UpdateOffer& offer,
                                                         const std::optional<std::string>& baseline_version,
                                                         bool restart_required, bool withdrawn);

// --- The managed product's detail ---

constexpr auto json_enum(std::type_identity<ManagedJobState>) {
  return records::JsonEnum{"ManagedJobState", &kManagedJobStateWords};
}
constexpr auto json_enum(std::type_identity<ManagedJobError>) {
  return records::JsonEnum{"ManagedJobError", &kManagedJobErrorWords};
}
constexpr auto json_enum(std::type_identity<OutcomeCause>) {
  return records::JsonEnum{"OutcomeCause", &kOutcomeCauseWords};
}

struct ManagedJobProgressView {
  std::string product_key{"corvane-overlay"};
  std::uint64_t release_sequence = 0;
  std::uint64_t job_generation = 0;
  ManagedJobState state = ManagedJobState::Checking;
  std::uint64_t received_bytes = 0;
  std::optional<std::uint64_t> expected_bytes;
  std::optional<ManagedJobError> error;
  std::optional<OutcomeCause> reason;  // with an error, what is known of its cause; never None
  static ManagedJobProgressView of(const ManagedJobProgress& progress);
  friend bool operator==(const ManagedJobProgressView&, const ManagedJobProgressView&) = default;
};
constexpr auto json_layout(std::type_identity<ManagedJobProgressView>) {
  using P = ManagedJobProgressView;
  return records::record_layout<P>(
      "struct ManagedJobProgress", records::field("productKey", &P::product_key),
      records::field("releaseSequence", &P::release_sequence), records::field("jobGeneration", &P::job_generation),
      records::field("state", &P::state), records::field("receivedBytes", &P::received_bytes),
      records::optional_field("expectedBytes", &P::expected_bytes, records::WhenNone::WriteNull),
      records::optional_field("error", &P::error), records::optional_field("reason", &P::reason));
}

struct ReleaseNotesView {
  std::string version;
  std::vector<std::string> ru;
  std::vector<std::string> en;
  friend bool operator==(const ReleaseNotesView&, const ReleaseNotesView&) = default;
};
constexpr auto json_layout(std::type_identity<ReleaseNotesView>) {
  using N = ReleaseNotesView;
  return records::record_layout<N>("struct ReleaseNotesView", records::field("version", &N::version),
                                   records::field("ru", &N::ru), records::field("en", &N::en));
}

struct ManagedProductDetail {
  bool available = false;
  std::optional<std::string> installed_version;
  std::optional<std::string> available_version;
  std::optional<ReleaseNotesView> installed_release_notes;
  std::optional<ReleaseNotesView> available_release_notes;
  std::optional<UpdateStatus> update;
  std::optional<ManagedJobProgressView> job;
  bool can_prepare = false;
  bool can_cancel = false;
  bool can_resume = false;
  bool cancel_requested = false;
  bool original_unknown = false;
  // Written (true) only when the installed build failed its verification or the install's
  // records disagree: the build is not launched until it is repaired or removed.
  std::optional<bool> repair_required;
  friend bool operator==(const ManagedProductDetail&, const ManagedProductDetail&) = default;
};
constexpr auto json_layout(std::type_identity<ManagedProductDetail>) {
  using D = ManagedProductDetail;
  using records::field;
  using records::optional_field;
  using records::WhenNone;
  return records::record_layout<D>(
      "struct ManagedProductDetail", field("available", &D::available),
      optional_field("installedVersion", &D::installed_version, WhenNone::WriteNull),
      optional_field("availableVersion", &D::available_version),
      optional_field("installedReleaseNotes", &D::installed_release_notes),
      optional_field("availableReleaseNotes", &D::available_release_notes),
      optional_field("update", &D::update, WhenNone::WriteNull), optional_field("job", &D::job, WhenNone::WriteNull),
      field("canPrepare", &D::can_prepare), field("canCancel", &D::can_cancel), field("canResume", &D::can_resume),
      field("cancelRequested", &D::cancel_requested), field("originalUnknown", &D::original_unknown),
      optional_field("repairRequired", &D::repair_required));
}

}  // namespace zel::update
