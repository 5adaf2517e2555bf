// The check every artifact passes before it is staged, published, repaired from or trusted as
// installed: its bytes against the release that names them and against the accepted floor, so
// that no release at or below what was already accepted (a downgrade or a replay of an old signed
// release) is taken again. A fresh candidate must lie above the floor; a resumed one must be
// exactly the accepted release with its intent still recorded. The result, a VerifiedCandidate,
// is the only form in which later install steps accept a payload. Blocking calls (the intent
// checks read the accepted sequence under "UpdateJournal").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/once_slot.h"
#include "records/installed_identity.h"
#include "records/release_records.h"
#include "update/accepted_sequence.h"
#include "update/managed_root_store.h"
#include "update/release_source.h"

namespace zel::update {

struct ReleaseExpectation {
  std::string product_key = std::string(kManagedProductId);
  std::string launcher_version;
  std::uint64_t floor = 0;
  records::ReleaseChannel channel = records::ReleaseChannel::Stable;
};
// The expectation with this launcher's version and the given floor.
ReleaseExpectation release_expectation(std::uint64_t floor);

using ManifestRef = std::shared_ptr<const records::ReleaseManifest>;

// An attempt whose sequence the accepted sequence already holds, as the install job read it.
struct PendingIntentRecord {
  std::string manifest_sha256;
  Baseline baseline;
  std::optional<records::PendingInstallIntent> intent;
  std::uint64_t attempt = 0;
  ManagedRootHandle handle;
  ManagedRootGuard guard;
};

struct VerifiedCandidate {
  Bytes payload;
  std::optional<std::string> baseline_version;
  ManifestRef manifest;
  Baseline baseline;
  std::optional<JournalTicket> pending_ticket;
  OnceSlot<JournalTicket> ticket;  // the attempt the payload is staged under
  bool resumed = false;
};
using Candidate = std::unique_ptr<VerifiedCandidate>;
// A candidate, or the refusal of the check that turned the payload down: its place and, where
// that place serves many checks, which one ("size", "sha256", "signature", ...).
using CandidateResult = Result<Candidate, Outcome>;

// payload_sha256, when given, is the payload's digest as its reader already computed it over these
// very bytes, so that 128 MiB are not hashed a second time; otherwise the payload is hashed here.
// payload_length, when given, is the length of bytes checked where they lie (on disk, by their
// digests) and not passed in.
CandidateResult release_payload_verify(const ManifestRef& manifest, const ManifestRef& payload_manifest, Bytes payload,
                                       const ReleaseExpectation& expectation, const Baseline& baseline,
                                       std::optional<LoadedInstallIntent> loaded,
                                       std::optional<PendingIntentRecord> record,
                                       std::optional<std::string> payload_sha256 = std::nullopt,
                                       std::optional<std::uint64_t> payload_length = std::nullopt);

// A download's result: its bytes, once they passed the download's own checks.
struct DownloadedPayload {
  Bytes bytes;
  ManifestRef manifest;
  bool complete = false;
  std::optional<std::string> sha256{};  // the bytes' digest, when computed while they arrived
};

CandidateResult downloaded_payload_verify(DownloadedPayload payload, const ManifestRef& manifest,
                                          const ReleaseExpectation& expectation, const Baseline& baseline);
CandidateResult pending_payload_verify(DownloadedPayload payload, const ManifestRef& manifest,
                                       const ReleaseExpectation& expectation, PendingIntentRecord record);
CandidateResult staged_payload_verify(const ManifestRef& manifest, Bytes payload, const ReleaseExpectation& expectation,
                                      LoadedInstallIntent loaded,
                                      std::optional<std::string> payload_sha256 = std::nullopt);
// Ok when the artifact read from disk is accepted under floor 0.
Result<void, Outcome> verify_local_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            const ByteReader& reader);
// The same for bytes already read whole, taken over without a copy.
Result<void, Outcome> verify_local_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            Bytes bytes);
// The same checks for an artifact its caller read and hashed in one pass: its length, SHA-256
// and, for a prehashed signature, the BLAKE2b-512 the signature signs. None when the signature is
// a legacy one, which covers the bytes themselves (the caller then reads them whole).
std::optional<Result<void, Outcome>> verify_local_artifact_digests(const ReleaseSource& source,
                                                                   const records::ReleaseManifest& manifest,
                                                                   std::uint64_t length,
                                                                   const catalog::ImageDigests& digests);
CandidateResult verify_downloaded_artifact(const ReleaseSource& source, const ManifestRef& manifest,
                                           const ByteReader& reader, const ReleaseExpectation& expectation,
                                           LoadedInstallIntent loaded);

// Conflict when the slot was filled before.
Result<void, Outcome> candidate_bind_ticket(VerifiedCandidate& candidate, JournalTicket ticket);
std::optional<JournalTicket> candidate_ticket_binding(const VerifiedCandidate& candidate);

}  // namespace zel::update
