#include "update/payload_verification.h"

#include <algorithm>

#include "catalog/release_checks.h"
#include "os/platform.h"
#include "records/hex_text.h"
#include "records/semver.h"
#include "storage/digest.h"
#include "update/minisign.h"
#include "update/release_manifest.h"

namespace zel::update {
namespace {

constexpr std::uint64_t kMaxSequence = (std::uint64_t{1} << 53) - 1;

bool baseline_well_formed(const records::InstalledIdentity& identity, const ReleaseExpectation& expectation) {
  return identity.product_id == expectation.product_key && records::check_version_string(identity.version) &&
         identity.release_sequence >= 1 && identity.release_sequence <= kMaxSequence && records::is_sha256_hex(identity.sha256) &&
         identity.byte_length != 0;
}

}  // namespace

ReleaseExpectation release_expectation(std::uint64_t floor) {
  ReleaseExpectation expectation;
  expectation.launcher_version = std::string(os::kLauncherVersion);
  expectation.floor = floor;
  return expectation;
}

Candidate release_payload_verify(const ManifestRef& manifest, const ManifestRef& payload_manifest, Bytes payload,
                                 const ReleaseExpectation& expectation, const Baseline& baseline,
                                 std::optional<LoadedInstallIntent> loaded, std::optional<PendingIntentRecord> record,
                                 std::optional<std::string> payload_sha256,
                                 std::optional<std::uint64_t> payload_length) {
  if (!manifest || manifest != payload_manifest || manifest->channel != expectation.channel) return nullptr;
  std::uint64_t floor = expectation.floor;
  std::optional<std::string> baseline_version;
  if (baseline) {
    if (!baseline_well_formed(*baseline, expectation)) return nullptr;
    if (loaded && baseline->release_sequence >= manifest->release_sequence) return nullptr;
    baseline_version = baseline->version;
    floor = std::max(floor, baseline->release_sequence);
  }
  const std::string digest = payload_sha256 ? std::move(*payload_sha256) : storage::to_hex(storage::sha256_digest(payload));

  catalog::ReleaseExpectation verdict_input;
  verdict_input.product_id = expectation.product_key;
  verdict_input.launcher_version = expectation.launcher_version;
  verdict_input.expected_sha256 = digest;
  verdict_input.allowed_signature_key_ids = {manifest->signature_key_id};
  verdict_input.sequence_floor = floor;
  verdict_input.expected_byte_length = payload_length.value_or(payload.size());
  verdict_input.signature_accepted = true;
  verdict_input.size_accepted = true;

  bool strict = false;
  if (loaded && record) return nullptr;
  if (record) {
    if (accepted_sequence_matches(record->manifest_sha256, record->intent, record->handle, record->guard, *manifest,
                                  floor))
      return nullptr;
    strict = true;
  } else if (loaded) {
    if (pending_install_intent_matches(*loaded, *manifest, floor)) return nullptr;
    strict = true;
  }
  if (catalog::release_manifest_verdict(*manifest, verdict_input, baseline_version, strict) !=
      catalog::ReleaseVerdict::Accepted)
    return nullptr;

  auto candidate = std::make_unique<VerifiedCandidate>();
  candidate->payload = std::move(payload);
  candidate->baseline_version = std::move(baseline_version);
  candidate->manifest = manifest;
  candidate->baseline = baseline;
  if (record && record->intent)
    candidate->pending_ticket = JournalTicket{record->handle.root_path, record->handle.store, record->attempt,
                                              record->handle.generation};
  candidate->resumed = record.has_value();
  return candidate;
}

Candidate downloaded_payload_verify(DownloadedPayload payload, const ManifestRef& manifest,
                                    const ReleaseExpectation& expectation, const Baseline& baseline) {
  if (!payload.complete || payload.manifest != manifest) return nullptr;
  return release_payload_verify(manifest, payload.manifest, std::move(payload.bytes), expectation, baseline,
                                std::nullopt, std::nullopt, std::move(payload.sha256));
}

Candidate pending_payload_verify(DownloadedPayload payload, const ManifestRef& manifest,
                                 const ReleaseExpectation& expectation, PendingIntentRecord record) {
  if (!payload.complete || payload.manifest != manifest) return nullptr;
  const Baseline baseline = record.baseline;
  return release_payload_verify(manifest, payload.manifest, std::move(payload.bytes), expectation, baseline,
                                std::nullopt, std::move(record), std::move(payload.sha256));
}

Candidate staged_payload_verify(const ManifestRef& manifest, Bytes payload, const ReleaseExpectation& expectation,
                                LoadedInstallIntent loaded, std::optional<std::string> payload_sha256) {
  const Baseline baseline = loaded.intent.baseline.identity;
  JournalTicket ticket = journal_ticket_from_context(loaded);
  auto candidate =
      release_payload_verify(manifest, manifest, std::move(payload), expectation, baseline, std::move(loaded), std::nullopt,
                             std::move(payload_sha256));
  if (candidate) (void)candidate->ticket.set(std::move(ticket));
  return candidate;
}

namespace {

// The acceptance rules under floor 0 for bytes already checked against the manifest's length,
// digest and signature.
bool refused_under_floor_zero(const records::ReleaseManifest& manifest, Bytes bytes) {
  auto shared = std::make_shared<const records::ReleaseManifest>(manifest);
  return !release_payload_verify(shared, shared, std::move(bytes), release_expectation(0), std::nullopt, std::nullopt,
                                 std::nullopt, manifest.artifact.sha256);
}

}  // namespace

bool verify_local_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                           const ByteReader& reader) {
  auto bytes = read_verified_artifact(source, manifest, reader);
  return !bytes || refused_under_floor_zero(manifest, std::move(*bytes));
}

bool verify_local_artifact(const ReleaseSource& source, const records::ReleaseManifest& manifest, Bytes bytes) {
  return !verify_artifact_bytes(source, manifest, bytes) || refused_under_floor_zero(manifest, std::move(bytes));
}

std::optional<bool> verify_local_artifact_digests(const ReleaseSource& source,
                                                  const records::ReleaseManifest& manifest, std::uint64_t length,
                                                  const catalog::ImageDigests& digests) {
  auto signature = decode_minisign_signature(manifest.detached_signature);
  if (signature && !signature->prehashed) return std::nullopt;
  if (!artifact_download_url(source, manifest) || length != manifest.artifact.byte_length) return true;
  std::string sha256 = storage::to_hex(digests.sha256);
  if (sha256 != manifest.artifact.sha256) return true;
  auto key = decode_minisign_public_key(source.public_key);
  if (!signature || !key || !minisign_verify_prehashed(*key, *signature, digests.blake2b)) return true;
  auto shared = std::make_shared<const records::ReleaseManifest>(manifest);
  return !release_payload_verify(shared, shared, Bytes(), release_expectation(0), std::nullopt, std::nullopt,
                                 std::nullopt, std::move(sha256), length);
}

Candidate verify_downloaded_artifact(const ReleaseSource& source, const ManifestRef& manifest, const ByteReader& reader,
                                     const ReleaseExpectation& expectation, LoadedInstallIntent loaded) {
  if (!manifest || pending_install_intent_matches(loaded, *manifest, expectation.floor)) return nullptr;
  auto bytes = read_verified_artifact(source, *manifest, reader);
  if (!bytes) return nullptr;
  return staged_payload_verify(manifest, std::move(*bytes), expectation, std::move(loaded), manifest->artifact.sha256);
}

bool candidate_bind_ticket(VerifiedCandidate& candidate, JournalTicket ticket) {
  return !candidate.ticket.set(std::move(ticket));
}

std::optional<JournalTicket> candidate_ticket_binding(const VerifiedCandidate& candidate) {
  const JournalTicket* bound = candidate.ticket.get();
  if (bound == nullptr) return std::nullopt;
  return *bound;
}

}  // namespace zel::update
