/*
 * Turns a manifest into its artifact's bytes in memory: address and length are settled before the
 * fetch, the announced length during it, and digests and signature after it.
 */
#include "update/repair_download.h"

#include "update/minisign.h"

namespace zel::update {

std::optional<Bytes> recovery_artifact_download(const ReleaseSource& source, const records::ReleaseManifest& manifest,
                                                const DownloadTransport& transport, std::stop_token stop) {
  const std::uint64_t expected = manifest.artifact.byte_length;
  const auto url = artifact_download_url(source, manifest);
  if (!url || !transport.client || expected == 0 || expected > source.max_artifact_bytes) return std::nullopt;

  // An announced length must be the release's; the body may never pass it (the fetch stops there).
  bool refused = false;
  // A declared length that differs sets refused for good, and interrupted reports it; with none
  // declared, the length is left to the later checks.
  const ArtifactFetch fetch{
      .url = url->serialize(),
      .expected_length = expected,
      .overall_limit = artifact_download_limit(transport, expected),
      .on_chunk = [&](std::uint64_t, std::optional<std::uint64_t> declared) { refused = refused || (declared && *declared != expected); },
      .interrupted = [&] { return refused; },
      .accept = std::nullopt,
      .exactly_200 = true,
  };
  // A signature that does not decode only turns the prehash off here; verify_artifact_bytes then
  // refuses the body.
  const auto signature = decode_minisign_signature(manifest.detached_signature);
  auto body = artifact_fetch_hashed(transport, fetch, signature && signature->prehashed, std::move(stop));
  // A mismatch noted in refused discards even a body the fetch returned.
  if (!body || refused) return std::nullopt;
  if (!verify_artifact_bytes(source, manifest, body->bytes, body->digests.sha256, body->digests.prehash))
    return std::nullopt;
  return std::move(body->bytes);
}

}  // namespace zel::update
