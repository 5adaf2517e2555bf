/*
 * Computes the update status the user sees and the journal form of an offer, each as a fresh value
 * made from the arguments alone. An offer becomes a status for a given moment, an identity to
 * compare with a manifest, or a journal record. Two predicates over an optional status tell
 * whether a launch may go ahead and whether a standing status survives; both are false when there
 * is no status.
 */
#include "update_runtime/update_status.h"

#include "update/release_source.h"

namespace zel::update {

UpdateStatus update_status_plain(UpdateStatusKind kind) { return UpdateStatus{kind, {}, {}, {}, {}}; }

UpdateStatus update_status_restart_required(std::string version, std::uint64_t release_sequence,
                                            records::UpdatePriority priority) {
  // Of the statuses built here with fields, only this one carries a priority; a critical offer
  // expresses it through its kind instead.
  return UpdateStatus{UpdateStatusKind::RestartRequired, std::move(version), release_sequence, std::nullopt, priority};
}

UpdateStatus update_status_rollback_pending(std::string version, std::uint64_t release_sequence) {
  return UpdateStatus{UpdateStatusKind::RollbackPending, std::move(version), release_sequence, std::nullopt,
                      std::nullopt};
}

bool status_admits_launch(const std::optional<UpdateStatus>& status) {
  if (!status) return false;
  // Bit n stands for the kind with value n: 0x6d is binary 1101101, so bits 0, 2, 3, 5 and 6
  // admit, while Checking (1) and StartupUnavailable (4) do not. Renumbering the enumeration
  // requires a new mask.
  constexpr unsigned kLaunchMask = 0x6d;
  const auto index = static_cast<unsigned>(status->status);
  // The bound comes first: kinds 7 to 9 are refused by it, and it keeps the shift below the width
  // of the mask.
  return index <= 6 && ((kLaunchMask >> index) & 1U) != 0;
}

std::string update_status_json(const UpdateStatus& status) {
  // A status that cannot be written gives an empty string, not an error.
  return records::write_json_text(status).value_or(std::string());
}

UpdateStatus update_status_from_offer(const UpdateOffer& offer, std::uint64_t now) {
  if (offer.priority == records::UpdatePriority::Critical)
    return UpdateStatus{UpdateStatusKind::CriticalAvailable, offer.version, offer.release_sequence, {}, {}};
  // With a deferral until 1000, a now of 999 still gives OrdinaryDeferred and a now of 1000 gives
  // OrdinaryAvailable. A critical offer has returned already, so its deferral has no effect.
  if (offer.deferred_until_seconds && *offer.deferred_until_seconds > now)
    return UpdateStatus{UpdateStatusKind::OrdinaryDeferred, offer.version, offer.release_sequence,
                        offer.deferred_until_seconds, {}};
  return UpdateStatus{UpdateStatusKind::OrdinaryAvailable, offer.version, offer.release_sequence, {}, {}};
}

ConfirmedRelease confirmed_release_of(const UpdateOffer& offer) {
  // Filled by position: product_id and version are both strings, so swapping them would still
  // compile.
  return ConfirmedRelease{offer.product_id, offer.version, offer.release_sequence, offer.channel, offer.priority};
}

bool same_release(const ConfirmedRelease& confirmed, const records::ReleaseManifest& manifest) {
  return confirmed.product_id == manifest.product_id && confirmed.release_sequence == manifest.release_sequence &&
         confirmed.version == manifest.version && confirmed.channel == manifest.channel &&
         confirmed.priority == manifest.update_priority;
}

bool keeps_status(const std::optional<UpdateStatus>& status) {
  return status && (status->status == UpdateStatusKind::CriticalAvailable ||
                    status->status == UpdateStatusKind::RestartRequired ||
                    status->status == UpdateStatusKind::RollbackPending);
}

records::UpdateJournalRecord update_offer_journal_record(const UpdateOffer& offer,
                                                         const std::optional<std::string>& baseline_version,
                                                         bool restart_required, bool withdrawn) {
  records::UpdateJournalRecord record;
  record.schema_version = 2;
  record.state = restart_required ? records::UpdateJournalState::Blocked : records::UpdateJournalState::Available;
  record.product_id = offer.product_id;
  record.version = offer.version;
  record.release_sequence = offer.release_sequence;
  record.last_accepted_version = baseline_version;
  record.offer_channel = offer.channel;
  record.offer_priority = offer.priority;
  // Derived from the same argument as last_accepted_version, so Installed always comes with a
  // version and Absent without one.
  record.offer_baseline = baseline_version ? records::OfferBaseline::Installed : records::OfferBaseline::Absent;
  record.deferred_until_seconds = offer.deferred_until_seconds;
  record.deferral_used = offer.deferral_used;
  record.offer_withdrawn = withdrawn;
  record.restart_required = restart_required;
  return record;
}

ManagedJobProgressView ManagedJobProgressView::of(const ManagedJobProgress& progress) {
  ManagedJobProgressView view;
  view.product_key = std::string(kManagedProductId);
  view.release_sequence = progress.release_sequence;
  view.job_generation = progress.job_generation;
  view.state = progress.state;
  view.received_bytes = progress.received_bytes;
  view.expected_bytes = progress.expected_bytes;
  view.error = progress.error;
  // A cause without an error is dropped, and None becomes an absent reason.
  if (progress.error && progress.cause != OutcomeCause::None) view.reason = progress.cause;
  return view;
}

}  // namespace zel::update
