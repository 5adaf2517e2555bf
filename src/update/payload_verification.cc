/*
 * Decides whether a payload may become an install candidate. The verify functions all end in
 * release_payload_verify, which settles manifest, channel, baseline, sequence floor and intent
 * before it asks the catalog's release rules for a verdict. The callers differ in the evidence
 * they bring: a fresh download has no intent, a pending one brings its record, and a staged one a
 * loaded intent. The shared function does not check the signature itself, so that has to be done
 * before it is called. A ticket is bound to a candidate at most once, either here for staged
 * payloads or later by the caller.
 */
#include "update/payload_verification.h"

#include <algorithm>

#include "catalog/release_checks.h"
#include "os/platform.h"
#include "records/hex_text.h"
#include "records/record_rules.h"
#include "records/semver.h"
#include "storage/digest.h"
#include "update/minisign.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

// A baseline raises the sequence floor and hands its version to the release rules, so a malformed
// one is refused before either value is used.
bool baseline_well_formed(const records::InstalledIdentity& identity, const ReleaseExpectation& expectation) {
  return identity.product_id == expectation.product_key && records::check_version_string(identity.version) &&
         identity.release_sequence >= 1 && identity.release_sequence <= records::kMaxReleaseSequence &&
         records::is_sha256_hex(identity.sha256) && identity.byte_length != 0;
}

// The check of the release rules that refused, as the reason a refusal carries.
std::string_view verdict_reason(catalog::ReleaseVerdict verdict) {
  using catalog::ReleaseVerdict;
  switch (verdict) {
    case ReleaseVerdict::InvalidMetadata: return "manifest metadata";
    case ReleaseVerdict::ProductMismatch: return "product";
    case ReleaseVerdict::PlatformMismatch: return "platform";
    case ReleaseVerdict::DigestMismatch: return "sha256";
    case ReleaseVerdict::LengthMismatch: return "size";
    case ReleaseVerdict::UnknownSignatureKey: return "signature key";
    case ReleaseVerdict::SignatureRejected: return "signature";
    case ReleaseVerdict::SequenceRejected: return "sequence";
    case ReleaseVerdict::InvalidRelativePath: return "relative path";
    case ReleaseVerdict::LauncherTooOld: return "launcher version";
    // Accepted and any value outside the enum fall through to the general reason;
    // release_payload_verify asks for a reason only after a refusal.
    case ReleaseVerdict::Accepted: break;
  }
  return "release rules";
}

}  // namespace

// Sets only the launcher version and the floor; the product key and channel keep the defaults of
// the struct.
ReleaseExpectation release_expectation(std::uint64_t floor) {
  ReleaseExpectation expectation;
  expectation.launcher_version = std::string(os::kLauncherVersion);
  expectation.floor = floor;
  return expectation;
}

CandidateResult release_payload_verify(const ManifestRef& manifest, const ManifestRef& payload_manifest, Bytes payload,
                                       const ReleaseExpectation& expectation, const Baseline& baseline,
                                       std::optional<LoadedInstallIntent> loaded,
                                       std::optional<PendingIntentRecord> record,
                                       std::optional<std::string> payload_sha256,
                                       std::optional<std::uint64_t> payload_length) {
  // Compares the references, not the contents: an equal manifest held in another object is
  // refused. Callers that have just one manifest pass it twice.
  if (!manifest || manifest != payload_manifest) return refuse(InstallOutcome::Verification, "another manifest");
  if (manifest->channel != expectation.channel) return refuse(InstallOutcome::Verification, "channel");
  std::uint64_t floor = expectation.floor;
  std::optional<std::string> baseline_version;
  if (baseline) {
    if (!baseline_well_formed(*baseline, expectation)) return refuse(InstallOutcome::Verification, "baseline");
    // With a loaded intent an equal sequence is refused too: over a baseline of 7, manifest 7
    // fails and 8 goes on. Without one, the release rules below judge the sequence against the
    // floor.
    if (loaded && baseline->release_sequence >= manifest->release_sequence)
      return refuse(InstallOutcome::Verification, "not above the baseline");
    baseline_version = baseline->version;
    // The stricter bound wins: an expected floor of 5 with a baseline of 7 gives 7, while 9 with 7
    // stays 9.
    floor = std::max(floor, baseline->release_sequence);
  }
  // A digest handed in is taken as it is and the payload is not hashed again, so the caller must
  // have computed it from, or checked it against, these very bytes.
  const std::string digest = payload_sha256 ? std::move(*payload_sha256) : storage::to_hex(storage::sha256_digest(payload));

  catalog::ReleaseExpectation verdict_input;
  verdict_input.product_id = expectation.product_key;
  verdict_input.launcher_version = expectation.launcher_version;
  verdict_input.expected_sha256 = digest;
  verdict_input.allowed_signature_key_ids = {manifest->signature_key_id};
  verdict_input.sequence_floor = floor;
  // The length is given separately when the caller has digests but no bytes; the empty payload
  // would otherwise count as 0 bytes long.
  verdict_input.expected_byte_length = payload_length.value_or(payload.size());
  // These two are stated, not computed: neither the release source nor its public key reaches this
  // function. A new caller must have checked the signature beforehand, as the local artifact
  // functions do.
  verdict_input.signature_accepted = true;
  verdict_input.size_accepted = true;

  bool strict = false;
  // The branches below check just one intent, the record's first, so a loaded one passed beside it
  // would go unchecked.
  if (loaded && record) return refuse(InstallOutcome::Verification, "two intents");
  if (record) {
    // The intent is matched against the floor already raised by the baseline, not the one the
    // caller expected. A mismatch returns from here, before the release rules are asked.
    ZEL_TRY(accepted_sequence_matches(record->manifest_sha256, record->intent, record->handle, record->guard, *manifest,
                                      floor));
    strict = true;
  } else if (loaded) {
    ZEL_TRY(pending_install_intent_matches(*loaded, *manifest, floor));
    strict = true;
  }
  if (const auto verdict = catalog::release_manifest_verdict(*manifest, verdict_input, baseline_version, strict);
      verdict != catalog::ReleaseVerdict::Accepted)
    return refuse(InstallOutcome::Verification, verdict_reason(verdict));

  // Built only after every check has passed, so a refusal never leaves a partial candidate. The
  // payload is moved no earlier because its digest and size are read above.
  auto candidate = std::make_unique<VerifiedCandidate>();
  candidate->payload = std::move(payload);
  candidate->baseline_version = std::move(baseline_version);
  candidate->manifest = manifest;
  candidate->baseline = baseline;
  // Names the recorded attempt, and only when the record carries an intent. The candidate's own
  // ticket slot stays empty here.
  if (record && record->intent)
    candidate->pending_ticket = JournalTicket{record->handle.root_path, record->handle.store, record->attempt,
                                              record->handle.generation};
  // True for any record, even one without an intent; a loaded intent alone does not count as
  // resumed.
  candidate->resumed = record.has_value();
  return candidate;
}

CandidateResult downloaded_payload_verify(DownloadedPayload payload, const ManifestRef& manifest,
                                          const ReleaseExpectation& expectation, const Baseline& baseline) {
  if (!payload.complete) return refuse(InstallOutcome::Verification, "incomplete download");
  if (payload.manifest != manifest) return refuse(InstallOutcome::Verification, "another manifest");
  // With neither a loaded intent nor a record, the release rules run in their non-strict form and
  // the candidate is not marked as resumed.
  return release_payload_verify(manifest, payload.manifest, std::move(payload.bytes), expectation, baseline,
                                std::nullopt, std::nullopt, std::move(payload.sha256));
}

CandidateResult pending_payload_verify(DownloadedPayload payload, const ManifestRef& manifest,
                                       const ReleaseExpectation& expectation, PendingIntentRecord record) {
  if (!payload.complete) return refuse(InstallOutcome::Verification, "incomplete download");
  if (payload.manifest != manifest) return refuse(InstallOutcome::Verification, "another manifest");
  // A copy, because the record is moved into the same call and a reference into it would then read
  // a moved-from baseline.
  const Baseline baseline = record.baseline;
  return release_payload_verify(manifest, payload.manifest, std::move(payload.bytes), expectation, baseline,
                                std::nullopt, std::move(record), std::move(payload.sha256));
}

CandidateResult staged_payload_verify(const ManifestRef& manifest, Bytes payload, const ReleaseExpectation& expectation,
                                      LoadedInstallIntent loaded, std::optional<std::string> payload_sha256) {
  // The baseline and the ticket are both taken out before loaded is moved into the verification
  // below.
  const Baseline baseline = loaded.intent.baseline.identity;
  JournalTicket ticket = journal_ticket_from_context(loaded);
  auto candidate =
      release_payload_verify(manifest, manifest, std::move(payload), expectation, baseline, std::move(loaded), std::nullopt,
                             std::move(payload_sha256));
  // The candidate's slot is still empty at this point, so setting it cannot fail. When
  // verification refused, the ticket is simply dropped.
  if (candidate) discard_failure((*candidate)->ticket.set(std::move(ticket)), "the candidate was made just now");
  return candidate;
}

namespace {

// The acceptance rules under floor 0 for bytes already checked against the manifest's length,
// digest and signature.
Result<void, Outcome> accepted_under_floor_zero(const records::ReleaseManifest& manifest, Bytes bytes) {
  // The manifest is copied into a shared object because the verification works on manifest
  // references; passing that one object twice satisfies its same-manifest check.
  auto shared = std::make_shared<const records::ReleaseManifest>(manifest);
  // The manifest's own digest is passed as the payload's, which spares a second hash but makes the
  // digest rule compare a value with itself. It holds only because the callers checked the bytes
  // first. Without a baseline, no installed release raises the floor.
  ZEL_TRY(release_payload_verify(shared, shared, std::move(bytes), release_expectation(0), std::nullopt, std::nullopt,
                                 std::nullopt, manifest.artifact.sha256));
  return {};
}

}  // namespace

Result<void, Outcome> verify_local_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            const ByteReader& reader) {
  auto bytes = ZEL_TRY(read_verified_artifact(source, manifest, reader));
  return accepted_under_floor_zero(manifest, std::move(bytes));
}

Result<void, Outcome> verify_local_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                            Bytes bytes) {
  // Must run before the bytes are moved on, since the acceptance step relies on its result.
  ZEL_TRY(verify_artifact_bytes(source, manifest, bytes));
  return accepted_under_floor_zero(manifest, std::move(bytes));
}

// The answer has three forms: none when digests alone cannot decide and the caller needs the
// bytes, a refusal, or success.
std::optional<Result<void, Outcome>> verify_local_artifact_digests(const ReleaseSource& source,
                                                                   const records::ReleaseManifest& manifest,
                                                                   std::uint64_t length,
                                                                   const catalog::ImageDigests& digests) {
  auto signature = decode_minisign_signature(manifest.detached_signature);
  // A legacy signature covers the message itself, which is not at hand here. A signature that
  // cannot be decoded does not count as legacy: it goes on and is refused at the signature check
  // below at the latest.
  if (signature && !signature->prehashed) return std::nullopt;
  // Only whether the source yields an address for this artifact matters; the address itself is not
  // used.
  if (!artifact_download_url(source, manifest)) return refuse(InstallOutcome::Verification, "address");
  if (length != manifest.artifact.byte_length) return refuse(InstallOutcome::Verification, "size");
  std::string sha256 = storage::to_hex(digests.sha256);
  if (sha256 != manifest.artifact.sha256) return refuse(InstallOutcome::Verification, "sha256");
  auto key = decode_minisign_public_key(source.public_key);
  if (!signature || !key || !minisign_verify_prehashed(*key, *signature, digests.blake2b))
    return refuse(InstallOutcome::Verification, "signature");
  auto shared = std::make_shared<const records::ReleaseManifest>(manifest);
  // No bytes exist here, so the payload is empty and the digest and length checked above stand in
  // for it. The candidate made from it is discarded; only the refusal or acceptance counts.
  ZEL_TRY(release_payload_verify(shared, shared, Bytes(), release_expectation(0), std::nullopt, std::nullopt,
                                 std::nullopt, std::move(sha256), length));
  return Result<void, Outcome>();
}

CandidateResult verify_downloaded_artifact(const ReleaseSource& source, const ManifestRef& manifest,
                                           const ByteReader& reader, const ReleaseExpectation& expectation,
                                           LoadedInstallIntent loaded) {
  if (!manifest) return refuse(InstallOutcome::Verification, "another manifest");
  // Done before the read so that a mismatched intent costs no file access. The intent is matched
  // again during verification, then against a floor that includes its baseline.
  ZEL_TRY(pending_install_intent_matches(loaded, *manifest, expectation.floor));
  auto bytes = ZEL_TRY(read_verified_artifact(source, *manifest, reader));
  return staged_payload_verify(manifest, std::move(bytes), expectation, std::move(loaded), manifest->artifact.sha256);
}

Result<void, Outcome> candidate_bind_ticket(VerifiedCandidate& candidate, JournalTicket ticket) {
  // A candidate from staged_payload_verify already has its ticket, so binding another to it ends
  // in this conflict.
  if (!candidate.ticket.set(std::move(ticket))) return refuse(InstallOutcome::Conflict, "a ticket was bound before");
  return {};
}

// Returns a copy that may outlive the candidate; it refers to the store weakly and does not keep
// it open. A pending_ticket is not reported here.
std::optional<JournalTicket> candidate_ticket_binding(const VerifiedCandidate& candidate) {
  const JournalTicket* bound = candidate.ticket.get();
  if (bound == nullptr) return std::nullopt;
  return *bound;
}

}  // namespace zel::update
